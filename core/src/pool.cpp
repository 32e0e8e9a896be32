/*
 * Pools [B, C, L] or [B, C, H, W] tensors by maximum or mean and carries gradients back to the
 * input. Both kinds derive their axis geometry from the shape, clip each window to the real input
 * and work plane by plane, one plane being one batch and channel pair. A forward pass leaves
 * behind what the backward pass needs: the winning positions for the maximum, the input shape for
 * the mean. That remembered state is guarded by a mutex, while the loops run outside the lock on
 * local data.
 */
#include "tarvel/pool.h"

#include <cmath>
#include <limits>

#include "tarvel/conv.h"
#include "tarvel/errors.h"
#include "tarvel/parallel.h"

namespace tarvel {

namespace {

// Geometry of the pooled axes; a 1-D pool has a trivial second axis.
struct PoolGeometry {
    // A 1-D pool gives w an extent of one, so the same nested loops serve both ranks.
    AxisGeometry h, w;
    std::int64_t planes = 0;  // B * C
};

PoolGeometry pool_geometry(const PoolSettings& s, std::size_t spatial, const Shape& in, const char* where) {
    // Must come first: the lines below index in[2], and in[3] for two spatial axes, without
    // further checks.
    if (in.size() != spatial + 2)
        throw ValueError(std::string(where) + ": input must have " + std::to_string(spatial + 2) + " axes (" +
                         (spatial == 1 ? "[B, C, L]" : "[B, C, H, W]") + "), got " + shape_str(in));
    const ConvPadding pad = s.same ? ConvPadding::same() : ConvPadding::valid();
    PoolGeometry g;
    g.planes = in[0] * in[1];
    g.h = conv_axis(in[2], s.kernel[0], s.stride[0], 1, pad, 0, where);
    g.w = spatial == 2 ? conv_axis(in[3], s.kernel[1], s.stride[1], 1, pad, 1, where) : AxisGeometry{1, 1, 1, 1, 1, 0};
    return g;
}

// Window [lo, hi) of real positions for output position o along one axis.
inline void window(const AxisGeometry& g, std::int64_t o, std::int64_t& lo, std::int64_t& hi) {
    // Padding is never read, only cut off. With image 5, kernel 3, stride 2 and pad_before 1,
    // output 0 starts at -1 and covers [0, 2), output 1 covers [1, 4), and output 2 starts at 3
    // and covers [3, 5).
    const std::int64_t start = o * g.stride - g.pad_before;
    lo = start < 0 ? 0 : start;
    // Compares the kernel with the space left instead of testing start + kernel > image, since
    // that sum could overflow for a huge kernel.
    hi = g.kernel > g.image - start ? g.image : start + g.kernel;
}

// Calls body once per plane index, possibly from several threads, so a body may write only to its
// own plane.
template <class Body>
void for_each_plane(const PoolGeometry& g, Body&& body) {
    // In double: a huge kernel over an empty input would overflow int64.
    const double work = static_cast<double>(g.planes) * static_cast<double>(g.h.out) * static_cast<double>(g.w.out) *
                        static_cast<double>(g.h.kernel) * static_cast<double>(g.w.kernel);
    // The choice depends on total work, not on the number of planes: a few large planes are worth
    // splitting, many tiny ones are not. planes + 1 is a threshold the plane count cannot reach.
    const std::int64_t threshold = work >= static_cast<double>(kParallelThreshold) ? 1 : g.planes + 1;
    parallel_for(
        g.planes, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t p = begin; p < end; ++p) body(p);
        },
        threshold);
}

}  // namespace

// The vectors are moved into s_ first, so the checks read s_ and not the emptied argument. Entries
// of at least 1 mean that windows advance and cover at least one position before clipping.
PoolBase::PoolBase(PoolSettings settings, std::size_t spatial, std::string name, const char* where)
    : s_(std::move(settings)), spatial_(spatial), name_(std::move(name)) {
    auto check = [&](const std::vector<std::int64_t>& v, const char* what) {
        if (v.size() != spatial)
            throw ValueError(std::string(where) + ": " + what + " needs " + std::to_string(spatial) + " entries, got " +
                             std::to_string(v.size()));
        for (const auto e : v)
            if (e < 1) throw ValueError(std::string(where) + ": " + what + " entries must be >= 1, got " + std::to_string(e));
    };
    check(s_.kernel, "kernel");
    check(s_.stride, "stride");
}

// Batch and channel counts pass through unchanged; only the spatial axes are recomputed.
Shape PoolBase::output_shape(const Shape& input, const char* where) const {
    const PoolGeometry g = pool_geometry(s_, spatial_, input, where);
    Shape out{input[0], input[1], g.h.out};
    if (spatial_ == 2) out.push_back(g.w.out);
    return out;
}

