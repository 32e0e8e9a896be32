#pragma once
// Mask selections and integer-coordinate gathers/scatters with their gradient kernels.
// Every count, length and coordinate is checked before any element is read or written.
#include <cstdint>
#include <optional>
#include <vector>

#include "tarvel/tensor.h"

namespace tarvel {

// ---- masks: a tensor of t's shape, or of t's leading axes; non-zero (NaN included) selects.
// The selection has shape [count] followed by the axes the mask does not cover.
Tensor slice(const Tensor& t, const Tensor& mask);
Tensor slice_bp(const Tensor& t, const Tensor& mask, const Tensor& g);
// src: the selection's element count, one element, or broadcasting to the selection shape.
void set_slice(Tensor& t, const Tensor& mask, const Tensor& src);
Tensor set_slice_bp(const Tensor& t, const Tensor& mask, const Tensor& g,
                    const std::optional<Shape>& out_shape = std::nullopt);

// ---- integer coordinates. `c_indice` of shape [m, grid...] holds n coordinates of the leading m axes of
// the indexed tensor; each names a block of k consecutive elements. `mshape`/`strides` must repeat the
// indexed tensor's leading axis lengths and row-major strides (entries from m on are ignored).
struct IndexDescription {
    std::int64_t n = 0;
    std::int64_t m = 1;
    std::int64_t k = 1;
    std::vector<std::int64_t> mshape;
    std::vector<std::int64_t> strides;
};

// Fills result (n*k elements, not x or c_indice) with the blocks of x.
void advance_indexing(const Tensor& x, const IndexDescription& d, const Tensor& c_indice, Tensor& result);
// Adds block j of g (n*k elements) into c_out (the indexed tensor's shape) at coordinate j; repeats sum.
void advance_indexing_bp(const Tensor& g, const IndexDescription& d, const Tensor& c_indice, Tensor& c_out);
// Writes src (n*k elements, one element, or broadcasting to the result shape) into dst; the last repeat wins.
void set_advance_indexing(Tensor& dst, const IndexDescription& d, const Tensor& c_indice, const Tensor& src);
// The written value's gradient: block j of g unless a later repeat overwrote it, folded to out_shape.
Tensor set_advance_indexing_bp(const Tensor& g, const IndexDescription& d, const Tensor& c_indice,
                               const Shape& out_shape);

}  // namespace tarvel
