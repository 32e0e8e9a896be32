/*
 * Reads, writes and differentiates indexed regions of a row-major tensor. Index strings are parsed
 * into a region, the region becomes a plan of equal-length contiguous runs, and a walker hands a
 * lambda each run's number and its offset in the full tensor. On the region's side run r starts at
 * r times the run length, which keeps both sides matched and lets threads start at an arbitrary
 * run. Repeated list positions need care: writes keep the last occurrence, while the gradient of a
 * read adds all of them up.
 */
#include "tarvel/select.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "tarvel/broadcast.h"
#include "tarvel/errors.h"
#include "tarvel/functions.h"
#include "tarvel/parallel.h"

namespace tarvel {

namespace {

// A region as runs of contiguous elements: the trailing axes that are taken whole, plus at most one
// step-1 range in front of them, form one run; the axes before them are walked with an odometer.
struct Plan {
    // Entries are already multiplied by the axis stride, so a run's offset is base plus one entry
    // from each outer axis.
    std::vector<std::vector<std::int64_t>> offsets;  // per outer axis: element offset of each position
    // An axis left empty here counts as surviving at each of its positions.
    std::vector<std::vector<char>> last;             // per outer list axis with repeats: 1 at a last occurrence
    std::int64_t base = 0;                           // offset of the run's first element
    std::int64_t run = 1;
    std::int64_t runs = 1;
    std::int64_t count = 0;
    bool repeats = false;
};

// Example: shape {4, 5, 6} with list [0, 2] on axis 0, positions 1 and 2 on axis 1 and all of axis
// 2. Axis 2 gives run 6, axis 1 makes it 12 with base 6, and axis 0 stays outside with offsets {0,
// 60}, so there are 2 runs.
Plan make_plan(const Region& region, const Shape& shape) {
    Plan p;
    p.count = region.count;
    p.repeats = region.repeats;
    const Shape strides = row_major_strides(shape);
    std::size_t inner = shape.size();
    // Goes from the innermost axis outwards and stops at the first one not taken whole, because a
    // partial axis leaves gaps between the blocks of the axes before it.
    while (inner > 0) {
        const AxisSelection& s = region.axes[inner - 1];
        if (s.is_list || s.step != 1 || s.start != 0 || s.count != shape[inner - 1]) break;
        p.run *= s.count;
        --inner;
    }
    if (inner > 0) {
        const AxisSelection& s = region.axes[inner - 1];
        // A partial range can still join the run since everything inside it is whole. With at most
        // one position the step has no effect, so it may have any value.
        if (!s.is_list && (s.step == 1 || s.count <= 1)) {
            p.base = s.start * strides[inner - 1];
            p.run *= s.count;
            --inner;
        }
    }
    p.offsets.resize(inner);
    p.last.resize(inner);
    for (std::size_t a = 0; a < inner; ++a) {
        const AxisSelection& s = region.axes[a];
        std::vector<std::int64_t>& offs = p.offsets[a];
        offs.resize(static_cast<std::size_t>(s.count));
        for (std::int64_t i = 0; i < s.count; ++i) offs[static_cast<std::size_t>(i)] = s.at(i) * strides[a];
        p.runs *= s.count;
        if (s.is_list && region.repeats) {
            // A write element survives exactly when, on every axis, its position is the last occurrence.
            std::vector<char>& last = p.last[a];
            last.assign(offs.size(), 0);
            std::vector<char> seen(static_cast<std::size_t>(shape[a]), 0);
            // Scanning backwards makes the first sighting of a position its last occurrence: list
            // [2, 0, 2] gives {0, 1, 1}.
            for (std::size_t i = offs.size(); i-- > 0;) {
                const auto pos = static_cast<std::size_t>(s.list[i]);
                last[i] = !seen[pos];
                seen[pos] = 1;
            }
        }
    }
    return p;
}

// Calls fn(run_index, source_offset, survives) for runs [begin, end) in row-major order. The innermost
// outer axis is a plain loop; the odometer only moves between its rows.
template <class Fn>
void walk_runs(const Plan& p, std::int64_t begin, std::int64_t end, Fn& fn) {
    const std::size_t na = p.offsets.size();
    // Without outer axes the plan has one run, number 0, and the range can only be empty or
    // contain it.
    if (na == 0) {
        if (begin < end) fn(std::int64_t{0}, p.base, true);
        return;
    }
    std::array<std::int64_t, kMaxDims> idx{};
    // Splits begin into one index per outer axis, so a thread can enter mid-region: lengths {2, 3}
    // and begin 4 give idx {1, 1}. The lengths must not be 0 here, which for_runs ensures by
    // leaving early on an empty region.
    std::int64_t rem = begin;
    for (std::size_t a = na; a-- > 0;) {
        const auto n = static_cast<std::int64_t>(p.offsets[a].size());
        idx[a] = rem % n;
        rem /= n;
    }
    const std::size_t last_axis = na - 1;
    const std::int64_t* row = p.offsets[last_axis].data();
    // Null means that survival can't vary along this axis, so the loop below needs no test per
    // run.
    const char* row_last = p.last[last_axis].empty() ? nullptr : p.last[last_axis].data();
    const auto row_len = static_cast<std::int64_t>(p.offsets[last_axis].size());
    std::int64_t r = begin;
    while (r < end) {
        // offset and survival of the outer axes before the innermost one
        std::int64_t off = p.base;
        bool survives = true;
        for (std::size_t a = 0; a < last_axis; ++a) {
            const auto i = static_cast<std::size_t>(idx[a]);
            off += p.offsets[a][i];
            if (!p.last[a].empty() && !p.last[a][i]) survives = false;
        }
        const std::int64_t i0 = idx[last_axis];
        // Stops at the end of the row or of the range, whichever comes first. With row length 3,
        // i0 1 and runs [4, 6), stop is 3 and the row yields runs 4 and 5.
        const std::int64_t stop = std::min(row_len, i0 + (end - r));
        if (row_last) {
            for (std::int64_t i = i0; i < stop; ++i) fn(r + i - i0, off + row[i], survives && row_last[i]);
        } else {
            for (std::int64_t i = i0; i < stop; ++i) fn(r + i - i0, off + row[i], survives);
        }
        r += stop - i0;
        // Just the first row can start part way in; later ones begin at 0 once the outer indices
        // have been carried forward.
        idx[last_axis] = 0;
        for (std::size_t a = last_axis; a-- > 0;) {
            if (++idx[a] < static_cast<std::int64_t>(p.offsets[a].size())) break;
            idx[a] = 0;
        }
    }
}

// Runs every run; in parallel when the region is large and the runs write distinct places.
template <class Fn>
void for_runs(const Plan& p, bool parallel_ok, Fn fn) {
    // Must precede the walk, where a zero-length axis would become a divisor.
    if (p.count == 0) return;
    // The threshold is compared with elements, not runs. A single run can't be divided at this
    // level, so copy_run splits it instead.
    if (!parallel_ok || p.count < kParallelThreshold || p.runs < 2) {
        walk_runs(p, 0, p.runs, fn);
        return;
    }
    // Threads share fn by reference, so it may write only to places that belong to its own run.
    parallel_for(
        p.runs, [&](std::int64_t b, std::int64_t e) { walk_runs(p, b, e, fn); }, 2);
}

// Copies n doubles; a single large run is split across threads.
void copy_run(double* dst, const double* src, std::int64_t n, bool split) {
    if (n == 1) {
        *dst = *src;
    } else if (split && n >= kParallelThreshold) {
        // Callers set split when the plan has one run, which for_runs walks serially, so this loop
        // isn't nested inside another parallel one.
        parallel_for(n, [&](std::int64_t b, std::int64_t e) {
            std::memcpy(dst + b, src + b, static_cast<std::size_t>(e - b) * sizeof(double));
        });
    } else {
        std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(double));
    }
}

}  // namespace

