/*
 * Tensor functions that repeat, choose, join, rank, accumulate, normalise or mask elements,
 * several with a matching gradient. The ones that work along an axis view the tensor as [outer,
 * len, inner]; top-k, running sums and log-softmax over an inner axis then handle blocks of
 * neighbouring columns. Threads are used only from kParallelThreshold elements on. Arguments are
 * checked before the result is allocated, and a result allocated uninitialised must have each
 * element written, while the gradients that add or scatter start from Tensor(shape) instead.
 */
#include "tarvel/functions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "tarvel/broadcast.h"
#include "tarvel/errors.h"
#include "tarvel/parallel.h"
#include "vec_exp.h"

namespace tarvel {

namespace {

// A tensor seen as [outer, len, inner] around one axis.
struct Lines {
    // Element i of the line at outer index o and column c lies at (o * len + i) * inner + c. The
    // defaults of 1 are empty products, for an axis with nothing before or after it.
    std::int64_t outer = 1, len = 1, inner = 1;
};

// Shape [2, 3, 4] gives outer 2, len 3, inner 4 for axis 1, and outer 6, len 4, inner 1 for axis
// 2.
Lines lines_of(const Shape& s, std::size_t axis) {
    Lines l;
    for (std::size_t i = 0; i < axis; ++i) l.outer *= s[i];
    l.len = s[axis];
    for (std::size_t i = axis + 1; i < s.size(); ++i) l.inner *= s[i];
    return l;
}

// This is also the size of the per-column stack arrays in log_softmax and its gradient, so
// for_line_blocks must not hand out a wider chunk.
constexpr std::size_t kLineColumns = 512;

// Calls body(o, col_begin, col_end) over all outer indices and column chunks of at most kLineColumns;
// in parallel when large.
template <class Body>
void for_line_blocks(const Lines& l, std::int64_t elements, Body&& body) {
    const bool parallel = elements >= kParallelThreshold;
    auto columns = static_cast<std::int64_t>(kLineColumns);
    if (parallel) {
        // Few outer indices (a reduction along the first axis): narrower column chunks, so every thread
        // gets some; 64 columns still make long contiguous inner loops.
        const std::int64_t wanted = 4 * static_cast<std::int64_t>(workpool::max_threads());
        // Both divisions round up, and the width goes up to a multiple of 8. With 8 threads, outer
        // 1 and inner 10000, 32 chunks are wanted: 313 columns each, rounded to 320, which makes
        // 32 chunks.
        const std::int64_t per_outer = (wanted + l.outer - 1) / l.outer;
        const std::int64_t width = ((l.inner + per_outer - 1) / per_outer + 7) / 8 * 8;
        columns = std::clamp<std::int64_t>(width, 64, columns);
    }
    const std::int64_t chunks = (l.inner + columns - 1) / columns;
    const std::int64_t tasks = l.outer * chunks;
    const auto run = [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t task = b; task < e; ++task) {
            // The column chunk varies fastest: with 3 chunks per outer index, task 7 is outer
            // index 2, chunk 1. The last chunk of an outer index may be narrower, hence the min
            // below.
            const std::int64_t o = task / chunks, c = task % chunks;
            body(o, c * columns, std::min(l.inner, (c + 1) * columns));
        }
    };
    if (parallel && tasks > 1)
        parallel_for(tasks, run, 2);
    else
        run(0, tasks);
}

std::size_t checked_axis(std::int64_t axis, std::int64_t ndim, const char* where) {
    return static_cast<std::size_t>(wrap_axis(axis, ndim, where));
}

// Walks a broadcast of three operands to `out` row by row (rows of the last axis), rows [begin, end).
template <class Fn>
void walk_broadcast3(const Shape& out, const Shape& s0, const Shape& s1, const Shape& s2, std::int64_t begin,
                     std::int64_t end, Fn& fn) {
    const std::size_t nd = out.size();
    // These strides are per axis of `out`. An operand stretched along an axis must have stride 0
    // there, so that the same element is read again as `out` moves on.
    const std::array<Shape, 3> st{broadcast_strides(s0, out), broadcast_strides(s1, out), broadcast_strides(s2, out)};
    const std::int64_t inner = out[nd - 1];
    std::array<std::int64_t, kMaxDims> idx{};
    std::array<std::int64_t, 3> off{0, 0, 0};
    // Turns the first row number into one index per axis, last of them fastest, so a thread can
    // start in the middle. For `out` [2, 3, 4] and begin 4, idx becomes [1, 1]. No axis of `out`
    // may be empty, since its length divides here.
    std::int64_t rem = begin;
    for (std::size_t a = nd - 1; a-- > 0;) {
        idx[a] = rem % out[a];
        rem /= out[a];
        for (std::size_t k = 0; k < 3; ++k) off[k] += idx[a] * st[k][a];
    }
    const std::array<std::int64_t, 3> step{st[0][nd - 1], st[1][nd - 1], st[2][nd - 1]};
    for (std::int64_t r = begin; r < end; ++r) {
        fn(r * inner, inner, off, step);
        // Steps to the next row like an odometer. The stride is added before the test, so an axis
        // that runs over has moved out[a] strides in all; these are taken back and the next axis
        // to the left advances.
        for (std::size_t a = nd - 1; a-- > 0;) {
            for (std::size_t k = 0; k < 3; ++k) off[k] += st[k][a];
            if (++idx[a] < out[a]) break;
            for (std::size_t k = 0; k < 3; ++k) off[k] -= st[k][a] * out[a];
            idx[a] = 0;
        }
    }
}

// Ranks NaN above every number and two NaNs as equal. Sorting needs such a consistent order: with
// a plain a > b, a NaN would seem equal to every number while the numbers differ among themselves.
bool nan_greater(double a, double b) { return (std::isnan(a) && !std::isnan(b)) || a > b; }

// Positions along the axis of the k selected elements of every line, as [outer, k, inner].
std::vector<std::int64_t> topk_positions(const Tensor& t, std::int64_t k, std::size_t axis, bool descending,
                                         const char* where) {
    const Lines l = lines_of(t.shape(), axis);
    if (k < 0 || k > l.len)
        throw ValueError(std::string(where) + ": k = " + std::to_string(k) + " out of range for an axis of length " +
                         std::to_string(l.len));
    std::vector<std::int64_t> pos(static_cast<std::size_t>(l.outer * k * l.inner));
    // Covers k = 0 as well as a tensor with no lines; neither has anything to select.
    if (pos.empty()) return pos;
    const double* src = t.data();
    const auto body = [&](std::int64_t o, std::int64_t cb, std::int64_t ce) {
        // Short lines sort positions on the stack: a block is often a handful of them.
        constexpr std::int64_t kOnStack = 256;
        std::int64_t on_stack[kOnStack];
        // The buffer belongs to one call of the body, so threads do not share it, and the columns
        // of a block reuse it one after another.
        std::vector<std::int64_t> on_heap(l.len > kOnStack ? static_cast<std::size_t>(l.len) : 0);
        std::int64_t* const order = l.len > kOnStack ? on_heap.data() : on_stack;
        for (std::int64_t c = cb; c < ce; ++c) {
            const double* line = src + o * l.len * l.inner + c;
            const std::int64_t stride = l.inner;
            std::iota(order, order + l.len, std::int64_t{0});
            // Equal elements go by lower position in both directions. partial_sort is not stable,
            // so without this the choice among ties would be open, and topKgrad, which sorts
            // again, relies on getting the positions topK used. For [3, 5, 5] with k = 2,
            // descending, the result is 1, 2.
            const auto before = [&](std::int64_t i, std::int64_t j) {
                const double a = line[i * stride], b = line[j * stride];
                if (descending) return nan_greater(a, b) || (!nan_greater(b, a) && i < j);
                return nan_greater(b, a) || (!nan_greater(a, b) && i < j);
            };
            std::partial_sort(order, order + k, order + l.len, before);
            // The selected positions are written with the stride of the input's columns, so each
            // column fills its own slots and blocks can run at the same time.
            std::int64_t* out = pos.data() + o * k * l.inner + c;
            for (std::int64_t i = 0; i < k; ++i) out[i * l.inner] = order[i];
        }
    };
    for_line_blocks(l, t.size(), body);
    return pos;
}

Shape with_axis(Shape s, std::size_t axis, std::int64_t len) {
    s[axis] = len;
    return s;
}

}  // namespace

