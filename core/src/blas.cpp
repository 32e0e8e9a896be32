#include "tarvel/blas.h"

#include <cblas.h>

#include <algorithm>

#include "tarvel/parallel.h"

namespace tarvel::blas {

namespace {

inline blasint bi(std::int64_t v) { return static_cast<blasint>(std::max<std::int64_t>(v, 1)); }

void serial_gemm(bool ta, bool tb, std::int64_t m, std::int64_t n, std::int64_t k, double alpha, const double* a,
                 std::int64_t lda, const double* b, std::int64_t ldb, double beta, double* c, std::int64_t ldc) {
    const workpool::SerialSection serial;
    cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, bi(m), bi(n), bi(k),
                alpha, a, bi(lda), b, bi(ldb), beta, c, bi(ldc));
}

}  // namespace

void gemm(bool ta, bool tb, std::int64_t m, std::int64_t n, std::int64_t k, double alpha, const double* a,
          std::int64_t lda, const double* b, std::int64_t ldb, double beta, double* c, std::int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    const auto work = static_cast<std::uint64_t>(m) * static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(std::max<std::int64_t>(k, 1));
    const int threads = workpool::threads_for(work, workpool::kMultiplyAddGrain);
    // Blocks along the longer side of C; each block still holds a quarter grain, and a multiple of the
    // BLAS kernels' register tile, so the split costs the kernels little.
    const bool by_rows = m >= n;
    const std::int64_t side = by_rows ? m : n, across = by_rows ? n : m;
    if (threads < 2 || side < 16) {
        serial_gemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    const auto per_line = static_cast<std::uint64_t>(across) * static_cast<std::uint64_t>(std::max<std::int64_t>(k, 1));
    std::uint64_t block = workpool::chunk_for(static_cast<std::uint64_t>(side), threads,
                                              std::max<std::uint64_t>(8, workpool::kMultiplyAddGrain / 4 / per_line));
    block = (block + 7) / 8 * 8;
    workpool::parallel_ranges(static_cast<std::uint64_t>(side), block, threads, [&](std::uint64_t b0, std::uint64_t b1) {
        const auto i0 = static_cast<std::int64_t>(b0), len = static_cast<std::int64_t>(b1 - b0);
        if (by_rows) {
            // Rows i of op(A): row i of A, or column i of A^T.
            const double* ab = ta ? a + i0 : a + i0 * lda;
            serial_gemm(ta, tb, len, n, k, alpha, ab, lda, b, ldb, beta, c + i0 * ldc, ldc);
        } else {
            // Columns j of op(B): column j of B, or row j of B^T.
            const double* bb = tb ? b + i0 * ldb : b + i0;
            serial_gemm(ta, tb, m, len, k, alpha, a, lda, bb, ldb, beta, c + i0, ldc);
        }
    });
}

void gemv_t(std::int64_t m, std::int64_t n, double alpha, const double* a, std::int64_t lda, const double* x,
            double beta, double* y) {
    if (n <= 0) return;
    const workpool::SerialSection serial;
    cblas_dgemv(CblasRowMajor, CblasTrans, bi(m), bi(n), alpha, a, bi(lda), x, 1, beta, y, 1);
}

}  // namespace tarvel::blas
