/*
 * Computes a scalar loss between a target and an output, and its gradient with respect to the
 * output, for a kind chosen by name at construction. value and delta both run check first, and
 * their indexing relies on the shapes and class indices it has accepted. Each kind must use the
 * same divisor in both methods: elements for the squared and binary losses, rows for the two other
 * cross entropies, target positions for nll_loss.
 */
#include "tarvel/loss.h"

#include <algorithm>
#include <cmath>

#include "tarvel/errors.h"
#include "tarvel/parallel.h"

namespace tarvel {

namespace {

struct KindName {
    LossKind kind;
    const char* name;
};
// A new kind needs a row here, its name in the error text below, and a case in both switches:
// without one, value would return 0 and delta would return uninitialised elements.
constexpr KindName kKinds[] = {
    {LossKind::MeanSquaredError, "mean_squared_error"},
    {LossKind::CategoricalCrossEntropy, "categorical_cross_entropy"},
    {LossKind::SoftCrossEntropy, "soft_cross_entropy"},
    {LossKind::BinaryCrossEntropy, "binary_cross_entropy"},
    {LossKind::NllLoss, "nll_loss"},
};

LossKind kind_from_string(const std::string& kind) {
    for (const auto& k : kKinds)
        if (kind == k.name) return k.kind;
    throw ValueError("getLoss: unknown loss kind '" + kind +
                     "' (expected mean_squared_error, categorical_cross_entropy, soft_cross_entropy, "
                     "binary_cross_entropy or nll_loss)");
}

// Keeps log(x), log(1 - x) and the division by x * (1 - x) finite at outputs of exactly 0 or 1. A
// NaN passes through unchanged.
inline double clip(double v) { return std::min(std::max(v, kLossEpsilon), 1.0 - kLossEpsilon); }

// Lets [4, 1] and [4] compare as equal; the order of the remaining axes still counts.
Shape without_unit_axes(const Shape& s) {
    Shape out;
    for (const auto d : s)
        if (d != 1) out.push_back(d);
    return out;
}

// Rows and columns of a [N, C] or [C] output.
struct Rows {
    std::int64_t n, c;
};
// A 1-D output is one row, so its loss is divided by 1 and not by C.
Rows rows_of(const Tensor& o) { return o.ndim() == 1 ? Rows{1, o.shape()[0]} : Rows{o.shape()[0], o.shape()[1]}; }

// Sum of a flat array in fixed blocks, so the result does not depend on the thread count.
template <class Fn>
double blocked_sum(std::int64_t n, Fn term) {
    constexpr std::int64_t kBlock = 4096;
    // Rounds up: n = 10000 gives 3 blocks of 4096, 4096 and 1808 terms. Block edges depend on n
    // alone, and the partial sums are added in block order.
    const std::int64_t blocks = (n + kBlock - 1) / kBlock;
    if (blocks <= 1) {
        double s = 0.0;
        for (std::int64_t i = 0; i < n; ++i) s += term(i);
        return s;
    }
    Buffer partial(static_cast<std::size_t>(blocks));
    parallel_for(blocks, [&](std::int64_t b0, std::int64_t b1) {
        for (std::int64_t b = b0; b < b1; ++b) {
            double s = 0.0;
            const std::int64_t e = std::min(n, (b + 1) * kBlock);
            for (std::int64_t i = b * kBlock; i < e; ++i) s += term(i);
            partial[static_cast<std::size_t>(b)] = s;
        }
    }, kParallelThreshold / kBlock);
    double s = 0.0;
    for (const double p : partial) s += p;
    return s;
}

// logsumexp of one row, stable.
double logsumexp(const double* row, std::int64_t c) {
    // Subtracting the maximum keeps each exponent at or below 0, so exp cannot overflow: {1000,
    // 1000} gives 1000 + log(2). Reading row[0] needs c >= 1, which holds because check rejects
    // empty outputs.
    double m = row[0];
    for (std::int64_t j = 1; j < c; ++j) m = std::max(m, row[j]);
    // With an infinite maximum, row[j] - m would be infinity minus infinity, a NaN, so the maximum
    // itself is returned.
    if (std::isinf(m)) return m;
    double s = 0.0;
    for (std::int64_t j = 0; j < c; ++j) s += std::exp(row[j] - m);
    return m + std::log(s);
}

}  // namespace

Loss::Loss(const std::string& kind) : kind_(kind_from_string(kind)), name_(kind) {}

void Loss::check(const Tensor& target, const Tensor& output, const char* where) const {
    // Comes first because later code divides by the element, row or position count.
    if (output.size() == 0) throw ValueError(std::string(where) + ": the output is empty");
    if (kind_ == LossKind::NllLoss) {
        if (output.ndim() < 2)
            throw ValueError(std::string(where) + ": nll_loss needs an output [N, C, ...] of at least 2 axes, got " +
                             shape_str(output.shape()));
        // The target has one entry for each position left when the class axis is removed: output
        // [4, 10, 1] expects [4, 1] and also takes [4].
        Shape expected = output.shape();
        expected.erase(expected.begin() + 1);
        if (without_unit_axes(target.shape()) != without_unit_axes(expected))
            throw ValueError(std::string(where) + ": target " + shape_str(target.shape()) +
                             " does not match the class positions " + shape_str(expected) + " of output " +
                             shape_str(output.shape()));
        const double classes = static_cast<double>(output.shape()[1]);
        const double* td = target.data();
        for (std::int64_t i = 0; i < target.size(); ++i) {
            const double v = td[i];
            // Class indices are stored as doubles and later cast to integers. Infinity equals its
            // own floor, so the finiteness test is needed as well.
            if (!std::isfinite(v) || v != std::floor(v))
                throw ValueError(std::string(where) + ": target " + std::to_string(v) + " is not a whole class index");
            if (v < 0.0 || v >= classes)
                throw IndexError(std::string(where) + ": class index " + std::to_string(static_cast<long long>(v)) +
                                 " out of range for " + std::to_string(output.shape()[1]) + " classes");
        }
        return;
    }
    if (target.shape() != output.shape())
        throw ValueError(std::string(where) + ": target " + shape_str(target.shape()) + " and output " +
                         shape_str(output.shape()) + " must have one shape");
    // rows_of looks at the first two axes only, so further axes would be left out of the row
    // count.
    if ((kind_ == LossKind::CategoricalCrossEntropy || kind_ == LossKind::SoftCrossEntropy) && output.ndim() > 2)
        throw ValueError(std::string(where) + ": " + name_ + " takes an output [N, C] or [C], got " +
                         shape_str(output.shape()));
}

Tensor Loss::value(const Tensor& target, const Tensor& output) const {
    const char* where = "loss_value";
    check(target, output, where);
    const double* t = target.data();
    const double* o = output.data();
    const std::int64_t n = output.size();
    double v = 0.0;
    switch (kind_) {
        case LossKind::MeanSquaredError:
            v = blocked_sum(n, [&](std::int64_t i) { const double d = o[i] - t[i]; return d * d; }) / static_cast<double>(n);
            break;
        case LossKind::BinaryCrossEntropy:
            v = blocked_sum(n, [&](std::int64_t i) {
                    const double x = clip(o[i]);
                    return -(t[i] * std::log(x) + (1.0 - t[i]) * std::log(1.0 - x));
                }) / static_cast<double>(n);
            break;
        case LossKind::CategoricalCrossEntropy: {
            const Rows r = rows_of(output);
            // The sum runs over all elements but is divided by rows: output [2, 3] adds 6 terms
            // and divides by 2. The floor keeps log finite for a zero probability.
            v = blocked_sum(n, [&](std::int64_t i) { return -t[i] * std::log(std::max(o[i], kLossEpsilon)); }) /
                static_cast<double>(r.n);
            break;
        }
        case LossKind::SoftCrossEntropy: {
            const Rows r = rows_of(output);
            // The output holds raw scores here: lse - orow[j] is the negative log of the softmax,
            // computed without forming the probabilities.
            v = blocked_sum(r.n, [&](std::int64_t row) {
                    const double* orow = o + row * r.c;
                    const double* trow = t + row * r.c;
                    const double lse = logsumexp(orow, r.c);
                    double s = 0.0;
                    for (std::int64_t j = 0; j < r.c; ++j) s += trow[j] * (lse - orow[j]);
                    return s;
                }) / static_cast<double>(r.n);
            break;
        }
        case LossKind::NllLoss: {
            const std::int64_t classes = output.shape()[1];
            // Number of positions behind the class axis. For output [2, 3, 4] it is 4; p = 5 then
            // means batch 1, position 1, and class 2 reads element (1 * 3 + 2) * 4 + 1 = 21.
            const std::int64_t inner = n / (output.shape()[0] * classes);
            const std::int64_t m = target.size();
            // No log is taken: the picked entries are averaged and negated, so the output should
            // already hold log probabilities.
            v = -blocked_sum(m, [&](std::int64_t p) {
                    const std::int64_t batch = p / inner, pos = p % inner;
                    return o[(batch * classes + static_cast<std::int64_t>(t[p])) * inner + pos];
                }) / static_cast<double>(m);
            break;
        }
    }
    return Tensor(Shape{1}, v);
}

// g is the gradient arriving at the scalar loss and multiplies every term. The result has the
// shape of the output; no gradient is formed for the target.
Tensor Loss::delta(const Tensor& target, const Tensor& output, double g) const {
    const char* where = "loss_delta";
    check(target, output, where);
    const double* t = target.data();
    const double* o = output.data();
    const std::int64_t n = output.size();
    Tensor d = Tensor::uninitialized(output.shape());
    double* dd = d.data();
    switch (kind_) {
        case LossKind::MeanSquaredError: {
            // For o = {1, 3}, t = {0, 1} and g = 1 the factor is 2 / 2 = 1, giving {1, 2}.
            const double f = 2.0 * g / static_cast<double>(n);
            parallel_for(n, [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t i = b; i < e; ++i) dd[i] = f * (o[i] - t[i]);
            });
            break;
        }
        case LossKind::BinaryCrossEntropy: {
            const double f = g / static_cast<double>(n);
            parallel_for(n, [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t i = b; i < e; ++i) {
                    // The same clip as in value, so an output of exactly 0 or 1 gets a large but
                    // finite gradient. For o = 0.8 and t = 1 the quotient is -0.2 / 0.16 = -1.25.
                    const double x = clip(o[i]);
                    dd[i] = f * (x - t[i]) / (x * (1.0 - x));
                }
            });
            break;
        }
        case LossKind::CategoricalCrossEntropy: {
            // With respect to the probabilities: the softmax in front of this loss adds its own Jacobian.
            const double f = -g / static_cast<double>(rows_of(output).n);
            parallel_for(n, [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t i = b; i < e; ++i) dd[i] = f * t[i] / std::max(o[i], kLossEpsilon);
            });
            break;
        }
        case LossKind::SoftCrossEntropy: {
            const Rows r = rows_of(output);
            const double f = g / static_cast<double>(r.n);
            parallel_for(r.n, [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t row = b; row < e; ++row) {
                    const double* orow = o + row * r.c;
                    const double* trow = t + row * r.c;
                    double* drow = dd + row * r.c;
                    const double lse = logsumexp(orow, r.c);
                    // The derivative of the log-sum-exp term carries the sum of the row's targets.
                    // Keeping it makes the gradient right for targets that do not add up to 1;
                    // when they do, it reduces to softmax minus target.
                    double tsum = 0.0;
                    for (std::int64_t j = 0; j < r.c; ++j) tsum += trow[j];
                    for (std::int64_t j = 0; j < r.c; ++j) drow[j] = f * (std::exp(orow[j] - lse) * tsum - trow[j]);
                }
            }, kParallelThreshold / std::max<std::int64_t>(r.c, 1) + 1);
            break;
        }
        case LossKind::NllLoss: {
            // Just one class per position is written below, so the other elements need their zeros
            // first.
            std::fill(dd, dd + n, 0.0);
            const std::int64_t classes = output.shape()[1];
            const std::int64_t inner = n / (output.shape()[0] * classes);
            const std::int64_t m = target.size();
            const double f = -g / static_cast<double>(m);
            for (std::int64_t p = 0; p < m; ++p) {
                const std::int64_t batch = p / inner, pos = p % inner;
                // Each p has its own batch and position, so no element is hit twice and plain
                // assignment is enough.
                dd[(batch * classes + static_cast<std::int64_t>(t[p])) * inner + pos] = f;
            }
            break;
        }
    }
    return d;
}

}  // namespace tarvel
