/*
 * Reduces, sorts and ranks tensors over all elements or along chosen axes. Axis reductions go
 * through make_layout, which views the tensor as [pre, r, post] and permutes a copy when the
 * reduced axes are not in the needed place; a kernel then handles one contiguous lane at a time,
 * or whole rows for sums with post > 1. Sums use fixed blocks joined by a fixed tree, so a serial
 * and a parallel run add in the same order. The kernels for extremes and medians need at least one
 * element, which the callers check first.
 */
#include "tarvel/reduce.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "tarvel/checked.h"
#include "tarvel/errors.h"
#include "tarvel/parallel.h"
#include "tarvel/shape.h"

namespace tarvel {

namespace {

constexpr std::int64_t kBlock = 2048;  // fixed: results must not depend on the thread count
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class F>
inline double block_sum(const double* x, std::int64_t n, F f) {
    // Eight independent totals let the compiler use vector additions without changing the order of
    // the floating-point sums. For n = 19 two rounds cover 16 elements and the last 3 go to a0.
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        a0 += f(x[i]);
        a1 += f(x[i + 1]);
        a2 += f(x[i + 2]);
        a3 += f(x[i + 3]);
        a4 += f(x[i + 4]);
        a5 += f(x[i + 5]);
        a6 += f(x[i + 6]);
        a7 += f(x[i + 7]);
    }
    for (; i < n; ++i) a0 += f(x[i]);
    return ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7));
}

// Pairwise tree over blocks [lo, hi) of x.
template <class F>
double tree_sum(const double* x, std::int64_t n, std::int64_t lo, std::int64_t hi, F f) {
    // The range must hold at least one block: an empty one would never reach this case and would
    // recurse without end. Callers handle zero elements themselves.
    if (hi - lo == 1) {
        const std::int64_t b = lo * kBlock;
        return block_sum(x + b, std::min(kBlock, n - b), f);
    }
    // For n = 5000 there are 3 blocks of 2048, 2048 and 904 elements, added as block 0 + (block 1
    // + block 2). The tree keeps rounding error growing slowly with n.
    const std::int64_t mid = lo + (hi - lo) / 2;
    return tree_sum(x, n, lo, mid, f) + tree_sum(x, n, mid, hi, f);
}

double tree_of(const std::vector<double>& v, std::int64_t lo, std::int64_t hi) {
    if (hi - lo == 1) return v[static_cast<std::size_t>(lo)];
    // This split must stay the same as in tree_sum; otherwise the serial and parallel paths of
    // lane_sum would round differently.
    const std::int64_t mid = lo + (hi - lo) / 2;
    return tree_of(v, lo, mid) + tree_of(v, mid, hi);
}

// Same tree as tree_sum, with the block sums computed in parallel for large n.
template <class F>
double lane_sum(const double* x, std::int64_t n, F f) {
    if (n <= 0) return 0.0;
    const std::int64_t blocks = (n + kBlock - 1) / kBlock;
    if (n < kParallelThreshold) return tree_sum(x, n, 0, blocks, f);
    // Each block writes its own slot, so the threads share no total and the order in which they
    // finish has no effect on the result.
    std::vector<double> partial(static_cast<std::size_t>(blocks));
    parallel_for(
        blocks,
        [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t k = b; k < e; ++k)
                partial[static_cast<std::size_t>(k)] = block_sum(x + k * kBlock, std::min(kBlock, n - k * kBlock), f);
        },
        1);
    return tree_of(partial, 0, blocks);
}

struct Identity {
    double operator()(double v) const noexcept { return v; }
};
struct Square {
    double operator()(double v) const noexcept { return v * v; }
};

// Reduction layout: the tensor seen as [pre, r, post] with the reduced axes in the middle. When the
// reduced axes are not one contiguous run (or trailing is required) the kept axes are moved in front.
struct Layout {
    // Lane p of the reduction gives element p of the output when post is 1. Without a permuted
    // copy, data points into the input tensor, which must then outlive the layout.
    std::int64_t pre = 1, r = 1, post = 1;
    Shape out_shape;
    Tensor moved;  // the permuted copy, when one was needed
    const double* data = nullptr;
};

