/*
 * Rearranges tensors by describing the result as a strided walk over the source and letting one
 * copier carry it out. Transposing permutes the strides, flipping negates them, broadcasting takes
 * them from the source and target shapes, and splitting moves the start pointer. Squeezing and
 * unsqueezing change just the shape. The public functions validate axes and lengths first, because
 * the copier trusts its shape, strides and pointers.
 */
#include "tarvel/shape.h"

#include <algorithm>
#include <array>
#include <string>

#include "tarvel/broadcast.h"
#include "tarvel/errors.h"
#include "tarvel/parallel.h"

namespace tarvel {

// src points at the element for index 0 on all axes, which isn't the lowest address when a stride
// is negative. The output is dense and row-major, so each block of rows has its own part of dst
// and threads don't meet.
void copy_strided(const double* src, const Shape& out_shape, const Shape& strides, double* dst) {
    // Drop length-1 axes and merge axes that walk the source contiguously with their inner neighbour.
    std::array<std::int64_t, kMaxDims> dims{}, st{};
    int nd = 0;
    std::int64_t total = 1;
    for (std::size_t i = 0; i < out_shape.size(); ++i) {
        const std::int64_t d = out_shape[i];
        total *= d;
        if (d == 1) continue;
        // Two axes merge when one outer step equals a full pass over the inner axis. Shape {2, 3,
        // 4} with strides {12, 4, 1} becomes {6, 4} with {4, 1}, then {24} with {1}. Two zero
        // strides merge as well.
        if (nd > 0 && st[nd - 1] == strides[i] * d) {
            dims[nd - 1] *= d;
            st[nd - 1] = strides[i];
            continue;
        }
        dims[nd] = d;
        st[nd] = strides[i];
        ++nd;
    }
    // Must come before the divisions below, since a zero-length axis would be a divisor there.
    if (total == 0) return;
    // With all axes of length 1, or none, there is exactly one element to copy.
    if (nd == 0) {
        dst[0] = src[0];
        return;
    }
    const int last = nd - 1;
    const std::int64_t inner = dims[last], is = st[last];
    if (nd == 1) {
        // Strides other than 1 take the element loop, which also serves 0, repeating one value,
        // and negatives, walking backwards.
        parallel_for(inner, [&](std::int64_t b, std::int64_t e) {
            if (is == 1)
                std::copy(src + b, src + e, dst + b);
            else
                for (std::int64_t j = b; j < e; ++j) dst[j] = src[j * is];
        });
        return;
    }
    // A plain 2-D transpose: tiles keep both sides in cache.
    if (nd == 2 && st[0] == 1 && is == dims[0]) {
        const std::int64_t R = dims[0], C = inner;  // dst[r, c] = src[c, r]; src is [C, R]
        constexpr std::int64_t kTile = 32;
        // Threads divide whole bands of output rows, so they write separate places. R = 70 makes 3
        // bands, the last covering rows 64 to 69.
        const std::int64_t row_tiles = (R + kTile - 1) / kTile;
        parallel_for(
            row_tiles,
            [&](std::int64_t tb, std::int64_t te) {
                for (std::int64_t t = tb; t < te; ++t) {
                    const std::int64_t r0 = t * kTile, r1 = std::min(R, r0 + kTile);
                    for (std::int64_t c0 = 0; c0 < C; c0 += kTile) {
                        const std::int64_t c1 = std::min(C, c0 + kTile);
                        for (std::int64_t r = r0; r < r1; ++r)
                            for (std::int64_t c = c0; c < c1; ++c) dst[r * C + c] = src[c * R + r];
                    }
                }
            },
            std::max<std::int64_t>(1, kParallelThreshold / (kTile * std::max<std::int64_t>(C, 1))));
        return;
    }
    // In the general case the unit of work is one pass over the innermost merged axis.
    const std::int64_t rows = total / inner;
    parallel_for(
        rows,
        [&](std::int64_t r0, std::int64_t r1) {
            std::array<std::int64_t, kMaxDims> idx{};
            std::int64_t off = 0, rem = r0;
            // Rebuilds the indices and source offset from the row number, so a block can start
            // anywhere: outer lengths {2, 3} and row 4 give idx {1, 1}.
            for (int ax = last - 1; ax >= 0; --ax) {
                idx[ax] = rem % dims[ax];
                rem /= dims[ax];
                off += idx[ax] * st[ax];
            }
            for (std::int64_t r = r0; r < r1; ++r) {
                const double* s = src + off;
                double* d = dst + r * inner;
                if (is == 1)
                    std::copy(s, s + inner, d);
                else
                    for (std::int64_t j = 0; j < inner; ++j) d[j] = s[j * is];
                // Keeps off in step with idx without recomputing it. With length 3 and stride 4
                // the offset goes 0, 4, 8, then 12 is cut back to 0 and the next axis outwards
                // advances.
                for (int ax = last - 1; ax >= 0; --ax) {
                    off += st[ax];
                    if (++idx[ax] < dims[ax]) break;
                    off -= st[ax] * dims[ax];
                    idx[ax] = 0;
                }
            }
        },
        (kParallelThreshold + inner - 1) / inner);
}

// Element order is kept and just the counts must agree, so {2, 6} can become {3, 4}. The data is
// copied as one flat axis whatever the two shapes are.
Tensor reshape(const Tensor& t, const Shape& shape) {
    Tensor out = Tensor::uninitialized(shape);
    if (out.size() != t.size())
        throw ValueError("reshape: cannot reshape " + shape_str(t.shape()) + " (" + std::to_string(t.size()) +
                         " elements) into " + shape_str(shape));
    copy_strided(t.data(), Shape{t.size()}, Shape{1}, out.data());
    return out;
}

namespace {
// The right number of axes and no repeats together prove that each axis occurs exactly once.
std::vector<std::int64_t> checked_permutation(const std::vector<std::int64_t>& dims, std::int64_t nd, const char* where) {
    if (static_cast<std::int64_t>(dims.size()) != nd)
        throw ValueError(std::string(where) + ": " + std::to_string(dims.size()) + " axes given for a tensor of " +
                         std::to_string(nd) + " axes");
    std::vector<std::int64_t> perm(dims.size());
    std::vector<bool> seen(dims.size(), false);
    for (std::size_t i = 0; i < dims.size(); ++i) {
        perm[i] = wrap_axis(dims[i], nd, where);
        // Tests the wrapped axis, so two different arguments that wrap to the same one count as a
        // repeat.
        if (seen[static_cast<std::size_t>(perm[i])])
            throw ValueError(std::string(where) + ": axis " + std::to_string(dims[i]) + " repeated; not a permutation");
        seen[static_cast<std::size_t>(perm[i])] = true;
    }
    return perm;
}
}  // namespace

// Output axis k walks input axis perm[k]. For {2, 3, 4} and dims {2, 0, 1} the shape is {4, 2, 3}
// with strides {1, 12, 4}; the last two axes merge, leaving {4, 6} with {1, 4}, which copy_strided
// handles as a 2-D transpose.
Tensor transpose(const Tensor& t, const std::vector<std::int64_t>& dims) {
    const std::vector<std::int64_t> perm = checked_permutation(dims, t.ndim(), "transpose");
    const Shape in_strides = row_major_strides(t.shape());
    Shape shape(perm.size()), strides(perm.size());
    for (std::size_t k = 0; k < perm.size(); ++k) {
        shape[k] = t.shape()[static_cast<std::size_t>(perm[k])];
        strides[k] = in_strides[static_cast<std::size_t>(perm[k])];
    }
    Tensor out = Tensor::uninitialized(shape);
    copy_strided(t.data(), shape, strides, out.data());
    return out;
}

// Both ends are inclusive: axes 1 to 2 of {2, 3, 4} give {2, 12}, and equal ends leave the shape
// unchanged.
Tensor flatten(const Tensor& t, std::int64_t start, std::int64_t end) {
    const std::int64_t nd = t.ndim();
    const std::int64_t s = wrap_axis(start, nd, "flatten"), e = wrap_axis(end, nd, "flatten");
    if (s > e)
        throw ValueError("flatten: start axis " + std::to_string(start) + " comes after end axis " + std::to_string(end));
    Shape shape;
    const Shape& in = t.shape();
    for (std::int64_t i = 0; i < s; ++i) shape.push_back(in[static_cast<std::size_t>(i)]);
    std::int64_t merged = 1;
    for (std::int64_t i = s; i <= e; ++i) merged *= in[static_cast<std::size_t>(i)];
    shape.push_back(merged);
    for (std::int64_t i = e + 1; i < nd; ++i) shape.push_back(in[static_cast<std::size_t>(i)]);
    return reshape(t, shape);
}

Shape squeezed_shape(const Shape& shape, std::int64_t axis, const char* where) {
    const std::int64_t nd = static_cast<std::int64_t>(shape.size());
    const std::int64_t a = wrap_axis(axis, nd, where);
    if (shape[static_cast<std::size_t>(a)] != 1)
        throw ValueError(std::string(where) + ": axis " + std::to_string(axis) + " of shape " + shape_str(shape) +
                         " has length " + std::to_string(shape[static_cast<std::size_t>(a)]) + ", not 1");
    Shape out = shape;
    // A sole axis is kept, so {1} stays {1} and the rank doesn't drop to 0.
    if (nd > 1) out.erase(out.begin() + a);
    return out;
}

// Removing a length-1 axis alters neither the element count nor the order, so no strided copy is
// needed.
Tensor squeeze(const Tensor& t, std::int64_t axis) {
    Tensor out = t;
    out.reshape_inplace(squeezed_shape(t.shape(), axis, "squeeze"));
    return out;
}

Tensor unsqueeze(const Tensor& t, std::int64_t axis) {
    const std::int64_t nd = t.ndim();
    // Wraps against nd + 1 because the new axis may also go after the last one: axis 2 turns {2,
    // 3} into {2, 3, 1}.
    const std::int64_t a = wrap_axis(axis, nd + 1, "unsqueeze");
    // copy_strided keeps its indices in arrays of kMaxDims entries, so the rank must stay within
    // that.
    if (nd + 1 > static_cast<std::int64_t>(kMaxDims)) throw ValueError("unsqueeze: at most 32 axes");
    Shape shape = t.shape();
    shape.insert(shape.begin() + a, 1);
    Tensor out = t;
    out.reshape_inplace(shape);
    return out;
}

// Equal axes leave the identity permutation, and the result is then a plain copy.
Tensor swapaxis(const Tensor& t, std::int64_t a1, std::int64_t a2) {
    const std::int64_t nd = t.ndim();
    const std::int64_t x = wrap_axis(a1, nd, "swapaxis"), y = wrap_axis(a2, nd, "swapaxis");
    std::vector<std::int64_t> perm(static_cast<std::size_t>(nd));
    for (std::int64_t i = 0; i < nd; ++i) perm[static_cast<std::size_t>(i)] = i;
    std::swap(perm[static_cast<std::size_t>(x)], perm[static_cast<std::size_t>(y)]);
    return transpose(t, perm);
}

// Starts at the far end of each flipped axis and walks back. Flipping axis 1 of {2, 3} gives base
// 2 and strides {3, -1}, which read source elements 2, 1, 0, 5, 4, 3.
Tensor flip(const Tensor& t, const std::vector<std::int64_t>& dims) {
    const std::int64_t nd = t.ndim();
    Shape strides = row_major_strides(t.shape());
    std::vector<bool> seen(static_cast<std::size_t>(nd), false);
    std::int64_t base = 0;
    std::vector<std::int64_t> axes;
    for (const auto d : dims) {
        const std::int64_t a = wrap_axis(d, nd, "flip");
        // A repeated axis would undo itself below: its stride would be negated twice and base
        // moved back.
        if (seen[static_cast<std::size_t>(a)]) throw ValueError("flip: repeated axis " + std::to_string(d));
        seen[static_cast<std::size_t>(a)] = true;
        axes.push_back(a);
    }
    Tensor out = Tensor::uninitialized(t.shape());
    // Has to come before base is computed, because a length of 0 would make len - 1 negative.
    if (t.size() == 0) return out;
    for (const auto a : axes) {
        const std::int64_t len = t.shape()[static_cast<std::size_t>(a)];
        base += (len - 1) * strides[static_cast<std::size_t>(a)];
        strides[static_cast<std::size_t>(a)] = -strides[static_cast<std::size_t>(a)];
    }
    copy_strided(t.data() + base, t.shape(), strides, out.data());
    return out;
}

namespace {
Tensor repeat_to(const Tensor& t, const Shape& shape) {
    Tensor out = Tensor::uninitialized(shape);
    copy_strided(t.data(), shape, broadcast_strides(t.shape(), shape), out.data());
    return out;
}
}  // namespace

// Both results get the joint shape: {3, 1} and {1, 4} each become {3, 4}.
std::pair<Tensor, Tensor> broadcast(const Tensor& a, const Tensor& b) {
    const Shape shape = broadcast_shapes(a.shape(), b.shape(), "broadcast");
    return {repeat_to(a, shape), repeat_to(b, shape)};
}

// The target is the joint shape, which can be larger than ref's: {2, 3} against a ref of {1, 3}
// stays {2, 3}.
Tensor broadcast_to(const Tensor& a, const Tensor& ref) {
    return repeat_to(a, broadcast_shapes(a.shape(), ref.shape(), "broadcast_to"));
}

namespace {
// Pieces along axis `a` at the given lengths; lengths are checked by the callers.
std::vector<Tensor> pieces(const Tensor& t, const std::vector<std::int64_t>& lengths, std::int64_t a) {
    // The full tensor's strides serve for all pieces; just the start moves. Lengths {2, 3} on axis
    // 1 of {4, 5} start at offsets 0 and 2.
    const Shape strides = row_major_strides(t.shape());
    std::vector<Tensor> out;
    out.reserve(lengths.size());
    std::int64_t start = 0;
    for (const auto len : lengths) {
        Shape shape = t.shape();
        shape[static_cast<std::size_t>(a)] = len;
        Tensor piece = Tensor::uninitialized(shape);
        // An empty piece skips the copy but is still returned, so results match lengths one to
        // one.
        if (piece.size()) copy_strided(t.data() + start * strides[static_cast<std::size_t>(a)], shape, strides, piece.data());
        out.push_back(std::move(piece));
        start += len;
    }
    return out;
}
}  // namespace

std::vector<Tensor> split(const Tensor& t, const std::vector<std::int64_t>& sections, std::int64_t axis) {
    const std::int64_t a = wrap_axis(axis, t.ndim(), "split");
    const std::int64_t len = t.shape()[static_cast<std::size_t>(a)];
    std::int64_t sum = 0;
    for (const auto s : sections) {
        if (s < 0) throw ValueError("split: negative section length " + std::to_string(s));
        if (s > len) throw ValueError("split: section length " + std::to_string(s) + " exceeds the axis length");
        sum += s;
        // Leaving once the sum passes len keeps it below twice the axis length, so a long list
        // can't overflow it. The check after the loop then rejects it.
        if (sum > len) break;
    }
    if (sum != len)
        throw ValueError("split: section lengths do not sum to the axis length " + std::to_string(len));
    return pieces(t, sections, a);
}

std::vector<Tensor> chunk(const Tensor& t, std::int64_t n, std::int64_t axis) {
    if (n < 1) throw ValueError("chunk: the number of pieces must be >= 1, got " + std::to_string(n));
    const std::int64_t a = wrap_axis(axis, t.ndim(), "chunk");
    const std::int64_t len = t.shape()[static_cast<std::size_t>(a)];
    // Pieces beyond the axis length are allowed but empty, and this bounds how many of them get
    // created.
    if (n > len + (std::int64_t{1} << 20)) throw ValueError("chunk: too many pieces");
    // The first len % n pieces get one element more: 10 in 4 pieces gives 3, 3, 2, 2, and 2 in 3
    // pieces gives 1, 1, 0.
    std::vector<std::int64_t> lengths(static_cast<std::size_t>(n), len / n);
    for (std::int64_t i = 0; i < len % n; ++i) ++lengths[static_cast<std::size_t>(i)];
    return pieces(t, lengths, a);
}

}  // namespace tarvel