// ---------------------------------------------------------------- tile

Tensor tile(const Tensor& t, const std::vector<std::int64_t>& reps) {
    for (const std::int64_t r : reps)
        if (r < 0) throw ValueError("tile: negative repetition count " + std::to_string(r));
    const std::size_t nd = std::max(t.shape().size(), reps.size());
    if (nd > kMaxDims) throw ValueError("tile: at most 32 axes");
    // The shorter of shape and reps is padded with 1s on the left: shape [3] with reps [2, 2]
    // becomes s = [1, 3] and r = [2, 2], giving a result of [2, 6].
    Shape s(nd, 1), r(nd, 1), o(nd);
    std::copy(t.shape().begin(), t.shape().end(), s.end() - static_cast<std::ptrdiff_t>(t.shape().size()));
    std::copy(reps.begin(), reps.end(), r.end() - static_cast<std::ptrdiff_t>(reps.size()));
    for (std::size_t i = 0; i < nd; ++i) {
        // Dividing the limit avoids forming a product that could overflow. An axis of length 0
        // stays 0 whatever the count.
        if (s[i] != 0 && r[i] > kMaxElements / s[i]) throw ValueError("tile: result too large");
        o[i] = s[i] * r[i];
    }
    Tensor out = Tensor::uninitialized(o);  // checks the total count
    // Past this point no length or count is 0, which the division by `row` and the copying below
    // depend on.
    if (out.size() == 0) return out;
    const Shape os = row_major_strides(o);
    double* dst = out.data();
    // First the input at the first copy's positions, row by row along the last axis...
    {
        const std::int64_t row = s[nd - 1];
        const std::int64_t rows = t.size() / row;
        std::array<std::int64_t, kMaxDims> idx{};
        std::int64_t off = 0;
        for (std::int64_t q = 0; q < rows; ++q) {
            std::memcpy(dst + off, t.data() + q * row, static_cast<std::size_t>(row) * sizeof(double));
            // The counters run over the input's lengths s, but the offsets use the output's
            // strides, which leaves gaps for the copies still to come.
            for (std::size_t a = nd - 1; a-- > 0;) {
                off += os[a];
                if (++idx[a] < s[a]) break;
                off -= os[a] * s[a];
                idx[a] = 0;
            }
        }
    }
    // ...then, innermost axis first, each filled chunk is repeated along its axis.
    for (std::size_t a = nd; a-- > 0;) {
        if (r[a] == 1) continue;
        // The chunk spans the input's length along this axis with the inner axes already complete.
        // For a [2, 2] input with reps [2, 2], axis 1 repeats 2 elements at each of 2 starts, then
        // axis 0 repeats 8 elements once. The other order would copy rows that are not filled yet.
        const std::int64_t chunk = s[a] * os[a];
        std::int64_t starts = 1;
        // Only the input's own positions on the outer axes count as starts, because the copies
        // along those axes are made in later rounds.
        for (std::size_t i = 0; i < a; ++i) starts *= s[i];
        std::array<std::int64_t, kMaxDims> idx{};
        std::int64_t off = 0;
        for (std::int64_t q = 0; q < starts; ++q) {
            for (std::int64_t c = 1; c < r[a]; ++c)
                std::memcpy(dst + off + c * chunk, dst + off, static_cast<std::size_t>(chunk) * sizeof(double));
            for (std::size_t i = a; i-- > 0;) {
                off += os[i];
                if (++idx[i] < s[i]) break;
                off -= os[i] * s[i];
                idx[i] = 0;
            }
        }
    }
    return out;
}