std::vector<std::int64_t> normalize_axes(const Axes& axes, std::int64_t nd, const char* where) {
    if (axes.empty()) throw ValueError(std::string(where) + ": the axis list is empty");
    std::vector<std::int64_t> out;
    for (const auto a : axes) out.push_back(wrap_axis(a, nd, where));
    // Sorting puts repeated axes side by side for the check below and lets make_layout read the
    // lowest and highest axis from the two ends.
    std::sort(out.begin(), out.end());
    const auto repeated = std::adjacent_find(out.begin(), out.end());
    if (repeated != out.end()) throw ValueError(std::string(where) + ": repeated axis " + std::to_string(*repeated));
    return out;
}

Layout make_layout(const Tensor& t, const Axes& raw_axes, bool keepdims, bool trailing, const char* where) {
    const std::int64_t nd = t.ndim();
    const std::vector<std::int64_t> axes = normalize_axes(raw_axes, nd, where);
    const Shape& s = t.shape();
    Layout L;
    std::vector<bool> reduced(static_cast<std::size_t>(nd), false);
    for (const auto a : axes) reduced[static_cast<std::size_t>(a)] = true;
    for (std::int64_t i = 0; i < nd; ++i) {
        const auto d = s[static_cast<std::size_t>(i)];
        if (reduced[static_cast<std::size_t>(i)]) {
            L.r *= d;
            if (keepdims) L.out_shape.push_back(1);
        } else {
            L.out_shape.push_back(d);
        }
    }
    // With every axis reduced and keepdims off, the result is a one-element tensor of shape [1].
    if (L.out_shape.empty()) L.out_shape.push_back(1);
    // Holds because the axes are sorted and distinct: {1, 2} gives 2 − 1 + 1 = 2, its size, while
    // {0, 2} gives 3 and is not one run. Shape [2, 3, 4, 5] reduced over {1, 2} becomes pre = 2, r
    // = 12, post = 5.
    const bool contiguous = axes.back() - axes.front() + 1 == static_cast<std::int64_t>(axes.size());
    if (contiguous) {
        for (std::int64_t i = 0; i < axes.front(); ++i) L.pre *= s[static_cast<std::size_t>(i)];
        for (std::int64_t i = axes.back() + 1; i < nd; ++i) L.post *= s[static_cast<std::size_t>(i)];
    }
    // Reduced axes followed only by axes of length 1 already form contiguous lanes, so no copy is
    // needed.
    if (contiguous && (!trailing || L.post == 1)) {
        L.data = t.data();
        return L;
    }
    std::vector<std::int64_t> perm;
    // The kept axes all go in front now, so the products from the contiguous case are dropped. In
    // the example above with trailing set, the permutation is 0, 3, 1, 2 with pre = 10, r = 12 and
    // post = 1. The kept axes stay in order, which matches out_shape.
    L.pre = 1;
    L.post = 1;
    for (std::int64_t i = 0; i < nd; ++i)
        if (!reduced[static_cast<std::size_t>(i)]) {
            perm.push_back(i);
            L.pre *= s[static_cast<std::size_t>(i)];
        }
    for (const auto a : axes) perm.push_back(a);
    L.moved = transpose(t, perm);
    L.data = L.moved.data();
    return L;
}

// out[p, q] = sum_j x[p, j, q] for post > 1: rows added column-wise in blocks of rows.
void column_sums(const double* x, std::int64_t pre, std::int64_t r, std::int64_t post, double* out) {
    constexpr std::int64_t kCols = 256, kRows = 128;
    const std::int64_t col_chunks = (post + kCols - 1) / kCols;
    // A task is one pre index and one strip of up to 256 columns, so tasks write separate parts of
    // out. For post = 600 the strips are 256, 256 and 88 wide, and task 4 is p = 1 starting at
    // column 256.
    const std::int64_t tasks = pre * col_chunks;
    // The lower bound of 1 avoids a division by zero in the grain below when r or post is 0.
    const std::int64_t per_task = std::max<std::int64_t>(1, r * std::min(post, kCols));
    parallel_for(
        tasks,
        [&](std::int64_t b, std::int64_t e) {
            double acc[kCols], part[kCols];
            for (std::int64_t task = b; task < e; ++task) {
                const std::int64_t p = task / col_chunks, c0 = (task % col_chunks) * kCols;
                const std::int64_t nc = std::min(kCols, post - c0);
                // With r == 0 the row loop does not run and these zeros become the result.
                std::fill(acc, acc + nc, 0.0);
                for (std::int64_t j0 = 0; j0 < r; j0 += kRows) {
                    const std::int64_t j1 = std::min(r, j0 + kRows);
                    // Rows are first added in groups of 128 and the group totals then go to acc,
                    // which limits the rounding error of a long column. The grouping is fixed, so
                    // threads do not affect it.
                    std::fill(part, part + nc, 0.0);
                    for (std::int64_t j = j0; j < j1; ++j) {
                        const double* row = x + (p * r + j) * post + c0;
                        for (std::int64_t c = 0; c < nc; ++c) part[c] += row[c];
                    }
                    for (std::int64_t c = 0; c < nc; ++c) acc[c] += part[c];
                }
                std::copy(acc, acc + nc, out + p * post + c0);
            }
        },
        (kParallelThreshold + per_task - 1) / per_task);
}

