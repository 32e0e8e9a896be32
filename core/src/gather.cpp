/*
 * Copies blocks of elements between dense tensors, selecting them either by a mask over the
 * leading axes or by a table of whole-number coordinates, and provides the matching backward
 * passes. Mask calls go through plan_mask for the shape check and sizes, then for_mask walks the
 * true positions. Coordinate calls go through check_description, which turns every coordinate into
 * an element offset before any data moves. Writes into a caller's tensor start after these checks
 * and end with bump_version. Where coordinates repeat, forward writes keep the last one and
 * gradients add up, and the threading is arranged so that both hold for any split.
 */
#include "tarvel/gather.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "tarvel/errors.h"
#include "tarvel/parallel.h"
#include "tarvel/select.h"

namespace tarvel {

namespace {

// ---------------------------------------------------------------- masks

struct MaskPlan {
    // Stays 1 when the mask covers all axes of the tensor, and becomes 0 when an uncovered axis
    // has length zero.
    std::int64_t block = 1;  // elements per mask position
    std::int64_t count = 0;  // true mask positions
    Shape selection;         // [count] + uncovered axes
};

// Matches the mask against the leading axes of t and derives the sizes the mask kernels share. For
// t of shape [2, 3, 4] and a mask of shape [2, 3] with five true entries, block is 4, count is 5
// and selection is [5, 4].
MaskPlan plan_mask(const Tensor& t, const Tensor& mask, const char* where) {
    const Shape& ts = t.shape();
    const Shape& ms = mask.shape();
    // The rank test has to come first: std::equal walks the whole mask shape and would read past
    // the end of a shorter tensor shape.
    if (ms.size() > ts.size() || !std::equal(ms.begin(), ms.end(), ts.begin()))
        throw ValueError(std::string(where) + ": mask of shape " + shape_str(ms) + " does not match tensor of shape " +
                         shape_str(ts) + " or its leading axes");
    MaskPlan p;
    for (std::size_t i = ms.size(); i < ts.size(); ++i) p.block *= ts[i];
    const double* m = mask.data();
    std::int64_t count = 0;
    // This test must stay the same as the one in for_mask. Outputs are sized from this count, so a
    // difference would leave blocks unfilled or write past the end.
    for (std::int64_t i = 0; i < mask.size(); ++i) count += m[i] != 0.0;  // NaN counts as true
    p.count = count;
    p.selection.push_back(count);
    p.selection.insert(p.selection.end(), ts.begin() + static_cast<std::ptrdiff_t>(ms.size()), ts.end());
    return p;
}

// Calls fn(selection_index, element_offset) for each true mask position in row-major order.
template <class Fn>
void for_mask(const Tensor& mask, std::int64_t block, Fn&& fn) {
    const double* m = mask.data();
    std::int64_t j = 0;
    for (std::int64_t i = 0; i < mask.size(); ++i)
        if (m[i] != 0.0) fn(j++, i * block);
}

// A length of zero is a no-op, which is what blocks with a zero-length axis rely on. Single
// elements skip the memcpy call.
void copy_block(double* dst, const double* src, std::int64_t n) {
    if (n == 1)
        *dst = *src;
    else if (n > 0)
        std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(double));
}

// ---------------------------------------------------------------- integer coordinates

struct Coordinates {
    // Counted in elements, not blocks. Every entry is a multiple of the block length, since the
    // strides of the indexed axes are.
    std::vector<std::int64_t> offsets;  // element offset of each coordinate's block
    Shape oshape;                       // grid shape followed by the axes from m on
};

// Verifies that d really describes target and c_indice, then computes one offset per coordinate.
// The first axis of c_indice selects the target axis and the remaining axes form the grid, so row
// i holds the positions along axis i for all n coordinates. It throws before returning anything,
// so callers can use d.n, d.k and the offsets without further bounds checks.
Coordinates check_description(const Shape& target, const IndexDescription& d, const Tensor& c_indice,
                              const char* where) {
    const std::string w(where);
    const auto ndim = static_cast<std::int64_t>(target.size());
    if (d.n < 0) throw ValueError(w + ": n must be >= 0, got " + std::to_string(d.n));
    if (d.m < 1 || d.m > ndim)
        throw ValueError(w + ": m = " + std::to_string(d.m) + " indexed axes for a tensor of shape " +
                         shape_str(target));
    const auto m = static_cast<std::size_t>(d.m);
    if (d.mshape.size() < m || d.strides.size() < m)
        throw ValueError(w + ": mshape and strides need at least m = " + std::to_string(d.m) + " entries");
    // The caller's strides are compared with freshly computed ones, because the offsets are valid
    // only for a row-major layout of this exact shape.
    const Shape strides = row_major_strides(target);
    for (std::size_t i = 0; i < m; ++i) {
        if (d.mshape[i] != target[i] || d.strides[i] != strides[i])
            throw ValueError(w + ": mshape/strides entry " + std::to_string(i) + " (" + std::to_string(d.mshape[i]) +
                             ", " + std::to_string(d.strides[i]) + ") does not describe a tensor of shape " +
                             shape_str(target));
    }
    // Any zero length makes the block empty; otherwise the product is bounded by the tensor's size.
    std::int64_t k = 1;
    for (std::size_t i = m; i < target.size(); ++i) k = target[i] == 0 ? 0 : k;
    for (std::size_t i = m; i < target.size() && k != 0; ++i) k *= target[i];
    if (d.k != k)
        throw ValueError(w + ": block length k = " + std::to_string(d.k) + ", expected " + std::to_string(k) +
                         " for shape " + shape_str(target));
    const Shape& cs = c_indice.shape();
    if (cs[0] != d.m || c_indice.size() / d.m != d.n || c_indice.size() % d.m != 0)
        throw ValueError(w + ": index tensor of shape " + shape_str(cs) + " does not hold n = " + std::to_string(d.n) +
                         " coordinates of m = " + std::to_string(d.m) + " axes");

    Coordinates c;
    c.offsets.assign(static_cast<std::size_t>(d.n), 0);
    const double* idx = c_indice.data();
    // Offsets build up one axis at a time, which reads the index tensor in memory order. For a
    // target of shape [3, 4, 5] with m = 2 the strides are 20 and 5, so coordinate (-1, 2) becomes
    // (2, 2) and its offset is 2 * 20 + 2 * 5 = 50.
    for (std::size_t i = 0; i < m; ++i) {
        const double len = static_cast<double>(target[i]);
        const std::int64_t stride = strides[i];
        const double* row = idx + static_cast<std::int64_t>(i) * d.n;
        for (std::int64_t j = 0; j < d.n; ++j) {
            const double v = row[j];
            if (!(v == std::floor(v)))  // NaN and infinities fail too
                throw ValueError(w + ": coordinate " + std::to_string(v) + " is not a whole number");
            if (v < -len || v >= len)
                throw IndexError(w + ": coordinate " + std::to_string(static_cast<long long>(v)) + " out of range for axis " +
                                 std::to_string(i) + " of length " + std::to_string(target[i]));
            // Negative coordinates count from the end and wrap once: on an axis of length 3, -1
            // becomes 2 and -3 becomes 0.
            const auto p = static_cast<std::int64_t>(v < 0 ? v + len : v);
            c.offsets[static_cast<std::size_t>(j)] += p * stride;
        }
    }
    // An index tensor of shape [2, 3, 4] on a target of shape [5, 6, 7] gives [3, 4, 7].
    c.oshape.assign(cs.begin() + 1, cs.end());
    c.oshape.insert(c.oshape.end(), target.begin() + static_cast<std::ptrdiff_t>(m), target.end());
    // Happens when a flat index tensor names one coordinate over all axes. The single selected
    // element is then reported as shape [1].
    if (c.oshape.empty()) c.oshape.push_back(1);
    return c;
}

// Refuses an output that shares its data with an input, since writing it would change values still
// to be read or the caller's index. Empty outputs pass because nothing is written to them.
void check_distinct(const Tensor& out, const Tensor& a, const Tensor& b, const char* where, const char* name) {
    if (out.size() > 0 && (out.data() == a.data() || out.data() == b.data()))
        throw ValueError(std::string(where) + ": " + name + " must not be an input of the same call");
}

// 1 for coordinates whose block no later coordinate overwrites.
std::vector<char> last_writers(const std::vector<std::int64_t>& offsets, std::int64_t k, std::int64_t target_size) {
    // Mirrors the in-order writes of set_advance_indexing. With offsets 5, 0, 5 and k = 5 the
    // result is 0, 1, 1: the first write to block 1 is replaced by the third.
    const std::size_t n = offsets.size();
    std::vector<char> last(n, 1);
    // Leaves before the division below when blocks are empty. With fewer than two coordinates
    // nothing can be overwritten.
    if (k <= 0 || n < 2) return last;
    const std::int64_t blocks = target_size / k;
    // A table with one flag per block is used while it stays in proportion to n. For 100
    // coordinates the limit is 1424 blocks; larger targets sort the coordinates instead, so memory
    // follows n and not the target.
    if (blocks <= static_cast<std::int64_t>(4 * n + 1024)) {
        std::vector<char> seen(static_cast<std::size_t>(blocks), 0);
        // Walking backwards means the first visit to a block is its last write; earlier
        // coordinates find the flag already set.
        for (std::size_t j = n; j-- > 0;) {
            const auto b = static_cast<std::size_t>(offsets[j] / k);
            last[j] = !seen[b];
            seen[b] = 1;
        }
    } else {
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        // The sort has to be stable. Equal offsets then keep their input order, so only the final
        // entry of each run keeps its 1.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (offsets[order[i]] == offsets[order[i + 1]]) last[order[i]] = 0;
    }
    return last;
}

// Runs body(j_begin, j_end, e_begin, e_end) over coordinates and block elements so that each thread
// owns a range of block elements and walks the coordinates in order: deterministic for repeats too.
template <class Body>
void by_block_columns(std::int64_t n, std::int64_t k, Body&& body) {
    // Short blocks give too few columns to share out, so they run in one call however many
    // coordinates there are. Splitting by coordinate instead would let two threads touch the same
    // block when a coordinate repeats.
    if (n * k < kParallelThreshold || k < 64) {
        body(std::int64_t{0}, n, std::int64_t{0}, k);
        return;
    }
    parallel_for(
        k, [&](std::int64_t b, std::int64_t e) { body(std::int64_t{0}, n, b, e); }, 2);
}

}  // namespace

