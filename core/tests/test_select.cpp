/*
 * Checks reading, writing and differentiating parts of a tensor, chosen by index strings, by
 * integer index tensors or by masks. Inputs count upwards in storage order, so a value reveals the
 * offset it was read from. Two rules recur: when a position is written twice the last write wins
 * and earlier ones get zero gradient, while a position read twice sums its gradients. Refused
 * calls must leave their destination unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "tarvel/errors.h"
#include "tarvel/gather.h"
#include "tarvel/select.h"

using namespace tarvel;

namespace {

// With the default start each value equals its own flat offset.
Tensor iota(Shape shape, double first = 0.0) {
    Tensor t(std::move(shape));
    std::iota(t.data(), t.data() + t.size(), first);
    return t;
}

std::vector<double> values(const Tensor& t) { return {t.data(), t.data() + t.size()}; }

}  // namespace

struct SelectCase {
    IndexStrings strings;
    Shape shape;
    std::vector<double> first;  // leading values of the region
};

class SelectWorked : public ::testing::TestWithParam<SelectCase> {};

// Element (i, j, k) holds 1 + 15i + 3j + k, so "2" on the first axis starts at 31.
TEST_P(SelectWorked, ReadsTheRegionOfOneToSixty) {
    const SelectCase& c = GetParam();
    const Tensor r = select(iota({4, 5, 3}, 1.0), c.strings);
    EXPECT_EQ(r.shape(), c.shape);
    const std::vector<double> v = values(r);
    // Must stop here when the region is too short, because the next line forms an iterator that
    // far into v.
    ASSERT_GE(v.size(), c.first.size());
    EXPECT_EQ(std::vector<double>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(c.first.size())), c.first);
}

// A single integer removes its axis, while a slice or a list with a trailing comma keeps it; with
// no axis left the shape is {1}. In "1.0,1.,True," the three entries all mean index 1, "False"
// means 0 and "-1" the last column, giving 1 + 15 + 0 + 2 = 18 three times.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectWorked,
    ::testing::Values(SelectCase{{"2"}, {5, 3}, {31, 32, 33}}, SelectCase{{"0:2:1", "3", "0:2:1"}, {2, 2}, {10, 11, 25, 26}},
                      SelectCase{{"3", "4", "1"}, {1}, {59}}, SelectCase{{":", "2", ":"}, {4, 3}, {7, 8, 9, 22}},
                      SelectCase{{"0:2:1", "0:5:3", "2:3:1"}, {2, 2, 1}, {3, 12, 18, 27}},
                      SelectCase{{"::-1", "4", "2"}, {4}, {60, 45, 30, 15}},
                      SelectCase{{"0:5:-1"}, {0, 5, 3}, {}},
                      SelectCase{{"1.0,1.,True,", "False", "-1"}, {3}, {18, 18, 18}},
                      SelectCase{{""}, {0, 5, 3}, {}}));

TEST(Select, ListOnAMiddleAxis) {
    const Tensor r = select(iota({2, 3, 4}), {":", "1,2,1,0,1,", "1:3"});
    EXPECT_EQ(r.shape(), (Shape{2, 5, 2}));
    // Flat position 2 is [0, 1, 0] in the result. List entry 1 is 2 and the slice starts at 1, so
    // the source offset is 2 * 4 + 1 = 9.
    EXPECT_EQ(values(r)[2], 9.0);  // [0, 2, 1]
}

TEST(Select, SliceSemanticsOnLongAxis) {
    // On length 16, -12 wraps to 4, and the stop 14 is excluded.
    EXPECT_EQ(values(select(iota({16}), {"-12:14:2"})), (std::vector<double>{4, 6, 8, 10, 12}));
}

struct BadStrings {
    IndexStrings strings;
    // True for a well-formed string that points outside the tensor, false for one that cannot be
    // accepted as an index.
    bool index_error;
};

class SelectRefuses : public ::testing::TestWithParam<BadStrings> {};

TEST_P(SelectRefuses, BeforeTouchingMemory) {
    Tensor t = iota({4, 5, 3});
    // Needs its own storage, otherwise the final comparison would compare t with itself.
    const Tensor before = t;
    if (GetParam().index_error) {
        EXPECT_THROW(select(t, GetParam().strings), IndexError);
        EXPECT_THROW(set_select(t, GetParam().strings, 1.0), IndexError);
    } else {
        EXPECT_THROW(select(t, GetParam().strings), ValueError);
        EXPECT_THROW(set_select(t, GetParam().strings, 1.0), ValueError);
    }
    EXPECT_EQ(values(t), values(before));
}

// The first axis has length 4, so valid indices run from -4 to 3 and both "4" and "-5" fall
// outside. More strings than axes is also an IndexError. A list needs its trailing comma, so "1,2"
// is refused.
INSTANTIATE_TEST_SUITE_P(Table, SelectRefuses,
                         ::testing::Values(BadStrings{{"1.5"}, false}, BadStrings{{"0.5:2:1"}, false},
                                           BadStrings{{"::0"}, false}, BadStrings{{" 1"}, false},
                                           BadStrings{{"1,2"}, false}, BadStrings{{",,"}, false},
                                           BadStrings{{"1:2:3:4"}, false}, BadStrings{{"1:,"}, false},
                                           BadStrings{{"0", "x"}, false}, BadStrings{{"4"}, true},
                                           BadStrings{{"-5"}, true}, BadStrings{{"0", "7,"}, true},
                                           BadStrings{{"0", "0", "0", "0"}, true},
                                           // a valid first entry must not be written before the second fails
                                           BadStrings{{"0", "0", "3"}, true}));

TEST(SetSelect, CountBroadcastAndRepeats) {
    Tensor t(Shape{2, 3});
    set_select(t, {"1"}, iota({1, 3}, 1.0));  // same count, other shape
    EXPECT_EQ(values(t), (std::vector<double>{0, 0, 0, 1, 2, 3}));
    set_select(t, {":", "0"}, 9.0);  // one element fills the region
    EXPECT_EQ(values(t), (std::vector<double>{9, 0, 0, 9, 2, 3}));
    // Column 2 receives 5 and then 7, column 1 receives 6, and column 0 keeps its 9.
    set_select(t, {":", "2,1,2,"}, iota({3}, 5.0));  // broadcast over the rows; the later 2 wins
    EXPECT_EQ(values(t), (std::vector<double>{9, 6, 7, 9, 6, 7}));
    EXPECT_THROW(set_select(t, {"0"}, iota({2})), ValueError);
}

TEST(SelectGradients, SumRepeatsAndZeroOverwrites) {
    const Tensor t(Shape{3});
    // Element 2 was read by the first and third picks, so it collects 1 + 3 = 4; element 1 was not
    // read and gets 0.
    EXPECT_EQ(values(select_bp(t, {"2,0,2,"}, iota({3}, 1.0))), (std::vector<double>{2, 0, 4}));
    // This is the gradient of the written values. The first write to element 2 was replaced by the
    // third, so its slot is 0, and the others read elements 0 and 2 of the incoming gradient.
    EXPECT_EQ(values(set_select_bp(t, {"2,0,2,"}, iota({3}, 1.0))), (std::vector<double>{0, 1, 3}));
    EXPECT_THROW(select_bp(t, {"1:3"}, iota({3})), ValueError);
    EXPECT_THROW(set_select_bp(t, {"1:3"}, iota({2})), ValueError);
}

// ---------------------------------------------------------------- integer gather / scatter

namespace {

// Describes n picks along one indexed axis of length 4 with stride 30, each copying a block of 5 *
// 6 = 30 elements. Unused axis entries are 0.
IndexDescription rows_of_456(std::int64_t n) { return {n, 1, 30, {4, 0, 0}, {30, 0, 0}}; }

}  // namespace

TEST(AdvanceIndexing, WorkedExample) {
    const Tensor x = iota({4, 5, 6});
    // The first dimension has one row per indexed axis; the remaining {2, 3} becomes the leading
    // shape of the result.
    const Tensor idx(Shape{1, 2, 3}, Buffer{0, 3, 3, 1, 2, 0});
    Tensor result(Shape{2, 3, 5, 6});
    advance_indexing(x, rows_of_456(6), idx, result);
    const double offsets[] = {0, 90, 90, 30, 60, 0};
    for (int j = 0; j < 6; ++j) EXPECT_EQ(result[j * 30], offsets[j]) << j;

    Tensor c_out(Shape{4, 5, 6});
    advance_indexing_bp(Tensor(Shape{2, 3, 5, 6}, 1.0), rows_of_456(6), idx, c_out);
    // Rows 0 and 3 are picked twice, so a gradient of ones adds up to 2 there.
    EXPECT_EQ(c_out[0], 2.0);
    EXPECT_EQ(c_out[30], 1.0);
    EXPECT_EQ(c_out[60], 1.0);
    EXPECT_EQ(c_out[90], 2.0);

    // (idx, 1): two indexed axes, blocks of 6
    const Tensor idx2(Shape{2, 2, 3}, Buffer{0, 3, 3, 1, 2, 0, 1, 1, 1, 1, 1, 1});
    Tensor r2(Shape{2, 3, 6});
    advance_indexing(x, {6, 2, 6, {4, 5}, {30, 6}}, idx2, r2);
    // The second pick is (3, 1), at offset 3 * 30 + 1 * 6 = 96.
    EXPECT_EQ(r2[6], 96.0);
}

struct BadDescription {
    IndexDescription d;
    Buffer idx;
    bool index_error;
};

class AdvanceIndexingRefuses : public ::testing::TestWithParam<BadDescription> {};

TEST_P(AdvanceIndexingRefuses, BeforeWriting) {
    const BadDescription& c = GetParam();
    const Tensor x = iota({4, 5, 6});
    const Tensor idx(Shape{1, static_cast<std::int64_t>(c.idx.size())}, c.idx);
    Tensor dst = iota({4, 5, 6});
    // The fill of -1 does not occur in x, so a premature write of the first block would show.
    Tensor result(Shape{static_cast<std::int64_t>(c.idx.size()), 5, 6}, -1.0);
    if (c.index_error) {
        EXPECT_THROW(advance_indexing(x, c.d, idx, result), IndexError);
        EXPECT_THROW(set_advance_indexing(dst, c.d, idx, Tensor(Shape{1}, 7.0)), IndexError);
    } else {
        EXPECT_THROW(advance_indexing(x, c.d, idx, result), ValueError);
        EXPECT_THROW(set_advance_indexing(dst, c.d, idx, Tensor(Shape{1}, 7.0)), ValueError);
    }
    EXPECT_EQ(result[0], -1.0);
    EXPECT_EQ(values(dst), values(x));
}

// The description must agree with x and idx: count, block size, axis length and stride are each
// made wrong in turn, as is the number of indexed axes. Fractional and NaN indices are a
// ValueError, out-of-range ones an IndexError.
INSTANTIATE_TEST_SUITE_P(
    Table, AdvanceIndexingRefuses,
    ::testing::Values(BadDescription{rows_of_456(2), {0, 4}, true}, BadDescription{rows_of_456(2), {-5, 0}, true},
                      BadDescription{rows_of_456(2), {0, 1.5}, false}, BadDescription{rows_of_456(2), {0, NAN}, false},
                      BadDescription{rows_of_456(3), {0, 1}, false},
                      BadDescription{{2, 1, 29, {4}, {30}}, {0, 1}, false},
                      BadDescription{{2, 1, 30, {5}, {30}}, {0, 1}, false},
                      BadDescription{{2, 1, 30, {4}, {31}}, {0, 1}, false},
                      BadDescription{{2, 1, 30, {}, {}}, {0, 1}, false},
                      BadDescription{{2, 4, 30, {4, 5, 6, 1}, {30, 6, 1, 1}}, {0, 1}, false},
                      BadDescription{{2, 0, 30, {4}, {30}}, {0, 1}, false}));

TEST(AdvanceIndexing, ScatterWriteKeepsLastAndGradientZeroesOverwritten) {
    Tensor dst(Shape{3, 2});
    const Tensor idx(Shape{1, 3}, Buffer{2, 0, 2});
    const IndexDescription d{3, 1, 2, {3}, {2}};
    set_advance_indexing(dst, d, idx, iota({3, 2}, 1.0));
    // Row 2 is written with {1, 2} and then {5, 6}; row 1 is not indexed and stays 0.
    EXPECT_EQ(values(dst), (std::vector<double>{3, 4, 0, 0, 5, 6}));
    const Tensor back = set_advance_indexing_bp(iota({3, 2}, 10.0), d, idx, {3, 2});
    EXPECT_EQ(values(back), (std::vector<double>{0, 0, 10, 11, 14, 15}));
    // A source of shape {2} was broadcast over the three picks, so their gradients are summed: 0 +
    // 10 + 14 = 24 and 0 + 11 + 15 = 26.
    EXPECT_EQ(values(set_advance_indexing_bp(iota({3, 2}, 10.0), d, idx, {2})), (std::vector<double>{24, 26}));
    EXPECT_THROW(set_advance_indexing_bp(iota({3, 2}), d, idx, {3}), ValueError);
}

TEST(AdvanceIndexing, OutputMustNotAliasInput) {
    Tensor x = iota({4});
    const Tensor idx(Shape{1, 4}, Buffer{0, 1, 2, 3});
    // The shapes and indices are otherwise valid, so the shared storage is the reason for the
    // refusal.
    EXPECT_THROW(advance_indexing(x, {4, 1, 1, {4}, {1}}, idx, x), ValueError);
}

// ---------------------------------------------------------------- masks

TEST(Masks, FullAndLeadingAxes) {
    const Tensor x = iota({3, 2});
    // NaN counts as selected, like any other nonzero mask value.
    const Tensor full(Shape{3, 2}, Buffer{0, 1, NAN, 0, 1, 0});
    EXPECT_EQ(values(slice(x, full)), (std::vector<double>{1, 2, 4}));
    const Tensor rows(Shape{3}, Buffer{1, 0, 1});
    const Tensor picked = slice(x, rows);
    EXPECT_EQ(picked.shape(), (Shape{2, 2}));
    EXPECT_EQ(values(picked), (std::vector<double>{0, 1, 4, 5}));
    // Puts the selected rows back in place and leaves zeros in the row the mask skipped.
    EXPECT_EQ(values(slice_bp(x, rows, picked)), (std::vector<double>{0, 1, 0, 0, 4, 5}));

    Tensor y = iota({3, 2});
    set_slice(y, rows, Tensor(Shape{2}, Buffer{8, 9}));  // broadcast over the selected rows
    EXPECT_EQ(values(y), (std::vector<double>{8, 9, 2, 3, 8, 9}));
    // One scalar fed both selected rows, so its gradient is 0 + 1 + 4 + 5 = 10.
    EXPECT_EQ(values(set_slice_bp(y, rows, iota({3, 2}), Shape{1})), (std::vector<double>{10}));
    EXPECT_THROW(slice(x, Tensor(Shape{2})), ValueError);
    EXPECT_THROW(set_slice(y, rows, Tensor(Shape{3})), ValueError);
}
