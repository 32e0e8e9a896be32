#pragma once
// Convolution operators: Conv1D, Conv2D (im2col + dgemm on blocks of each batch element) and ConvT2D.
// _backward never depends on an earlier _forward: everything is recomputed from the arguments.
#include <cstdint>
#include <string>
#include <vector>

#include "tarvel/tensor.h"

namespace tarvel {

// Padding of a convolution: "valid", "same" or explicit zeros per spatial axis.
struct ConvPadding {
    enum class Mode { Valid, Same, Explicit };
    Mode mode = Mode::Valid;
    std::vector<std::int64_t> amount;  // one entry per spatial axis when Explicit

    static ConvPadding valid() { return {}; }
    static ConvPadding same() { return {Mode::Same, {}}; }
    static ConvPadding explicit_pad(std::vector<std::int64_t> p) { return {Mode::Explicit, std::move(p)}; }
    // "valid", "same" (anything else: ValueError).
    static ConvPadding from_string(const std::string& text, const char* where);
};

// Geometry of one spatial axis, as the column layout of im2col sees it: positions
// o*stride - pad_before + j*dilation of an image axis of length `image`, for o < `out`.
struct AxisGeometry {
    std::int64_t image = 0, out = 0, kernel = 1, stride = 1, dilation = 1, pad_before = 0;
};

// Output length and leading padding of a convolution along one axis; ValueError when it does not fit.
AxisGeometry conv_axis(std::int64_t length, std::int64_t kernel, std::int64_t stride, std::int64_t dilation,
                       const ConvPadding& padding, std::size_t axis, const char* where);
// Output length and leading crop of a transposed convolution; `image` is the output length.
AxisGeometry conv_transpose_axis(std::int64_t length, std::int64_t kernel, std::int64_t stride,
                                 std::int64_t dilation, const ConvPadding& padding, std::size_t axis,
                                 const char* where);

// Settings shared by the convolution operators, validated at construction.
struct ConvSettings {
    std::int64_t output_channels = 1;
    std::vector<std::int64_t> kernel, stride, dilation;  // one entry per spatial axis, each >= 1
    ConvPadding padding;
    std::int64_t group = 1;
};

class ConvBase {
public:
    const std::string& name() const noexcept { return name_; }
    const ConvSettings& settings() const noexcept { return s_; }

protected:
    ConvBase(ConvSettings settings, std::size_t spatial, const char* where);
    ConvSettings s_;
    std::string name_;
};

class Conv2D : public ConvBase {
public:
    explicit Conv2D(ConvSettings settings, std::string name = "");
    // w [Cout, Cin/group, kh, kw], b null or [Cout], x [B, Cin, H, W] -> [B, Cout, H', W'].
    Tensor forward(const Tensor& w, const Tensor* b, const Tensor& x) const;
    // Gradient of x (k = 0), w (1) or b (2), shaped like that tensor.
    Tensor backward(const Tensor& w, const Tensor* b, const Tensor& x, const Tensor& g, std::int64_t k) const;
};

class Conv1D : public ConvBase {
public:
    explicit Conv1D(ConvSettings settings, std::string name = "");
    // w [Cout, Cin/group, k, 1] or [Cout, Cin/group, k], x [B, Cin, L] -> [B, Cout, L'].
    Tensor forward(const Tensor& w, const Tensor* b, const Tensor& x) const;
    Tensor backward(const Tensor& w, const Tensor* b, const Tensor& x, const Tensor& g, std::int64_t k) const;
};

class ConvT2D : public ConvBase {
public:
    explicit ConvT2D(ConvSettings settings, std::string name = "");
    // w [Cin, Cout/group, kh, kw] (input-channel first), b null or [Cout], x [B, Cin, H, W].
    Tensor forward(const Tensor& w, const Tensor* b, const Tensor& x) const;
    Tensor backward(const Tensor& w, const Tensor* b, const Tensor& x, const Tensor& g, std::int64_t k) const;
};

}  // namespace tarvel
