/*
 * Checks the axis geometry helpers, Conv2D and ConvT2D against references computed independently
 * of them. Small cases use lengths, sums and gradients worked out by hand, a batched run is
 * compared with runs of one element at a time, and the larger cases are compared with plain loops
 * over each tap. The operators take the weights, an optional bias pointer and the input; backward
 * also takes the output gradient and a selector: 0 for the input gradient, 1 for the weights, 2
 * for the bias. Inputs are deterministic, so a failure repeats exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tarvel/conv.h"
#include "tarvel/errors.h"

using namespace tarvel;

namespace {

Tensor iota(Shape shape, double start = 1.0) {
    Tensor t(std::move(shape));
    for (std::int64_t i = 0; i < t.size(); ++i) t[i] = start + static_cast<double>(i);
    return t;
}

// An omitted dilation becomes 1 on each kernel axis. The fill reads k.size(), so it has to come
// before k is moved into the result.
ConvSettings settings(std::int64_t out, std::vector<std::int64_t> k, std::vector<std::int64_t> s, ConvPadding p,
                      std::int64_t group = 1, std::vector<std::int64_t> d = {}) {
    if (d.empty()) d.assign(k.size(), 1);
    return ConvSettings{out, std::move(k), std::move(s), std::move(d), std::move(p), group};
}

}  // namespace

// The rows are filled by position, so field order matters: four inputs and the padding first, then
// the expected output length and leading padding.
struct AxisCase {
    std::int64_t length, kernel, stride, dilation;
    ConvPadding padding;
    std::int64_t out, pad_before;
};

// A kernel spans (kernel - 1) * dilation + 1 positions, and the output length is (length + padding
// - span) / stride + 1, rounded down before the 1 is added. Length 9, kernel 3, dilation 2: span
// 5, so 5 outputs. Same padding gives length / stride rounded up: 7 at stride 2 gives 4, which
// needs 3 * 2 + 3 - 7 = 2 padding, one on each side. When the total is odd, as for length 4 and
// kernel 2, the extra one goes after, so pad_before is 0.
TEST(ConvGeometry, OutputLengthsAndPadding) {
    const AxisCase cases[] = {
        {7, 3, 1, 1, ConvPadding::valid(), 5, 0},     {7, 3, 2, 1, ConvPadding::valid(), 3, 0},
        {7, 3, 2, 1, ConvPadding::same(), 4, 1},      {4, 2, 1, 1, ConvPadding::same(), 4, 0},
        {9, 3, 1, 2, ConvPadding::valid(), 5, 0},     {5, 3, 1, 1, ConvPadding::explicit_pad({2}), 7, 2},
        {5, 3, 2, 1, ConvPadding::explicit_pad({1}), 3, 1},
    };
    for (const auto& c : cases) {
        const AxisGeometry g = conv_axis(c.length, c.kernel, c.stride, c.dilation, c.padding, 0, "t");
        EXPECT_EQ(g.out, c.out) << c.length << " " << c.kernel << " " << c.stride;
        EXPECT_EQ(g.pad_before, c.pad_before);
    }
    EXPECT_THROW(conv_axis(2, 3, 1, 1, ConvPadding::valid(), 0, "t"), ValueError);
    // The kernel has as many taps as the input has positions, but dilation 2 stretches it over 5,
    // so it no longer fits.
    EXPECT_THROW(conv_axis(3, 3, 1, 2, ConvPadding::valid(), 0, "t"), ValueError);
}

// Uncropped, the image is (length - 1) * stride + span long: 4 * 1 + 3 = 7 for the first case.
TEST(ConvGeometry, TransposedLengths) {
    // (output length, crop) for valid, same and explicit padding.
    EXPECT_EQ(conv_transpose_axis(5, 3, 1, 1, ConvPadding::valid(), 0, "t").image, 7);
    // Same padding makes the image length * stride. Uncropped it would be 15 * 2 + 4 = 34, so 2
    // are cropped, one of them in front.
    EXPECT_EQ(conv_transpose_axis(16, 4, 2, 1, ConvPadding::same(), 0, "t").image, 32);
    EXPECT_EQ(conv_transpose_axis(16, 4, 2, 1, ConvPadding::same(), 0, "t").pad_before, 1);
    // With a kernel shorter than the stride the taps reach only 2 * 3 + 2 = 8 positions, yet the
    // image must still be 3 * 3 = 9 long.
    EXPECT_EQ(conv_transpose_axis(3, 2, 3, 1, ConvPadding::same(), 0, "t").image, 9);
    // Explicit padding is cropped from both ends: 3 * 2 + 3 - 2 = 7.
    EXPECT_EQ(conv_transpose_axis(4, 3, 2, 1, ConvPadding::explicit_pad({1}), 0, "t").image, 7);
    // One position less two cropped leaves no image, which has to be an error.
    EXPECT_THROW(conv_transpose_axis(1, 1, 1, 1, ConvPadding::explicit_pad({1}), 0, "t"), ValueError);
}

TEST(Conv2D, HandComputedValuesAndGradients) {
    // x = 1..9 in a 3x3 image, kernel of ones 2x2: each output is the sum of a 2x2 window.
    const Conv2D op(settings(1, {2, 2}, {1, 1}, ConvPadding::valid()));
    const Tensor x = iota({1, 1, 3, 3});
    const Tensor w({1, 1, 2, 2}, 1.0);
    const Tensor b({1}, 0.5);
    const Tensor y = op.forward(w, &b, x);
    ASSERT_EQ(y.shape(), (Shape{1, 1, 2, 2}));
    // The first window is 1 + 2 + 4 + 5 = 12, plus the bias of 0.5.
    const double expect[] = {12.5, 16.5, 24.5, 28.5};
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(y[i], expect[i]);

    const Tensor g({1, 1, 2, 2}, 1.0);
    const Tensor dx = op.backward(w, &b, x, g, 0);
    const double dx_expect[] = {1, 2, 1, 2, 4, 2, 1, 2, 1};  // how many windows cover each pixel
    for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(dx[i], dx_expect[i]);
    const Tensor dw = op.backward(w, &b, x, g, 1);
    // With an output gradient of ones, each weight's gradient is the sum of the pixels it meets.
    // The top left weight meets 1, 2, 4 and 5, giving 12; these are the outputs above without the
    // bias.
    const double dw_expect[] = {12, 16, 24, 28};
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(dw[i], dw_expect[i]);
    // The bias is added to each of the four outputs, so its gradient is the sum of the output
    // gradient.
    EXPECT_DOUBLE_EQ(op.backward(w, &b, x, g, 2)[0], 4.0);
}

TEST(Conv2D, ParallelBatchEqualsOneElementAtATime) {
    // Large enough for the parallel batch loop: outputs and input gradients per element, and the
    // weight gradient as the sum of the per-element ones.
    const Conv2D op(settings(8, {3, 3}, {1, 1}, ConvPadding::same(), 2));
    Tensor x = iota({6, 4, 24, 24}, -3000.0);
    for (std::int64_t i = 0; i < x.size(); ++i) x[i] = std::sin(x[i]);
    Tensor w = iota({8, 2, 3, 3}, -30.0);
    for (std::int64_t i = 0; i < w.size(); ++i) w[i] = std::cos(w[i]);
    const Tensor y = op.forward(w, nullptr, x);
    const Tensor dx = op.backward(w, nullptr, x, y, 0);
    const Tensor dw = op.backward(w, nullptr, x, y, 1);
    // The batch is the first axis, so one element's values are contiguous and element b starts at
    // b * per, or b * out_per in the output.
    const std::int64_t per = x.size() / 6, out_per = y.size() / 6;
    Tensor dw_sum(w.shape(), 0.0);
    for (std::int64_t b = 0; b < 6; ++b) {
        Tensor one({1, 4, 24, 24});
        std::copy(x.data() + b * per, x.data() + (b + 1) * per, one.data());
        const Tensor y1 = op.forward(w, nullptr, one);
        for (std::int64_t i = 0; i < out_per; ++i) ASSERT_NEAR(y[b * out_per + i], y1[i], 1e-12);
        const Tensor dx1 = op.backward(w, nullptr, one, y1, 0);
        for (std::int64_t i = 0; i < per; ++i) ASSERT_NEAR(dx[b * per + i], dx1[i], 1e-10);
        const Tensor dw1 = op.backward(w, nullptr, one, y1, 1);
        for (std::int64_t i = 0; i < w.size(); ++i) dw_sum[i] += dw1[i];
    }
    // The tolerance grows with the value, because the batched gradient and the sum of six partial
    // ones may add the same terms in a different order and round differently.
    for (std::int64_t i = 0; i < w.size(); ++i) EXPECT_NEAR(dw[i], dw_sum[i], 1e-8 * (1 + std::fabs(dw_sum[i])));
}

// Each row departs from a call that would be valid for the operator under test: weights {2, 1, 3,
// 3}, input {1, 1, 5, 5}. The field k is the selector handed to backward.
struct ConvMisuse {
    const char* what;
    Shape w, x;
    bool bias;
    std::int64_t k;
};

TEST(Conv2D, ValidatesEveryArgument) {
    const Conv2D op(settings(2, {3, 3}, {1, 1}, ConvPadding::valid()));
    const ConvMisuse cases[] = {
        {"input rank", {2, 1, 3, 3}, {1, 5, 5}, false, 0},
        {"channels", {2, 1, 3, 3}, {1, 2, 5, 5}, false, 0},
        {"kernel", {2, 1, 2, 3}, {1, 1, 5, 5}, false, 0},
        {"out channels", {3, 1, 3, 3}, {1, 1, 5, 5}, false, 0},
        {"too small", {2, 1, 3, 3}, {1, 1, 2, 5}, false, 0},
        {"bias selector", {2, 1, 3, 3}, {1, 1, 5, 5}, false, 2},
        {"selector", {2, 1, 3, 3}, {1, 1, 5, 5}, false, 5},
    };
    for (const auto& c : cases) {
        // The gradient has the shape a valid call needs, since 5 - 3 + 1 = 3 on both axes.
        const Tensor w(c.w), x(c.x), g({1, 2, 3, 3});
        EXPECT_THROW(op.backward(w, nullptr, x, g, c.k), ValueError) << c.what;
    }
    const Tensor w({2, 1, 3, 3}), x({1, 1, 5, 5}), bad_b({3});
    EXPECT_THROW(op.forward(w, &bad_b, x), ValueError);
    EXPECT_THROW(op.backward(w, nullptr, x, Tensor({1, 2, 3, 4}), 0), ValueError);
    // The remaining settings are rejected by the constructor, before any tensor is seen: 3 output
    // channels do not divide into 2 groups, a kernel length is zero, a padding is negative, and
    // one axis is given where two are needed.
    EXPECT_THROW(Conv2D(settings(3, {3, 3}, {1, 1}, ConvPadding::valid(), 2)), ValueError);
    EXPECT_THROW(Conv2D(settings(2, {3, 0}, {1, 1}, ConvPadding::valid())), ValueError);
    EXPECT_THROW(Conv2D(settings(2, {3, 3}, {1, 1}, ConvPadding::explicit_pad({1, -1}))), ValueError);
    EXPECT_THROW(Conv2D(settings(2, {3}, {1}, ConvPadding::valid())), ValueError);
}

TEST(ConvT2D, DocumentedSizeAndScatter) {
    const ConvT2D op(settings(2, {3, 3}, {1, 1}, ConvPadding::valid()));
    const Tensor x({1, 3, 5, 5}, 1.0), w({3, 2, 3, 3}, 1.0);
    const Tensor y = op.forward(w, nullptr, x);
    EXPECT_EQ(y.shape(), (Shape{1, 2, 7, 7}));
    EXPECT_DOUBLE_EQ(y[0], 3.0);           // corner: one tap per input channel
    EXPECT_DOUBLE_EQ(y[3 * 7 + 3], 27.0);  // centre: nine taps per input channel
    EXPECT_THROW(op.forward(Tensor({3, 3, 3, 3}), nullptr, x), ValueError);
}

namespace {

// Every tap of a (transposed) convolution: f(other, image, weight) with flat indices into the tensor of
// the column side [B, c_other, out_h, out_w], the image side [B, c_image, image_h, image_w] and the weights
// [c_other, c_image / group, kh, kw] (Conv2D: other = output; ConvT2D: other = input).
template <class F>
void each_tap(std::int64_t batch, std::int64_t c_other, std::int64_t c_image, std::int64_t group,
              const AxisGeometry& gh, const AxisGeometry& gw, F&& f) {
    // Channels per group on each side; a column-side channel meets only the cig image channels of
    // its own group.
    const std::int64_t cog = c_other / group, cig = c_image / group;
    for (std::int64_t b = 0; b < batch; ++b)
        for (std::int64_t co = 0; co < c_other; ++co)
            for (std::int64_t ci = 0; ci < cig; ++ci)
                for (std::int64_t i = 0; i < gh.kernel; ++i)
                    for (std::int64_t j = 0; j < gw.kernel; ++j)
                        for (std::int64_t oh = 0; oh < gh.out; ++oh)
                            for (std::int64_t ow = 0; ow < gw.out; ++ow) {
                                // The image row this tap touches. With stride 2, padding 1 and
                                // dilation 1, output row 0 and kernel row 0 give -1, which lies in
                                // the padding and is skipped below: padded positions count as zero
                                // and receive no gradient.
                                const std::int64_t r = oh * gh.stride - gh.pad_before + i * gh.dilation;
                                const std::int64_t q = ow * gw.stride - gw.pad_before + j * gw.dilation;
                                if (r < 0 || r >= gh.image || q < 0 || q >= gw.image) continue;
                                // The integer division picks the group. With 8 and 6 channels in 2
                                // groups, cog is 4 and cig is 3, so co = 5 and ci = 1 give image
                                // channel 1 * 3 + 1 = 4. The weight index uses ci itself, as the
                                // weights hold only one group's channels.
                                const std::int64_t image_c = co / cog * cig + ci;
                                f(((b * c_other + co) * gh.out + oh) * gw.out + ow,
                                  ((b * c_image + image_c) * gh.image + r) * gw.image + q,
                                  ((co * cig + ci) * gh.kernel + i) * gw.kernel + j);
                            }
}

// Values stay within [-1, 1], and callers pass different phases so that input, weights, bias and
// gradient do not share the same values.
Tensor wavy(Shape shape, double phase) {
    Tensor t(std::move(shape));
    for (std::int64_t i = 0; i < t.size(); ++i) t[i] = std::sin(0.37 * static_cast<double>(i) + phase);
    return t;
}

// A failed ASSERT returns from this helper only, so the caller still goes on to its next
// comparison. The 1 in the tolerance keeps it usable where the expected value is near zero.
void expect_close(const Tensor& got, const Tensor& want, const char* what) {
    ASSERT_EQ(got.shape(), want.shape()) << what;
    for (std::int64_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1e-10 * (1 + std::fabs(want[i]))) << what << " at " << i;
}

}  // namespace

TEST(Conv2D, LargeImagesInManyBlocksMatchTapByTapSums) {
    struct Case {
        Shape x;
        std::int64_t out, group;
        std::vector<std::int64_t> stride, dilation;
        ConvPadding padding;
    };
    const Case cases[] = {
        // Columns of some 60 KiB per channel and 13 KiB per output row: the products run on blocks of two
        // channels and of ten output rows, partial ones included, with groups, strides, dilation and
        // padding on both axes.
        {{5, 6, 28, 60}, 8, 2, {2, 1}, {1, 2}, ConvPadding::explicit_pad({1, 2})},
        // 180 KiB per channel: the input and weight gradients also cut each channel into blocks of rows.
        {{2, 3, 50, 50}, 4, 1, {1, 1}, {1, 1}, ConvPadding::same()},
    };
    for (const auto& c : cases) {
        const Conv2D op(settings(c.out, {3, 3}, c.stride, c.padding, c.group, c.dilation));
        const std::int64_t batch = c.x[0], cin = c.x[1];
        const Tensor x = wavy(c.x, 0.0), w = wavy({c.out, cin / c.group, 3, 3}, 1.0), bias = wavy({c.out}, 2.0);
        // The axis number, 0 for height and 1 for width, matters here because the first case pads
        // the two differently. Its height gives (28 + 2 - 3) / 2 + 1 = 14 rows, its width 60 + 4 -
        // 5 + 1 = 60 columns.
        const AxisGeometry gh = conv_axis(c.x[2], 3, c.stride[0], c.dilation[0], c.padding, 0, "t");
        const AxisGeometry gw = conv_axis(c.x[3], 3, c.stride[1], c.dilation[1], c.padding, 1, "t");
        const Tensor g = wavy({batch, c.out, gh.out, gw.out}, 3.0);
        Tensor y({batch, c.out, gh.out, gw.out}), dx(x.shape(), 0.0), dw(w.shape(), 0.0);
        // Starts each output at its channel's bias, before the taps are added. The division counts
        // channels across the whole batch and the remainder drops the batch part: with 14 * 60 =
        // 840 values per channel, i = 7000 is channel 8 overall, which is channel 0 of the second
        // element.
        for (std::int64_t i = 0; i < y.size(); ++i) y[i] = bias[i / (gh.out * gw.out) % c.out];
        // One pass builds all three references: a tap adds w * x to an output, so it passes w * g
        // back to the input and g * x to the weight.
        each_tap(batch, c.out, cin, c.group, gh, gw, [&](std::int64_t o, std::int64_t im, std::int64_t k) {
            y[o] += w[k] * x[im];
            dx[im] += w[k] * g[o];
            dw[k] += g[o] * x[im];
        });
        expect_close(op.forward(w, &bias, x), y, "output");
        expect_close(op.backward(w, &bias, x, g, 0), dx, "input gradient");
        expect_close(op.backward(w, &bias, x, g, 1), dw, "weight gradient");
    }
}

TEST(ConvT2D, LargeImagesInManyBlocksMatchTapByTapSums) {
    // The weights' first axis is the input's 8 channels and the second is 6 / 2 = 3 output
    // channels per group. The image becomes 13 * 2 + 3 = 29 rows by 55 + 5 = 60 columns, the
    // dilated kernel spanning 5.
    const ConvT2D op(settings(6, {3, 3}, {2, 1}, ConvPadding::valid(), 2, {1, 2}));
    const Tensor x = wavy({5, 8, 14, 56}, 0.0), w = wavy({8, 3, 3, 3}, 1.0), bias = wavy({6}, 2.0);
    const AxisGeometry gh = conv_transpose_axis(14, 3, 2, 1, ConvPadding::valid(), 0, "t");
    const AxisGeometry gw = conv_transpose_axis(56, 3, 1, 2, ConvPadding::valid(), 1, "t");
    const Tensor g = wavy({5, 6, gh.image, gw.image}, 3.0);
    Tensor y({5, 6, gh.image, gw.image}), dx(x.shape(), 0.0), dw(w.shape(), 0.0);
    for (std::int64_t i = 0; i < y.size(); ++i) y[i] = bias[i / (gh.image * gw.image) % 6];
    // The sides swap compared with Conv2D: the first index now runs over the operator's input and
    // the second over its output, so y and g are indexed by im, x and dx by in.
    each_tap(5, 8, 6, 2, gh, gw, [&](std::int64_t in, std::int64_t im, std::int64_t k) {
        y[im] += w[k] * x[in];
        dx[in] += w[k] * g[im];
        dw[k] += x[in] * g[im];
    });
    expect_close(op.forward(w, &bias, x), y, "output");
    expect_close(op.backward(w, &bias, x, g, 0), dx, "input gradient");
    expect_close(op.backward(w, &bias, x, g, 1), dw, "weight gradient");
}
