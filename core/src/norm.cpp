/*
 * Normalises data to zero mean and unit variance, then optionally scales it by gamma and shifts it
 * by beta, with statistics taken per channel (batch form) or per trailing block (layer form). The
 * batch form returns the statistics a forward used, and backward must be given those of the same
 * forward; the layer form recomputes them from x. In both, backward returns one gradient per call:
 * k = 0 for x, 1 for gamma, 2 for beta. The batch operator also holds shared state: one mutex
 * covers updates of the running statistics, another the latest saved results.
 */
#include "tarvel/norm.h"

#include <cmath>
#include <vector>

#include "tarvel/errors.h"
#include "tarvel/parallel.h"

namespace tarvel {

namespace {

void check_selector(std::int64_t k, const char* where) {
    if (k < 0 || k > 2)
        throw ValueError(std::string(where) + ": gradient selector must be 0, 1 or 2, got " + std::to_string(k));
}

void check_channels(const Tensor& t, std::int64_t c, const char* what, const char* where) {
    // The match is exact, so [C, 1] is rejected even though it has C elements.
    if (t.shape() != Shape{c})
        throw ValueError(std::string(where) + ": " + what + " must have shape " + shape_str({c}) + ", got " +
                         shape_str(t.shape()));
}

// x viewed as [B, C, inner].
struct ChannelView {
    std::int64_t batch = 0, channels = 0, inner = 1;
    std::int64_t per_channel() const { return batch * inner; }
};

ChannelView channel_view(const Tensor& x, const char* where) {
    if (x.ndim() < 2)
        throw ValueError(std::string(where) + ": input must have at least 2 axes [B, C, ...], got " + shape_str(x.shape()));
    // inner starts at 1, so a [B, C] input has one element per batch entry and channel. For x [8,
    // 3, 5, 5] the view is batch 8, channels 3, inner 25, which makes 200 elements per channel.
    ChannelView v;
    v.batch = x.dim(0);
    v.channels = x.dim(1);
    for (std::int64_t a = 2; a < x.ndim(); ++a) v.inner *= x.dim(a);
    return v;
}

// Calls body(c) for every channel, in parallel for large inputs.
template <class Body>
void for_each_channel(const ChannelView& v, Body&& body) {
    // The loop counts channels but the cost lies in elements, so the choice is made on the element
    // count. The other value, channels + 1, is one that the loop count cannot reach.
    const std::int64_t threshold = v.channels * v.per_channel() >= kParallelThreshold ? 1 : v.channels + 1;
    parallel_for(
        v.channels, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t c = begin; c < end; ++c) body(c);
        },
        threshold);
}

}  // namespace

// ---------------------------------------------------------------- batch normalisation

BatchNormalization::BatchNormalization(bool affine, double momentum, double epsilon, std::string name)
    : affine_(affine), momentum_(momentum), epsilon_(epsilon), name_(std::move(name)) {
    // Written as a negated range test so that NaN, which fails every comparison, is rejected too.
    if (!(momentum >= 0.0 && momentum <= 1.0))
        throw ValueError("_BatchNormalization: momentum must lie in [0, 1], got " + std::to_string(momentum));
    if (!(epsilon >= 0.0))
        throw ValueError("_BatchNormalization: epsilon must be >= 0, got " + std::to_string(epsilon));
}

