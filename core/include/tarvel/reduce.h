#pragma once
// Reductions, sorting and trace. Whole-tensor reductions give shape [1]. Along `axes` (any order,
// negatives counted from the end, distinct, not empty) the reduced axes are removed, or kept with
// length 1 when keepdims is true; a result without axes has shape [1].
// Sums use a fixed block decomposition, so results do not depend on the thread count.
#include <cstdint>
#include <utility>
#include <vector>

#include "tarvel/tensor.h"

namespace tarvel {

using Axes = std::vector<std::int64_t>;

Tensor sum(const Tensor& t);
Tensor sum(const Tensor& t, const Axes& axes, bool keepdims = false);
Tensor mean(const Tensor& t);
Tensor mean(const Tensor& t, const Axes& axes, bool keepdims = false);
// Divisor n - 1 when unbiased, else n; NaN when the divisor is 0.
Tensor var(const Tensor& t, bool unbiased = true);
Tensor var(const Tensor& t, const Axes& axes, bool keepdims = false, bool unbiased = true);
Tensor std(const Tensor& t, bool unbiased = true);
Tensor std(const Tensor& t, const Axes& axes, bool keepdims = false, bool unbiased = true);
// The mean of the two middle values for an even count; NaN when the slice holds a NaN. Empty: ValueError.
Tensor median(const Tensor& t);
Tensor median(const Tensor& t, const Axes& axes, bool keepdims = false);
// NaN propagates. Empty: ValueError.
Tensor min(const Tensor& t);
Tensor min(const Tensor& t, const Axes& axes, bool keepdims = false);
Tensor max(const Tensor& t);
Tensor max(const Tensor& t, const Axes& axes, bool keepdims = false);
// First occurrence wins; NaN counts as the extreme. Over all elements: the flat index, shape [1].
// Along axes: exactly one axis. Empty: ValueError.
Tensor argmax(const Tensor& t);
Tensor argmax(const Tensor& t, const Axes& axes, bool keepdim = false);
Tensor argmin(const Tensor& t);
Tensor argmin(const Tensor& t, const Axes& axes, bool keepdim = false);

// sqrt(sum of squares) over all elements, shape [1].
Tensor l2_norm(const Tensor& t);
// (norms, sums of squares) along one axis, both reduced or both keep-dims.
std::pair<Tensor, Tensor> l2_norm(const Tensor& t, std::int64_t axis, bool keepdims);
// g * x / norm spread along axis (0 where the norm is 0); g and sumsq in reduced or keep-dims form.
Tensor l2_norm_grad(const Tensor& x, const Tensor& g, const Tensor& sumsq, std::int64_t axis);

// NaN sorts as larger than every number: last ascending, first descending. Stable keeps input order of ties.
Tensor sort(const Tensor& t, std::int64_t axis, bool descending = false, bool stable = true);
Tensor argsort(const Tensor& t, std::int64_t axis, bool descending = false, bool stable = true);

// Sum of diagonal k of a 2-D tensor (0 when it lies outside). Other ranks: ValueError.
double trace(const Tensor& t, std::int64_t k = 0);

// The deterministic blocked sum of n contiguous values (the kernel behind every sum).
double blocked_sum(const double* x, std::int64_t n);

}  // namespace tarvel