// Calls fn(lane_pointer, p) for each of `lanes` contiguous lanes of length r, in parallel when large.
template <class Fn>
void for_lanes(std::int64_t lanes, std::int64_t r, Fn&& fn) {
    // A length of 0 counts as 1 to keep the grain division valid. fn receives only the lane index
    // and finds its data itself.
    const std::int64_t per = std::max<std::int64_t>(1, r);
    parallel_for(
        lanes,
        [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t p = b; p < e; ++p) fn(p);
        },
        (kParallelThreshold + per - 1) / per);
}

Tensor sum_along(const Tensor& t, const Axes& axes, bool keepdims, const char* where) {
    Layout L = make_layout(t, axes, keepdims, false, where);
    Tensor out = Tensor::uninitialized(L.out_shape);
    double* o = out.data();
    if (L.post == 1) {
        // Long lanes are taken one after another, each summed in parallel inside lane_sum; shorter
        // ones are summed serially, with the parallelism across lanes.
        if (L.r >= kParallelThreshold) {
            for (std::int64_t p = 0; p < L.pre; ++p) o[p] = lane_sum(L.data + p * L.r, L.r, Identity{});
        } else {
            for_lanes(L.pre, L.r, [&](std::int64_t p) {
                // tree_sum cannot take zero blocks, so an empty lane is given its sum of 0 here.
                o[p] = L.r ? tree_sum(L.data + p * L.r, L.r, 0, (L.r + kBlock - 1) / kBlock, Identity{}) : 0.0;
            });
        }
    } else {
        column_sums(L.data, L.pre, L.r, L.post, o);
    }
    return out;
}

void require_nonempty(const Tensor& t, const char* where) {
    if (t.size() == 0) throw ValueError(std::string(where) + ": reduction over an empty tensor");
}
void require_nonempty_lanes(const Layout& L, std::int64_t size, const char* where) {
    // size can be 0 while r is not, when a kept axis has length 0; both cases are refused.
    if (L.r == 0 || size == 0) throw ValueError(std::string(where) + ": reduction over zero elements");
}

template <bool Max>
double extreme(const double* x, std::int64_t n) {
    // Needs n >= 1.
    double m = x[0];
    for (std::int64_t i = 1; i < n; ++i) {
        const double v = x[i];
        if (Max)
            m = (m > v || m != m) ? m : v;
        else
            m = (m < v || m != m) ? m : v;
    }
    return m;
}

template <bool Max>
std::int64_t arg_extreme(const double* x, std::int64_t n) {
    std::int64_t best = 0;
    // NaN counts as the extreme here too, and the index of the first one is returned.
    if (x[0] != x[0]) return 0;
    for (std::int64_t i = 1; i < n; ++i) {
        const double v = x[i];
        if (v != v) return i;
        // The strict comparison keeps the first of equal values: the largest of 2, 5, 5 is at
        // index 1.
        if (Max ? v > x[best] : v < x[best]) best = i;
    }
    return best;
}

double lane_var(const double* x, std::int64_t n, bool unbiased) {
    const double divisor = static_cast<double>(unbiased ? n - 1 : n);
    // Covers an empty lane and, when unbiased, a single element, where n − 1 is 0.
    if (divisor <= 0) return kNaN;
    // The mean takes a first pass and the squared deviations a second. For 1, 2, 3, 4 the mean is
    // 2.5 and the squares add to 5, giving 5/3 unbiased or 1.25 otherwise.
    const double m = lane_sum(x, n, Identity{}) / static_cast<double>(n);
    return lane_sum(x, n, [m](double v) { return (v - m) * (v - m); }) / divisor;
}

