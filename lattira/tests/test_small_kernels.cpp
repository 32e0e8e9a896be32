// The direct loops of small registers against the general kernel: same values for every position, register
// size and matrix they take, and the general kernel for everything else.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "../src/small_kernels.hpp"

namespace {

using lattira::cplx;
using lattira::KOp;
using lattira::KernelClass;

// Advances the caller's generator, so successive cases get different amplitudes, while the tests'
// fixed seeds make a failure repeatable.
std::vector<cplx> random_state(int n, std::mt19937_64& g) {
    std::normal_distribution<double> d;
    std::vector<cplx> psi(std::size_t{1} << n);
    for (auto& a : psi) a = cplx(d(g), d(g));
    // The modulo keeps the index in range for n = 0, whose single amplitude gives 1 % 1 = 0.
    psi[1 % psi.size()] = cplx(0.0, -0.0);  // zeros of either sign among the amplitudes
    return psi;
}

// Both kernels work in place, so each gets its own copy of one state. The comparison has no
// tolerance: the two must round alike, though ASSERT_EQ takes 0.0 and -0.0 as equal. A mismatch
// ends only this call; the caller's loops go on.
void expect_same(const KOp& k, int n, std::mt19937_64& g) {
    const std::vector<cplx> psi = random_state(n, g);
    std::vector<cplx> want = psi, got = psi;
    lattira::apply_kop(want.data(), n, k);
    lattira::sim::small_gate(got.data(), n, k);
    for (std::size_t i = 0; i < psi.size(); ++i) {
        ASSERT_EQ(want[i].real(), got[i].real()) << "n=" << n << " amplitude " << i;
        ASSERT_EQ(want[i].imag(), got[i].imag()) << "n=" << n << " amplitude " << i;
    }
}

// The matrix is row by row, {m00, m01, m10, m11}. The class is not derived from it, so the caller
// must pass one that fits.
KOp one_qubit(KernelClass cls, int t, std::array<cplx, 4> m, std::vector<int> controls = {}) {
    KOp k;
    k.cls = cls;
    k.tpos = {t};
    k.cpos = std::move(controls);
    k.m = m;
    return k;
}

TEST(SmallKernels, RealOneQubitGatesMatchTheGeneralKernel) {
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> angle(-7.0, 7.0);
    const double r2 = std::sqrt(0.5);
    for (int n = 1; n <= lattira::sim::kSmallQubits; ++n)
        for (int t = 0; t < n; ++t) {
            const double c = std::cos(angle(g) / 2), s = std::sin(angle(g) / 2);
            expect_same(one_qubit(KernelClass::Dense1, t, {c, -s, s, c}), n, g);                       // RY
            // conj turns the imaginary part 0.0 into -0.0, so this entry is still real but carries
            // a negative zero.
            expect_same(one_qubit(KernelClass::Dense1, t, {c, std::conj(cplx(s)), -s, c}), n, g);       // RY dagger
            expect_same(one_qubit(KernelClass::Dense1, t, {r2, r2, r2, -r2}), n, g);                   // H
        }
}

// Covers ordered pairs, control above and below the target: n = 2 gives (0, 1) and (1, 0).
TEST(SmallKernels, CnotMatchesTheGeneralKernelForEveryPair) {
    std::mt19937_64 g(8);
    for (int n = 2; n <= lattira::sim::kSmallQubits; ++n)
        for (int c = 0; c < n; ++c)
            for (int t = 0; t < n; ++t)
                if (c != t) expect_same(one_qubit(KernelClass::Perm1, t, {0.0, 1.0, 1.0, 0.0}, {c}), n, g);
}

TEST(SmallKernels, OtherGatesTakeTheGeneralKernel) {
    std::mt19937_64 g(9);
    const double c = std::cos(0.35), s = std::sin(0.35);
    // Starts at 2 because the cases use positions 0 and 1.
    for (int n = 2; n <= 5; ++n) {
        expect_same(one_qubit(KernelClass::Dense1, 1, {c, cplx(0, -s), cplx(0, -s), c}), n, g);  // RX: complex
        expect_same(one_qubit(KernelClass::Dense1, 0, {c, -s, s, c}, {1}), n, g);                   // controlled RY
        // Same class and control count as CNOT, but with entries -i and i: a plain swap of
        // amplitudes would give other values.
        expect_same(one_qubit(KernelClass::Perm1, 1, {0.0, cplx(0, -1), cplx(0, 1), 0.0}, {0}), n, g);  // CY
    }
}

}  // namespace
