/*
 * Checks the element-by-element kernels, the triangle and clamp helpers and the nonzero search
 * against small hand-computed results. Inputs are built from literal lists, passed through the
 * operation, flattened back to a vector and compared by one helper that understands NaN. Tables
 * cover the binary and unary operations, so a new case there is a new row rather than a new test.
 * One larger test recomputes its expected values from the inputs, because its tensors are too big
 * to list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvel/elementwise.h"
#include "tarvel/errors.h"

using namespace tarvel;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Tensor make(Shape shape, std::vector<double> v) {
    Buffer b(v.begin(), v.end());
    return Tensor(std::move(shape), std::move(b));
}
std::vector<double> values(const Tensor& t) { return std::vector<double>(t.data(), t.data() + t.size()); }

// A size mismatch ends only this helper, before any out-of-range read; the calling test goes on.
// NaN needs its own branch because it compares unequal to itself. EXPECT_DOUBLE_EQ allows 4 units
// in the last place and treats -0.0 and 0.0 as equal.
void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
        else
            EXPECT_DOUBLE_EQ(got[i], want[i]) << "at " << i;
    }
}
}  // namespace

struct BinaryCase {
    const char* name;
    Tensor a, b;
    BinaryOp op;
    Shape shape;
    std::vector<double> want;
};

TEST(Elementwise, BinaryBroadcastTable) {
    const Tensor col = make({2, 1}, {1, 2});
    const Tensor row = make({3}, {10, 20, 30});
    const Tensor m23 = make({2, 3}, {1, 2, 3, 4, 5, 6});
    // Shapes are matched from the last axis backwards, and an axis of length 1 is repeated. In the
    // 3-D case {3, 1} acts as {1, 3, 1} against {2, 1, 2}, giving {2, 3, 2}; output element [0, 1,
    // 0] is 1 + 10 = 11.
    const BinaryCase cases[] = {
        {"same shape", m23, m23, BinaryOp::Add, {2, 3}, {2, 4, 6, 8, 10, 12}},
        {"row", m23, row, BinaryOp::Sub, {2, 3}, {-9, -18, -27, -6, -15, -24}},
        {"column times row", col, row, BinaryOp::Mul, {2, 3}, {10, 20, 30, 20, 40, 60}},
        {"scalar tensor left", make({1}, {12}), m23, BinaryOp::Div, {2, 3}, {12, 6, 4, 3, 2.4, 2}},
        {"3-D against 2-D", make({2, 1, 2}, {1, 2, 3, 4}), make({3, 1}, {0, 10, 20}), BinaryOp::Add, {2, 3, 2},
         {1, 2, 11, 12, 21, 22, 3, 4, 13, 14, 23, 24}},
        {"zero-size", Tensor({0, 3}), row, BinaryOp::Add, {0, 3}, {}},
        {"pow", make({3}, {-8, 4, 2}), make({3}, {1.0 / 3, 0.5, 3}), BinaryOp::Pow, {3}, {kNaN, 2, 8}},
        {"maximum with NaN", make({3}, {kNaN, 1, 5}), make({3}, {1, kNaN, 2}), BinaryOp::Maximum, {3}, {kNaN, kNaN, 5}},
        {"minimum with NaN", make({3}, {kNaN, 1, 5}), make({3}, {1, kNaN, 2}), BinaryOp::Minimum, {3}, {kNaN, kNaN, 2}},
        {"equal NaN", make({3}, {kNaN, 1, 2}), make({3}, {kNaN, 1, 3}), BinaryOp::Equal, {3}, {0, 1, 0}},
        {"not_equal NaN", make({3}, {kNaN, 1, 2}), make({3}, {kNaN, 1, 3}), BinaryOp::NotEqual, {3}, {1, 0, 1}},
        {"less_equal", make({3}, {1, 2, 3}), make({1}, {2}), BinaryOp::LessEqual, {3}, {1, 1, 0}},
        {"logical_and NaN true", make({3}, {kNaN, 0, 2}), make({3}, {1, 1, 0}), BinaryOp::LogicalAnd, {3}, {1, 0, 0}},
        {"logical_xor", make({3}, {0, 3, 2}), make({3}, {1, 1, 0}), BinaryOp::LogicalXor, {3}, {1, 0, 1}},
        {"division by zero", make({3}, {1, -1, 0}), make({1}, {0}), BinaryOp::Div, {3}, {kInf, -kInf, kNaN}},
    };
    for (const auto& c : cases) {
        // Adds the case name to failures raised inside expect_same, which would otherwise report
        // only an element position.
        SCOPED_TRACE(c.name);
        const Tensor out = binary(c.a, c.b, c.op);
        EXPECT_EQ(out.shape(), c.shape);
        expect_same(values(out), c.want);
    }
}

TEST(Elementwise, LargeBroadcastMatchesSmallPath) {
    // Above the parallel threshold, every broadcast pattern must agree with a direct computation.
    const std::int64_t R = 300, C = 257;
    // The output has 300 * 257 = 77100 elements. The inputs are small whole numbers, so sums and
    // differences are exact and can be compared with EXPECT_EQ.
    Tensor a({R, C}), col({R, 1}), row({C});
    for (std::int64_t i = 0; i < a.size(); ++i) a[i] = static_cast<double>(i % 97);
    for (std::int64_t i = 0; i < R; ++i) col[i] = static_cast<double>(i);
    for (std::int64_t i = 0; i < C; ++i) row[i] = static_cast<double>(3 * i);
    const Tensor s1 = binary(a, col, BinaryOp::Sub);
    const Tensor s2 = binary(col, row, BinaryOp::Add);
    // Strides 37 and 31 sample 9 rows and 9 columns, with r up to 296 and c up to 248, which
    // varies the position within a row without checking each element.
    for (std::int64_t r = 0; r < R; r += 37)
        for (std::int64_t c = 0; c < C; c += 31) {
            EXPECT_EQ(s1[r * C + c], a[r * C + c] - static_cast<double>(r));
            EXPECT_EQ(s2[r * C + c], static_cast<double>(r + 3 * c));
        }
}

TEST(Elementwise, ShapesThatDoNotBroadcastAreRefused) {
    // The element counts agree, but the last axes are 3 and 2 and neither is 1, so there is
    // nothing to repeat.
    EXPECT_THROW(binary(Tensor({2, 3}), Tensor({3, 2}), BinaryOp::Add), ValueError);
    EXPECT_THROW(binary(Tensor({4}), Tensor({3}), BinaryOp::Less), ValueError);
}

TEST(Elementwise, UnaryTable) {
    // One input with both infinities and NaN serves the whole table. LogicalNot gives 0 throughout
    // because NaN, like any nonzero value, counts as true, while Sign passes NaN on.
    const Tensor x = make({5}, {1, kInf, 2, -kInf, kNaN});
    const struct {
        UnaryOp op;
        std::vector<double> want;
    } tests[] = {
        {UnaryOp::IsFinite, {1, 0, 1, 0, 0}}, {UnaryOp::IsInf, {0, 1, 0, 1, 0}},
        {UnaryOp::IsNan, {0, 0, 0, 0, 1}},    {UnaryOp::IsNegInf, {0, 0, 0, 1, 0}},
        {UnaryOp::IsPosInf, {0, 1, 0, 0, 0}}, {UnaryOp::Sign, {1, 1, 1, -1, kNaN}},
        {UnaryOp::LogicalNot, {0, 0, 0, 0, 0}},
    };
    for (const auto& t : tests) {
        SCOPED_TRACE(unary_name(t.op));
        expect_same(values(unary(x, t.op)), t.want);
    }
    expect_same(values(sign(make({3}, {0, -0.0, -2}))), {0, 0, -1});
    // Halves go to the even neighbour: 0.5 gives 0, while 1.5 and 2.5 both give 2.
    expect_same(values(round(make({5}, {0.5, 1.5, 2.5, -0.5, 2.4}))), {0, 2, 2, -0.0, 2});
    expect_same(values(floor(make({2}, {-1.5, 1.5}))), {-2, 1});
    expect_same(values(log(make({3}, {1, 0, -1}))), {0, -kInf, kNaN});
    expect_same(values(pow(make({3}, {4, 9, 0}), -0.5)), {0.5, 1.0 / 3, kInf});
    Tensor y = make({2}, {4, 9});
    unary_inplace(y, UnaryOp::Sqrt);
    expect_same(values(y), {2, 3});
}

TEST(Elementwise, ClampTriangleNonzero) {
    // NaN passes through instead of being pulled to a bound.
    expect_same(values(clamp(make({4}, {-3, 0.5, 9, kNaN}), -1, 1)), {-1, 0.5, 1, kNaN});
    EXPECT_THROW(clamp(Tensor({1}), 2, 1), ValueError);

    const Tensor m = make({2, 3}, {1, 2, 3, 4, 5, 6});
    expect_same(values(triu(m, 0)), {1, 2, 3, 0, 5, 6});
    // The offset k keeps elements with column - row >= k. With k = 1, row 0 keeps 2 and 3, and row
    // 1 keeps only 6.
    expect_same(values(triu(m, 1)), {0, 2, 3, 0, 0, 6});
    expect_same(values(tril(m, 0)), {1, 0, 0, 4, 5, 0});
    // Here the kept elements satisfy column - row <= -1, which leaves only the 4 at row 1, column
    // 0.
    expect_same(values(tril(m, -1)), {0, 0, 0, 4, 0, 0});
    EXPECT_THROW(triu(Tensor({3}), 0), ValueError);

    Tensor r({10});
    for (int i = 0; i < 10; ++i) r[i] = i - 5;
    // The result has one row per nonzero element and one column per input axis. Index 5 is absent
    // because r[5] is 5 - 5 = 0.
    const Tensor nz = nonzero(r);
    EXPECT_EQ(nz.shape(), (Shape{9, 1}));
    expect_same(values(nz), {0, 1, 2, 3, 4, 6, 7, 8, 9});
    // NaN counts as nonzero, so the rows are (0, 1) and (1, 0), in storage order.
    const Tensor nz2 = nonzero(make({2, 2}, {0, kNaN, 3, 0}));
    expect_same(values(nz2), {0, 1, 1, 0});
    EXPECT_EQ(nonzero(Tensor({2, 3})).shape(), (Shape{0, 2}));
}