// Each input element receives the sum of the gradients of all its copies. With shape [3], reps [2]
// and g = [1, 2, 3, 4, 5, 6], the result is [5, 7, 9].
Tensor TileGrad(const Tensor& g, const Shape& shape, const std::vector<std::int64_t>& reps) {
    const Shape& gs = g.shape();
    const std::size_t nd = gs.size();
    // Leading 1s beyond g's rank carry no axis; the rest is padded on the left with 1s.
    std::size_t skip_s = 0, skip_r = 0;
    while (shape.size() - skip_s > nd && shape[skip_s] == 1) ++skip_s;
    while (reps.size() - skip_r > nd && reps[skip_r] == 1) ++skip_r;
    if (shape.size() - skip_s > nd || reps.size() - skip_r > nd)
        throw ValueError("TileGrad: shape " + shape_str(shape) + " has more axes than the gradient " + shape_str(gs));
    checked_numel(shape, "TileGrad");
    Shape s(nd, 1), r(nd, 1);
    std::copy(shape.begin() + static_cast<std::ptrdiff_t>(skip_s), shape.end(),
              s.end() - static_cast<std::ptrdiff_t>(shape.size() - skip_s));
    std::copy(reps.begin() + static_cast<std::ptrdiff_t>(skip_r), reps.end(),
              r.end() - static_cast<std::ptrdiff_t>(reps.size() - skip_r));
    for (std::size_t i = 0; i < nd; ++i) {
        if (r[i] < 0) throw ValueError("TileGrad: negative repetition count " + std::to_string(r[i]));
        // The first test keeps the product in the second from overflowing.
        if ((s[i] != 0 && r[i] > kMaxElements / s[i]) || s[i] * r[i] != gs[i])
            throw ValueError("TileGrad: gradient of shape " + shape_str(gs) + " is not shape " + shape_str(shape) +
                             " tiled by the repetition counts");
    }
    // The loops below add into `out`, so it has to start at zero. If a repetition count is 0, g is
    // empty, no copy contributes and the loops are skipped.
    Tensor out(s);
    if (g.size() > 0) {
        const Shape os = row_major_strides(s);
        const std::int64_t row = gs[nd - 1], srow = s[nd - 1];
        const std::int64_t rows = g.size() / row;
        double* dst = out.data();
        const double* src = g.data();
        std::array<std::int64_t, kMaxDims> q{}, p{};
        std::int64_t off = 0;
        for (std::int64_t k = 0; k < rows; ++k) {
            const double* gr = src + k * row;
            double* orow = dst + off;
            // A row of g holds r[nd - 1] copies of the output row side by side, and they are
            // folded onto each other.
            for (std::int64_t c = 0; c < r[nd - 1]; ++c)
                for (std::int64_t e = 0; e < srow; ++e) orow[e] += gr[c * srow + e];
            // q walks g's rows, p = q mod s the output row; gs[a] is a multiple of s[a], so p wraps with q.
            for (std::size_t a = nd - 1; a-- > 0;) {
                ++q[a];
                if (++p[a] == s[a]) {
                    p[a] = 0;
                    // `off` stands at the last output row of this axis, s[a] - 1 strides after its
                    // first. Unlike the other walks here, the stride has not been added yet, so a
                    // full s[a] would go one too far back.
                    off -= os[a] * (s[a] - 1);
                } else {
                    off += os[a];
                }
                if (q[a] < gs[a]) break;
                q[a] = 0;
            }
        }
    }
    // The sums were made in the padded shape, which differs from the caller's only by leading 1s,
    // so the elements keep their places.
    out.reshape_inplace(shape);
    return out;
}