// Training mode normalises with the statistics of this batch and then blends them into
// running_mean and running_var in place. Otherwise the running statistics are used and left
// unchanged.
BatchNormResult BatchNormalization::forward_saved(const Tensor& gamma, const Tensor& beta, const Tensor& x,
                                                 bool train_mode, Tensor& running_mean, Tensor& running_var) {
    const char* where = "_BatchNormalization._forward";
    const ChannelView v = channel_view(x, where);
    const std::int64_t C = v.channels, n = v.per_channel();
    check_channels(gamma, C, "gamma", where);
    check_channels(beta, C, "beta", where);
    check_channels(running_mean, C, "running mean", where);
    check_channels(running_var, C, "running variance", where);
    // The running tensors are written in place, so passing one of them as gamma, beta or x would
    // change an input of this same call. The test compares the addresses of the Tensor objects.
    const Tensor* reads[] = {&gamma, &beta, &x};
    for (const Tensor* t : reads)
        if (t == &running_mean || t == &running_var)
            throw ValueError(std::string(where) + ": the running statistics must be tensors of their own");
    if (&running_mean == &running_var)
        throw ValueError(std::string(where) + ": running mean and running variance must be different tensors");
    // The mean divides by n. Outside training no such division happens, so an empty batch is
    // accepted.
    if (train_mode && n == 0)
        throw ValueError(std::string(where) + ": training mode needs at least one element per channel");

    Tensor mean(Shape{C}), var(Shape{C});
    if (train_mode) {
        // Two passes per channel: the mean first, then the squared distances from it. The variance
        // divides by n, so {1, 3} gives mean 2 and variance 1.
        for_each_channel(v, [&](std::int64_t c) {
            double s = 0.0;
            for (std::int64_t b = 0; b < v.batch; ++b) {
                // Channel c of batch entry b starts at (b * C + c) * inner: with C = 3 and inner =
                // 25, entry 2 of channel 1 starts at 7 * 25 = 175.
                const double* row = x.data() + (b * C + c) * v.inner;
                for (std::int64_t i = 0; i < v.inner; ++i) s += row[i];
            }
            const double mu = s / static_cast<double>(n);
            double q = 0.0;
            for (std::int64_t b = 0; b < v.batch; ++b) {
                const double* row = x.data() + (b * C + c) * v.inner;
                for (std::int64_t i = 0; i < v.inner; ++i) q += (row[i] - mu) * (row[i] - mu);
            }
            mean[c] = mu;
            var[c] = q / static_cast<double>(n);
        });
    } else {
        // Keeps the update loop of a training forward, which writes mean and variance channel by
        // channel, from running while both are taken.
        const std::lock_guard<std::mutex> lock(running_mutex_);
        mean = running_mean;
        var = running_var;
    }

    Tensor y = Tensor::uninitialized(x.shape());
    for_each_channel(v, [&](std::int64_t c) {
        const double inv = 1.0 / std::sqrt(var[c] + epsilon_);
        // Normalising and the affine step are folded into one multiply and one add. With mean 2,
        // inv 0.5, gamma 3 and beta 1, scale is 1.5 and shift is 1 - 3 = -2, so x = 4 gives 4, the
        // same as (4 - 2) * 0.5 * 3 + 1.
        const double scale = affine_ ? gamma[c] * inv : inv;
        const double shift = (affine_ ? beta[c] : 0.0) - mean[c] * scale;
        for (std::int64_t b = 0; b < v.batch; ++b) {
            const std::int64_t off = (b * C + c) * v.inner;
            const double* src = x.data() + off;
            double* dst = y.data() + off;
            for (std::int64_t i = 0; i < v.inner; ++i) dst[i] = src[i] * scale + shift;
        }
    });

    if (train_mode) {
        const double m = momentum_;
        // The running variance takes the n - 1 estimate, while y above used the one divided by n:
        // for n = 2 the factor is 2. A single element keeps the factor 1, as n - 1 would be zero.
        const double unbias = n > 1 ? static_cast<double>(n) / static_cast<double>(n - 1) : 1.0;
        // Forwards of other threads on this operator update the same statistics.
        const std::lock_guard<std::mutex> lock(running_mutex_);
        for (std::int64_t c = 0; c < C; ++c) {
            // Momentum is the weight of the new batch, not of the history: with m = 0.1, an old
            // mean of 1 and a batch mean of 2 give 0.9 + 0.2 = 1.1.
            running_mean[c] = (1.0 - m) * running_mean[c] + m * mean[c];
            running_var[c] = (1.0 - m) * running_var[c] + m * var[c] * unbias;
        }
        // Raised once per tensor after the last write and still under the lock.
        running_mean.bump_version();
        running_var.bump_version();
    }

    // var and mean are moved from here on and must not be read again. The shared const objects
    // serve both the caller and the members, so a holder keeps its statistics when a later forward
    // replaces the latest ones.
    auto saved_var = std::make_shared<const Tensor>(std::move(var));
    auto saved_opa = std::make_shared<const BatchNormSaved>(BatchNormSaved{std::move(mean), train_mode, epsilon_});
    {
        // Both pointers change under one lock, so they belong to the same forward whenever the
        // mutex is free.
        const std::lock_guard<std::mutex> lock(mutex_);
        latest_var_ = saved_var;
        latest_opa_ = saved_opa;
    }
    return {std::move(y), std::move(saved_opa), std::move(saved_var)};
}

