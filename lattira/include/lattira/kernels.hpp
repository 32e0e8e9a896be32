#pragma once
// Simulation kernels on a flat complex vector of 2^n amplitudes. The density matrix reuses them on
// 2k "qubits": column bits are positions 0..k-1, row bits k..2k-1.
#include <cstdint>
#include <memory>
#include <vector>

#include "lattira/types.hpp"

namespace lattira {

enum class KernelClass : std::uint8_t { Diag1, Perm1, Dense1, Swap, DenseK, Householder, Identity };

struct KOp {
    KernelClass cls = KernelClass::Identity;
    std::vector<int> tpos;            // target positions, first = bit 0 of the sub-index
    std::vector<int> cpos;            // control positions
    std::array<cplx, 4> m{};          // 1-qubit matrix
    std::shared_ptr<const std::vector<cplx>> dense;  // DenseK matrix (dim x dim) row-major
    std::shared_ptr<const std::vector<double>> w;    // Householder vector
};

// Applies an operation to a vector of n qubits; threads follow the amplitudes it touches (parallel.hpp).
void apply_kop(cplx* psi, int n, const KOp& op);

// The same operation with every position moved by `shift`, and the matrix conjugated when `conj`.
KOp transformed(const KOp& op, int shift, bool conj);

// Probability mass with bit `pos` set.
double prob_one(const cplx* psi, int n, int pos);
// Keeps the half where bit `pos` equals `bit` and scales it by `scale`; the other half becomes 0.
void project(cplx* psi, int n, int pos, int bit, double scale);

// Marginal probabilities over `positions` (first = bit 0 of the result index); -1 marks an absent qubit,
// which reads 0. `density`: data is a row-major 2^n x 2^n matrix and its diagonal is used.
std::vector<double> marginal_probs(const cplx* data, int n, const std::vector<int>& positions, bool density);

// <psi| P |psi> for P = i^ny X^xmask Z^zmask, real part.
double pauli_expect_sv(const cplx* psi, int n, std::uint64_t xmask, std::uint64_t zmask, int ny);
// Tr(P rho) for a k-qubit density matrix stored row-major.
double pauli_expect_dm(const cplx* rho, int k, std::uint64_t xmask, std::uint64_t zmask, int ny);

}  // namespace lattira