// ---------------------------------------------------------------- where

Tensor where(const Tensor& c, const Tensor& x, const Tensor& y) {
    // Broadcasting goes in pairs, so the condition too can stretch, or be stretched by, either
    // choice.
    const Shape shape = broadcast_shapes(broadcast_shapes(c.shape(), x.shape(), "where"), y.shape(), "where");
    Tensor out = Tensor::uninitialized(shape);
    if (out.size() == 0) return out;
    const double *pc = c.data(), *px = x.data(), *py = y.data();
    double* dst = out.data();
    auto fn = [&](std::int64_t o, std::int64_t n, const std::array<std::int64_t, 3>& off,
                  const std::array<std::int64_t, 3>& step) {
        // A NaN condition differs from 0 and therefore picks x. A step of 0 reads one element for
        // the whole row.
        for (std::int64_t e = 0; e < n; ++e)
            dst[o + e] = pc[off[0] + e * step[0]] != 0.0 ? px[off[1] + e * step[1]] : py[off[2] + e * step[2]];
    };
    const std::int64_t rows = out.size() / shape.back();
    // Each range of rows sets up its own counters and offsets inside the walk, so the threads
    // share only the inputs and write separate rows.
    const auto run = [&](std::int64_t b, std::int64_t e) { walk_broadcast3(shape, c.shape(), x.shape(), y.shape(), b, e, fn); };
    if (out.size() >= kParallelThreshold && rows > 1)
        parallel_for(rows, run, 2);
    else
        run(0, rows);
    return out;
}

// ---------------------------------------------------------------- concat, stack

