#pragma once
// New tensors from shapes and ranges. (Random creators live in random.h.)
#include <cstdint>

#include "tarvel/tensor.h"

namespace tarvel {

Tensor zeros(const Shape& shape);
Tensor ones(const Shape& shape);
Tensor empty(const Shape& shape);  // zero-filled: no stale heap data reaches a caller
Tensor full(const Shape& shape, double value);
Tensor zeros_like(const Tensor& t);
Tensor ones_like(const Tensor& t);
Tensor full_like(const Tensor& t, double value);

// start + i*step for i < max(0, ceil((end-start)/step)); step 0 or non-finite bounds: ValueError.
Tensor arange(double start, double end, double step = 1.0);
// nums values from start to exactly end; nums < 0: ValueError.
Tensor linspace(double start, double end, std::int64_t nums);
Tensor logspace(double start, double end, std::int64_t nums, double base);
// size x size, ones where column - row == offset.
Tensor eye(std::int64_t size, std::int64_t offset = 0);
// 1-D t: square matrix with t on diagonal k; 2-D t: its diagonal k kept, the rest zeroed.
Tensor diag(const Tensor& t, std::int64_t k = 0);

}  // namespace tarvel