// ---------------------------------------------------------------- mask kernels

Tensor slice(const Tensor& t, const Tensor& mask) {
    const MaskPlan p = plan_mask(t, mask, "slice");
    // Needs no initial fill, because for_mask numbers the true positions from 0 to count - 1 and
    // so covers every block.
    Tensor out = Tensor::uninitialized(p.selection);
    double* dst = out.data();
    const double* src = t.data();
    // With a block of 4 and mask 0, 1, 1, the second true position has j = 1 and off = 8, so
    // elements 8 to 11 land at 4 to 7.
    for_mask(mask, p.block, [&](std::int64_t j, std::int64_t off) { copy_block(dst + j * p.block, src + off, p.block); });
    return out;
}

// Backward pass of slice: puts each selected block of g back where it came from in a tensor shaped
// like t. Only the shape of t is used, and g is matched by element count, so its shape may differ
// from the selection.
Tensor slice_bp(const Tensor& t, const Tensor& mask, const Tensor& g) {
    const MaskPlan p = plan_mask(t, mask, "slice_bp");
    if (g.size() != p.count * p.block)
        throw ValueError("slice_bp: gradient of shape " + shape_str(g.shape()) + " for a selection of shape " +
                         shape_str(p.selection));
    // Blocks with a false mask entry are never written below and keep the fill from this
    // constructor, so an uninitialized tensor would not do here.
    Tensor out(t.shape());
    double* dst = out.data();
    const double* src = g.data();
    for_mask(mask, p.block, [&](std::int64_t j, std::int64_t off) { copy_block(dst + off, src + j * p.block, p.block); });
    return out;
}

