/*
 * Checks activations built by name: a known value for each listed case, gradients against finite
 * differences, results at large magnitudes, and rejection of bad arguments. The parameterised test
 * runs forward first and passes its output to backward with the same input, as the gradient check
 * requires.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tarvel/activation.h"
#include "tarvel/errors.h"
#include "test_layers_util.h"

using namespace tarvel;

namespace {

// Empty params select the defaults: leaky_relu at -2 gives -0.02 without params and -0.4 with
// {0.2}.
struct ActCase {
    const char* kind;
    std::vector<double> params;
    double x, y;  // one hand-computed point
};

class ActivationKinds : public ::testing::TestWithParam<ActCase> {};

TEST_P(ActivationKinds, ValueAndFiniteDifferenceGradient) {
    const auto& c = GetParam();
    const Activation op(c.kind, c.params, "act");
    EXPECT_NEAR(op.forward(Tensor({1}, c.x))[0], c.y, 1e-12);

    // Points away from the kinks, where the central difference is exact enough.
    Tensor x = layer_test::random_tensor({3, 4}, 7, -4.0, 4.0);
    // Kinks lie at 0 for relu and at -3 and 3 for hard_sigmoid. A point within 0.001 of one moves
    // up by 0.01, so -3.0005 becomes -2.9905.
    for (std::int64_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) < 1e-3 || std::fabs(std::fabs(x[i]) - 3.0) < 1e-3) x[i] += 0.01;
    // Weighting the outputs by g makes one scalar, whose gradient in x is what backward should
    // return for g.
    const Tensor g = layer_test::random_tensor({3, 4}, 8);
    const Tensor y = op.forward(x);
    layer_test::expect_matches_fd(x, [&] { return layer_test::dot(op.forward(x), g); }, op.backward(g, y, x));
}

INSTANTIATE_TEST_SUITE_P(
    All, ActivationKinds,
    ::testing::Values(ActCase{"sigmoid", {}, 0.0, 0.5}, ActCase{"softplus", {}, 0.0, std::log(2.0)},
                      ActCase{"softsign", {}, 3.0, 0.75}, ActCase{"hard_sigmoid", {}, 1.5, 0.75},
                      ActCase{"hard_sigmoid", {}, -3.0, 0.0}, ActCase{"relu", {}, -2.0, 0.0},
                      ActCase{"leaky_relu", {}, -2.0, -0.02}, ActCase{"leaky_relu", {0.2}, -2.0, -0.4},
                      ActCase{"elu", {}, -1.0, std::exp(-1.0) - 1.0}, ActCase{"elu", {2.0}, 1.5, 1.5},
                      ActCase{"tanh", {}, 0.5, std::tanh(0.5)}));

// exp(800) overflows a double, so a direct formula could give inf or NaN here. The expected values
// are exact because exp(-800) underflows to 0.
TEST(Activation, StableAtExtremes) {
    const Tensor x({4}, 0.0);
    Tensor big({2});
    big[0] = 800.0;
    big[1] = -800.0;
    const Tensor s = Activation("sigmoid", {}).forward(big);
    EXPECT_EQ(s[0], 1.0);
    EXPECT_EQ(s[1], 0.0);
    const Tensor p = Activation("softplus", {}).forward(big);
    EXPECT_EQ(p[0], 800.0);
    EXPECT_EQ(p[1], 0.0);
}

TEST(Activation, Misuse) {
    EXPECT_THROW(Activation("swish", {}), ValueError);
    EXPECT_THROW(Activation("relu", {0.1}), ValueError);
    EXPECT_THROW(Activation("elu", {1.0, 2.0}), ValueError);
    const Activation op("tanh", {});
    EXPECT_THROW(op.backward(Tensor({2}), Tensor({2}), Tensor({3})), ValueError);
    EXPECT_THROW(op.backward(Tensor({3}), Tensor({2, 1}), Tensor({2})), ValueError);
}

}  // namespace
