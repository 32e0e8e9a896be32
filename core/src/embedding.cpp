/*
 * Looks up rows of a num_ by dim_ table by indices stored as doubles, and turns a gradient of the
 * looked-up rows back into a gradient of the table. The table itself is not held here but comes in
 * as w at each call. Both directions call check first, and their pointer arithmetic relies on it:
 * past that call each index is whole and in [0, num_). The result of a lookup has the shape of the
 * indices with dim_ appended.
 */
#include "tarvel/embedding.h"

#include <algorithm>
#include <cmath>

#include "tarvel/errors.h"
#include "tarvel/parallel.h"

namespace tarvel {

Embedding::Embedding(std::int64_t num_embeddings, std::int64_t embedding_dim, std::string name)
    : num_(num_embeddings), dim_(embedding_dim), name_(std::move(name)) {
    if (num_embeddings < 1 || embedding_dim < 1)
        throw ValueError("_Embedding: num_embeddings and embedding_dim must be >= 1, got " +
                         std::to_string(num_embeddings) + " and " + std::to_string(embedding_dim));
}

// Every index is checked before anything is read through it.
void Embedding::check(const Tensor& w, const Tensor* b, const Tensor& x, const char* where) const {
    if (b) throw ValueError(std::string(where) + ": the second argument must be None");
    if (w.shape() != Shape{num_, dim_})
        throw ValueError(std::string(where) + ": table " + shape_str(w.shape()) + " does not match [" +
                         std::to_string(num_) + ", " + std::to_string(dim_) + "]");
    // The output has one axis more than the indices, so indices that already have kMaxDims axes
    // are refused.
    if (x.ndim() + 1 > static_cast<std::int64_t>(kMaxDims))
        throw ValueError(std::string(where) + ": indices have too many axes");
    const double* xd = x.data();
    const double top = static_cast<double>(num_);
    for (std::int64_t i = 0; i < x.size(); ++i) {
        const double v = xd[i];
        // Infinity equals its own floor, so isfinite is needed to stop it.
        if (!std::isfinite(v) || v != std::floor(v))
            throw ValueError(std::string(where) + ": index " + std::to_string(v) + " at position " +
                             std::to_string(i) + " is not a whole number");
        // Negative indices do not count from the end: with 10 rows, -1 and 10 are both refused and
        // 9 is the last row.
        if (v < 0.0 || v >= top)
            throw IndexError(std::string(where) + ": index " + std::to_string(static_cast<long long>(v)) +
                             " out of range for a table of " + std::to_string(num_) + " rows");
    }
}

Tensor Embedding::forward(const Tensor& w, const Tensor* b, const Tensor& x) const {
    check(w, b, x, "_Embedding._forward");
    Shape shape = x.shape();
    shape.push_back(dim_);
    Tensor y = Tensor::uninitialized(shape);
    const double* xd = x.data();
    const double* wd = w.data();
    double* yd = y.data();
    const std::int64_t dim = dim_;
    // Dividing the threshold by dim turns it from elements into rows; the + 1 keeps it above zero
    // for very wide rows.
    parallel_for(x.size(), [&](std::int64_t s, std::int64_t e) {
        for (std::int64_t i = s; i < e; ++i) {
            const double* row = wd + static_cast<std::int64_t>(xd[i]) * dim;
            std::copy(row, row + dim, yd + i * dim);
        }
    }, kParallelThreshold / dim + 1);
    return y;
}

Tensor Embedding::backward(const Tensor& w, const Tensor* b, const Tensor& x, const Tensor& g, std::int64_t k) const {
    const char* where = "_Embedding._backward";
    if (k != 1) throw ValueError(std::string(where) + ": only k = 1 (the table) has a gradient, got " + std::to_string(k));
    // Nothing is kept from forward, so the indices are checked again before they address dw.
    check(w, b, x, where);
    Shape shape = x.shape();
    shape.push_back(dim_);
    if (g.shape() != shape)
        throw ValueError(std::string(where) + ": gradient " + shape_str(g.shape()) + " does not match the output " +
                         shape_str(shape));
    Tensor dw(w.shape());
    const double* xd = x.data();
    const double* gd = g.data();
    double* dd = dw.data();
    // Serial scatter-add: repeated indices accumulate in a fixed order.
    for (std::int64_t i = 0; i < x.size(); ++i) {
        // With indices [2, 0, 2], rows 0 and 2 of g both add into row 2 of dw, and row 1 keeps its
        // initial value.
        double* row = dd + static_cast<std::int64_t>(xd[i]) * dim_;
        const double* gr = gd + i * dim_;
        for (std::int64_t j = 0; j < dim_; ++j) row[j] += gr[j];
    }
    return dw;
}

}  // namespace tarvel
