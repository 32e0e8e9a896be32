#include "tarvel/linalg.h"

#include "tarvel/blas.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "tarvel/errors.h"
#include "tarvel/parallel.h"

namespace tarvel {

namespace {

struct Dims {
    std::int64_t n, k, m, batch;
    std::int64_t a_cols, b_cols;  // stored row lengths (leading dimensions)
};

Dims check(const Tensor& a, const Tensor& b, bool ta, bool tb, std::int64_t rank, const char* where) {
    if (a.ndim() != rank || b.ndim() != rank)
        throw ValueError(std::string(where) + ": needs two tensors of " + std::to_string(rank) + " axes, got " +
                         shape_str(a.shape()) + " and " + shape_str(b.shape()));
    const Shape& sa = a.shape();
    const Shape& sb = b.shape();
    std::int64_t batch = 1;
    for (std::int64_t i = 0; i < rank - 2; ++i) {
        if (sa[static_cast<std::size_t>(i)] != sb[static_cast<std::size_t>(i)])
            throw ValueError(std::string(where) + ": batch sizes differ in " + shape_str(sa) + " and " + shape_str(sb));
        batch *= sa[static_cast<std::size_t>(i)];
    }
    const std::int64_t r0 = sa[static_cast<std::size_t>(rank - 2)], r1 = sa[static_cast<std::size_t>(rank - 1)];
    const std::int64_t q0 = sb[static_cast<std::size_t>(rank - 2)], q1 = sb[static_cast<std::size_t>(rank - 1)];
    Dims d{ta ? r1 : r0, ta ? r0 : r1, tb ? q0 : q1, batch, r1, q1};
    const std::int64_t kb = tb ? q1 : q0;
    if (d.k != kb)
        throw ValueError(std::string(where) + ": inner sizes differ: " + shape_str(sa) + (ta ? "^T" : "") + " and " +
                         shape_str(sb) + (tb ? "^T" : ""));
    return d;
}

// Small products: BLAS call overhead outweighs the work, so they run in a register-blocked kernel.
constexpr std::int64_t kSmallWidth = 8;          // columns of C per accumulator block (one or two vectors)
constexpr std::int64_t kSmallPanel = 2048;       // doubles of the packed op(B) panel (16 KiB, on the stack)
constexpr std::int64_t kSmallFlops = 1 << 15;    // n·m·k up to which the kernel beats a BLAS call

bool small_product(const Dims& d) {
    const std::int64_t padded = (d.m + kSmallWidth - 1) / kSmallWidth * kSmallWidth;
    return d.k * padded <= kSmallPanel && d.n * d.m * d.k <= kSmallFlops;
}

// kSmallWidth doubles as one value, so accumulators stay in registers (one AVX-512 or two AVX2 vectors).
typedef double Block __attribute__((vector_size(kSmallWidth * sizeof(double))));

// Rows [i, i + R) of C from a k x padded panel (row stride ldp): each accumulator holds kSmallWidth columns,
// and all R rows share one load of the panel.
template <int R, bool TA>
void small_rows(const double* A, const double* P, std::int64_t ldp, double* C, const Dims& d, std::int64_t i,
                std::int64_t padded) {
    for (std::int64_t j0 = 0; j0 < padded; j0 += kSmallWidth) {
        Block acc[R];
        for (int r = 0; r < R; ++r) acc[r] = Block{};
        for (std::int64_t p = 0; p < d.k; ++p) {
            Block b;
            std::memcpy(&b, P + p * ldp + j0, sizeof(Block));
            for (int r = 0; r < R; ++r) acc[r] += (TA ? A[p * d.a_cols + i + r] : A[(i + r) * d.a_cols + p]) * b;
        }
        const std::int64_t cols = d.m - j0;
        for (int r = 0; r < R; ++r) {
            double* c = C + (i + r) * d.m + j0;
            if (cols >= kSmallWidth)
                std::memcpy(c, &acc[r], sizeof(Block));
            else
                for (int j = 0; j < kSmallWidth; ++j)
                    if (j < cols) c[j] = acc[r][j];
        }
    }
}

template <bool TA>
void small_blocks(const double* A, const double* P, std::int64_t ldp, double* C, const Dims& d, std::int64_t padded) {
    std::int64_t i = 0;
    for (; i + 4 <= d.n; i += 4) small_rows<4, TA>(A, P, ldp, C, d, i, padded);
    for (; i < d.n; ++i) small_rows<1, TA>(A, P, ldp, C, d, i, padded);
}

// C = op(A)·op(B). op(B) is read in place when its rows are whole blocks, else packed into a zero-padded
// k x padded panel, so every block is full width.
void small_gemm(const double* A, const double* B, double* C, const Dims& d, bool ta, bool tb) {
    const std::int64_t padded = (d.m + kSmallWidth - 1) / kSmallWidth * kSmallWidth;
    alignas(64) double panel[kSmallPanel];
    const double* P = B;
    std::int64_t ldp = d.b_cols;
    if (tb || padded != d.m) {
        // The selects keep these loops from turning into many tiny memcpy / memset calls.
        for (std::int64_t p = 0; p < d.k; ++p) {
            double* row = panel + p * padded;
            if (tb)
                for (std::int64_t j = 0; j < padded; ++j) row[j] = j < d.m ? B[j * d.b_cols + p] : 0.0;
            else
                for (std::int64_t j = 0; j < padded; ++j) row[j] = j < d.m ? B[p * d.b_cols + j] : 0.0;
        }
        P = panel;
        ldp = padded;
    }
    if (ta)
        small_blocks<true>(A, P, ldp, C, d, padded);
    else
        small_blocks<false>(A, P, ldp, C, d, padded);
}

// One product C = op(A)·op(B).
void gemm(const double* A, const double* B, double* C, const Dims& d, bool ta, bool tb) {
    if (d.n == 0 || d.m == 0) return;
    if (d.k == 0) {
        std::fill(C, C + d.n * d.m, 0.0);
        return;
    }
    if (small_product(d)) {
        small_gemm(A, B, C, d, ta, tb);
        return;
    }
    blas::gemm(ta, tb, d.n, d.m, d.k, 1.0, A, d.a_cols, B, d.b_cols, 0.0, C, d.m);
}

Tensor batched(const Tensor& a, const Tensor& b, bool ta, bool tb, std::int64_t rank, const char* where) {
    const Dims d = check(a, b, ta, tb, rank, where);
    constexpr std::int64_t kIntMax = 2147483647;
    if (d.n > kIntMax || d.m > kIntMax || d.k > kIntMax || d.a_cols > kIntMax || d.b_cols > kIntMax)
        throw ValueError(std::string(where) + ": matrix sides above 2^31 - 1 are not supported");
    Shape shape = a.shape();  // the batch axes, then n x m: one allocation
    shape[static_cast<std::size_t>(rank - 2)] = d.n;
    shape[static_cast<std::size_t>(rank - 1)] = d.m;
    Tensor out = Tensor::uninitialized(std::move(shape));
    const std::int64_t sa = d.n * d.k, sb = d.k * d.m, sc = d.n * d.m;
    const double* A = a.data();
    const double* B = b.data();
    double* C = out.data();
    const std::int64_t flops = d.n * d.m * d.k;
    // Products too small to be split into blocks of their own: the batch is split over threads instead.
    constexpr auto kGrain = static_cast<std::int64_t>(workpool::kMultiplyAddGrain);
    if (d.batch > 1 && flops < 2 * kGrain) {
        const auto count = static_cast<std::uint64_t>(d.batch);
        const int threads = blas::threads_for(static_cast<std::uint64_t>(flops) * count);
        const auto per_chunk = static_cast<std::uint64_t>(kGrain / 4 / std::max<std::int64_t>(flops, 1) + 1);
        workpool::parallel_ranges(count, workpool::chunk_for(count, threads, per_chunk), threads,
                                  [&](std::uint64_t bb, std::uint64_t be) {
                                      for (auto i = static_cast<std::int64_t>(bb); i < static_cast<std::int64_t>(be); ++i)
                                          gemm(A + i * sa, B + i * sb, C + i * sc, d, ta, tb);
                                  });
        return out;
    }
    for (std::int64_t i = 0; i < d.batch; ++i) gemm(A + i * sa, B + i * sb, C + i * sc, d, ta, tb);
    return out;
}

}  // namespace

Tensor mult2D(const Tensor& a, const Tensor& b, bool ta, bool tb) { return batched(a, b, ta, tb, 2, "mult2D"); }
Tensor bmm(const Tensor& a, const Tensor& b, bool ta, bool tb) { return batched(a, b, ta, tb, 3, "bmm"); }
Tensor matmul(const Tensor& a, const Tensor& b, bool ta, bool tb) { return batched(a, b, ta, tb, 4, "matmul"); }

}  // namespace tarvel
