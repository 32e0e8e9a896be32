/*
 * Checks reductions, sorting, traces and matrix products against hand-computed results. Inputs
 * come from two small builders, and results mostly go through one comparer that checks shape, then
 * size, then values, with separate handling for NaN and infinity. Where rounding could hide a
 * change in summation order, the test asks for exact equality instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvel/errors.h"
#include "tarvel/linalg.h"
#include "tarvel/parallel.h"
#include "tarvel/reduce.h"

using namespace tarvel;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fills in storage order, so element (i, j, k) of a {2, 3, 4} tensor is 1 + 12i + 4j + k with the
// default start.
Tensor iota(Shape shape, double start = 1) {
    Tensor t(std::move(shape));
    for (std::int64_t i = 0; i < t.size(); ++i) t[i] = start + static_cast<double>(i);
    return t;
}
Tensor make(Shape shape, std::vector<double> v) {
    Buffer b(v.begin(), v.end());
    return Tensor(std::move(shape), std::move(b));
}
void expect_values(const Tensor& t, const Shape& shape, const std::vector<double>& want) {
    EXPECT_EQ(t.shape(), shape);
    // The assertion leaves this helper on a size mismatch, which keeps the loop below from reading
    // past the tensor. The calling test still goes on.
    ASSERT_EQ(t.size(), static_cast<std::int64_t>(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) {
        // NaN differs from itself and the difference of two infinities is NaN, so neither can be
        // judged by a tolerance.
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(t[static_cast<std::int64_t>(i)]));
        else if (std::isinf(want[i]))
            EXPECT_EQ(t[static_cast<std::int64_t>(i)], want[i]);
        else
            EXPECT_NEAR(t[static_cast<std::int64_t>(i)], want[i], 1e-12) << "at " << i;
    }
}
}  // namespace

TEST(Reduce, AlongAxesTable) {
    const Tensor x = iota({2, 3, 4});  // 1..24
    struct Case {
        const char* name;
        Tensor got;
        Shape shape;
        std::vector<double> want;
    };
    // The reductions run while this array is built, so an exception in one row ends the test
    // before any row is compared. For axes {2, 0}, middle index 0 gathers 1..4 and 13..16: the sum
    // is 68 and the median (4 + 13) / 2 = 8.5. The unbiased variance of one element is 0 / 0,
    // hence NaN.
    const Case cases[] = {
        {"sum all", sum(x), {1}, {300}},
        {"sum axis 0", sum(x, {0}), {3, 4}, {14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36}},
        {"sum axis -1 keepdims", sum(x, {-1}, true), {2, 3, 1}, {10, 26, 42, 58, 74, 90}},
        {"sum axes 0,2 (not contiguous)", sum(x, {2, 0}), {3}, {68, 100, 132}},
        {"sum every axis", sum(x, {0, 1, 2}), {1}, {300}},
        {"mean axis 1", mean(x, {1}), {2, 4}, {5, 6, 7, 8, 17, 18, 19, 20}},
        {"var all biased", var(iota({4}), false), {1}, {1.25}},
        {"var axis unbiased", var(make({2, 3}, {1, 2, 3, 2, 4, 6}), Axes{1}), {2}, {1, 4}},
        {"std axis keepdims", tarvel::std(make({2, 2}, {1, 3, 2, 6}), {0}, true, false), {1, 2}, {0.5, 1.5}},
        {"var of one element unbiased", var(make({1}, {3})), {1}, {kNaN}},
        {"median odd", median(make({3}, {3, 1, 2})), {1}, {2}},
        {"median even", median(make({4}, {4, 1, 3, 2})), {1}, {2.5}},
        {"median with NaN", median(make({3}, {1, kNaN, 2})), {1}, {kNaN}},
        {"median of infinities", median(make({4}, {INFINITY, 1, INFINITY, INFINITY})), {1}, {INFINITY}},
        {"median over two axes", median(x, {0, 2}), {3}, {8.5, 12.5, 16.5}},
        {"max axis 2", max(x, {2}), {2, 3}, {4, 8, 12, 16, 20, 24}},
        {"min with NaN", min(make({3}, {1, kNaN, 0})), {1}, {kNaN}},
        {"argmax ties first", argmax(make({4}, {1, 5, 5, 2})), {1}, {1}},
        {"argmax NaN wins", argmax(make({3}, {1, kNaN, 5})), {1}, {1}},
        {"argmin axis 0", argmin(make({2, 2}, {3, 1, 2, 4}), {0}), {2}, {1, 0}},
        {"argmax axis keepdim", argmax(make({2, 2}, {3, 1, 2, 4}), {1}, true), {2, 1}, {0, 1}},
        {"l2_norm", l2_norm(make({2}, {3, 4})), {1}, {5}},
        {"empty sum", sum(Tensor({0, 3}), {0}), {3}, {0, 0, 0}},
        {"empty mean", mean(Tensor({0})), {1}, {kNaN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_values(c.got, c.shape, c.want);
    }
}

TEST(Reduce, L2NormAlongAxisAndGradient) {
    const Tensor x = make({2, 2}, {3, 4, 0, 0});
    const auto [norms, sq] = l2_norm(x, 1, false);
    expect_values(norms, {2}, {5, 0});
    // The squared sums are returned next to the norms because the gradient call takes them as
    // input.
    expect_values(sq, {2}, {25, 0});
    const Tensor g = l2_norm_grad(x, make({2}, {2, 1}), sq, 1);
    // The gradient is g * x / norm: 2 * 3 / 5 = 1.2 and 2 * 4 / 5 = 1.6. The second row has norm 0
    // and must give zeros, not NaN.
    expect_values(g, {2, 2}, {1.2, 1.6, 0, 0});
    EXPECT_THROW(l2_norm_grad(x, make({3}, {1, 1, 1}), sq, 1), ValueError);
}

TEST(Reduce, ErrorsTable) {
    const Tensor x = iota({2, 3});
    EXPECT_THROW(sum(x, {2}), IndexError);
    // On a rank 2 tensor -2 wraps to axis 0, so this names the same axis twice.
    EXPECT_THROW(sum(x, {0, -2}), ValueError);
    EXPECT_THROW(sum(x, {}), ValueError);
    // An empty sum is 0, but an empty minimum, maximum or median has no value to return and must
    // throw.
    EXPECT_THROW(min(Tensor({0})), ValueError);
    EXPECT_THROW(max(Tensor({2, 0}), {1}), ValueError);
    EXPECT_THROW(median(Tensor({0})), ValueError);
    EXPECT_THROW(argmax(x, {0, 1}), ValueError);
    EXPECT_THROW(argmin(Tensor({0})), ValueError);
    EXPECT_THROW(trace(iota({2, 2, 2})), ValueError);
}

// Floating-point addition depends on grouping, so bitwise equality needs a grouping that ignores
// the thread count. The mixed signs and magnitudes make a changed order likely to show in the last
// bits.
TEST(Reduce, SumDoesNotDependOnThreadCount) {
    Tensor x({1 << 20});
    for (std::int64_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<double>(i)) * 1e3 + 1e-3;
    const int before = get_num_threads();
    set_num_threads(1);
    const double one = sum(x)[0];
    const Tensor rows1 = sum(x.size() ? Tensor(x) : x, {0});
    set_num_threads(7);
    const double seven = sum(x)[0];
    // Restored before the comparisons so that later tests in the process keep their thread count.
    set_num_threads(before);
    EXPECT_EQ(one, seven);
    EXPECT_EQ(rows1[0], one);
    EXPECT_EQ(blocked_sum(x.data(), x.size()), one);
}

TEST(Sort, OrderTiesAndNaN) {
    const Tensor x = make({6}, {3, kNaN, 1, 3, -2, 1});
    expect_values(sort(x, 0), {6}, {-2, 1, 1, 3, 3, kNaN});
    expect_values(argsort(x, 0), {6}, {4, 2, 5, 0, 3, 1});
    // Descending order is not the ascending one reversed: NaN moves to the front, yet equal values
    // keep their input order, so 0 still precedes 3.
    expect_values(argsort(x, 0, true), {6}, {1, 0, 3, 2, 5, 4});
    const Tensor m = make({2, 3}, {3, 1, 2, 0, 5, 4});
    expect_values(sort(m, 0, true), {2, 3}, {3, 5, 4, 0, 1, 2});
    expect_values(argsort(m, -1), {2, 3}, {1, 2, 0, 0, 2, 1});
    EXPECT_THROW(sort(m, 2), IndexError);
}

// An offset k reads elements (i, i + k), so -2 starts at row 2, column 0, which holds 9. A
// diagonal outside the matrix sums to 0 and is no error.
TEST(Trace, Offsets) {
    const Tensor m = iota({3, 4});  // rows 1-4, 5-8, 9-12
    EXPECT_DOUBLE_EQ(trace(m), 1 + 6 + 11);
    EXPECT_DOUBLE_EQ(trace(m, 1), 2 + 7 + 12);
    EXPECT_DOUBLE_EQ(trace(m, -2), 9);
    EXPECT_DOUBLE_EQ(trace(m, 9), 0);
}

TEST(Linalg, ProductsAndTransposes) {
    const Tensor a = iota({2, 3});
    const Tensor b = iota({3, 2});
    expect_values(mult2D(a, b), {2, 2}, {22, 28, 49, 64});
    expect_values(mult2D(a, a, false, true), {2, 2}, {14, 32, 32, 77});
    expect_values(mult2D(a, a, true, false), {3, 3}, {17, 22, 27, 22, 29, 36, 27, 36, 45});
    // Large enough for BLAS; compare with a direct sum.
    const Tensor p = iota({40, 30}, -600), q = iota({30, 20}, -300);
    const Tensor r = mult2D(p, q);
    double direct = 0;
    // Element (7, 11) is row 7 of p times column 11 of q. The inputs are small integers, so both
    // ways of summing are exact.
    for (int k = 0; k < 30; ++k) direct += p[7 * 30 + k] * q[k * 20 + 11];
    EXPECT_DOUBLE_EQ(r[7 * 20 + 11], direct);
    const Tensor ba = iota({2, 2, 3}), bb = iota({2, 3, 1});
    expect_values(bmm(ba, bb), {2, 2, 1}, {14, 32, 122, 167});
    expect_values(matmul(iota({1, 2, 1, 2}), iota({1, 2, 2, 1}), false, false), {1, 2, 1, 1}, {5, 25});
    // With an inner size of 0 each output element is an empty sum, so the result must be written
    // as zeros.
    expect_values(mult2D(Tensor({2, 0}), Tensor({0, 3})), {2, 3}, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(mult2D(Tensor({0, 4}), Tensor({4, 3})).shape(), (Shape{0, 3}));
    EXPECT_THROW(mult2D(a, a), ValueError);
    EXPECT_THROW(mult2D(ba, ba), ValueError);
    EXPECT_THROW(bmm(ba, iota({3, 3, 1})), ValueError);
}
