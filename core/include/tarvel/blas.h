#pragma once
// Every BLAS call of the core goes through here. BLAS runs single-threaded: large products are cut into
// tiles of C, fixed by the shape alone, that the shared pool hands out, so a product never wakes a BLAS thread
// team, which on a busy machine waits for its slowest thread. The BLAS thread setting of the process, which
// numpy shares, is left alone.
#include <cstdint>

#include "workpool/workpool.hpp"

namespace tarvel::blas {

// C[m, n] = alpha·op(A)·op(B) + beta·C, row-major, op(X) = X^T when the flag is set; sizes fit in int and
// leading dimensions are at least 1 (callers check). A C of one row or one column and at least two
// kStreamGrain of multiply-adds is a matrix-vector product: slices of it run as gemv calls.
void gemm(bool ta, bool tb, std::int64_t m, std::int64_t n, std::int64_t k, double alpha, const double* a,
          std::int64_t lda, const double* b, std::int64_t ldb, double beta, double* c, std::int64_t ldc);

// Multiply-adds per thread for a product with one row or one column of result: it reads an element of its
// matrix per multiply-add, a pass at the speed of memory like the core's flat loops.
inline constexpr std::uint64_t kStreamGrain = std::uint64_t{1} << 17;

// Threads for products that hold `work` multiply-adds in all, `grain` per thread: the pool's rule, bounded
// by the BLAS work buffers that fit under an address-space limit (each thread running a product holds one).
int threads_for(std::uint64_t work, std::uint64_t grain = workpool::kMultiplyAddGrain) noexcept;

// y[n] = alpha·A^T·x + beta·y for A [m, n] row-major with leading dimension lda.
void gemv_t(std::int64_t m, std::int64_t n, double alpha, const double* a, std::int64_t lda, const double* x,
            double beta, double* y);

}  // namespace tarvel::blas