double lane_median(const double* x, std::int64_t n, std::vector<double>& scratch) {
    // Works on a copy because nth_element reorders its input; the caller's vector is reused to
    // save an allocation per lane.
    scratch.assign(x, x + n);
    // NaN has to be ruled out first, since it would break the ordering that nth_element requires.
    for (const double v : scratch)
        if (v != v) return kNaN;
    const auto mid = static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(scratch.begin(), scratch.begin() + mid, scratch.end());
    const double hi = scratch[static_cast<std::size_t>(mid)];
    if (n % 2) return hi;
    // After nth_element everything before mid is no larger than hi, so the largest of those is the
    // lower middle value. For 4, 1, 3, 2, hi is 3 and lo is 2, giving 2.5.
    const double lo = *std::max_element(scratch.begin(), scratch.begin() + mid);
    return (lo + hi) / 2;  // as numpy: the mean of the two middle values
}

// A per-lane reduction through the trailing layout.
template <class Fn>
Tensor lane_reduce(const Tensor& t, const Axes& axes, bool keepdims, const char* where, bool nonempty, Fn&& fn) {
    // Trailing lanes are requested because fn reads r consecutive elements from one pointer.
    Layout L = make_layout(t, axes, keepdims, true, where);
    if (nonempty) require_nonempty_lanes(L, t.size(), where);
    Tensor out = Tensor::uninitialized(L.out_shape);
    double* o = out.data();
    for_lanes(L.pre, L.r, [&](std::int64_t p) { o[p] = fn(L.data + p * L.r, L.r); });
    return out;
}


}  // namespace

double blocked_sum(const double* x, std::int64_t n) { return lane_sum(x, n, Identity{}); }

Tensor sum(const Tensor& t) { return Tensor({1}, lane_sum(t.data(), t.size(), Identity{})); }
Tensor sum(const Tensor& t, const Axes& axes, bool keepdims) { return sum_along(t, axes, keepdims, "sum"); }

Tensor mean(const Tensor& t) {
    // An empty tensor gives 0/0, which is NaN, in line with the axis form below.
    return Tensor({1}, lane_sum(t.data(), t.size(), Identity{}) / static_cast<double>(t.size()));
}
Tensor mean(const Tensor& t, const Axes& axes, bool keepdims) {
    Tensor out = sum_along(t, axes, keepdims, "mean");
    // The number of elements behind each output: shape [3, 4] over axis 1 gives 12 / 3 = 4. It is
    // 0 when the reduced axes are empty, and also when there is no output to fill.
    const std::int64_t count = out.size() ? t.size() / out.size() : 0;
    const double scale = 1.0 / static_cast<double>(count);
    double* o = out.data();
    if (count == 0) {
        for (std::int64_t i = 0; i < out.size(); ++i) o[i] = kNaN;
    } else {
        for (std::int64_t i = 0; i < out.size(); ++i) o[i] *= scale;
    }
    return out;
}

Tensor var(const Tensor& t, bool unbiased) { return Tensor({1}, lane_var(t.data(), t.size(), unbiased)); }
Tensor var(const Tensor& t, const Axes& axes, bool keepdims, bool unbiased) {
    // Zero elements are allowed here because lane_var answers them with NaN.
    return lane_reduce(t, axes, keepdims, "var", false,
                       [unbiased](const double* x, std::int64_t n) { return lane_var(x, n, unbiased); });
}
Tensor std(const Tensor& t, bool unbiased) {
    return Tensor({1}, std::sqrt(lane_var(t.data(), t.size(), unbiased)));
}
Tensor std(const Tensor& t, const Axes& axes, bool keepdims, bool unbiased) {
    return lane_reduce(t, axes, keepdims, "std", false,
                       [unbiased](const double* x, std::int64_t n) { return std::sqrt(lane_var(x, n, unbiased)); });
}

Tensor median(const Tensor& t) {
    require_nonempty(t, "median");
    std::vector<double> scratch;
    return Tensor({1}, lane_median(t.data(), t.size(), scratch));
}
Tensor median(const Tensor& t, const Axes& axes, bool keepdims) {
    Layout L = make_layout(t, axes, keepdims, true, "median");
    require_nonempty_lanes(L, t.size(), "median");
    Tensor out = Tensor::uninitialized(L.out_shape);
    double* o = out.data();
    const std::int64_t per = std::max<std::int64_t>(1, L.r);
    parallel_for(
        L.pre,
        [&](std::int64_t b, std::int64_t e) {
            // One buffer per range of lanes, so threads do not share it and lanes within a range
            // reuse its memory.
            std::vector<double> scratch;
            for (std::int64_t p = b; p < e; ++p) o[p] = lane_median(L.data + p * L.r, L.r, scratch);
        },
        (kParallelThreshold + per - 1) / per);
    return out;
}