namespace {

// Joins blocks: per outer index, tensor i contributes blocks[i] consecutive elements.
Tensor join(const std::vector<const Tensor*>& ts, const Shape& shape, std::int64_t outer,
            const std::vector<std::int64_t>& blocks) {
    Tensor out = Tensor::uninitialized(shape);
    if (out.size() == 0) return out;
    // One outer index of the result takes one block from each tensor in turn. Joining [2, 3] and
    // [2, 1] along axis 1 gives outer 2, blocks 3 and 1, and a row of 4.
    const std::int64_t row = std::accumulate(blocks.begin(), blocks.end(), std::int64_t{0});
    double* dst = out.data();
    const auto run = [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t o = b; o < e; ++o) {
            double* d = dst + o * row;
            for (std::size_t i = 0; i < ts.size(); ++i) {
                const std::int64_t n = blocks[i];
                // A tensor that is empty along the joined axis adds nothing, and its data pointer
                // is not handed to memcpy.
                if (n) std::memcpy(d, ts[i]->data() + o * n, static_cast<std::size_t>(n) * sizeof(double));
                d += n;
            }
        }
    };
    if (out.size() >= kParallelThreshold && outer > 1)
        parallel_for(outer, run, 2);
    else
        run(0, outer);
    return out;
}

}  // namespace

Tensor concat(const std::vector<const Tensor*>& tensors, std::int64_t axis) {
    if (tensors.empty()) throw ValueError("concat: no tensors to join");
    const Shape& first = tensors[0]->shape();
    const std::size_t ax = checked_axis(axis, static_cast<std::int64_t>(first.size()), "concat");
    std::int64_t total = 0;
    for (const Tensor* t : tensors) {
        const Shape& s = t->shape();
        bool same = s.size() == first.size();
        // Lengths may differ along the joined axis only; the rank test comes first so that s[i]
        // and first[i] both exist.
        for (std::size_t i = 0; same && i < s.size(); ++i) same = i == ax || s[i] == first[i];
        if (!same)
            throw ValueError("concat: shapes " + shape_str(first) + " and " + shape_str(s) + " differ outside axis " +
                             std::to_string(ax));
        // Subtracting from the limit keeps the running total from overflowing before it is tested.
        if (s[ax] > kMaxElements - total) throw ValueError("concat: result too large");
        total += s[ax];
    }
    // Outer and inner taken from the first tensor hold for all of them, since their shapes agree
    // outside the axis; just the block length is worked out per tensor.
    const Lines l = lines_of(first, ax);
    std::vector<std::int64_t> blocks;
    for (const Tensor* t : tensors) blocks.push_back(t->shape()[ax] * l.inner);
    return join(tensors, with_axis(first, ax, total), l.outer, blocks);
}

Tensor stack(const std::vector<const Tensor*>& tensors, std::int64_t axis) {
    if (tensors.empty()) throw ValueError("stack: no tensors to join");
    const Shape& first = tensors[0]->shape();
    // The extra 1 lets the new axis come after the last existing one.
    const std::size_t ax = checked_axis(axis, static_cast<std::int64_t>(first.size()) + 1, "stack");
    for (const Tensor* t : tensors)
        if (t->shape() != first)
            throw ValueError("stack: shapes " + shape_str(first) + " and " + shape_str(t->shape()) + " differ");
    Shape shape = first;
    shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(ax), static_cast<std::int64_t>(tensors.size()));
    std::int64_t outer = 1, block = 1;
    // Axes before the new one count as outer, the rest form the block. Two tensors of shape [3]
    // give [2, 3] with outer 1 and block 3 for axis 0, and [3, 2] with outer 3 and block 1 for
    // axis 1, which interleaves them.
    for (std::size_t i = 0; i < first.size(); ++i) (i < ax ? outer : block) *= first[i];
    return join(tensors, shape, outer, std::vector<std::int64_t>(tensors.size(), block));
}

// ---------------------------------------------------------------- top-k

Tensor topK(const Tensor& t, std::int64_t k, std::int64_t axis, bool if_descent) {
    const std::size_t ax = checked_axis(axis, t.ndim(), "topK");
    // Runs before the result is allocated, because it is what checks k. The values come out in
    // rank order, and NaN, as the largest, leads a descending result.
    const std::vector<std::int64_t> pos = topk_positions(t, k, ax, if_descent, "topK");
    const Lines l = lines_of(t.shape(), ax);
    Tensor out = Tensor::uninitialized(with_axis(t.shape(), ax, k));
    for (std::int64_t o = 0; o < l.outer; ++o)
        for (std::int64_t i = 0; i < k; ++i)
            for (std::int64_t c = 0; c < l.inner; ++c) {
                // `out` and `pos` share the layout [outer, k, inner], so one index serves both;
                // the position found there counts along the axis and still has to be turned into
                // an index of t.
                const std::int64_t at = (o * k + i) * l.inner + c;
                out[at] = t[(o * l.len + pos[static_cast<std::size_t>(at)]) * l.inner + c];
            }
    return out;
}

