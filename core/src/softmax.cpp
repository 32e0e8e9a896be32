/*
 * Normalises exponentials along one axis, and turns a gradient of the output into one of the
 * input. Both passes view the tensor as outer blocks of len rows by inner columns, and a shared
 * helper spreads the blocks over threads, handing out scratch for per-column maxima, sums or dot
 * products. The backward pass computes from y and reads only the shape of x, so y must be the
 * forward result for that x.
 */
#include "tarvel/softmax.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvel/errors.h"
#include "tarvel/parallel.h"
#include "vec_exp.h"

namespace tarvel {

namespace {

// The tensor seen as [outer, len, inner] around the softmax axis.
struct Layout {
    std::int64_t outer = 1, len = 1, inner = 1;
};

// The axis must already be wrapped to 0 or more. Shape [2, 3, 4] with axis 1 gives outer 2, len 3,
// inner 4, so element (o, i, j) sits at (o * 3 + i) * 4 + j.
Layout layout_of(const Shape& shape, std::int64_t axis) {
    Layout l;
    for (std::int64_t i = 0; i < axis; ++i) l.outer *= shape[static_cast<std::size_t>(i)];
    l.len = shape[static_cast<std::size_t>(axis)];
    for (std::size_t i = static_cast<std::size_t>(axis) + 1; i < shape.size(); ++i) l.inner *= shape[i];
    return l;
}

// Calls body(block, scratch) for every outer block; scratch holds 2·inner doubles per thread, allocated
// before any parallel region so nothing inside it can throw.
template <class Body>
void for_each_block(const Layout& l, Body&& body) {
    const std::int64_t per_block = l.len * l.inner;
    // Block count from which threads are used: the larger a block, the fewer are needed. The max
    // avoids a division by zero when an axis is empty.
    const std::int64_t threshold = kParallelThreshold / std::max<std::int64_t>(per_block, 1) + 1;
    const std::int64_t threads = l.outer >= threshold ? workpool::max_threads() : 1;
    Buffer scratch(static_cast<std::size_t>(threads * 2 * l.inner));
    parallel_for_slots(l.outer, [&](std::int64_t b, std::int64_t e, int slot) {
        // Capping the slot keeps the offset inside the allocation, which holds a single share when
        // threads is 1.
        double* s = scratch.data() + std::min<std::int64_t>(slot, threads - 1) * 2 * l.inner;
        for (std::int64_t o = b; o < e; ++o) body(o, s);
    }, threshold);
}

}  // namespace

Softmax::Softmax(std::int64_t axis, std::string name) : axis_(axis), name_(std::move(name)) {}

Tensor Softmax::forward(const Tensor& x) const {
    const std::int64_t axis = wrap_axis(axis_, x.ndim(), "_Softmax._forward");
    const Layout l = layout_of(x.shape(), axis);
    Tensor y = Tensor::uninitialized(x.shape());
    const double* xd = x.data();
    double* yd = y.data();
    // With no rows there is no first row to take the maxima from.
    if (l.len == 0) return y;
    for_each_block(l, [&](std::int64_t o, double* s) {
        const double* xb = xd + o * l.len * l.inner;
        double* yb = yd + o * l.len * l.inner;
        if (l.inner == 1) {
            double m = -std::numeric_limits<double>::infinity();
#pragma omp simd reduction(max : m)
            for (std::int64_t i = 0; i < l.len; ++i) m = std::max(m, xb[i]);
            double sum = 0.0;
#pragma omp simd reduction(+ : sum)
            // Subtracting the maximum keeps exponents at or below 0: [1000, 1001] becomes exp(-1)
            // and 1, giving about 0.269 and 0.731, where exp(1000) would overflow. For finite
            // input the sum is at least 1.
            for (std::int64_t i = 0; i < l.len; ++i) sum += (yb[i] = detail::vec_exp(xb[i] - m));
            const double inv = 1.0 / sum;
#pragma omp simd
            for (std::int64_t i = 0; i < l.len; ++i) yb[i] *= inv;
            return;
        }
        double* m = s;
        double* sum = s + l.inner;
        std::copy(xb, xb + l.inner, m);
        for (std::int64_t i = 1; i < l.len; ++i)
            for (std::int64_t j = 0; j < l.inner; ++j) m[j] = std::max(m[j], xb[i * l.inner + j]);
        std::fill(sum, sum + l.inner, 0.0);
        for (std::int64_t i = 0; i < l.len; ++i)
            for (std::int64_t j = 0; j < l.inner; ++j) sum[j] += (yb[i * l.inner + j] = detail::vec_exp(xb[i * l.inner + j] - m[j]));
        for (std::int64_t j = 0; j < l.inner; ++j) sum[j] = 1.0 / sum[j];
        for (std::int64_t i = 0; i < l.len; ++i)
            for (std::int64_t j = 0; j < l.inner; ++j) yb[i * l.inner + j] *= sum[j];
    });
    return y;
}

Tensor Softmax::backward(const Tensor& g, const Tensor& y, const Tensor& x) const {
    if (g.shape() != x.shape() || y.shape() != x.shape())
        throw ValueError("_Softmax._backward: g " + shape_str(g.shape()) + ", y " + shape_str(y.shape()) + " and x " +
                         shape_str(x.shape()) + " must have one shape");
    const std::int64_t axis = wrap_axis(axis_, x.ndim(), "_Softmax._backward");
    const Layout l = layout_of(x.shape(), axis);
    Tensor d = Tensor::uninitialized(x.shape());
    const double *gd = g.data(), *yd = y.data();
    double* dd = d.data();
    if (l.len == 0) return d;
    for_each_block(l, [&](std::int64_t o, double* s) {
        const std::int64_t base = o * l.len * l.inner;
        const double *gb = gd + base, *yb = yd + base;
        double* db = dd + base;
        if (l.inner == 1) {
            // The derivative of y_i by x_k is y_i * ((i == k) - y_k), so one dot product per slice
            // replaces the full matrix. y = [0.25, 0.75] with g = [1, 0] gives dot 0.25 and d =
            // [0.1875, -0.1875].
            double dot = 0.0;
            for (std::int64_t i = 0; i < l.len; ++i) dot += gb[i] * yb[i];
            for (std::int64_t i = 0; i < l.len; ++i) db[i] = yb[i] * (gb[i] - dot);
            return;
        }
        double* dot = s;
        std::fill(dot, dot + l.inner, 0.0);
        for (std::int64_t i = 0; i < l.len; ++i)
            for (std::int64_t j = 0; j < l.inner; ++j) dot[j] += gb[i * l.inner + j] * yb[i * l.inner + j];
        for (std::int64_t i = 0; i < l.len; ++i)
            for (std::int64_t j = 0; j < l.inner; ++j)
                db[i * l.inner + j] = yb[i * l.inner + j] * (gb[i * l.inner + j] - dot[j]);
    });
    return d;
}

}  // namespace tarvel