Tensor min(const Tensor& t) {
    require_nonempty(t, "min");
    return Tensor({1}, extreme<false>(t.data(), t.size()));
}
Tensor min(const Tensor& t, const Axes& axes, bool keepdims) {
    return lane_reduce(t, axes, keepdims, "min", true, [](const double* x, std::int64_t n) { return extreme<false>(x, n); });
}
Tensor max(const Tensor& t) {
    require_nonempty(t, "max");
    return Tensor({1}, extreme<true>(t.data(), t.size()));
}
Tensor max(const Tensor& t, const Axes& axes, bool keepdims) {
    return lane_reduce(t, axes, keepdims, "max", true, [](const double* x, std::int64_t n) { return extreme<true>(x, n); });
}

namespace {
template <bool Max>
Tensor arg_along(const Tensor& t, const Axes& axes, bool keepdim, const char* where) {
    if (axes.size() != 1)
        throw ValueError(std::string(where) + ": exactly one axis is required, got " + std::to_string(axes.size()));
    // Indices are returned as doubles, since the result is a tensor of the same element type.
    return lane_reduce(t, axes, keepdim, where, true,
                       [](const double* x, std::int64_t n) { return static_cast<double>(arg_extreme<Max>(x, n)); });
}
}  // namespace

Tensor argmax(const Tensor& t) {
    require_nonempty(t, "argmax");
    return Tensor({1}, static_cast<double>(arg_extreme<true>(t.data(), t.size())));
}
Tensor argmax(const Tensor& t, const Axes& axes, bool keepdim) { return arg_along<true>(t, axes, keepdim, "argmax"); }
Tensor argmin(const Tensor& t) {
    require_nonempty(t, "argmin");
    return Tensor({1}, static_cast<double>(arg_extreme<false>(t.data(), t.size())));
}
Tensor argmin(const Tensor& t, const Axes& axes, bool keepdim) { return arg_along<false>(t, axes, keepdim, "argmin"); }

Tensor l2_norm(const Tensor& t) { return Tensor({1}, std::sqrt(lane_sum(t.data(), t.size(), Square{}))); }

std::pair<Tensor, Tensor> l2_norm(const Tensor& t, std::int64_t axis, bool keepdims) {
    Tensor sq = lane_reduce(t, Axes{axis}, keepdims, "l2_norm", false,
                            [](const double* x, std::int64_t n) { return lane_sum(x, n, Square{}); });
    Tensor norms = Tensor::uninitialized(sq.shape());
    for (std::int64_t i = 0; i < sq.size(); ++i) norms[i] = std::sqrt(sq[i]);
    // The sums of squares go back along with the norms because l2_norm_grad takes them as input.
    return {std::move(norms), std::move(sq)};
}

Tensor l2_norm_grad(const Tensor& x, const Tensor& g, const Tensor& sumsq, std::int64_t axis) {
    const std::int64_t a = wrap_axis(axis, x.ndim(), "l2_norm_grad");
    const Shape& s = x.shape();
    std::int64_t pre = 1, post = 1;
    const std::int64_t len = s[static_cast<std::size_t>(a)];
    for (std::int64_t i = 0; i < a; ++i) pre *= s[static_cast<std::size_t>(i)];
    for (std::int64_t i = a + 1; i < x.ndim(); ++i) post *= s[static_cast<std::size_t>(i)];
    const std::int64_t lanes = pre * post;
    // Only the element counts are compared, so gradients from calls with and without keepdims both
    // fit.
    if (g.size() != lanes || sumsq.size() != lanes)
        throw ValueError("l2_norm_grad: gradient " + shape_str(g.shape()) + " and sums of squares " +
                         shape_str(sumsq.shape()) + " must hold " + std::to_string(lanes) + " elements for input " +
                         shape_str(s) + " along axis " + std::to_string(axis));
    Tensor out = Tensor::uninitialized(s);
    const double* X = x.data();
    const double* G = g.data();
    const double* S = sumsq.data();
    double* O = out.data();
    const std::int64_t per = std::max<std::int64_t>(1, len * post);
    parallel_for(
        pre,
        [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t p = b; p < e; ++p)
                for (std::int64_t j = 0; j < len; ++j)
                    for (std::int64_t q = 0; q < post; ++q) {
                        // Lanes are numbered with the kept axes in order, as lane_reduce numbers
                        // its outputs. For shape [2, 3, 4] and axis 1, element (1, 2, 3) has index
                        // 23 and belongs to lane 7.
                        const std::int64_t lane = p * post + q;
                        const double norm = std::sqrt(S[lane]);
                        const std::int64_t idx = (p * len + j) * post + q;
                        // The derivative of the norm is x / norm: a lane 3, 4 with gradient 1
                        // gives 0.6 and 0.8. An all-zero lane would divide 0 by 0, so its gradient
                        // is set to 0.
                        O[idx] = norm == 0.0 ? 0.0 : G[lane] * X[idx] / norm;
                    }
        },
        (kParallelThreshold + per - 1) / per);
    return out;
}

