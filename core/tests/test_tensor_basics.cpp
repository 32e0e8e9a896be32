/*
 * Checks the tensor type's size and shape rules, its copying and alignment, and the broadcasting
 * helpers that work on its shapes and offsets.
 */
#include <gtest/gtest.h>

#include "tarvel/errors.h"
#include "tarvel/tensor.h"

using namespace tarvel;

TEST(TensorBasics, ShapesAndFill) {
    Tensor t({2, 3}, 1.5);
    EXPECT_EQ(t.size(), 6);
    EXPECT_EQ(t.ndim(), 2);
    EXPECT_DOUBLE_EQ(t[5], 1.5);
    // An empty shape is stored as {1}, whereas a default-constructed tensor holds no elements.
    EXPECT_EQ(Tensor(Shape{}).shape(), Shape{1});
    EXPECT_EQ(Tensor().size(), 0);
    EXPECT_EQ(Tensor({0, 4}).size(), 0);
}

TEST(TensorBasics, ChecksShapes) {
    EXPECT_THROW(Tensor({-1}), ValueError);
    EXPECT_THROW(Tensor(Shape(33, 1)), ValueError);
    // The product is 2^80, which does not fit in 64 bits, so the size check has to catch the
    // overflow.
    EXPECT_THROW(Tensor({std::int64_t{1} << 40, std::int64_t{1} << 40}), ValueError);
    Tensor t({2, 3});
    EXPECT_THROW(t.reshape_inplace({4}), ValueError);
    t.reshape_inplace({3, 2});
    EXPECT_EQ(t.shape(), (Shape{3, 2}));
    EXPECT_THROW(wrap_axis(2, 2, "x"), IndexError);
    EXPECT_EQ(wrap_axis(-1, 2, "x"), 1);
}

TEST(TensorBasics, CopyIsDeep) {
    Tensor a({3}, 1.0);
    Tensor b = a;
    b[0] = 7.0;
    EXPECT_DOUBLE_EQ(a[0], 1.0);
    // The storage must start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
}

#include "tarvel/broadcast.h"

TEST(Broadcast, ShapesAndValues) {
    EXPECT_EQ(broadcast_shapes({2, 1, 3}, {4, 1}, "t"), (Shape{2, 4, 3}));
    EXPECT_THROW(broadcast_shapes({2, 3}, {3, 2}, "t"), ValueError);
    Tensor row({1, 3});
    for (int i = 0; i < 3; ++i) row[i] = i;
    const Tensor b = broadcast_to(row, {2, 3}, "t");
    EXPECT_DOUBLE_EQ(b[4], 1.0);
    EXPECT_THROW(broadcast_to(Tensor({2, 3}), {3}, "t"), ValueError);
    Tensor col({2, 1});
    col[0] = 10;
    col[1] = 20;
    double sum = 0;
    // The callback receives an offset into each operand. Both column values are used three times
    // and the row sum 3 twice, giving 90 + 6 = 96.
    for_each_broadcast({2, 3}, {2, 1}, {1, 3}, [&](std::int64_t, std::int64_t a, std::int64_t c) { sum += col[a] + row[c]; });
    EXPECT_DOUBLE_EQ(sum, 3 * 30 + 2 * 3);
}
