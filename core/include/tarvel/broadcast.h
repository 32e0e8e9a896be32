#pragma once
// numpy broadcasting: common shapes and a strided walk that maps result positions to operand offsets.
#include <cstdint>

#include "tarvel/tensor.h"

namespace tarvel {

// Common shape under numpy's rules; ValueError naming `where` when the shapes do not broadcast.
Shape broadcast_shapes(const Shape& a, const Shape& b, const char* where);
bool can_broadcast(const Shape& a, const Shape& b);

// Strides of `from` seen from the (larger) shape `to`: 0 along broadcast axes, right-aligned.
// Requires that `from` broadcasts to `to`.
Shape broadcast_strides(const Shape& from, const Shape& to);

// `t` repeated to `shape`; ValueError when t's shape does not broadcast to exactly `shape`.
Tensor broadcast_to(const Tensor& t, const Shape& shape, const char* where);

// Calls fn(out_index, offset_a, offset_b) for every position of `out` in row-major order, where the
// offsets index operands of shapes a and b broadcast to `out`.
template <class Fn>
void for_each_broadcast(const Shape& out, const Shape& a, const Shape& b, Fn&& fn) {
    const std::size_t nd = out.size();
    const Shape sa = broadcast_strides(a, out);
    const Shape sb = broadcast_strides(b, out);
    std::int64_t total = 1;
    for (const auto d : out) total *= d;
    if (total == 0) return;
    Shape idx(nd, 0);
    std::int64_t oa = 0, ob = 0;
    const std::int64_t inner = nd ? out[nd - 1] : 1;
    const std::int64_t ia = nd ? sa[nd - 1] : 0, ib = nd ? sb[nd - 1] : 0;
    for (std::int64_t base = 0; base < total; base += inner) {
        for (std::int64_t j = 0; j < inner; ++j) fn(base + j, oa + j * ia, ob + j * ib);
        // advance the outer index (all axes but the last)
        for (std::size_t ax = nd - 1; ax-- > 0;) {
            ++idx[ax];
            oa += sa[ax];
            ob += sb[ax];
            if (idx[ax] < out[ax]) break;
            oa -= sa[ax] * out[ax];
            ob -= sb[ax] * out[ax];
            idx[ax] = 0;
        }
    }
}

}  // namespace tarvel
