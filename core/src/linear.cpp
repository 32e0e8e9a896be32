/*
 * Applies a dense layer, x times w plus an optional bias, along the last axis of a tensor, and
 * returns the gradient for one chosen operand per call. Both directions go through check first,
 * which folds the leading axes of x into one row count, so that gemm sees row-major matrices: x
 * [rows, in], w [in, out], y and g [rows, out]. Nothing is kept between calls: backward is given x
 * again and works from it and g.
 */
#include "tarvel/linear.h"

#include "tarvel/blas.h"

#include <algorithm>

#include "tarvel/errors.h"
#include "tarvel/parallel.h"

namespace tarvel {

namespace {

// BLAS wants a leading dimension of at least 1, so an empty axis is passed as 1. The cast fits
// only for values that check_blas_dims has let through.
inline int ld(std::int64_t v) { return static_cast<int>(std::max<std::int64_t>(v, 1)); }

// Compares each extent by itself because gemm takes extents as int; their product may be larger
// than int.
void check_blas_dims(std::int64_t rows, std::int64_t in, std::int64_t out, const char* where) {
    constexpr std::int64_t kMaxBlas = 2147483647;
    if (rows > kMaxBlas || in > kMaxBlas || out > kMaxBlas)
        throw ValueError(std::string(where) + ": matrix dimensions exceed the BLAS index range");
}

}  // namespace

Linear::Linear(std::int64_t output_channels, std::string name) : out_(output_channels), name_(std::move(name)) {
    if (output_channels < 1)
        throw ValueError("_Linear: output_channels must be >= 1, got " + std::to_string(output_channels));
}

// Multiply-add count: x [8, 3] with w [3, 4] gives 24 / 3 * 12 = 96. Returns 0 where the division
// would be by zero.
std::int64_t Linear::work(const Tensor& w, const Tensor& x) noexcept {
    if (w.ndim() != 2 || w.shape()[0] == 0) return 0;
    return (x.size() / w.shape()[0]) * w.size();
}

std::int64_t Linear::check(const Tensor& w, const Tensor* b, const Tensor& x, const char* where) const {
    if (w.ndim() != 2)
        throw ValueError(std::string(where) + ": weights must have 2 axes [in, out], got " + shape_str(w.shape()));
    if (w.shape()[1] != out_)
        throw ValueError(std::string(where) + ": weights " + shape_str(w.shape()) + " do not have " +
                         std::to_string(out_) + " output columns");
    if (b && (b->ndim() != 1 || b->shape()[0] != out_))
        throw ValueError(std::string(where) + ": bias must have shape [" + std::to_string(out_) + "], got " +
                         shape_str(b->shape()));
    const std::int64_t in = w.shape()[0];
    if (x.shape().back() != in)
        throw ValueError(std::string(where) + ": input " + shape_str(x.shape()) + " does not end in " +
                         std::to_string(in) + " features (weights " + shape_str(w.shape()) + ")");
    // A 1-D x skips the loop and counts as one row; x [2, 5, 3] gives 2 * 5 = 10.
    std::int64_t rows = 1;
    for (std::size_t i = 0; i + 1 < x.shape().size(); ++i) rows *= x.shape()[i];
    check_blas_dims(rows, in, out_, where);
    return rows;
}

Tensor Linear::forward(const Tensor& w, const Tensor* b, const Tensor& x) const {
    const std::int64_t rows = check(w, b, x, "_Linear._forward");
    const std::int64_t in = w.shape()[0];
    Shape shape = x.shape();
    shape.back() = out_;
    Tensor y = Tensor::uninitialized(shape);
    double* yd = y.data();
    // With beta 0 gemm overwrites the uninitialised y; with a bias, y is filled with it first and
    // beta 1 adds the product on top.
    double beta = 0.0;
    if (b) {
        const double* bd = b->data();
        parallel_for(rows, [&](std::int64_t r0, std::int64_t r1) {
            for (std::int64_t r = r0; r < r1; ++r) std::copy(bd, bd + out_, yd + r * out_);
        }, kParallelThreshold / std::max<std::int64_t>(out_, 1) + 1);
        beta = 1.0;
    }
    if (rows == 0) return y;
    // A sum over no features is 0, so y is the bias alone, or zeros that must be written here.
    if (in == 0) {
        if (!b) std::fill(yd, yd + y.size(), 0.0);
        return y;
    }
    blas::gemm(false, false, static_cast<int>(rows), static_cast<int>(out_),
                static_cast<int>(in), 1.0, x.data(), ld(in), w.data(), ld(out_), beta, yd, ld(out_));
    return y;
}

// Selector k picks the operand: 0 gives g times w transposed, 1 gives x transposed times g, 2 sums
// g over the rows. All shapes are checked whichever is asked for.
Tensor Linear::backward(const Tensor& w, const Tensor* b, const Tensor& x, const Tensor& g, std::int64_t k) const {
    const char* where = "_Linear._backward";
    if (k < 0 || k > 2) throw ValueError(std::string(where) + ": selector k must be 0, 1 or 2, got " + std::to_string(k));
    if (k == 2 && !b) throw ValueError(std::string(where) + ": k = 2 asks for the bias gradient, but the bias is None");
    const std::int64_t rows = check(w, b, x, where);
    const std::int64_t in = w.shape()[0];
    Shape out_shape = x.shape();
    out_shape.back() = out_;
    if (g.shape() != out_shape)
        throw ValueError(std::string(where) + ": gradient " + shape_str(g.shape()) + " does not match the output " +
                         shape_str(out_shape));
    // Products of a non-empty sum write every element (beta 0): their results need no zeros first.
    const bool product = rows && in && out_;
    if (k == 0) {
        Tensor dx = product ? Tensor::uninitialized(x.shape()) : Tensor(x.shape());
        if (product)
            blas::gemm(false, true, static_cast<int>(rows), static_cast<int>(in),
                        static_cast<int>(out_), 1.0, g.data(), ld(out_), w.data(), ld(out_), 0.0, dx.data(), ld(in));
        return dx;
    }
    if (k == 1) {
        // With zero rows and w [3, 4], the result is still a [3, 4] gradient, all zeros.
        Tensor dw = product ? Tensor::uninitialized(w.shape()) : Tensor(w.shape());
        if (product)
            blas::gemm(true, false, static_cast<int>(in), static_cast<int>(out_),
                        static_cast<int>(rows), 1.0, x.data(), ld(in), g.data(), ld(out_), 0.0, dw.data(), ld(out_));
        return dw;
    }
    // Column sums of g [rows, out]: row by row keeps the inner loop contiguous and the order fixed.
    Tensor db(Shape{out_});
    double* dbd = db.data();
    const double* gd = g.data();
    for (std::int64_t r = 0; r < rows; ++r) {
        const double* gr = gd + r * out_;
        for (std::int64_t c = 0; c < out_; ++c) dbd[c] += gr[c];
    }
    return db;
}

}  // namespace tarvel
