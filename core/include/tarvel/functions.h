#pragma once
// Free functions of the `tarvel` namespace: tiling, conditional choice, joining, top-k, cumulative sums,
// log-softmax and mask fills, with their gradient kernels.
#include <cstdint>
#include <vector>

#include "tarvel/tensor.h"

namespace tarvel {

// t repeated reps[i] times along each axis (shapes and reps aligned on the right, missing entries 1).
Tensor tile(const Tensor& t, const std::vector<std::int64_t>& reps);
// Sum of g over the copies that tiling a tensor of `shape` `reps` times makes; the result has exactly `shape`.
Tensor TileGrad(const Tensor& g, const Shape& shape, const std::vector<std::int64_t>& reps);

// x where c != 0, else y, over the common broadcast shape.
Tensor where(const Tensor& c, const Tensor& x, const Tensor& y);

Tensor concat(const std::vector<const Tensor*>& tensors, std::int64_t axis);
Tensor stack(const std::vector<const Tensor*>& tensors, std::int64_t axis);

// The k largest (descending) or smallest values along an axis, sorted; ties lower position first, NaN largest.
Tensor topK(const Tensor& t, std::int64_t k, std::int64_t axis, bool if_descent);
Tensor argtopK(const Tensor& t, std::int64_t k, std::int64_t axis, bool if_descent);
Tensor topKgrad(const Tensor& t, const Tensor& g, std::int64_t k, std::int64_t axis, bool if_descent);

Tensor cumsum(const Tensor& t, std::int64_t axis);
Tensor cumsumgrad(const Tensor& g, std::int64_t axis);

Tensor log_softmax(const Tensor& t, std::int64_t dim);
Tensor log_softmax_grad(const Tensor& g, const Tensor& out, std::int64_t dim);

// A copy of t with value where the mask (broadcast to t's shape) is non-zero.
Tensor mask_fill_broadcast(const Tensor& t, const Tensor& mask, double value);
// g with 0 where the mask (broadcast to t's shape) is non-zero; g must have t's shape.
Tensor mask_fill_broadcast_back(const Tensor& g, const Tensor& t, const Tensor& mask);

}  // namespace tarvel
