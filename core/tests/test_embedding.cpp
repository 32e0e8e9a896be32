/*
 * Exercises the embedding lookup, which replaces each index by a row of the weight matrix, and its
 * gradient with respect to those weights. Forward results are compared with the weight rows
 * directly, and the gradient both with hand-made sums and with finite differences. The remaining
 * tests pin down which error type bad indices, sizes and shapes raise.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvel/embedding.h"
#include "tarvel/errors.h"
#include "test_layers_util.h"

using namespace tarvel;

namespace {

// Indices travel as doubles in an ordinary tensor, which is why fractional, NaN and infinite
// indices have to be tested at all.
Tensor indices(Shape shape, std::vector<double> values) {
    Tensor t(std::move(shape));
    for (std::size_t i = 0; i < values.size(); ++i) t[static_cast<std::int64_t>(i)] = values[i];
    return t;
}

TEST(Embedding, LooksUpRowsAndSumsRepeatedIndices) {
    const Embedding op(4, 3);
    Tensor w = layer_test::random_tensor({4, 3}, 5);
    const Tensor x = indices({2, 2}, {1, 3, 1, 0});
    const Tensor y = op.forward(w, nullptr, x);
    ASSERT_EQ(y.shape(), (Shape{2, 2, 3}));
    for (std::int64_t p = 0; p < 4; ++p)
        for (std::int64_t j = 0; j < 3; ++j) EXPECT_EQ(y[p * 3 + j], w[static_cast<std::int64_t>(x[p]) * 3 + j]);

    const Tensor g = layer_test::random_tensor({2, 2, 3}, 6);
    const Tensor dw = op.backward(w, nullptr, x, g, 1);
    for (std::int64_t j = 0; j < 3; ++j) {
        EXPECT_DOUBLE_EQ(dw[1 * 3 + j], g[0 * 3 + j] + g[2 * 3 + j]);  // index 1 appears twice
        EXPECT_EQ(dw[2 * 3 + j], 0.0);                                // never looked up
    }
    // With x and g fixed, dot(forward(w), g) is linear in w, so its central difference should
    // reproduce dw up to rounding.
    layer_test::expect_matches_fd(w, [&] { return layer_test::dot(op.forward(w, nullptr, x), g); }, dw);
}

struct BadIndex {
    double value;
    bool index_error;
};

class EmbeddingIndices : public ::testing::TestWithParam<BadIndex> {};

TEST_P(EmbeddingIndices, RefusedBeforeAnyRead) {
    const Embedding op(4, 2);
    const Tensor w({4, 2});
    // The bad value sits between two valid ones, so checking only the first or last index would
    // miss it. 1e300 is a whole number too large for int64, and must be reported as out of range.
    const Tensor x = indices({3}, {0, GetParam().value, 1});
    if (GetParam().index_error) {
        EXPECT_THROW(op.forward(w, nullptr, x), IndexError);
        EXPECT_THROW(op.backward(w, nullptr, x, Tensor({3, 2}), 1), IndexError);
    } else {
        EXPECT_THROW(op.forward(w, nullptr, x), ValueError);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, EmbeddingIndices,
                         ::testing::Values(BadIndex{-1, true}, BadIndex{4, true}, BadIndex{1e300, true},
                                           BadIndex{1.5, false}, BadIndex{std::nan(""), false},
                                           BadIndex{std::numeric_limits<double>::infinity(), false}));

TEST(Embedding, Misuse) {
    EXPECT_THROW(Embedding(0, 3), ValueError);
    EXPECT_THROW(Embedding(3, 0), ValueError);
    const Embedding op(4, 2);
    const Tensor w({4, 2}), x({3}), b({2});
    EXPECT_THROW(op.forward(Tensor({4, 3}), nullptr, x), ValueError);
    EXPECT_THROW(op.forward(w, &b, x), ValueError);
    // The gradient shape {3, 2} is right here, so the refusal comes from the final argument 0; the
    // next line keeps 1 and breaks the shape instead.
    EXPECT_THROW(op.backward(w, nullptr, x, Tensor({3, 2}), 0), ValueError);
    EXPECT_THROW(op.backward(w, nullptr, x, Tensor({2, 2}), 1), ValueError);
}

}  // namespace
