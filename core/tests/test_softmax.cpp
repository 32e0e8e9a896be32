/*
 * Checks softmax along different axes, both forward and backward. Random inputs go through the
 * forward pass, whose output is tested for unit sums and then handed to the backward pass for
 * comparison with finite differences. Extreme scores and invalid axes or shapes are covered
 * separately.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tarvel/errors.h"
#include "tarvel/softmax.h"
#include "test_layers_util.h"

using namespace tarvel;

namespace {

struct SoftmaxCase {
    Shape shape;
    std::int64_t axis;
};

class SoftmaxAxes : public ::testing::TestWithParam<SoftmaxCase> {};

TEST_P(SoftmaxAxes, SumsToOneAndGradientMatchesFiniteDifferences) {
    const auto& c = GetParam();
    const Softmax op(c.axis);
    Tensor x = layer_test::random_tensor(c.shape, 11, -3.0, 3.0);
    const Tensor y = op.forward(x);
    const std::int64_t axis = wrap_axis(c.axis, x.ndim(), "test");
    const Shape strides = row_major_strides(c.shape);
    const std::int64_t len = c.shape[axis], stride = strides[axis];
    for (std::int64_t i = 0; i < y.size(); ++i) {
        // For shape {2, 3, 4} and axis 1 the stride is 4 and the length 3, so lines start at
        // offsets 0..3 and 12..15.
        if ((i / stride) % len != 0) continue;  // start of one softmax line
        double s = 0.0;
        for (std::int64_t j = 0; j < len; ++j) s += y[i + j * stride];
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
    const Tensor g = layer_test::random_tensor(c.shape, 12);
    // The scalar loss is the dot product of the output with g, which makes g the incoming
    // gradient. The lambda captures x by reference and recomputes the forward pass on each call.
    layer_test::expect_matches_fd(x, [&] { return layer_test::dot(op.forward(x), g); }, op.backward(g, y, x));
}

INSTANTIATE_TEST_SUITE_P(Axes, SoftmaxAxes,
                         ::testing::Values(SoftmaxCase{{5}, 0}, SoftmaxCase{{3, 4}, -1}, SoftmaxCase{{3, 4}, 0},
                                           SoftmaxCase{{2, 3, 4}, 1}, SoftmaxCase{{2, 3, 4}, -3}));

TEST(Softmax, LargeScoresStayFinite) {
    Tensor x({3});
    x[0] = 1000.0;
    x[1] = 1000.0;
    x[2] = -1000.0;
    // exp(1000) overflows a double, so scores must be shifted by their maximum first; exp(-2000)
    // then underflows to exactly 0.
    const Tensor y = Softmax(-1).forward(x);
    EXPECT_DOUBLE_EQ(y[0], 0.5);
    EXPECT_DOUBLE_EQ(y[1], 0.5);
    EXPECT_EQ(y[2], 0.0);
}

TEST(Softmax, Misuse) {
    EXPECT_THROW(Softmax(2).forward(Tensor({3, 4})), IndexError);
    EXPECT_THROW(Softmax(-3).forward(Tensor({3, 4})), IndexError);
    const Softmax op(-1);
    EXPECT_THROW(op.backward(Tensor({3}), Tensor({3}), Tensor({4})), ValueError);
}

}  // namespace