// ---------------------------------------------------------------- max pooling

MaxPool::MaxPool(PoolSettings settings, std::size_t spatial, std::string name)
    : PoolBase(std::move(settings), spatial, std::move(name), spatial == 1 ? "_MaxPool1D" : "_MaxPool2D") {}

// Besides the maxima, it records where in its input plane each one was found. Each call builds a
// new record, so a record held from an earlier call is not altered by a later one.
MaxPoolResult MaxPool::forward_recorded(const Tensor& x) {
    const char* where = spatial_ == 1 ? "_MaxPool1D._forward" : "_MaxPool2D._forward";
    const PoolGeometry g = pool_geometry(s_, spatial_, x.shape(), where);
    Tensor y = Tensor::uninitialized(output_shape(x.shape(), where));
    const std::int64_t in_plane = g.h.image * g.w.image, out_plane = g.h.out * g.w.out;
    // Positions are stored as 32-bit offsets within a plane, which takes half the memory of 64-bit
    // ones but limits the plane size. The number of planes is not limited by this.
    if (in_plane > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        throw ValueError(std::string(where) + ": a plane of " + std::to_string(in_plane) + " elements is too large");
    auto record = std::make_shared<MaxPoolIndices>();
    record->input_shape = x.shape();
    record->output_shape = y.shape();
    record->in_plane = in_plane;
    record->out_plane = out_plane;
    record->at.resize(static_cast<std::size_t>(y.size()));
    const double* xd = x.data();
    double* yd = y.data();
    std::uint32_t* id = record->at.data();
    for_each_plane(g, [&](std::int64_t p) {
        const double* src = xd + p * in_plane;
        for (std::int64_t oh = 0; oh < g.h.out; ++oh) {
            std::int64_t h0, h1;
            window(g.h, oh, h0, h1);
            for (std::int64_t ow = 0; ow < g.w.out; ++ow) {
                std::int64_t w0, w1;
                window(g.w, ow, w0, w1);
                double best = -std::numeric_limits<double>::infinity();
                // -1 means nothing has been taken yet. It makes the first element win
                // unconditionally; otherwise a window holding only -infinity would never exceed
                // best and would end without a position.
                std::int64_t at = -1;
                for (std::int64_t i = h0; i < h1; ++i)
                    for (std::int64_t j = w0; j < w1; ++j) {
                        const double v = src[i * g.w.image + j];
                        // First maximum wins ties; the first NaN wins outright.
                        if (at < 0 || (!std::isnan(best) && (v > best || std::isnan(v)))) {
                            best = v;
                            at = i * g.w.image + j;
                        }
                    }
                const std::int64_t o = p * out_plane + oh * g.w.out + ow;
                yd[o] = best;
                id[o] = static_cast<std::uint32_t>(at);
            }
        }
    });
    {
        // The lock covers only the pointer swap. With concurrent calls the last to arrive here
        // becomes the latest, while each caller still gets its own record.
        std::lock_guard<std::mutex> lock(mutex_);
        latest_ = record;
    }
    return {std::move(y), std::move(record)};
}

// Returns a shared pointer copied under the lock, so the record stays alive for the caller even
// after another forward pass replaces it.
std::shared_ptr<const MaxPoolIndices> MaxPool::indices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!latest_)
        throw StateError(std::string(spatial_ == 1 ? "_MaxPool1D" : "_MaxPool2D") +
                         "._get_maxpooling_indice: no _forward has run yet");
    return latest_;
}

// Works from the record passed in, not from latest_, so a gradient can be matched to any earlier
// forward pass. Input elements that won no window keep a zero gradient.
Tensor MaxPool::backward(const Tensor& g, const MaxPoolIndices& record) const {
    const char* where = spatial_ == 1 ? "_MaxPool1D._backward" : "_MaxPool2D._backward";
    if (record.input_shape.size() != spatial_ + 2)
        throw ValueError(std::string(where) + ": the index record belongs to a " +
                         std::to_string(record.input_shape.size() - 2) + "-D pooling");
    if (g.shape() != record.output_shape)
        throw ValueError(std::string(where) + ": gradient must have the output shape " +
                         shape_str(record.output_shape) + ", got " + shape_str(g.shape()));
    const std::uint32_t* id = record.at.data();
    Tensor dx(record.input_shape, 0.0);
    const double* gd = g.data();
    double* dd = dx.data();
    // Division picks the plane, then the recorded offset is added: with out_plane 4, in_plane 16,
    // i = 6 and id 5 the target is 1 * 16 + 5 = 21. It must add, because overlapping windows can
    // share one maximum.
    for (std::int64_t i = 0; i < g.size(); ++i) dd[i / record.out_plane * record.in_plane + id[i]] += gd[i];
    return dx;
}

