/*
 * Aligns two shapes from their last axis, a missing leading axis counting as length 1, to test
 * whether they combine, to form the joint shape and to copy a tensor into it. broadcast_to settles
 * the shape before it allocates, so a mismatch throws without side effects.
 */
#include "tarvel/broadcast.h"

#include <algorithm>

#include "tarvel/errors.h"

namespace tarvel {

bool can_broadcast(const Shape& a, const Shape& b) {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t da = i < a.size() ? a[a.size() - 1 - i] : 1;
        const std::int64_t db = i < b.size() ? b[b.size() - 1 - i] : 1;
        if (da != db && da != 1 && db != 1) return false;
    }
    return true;
}

Shape broadcast_shapes(const Shape& a, const Shape& b, const char* where) {
    if (!can_broadcast(a, b))
        throw ValueError(std::string(where) + ": shapes " + shape_str(a) + " and " + shape_str(b) +
                         " cannot be broadcast");
    const std::size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t da = i < a.size() ? a[a.size() - 1 - i] : 1;
        const std::int64_t db = i < b.size() ? b[b.size() - 1 - i] : 1;
        // A length of 1 gives way to the other one, even to 0: [1] with [0] is [0], where the
        // larger length would be wrong.
        out[n - 1 - i] = da == 1 ? db : da;
    }
    return out;
}

Shape broadcast_strides(const Shape& from, const Shape& to) {
    Shape strides(to.size(), 0);
    const Shape own = row_major_strides(from);
    // Needs from to have no more axes than to, since this subtraction is unsigned. [3, 1] to [2,
    // 3, 4] gives strides {0, 1, 0}.
    const std::size_t offset = to.size() - from.size();
    for (std::size_t i = 0; i < from.size(); ++i)
        strides[offset + i] = from[i] == 1 && to[offset + i] != 1 ? 0 : own[i];
    return strides;
}

Tensor broadcast_to(const Tensor& t, const Shape& shape, const char* where) {
    // The joint shape must be the target itself: [3] and [1] combine to [3], so [3] to [1] is
    // refused.
    if (t.shape().size() > shape.size() || broadcast_shapes(t.shape(), shape, where) != shape)
        throw ValueError(std::string(where) + ": shape " + shape_str(t.shape()) + " cannot be broadcast to " +
                         shape_str(shape));
    Tensor out = Tensor::uninitialized(shape);
    const double* src = t.data();
    double* dst = out.data();
    for_each_broadcast(shape, t.shape(), shape, [&](std::int64_t i, std::int64_t a, std::int64_t) { dst[i] = src[a]; });
    return out;
}

}  // namespace tarvel
