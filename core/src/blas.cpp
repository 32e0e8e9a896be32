#include "tarvel/blas.h"

#include <cblas.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>

#include "tarvel/parallel.h"

namespace tarvel::blas {

namespace {

// Multiply-adds per tile of C for a product of `work` multiply-adds: some 32 tiles, each of one to eight
// grains. Fewer, larger tiles pack A and B less often: 512 x 1024 x 1024 ran 2x faster on four cores in
// 128 x 128 tiles than in 24 x 24 ones, and no slower on sixteen; 32 of them still balance a busy machine.
std::uint64_t tile_multiply_adds(std::uint64_t work) {
    constexpr std::uint64_t kGrain = workpool::kMultiplyAddGrain;
    return std::clamp<std::uint64_t>(work / 32, kGrain, 8 * kGrain);
}

inline blasint bi(std::int64_t v) { return static_cast<blasint>(std::max<std::int64_t>(v, 1)); }

void serial_gemm(bool ta, bool tb, std::int64_t m, std::int64_t n, std::int64_t k, double alpha, const double* a,
                 std::int64_t lda, const double* b, std::int64_t ldb, double beta, double* c, std::int64_t ldc) {
    const workpool::SerialSection serial;
    cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, bi(m), bi(n), bi(k),
                alpha, a, bi(lda), b, bi(ldb), beta, c, bi(ldc));
}

// Multiply-adds per slice of a one-row or one-column product (half a thread's grain), and the fewest
// columns of a slice that reads columns of a row-major matrix: pieces of rows shorter than 1 KiB stream
// poorly (1 x 4096 x 4096 ran some 1.5x slower in pieces of 64 columns than in pieces of 128).
constexpr std::uint64_t kSliceMultiplyAdds = kStreamGrain / 2;
constexpr std::uint64_t kFewestColumns = 128;

// C [m, n] with m == 1 or n == 1 (one row or one column of result, k > 0): a matrix-vector product, which
// reads each element of its matrix once and so runs at the speed of memory on every core of the team. The
// outputs are cut into slices fixed by the shape alone, each one single-threaded gemv call, so the result
// does not depend on the number of threads.
void gemv_slices(bool ta, bool tb, std::int64_t m, std::int64_t n, std::int64_t k, double alpha, const double* a,
                 std::int64_t lda, const double* b, std::int64_t ldb, double beta, double* c, std::int64_t ldc) {
    const bool row = m == 1;
    const std::int64_t outs = row ? n : m;
    // The vector (op(A) of one row, or op(B) of one column) and the matrix, whose rows or columns give the
    // outputs: rows when op() reads them along k contiguously.
    const double* const x = row ? a : b;
    const blasint incx = row ? (ta ? bi(lda) : 1) : (tb ? 1 : bi(ldb));
    const double* const mat = row ? b : a;
    const std::int64_t ld = row ? ldb : lda;
    const bool by_rows = row ? tb : !ta;  // output o is row o of the stored matrix, else its column o
    const blasint incy = row ? 1 : bi(ldc);
    const auto depth = static_cast<std::uint64_t>(k);
    const std::uint64_t least = by_rows ? 8 : kFewestColumns;
    const auto width = static_cast<std::int64_t>(std::max<std::uint64_t>(least, (kSliceMultiplyAdds / depth + 7) / 8 * 8));
    const std::int64_t slices = (outs + width - 1) / width;
    const int threads = threads_for(static_cast<std::uint64_t>(outs) * depth, kStreamGrain);
    workpool::parallel_ranges(static_cast<std::uint64_t>(slices), 1, threads, [&](std::uint64_t s0, std::uint64_t s1) {
        const workpool::SerialSection serial;
        for (auto s = static_cast<std::int64_t>(s0); s < static_cast<std::int64_t>(s1); ++s) {
            const std::int64_t o0 = s * width, w = std::min(width, outs - o0);
            double* const y = c + o0 * (row ? 1 : ldc);
            if (by_rows)
                cblas_dgemv(CblasRowMajor, CblasNoTrans, bi(w), bi(k), alpha, mat + o0 * ld, bi(ld), x, incx, beta, y, incy);
            else
                cblas_dgemv(CblasRowMajor, CblasTrans, bi(k), bi(w), alpha, mat + o0, bi(ld), x, incx, beta, y, incy);
        }
    });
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

// A BLAS work buffer takes some 128 MiB of address space (mostly never touched); when one cannot be had the
// library retries forever.
constexpr std::uint64_t kBufferSpace = std::uint64_t{128} << 20;

// Whether a product has run: the library keeps the buffers it made, and later calls use them again.
std::atomic<bool> g_buffer_made{false};

// The process's first product makes a buffer: under an address-space limit that leaves no room for one, it fails
// here (MemoryError) instead of waiting for ever.
void check_room_for_the_first_buffer() {
    if (g_buffer_made.load(std::memory_order_relaxed)) return;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const std::uint64_t used = address_space_in_use();
    if (used && limit.rlim_cur < used + kBufferSpace) throw std::bad_alloc();
}

}  // namespace

int threads_for(std::uint64_t work, std::uint64_t grain) noexcept {
    const int threads = workpool::threads_for(work, grain);
    rlimit limit{};
    if (threads < 2 || getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return threads;
    // Only threads whose buffers fit twice over take part.
    const std::uint64_t used = address_space_in_use();
    const std::uint64_t room = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(threads), 1 + room / (2 * kBufferSpace)));
}