// The runs tile the output completely, so it can start uninitialized. Survival is ignored because
// a repeated position must appear in the result each time it is listed.
Tensor select(const Tensor& t, const IndexStrings& strings) {
    const Region region = parse_region(strings, t.shape(), "select");
    const Plan p = make_plan(region, t.shape());
    Tensor out = Tensor::uninitialized(region.shape);
    const double* src = t.data();
    double* dst = out.data();
    // Single-element runs, as from a list on the innermost axis, are assigned directly to avoid a
    // copy_run call per element.
    if (p.run == 1) {
        for_runs(p, true, [&](std::int64_t r, std::int64_t off, bool) { dst[r] = src[off]; });
    } else {
        const bool single = p.runs == 1;
        for_runs(p, true, [&](std::int64_t r, std::int64_t off, bool) { copy_run(dst + r * p.run, src + off, p.run, single); });
    }
    return out;
}

// Returns values in row-major order of shape, held by either src or scratch, so both must outlive
// the pointer. An equal element count is accepted first whatever the shape: a {6} source fills a
// {2, 3} region in order.
const double* fit_source(const Tensor& src, const Shape& shape, const double* dst, Tensor& scratch,
                         const char* where) {
    const std::int64_t n = checked_numel(shape, where);
    if (src.size() == n) {
        // Assigning a tensor into itself goes through scratch, as early writes could change values
        // still to be read. Writing {1, 2, 3} to list [2, 1, 0] in place would give {1, 2, 1}
        // instead of {3, 2, 1}.
        if (n > 0 && src.data() == dst) {
            scratch = src;
            return scratch.data();
        }
        return src.data();
    }
    if (src.size() == 1) {
        scratch = Tensor(shape, src[0]);
        return scratch.data();
    }
    // The joint shape must equal the region's, since broadcasting may also stretch the region: {2,
    // 3} and {1, 3} are compatible, but the value is too large to fit.
    if (src.shape().size() <= shape.size() && can_broadcast(src.shape(), shape) &&
        broadcast_shapes(src.shape(), shape, where) == shape) {
        scratch = broadcast_to(src, shape, where);
        return scratch.data();
    }
    throw ValueError(std::string(where) + ": a value of shape " + shape_str(src.shape()) +
                     " neither has the element count of nor broadcasts to the region " + shape_str(shape));
}