Tensor argtopK(const Tensor& t, std::int64_t k, std::int64_t axis, bool if_descent) {
    const std::size_t ax = checked_axis(axis, t.ndim(), "argtopK");
    const std::vector<std::int64_t> pos = topk_positions(t, k, ax, if_descent, "argtopK");
    Tensor out = Tensor::uninitialized(with_axis(t.shape(), ax, k));
    // The results are positions along the axis, not flat indices, and `pos` is already laid out
    // like the output.
    for (std::size_t i = 0; i < pos.size(); ++i) out[static_cast<std::int64_t>(i)] = static_cast<double>(pos[i]);
    return out;
}

Tensor topKgrad(const Tensor& t, const Tensor& g, std::int64_t k, std::int64_t axis, bool if_descent) {
    const std::size_t ax = checked_axis(axis, t.ndim(), "topKgrad");
    if (k < 0 || k > t.shape()[ax] || g.shape() != with_axis(t.shape(), ax, k))
        throw ValueError("topKgrad: gradient of shape " + shape_str(g.shape()) + " does not match topK of " +
                         shape_str(t.shape()) + " with k = " + std::to_string(k));
    // The positions are found again from t, so t, k, axis and direction have to be those given to
    // topK, or the gradient goes to other elements.
    const std::vector<std::int64_t> pos = topk_positions(t, k, ax, if_descent, "topKgrad");
    const Lines l = lines_of(t.shape(), ax);
    Tensor out(t.shape());
    for (std::int64_t o = 0; o < l.outer; ++o)
        for (std::int64_t i = 0; i < k; ++i)
            for (std::int64_t c = 0; c < l.inner; ++c) {
                const std::int64_t at = (o * k + i) * l.inner + c;
                // Plain assignment is enough because the positions of a line are distinct. For t =
                // [3, 5, 4], k = 2, descending, g = [10, 20] becomes [0, 10, 20]: elements not
                // selected keep the initial value.
                out[(o * l.len + pos[static_cast<std::size_t>(at)]) * l.inner + c] = g[at];
            }
    return out;
}

// ---------------------------------------------------------------- cumulative sums

namespace {

Tensor scan(const Tensor& t, std::int64_t axis, bool reverse, const char* where) {
    const std::size_t ax = checked_axis(axis, t.ndim(), where);
    const Lines l = lines_of(t.shape(), ax);
    Tensor out = Tensor::uninitialized(t.shape());
    if (out.size() == 0) return out;
    const double* src = t.data();
    double* dst = out.data();
    for_line_blocks(l, t.size(), [&](std::int64_t o, std::int64_t cb, std::int64_t ce) {
        const std::int64_t base = o * l.len * l.inner;
        for (std::int64_t s = 0; s < l.len; ++s) {
            // In reverse the walk starts at the far end, so the neighbour that `prev` points to
            // below has been written by the step before.
            const std::int64_t i = reverse ? l.len - 1 - s : s;
            const double* in = src + base + i * l.inner;
            double* cur = dst + base + i * l.inner;
            if (s == 0) {
                for (std::int64_t c = cb; c < ce; ++c) cur[c] = in[c];
            } else {
                const double* prev = reverse ? cur + l.inner : cur - l.inner;
                // Whole rows of columns are added at once instead of following one line at a time,
                // which keeps memory access contiguous. Columns do not depend on each other, so
                // blocks can run in parallel.
                for (std::int64_t c = cb; c < ce; ++c) cur[c] = prev[c] + in[c];
            }
        }
    });
    return out;
}

}  // namespace

Tensor cumsum(const Tensor& t, std::int64_t axis) { return scan(t, axis, false, "cumsum"); }
// An input element enters its own running sum and all later ones, so its gradient is the sum of g
// from its position to the end: [1, 2, 3] gives [6, 5, 3].
Tensor cumsumgrad(const Tensor& g, std::int64_t axis) { return scan(g, axis, true, "cumsumgrad"); }

// ---------------------------------------------------------------- log-softmax