// Each getter locks for itself, so a forward on another thread can fall between two getter calls.
// Callers that need a matching pair should take it from the result of forward_saved.
std::shared_ptr<const Tensor> BatchNormalization::saved_var() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!latest_var_) throw StateError("_BatchNormalization._get_saved_var: no _forward has run yet");
    return latest_var_;
}

std::shared_ptr<const BatchNormSaved> BatchNormalization::saved_opa() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!latest_opa_) throw StateError("_BatchNormalization._get_saved_opa: no _forward has run yet");
    return latest_opa_;
}

// x, gamma and the saved statistics must be those of the forward being differentiated; shapes are
// checked, but values from another forward would go unnoticed.
Tensor BatchNormalization::backward(const Tensor& gamma, const Tensor& beta, const Tensor& x, const Tensor& g,
                                    const BatchNormSaved& saved_opa, const Tensor& saved_var, std::int64_t k) const {
    const char* where = "_BatchNormalization._backward";
    check_selector(k, where);
    const ChannelView v = channel_view(x, where);
    const std::int64_t C = v.channels, n = v.per_channel();
    check_channels(gamma, C, "gamma", where);
    check_channels(beta, C, "beta", where);
    check_channels(saved_opa.mean, C, "saved mean", where);
    check_channels(saved_var, C, "saved variance", where);
    if (g.shape() != x.shape())
        throw ValueError(std::string(where) + ": gradient must have the input shape " + shape_str(x.shape()) + ", got " +
                         shape_str(g.shape()));
    // Taken from the saved record and not from the member, so that it belongs to the same forward
    // as the saved mean.
    const double eps = saved_opa.epsilon;

    if (k != 0) {
        Tensor out(Shape{C}, 0.0);
        // Without the affine step forward ignores gamma and beta, so their gradients are zero.
        if (!affine_) return out;
        for_each_channel(v, [&](std::int64_t c) {
            // The gamma gradient sums g times the normalised input over the channel; the beta
            // gradient sums g alone.
            const double mu = saved_opa.mean[c], inv = 1.0 / std::sqrt(saved_var[c] + eps);
            double s = 0.0;
            for (std::int64_t b = 0; b < v.batch; ++b) {
                const std::int64_t off = (b * C + c) * v.inner;
                const double* gr = g.data() + off;
                const double* xr = x.data() + off;
                if (k == 1)
                    for (std::int64_t i = 0; i < v.inner; ++i) s += gr[i] * (xr[i] - mu) * inv;
                else
                    for (std::int64_t i = 0; i < v.inner; ++i) s += gr[i];
            }
            out[c] = s;
        });
        return out;
    }

    Tensor dx = Tensor::uninitialized(x.shape());
    for_each_channel(v, [&](std::int64_t c) {
        const double mu = saved_opa.mean[c], inv = 1.0 / std::sqrt(saved_var[c] + eps);
        const double scale = (affine_ ? gamma[c] : 1.0) * inv;
        double mg = 0.0, mgx = 0.0;
        // Batch statistics depend on every element of the channel, so their share of the gradient
        // is needed. Running statistics are constants: both means stay 0 and the result is just
        // scale * g. The n > 0 test avoids dividing by zero for an empty batch.
        if (saved_opa.batch_statistics && n > 0) {
            for (std::int64_t b = 0; b < v.batch; ++b) {
                const std::int64_t off = (b * C + c) * v.inner;
                for (std::int64_t i = 0; i < v.inner; ++i) {
                    const double gi = g.data()[off + i];
                    mg += gi;
                    mgx += gi * (x.data()[off + i] - mu) * inv;
                }
            }
            mg /= static_cast<double>(n);
            mgx /= static_cast<double>(n);
        }
        for (std::int64_t b = 0; b < v.batch; ++b) {
            const std::int64_t off = (b * C + c) * v.inner;
            for (std::int64_t i = 0; i < v.inner; ++i) {
                const double xh = (x.data()[off + i] - mu) * inv;
                // Removes the mean of g and its part along the normalised input. For x = {1, 3},
                // epsilon 0 and g = {1, 0}, xh is {-1, 1}, mg is 0.5 and mgx is -0.5, so both
                // results are 0: two elements always normalise to -1 and 1.
                dx.data()[off + i] = scale * (g.data()[off + i] - mg - xh * mgx);
            }
        }
    });
    return dx;
}

