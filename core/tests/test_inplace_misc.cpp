/*
 * Tests operations that change a tensor in place, then copying, creation, random fills and
 * printing. The in-place tests check values, the shape rules for operands, and that a refused call
 * leaves its receiver as it was. Two of them follow the known-zeros mark, which lets an addition
 * skip reading its receiver and must not change a single bit of the result. Random tests reseed
 * the shared generator to show that a sequence of draws repeats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tarvel/creation.h"
#include "tarvel/errors.h"
#include "tarvel/inplace.h"
#include "tarvel/print.h"
#include "tarvel/random.h"

using namespace tarvel;

namespace {
Tensor make(Shape shape, std::vector<double> v) {
    Buffer b(v.begin(), v.end());
    return Tensor(std::move(shape), std::move(b));
}
std::vector<double> values(const Tensor& t) { return std::vector<double>(t.data(), t.data() + t.size()); }
}  // namespace

TEST(Inplace, OperandRules) {
    Tensor t = make({2, 2}, {1, 2, 3, 4});
    add_(t, 1.0);
    // A one-element tensor acts as a scalar, so each element gains 10. Other operands must have
    // exactly the receiver's shape, as the refusals below show.
    add_(t, make({1}, {10}));
    EXPECT_EQ(values(t), (std::vector<double>{12, 13, 14, 15}));
    mult_(t, make({2, 2}, {1, 0, 1, 0}));
    EXPECT_EQ(values(t), (std::vector<double>{12, 0, 14, 0}));
    add_(t, t);  // the receiver as its own operand
    EXPECT_EQ(values(t), (std::vector<double>{24, 0, 28, 0}));
    div_(t, 4.0);
    EXPECT_EQ(values(t), (std::vector<double>{6, 0, 7, 0}));
    // Broadcastable or equal-count shapes are refused, and nothing is written.
    EXPECT_THROW(add_(t, make({2}, {1, 1})), ValueError);
    EXPECT_THROW(add_(t, make({4}, {1, 1, 1, 1})), ValueError);
    EXPECT_THROW(mult_(t, make({1, 2, 2}, {1, 1, 1, 1})), ValueError);
    EXPECT_EQ(values(t), (std::vector<double>{6, 0, 7, 0}));
    Tensor one = make({1}, {3});
    // The operand is both a scalar and the receiver itself, so its value must still be 3 when it
    // is used: 3 * 3 = 9.
    mult_(one, one);
    EXPECT_EQ(one[0], 9);
    Tensor z({0});
    mult_(z, 0.1);
}

TEST(Inplace, FillsAndLayoutChanges) {
    Tensor t = make({2, 3}, {1, 2, 3, 4, 5, 6});
    Tensor before = t;
    // Negative axes count from the end, so {-1, 0} means {1, 0}, a plain transpose.
    transpose_(t, {-1, 0});
    EXPECT_EQ(t.shape(), (Shape{3, 2}));
    EXPECT_EQ(values(t), (std::vector<double>{1, 4, 2, 5, 3, 6}));
    // Axis 0 is named twice, so this is no permutation; the shape must survive the failed call.
    EXPECT_THROW(transpose_(t, {0, 0}), ValueError);
    EXPECT_EQ(t.shape(), (Shape{3, 2}));
    reshape_(t, {6, 1});
    squeeze_(t);
    EXPECT_EQ(t.shape(), (Shape{6}));
    // Only axes of length 1 can be dropped, and axis 0 now has length 6.
    EXPECT_THROW(squeeze_(t, 0), ValueError);
    fill_(t, 2.5);
    EXPECT_EQ(values(t), std::vector<double>(6, 2.5));
    EXPECT_THROW(fill_(t, make({2}, {1, 2})), ValueError);
    neg_(t);
    reciprocal_(t);
    EXPECT_DOUBLE_EQ(t[0], -0.4);
}

// Zeros made as zeros are known to be zeros until the next in-place change; adding into them gives the sums of
// the general loop (+0 + x, so -0 becomes +0) without reading them.
TEST(Inplace, KnownZerosLastUntilTheNextChange) {
    // Compares raw bit patterns, since == calls -0.0 and +0.0 equal and NaN unequal to itself,
    // hiding the differences this test is about.
    const auto bits = [](const Tensor& t) {
        std::vector<std::uint64_t> out(static_cast<std::size_t>(t.size()));
        std::memcpy(out.data(), t.data(), out.size() * sizeof(double));
        return out;
    };
    Tensor z = zeros({4});
    EXPECT_TRUE(z.known_zeros());
    EXPECT_TRUE(zeros_like(make({2}, {1, 2})).known_zeros());
    EXPECT_FALSE(Tensor({4}).known_zeros());  // kernels write the results they make straight through data()
    Tensor copy = z;
    EXPECT_TRUE(copy.known_zeros());
    // +0 + -0 is +0, so the elements stay positive zeros and the mark may stay too.
    add_(z, -0.0);
    EXPECT_TRUE(z.known_zeros());
    EXPECT_EQ(bits(z), bits(zeros({4})));
    add_(z, make({4}, {-0.0, 1, INFINITY, -2}));
    EXPECT_FALSE(z.known_zeros());
    EXPECT_EQ(bits(z), bits(make({4}, {0.0, 1, INFINITY, -2})));
    EXPECT_TRUE(copy.known_zeros());  // a copy has its own elements
    // The mark stands for positive zeros only. If it were set here, the next addition would give
    // +0 + -0 = +0 instead of the correct -0 + -0 = -0.
    fill_(z, -0.0);
    EXPECT_FALSE(z.known_zeros());
    add_(z, -0.0);
    EXPECT_EQ(bits(z), bits(make({4}, {-0.0, -0.0, -0.0, -0.0})));
    fill_(z, 0.0);
    EXPECT_TRUE(z.known_zeros());
    // Zero times NaN is NaN, so a multiplication cannot simply keep the mark.
    mult_(z, NAN);
    EXPECT_FALSE(z.known_zeros());
    EXPECT_TRUE(std::isnan(z[0]));
}

// A gradient's first contribution: known zeros of its shape take its elements (it is left empty), anything else
// adds it. Either way the receiver holds +0 + o, bit for bit, across chunk edges and thread slices.
TEST(Inplace, AddOrTakeGivesTheSumsOfAddingIntoZeros) {
    const auto bits = [](const Tensor& t) {
        std::vector<std::uint64_t> out(static_cast<std::size_t>(t.size()));
        std::memcpy(out.data(), t.data(), out.size() * sizeof(double));
        return out;
    };
    // This is 131075 elements, three past a power of two, so work divided into even blocks leaves
    // a short tail.
    const std::int64_t n = (1 << 17) + 3;
    // This local tensor hides the helper function of the same name, so comparisons in this test go
    // through bits.
    Tensor values({n});
    // Mixes negative zeros (i = 7, 307, ...), positive zeros at other multiples of 5, and signed
    // values around the middle. The lines after it put a negative zero at the very end and NaN and
    // -infinity near the start.
    for (std::int64_t i = 0; i < n; ++i) values[i] = i % 300 == 7 ? -0.0 : i % 5 == 0 ? 0.0 : (i - n / 2) * 0.5;
    values[n - 1] = -0.0;
    values[1] = NAN;
    values[2] = -INFINITY;
    Tensor expected = zeros({n});
    add_(expected, values);

    Tensor t = zeros({n}), o = values;
    // Remembered before the call so that the test can tell a move of the storage from a copy with
    // equal contents.
    const double* storage = o.data();
    EXPECT_TRUE(add_or_take_(t, o));
    EXPECT_EQ(t.data(), storage);  // no copy: the elements moved
    EXPECT_EQ(o.size(), 0);
    EXPECT_EQ(bits(t), bits(expected));
    EXPECT_FALSE(t.known_zeros());
    EXPECT_EQ(bits(plus_zero(values)), bits(expected));

    Tensor again = values;
    // From here t equals expected, so this second call must give the same bits as adding values to
    // expected, which is what twice holds.
    EXPECT_FALSE(add_or_take_(t, again));  // t holds values now: an add, and the operand keeps its own
    EXPECT_EQ(again.size(), n);
    Tensor twice = expected;
    add_(twice, values);
    EXPECT_EQ(bits(t), bits(twice));

    Tensor other = zeros({4}), small = make({2, 2}, {-0.0, 1, 2, 3});
    EXPECT_THROW(add_or_take_(other, small), ValueError);  // another shape is refused as add_ refuses it
    EXPECT_EQ(small.size(), 4);
    Tensor z = zeros({3});
    // Taking the elements of z into z would leave it empty, so the self case has to fall back to
    // adding, even though z is marked as zeros.
    EXPECT_FALSE(add_or_take_(z, z));  // itself: an add
    EXPECT_EQ(bits(z), bits(zeros({3})));
}

TEST(Copy, ShapesMustAgreeWithoutUnitAxes) {
    Tensor dst({3});
    // Shapes are compared after dropping axes of length 1, so {3, 1} fits {3}. An equal element
    // count is not enough: {3, 2} into {2, 3} is refused below.
    copyTensor(make({3, 1}, {1, 2, 3}), dst);
    EXPECT_EQ(values(dst), (std::vector<double>{1, 2, 3}));
    Tensor m({2, 3});
    EXPECT_THROW(copyTensor(Tensor({3, 2}), m), ValueError);
    EXPECT_THROW(copyTensor(Tensor({4}), dst), ValueError);
    copyTensor(dst, dst);
    // With no elements, all is true and any is false. NaN counts as true in the lines that follow.
    EXPECT_TRUE(all(Tensor({0})));
    EXPECT_FALSE(any(Tensor({0})));
    EXPECT_TRUE(all(make({2}, {NAN, 1})));
    EXPECT_FALSE(all(make({2}, {0, 1})));
    EXPECT_TRUE(any(make({2}, {0, -1})));
}

TEST(Creation, RangesAndMatrices) {
    EXPECT_EQ(arange(1, 61).size(), 60);
    // The stop value is excluded: 2 + 7 * 4 = 30 is left out, which leaves seven elements.
    EXPECT_EQ(values(arange(2, 30, 4)), (std::vector<double>{2, 6, 10, 14, 18, 22, 26}));
    EXPECT_EQ(values(arange(5, 1, -2)), (std::vector<double>{5, 3}));
    // A step that leads away from the stop gives an empty tensor, whereas a zero step is an error.
    EXPECT_EQ(arange(5, 1).size(), 0);
    EXPECT_THROW(arange(0, 1, 0), ValueError);
    EXPECT_THROW(arange(0, INFINITY), ValueError);
    // Both bounds and the step are finite, but the count 1e300 / 1e-300 overflows to infinity and
    // must be caught before it becomes a size.
    EXPECT_THROW(arange(0, 1e300, 1e-300), ValueError);
    const Tensor l = linspace(0, 1, 7);
    // The last point must be exactly the end value, though 1/6 has no exact double form.
    EXPECT_EQ(l[6], 1.0);
    EXPECT_EQ(values(linspace(3, 9, 1)), (std::vector<double>{3}));
    EXPECT_EQ(linspace(3, 9, 0).shape(), (Shape{0}));
    EXPECT_THROW(linspace(0, 1, -1), ValueError);
    EXPECT_EQ(values(logspace(0, 2, 3, 10)), (std::vector<double>{1, 10, 100}));
    EXPECT_EQ(values(eye(3, 1)), (std::vector<double>{0, 1, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_THROW(eye(-1), ValueError);
    // A vector of 2 placed one below the main diagonal needs a square of side 2 + 1 = 3.
    const Tensor d = diag(make({2}, {7, 8}), -1);
    EXPECT_EQ(d.shape(), (Shape{3, 3}));
    EXPECT_EQ(values(d), (std::vector<double>{0, 0, 0, 7, 0, 0, 0, 8, 0}));
    // Given a matrix, diag keeps its shape and zeroes what is off the chosen diagonal: offset 1
    // retains 2 and 6.
    EXPECT_EQ(values(diag(make({2, 3}, {1, 2, 3, 4, 5, 6}), 1)), (std::vector<double>{0, 2, 0, 0, 0, 6}));
    EXPECT_THROW(diag(Tensor({2, 2, 2})), ValueError);
    EXPECT_EQ(values(full({2}, -1)), (std::vector<double>{-1, -1}));
    EXPECT_EQ(values(empty({3})), (std::vector<double>{0, 0, 0}));
}

TEST(Random, SeededAndInRange) {
    manual_seed(42);
    const Tensor a = randu({1000});
    const Tensor n1 = randn({1001});
    // Both draws share one generator, so after reseeding they must be repeated in the same order
    // and with the same sizes to match.
    manual_seed(42);
    EXPECT_EQ(values(randu({1000})), values(a));
    EXPECT_EQ(values(randn({1001})), values(n1));
    for (std::int64_t i = 0; i < a.size(); ++i) EXPECT_TRUE(a[i] >= 0 && a[i] < 1);
    Tensor t({20000});
    fill_rand_normal_(t, 3, 2);
    double mean = 0;
    for (std::int64_t i = 0; i < t.size(); ++i) mean += t[i];
    mean /= static_cast<double>(t.size());
    // The standard error of the mean is 2 / sqrt(20000), about 0.014, so a tolerance of 0.1 is
    // roughly seven of them.
    EXPECT_NEAR(mean, 3, 0.1);
    fill_rand_uniform_withbound_(t, -2, -1);
    for (std::int64_t i = 0; i < t.size(); ++i) EXPECT_TRUE(t[i] >= -2 && t[i] < -1);
    // A threshold of 1.1 lies above the whole [0, 1) range, and the fill must then be zeros
    // throughout.
    fill_rand_binary_(t, 1.1);
    EXPECT_FALSE(any(t));
    fill_rand_signed_uniform_(t, 3);
    for (std::int64_t i = 0; i < t.size(); ++i) EXPECT_TRUE(t[i] >= -3 && t[i] < 3);
    EXPECT_THROW(fill_rand_uniform_withbound_(t, 1, 0), ValueError);
    EXPECT_THROW(fill_rand_normal_(t, 0, -1), ValueError);
}

// Numbers are padded on the left to the widest entry, so 1.00 gains a space beside -0.50. Blocks
// of a 3-D tensor are separated by a blank line, 2e16 switches to scientific form, and a tensor
// without elements prints as empty brackets. Precisions 18 and -1 are refused.
TEST(Print, LayoutTable) {
    const struct {
        Tensor t;
        int precision;
        const char* want;
    } cases[] = {
        {make({2}, {1, -0.5}), 2, "[ 1.00, -0.50]"},
        {make({2, 2}, {1, 0, 0, 1}), 7, "[[1.0000000, 0.0000000],\n [0.0000000, 1.0000000]]"},
        {make({2, 1, 2}, {1, 2, 3, 4}), 0, "[[[1, 2]],\n\n [[3, 4]]]"},
        {make({3}, {NAN, INFINITY, -INFINITY}), 1, "[ nan,  inf, -inf]"},
        {make({1}, {2e16}), 1, "[2.0e+16]"},
        {Tensor({0, 3}), 7, "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(tensor_print(c.t, c.precision), c.want);
    EXPECT_THROW(tensor_print(Tensor({1}), 18), ValueError);
    EXPECT_THROW(tensor_print(Tensor({1}), -1), ValueError);
}