// Parsing and fitting throw before the first write, so a rejected call leaves both the data and
// the version as they were.
void set_select(Tensor& t, const IndexStrings& strings, const Tensor& src) {
    const Region region = parse_region(strings, t.shape(), "set_select");
    Tensor scratch;
    const double* values = fit_source(src, region.shape, t.data(), scratch, "set_select");
    const Plan p = make_plan(region, t.shape());
    double* dst = t.data();
    const bool single = p.runs == 1;
    // Only the last write to each position is made, so runs never overlap and may run in parallel.
    if (p.run == 1) {
        for_runs(p, true, [&](std::int64_t r, std::int64_t off, bool survives) {
            if (survives) dst[off] = values[r];
        });
    } else {
        for_runs(p, true, [&](std::int64_t r, std::int64_t off, bool survives) {
            if (survives) copy_run(dst + off, values + r * p.run, p.run, single);
        });
    }
    t.bump_version();
}

// Takes the single-element path of fit_source, which builds a tensor of the region's shape when
// the region doesn't have exactly one element.
void set_select(Tensor& t, const IndexStrings& strings, double value) {
    set_select(t, strings, Tensor(Shape{1}, value));
}

// Puts g back at the positions that select read. List [1, 1] on a length-3 axis with g {2, 3}
// gives {0, 5, 0}.
Tensor select_bp(const Tensor& t, const IndexStrings& strings, const Tensor& g) {
    const Region region = parse_region(strings, t.shape(), "select_bp");
    if (g.size() != region.count)
        throw ValueError("select_bp: gradient of shape " + shape_str(g.shape()) + " for a region of shape " +
                         shape_str(region.shape));
    const Plan p = make_plan(region, t.shape());
    Tensor out(t.shape());
    double* dst = out.data();
    const double* src = g.data();
    // Repeated positions accumulate, so such regions are summed in order on one thread.
    for_runs(p, !p.repeats, [&](std::int64_t r, std::int64_t off, bool) {
        double* d = dst + off;
        const double* s = src + r * p.run;
        for (std::int64_t i = 0; i < p.run; ++i) d[i] += s[i];
    });
    return out;
}

// Gives the gradient for the written values, not for t. List [1, 1] with g {4, 7, 9} yields {0,
// 7}: the first write was overwritten and had no influence. Its zeros must be stored explicitly
// because out starts uninitialized.
Tensor set_select_bp(const Tensor& t, const IndexStrings& strings, const Tensor& g,
                     const std::optional<Shape>& out_shape) {
    if (g.shape() != t.shape())
        throw ValueError("set_select_bp: gradient of shape " + shape_str(g.shape()) + " for a tensor of shape " +
                         shape_str(t.shape()));
    const Region region = parse_region(strings, t.shape(), "set_select_bp");
    const Plan p = make_plan(region, t.shape());
    Tensor out = Tensor::uninitialized(region.shape);
    double* dst = out.data();
    const double* src = g.data();
    const bool single = p.runs == 1;
    for_runs(p, true, [&](std::int64_t r, std::int64_t off, bool survives) {
        if (survives)
            copy_run(dst + r * p.run, src + off, p.run, single);
        else
            std::fill(dst + r * p.run, dst + (r + 1) * p.run, 0.0);
    });
    // Needed when the written value was broadcast to the region, so that the gradient gets the
    // value's own shape.
    if (out_shape) return fold_to_shape(out, *out_shape, "set_select_bp");
    return out;
}

// Undoes the shape matching of fit_source, including its rule that an equal element count needs no
// more than a reshape.
Tensor fold_to_shape(const Tensor& value, const Shape& out_shape, const char* where) {
    const std::int64_t n = checked_numel(out_shape, where);
    if (n == value.size()) {
        Tensor out = value;
        out.reshape_inplace(out_shape);
        return out;
    }
    // Leading 1s beyond value's rank carry no axis of their own.
    std::size_t skip = 0;
    while (out_shape.size() - skip > value.shape().size() && out_shape[skip] == 1) ++skip;
    const Shape& vs = value.shape();
    if (out_shape.size() - skip > vs.size())
        throw ValueError(std::string(where) + ": shape " + shape_str(out_shape) + " does not broadcast to " +
                         shape_str(vs));
    // Aligns shapes at their trailing axes. For value {2, 3} and out_shape {3}, padded is {1, 3}
    // and reps {2, 1}; out_shape {1, 1, 3} first loses one leading 1 and ends up the same.
    Shape padded(vs.size() - (out_shape.size() - skip), 1);
    padded.insert(padded.end(), out_shape.begin() + static_cast<std::ptrdiff_t>(skip), out_shape.end());
    std::vector<std::int64_t> reps(vs.size(), 1);
    for (std::size_t i = 0; i < vs.size(); ++i) {
        if (padded[i] == vs[i]) continue;
        if (padded[i] != 1)
            throw ValueError(std::string(where) + ": shape " + shape_str(out_shape) + " does not broadcast to " +
                             shape_str(vs));
        reps[i] = vs[i];
    }
    Tensor out = TileGrad(value, padded, reps);
    out.reshape_inplace(out_shape);
    return out;
}

}  // namespace tarvel