namespace {

// Largest value of a contiguous line, NaN when the line holds one.
double line_max(const double* x, std::int64_t n) {
    // A comparison with NaN is false, so the maximum alone would skip a NaN; the separate flag
    // records it without a branch in the loop.
    double m = -std::numeric_limits<double>::infinity();
    int nan = 0;
#pragma omp simd reduction(max : m) reduction(| : nan)
    for (std::int64_t i = 0; i < n; ++i) {
        m = x[i] > m ? x[i] : m;
        nan |= x[i] != x[i];
    }
    return nan ? std::numeric_limits<double>::quiet_NaN() : m;
}

// Runs body(row) for every row of `rows` contiguous lines, in parallel when the tensor is large.
template <class Body>
void for_rows(std::int64_t rows, std::int64_t elements, Body&& body) {
    const auto run = [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t r = b; r < e; ++r) body(r);
    };
    if (elements >= kParallelThreshold && rows > 1)
        parallel_for(rows, run, 2);
    else
        run(0, rows);
}

}  // namespace

Tensor log_softmax(const Tensor& t, std::int64_t dim) {
    const std::size_t ax = checked_axis(dim, t.ndim(), "log_softmax");
    const Lines l = lines_of(t.shape(), ax);
    Tensor out = Tensor::uninitialized(t.shape());
    if (out.size() == 0) return out;
    const double* src = t.data();
    double* dst = out.data();
    if (l.inner == 1) {
        // Lines along the last axis: each one contiguous, three vectorised passes over it.
        for_rows(l.outer, t.size(), [&](std::int64_t o) {
            const double* in = src + o * l.len;
            double* res = dst + o * l.len;
            // Shifting by the maximum makes the largest exponent 0, so large inputs do not
            // overflow. [1000, 1000] gives a sum of 2 and about -0.693 for each, where exp(1000)
            // would be infinite. A NaN maximum turns the whole line into NaN.
            const double mx = line_max(in, l.len);
            double sum = 0.0;
#pragma omp simd reduction(+ : sum)
            for (std::int64_t i = 0; i < l.len; ++i) sum += detail::vec_exp(in[i] - mx);
            const double lg = std::log(sum);
#pragma omp simd
            for (std::int64_t i = 0; i < l.len; ++i) res[i] = in[i] - mx - lg;
        });
        return out;
    }
    for_line_blocks(l, t.size(), [&](std::int64_t o, std::int64_t cb, std::int64_t ce) {
        const std::int64_t n = ce - cb;
        // One maximum and one sum per column of the block, indexed from 0, so `in` and `res` are
        // shifted by cb to match.
        std::array<double, kLineColumns> mx, sum;
        std::fill_n(mx.begin(), n, -std::numeric_limits<double>::infinity());
        std::fill_n(sum.begin(), n, 0.0);
        const double* in = src + o * l.len * l.inner + cb;
        double* res = dst + o * l.len * l.inner + cb;
        // A NaN, once met, stays the maximum of its column.
        for (std::int64_t i = 0; i < l.len; ++i)
            for (std::int64_t c = 0; c < n; ++c) {
                const double v = in[i * l.inner + c];
                // The first test holds on to a NaN already found, which v > mx[c] could not do
                // reliably together with the later v != v: a following number must not replace it.
                mx[c] = mx[c] != mx[c] ? mx[c] : (v > mx[c] || v != v ? v : mx[c]);
            }
        for (std::int64_t i = 0; i < l.len; ++i)
            for (std::int64_t c = 0; c < n; ++c) sum[c] += detail::vec_exp(in[i * l.inner + c] - mx[c]);
        // From here on `sum` holds the logarithm of each column's sum, which the last pass
        // subtracts.
        for (std::int64_t c = 0; c < n; ++c) sum[c] = std::log(sum[c]);
        for (std::int64_t i = 0; i < l.len; ++i)
            for (std::int64_t c = 0; c < n; ++c) res[i * l.inner + c] = in[i * l.inner + c] - mx[c] - sum[c];
    });
    return out;
}

