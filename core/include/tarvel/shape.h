#pragma once
// Shape operations. Every result has its own storage (there are no views).
#include <cstdint>
#include <utility>
#include <vector>

#include "tarvel/tensor.h"

namespace tarvel {

Tensor reshape(const Tensor& t, const Shape& shape);
// Axis k of the result is axis dims[k] of t; negative entries count from the end.
// Not a permutation: ValueError; an entry out of range: IndexError.
Tensor transpose(const Tensor& t, const std::vector<std::int64_t>& dims);
// Axes start..end (inclusive) merged into one.
Tensor flatten(const Tensor& t, std::int64_t start = 0, std::int64_t end = -1);
// The shape without `axis`, which must have length 1; a [1]-like single axis stays.
Shape squeezed_shape(const Shape& shape, std::int64_t axis, const char* where);
Tensor squeeze(const Tensor& t, std::int64_t axis = -1);
Tensor unsqueeze(const Tensor& t, std::int64_t axis = 0);
Tensor swapaxis(const Tensor& t, std::int64_t a1, std::int64_t a2);
Tensor flip(const Tensor& t, const std::vector<std::int64_t>& dims);
// Both operands repeated to their common shape.
std::pair<Tensor, Tensor> broadcast(const Tensor& a, const Tensor& b);
// a repeated to the common shape of a and ref.
Tensor broadcast_to(const Tensor& a, const Tensor& ref);
// Consecutive pieces along axis with the given lengths (which must sum to the axis length).
std::vector<Tensor> split(const Tensor& t, const std::vector<std::int64_t>& sections, std::int64_t axis = 0);
// Exactly n pieces; the first L mod n pieces are one longer.
std::vector<Tensor> chunk(const Tensor& t, std::int64_t n, std::int64_t axis = 0);

// Copies the elements at src + sum(i_k * strides[k]) for every index of out_shape, in row-major order, into
// dst. Strides may be 0 (repetition) or negative (reversal); the caller guarantees they stay in bounds.
void copy_strided(const double* src, const Shape& out_shape, const Shape& strides, double* dst);

}  // namespace tarvel