// ---------------------------------------------------------------- layer normalisation

namespace {

// x viewed as [rows, block] with the block given by gamma's shape.
struct RowView {
    std::int64_t rows = 0, block = 0;
};

// Finds how gamma covers the end of x. A gamma of several axes must equal the trailing axes one by
// one, while a flat one only needs the element count of some trailing block: for x [2, 3, 4], both
// [3, 4] and [12] give 2 rows of 12.
RowView row_view(const Tensor& gamma, const Tensor& beta, const Tensor& x, const char* where) {
    if (gamma.shape() != beta.shape())
        throw ValueError(std::string(where) + ": gamma " + shape_str(gamma.shape()) + " and beta " +
                         shape_str(beta.shape()) + " must have one shape");
    const std::int64_t m = gamma.size();
    const std::int64_t nd = x.ndim(), gd = gamma.ndim();
    bool ok = false;
    if (gd > 1) {
        // Tested before the loop because nd - gd + a would be negative for an x with fewer axes
        // than gamma.
        ok = nd >= gd;
        for (std::int64_t a = 0; ok && a < gd; ++a) ok = x.dim(nd - gd + a) == gamma.dim(a);
    } else {
        std::int64_t prod = 1;
        // Grows the block from the last axis: for x [2, 3, 4] the products are 4, 12 and 24, so a
        // gamma of 6 elements is refused.
        for (std::int64_t r = 1; r <= nd && !ok; ++r) {
            prod *= x.dim(nd - r);
            ok = prod == m;
        }
    }
    if (!ok)
        throw ValueError(std::string(where) + ": gamma of shape " + shape_str(gamma.shape()) +
                         " matches no trailing block of the input shape " + shape_str(x.shape()));
    RowView v;
    v.block = m;
    // An empty block gives zero rows, so the row loops do nothing and never divide by m.
    v.rows = m > 0 ? x.size() / m : 0;
    return v;
}

template <class Body>
void for_each_row(const RowView& v, Body&& body) {
    // The same choice as in for_each_channel, made on elements while the loop counts rows.
    const std::int64_t threshold = v.rows * v.block >= kParallelThreshold ? 1 : v.rows + 1;
    parallel_for(
        v.rows, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t r = begin; r < end; ++r) body(r);
        },
        threshold);
}

// Returns the reciprocal of the standard deviation, with eps added under the root, since callers
// multiply by it. The variance divides by m: {1, 3} with eps 0 gives mean 2 and inv 1. Forward and
// backward share this so that their statistics agree.
inline void row_stats(const double* x, std::int64_t m, double eps, double& mean, double& inv) {
    double s = 0.0;
    for (std::int64_t i = 0; i < m; ++i) s += x[i];
    mean = s / static_cast<double>(m);
    double q = 0.0;
    for (std::int64_t i = 0; i < m; ++i) q += (x[i] - mean) * (x[i] - mean);
    inv = 1.0 / std::sqrt(q / static_cast<double>(m) + eps);
}

}  // namespace

