/*
 * Checks the linear operation against a plain triple loop, and its gradients against finite
 * differences, for inputs of one to four axes. The operation is built from the output width alone;
 * weights, optional bias and input go to forward and again to backward, whose last argument picks
 * the gradient: 0 for the input, 1 for the weights, 2 for the bias. Further tests cover empty
 * dimensions and arguments that must be refused.
 */
#include <gtest/gtest.h>

#include "tarvel/errors.h"
#include "tarvel/linear.h"
#include "test_layers_util.h"

using namespace tarvel;
using layer_test::random_tensor;

namespace {

struct LinearCase {
    Shape x_shape;
    std::int64_t in, out;
    bool bias;
};

class LinearGrad : public ::testing::TestWithParam<LinearCase> {};

TEST_P(LinearGrad, ForwardMatchesLoopsAndEverySelectorMatchesFiniteDifferences) {
    const auto& c = GetParam();
    const Linear op(c.out);
    Tensor w = random_tensor({c.in, c.out}, 1);
    Tensor b = random_tensor({c.out}, 2);
    Tensor x = random_tensor(c.x_shape, 3);
    const Tensor* bp = c.bias ? &b : nullptr;

    const Tensor y = op.forward(w, bp, x);
    Shape y_shape = c.x_shape;
    y_shape.back() = c.out;
    ASSERT_EQ(y.shape(), y_shape);
    // Leading axes fold into rows: {2, 3, 7} holds 42 elements and gives 42 / 7 = 6 rows, while
    // {3} is a single row.
    const std::int64_t rows = x.size() / c.in;
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t o = 0; o < c.out; ++o) {
            double s = c.bias ? b[o] : 0.0;
            for (std::int64_t i = 0; i < c.in; ++i) s += x[r * c.in + i] * w[i * c.out + o];
            EXPECT_NEAR(y[r * c.out + o], s, 1e-12);
        }

    // The loss is the dot product of the output and g, so its gradient in the output is g itself,
    // and backward fed with g must equal the slope of the loss.
    const Tensor g = random_tensor(y_shape, 4);
    auto loss = [&] { return layer_test::dot(op.forward(w, bp, x), g); };
    layer_test::expect_matches_fd(x, loss, op.backward(w, bp, x, g, 0));
    layer_test::expect_matches_fd(w, loss, op.backward(w, bp, x, g, 1));
    if (c.bias) layer_test::expect_matches_fd(b, loss, op.backward(w, bp, x, g, 2));
}

INSTANTIATE_TEST_SUITE_P(Shapes, LinearGrad,
                         ::testing::Values(LinearCase{{4, 3}, 3, 2, true}, LinearCase{{2, 3, 7}, 7, 5, true},
                                           LinearCase{{2, 3, 7}, 7, 5, false}, LinearCase{{3}, 3, 4, true},
                                           LinearCase{{2, 1, 2, 4}, 4, 1, true}));

TEST(Linear, ZeroRowsAndZeroFeatures) {
    const Linear op(3);
    const Tensor w({0, 3});
    const Tensor b({3}, 1.5);
    // Two rows without features leave an empty sum, so each output is the bias alone, 1.5.
    const Tensor y = op.forward(w, &b, Tensor({2, 0}));
    ASSERT_EQ(y.shape(), (Shape{2, 3}));
    for (std::int64_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i], 1.5);
    EXPECT_EQ(op.forward(random_tensor({4, 3}, 1), nullptr, Tensor({0, 4})).shape(), (Shape{0, 3}));
}

TEST(Linear, Misuse) {
    const Linear op(2);
    const Tensor w({3, 2}), b({2}), b3({3}), x({4, 3}), g({4, 2});
    EXPECT_THROW(Linear(0), ValueError);
    EXPECT_THROW(op.forward(Tensor({3, 3}), &b, x), ValueError);      // wrong output width
    EXPECT_THROW(op.forward(Tensor({6}), &b, x), ValueError);         // weights not 2-D
    EXPECT_THROW(op.forward(w, &b, Tensor({4, 2})), ValueError);      // input width
    EXPECT_THROW(op.forward(w, &b3, x), ValueError);      // bias length
    EXPECT_THROW(op.backward(w, &b, x, Tensor({4, 3}), 0), ValueError);  // g shape
    EXPECT_THROW(op.backward(w, &b, x, g, 3), ValueError);
    EXPECT_THROW(op.backward(w, &b, x, g, -1), ValueError);
    // Selector 2 is valid only when a bias is passed; the same selector works in the gradient test
    // above.
    EXPECT_THROW(op.backward(w, nullptr, x, g, 2), ValueError);       // bias gradient without bias
}

}  // namespace