// Turns per-plane offsets into positions in the whole flattened input, using the same formula as
// backward.
Tensor MaxPoolIndices::flat_indices() const {
    Tensor flat = Tensor::uninitialized(output_shape);
    double* f = flat.data();
    for (std::int64_t i = 0; i < flat.size(); ++i)
        f[i] = static_cast<double>(i / out_plane * in_plane + at[static_cast<std::size_t>(i)]);
    return flat;
}

// ---------------------------------------------------------------- average pooling

AvgPool::AvgPool(PoolSettings settings, std::size_t spatial, std::string name)
    : PoolBase(std::move(settings), spatial, std::move(name), spatial == 1 ? "_AvgPool1D" : "_AvgPool2D") {}

// Each mean is taken over the real positions in the window, so padding does not pull edge values
// towards zero.
Tensor AvgPool::forward(const Tensor& x) {
    const char* where = spatial_ == 1 ? "_AvgPool1D._forward" : "_AvgPool2D._forward";
    const PoolGeometry g = pool_geometry(s_, spatial_, x.shape(), where);
    Tensor y = Tensor::uninitialized(output_shape(x.shape(), where));
    const std::int64_t in_plane = g.h.image * g.w.image, out_plane = g.h.out * g.w.out;
    const double* xd = x.data();
    double* yd = y.data();
    for_each_plane(g, [&](std::int64_t p) {
        const double* src = xd + p * in_plane;
        for (std::int64_t oh = 0; oh < g.h.out; ++oh) {
            std::int64_t h0, h1;
            window(g.h, oh, h0, h1);
            for (std::int64_t ow = 0; ow < g.w.out; ++ow) {
                std::int64_t w0, w1;
                window(g.w, ow, w0, w1);
                double s = 0.0;
                for (std::int64_t i = h0; i < h1; ++i)
                    for (std::int64_t j = w0; j < w1; ++j) s += src[i * g.w.image + j];
                // The divisor is the clipped size: a 3 x 3 window with one row cut off divides by
                // 6, not 9.
                yd[p * out_plane + oh * g.w.out + ow] = s / static_cast<double>((h1 - h0) * (w1 - w0));
            }
        }
    });
    // Stored only once the result is complete, so a call that throws earlier leaves the previous
    // shape in place.
    std::lock_guard<std::mutex> lock(mutex_);
    latest_input_ = x.shape();
    has_forward_ = true;
    return y;
}

// Spreads each output gradient evenly over its window. The input shape has to be given because the
// output shape does not determine it: with kernel 2, stride 2 and no padding, lengths 4 and 5 both
// give 2 outputs.
Tensor AvgPool::backward(const Tensor& g, const Shape& input_shape) const {
    const char* where = spatial_ == 1 ? "_AvgPool1D._backward" : "_AvgPool2D._backward";
    // Called for its checks alone, before the geometry multiplies these caller-supplied
    // dimensions; the result is dropped.
    checked_numel(input_shape, where);
    const PoolGeometry geo = pool_geometry(s_, spatial_, input_shape, where);
    const Shape out = output_shape(input_shape, where);
    if (g.shape() != out)
        throw ValueError(std::string(where) + ": gradient must have the output shape " + shape_str(out) + " of input " +
                         shape_str(input_shape) + ", got " + shape_str(g.shape()));
    Tensor dx(input_shape, 0.0);
    const std::int64_t in_plane = geo.h.image * geo.w.image, out_plane = geo.h.out * geo.w.out;
    const double* gd = g.data();
    double* dd = dx.data();
    for_each_plane(geo, [&](std::int64_t p) {
        double* dst = dd + p * in_plane;
        for (std::int64_t oh = 0; oh < geo.h.out; ++oh) {
            std::int64_t h0, h1;
            window(geo.h, oh, h0, h1);
            for (std::int64_t ow = 0; ow < geo.w.out; ++ow) {
                std::int64_t w0, w1;
                window(geo.w, ow, w0, w1);
                // Has to use the same clipped count as forward, or the gradient would be wrong at
                // padded edges.
                const double v = gd[p * out_plane + oh * geo.w.out + ow] / static_cast<double>((h1 - h0) * (w1 - w0));
                for (std::int64_t i = h0; i < h1; ++i)
                    for (std::int64_t j = w0; j < w1; ++j) dst[i * geo.w.image + j] += v;
            }
        }
    });
    return dx;
}

// Copies the remembered shape under the lock and releases it before the actual work, so a long
// backward pass does not hold up other threads.
Tensor AvgPool::backward(const Tensor& g) const {
    Shape input;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!has_forward_)
            throw StateError(std::string(spatial_ == 1 ? "_AvgPool1D" : "_AvgPool2D") +
                             "._backward: no _forward has run yet and no input_shape was given");
        input = latest_input_;
    }
    return backward(g, input);
}

}  // namespace tarvel
