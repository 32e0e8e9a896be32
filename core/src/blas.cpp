#include "tarvel/blas.h"

#include <cblas.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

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

// The process's address space in bytes, or 0 when unknown.
std::uint64_t address_space_in_use() noexcept {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long pages = 0;
    const bool ok = std::fscanf(f, "%llu", &pages) == 1;
    std::fclose(f);
    return ok ? pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

int threads_for(std::uint64_t work) noexcept {
    const int threads = workpool::threads_for(work, workpool::kMultiplyAddGrain);
    rlimit limit{};
    if (threads < 2 || getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return threads;
    // A BLAS work buffer takes some 128 MiB of address space (mostly never touched); when one cannot be had
    // the library retries forever, so only threads whose buffers fit twice over take part.
    constexpr std::uint64_t kBufferSpace = std::uint64_t{256} << 20;
    const std::uint64_t used = address_space_in_use();
    const std::uint64_t room = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(threads), 1 + room / kBufferSpace));
}

void gemm(bool ta, bool tb, std::int64_t m, std::int64_t n, std::int64_t k, double alpha, const double* a,
          std::int64_t lda, const double* b, std::int64_t ldb, double beta, double* c, std::int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    // Blocks along the longer side of C, of about two grains of work each and a multiple of eight lines (the
    // BLAS kernels' register tiles). The blocks follow from the shape alone, so the same BLAS calls run for
    // any thread count and the result does not depend on it.
    const bool by_rows = m >= n;
    const std::int64_t side = by_rows ? m : n, across = by_rows ? n : m;
    const auto per_line = static_cast<std::uint64_t>(across) * static_cast<std::uint64_t>(std::max<std::int64_t>(k, 1));
    const std::uint64_t lines = std::max<std::uint64_t>(1, 2 * workpool::kMultiplyAddGrain / per_line);
    const auto block = static_cast<std::int64_t>(std::min<std::uint64_t>((lines + 7) / 8 * 8, static_cast<std::uint64_t>(side)));
    if (block >= side) {
        serial_gemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    const std::int64_t blocks = (side + block - 1) / block;
    const int threads = threads_for(per_line * static_cast<std::uint64_t>(side));
    workpool::parallel_ranges(static_cast<std::uint64_t>(blocks), 1, threads, [&](std::uint64_t b0, std::uint64_t b1) {
        for (auto blk = static_cast<std::int64_t>(b0); blk < static_cast<std::int64_t>(b1); ++blk) {
            const std::int64_t i0 = blk * block, len = std::min(block, side - i0);
            if (by_rows) {
                // Rows i of op(A): row i of A, or column i of A^T.
                const double* ab = ta ? a + i0 : a + i0 * lda;
                serial_gemm(ta, tb, len, n, k, alpha, ab, lda, b, ldb, beta, c + i0 * ldc, ldc);
            } else {
                // Columns j of op(B): column j of B, or row j of B^T.
                const double* bb = tb ? b + i0 * ldb : b + i0;
                serial_gemm(ta, tb, m, len, k, alpha, a, lda, bb, ldb, beta, c + i0, ldc);
            }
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