void set_slice(Tensor& t, const Tensor& mask, const Tensor& src) {
    const MaskPlan p = plan_mask(t, mask, "set_slice");
    // Declared at function level so that values stays valid through the copy if fit_source points
    // it into scratch.
    Tensor scratch;
    const double* values = fit_source(src, p.selection, t.data(), scratch, "set_slice");
    // The mask may be the receiver itself: fix the positions before the first write.
    Tensor mask_copy;
    const Tensor* m = &mask;
    if (mask.size() > 0 && mask.data() == t.data()) {
        mask_copy = mask;
        m = &mask_copy;
    }
    double* dst = t.data();
    for_mask(*m, p.block, [&](std::int64_t j, std::int64_t off) { copy_block(dst + off, values + j * p.block, p.block); });
    t.bump_version();
}

// Gradient for the source of set_slice: gathers g at the positions that were written. Without
// out_shape the result keeps the selection shape; otherwise fold_to_shape brings it to the
// requested one.
Tensor set_slice_bp(const Tensor& t, const Tensor& mask, const Tensor& g, const std::optional<Shape>& out_shape) {
    const MaskPlan p = plan_mask(t, mask, "set_slice_bp");
    if (g.shape() != t.shape())
        throw ValueError("set_slice_bp: gradient of shape " + shape_str(g.shape()) + " for a tensor of shape " +
                         shape_str(t.shape()));
    // Called for its check alone, ahead of the allocation and the gathering.
    if (out_shape) checked_numel(*out_shape, "set_slice_bp");
    Tensor out = Tensor::uninitialized(p.selection);
    double* dst = out.data();
    const double* src = g.data();
    for_mask(mask, p.block, [&](std::int64_t j, std::int64_t off) { copy_block(dst + j * p.block, src + off, p.block); });
    if (!out_shape) return out;
    return fold_to_shape(out, *out_shape, "set_slice_bp");
}