namespace {
// Sorts each lane along `axis`; writes values or source indices.
Tensor sort_impl(const Tensor& t, std::int64_t axis, bool descending, bool stable, bool indices, const char* where) {
    const std::int64_t a = wrap_axis(axis, t.ndim(), where);
    const std::int64_t nd = t.ndim();
    // Move the axis last, sort contiguous lanes, move it back.
    std::vector<std::int64_t> perm, inverse(static_cast<std::size_t>(nd));
    for (std::int64_t i = 0; i < nd; ++i)
        if (i != a) perm.push_back(i);
    perm.push_back(a);
    // Undoes perm: for three axes sorted along axis 0, perm is 1, 2, 0 and inverse is 2, 0, 1.
    for (std::int64_t i = 0; i < nd; ++i) inverse[static_cast<std::size_t>(perm[static_cast<std::size_t>(i)])] = i;
    const bool moved = a != nd - 1;
    Tensor work = moved ? transpose(t, perm) : Tensor();
    const Tensor& src = moved ? work : t;
    const std::int64_t len = t.shape()[static_cast<std::size_t>(a)];
    const std::int64_t lanes = len ? t.size() / len : 0;
    Tensor out = Tensor::uninitialized(src.shape());
    const double* S = src.data();
    double* O = out.data();
    // Both orders treat NaN as larger than any number, so it comes last when ascending and first
    // when descending. A plain < would not be a valid ordering for the sort with NaN present. For
    // 2, NaN, 1 the indices are 2, 0, 1 ascending and 1, 0, 2 descending.
    auto asc = [](double x, double y) { return x < y || (y != y && x == x); };
    auto desc = [](double x, double y) { return x > y || (x != x && y == y); };
    const std::int64_t per = std::max<std::int64_t>(1, len);
    parallel_for(
        lanes,
        [&](std::int64_t b, std::int64_t e) {
            std::vector<std::int64_t> idx(static_cast<std::size_t>(len));
            for (std::int64_t p = b; p < e; ++p) {
                const double* x = S + p * len;
                // The previous lane left idx sorted, so it is reset; starting from source order is
                // also what makes stable ties keep that order.
                std::iota(idx.begin(), idx.end(), 0);
                // Descending uses its own comparison instead of reversing an ascending result,
                // which would turn the order of equal elements around.
                auto cmp = [&](std::int64_t i, std::int64_t j) { return descending ? desc(x[i], x[j]) : asc(x[i], x[j]); };
                if (stable)
                    std::stable_sort(idx.begin(), idx.end(), cmp);
                else
                    std::sort(idx.begin(), idx.end(), cmp);
                double* o = O + p * len;
                for (std::int64_t j = 0; j < len; ++j)
                    o[j] = indices ? static_cast<double>(idx[static_cast<std::size_t>(j)]) : x[idx[static_cast<std::size_t>(j)]];
            }
        },
        (kParallelThreshold + per - 1) / per);
    return moved ? transpose(out, inverse) : out;
}
}  // namespace

Tensor sort(const Tensor& t, std::int64_t axis, bool descending, bool stable) {
    return sort_impl(t, axis, descending, stable, false, "sort");
}
Tensor argsort(const Tensor& t, std::int64_t axis, bool descending, bool stable) {
    return sort_impl(t, axis, descending, stable, true, "argsort");
}

double trace(const Tensor& t, std::int64_t k) {
    if (t.ndim() != 2) throw ValueError("trace: needs exactly 2 axes, got shape " + shape_str(t.shape()));
    const std::int64_t rows = t.shape()[0], cols = t.shape()[1];
    std::int64_t first, last;
    diagonal_rows(rows, cols, k, first, last);
    double s = 0.0;
    // Row r meets diagonal k at column r + k: with 4 columns, k = 1 and r = 2 the flat index is
    // 11, which is row 2, column 3.
    for (std::int64_t r = first; r < last; ++r) s += t[r * cols + r + k];
    return s;
}

}  // namespace tarvel
