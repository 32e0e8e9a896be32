#include "tarvel/linalg.h"

#include <cblas.h>

#include <algorithm>
#include <string>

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

// One product C = op(A)·op(B); tiny ones run inline (a BLAS call costs more than the work).
void gemm(const double* A, const double* B, double* C, const Dims& d, bool ta, bool tb) {
    if (d.n == 0 || d.m == 0) return;
    if (d.k == 0) {
        std::fill(C, C + d.n * d.m, 0.0);
        return;
    }
    if (d.n * d.m * d.k <= 512) {
        // Row-wise accumulation: the inner loop runs along a row of C (and of B when it is not transposed).
        for (std::int64_t i = 0; i < d.n; ++i) {
            double* c = C + i * d.m;
            std::fill(c, c + d.m, 0.0);
            for (std::int64_t p = 0; p < d.k; ++p) {
                const double x = ta ? A[p * d.a_cols + i] : A[i * d.a_cols + p];
                if (tb)
                    for (std::int64_t j = 0; j < d.m; ++j) c[j] += x * B[j * d.b_cols + p];
                else
                    for (std::int64_t j = 0; j < d.m; ++j) c[j] += x * B[p * d.b_cols + j];
            }
        }
        return;
    }
    cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
                static_cast<blasint>(d.n), static_cast<blasint>(d.m), static_cast<blasint>(d.k), 1.0, A,
                static_cast<blasint>(d.a_cols), B, static_cast<blasint>(d.b_cols), 0.0, C, static_cast<blasint>(d.m));
}

Tensor batched(const Tensor& a, const Tensor& b, bool ta, bool tb, std::int64_t rank, const char* where) {
    const Dims d = check(a, b, ta, tb, rank, where);
    constexpr std::int64_t kIntMax = 2147483647;
    if (d.n > kIntMax || d.m > kIntMax || d.k > kIntMax || d.a_cols > kIntMax || d.b_cols > kIntMax)
        throw ValueError(std::string(where) + ": matrix sides above 2^31 - 1 are not supported");
    Shape shape(a.shape().begin(), a.shape().end() - 2);
    shape.push_back(d.n);
    shape.push_back(d.m);
    Tensor out = Tensor::uninitialized(shape);
    const std::int64_t sa = d.n * d.k, sb = d.k * d.m, sc = d.n * d.m;
    const double* A = a.data();
    const double* B = b.data();
    double* C = out.data();
    const std::int64_t flops = d.n * d.m * d.k;
    // Many small products: one per thread (BLAS inside a parallel region runs single-threaded).
    if (d.batch > 1 && flops < (std::int64_t{1} << 16) && flops * d.batch >= (std::int64_t{1} << 17)) {
        parallel_for(
            d.batch,
            [&](std::int64_t bb, std::int64_t be) {
                for (std::int64_t i = bb; i < be; ++i) gemm(A + i * sa, B + i * sb, C + i * sc, d, ta, tb);
            },
            2);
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
