/*
 * Covers the free functions that rearrange, select or accumulate tensor elements, together with
 * the gradient functions paired with several of them. Most expected results are short literal
 * vectors compared exactly, which works because the inputs are small whole numbers; log-softmax
 * uses tolerances instead. Each group also checks that mismatched shapes or bad axes throw the
 * intended error type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "tarvel/errors.h"
#include "tarvel/functions.h"

using namespace tarvel;

namespace {

Tensor iota(Shape shape, double first = 0.0) {
    Tensor t(std::move(shape));
    std::iota(t.data(), t.data() + t.size(), first);
    return t;
}

std::vector<double> values(const Tensor& t) { return {t.data(), t.data() + t.size()}; }

}  // namespace

TEST(Tile, WorkedShapeAndGradient) {
    const Tensor t = iota({4, 6});
    // The input shape is padded on the left to {1, 1, 1, 4, 6} before multiplying, so the last two
    // axes become 4 * 4 = 16 and 6 * 5 = 30.
    const Tensor r = tile(t, {1, 2, 3, 4, 5});
    EXPECT_EQ(r.shape(), (Shape{1, 2, 3, 16, 30}));
    EXPECT_EQ(r[29], 5.0);  // row 0, column 29 = column 5 of the input
    EXPECT_EQ(r[30], 6.0);  // row 1
    // Each input element is copied 1 * 2 * 3 * 4 * 5 = 120 times, and the gradient sums the ones
    // that reach those copies.
    const Tensor g = TileGrad(Tensor(r.shape(), 1.0), {4, 6}, {1, 2, 3, 4, 5});
    EXPECT_EQ(g.shape(), (Shape{4, 6}));
    EXPECT_EQ(values(g), std::vector<double>(24, 120.0));
}

TEST(Tile, Errors) {
    EXPECT_THROW(tile(iota({3}), {-1}), ValueError);
    EXPECT_THROW(TileGrad(iota({2, 3}), {2, 2}, {1, 1}), ValueError);
    EXPECT_THROW(TileGrad(iota({3}), {2, 3}, {1}), ValueError);
    // The two repeats run along the middle axis, so the rows {0, 1, 2} and {3, 4, 5} add up to {3,
    // 5, 7}.
    EXPECT_EQ(values(TileGrad(iota({2, 3}), {1, 1, 3}, {2, 1})), (std::vector<double>{3, 5, 7}));
}

TEST(Where, BroadcastsThree) {
    const Tensor c(Shape{2, 1}, Buffer{1, 0});
    const Tensor r = where(c, iota({3}), Tensor(Shape{1}, -1.0));
    EXPECT_EQ(r.shape(), (Shape{2, 3}));
    EXPECT_EQ(values(r), (std::vector<double>{0, 1, 2, -1, -1, -1}));
    EXPECT_THROW(where(c, iota({3}), iota({2, 2})), ValueError);
}

TEST(Join, ConcatAndStack) {
    const Tensor a = iota({2, 2}), b = iota({2, 1}, 10.0);
    EXPECT_EQ(values(concat({&a, &b}, -1)), (std::vector<double>{0, 1, 10, 2, 3, 11}));
    EXPECT_EQ(values(stack({&a, &a}, 1)), (std::vector<double>{0, 1, 0, 1, 2, 3, 2, 3}));
    EXPECT_EQ(stack({&a, &a}, -1).shape(), (Shape{2, 2, 2}));
    EXPECT_THROW(concat({}, 0), ValueError);
    // Joining along axis 0 needs equal column counts, and these are 2 and 1.
    EXPECT_THROW(concat({&a, &b}, 0), ValueError);
    EXPECT_THROW(concat({&a}, 2), IndexError);
    EXPECT_THROW(stack({&a, &b}, 0), ValueError);
    // Stacking 2-D tensors yields three axes, so the valid positions end at 2; concat above adds
    // no axis and already refuses 2.
    EXPECT_THROW(stack({&a}, 3), IndexError);
}

TEST(TopK, TiesNanAndGradient) {
    const Tensor t(Shape{1, 5}, Buffer{3, NAN, 3, 1, 1});
    // NaN ranks above the numbers when the largest are asked for, and ties keep index order: NaN
    // at 1, then the 3s at 0 and 2.
    EXPECT_EQ(values(argtopK(t, 3, -1, true)), (std::vector<double>{1, 0, 2}));
    EXPECT_EQ(values(argtopK(t, 3, 1, false)), (std::vector<double>{3, 4, 0}));
    // The two smallest are the 1s at positions 3 and 4, so gradients 5 and 6 go back there and the
    // other places get 0.
    EXPECT_EQ(values(topKgrad(t, Tensor(Shape{1, 2}, Buffer{5, 6}), 2, 1, false)), (std::vector<double>{0, 0, 0, 5, 6}));
    EXPECT_THROW(topK(t, 6, 1, true), ValueError);
    EXPECT_THROW(topKgrad(t, Tensor(Shape{1, 3}), 2, 1, true), ValueError);
}

TEST(Cumsum, ValuesAndGradient) {
    EXPECT_EQ(values(cumsum(iota({3}, 1.0), 0)), (std::vector<double>{1, 3, 6}));
    // Input i feeds each output from i onwards, so the gradient is a running sum from the end:
    // three ones give {3, 2, 1}.
    EXPECT_EQ(values(cumsumgrad(Tensor(Shape{3}, 1.0), -1)), (std::vector<double>{3, 2, 1}));
    EXPECT_EQ(values(cumsum(iota({2, 2}), 0)), (std::vector<double>{0, 1, 2, 4}));
    EXPECT_THROW(cumsum(iota({3}), 1), IndexError);
}

TEST(LogSoftmax, StableLinesAndGradient) {
    // exp(1000) overflows a double, so the second row comes out finite only if its maximum is
    // subtracted first.
    const Tensor out = log_softmax(Tensor(Shape{2, 2}, Buffer{0, 0, 1000, 0}), 1);
    EXPECT_NEAR(out[0], -std::log(2.0), 1e-15);
    EXPECT_NEAR(out[2], 0.0, 1e-15);
    EXPECT_NEAR(out[3], -1000.0, 1e-12);
    // The gradient is g - p * sum(g): with p = 0.5 and two ones this is 1 - 0.5 * 2 = 0.
    const Tensor g = log_softmax_grad(Tensor(Shape{2, 2}, 1.0), out, 1);
    EXPECT_NEAR(g[0], 0.0, 1e-15);
    EXPECT_THROW(log_softmax_grad(Tensor(Shape{2, 2}), Tensor(Shape{4}), 0), ValueError);
}

TEST(MaskFill, BroadcastMask) {
    const Tensor m(Shape{2, 1}, Buffer{1, 0});
    EXPECT_EQ(values(mask_fill_broadcast(Tensor(Shape{2, 2}, 1.0), m, 13)), (std::vector<double>{13, 13, 1, 1}));
    // Filled elements no longer depend on the input, so row 0, where the mask is 1, receives zero
    // gradient.
    EXPECT_EQ(values(mask_fill_broadcast_back(iota({2, 2}), Tensor(Shape{2, 2}), m)), (std::vector<double>{0, 0, 2, 3}));
    EXPECT_THROW(mask_fill_broadcast(Tensor(Shape{2}), Tensor(Shape{3}), 0), ValueError);
}
