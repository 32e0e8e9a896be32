#include "tarvel/conv.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "tarvel/blas.h"
#include "tarvel/checked.h"
#include "tarvel/errors.h"
#include "tarvel/im2col.h"
#include "tarvel/parallel.h"

namespace tarvel {

namespace {

std::string axis_msg(const char* where, std::size_t axis) {
    return std::string(where) + ": spatial axis " + std::to_string(axis);
}

// One convolution problem in the column layout: per batch element and group,
// col [K, N] where K = channels_col * kh * kw and N = gh.out * gw.out.
struct Plan {
    std::int64_t batch = 0, group = 1;
    std::int64_t c_image = 0;  // channels of the image side (conv: input, transposed: output), all groups
    std::int64_t c_other = 0;  // channels of the column side (conv: output, transposed: input), all groups
    AxisGeometry gh, gw;
    std::int64_t cig() const { return c_image / group; }
    std::int64_t cog() const { return c_other / group; }
    std::int64_t image_plane() const { return gh.image * gw.image; }
    std::int64_t n() const { return gh.out * gw.out; }
    std::int64_t k() const { return cig() * gh.kernel * gw.kernel; }
    // A 1x1 kernel with stride 1 and no padding: the image itself is the column matrix.
    bool direct() const {
        return gh.kernel == 1 && gw.kernel == 1 && gh.stride == 1 && gw.stride == 1 && gh.pad_before == 0 &&
               gw.pad_before == 0 && gh.image == gh.out && gw.image == gw.out;
    }
    // In double: only compared with a threshold, and the product may exceed int64 for an empty batch.
    double work() const {
        return static_cast<double>(batch) * static_cast<double>(c_other) * static_cast<double>(n()) *
               static_cast<double>(k());
    }
};

// The matrix sizes of a plan reach cblas_dgemm as int, and the column buffer holds k * n doubles.
void check_plan_sizes(const Plan& p, std::int64_t rows_per_group, const char* where) {
    constexpr std::int64_t kMaxBlas = 2147483647;
    const std::int64_t n = checked_mul(p.gh.out, p.gw.out, where, "the output plane");
    const std::int64_t k = checked_mul(checked_mul(p.cig(), p.gh.kernel, where, "the column height"), p.gw.kernel,
                                       where, "the column height");
    checked_mul(k, n, where, "the column buffer");
    if (n > kMaxBlas || k > kMaxBlas || p.cog() > kMaxBlas || rows_per_group > kMaxBlas)
        throw ValueError(std::string(where) + ": the matrices of this convolution exceed 2^31 - 1 rows or columns");
}

inline int ld(std::int64_t v) { return static_cast<int>(std::max<std::int64_t>(v, 1)); }

// Threads for a batch loop over `count` items: one per grain of multiply-adds of the whole plan.
int team_size(const Plan& p, std::int64_t count) {
    const double work = p.work();
    if (count < 2 || work < 2.0 * static_cast<double>(workpool::kMultiplyAddGrain)) return 1;
    const int threads = blas::threads_for(static_cast<std::uint64_t>(std::min(work, 1e18)));
    return static_cast<int>(std::min<std::int64_t>(threads, count));
}

// Runs body(b, scratch, slot) for each batch element, in parallel over the batch when the work is large; the
// pool hands out one element at a time, so a descheduled thread holds back one element only. Scratch buffers
// are allocated before any thread starts.
template <class Body>
void for_each_batch(const Plan& p, std::int64_t scratch_size, Body&& body, std::int64_t count = -1) {
    if (count < 0) count = p.batch;
    const int threads = team_size(p, count);
    if (count == 0) return;
    std::vector<Buffer> scratch(static_cast<std::size_t>(threads));
    for (auto& s : scratch) s.resize(static_cast<std::size_t>(scratch_size));
    workpool::parallel_slots(static_cast<std::uint64_t>(count), 1, threads,
                             [&](std::uint64_t b0, std::uint64_t b1, int slot) {
                                 for (auto b = b0; b < b1; ++b)
                                     body(static_cast<std::int64_t>(b), scratch[static_cast<std::size_t>(slot)].data());
                             });
}

// Weight gradients: body(bi, col, acc) adds batch element bi into a zeroed accumulator of dw's size. The batch
// is cut into a fixed number of groups, each with its own accumulator, summed in group order afterwards: the
// result does not depend on the thread count.
template <class Body>
void accumulate_weight_grad(const Plan& p, std::int64_t scratch_size, Tensor& dw, Body&& body) {
    constexpr std::int64_t kGroups = 16, kBudget = std::int64_t{1} << 25;  // accumulators: at most 256 MiB
    const std::int64_t wsize = dw.size();
    const std::int64_t groups =
        std::max<std::int64_t>(1, std::min({p.batch, kGroups, kBudget / std::max<std::int64_t>(wsize, 1)}));
    const std::int64_t per_group = (p.batch + groups - 1) / std::max<std::int64_t>(groups, 1);
    std::vector<Buffer> partial(static_cast<std::size_t>(groups));
    for (auto& part : partial) part.assign(static_cast<std::size_t>(wsize), 0.0);
    for_each_batch(
        p, scratch_size,
        [&](std::int64_t g, double* col) {
            const std::int64_t end = std::min(p.batch, (g + 1) * per_group);
            for (std::int64_t bi = g * per_group; bi < end; ++bi)
                body(bi, col, partial[static_cast<std::size_t>(g)].data());
        },
        groups);
    double* out = dw.data();
    std::copy(partial[0].begin(), partial[0].end(), out);
    for (std::size_t g = 1; g < partial.size(); ++g)
        for (std::int64_t i = 0; i < wsize; ++i) out[i] += partial[g][static_cast<std::size_t>(i)];
}

void add_bias(double* y, const double* b, std::int64_t batch, std::int64_t channels, std::int64_t plane) {
    for (std::int64_t i = 0; i < batch; ++i)
        for (std::int64_t c = 0; c < channels; ++c) {
            double* row = y + (i * channels + c) * plane;
            const double v = b[c];
            for (std::int64_t j = 0; j < plane; ++j) row[j] += v;
        }
}

Tensor bias_grad(const Tensor& g, std::int64_t channels) {
    const std::int64_t batch = g.dim(0), plane = g.size() / std::max<std::int64_t>(batch * channels, 1);
    Tensor db(Shape{channels}, 0.0);
    for (std::int64_t i = 0; i < batch; ++i)
        for (std::int64_t c = 0; c < channels; ++c) {
            const double* row = g.data() + (i * channels + c) * plane;
            double s = 0.0;
            for (std::int64_t j = 0; j < plane; ++j) s += row[j];
            db[c] += s;
        }
    return db;
}

// ---- convolution (image = input x, columns = output y)

void conv_forward(const Plan& p, const double* w, const double* b, const double* x, double* y) {
    const std::int64_t K = p.k(), N = p.n(), cig = p.cig(), cog = p.cog(), plane = p.image_plane();
    const bool direct = p.direct();
    for_each_batch(p, direct ? 0 : K * N, [&](std::int64_t bi, double* col) {
        for (std::int64_t g = 0; g < p.group; ++g) {
            const double* src = x + (bi * p.c_image + g * cig) * plane;
            if (!direct) im2col(src, cig, p.gh, p.gw, col);
            blas::gemm(false, false, ld(cog), ld(N), ld(K), 1.0, w + g * cog * K, ld(K),
                        direct ? src : col, ld(N), 0.0, y + (bi * p.c_other + g * cog) * N, ld(N));
        }
    });
    if (b) add_bias(y, b, p.batch, p.c_other, N);
}

void conv_backward_input(const Plan& p, const double* w, const double* gy, double* dx) {
    const std::int64_t K = p.k(), N = p.n(), cig = p.cig(), cog = p.cog(), plane = p.image_plane();
    const bool direct = p.direct();
    for_each_batch(p, direct ? 0 : K * N, [&](std::int64_t bi, double* col) {
        for (std::int64_t g = 0; g < p.group; ++g) {
            double* dst = dx + (bi * p.c_image + g * cig) * plane;
            blas::gemm(true, false, ld(K), ld(N), ld(cog), 1.0, w + g * cog * K, ld(K),
                        gy + (bi * p.c_other + g * cog) * N, ld(N), 0.0, direct ? dst : col, ld(N));
            if (!direct) {
                std::memset(dst, 0, sizeof(double) * static_cast<std::size_t>(cig * plane));
                col2im_add(col, cig, p.gh, p.gw, dst);
            }
        }
    });
}

// Per-thread partial weight gradients, summed in thread order afterwards.
void conv_backward_weight(const Plan& p, const double* x, const double* gy, Tensor& dw) {
    const std::int64_t K = p.k(), N = p.n(), cig = p.cig(), cog = p.cog(), plane = p.image_plane();
    const bool direct = p.direct();
    accumulate_weight_grad(p, direct ? 0 : K * N, dw, [&](std::int64_t bi, double* col, double* acc) {
        for (std::int64_t g = 0; g < p.group; ++g) {
            const double* src = x + (bi * p.c_image + g * cig) * plane;
            if (!direct) im2col(src, cig, p.gh, p.gw, col);
            blas::gemm(false, true, ld(cog), ld(K), ld(N), 1.0,
                        gy + (bi * p.c_other + g * cog) * N, ld(N), direct ? src : col, ld(N), 1.0, acc + g * cog * K,
                        ld(K));
        }
    });
}

// ---- transposed convolution (image = output y, columns = input x); K = cog * kh * kw, weights [Cin, K]

struct TPlan : Plan {
    std::int64_t kt() const { return (c_image / group) * gh.kernel * gw.kernel; }  // column rows per group
    std::int64_t cin_g() const { return c_other / group; }
};

void convt_forward(const TPlan& p, const double* w, const double* b, const double* x, double* y) {
    const std::int64_t K = p.kt(), N = p.n(), cout_g = p.cig(), cin_g = p.cin_g(), plane = p.image_plane();
    const bool direct = p.direct();
    for_each_batch(p, direct ? 0 : K * N, [&](std::int64_t bi, double* col) {
        for (std::int64_t g = 0; g < p.group; ++g) {
            double* dst = y + (bi * p.c_image + g * cout_g) * plane;
            blas::gemm(true, false, ld(K), ld(N), ld(cin_g), 1.0, w + g * cin_g * K, ld(K),
                        x + (bi * p.c_other + g * cin_g) * N, ld(N), 0.0, direct ? dst : col, ld(N));
            if (!direct) {
                std::memset(dst, 0, sizeof(double) * static_cast<std::size_t>(cout_g * plane));
                col2im_add(col, cout_g, p.gh, p.gw, dst);
            }
        }
    });
    if (b) add_bias(y, b, p.batch, p.c_image, plane);
}

void convt_backward_input(const TPlan& p, const double* w, const double* gy, double* dx) {
    const std::int64_t K = p.kt(), N = p.n(), cout_g = p.cig(), cin_g = p.cin_g(), plane = p.image_plane();
    const bool direct = p.direct();
    for_each_batch(p, direct ? 0 : K * N, [&](std::int64_t bi, double* col) {
        for (std::int64_t g = 0; g < p.group; ++g) {
            const double* src = gy + (bi * p.c_image + g * cout_g) * plane;
            if (!direct) im2col(src, cout_g, p.gh, p.gw, col);
            blas::gemm(false, false, ld(cin_g), ld(N), ld(K), 1.0, w + g * cin_g * K, ld(K),
                        direct ? src : col, ld(N), 0.0, dx + (bi * p.c_other + g * cin_g) * N, ld(N));
        }
    });
}

void convt_backward_weight(const TPlan& p, const double* x, const double* gy, Tensor& dw) {
    const std::int64_t K = p.kt(), N = p.n(), cout_g = p.cig(), cin_g = p.cin_g(), plane = p.image_plane();
    const bool direct = p.direct();
    accumulate_weight_grad(p, direct ? 0 : K * N, dw, [&](std::int64_t bi, double* col, double* acc) {
        for (std::int64_t g = 0; g < p.group; ++g) {
            const double* src = gy + (bi * p.c_image + g * cout_g) * plane;
            if (!direct) im2col(src, cout_g, p.gh, p.gw, col);
            blas::gemm(false, true, ld(cin_g), ld(K), ld(N), 1.0,
                        x + (bi * p.c_other + g * cin_g) * N, ld(N), direct ? src : col, ld(N), 1.0,
                        acc + g * cin_g * K, ld(K));
        }
    });
}

void check_selector(std::int64_t k, const Tensor* b, const char* where) {
    if (k < 0 || k > 2)
        throw ValueError(std::string(where) + ": gradient selector must be 0, 1 or 2, got " + std::to_string(k));
    if (k == 2 && !b) throw ValueError(std::string(where) + ": selector 2 asks for the bias gradient, but bias is None");
}

void check_bias(const Tensor* b, std::int64_t channels, const char* where) {
    if (b && b->shape() != Shape{channels})
        throw ValueError(std::string(where) + ": bias must have shape " + shape_str({channels}) + ", got " +
                         shape_str(b->shape()));
}

void check_grad(const Tensor& g, const Shape& out, const char* where) {
    if (g.shape() != out)
        throw ValueError(std::string(where) + ": gradient must have the output shape " + shape_str(out) + ", got " +
                         shape_str(g.shape()));
}

}  // namespace

ConvPadding ConvPadding::from_string(const std::string& text, const char* where) {
    if (text == "valid") return valid();
    if (text == "same") return same();
    throw ValueError(std::string(where) + ": padding must be \"valid\", \"same\" or integers, got \"" + text + "\"");
}

namespace {

// Effective kernel length d*(k-1)+1; ValueError when it overflows.
std::int64_t effective_kernel(std::int64_t kernel, std::int64_t dilation, const char* where) {
    return checked_add(checked_mul(dilation, kernel - 1, where, "dilation * (kernel - 1)"), 1, where,
                       "the effective kernel");
}

}  // namespace

AxisGeometry conv_axis(std::int64_t length, std::int64_t kernel, std::int64_t stride, std::int64_t dilation,
                       const ConvPadding& padding, std::size_t axis, const char* where) {
    AxisGeometry g{length, 0, kernel, stride, dilation, 0};
    const std::int64_t e = effective_kernel(kernel, dilation, where);
    switch (padding.mode) {
        case ConvPadding::Mode::Valid:
            if (length < e)
                throw ValueError(axis_msg(where, axis) + " of length " + std::to_string(length) +
                                 " is shorter than the effective kernel " + std::to_string(e));
            g.out = (length - e) / stride + 1;
            break;
        case ConvPadding::Mode::Same: {
            g.out = ceil_div(length, stride);
            // (out - 1) * stride <= length - 1, so only the kernel term can overflow.
            const std::int64_t span = checked_add((g.out - 1) * stride, e, where, "the padded length");
            g.pad_before = std::max<std::int64_t>(span - length, 0) / 2;
            break;
        }
        case ConvPadding::Mode::Explicit: {
            const std::int64_t p = padding.amount.at(axis);
            const std::int64_t padded = checked_add(length, checked_mul(2, p, where, "padding"), where, "the padded length");
            const std::int64_t span = padded - e;
            if (span < 0)
                throw ValueError(axis_msg(where, axis) + ": length " + std::to_string(length) + " with padding " +
                                 std::to_string(p) + " is shorter than the effective kernel " + std::to_string(e));
            g.out = span / stride + 1;
            g.pad_before = p;
            break;
        }
    }
    return g;
}

AxisGeometry conv_transpose_axis(std::int64_t length, std::int64_t kernel, std::int64_t stride,
                                 std::int64_t dilation, const ConvPadding& padding, std::size_t axis,
                                 const char* where) {
    const std::int64_t e = effective_kernel(kernel, dilation, where);
    if (length < 1) throw ValueError(axis_msg(where, axis) + ": input length must be >= 1");
    const std::int64_t full =
        checked_add(checked_mul(length - 1, stride, where, "the output length"), e, where, "the output length");
    AxisGeometry g{full, length, kernel, stride, dilation, 0};
    switch (padding.mode) {
        case ConvPadding::Mode::Valid: break;
        case ConvPadding::Mode::Same:
            g.image = checked_mul(length, stride, where, "the output length");
            g.pad_before = e >= stride ? (e - stride) / 2 : 0;
            break;
        case ConvPadding::Mode::Explicit: {
            const std::int64_t p = padding.amount.at(axis);
            g.image = full - checked_mul(2, p, where, "padding");
            if (g.image < 1)
                throw ValueError(axis_msg(where, axis) + ": padding " + std::to_string(p) +
                                 " leaves no output (full length " + std::to_string(full) + ")");
            g.pad_before = p;
            break;
        }
    }
    return g;
}

ConvBase::ConvBase(ConvSettings settings, std::size_t spatial, const char* where) : s_(std::move(settings)) {
    auto check_list = [&](const std::vector<std::int64_t>& v, const char* what) {
        if (v.size() != spatial)
            throw ValueError(std::string(where) + ": " + what + " needs " + std::to_string(spatial) +
                             " entries, got " + std::to_string(v.size()));
        for (const auto e : v)
            if (e < 1) throw ValueError(std::string(where) + ": " + what + " entries must be >= 1, got " + std::to_string(e));
    };
    check_list(s_.kernel, "kernel");
    check_list(s_.stride, "stride");
    check_list(s_.dilation, "dilation");
    if (s_.padding.mode == ConvPadding::Mode::Explicit) {
        if (s_.padding.amount.size() != spatial)
            throw ValueError(std::string(where) + ": padding needs " + std::to_string(spatial) + " entries, got " +
                             std::to_string(s_.padding.amount.size()));
        for (const auto p : s_.padding.amount)
            if (p < 0) throw ValueError(std::string(where) + ": padding must be >= 0, got " + std::to_string(p));
    }
    if (s_.group < 1) throw ValueError(std::string(where) + ": group must be >= 1, got " + std::to_string(s_.group));
    if (s_.output_channels < 1)
        throw ValueError(std::string(where) + ": output_channels must be >= 1, got " + std::to_string(s_.output_channels));
    if (s_.output_channels % s_.group != 0)
        throw ValueError(std::string(where) + ": output_channels " + std::to_string(s_.output_channels) +
                         " is not divisible by group " + std::to_string(s_.group));
}

// ---------------------------------------------------------------- Conv2D

namespace {

Plan conv2d_plan(const ConvSettings& s, const Tensor& w, const Tensor* b, const Tensor& x, const char* where) {
    if (x.ndim() != 4) throw ValueError(std::string(where) + ": input must be [B, C, H, W], got " + shape_str(x.shape()));
    if (w.ndim() != 4) throw ValueError(std::string(where) + ": weights must be [Cout, Cin/group, kh, kw], got " + shape_str(w.shape()));
    const Shape expect_w{s.output_channels, w.dim(1), s.kernel[0], s.kernel[1]};
    if (w.shape() != expect_w || w.dim(1) < 1)
        throw ValueError(std::string(where) + ": weights of shape " + shape_str(w.shape()) + " do not fit " +
                         std::to_string(s.output_channels) + " output channels and kernel " + shape_str(s.kernel));
    if (x.dim(1) != w.dim(1) * s.group)
        throw ValueError(std::string(where) + ": input has " + std::to_string(x.dim(1)) + " channels, weights expect " +
                         std::to_string(w.dim(1) * s.group));
    check_bias(b, s.output_channels, where);
    Plan p;
    p.batch = x.dim(0);
    p.group = s.group;
    p.c_image = x.dim(1);
    p.c_other = s.output_channels;
    p.gh = conv_axis(x.dim(2), s.kernel[0], s.stride[0], s.dilation[0], s.padding, 0, where);
    p.gw = conv_axis(x.dim(3), s.kernel[1], s.stride[1], s.dilation[1], s.padding, 1, where);
    check_plan_sizes(p, p.cog(), where);
    return p;
}

Tensor conv_forward_tensor(const Plan& p, const Tensor& w, const Tensor* b, const Tensor& x, Shape out_shape) {
    Tensor y = Tensor::uninitialized(std::move(out_shape));
    conv_forward(p, w.data(), b ? b->data() : nullptr, x.data(), y.data());
    return y;
}

Tensor conv_backward_tensor(const Plan& p, const Tensor& w, const Tensor& x, const Tensor& g, std::int64_t k,
                            std::int64_t out_channels) {
    if (k == 0) {
        Tensor dx = Tensor::uninitialized(x.shape());
        conv_backward_input(p, w.data(), g.data(), dx.data());
        return dx;
    }
    if (k == 1) {
        Tensor dw = Tensor::uninitialized(w.shape());
        conv_backward_weight(p, x.data(), g.data(), dw);
        return dw;
    }
    return bias_grad(g, out_channels);
}

}  // namespace

Conv2D::Conv2D(ConvSettings settings, std::string name) : ConvBase(std::move(settings), 2, "_Conv2D") {
    name_ = std::move(name);
}

Tensor Conv2D::forward(const Tensor& w, const Tensor* b, const Tensor& x) const {
    const Plan p = conv2d_plan(s_, w, b, x, "_Conv2D._forward");
    return conv_forward_tensor(p, w, b, x, Shape{p.batch, p.c_other, p.gh.out, p.gw.out});
}

Tensor Conv2D::backward(const Tensor& w, const Tensor* b, const Tensor& x, const Tensor& g, std::int64_t k) const {
    const char* where = "_Conv2D._backward";
    check_selector(k, b, where);
    const Plan p = conv2d_plan(s_, w, b, x, where);
    check_grad(g, Shape{p.batch, p.c_other, p.gh.out, p.gw.out}, where);
    return conv_backward_tensor(p, w, x, g, k, p.c_other);
}

// ---------------------------------------------------------------- Conv1D

namespace {

Plan conv1d_plan(const ConvSettings& s, const Tensor& w, const Tensor* b, const Tensor& x, const char* where) {
    if (x.ndim() != 3) throw ValueError(std::string(where) + ": input must be [B, C, L], got " + shape_str(x.shape()));
    const bool w_ok = (w.ndim() == 4 && w.dim(3) == 1) || w.ndim() == 3;
    if (!w_ok || w.dim(0) != s.output_channels || w.dim(2) != s.kernel[0] || w.dim(1) < 1)
        throw ValueError(std::string(where) + ": weights of shape " + shape_str(w.shape()) + " do not fit " +
                         std::to_string(s.output_channels) + " output channels and kernel " + shape_str(s.kernel) +
                         " ([Cout, Cin/group, k, 1] expected)");
    if (x.dim(1) != w.dim(1) * s.group)
        throw ValueError(std::string(where) + ": input has " + std::to_string(x.dim(1)) + " channels, weights expect " +
                         std::to_string(w.dim(1) * s.group));
    check_bias(b, s.output_channels, where);
    Plan p;
    p.batch = x.dim(0);
    p.group = s.group;
    p.c_image = x.dim(1);
    p.c_other = s.output_channels;
    p.gh = conv_axis(x.dim(2), s.kernel[0], s.stride[0], s.dilation[0], s.padding, 0, where);
    p.gw = AxisGeometry{1, 1, 1, 1, 1, 0};
    check_plan_sizes(p, p.cog(), where);
    return p;
}

}  // namespace

Conv1D::Conv1D(ConvSettings settings, std::string name) : ConvBase(std::move(settings), 1, "_Conv1D") {
    name_ = std::move(name);
}

Tensor Conv1D::forward(const Tensor& w, const Tensor* b, const Tensor& x) const {
    const Plan p = conv1d_plan(s_, w, b, x, "_Conv1D._forward");
    return conv_forward_tensor(p, w, b, x, Shape{p.batch, p.c_other, p.gh.out});
}

Tensor Conv1D::backward(const Tensor& w, const Tensor* b, const Tensor& x, const Tensor& g, std::int64_t k) const {
    const char* where = "_Conv1D._backward";
    check_selector(k, b, where);
    const Plan p = conv1d_plan(s_, w, b, x, where);
    check_grad(g, Shape{p.batch, p.c_other, p.gh.out}, where);
    return conv_backward_tensor(p, w, x, g, k, p.c_other);
}

// ---------------------------------------------------------------- ConvT2D

namespace {

TPlan convt_plan(const ConvSettings& s, const Tensor& w, const Tensor* b, const Tensor& x, const char* where) {
    if (x.ndim() != 4) throw ValueError(std::string(where) + ": input must be [B, C, H, W], got " + shape_str(x.shape()));
    if (w.ndim() != 4 || w.dim(0) < 1 || w.dim(1) * s.group != s.output_channels || w.dim(2) != s.kernel[0] ||
        w.dim(3) != s.kernel[1])
        throw ValueError(std::string(where) + ": weights of shape " + shape_str(w.shape()) +
                         " do not fit [Cin, Cout/group, kh, kw] with Cout " + std::to_string(s.output_channels) +
                         ", group " + std::to_string(s.group) + " and kernel " + shape_str(s.kernel));
    if (w.dim(0) % s.group != 0)
        throw ValueError(std::string(where) + ": input channels " + std::to_string(w.dim(0)) +
                         " are not divisible by group " + std::to_string(s.group));
    if (x.dim(1) != w.dim(0))
        throw ValueError(std::string(where) + ": input has " + std::to_string(x.dim(1)) + " channels, weights expect " +
                         std::to_string(w.dim(0)));
    check_bias(b, s.output_channels, where);
    TPlan p;
    p.batch = x.dim(0);
    p.group = s.group;
    p.c_image = s.output_channels;
    p.c_other = x.dim(1);
    p.gh = conv_transpose_axis(x.dim(2), s.kernel[0], s.stride[0], s.dilation[0], s.padding, 0, where);
    p.gw = conv_transpose_axis(x.dim(3), s.kernel[1], s.stride[1], s.dilation[1], s.padding, 1, where);
    check_plan_sizes(p, p.cin_g(), where);
    return p;
}

}  // namespace

ConvT2D::ConvT2D(ConvSettings settings, std::string name) : ConvBase(std::move(settings), 2, "_ConvT2D") {
    name_ = std::move(name);
}

Tensor ConvT2D::forward(const Tensor& w, const Tensor* b, const Tensor& x) const {
    const TPlan p = convt_plan(s_, w, b, x, "_ConvT2D._forward");
    Tensor y = Tensor::uninitialized(Shape{p.batch, p.c_image, p.gh.image, p.gw.image});
    convt_forward(p, w.data(), b ? b->data() : nullptr, x.data(), y.data());
    return y;
}

Tensor ConvT2D::backward(const Tensor& w, const Tensor* b, const Tensor& x, const Tensor& g, std::int64_t k) const {
    const char* where = "_ConvT2D._backward";
    check_selector(k, b, where);
    const TPlan p = convt_plan(s_, w, b, x, where);
    check_grad(g, Shape{p.batch, p.c_image, p.gh.image, p.gw.image}, where);
    if (k == 0) {
        Tensor dx = Tensor::uninitialized(x.shape());
        convt_backward_input(p, w.data(), g.data(), dx.data());
        return dx;
    }
    if (k == 1) {
        Tensor dw = Tensor::uninitialized(w.shape());
        convt_backward_weight(p, x.data(), g.data(), dw);
        return dw;
    }
    return bias_grad(g, p.c_image);
}

}  // namespace tarvel