// Takes the output of log_softmax, not its input, because the exponential of that output is the
// softmax needed here. The result is g minus the softmax times the line's sum of g: for two equal
// inputs the softmax is 0.5 each, and g = [1, 0] gives [0.5, -0.5].
Tensor log_softmax_grad(const Tensor& g, const Tensor& out, std::int64_t dim) {
    if (g.shape() != out.shape())
        throw ValueError("log_softmax_grad: gradient of shape " + shape_str(g.shape()) + " and output of shape " +
                         shape_str(out.shape()) + " differ");
    const std::size_t ax = checked_axis(dim, g.ndim(), "log_softmax_grad");
    const Lines l = lines_of(g.shape(), ax);
    Tensor res = Tensor::uninitialized(g.shape());
    if (res.size() == 0) return res;
    const double* pg = g.data();
    const double* po = out.data();
    double* dst = res.data();
    if (l.inner == 1) {
        for_rows(l.outer, g.size(), [&](std::int64_t o) {
            const double* gr = pg + o * l.len;
            const double* orow = po + o * l.len;
            double* d = dst + o * l.len;
            double sum = 0.0;
#pragma omp simd reduction(+ : sum)
            for (std::int64_t i = 0; i < l.len; ++i) sum += gr[i];
#pragma omp simd
            for (std::int64_t i = 0; i < l.len; ++i) d[i] = gr[i] - detail::vec_exp(orow[i]) * sum;
        });
        return res;
    }
    for_line_blocks(l, g.size(), [&](std::int64_t o, std::int64_t cb, std::int64_t ce) {
        const std::int64_t n = ce - cb;
        std::array<double, kLineColumns> sum;
        std::fill_n(sum.begin(), n, 0.0);
        const std::int64_t base = o * l.len * l.inner + cb;
        // The sums must cover the full length of the axis before any result is written, since each
        // result uses its column's total.
        for (std::int64_t i = 0; i < l.len; ++i)
            for (std::int64_t c = 0; c < n; ++c) sum[c] += pg[base + i * l.inner + c];
        for (std::int64_t i = 0; i < l.len; ++i)
            for (std::int64_t c = 0; c < n; ++c) {
                const std::int64_t at = base + i * l.inner + c;
                dst[at] = pg[at] - detail::vec_exp(po[at]) * sum[c];
            }
    });
    return res;
}

// ---------------------------------------------------------------- mask fills

namespace {

void check_mask_fits(const Tensor& mask, const Shape& shape, const char* where) {
    // The mask may stretch to the tensor but not the reverse: [1, 3] fits [2, 3], while [2, 3]
    // over [1, 3] is refused because the broadcast result is no longer the tensor's shape.
    if (mask.shape().size() > shape.size() || !can_broadcast(mask.shape(), shape) ||
        broadcast_shapes(mask.shape(), shape, where) != shape)
        throw ValueError(std::string(where) + ": mask of shape " + shape_str(mask.shape()) +
                         " does not broadcast to " + shape_str(shape));
}

// dst[i] = mask(i) ? value : src[i] over `shape`, the mask broadcast to it.
void fill_where_mask(const Tensor& src, const Tensor& mask, double value, double* dst) {
    const double* s = src.data();
    const double* m = mask.data();
    // With equal shapes one index serves both tensors and no broadcast walk is needed. A NaN in
    // the mask counts as set on either path.
    if (mask.shape() == src.shape()) {
        for (std::int64_t i = 0; i < src.size(); ++i) dst[i] = m[i] != 0.0 ? value : s[i];
        return;
    }
    // The source has the output's own shape, so its index would equal i and is left unnamed.
    for_each_broadcast(src.shape(), src.shape(), mask.shape(), [&](std::int64_t i, std::int64_t, std::int64_t b) {
        dst[i] = m[b] != 0.0 ? value : s[i];
    });
}

}  // namespace

Tensor mask_fill_broadcast(const Tensor& t, const Tensor& mask, double value) {
    check_mask_fits(mask, t.shape(), "mask_fill_broadcast");
    Tensor out = Tensor::uninitialized(t.shape());
    fill_where_mask(t, mask, value, out.data());
    return out;
}

Tensor mask_fill_broadcast_back(const Tensor& g, const Tensor& t, const Tensor& mask) {
    if (g.shape() != t.shape())
        throw ValueError("mask_fill_broadcast_back: gradient of shape " + shape_str(g.shape()) + " for a tensor of shape " +
                         shape_str(t.shape()));
    check_mask_fits(mask, t.shape(), "mask_fill_broadcast_back");
    Tensor out = Tensor::uninitialized(g.shape());
    // A filled element no longer depends on t, so its gradient is 0, and the others pass g
    // through. The fill value does not matter here, and t is used just for its shape.
    fill_where_mask(g, mask, 0.0, out.data());
    return out;
}

}  // namespace tarvel