void gemm(bool ta, bool tb, std::int64_t m, std::int64_t n, std::int64_t k, double alpha, const double* a,
          std::int64_t lda, const double* b, std::int64_t ldb, double beta, double* c, std::int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    check_room_for_the_first_buffer();
    const struct Ran {
        ~Ran() { g_buffer_made.store(true, std::memory_order_relaxed); }
    } ran;
    const auto depth = static_cast<std::uint64_t>(std::max<std::int64_t>(k, 1));
    const std::uint64_t work = static_cast<std::uint64_t>(m) * static_cast<std::uint64_t>(n) * depth;
    if ((m == 1) != (n == 1) && k > 0 && work >= 2 * kStreamGrain) {
        gemv_slices(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    // Square-ish tiles of C of about tile_multiply_adds each, sides a multiple of eight (the BLAS kernels'
    // register tiles): each tile packs only its rows of op(A) and columns of op(B). The tiles follow from
    // the shape alone, so the same BLAS calls run for any thread count and the result does not depend on it.
    const std::uint64_t area = std::max<std::uint64_t>(64, tile_multiply_adds(work) / depth);
    auto round8 = [](std::uint64_t v) { return std::max<std::uint64_t>(8, (v + 7) / 8 * 8); };
    const auto side = round8(static_cast<std::uint64_t>(std::sqrt(static_cast<double>(area))));
    const auto tm = static_cast<std::int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(m), std::max(side, round8(area / static_cast<std::uint64_t>(n)))));
    const auto tn = static_cast<std::int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), round8(area / static_cast<std::uint64_t>(tm))));
    const std::int64_t rows = (m + tm - 1) / tm, cols = (n + tn - 1) / tn;
    if (rows * cols < 2) {
        serial_gemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    const int threads = threads_for(work);
    workpool::parallel_ranges(static_cast<std::uint64_t>(rows * cols), 1, threads, [&](std::uint64_t t0, std::uint64_t t1) {
        for (auto t = static_cast<std::int64_t>(t0); t < static_cast<std::int64_t>(t1); ++t) {
            const std::int64_t i0 = t / cols * tm, j0 = t % cols * tn;
            // Rows i of op(A): row i of A, or column i of A^T; columns j of op(B): column j of B, or row j of B^T.
            const double* ab = ta ? a + i0 : a + i0 * lda;
            const double* bb = tb ? b + j0 * ldb : b + j0;
            serial_gemm(ta, tb, std::min(tm, m - i0), std::min(tn, n - j0), k, alpha, ab, lda, bb, ldb, beta,
                        c + i0 * ldc + j0, ldc);
        }
    });
}

void gemv_t(std::int64_t m, std::int64_t n, double alpha, const double* a, std::int64_t lda, const double* x,
            double beta, double* y) {
    if (n <= 0) return;
    check_room_for_the_first_buffer();
    const workpool::SerialSection serial;
    cblas_dgemv(CblasRowMajor, CblasTrans, bi(m), bi(n), alpha, a, bi(lda), x, 1, beta, y, 1);
}

}  // namespace tarvel::blas
