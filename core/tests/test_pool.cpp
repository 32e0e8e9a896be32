/*
 * Tests maximum and average pooling in one and two dimensions on inputs small enough to follow by
 * hand. The maximum's forward records which input element won each window, and backward sends the
 * gradient to those elements; the average's backward needs only the input shape. The third setting
 * turns on padding, and padded cells must neither win a maximum nor count in an average.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tarvel/errors.h"
#include "tarvel/pool.h"

using namespace tarvel;

namespace {
Tensor values(Shape shape, std::initializer_list<double> v) {
    Tensor t(std::move(shape));
    std::int64_t i = 0;
    for (double d : v) t[i++] = d;
    return t;
}
}  // namespace

TEST(MaxPool, ValuesIndicesAndGradient) {
    MaxPool2D op(PoolSettings{{2, 2}, {2, 2}, true});
    const Tensor x = values({1, 1, 3, 3}, {1, 5, 2, 7, 3, 8, 4, 9, 6});
    // The windows over the rows 1 5 2, 7 3 8, 4 9 6 are {1, 5, 7, 3}, {2, 8}, {4, 9} and {6}.
    // Their maxima 7, 8, 9, 6 sit at flat input positions 3, 5, 7 and 8.
    const Tensor y = op.forward(x);
    ASSERT_EQ(y.shape(), (Shape{1, 1, 2, 2}));  // "same": ceil(3 / 2)
    const double expect[] = {7, 8, 9, 6};
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(y[i], expect[i]);
    const auto rec = op.indices();
    const double at[] = {3, 5, 7, 8};
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(rec->flat_indices()[i], at[i]);
    const Tensor dx = op.backward(Tensor({1, 1, 2, 2}, 1.0), *rec);
    EXPECT_DOUBLE_EQ(dx[3] + dx[5] + dx[7] + dx[8], 4.0);
    EXPECT_DOUBLE_EQ(dx[0], 0.0);
}

TEST(MaxPool, EachForwardHandsBackItsOwnRecord) {
    MaxPool2D op(PoolSettings{{2, 2}, {2, 2}, false});
    const MaxPoolResult first = op.forward_recorded(values({1, 1, 2, 2}, {1, 4, 3, 2}));
    const MaxPoolResult second = op.forward_recorded(Tensor({2, 1, 4, 4}, 1.0));
    EXPECT_EQ(first.record->input_shape, (Shape{1, 1, 2, 2}));
    EXPECT_DOUBLE_EQ(first.record->flat_indices()[0], 1.0);
    EXPECT_DOUBLE_EQ(first.y[0], 4.0);
    EXPECT_EQ(second.y.shape(), (Shape{2, 1, 2, 2}));
    EXPECT_EQ(op.indices(), second.record);  // the latest, for the accessor
    // The first record must still drive backward after a later forward of another shape; the
    // gradient lands on position 1, where the 4 was.
    EXPECT_DOUBLE_EQ(op.backward(Tensor({1, 1, 1, 1}, 1.0), *first.record)[1], 1.0);
}

TEST(MaxPool, NegativeValuesNeverLoseToPadding) {
    MaxPool1D op(PoolSettings{{2}, {2}, true});
    // The second window holds -1 and a padded cell. Treating the padding as 0 would give 0 instead
    // of -1.
    const Tensor y = op.forward(values({1, 1, 3}, {-3, -2, -1}));
    ASSERT_EQ(y.shape(), (Shape{1, 1, 2}));
    EXPECT_DOUBLE_EQ(y[1], -1.0);
}

TEST(AvgPool, CountsOnlyRealElements) {
    AvgPool1D op(PoolSettings{{2}, {2}, true});
    const Tensor y = op.forward(values({1, 1, 5}, {1, 2, 3, 4, 5}));
    ASSERT_EQ(y.shape(), (Shape{1, 1, 3}));
    // The last window holds only the 5, so it is divided by 1, not 2. The gradients follow the
    // same counts: 1 for the last element and 1 / 2 for the first.
    EXPECT_DOUBLE_EQ(y[2], 5.0);
    const Tensor dx = op.backward(Tensor({1, 1, 3}, 1.0), Shape{1, 1, 5});
    EXPECT_DOUBLE_EQ(dx[4], 1.0);
    EXPECT_DOUBLE_EQ(dx[0], 0.5);
}

TEST(Pool, Misuse) {
    AvgPool2D avg(PoolSettings{{2, 2}, {2, 2}, false});
    EXPECT_THROW(avg.backward(Tensor({1, 1, 1, 1})), StateError);
    EXPECT_THROW(avg.forward(Tensor({1, 1, 1, 4})), ValueError);  // shorter than the kernel
    EXPECT_THROW(avg.forward(Tensor({1, 4, 4})), ValueError);
    // A 6 by 6 input would pool to 3 by 3, so a 2 by 2 gradient does not belong to it.
    EXPECT_THROW(avg.backward(Tensor({1, 1, 2, 2}), Shape{1, 1, 6, 6}), ValueError);
    MaxPool2D mx(PoolSettings{{2, 2}, {2, 2}, false});
    EXPECT_THROW(mx.indices(), StateError);
    EXPECT_THROW(MaxPool2D(PoolSettings{{2}, {2}, false}), ValueError);
    EXPECT_THROW(MaxPool1D(PoolSettings{{0}, {1}, false}), ValueError);
}
