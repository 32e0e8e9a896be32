#pragma once
// Regions named by index strings: reads, in-place writes and their gradient kernels.
#include <optional>
#include <string>
#include <vector>

#include "tarvel/index_string.h"
#include "tarvel/tensor.h"

namespace tarvel {

using IndexStrings = std::vector<std::string>;

// New tensor holding the region, in the region's shape.
Tensor select(const Tensor& t, const IndexStrings& strings);

// Overwrites the region of t with src: src has the region's element count (read in row-major order),
// or one element, or broadcasts to the region's shape. For repeated positions the later element wins.
// Nothing is written when a check fails.
void set_select(Tensor& t, const IndexStrings& strings, const Tensor& src);
void set_select(Tensor& t, const IndexStrings& strings, double value);

// Zeros of t's shape with g added at the region's positions (repeated positions receive the sum).
Tensor select_bp(const Tensor& t, const IndexStrings& strings, const Tensor& g);

// g (of t's shape) read at the region's positions, in the region's shape; a position that a later
// repeat of the same write overwrote gets 0. With out_shape (the written value's shape) the result is
// folded to it as fold_to_shape does, so a value that was spread over the region gets its own shape.
Tensor set_select_bp(const Tensor& t, const IndexStrings& strings, const Tensor& g,
                     const std::optional<Shape>& out_shape = std::nullopt);

// `value` folded to `out_shape`: reshaped when the counts agree, otherwise summed over the axes along
// which a tensor of `out_shape` was broadcast to value's shape (ValueError when it does not broadcast).
Tensor fold_to_shape(const Tensor& value, const Shape& out_shape, const char* where);

// Values of a write into a region of `shape`, in row-major order: src's own elements when the counts
// agree, else src spread to the shape (one element, or numpy broadcasting) in `scratch`. A src whose
// storage is `dst` is copied first, so the write never reads what it has already written.
// ValueError when neither rule fits.
const double* fit_source(const Tensor& src, const Shape& shape, const double* dst, Tensor& scratch,
                         const char* where);

}  // namespace tarvel