LayerNormalization::LayerNormalization(bool affine, double epsilon, std::string name)
    : affine_(affine), epsilon_(epsilon), name_(std::move(name)) {
    if (!(epsilon >= 0.0))
        throw ValueError("_LayerNormalization: epsilon must be >= 0, got " + std::to_string(epsilon));
}

// The unnamed flag has no effect, as there are no running statistics to choose between. gamma and
// beta hold one value per position in the block, and all rows share them.
Tensor LayerNormalization::forward(const Tensor& gamma, const Tensor& beta, const Tensor& x, bool) const {
    const RowView v = row_view(gamma, beta, x, "_LayerNormalization._forward");
    Tensor y = Tensor::uninitialized(x.shape());
    const std::int64_t m = v.block;
    for_each_row(v, [&](std::int64_t r) {
        const double* src = x.data() + r * m;
        double* dst = y.data() + r * m;
        double mean, inv;
        row_stats(src, m, epsilon_, mean, inv);
        if (affine_)
            for (std::int64_t i = 0; i < m; ++i) dst[i] = (src[i] - mean) * inv * gamma[i] + beta[i];
        else
            for (std::int64_t i = 0; i < m; ++i) dst[i] = (src[i] - mean) * inv;
    });
    return y;
}

Tensor LayerNormalization::backward(const Tensor& gamma, const Tensor& beta, const Tensor& x, const Tensor& g,
                                    std::int64_t k) const {
    const char* where = "_LayerNormalization._backward";
    check_selector(k, where);
    const RowView v = row_view(gamma, beta, x, where);
    if (g.shape() != x.shape())
        throw ValueError(std::string(where) + ": gradient must have the input shape " + shape_str(x.shape()) + ", got " +
                         shape_str(g.shape()));
    const std::int64_t m = v.block;
    if (k != 0) {
        Tensor out(k == 1 ? gamma.shape() : beta.shape(), 0.0);
        if (!affine_) return out;
        // Rows are taken one after another because they all add into the same out; running them in
        // parallel would make threads write the same elements.
        for (std::int64_t r = 0; r < v.rows; ++r) {
            const double* gr = g.data() + r * m;
            if (k == 2) {
                for (std::int64_t i = 0; i < m; ++i) out[i] += gr[i];
            } else {
                const double* xr = x.data() + r * m;
                double mean, inv;
                row_stats(xr, m, epsilon_, mean, inv);
                for (std::int64_t i = 0; i < m; ++i) out[i] += gr[i] * (xr[i] - mean) * inv;
            }
        }
        return out;
    }
    Tensor dx = Tensor::uninitialized(x.shape());
    // Here each row writes only its own part of dx, so rows can run in parallel.
    for_each_row(v, [&](std::int64_t r) {
        const double* xr = x.data() + r * m;
        const double* gr = g.data() + r * m;
        double* dr = dx.data() + r * m;
        double mean, inv;
        row_stats(xr, m, epsilon_, mean, inv);
        double mg = 0.0, mgx = 0.0;
        for (std::int64_t i = 0; i < m; ++i) {
            // gamma differs from position to position, so it must multiply g before the means are
            // taken; the batch form can apply its single gamma per channel at the end. With gamma
            // {2, 1} and g {1, 1}, mg is 1.5.
            const double gh = affine_ ? gr[i] * gamma[i] : gr[i];
            mg += gh;
            mgx += gh * (xr[i] - mean) * inv;
        }
        mg /= static_cast<double>(m);
        mgx /= static_cast<double>(m);
        for (std::int64_t i = 0; i < m; ++i) {
            const double gh = affine_ ? gr[i] * gamma[i] : gr[i];
            // The same projection as in the batch form, always applied because the statistics come
            // from the row itself.
            dr[i] = inv * (gh - mg - (xr[i] - mean) * inv * mgx);
        }
    });
    return dx;
}

}  // namespace tarvel