// ---------------------------------------------------------------- integer-coordinate kernels

void advance_indexing(const Tensor& x, const IndexDescription& d, const Tensor& c_indice, Tensor& result) {
    const char* where = "advance_indexing_for_pyfun";
    const Coordinates c = check_description(x.shape(), d, c_indice, where);
    if (result.size() != d.n * d.k)
        throw ValueError(std::string(where) + ": result of shape " + shape_str(result.shape()) + " cannot hold " +
                         std::to_string(d.n) + " blocks of " + std::to_string(d.k));
    check_distinct(result, x, c_indice, where, "result");
    const double* src = x.data();
    double* dst = result.data();
    const std::int64_t k = d.k;
    const std::int64_t* offs = c.offsets.data();
    // Each coordinate writes its own block, so coordinates split across threads freely.
    const auto body = [&](std::int64_t b, std::int64_t e) {
        if (k == 1)
            for (std::int64_t j = b; j < e; ++j) dst[j] = src[offs[j]];
        else
            for (std::int64_t j = b; j < e; ++j) copy_block(dst + j * k, src + offs[j], k);
    };
    // A single coordinate cannot be divided, so it runs directly even when its block is large.
    if (d.n * k >= kParallelThreshold && d.n > 1)
        parallel_for(d.n, body, 2);
    else
        body(0, d.n);
    result.bump_version();
}

