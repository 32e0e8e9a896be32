/*
 * Checks operations that rearrange or regroup elements: permuting, flipping, reshaping,
 * broadcasting and splitting. Inputs hold their own flat offsets, so an expected value directly
 * names the source element. Many checks look only at the resulting shape, and bad axes or sizes
 * must throw.
 */
#include <gtest/gtest.h>

#include "tarvel/errors.h"
#include "tarvel/shape.h"

using namespace tarvel;

namespace {
Tensor iota(Shape shape) {
    Tensor t(std::move(shape));
    for (std::int64_t i = 0; i < t.size(); ++i) t[i] = static_cast<double>(i);
    return t;
}
std::vector<double> values(const Tensor& t) { return std::vector<double>(t.data(), t.data() + t.size()); }
}  // namespace

TEST(Shape, PermutationsAndFlips) {
    const Tensor x = iota({2, 3, 4});
    // Output axis n is input axis perm[n], and -2 wraps to axis 1, so the order is {2, 0, 1}.
    const Tensor t = transpose(x, {2, 0, -2});
    EXPECT_EQ(t.shape(), (Shape{4, 2, 3}));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 3; ++k) EXPECT_EQ(t[(i * 2 + j) * 3 + k], x[(j * 3 + k) * 4 + i]);
    const Tensor big = iota({70, 90});
    const Tensor bt = transpose(big, {1, 0});
    // Position (13, 61) of the transposed tensor must come from (61, 13) of the source.
    EXPECT_EQ(bt[13 * 70 + 61], big[61 * 90 + 13]);
    EXPECT_EQ(values(swapaxis(x, 0, 2)), values(transpose(x, {2, 1, 0})));
    EXPECT_EQ(values(flip(iota({2, 3}), {-1})), (std::vector<double>{2, 1, 0, 5, 4, 3}));
    EXPECT_EQ(values(flip(iota({2, 3}), {0, 1})), (std::vector<double>{5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(flip(Tensor({0, 2}), {0}).shape(), (Shape{0, 2}));

    EXPECT_THROW(transpose(x, {0, 1}), ValueError);
    EXPECT_THROW(transpose(x, {0, 0, 1}), ValueError);
    EXPECT_THROW(transpose(x, {0, 1, 3}), IndexError);
    // In rank 3, -2 is axis 1 again, so this is a duplicate rather than an out-of-range axis.
    EXPECT_THROW(flip(x, {1, -2}), ValueError);
}

TEST(Shape, ReshapeSqueezeFlatten) {
    const Tensor x = iota({2, 1, 3});
    EXPECT_EQ(reshape(x, {3, 2}).shape(), (Shape{3, 2}));
    EXPECT_THROW(reshape(x, {4}), ValueError);
    EXPECT_EQ(squeeze(x, 1).shape(), (Shape{2, 3}));
    EXPECT_THROW(squeeze(x, 0), ValueError);
    // Removing the last remaining axis leaves {1}, not an empty shape.
    EXPECT_EQ(squeeze(Tensor({1}), 0).shape(), (Shape{1}));
    EXPECT_EQ(unsqueeze(x, -1).shape(), (Shape{2, 1, 3, 1}));
    EXPECT_EQ(unsqueeze(x, 3).shape(), (Shape{2, 1, 3, 1}));
    // A rank 3 input has four places for a new axis, 0 to 3.
    EXPECT_THROW(unsqueeze(x, 4), IndexError);
    EXPECT_EQ(flatten(iota({2, 3, 4, 5}), 1, 2).shape(), (Shape{2, 12, 5}));
    EXPECT_EQ(flatten(iota({2, 3, 4})).shape(), (Shape{24}));
    EXPECT_THROW(flatten(x, 2, 1), ValueError);
}

TEST(Shape, BroadcastSplitChunk) {
    const auto [a, b] = broadcast(iota({2, 1}), iota({3}));
    EXPECT_EQ(a.shape(), (Shape{2, 3}));
    EXPECT_EQ(values(a), (std::vector<double>{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(values(b), (std::vector<double>{0, 1, 2, 0, 1, 2}));
    // The result is the common shape of both arguments, which may be larger than the second one.
    EXPECT_EQ(broadcast_to(iota({3}), iota({2, 1})).shape(), (Shape{2, 3}));
    EXPECT_THROW(broadcast(iota({2}), iota({3})), ValueError);

    const Tensor x = iota({5, 2});
    const auto parts = split(x, {1, 0, 4}, 0);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1].shape(), (Shape{0, 2}));
    EXPECT_EQ(values(parts[2]), (std::vector<double>{2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_THROW(split(x, {2, 2}, 0), ValueError);
    // The sizes add up to 5 as needed, so the negative entry itself must be refused.
    EXPECT_THROW(split(x, {6, -1}, 0), ValueError);

    const auto chunks = chunk(x, 3, 0);  // 2, 2, 1 rows
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].shape(), (Shape{2, 2}));
    EXPECT_EQ(chunks[2].shape(), (Shape{1, 2}));
    const auto cols = chunk(x, 2, -1);
    EXPECT_EQ(values(cols[1]), (std::vector<double>{1, 3, 5, 7, 9}));
    // Chunks hold ceil(2 / 4) = 1 element, so the data runs out after two and the last chunk is
    // empty.
    EXPECT_EQ(chunk(iota({2}), 4).back().shape(), (Shape{0}));
    EXPECT_THROW(chunk(x, 0), ValueError);
}
