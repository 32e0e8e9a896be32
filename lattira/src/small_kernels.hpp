#pragma once
// Direct loops for registers of a few qubits. There a gate touches a few hundred amplitudes, and the general
// kernels' planning (sorted positions, chunking for the pool, runs of one or two amplitudes at low positions)
// costs more than the arithmetic. Each loop rounds exactly as the general kernel it stands in for.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lattira/kernels.hpp"

namespace lattira {

namespace sim {

// Registers up to this size take the loops below.
inline constexpr int kSmallQubits = 12;

// A plain exchange of the target's halves under one control (CNOT).
inline bool is_cnot(const KOp& k) {
    return k.cls == KernelClass::Perm1 && k.tpos.size() == 1 && k.cpos.size() == 1 && k.m[1] == cplx(1.0, 0.0) &&
           k.m[2] == cplx(1.0, 0.0);
}

// An uncontrolled single-qubit gate with a real matrix (RY, H): it acts on real and imaginary parts alike.
inline bool is_real_one_qubit(const KOp& k) {
    return k.cls == KernelClass::Dense1 && k.tpos.size() == 1 && k.cpos.empty() && k.m[0].imag() == 0.0 &&
           k.m[1].imag() == 0.0 && k.m[2].imag() == 0.0 && k.m[3].imag() == 0.0;
}

// m * b + prod, rounded as the compiled complex kernel rounds it: fused where the target has FMA.
inline double mul_add(double m, double b, double prod) {
#if defined(__FMA__)
    return std::fma(m, b, prod);
#else
    return m * b + prod;
#endif
}

// Rows (p0, p1) of `len` doubles: p0 = m0 p0 + m1 p1, p1 = m2 p0 + m3 p1.
template <class Len>
inline void real_rows(double* __restrict p0, double* __restrict p1, Len len, double m0, double m1, double m2,
                      double m3) {
    for (std::uint64_t j = 0; j < static_cast<std::uint64_t>(len); ++j) {
        const double a = p0[j], b = p1[j];
        p0[j] = mul_add(m1, b, m0 * a);
        p1[j] = mul_add(m3, b, m2 * a);
    }
}

// Blocks of 2H doubles (H a compile-time constant, so the short rows of low targets unroll).
template <std::uint64_t H>
inline void real_blocks(double* d, std::uint64_t total, double m0, double m1, double m2, double m3) {
    for (std::uint64_t b = 0; b < total; b += 2 * H)
        real_rows(d + b, d + b + H, std::integral_constant<std::uint64_t, H>{}, m0, m1, m2, m3);
}

inline void small_real_one_qubit(cplx* psi, int n, int t, const std::array<cplx, 4>& m) {
    double* const d = reinterpret_cast<double*>(psi);
    const std::uint64_t total = std::uint64_t{2} << n, half = std::uint64_t{2} << t;  // in doubles
    const double m0 = m[0].real(), m1 = m[1].real(), m2 = m[2].real(), m3 = m[3].real();
    switch (t) {
        case 0: real_blocks<2>(d, total, m0, m1, m2, m3); return;
        case 1: real_blocks<4>(d, total, m0, m1, m2, m3); return;
        case 2: real_blocks<8>(d, total, m0, m1, m2, m3); return;
        default:
            for (std::uint64_t b = 0; b < total; b += 2 * half) real_rows(d + b, d + b + half, half, m0, m1, m2, m3);
    }
}

// Rows of `len` doubles exchanged: short rows a whole amplitude (two doubles) per move, long ones as plain
// doubles, which vectorise.
template <class Len>
inline void swap_rows(double* __restrict a, double* __restrict b, Len len) {
    if constexpr (std::is_same_v<Len, std::uint64_t>) {
        for (std::uint64_t j = 0; j < len; ++j) {
            const double x = a[j];
            a[j] = b[j];
            b[j] = x;
        }
    } else {
        for (std::uint64_t j = 0; j < len; j += 2) {
            double x[2], y[2];
            std::memcpy(x, a + j, sizeof x);
            std::memcpy(y, b + j, sizeof y);
            std::memcpy(a + j, y, sizeof y);
            std::memcpy(b + j, x, sizeof x);
        }
    }
}

// Every index with the control bit set and the target bit clear exchanged with its partner, a row of 2^lo
// amplitudes (lo the lower of the two bits) at a time.
template <class Len>
inline void cnot_rows(double* d, int n, int lo, int hi, std::uint64_t c, std::uint64_t t, Len len) {
    const std::uint64_t end = std::uint64_t{1} << n, outer = std::uint64_t{2} << hi, inner = std::uint64_t{2} << lo;
    const std::uint64_t top = std::uint64_t{1} << hi;
    for (std::uint64_t h = 0; h < end; h += outer)
        for (std::uint64_t m = 0; m < top; m += inner) swap_rows(d + 2 * (h + m + c), d + 2 * (h + m + c + t), len);
}

inline void small_cnot(cplx* psi, int n, int ctl, int tgt) {
    double* const d = reinterpret_cast<double*>(psi);
    const int lo = ctl < tgt ? ctl : tgt, hi = ctl < tgt ? tgt : ctl;
    const std::uint64_t c = std::uint64_t{1} << ctl, t = std::uint64_t{1} << tgt;
    switch (lo) {
        case 0: cnot_rows(d, n, lo, hi, c, t, std::integral_constant<std::uint64_t, 2>{}); return;
        case 1: cnot_rows(d, n, lo, hi, c, t, std::integral_constant<std::uint64_t, 4>{}); return;
        case 2: cnot_rows(d, n, lo, hi, c, t, std::integral_constant<std::uint64_t, 8>{}); return;
        default: cnot_rows(d, n, lo, hi, c, t, std::uint64_t{2} << lo);
    }
}

// Applies a gate to a small register: the direct loops where they apply, else the general kernel.
inline void small_gate(cplx* psi, int n, const KOp& k) {
    if (is_cnot(k))
        small_cnot(psi, n, k.cpos[0], k.tpos[0]);
    else if (is_real_one_qubit(k))
        small_real_one_qubit(psi, n, k.tpos[0], k.m);
    else
        apply_kop(psi, n, k);
}

}  // namespace sim

}  // namespace lattira