// Adds into c_out and does not clear it, so existing contents remain part of the sum. Repeated
// coordinates accumulate: offsets 3, 3 with k = 1 and gradients 2, 5 raise element 3 by 7.
void advance_indexing_bp(const Tensor& g, const IndexDescription& d, const Tensor& c_indice, Tensor& c_out) {
    const char* where = "advance_indexing_bp_for_pyfun";
    const Coordinates c = check_description(c_out.shape(), d, c_indice, where);
    if (g.size() != d.n * d.k)
        throw ValueError(std::string(where) + ": gradient of shape " + shape_str(g.shape()) + " does not hold " +
                         std::to_string(d.n) + " blocks of " + std::to_string(d.k));
    check_distinct(c_out, g, c_indice, where, "c_out");
    const double* src = g.data();
    double* dst = c_out.data();
    const std::int64_t k = d.k;
    const std::int64_t* offs = c.offsets.data();
    // Threads split the block elements, not the coordinates, so no two of them add to the same
    // element and the order of floating-point additions does not depend on the thread count.
    by_block_columns(d.n, k, [&](std::int64_t jb, std::int64_t je, std::int64_t eb, std::int64_t ee) {
        for (std::int64_t j = jb; j < je; ++j) {
            double* o = dst + offs[j];
            const double* s = src + j * k;
            for (std::int64_t e = eb; e < ee; ++e) o[e] += s[e];
        }
    });
    c_out.bump_version();
}

void set_advance_indexing(Tensor& dst, const IndexDescription& d, const Tensor& c_indice, const Tensor& src) {
    const char* where = "set_advance_indexing_for_pyfun";
    const Coordinates c = check_description(dst.shape(), d, c_indice, where);
    Tensor scratch;
    const double* values = fit_source(src, c.oshape, dst.data(), scratch, where);
    // The index tensor may be the destination itself; its values are already read into offsets.
    double* out = dst.data();
    const std::int64_t k = d.k;
    const std::int64_t* offs = c.offsets.data();
    // Coordinates are walked in order for every element, so the last of several equal coordinates
    // wins. set_advance_indexing_bp depends on this rule through last_writers.
    by_block_columns(d.n, k, [&](std::int64_t jb, std::int64_t je, std::int64_t eb, std::int64_t ee) {
        for (std::int64_t j = jb; j < je; ++j) {
            double* o = out + offs[j];
            const double* s = values + j * k;
            for (std::int64_t e = eb; e < ee; ++e) o[e] = s[e];
        }
    });
    dst.bump_version();
}

// Gradient for the source of set_advance_indexing. A source block that a later coordinate
// overwrote had no effect on the result, so it receives zeros; the others receive a copy of their
// block of g.
Tensor set_advance_indexing_bp(const Tensor& g, const IndexDescription& d, const Tensor& c_indice,
                               const Shape& out_shape) {
    const char* where = "set_advance_indexing_bp_for_pyfun";
    const Coordinates c = check_description(g.shape(), d, c_indice, where);
    checked_numel(out_shape, where);
    const std::vector<char> last = last_writers(c.offsets, d.k, g.size());
    Tensor gathered = Tensor::uninitialized(c.oshape);
    double* dst = gathered.data();
    const double* src = g.data();
    const std::int64_t k = d.k;
    // Splitting by coordinate is fine even with repeats, since g is only read and each j fills its
    // own block. Both branches write the full block, which the uninitialized tensor requires.
    const auto body = [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t j = b; j < e; ++j) {
            if (last[static_cast<std::size_t>(j)])
                copy_block(dst + j * k, src + c.offsets[static_cast<std::size_t>(j)], k);
            else
                std::fill(dst + j * k, dst + (j + 1) * k, 0.0);
        }
    };
    if (d.n * k >= kParallelThreshold && d.n > 1)
        parallel_for(d.n, body, 2);
    else
        body(0, d.n);
    return fold_to_shape(gathered, out_shape, where);
}

}  // namespace tarvel
