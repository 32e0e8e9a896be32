/*
 * Tests the loss functions that are picked by name. value gives a one-element tensor with the
 * averaged loss, and delta gives the gradient of that loss in the output, multiplied by a factor.
 * Both take the target first and the output second, an order that matters because the two often
 * share a shape. Worked numbers pin the values, finite differences pin the gradients, and the last
 * tests cover outputs of exactly 0 and 1 and refused input.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tarvel/errors.h"
#include "tarvel/loss.h"
#include "test_layers_util.h"

using namespace tarvel;

namespace {

// Fills the tensor in flat order. The shape must have room for all of v; elements beyond v.size()
// keep what the constructor gave them.
Tensor values(Shape shape, std::vector<double> v) {
    Tensor t(std::move(shape));
    for (std::size_t i = 0; i < v.size(); ++i) t[static_cast<std::int64_t>(i)] = v[i];
    return t;
}

const std::vector<double> kNllOutput = {
    0.9476322568516703,  0.226547421131723,  0.5944201443911326, 0.42830868492969476, 0.76414068655387,
    0.00286059168094277, 0.3574236812873617, 0.9096948856639084, 0.4560809854582528,  0.9818027091583286,
    0.8673569904602182,  0.9860275114020933, 0.9232667066664217, 0.303693313961628,   0.8461034903175555};

// Axis 1 of the output is the class, so class k at position i sits at flat index 5k + i. Targets
// 2, 1, 0, 0, 2 pick 0.86736, 0.35742, 0.59442, 0.42831 and 0.84610; their sum 3.09361 over 5,
// negated, is -0.61872. No logarithm is taken: the output is expected to hold log-probabilities
// already.
TEST(Loss, NllWorkedExample) {
    const Loss nll("nll_loss");
    const Tensor o = values({1, 3, 1, 5}, kNllOutput);
    const Tensor t = values({1, 1, 5}, {2, 1, 0, 0, 2});
    const Tensor v = nll.value(t, o);
    ASSERT_EQ(v.shape(), Shape{1});
    EXPECT_NEAR(v[0], -0.6187226, 1e-7);
    // The target may also come without its unit axes.
    EXPECT_NEAR(nll.value(values({5}, {2, 1, 0, 0, 2}), o)[0], -0.6187226, 1e-7);
    const Tensor d = nll.delta(t, o, 2.0);
    // Each picked element gets -factor / count, here -2 / 5, and the classes that were not picked
    // get 0.
    EXPECT_DOUBLE_EQ(d[2 * 5 + 0], -2.0 / 5);  // class 2 at position 0
    EXPECT_DOUBLE_EQ(d[0 * 5 + 0], 0.0);
}

struct LossCase {
    const char* kind;
    Shape shape;
    bool one_hot_target;  // else a target in (0, 1)
    double lo, hi;        // output range
};

class LossKinds : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossKinds, DeltaMatchesFiniteDifferencesTimesG) {
    const auto& c = GetParam();
    const Loss loss(c.kind);
    Tensor o = layer_test::random_tensor(c.shape, 21, c.lo, c.hi);
    Tensor t = layer_test::random_tensor(c.shape, 22, 0.05, 0.95);
    // Row r gets its 1 in column r % cols, so the three rows of {3, 4} mark columns 0, 1 and 2,
    // and the single row of {4} marks column 0.
    if (c.one_hot_target) {
        const std::int64_t cols = c.shape.back();
        for (std::int64_t i = 0; i < t.size(); ++i) t[i] = (i % cols) == ((i / cols) % cols) ? 1.0 : 0.0;
    }
    Tensor analytic = loss.delta(t, o, 1.0);
    layer_test::expect_matches_fd(o, [&] { return loss.value(t, o)[0]; }, analytic);
    // The factor must scale the gradient linearly, sign included.
    const Tensor scaled = loss.delta(t, o, -3.0);
    for (std::int64_t i = 0; i < o.size(); ++i) EXPECT_NEAR(scaled[i], -3.0 * analytic[i], 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LossKinds,
                         ::testing::Values(LossCase{"mean_squared_error", {2, 3, 2}, false, -2, 2},
                                           LossCase{"categorical_cross_entropy", {3, 4}, true, 0.1, 0.9},
                                           LossCase{"categorical_cross_entropy", {4}, true, 0.1, 0.9},
                                           LossCase{"soft_cross_entropy", {3, 4}, true, -3, 3},
                                           LossCase{"soft_cross_entropy", {3, 4}, false, -3, 3},
                                           LossCase{"binary_cross_entropy", {2, 5}, false, 0.05, 0.95}));

TEST(Loss, KnownValues) {
    const Tensor o = values({2, 2}, {0.25, 0.75, 0.5, 0.5});
    const Tensor t = values({2, 2}, {0, 1, 1, 0});
    // Mean squared error divides by all 4 elements, giving 0.625 / 4 = 0.15625. Categorical cross
    // entropy below divides by the 2 rows, and the binary form by the 4 elements again.
    EXPECT_NEAR(Loss("mean_squared_error").value(t, o)[0], (0.0625 + 0.0625 + 0.25 + 0.25) / 4, 1e-15);
    EXPECT_NEAR(Loss("categorical_cross_entropy").value(t, o)[0], -(std::log(0.75) + std::log(0.5)) / 2, 1e-15);
    EXPECT_NEAR(Loss("binary_cross_entropy").value(t, o)[0], -(2 * std::log(0.75) + 2 * std::log(0.5)) / 4, 1e-15);
    const Tensor s = values({1, 2}, {1.0, 2.0});
    const Tensor st = values({1, 2}, {0, 1});
    // This loss takes raw scores and applies the softmax itself: log(e + e²) - 2 is about 0.3133.
    EXPECT_NEAR(Loss("soft_cross_entropy").value(st, s)[0], std::log(std::exp(1.0) + std::exp(2.0)) - 2.0, 1e-14);
}

TEST(Loss, BinaryCrossEntropyStaysFiniteAtZeroAndOne) {
    const Loss bce("binary_cross_entropy");
    // Each output is the exact opposite of its target, where the plain formula would take log(0).
    // The gradient must stay finite and still point the right way: negative where the output
    // should rise, positive where it should fall.
    const Tensor o = values({2}, {0.0, 1.0});
    const Tensor t = values({2}, {1.0, 0.0});
    EXPECT_TRUE(std::isfinite(bce.value(t, o)[0]));
    const Tensor d = bce.delta(t, o, 1.0);
    EXPECT_TRUE(std::isfinite(d[0]) && std::isfinite(d[1]));
    EXPECT_LT(d[0], 0.0);
    EXPECT_GT(d[1], 0.0);
}

TEST(Loss, Misuse) {
    EXPECT_THROW(Loss("hinge"), ValueError);
    const Loss mse("mean_squared_error");
    EXPECT_THROW(mse.value(Tensor({3}), Tensor({0})), ValueError);
    EXPECT_THROW(mse.value(Tensor({2, 3}), Tensor({3, 2})), ValueError);
    EXPECT_THROW(Loss("soft_cross_entropy").value(Tensor({1, 2, 3}), Tensor({1, 2, 3})), ValueError);
    const Loss nll("nll_loss");
    // Two positions with three classes, so valid class numbers are 0 to 2 and a target of 3 is the
    // first one refused.
    const Tensor o({2, 3});
    EXPECT_THROW(nll.value(Tensor({2}), Tensor({3})), ValueError);              // output of one axis
    EXPECT_THROW(nll.value(values({2}, {0, 3}), o), IndexError);               // class out of range
    EXPECT_THROW(nll.value(values({2}, {0, -1}), o), IndexError);
    EXPECT_THROW(nll.value(values({2}, {0, 0.5}), o), ValueError);             // not a whole number
    EXPECT_THROW(nll.value(Tensor({3}), o), ValueError);                       // wrong count
    EXPECT_THROW(nll.delta(values({2}, {0, 7}), o, 1.0), IndexError);
}

}  // namespace
