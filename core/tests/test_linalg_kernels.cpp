// Matrix products of every size class (register kernel, BLAS, batch split over threads) against a plain
// long-double product, and the vectorised exp inside the softmax kernels against libm.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>

#include "tarvel/functions.h"
#include "tarvel/linalg.h"
#include "tarvel/softmax.h"

using namespace tarvel;

namespace {

// Fills with standard normal values from a locally seeded generator, so a failing case reproduces
// and does not depend on which tests ran before it.
Tensor random_tensor(const Shape& shape, std::uint64_t seed) {
    Tensor t(shape);
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> dist;
    for (std::int64_t i = 0; i < t.size(); ++i) t[i] = dist(gen);
    return t;
}

// op(A)·op(B) for each batch element, summed in long double.
void expect_product(const Tensor& a, const Tensor& b, const Tensor& c, bool ta, bool tb) {
    // Only the last two axes are read as matrix dimensions; whatever comes before them is
    // flattened into one batch count. This lets the same check serve 2-D, 3-D and 4-D operands.
    const std::size_t r = a.shape().size();
    const std::int64_t a0 = a.shape()[r - 2], a1 = a.shape()[r - 1], b0 = b.shape()[r - 2], b1 = b.shape()[r - 1];
    // After the optional transposes, op(A) is n by k and op(B) is k by m. With ta set and A stored
    // as 6 by 5, n is 5 and k is 6.
    const std::int64_t n = ta ? a1 : a0, k = ta ? a0 : a1, m = tb ? b0 : b1;
    // The lower bound of 1 avoids a division by zero when a matrix has an empty axis.
    const std::int64_t batch = a.size() / std::max<std::int64_t>(a0 * a1, 1);
    ASSERT_EQ(c.shape()[r - 2], n);
    ASSERT_EQ(c.shape()[r - 1], m);
    for (std::int64_t s = 0; s < batch; ++s)
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < m; ++j) {
                long double want = 0, scale = 0;
                for (std::int64_t p = 0; p < k; ++p) {
                    // A transposed operand swaps the roles of the two indices: for A stored with 5
                    // columns, op(A)[i][p] is read at p * 5 + i instead of i * 5 + p.
                    const double x = a[s * a0 * a1 + (ta ? p * a1 + i : i * a1 + p)];
                    const double y = b[s * b0 * b1 + (tb ? j * b1 + p : p * b1 + j)];
                    want += static_cast<long double>(x) * y;
                    scale += std::fabs(static_cast<long double>(x) * y);
                }
                const double got = c[(s * n + i) * m + j];
                // The allowance follows the usual rounding bound for a dot product: about k
                // roundings, each near 1.1e-16, times the sum of absolute products. Scaling by
                // that sum rather than by the result keeps the check fair when terms cancel, and
                // 1e-300 keeps the allowance positive when the products are all zero. ASSERT stops
                // at the first bad element, so a broken kernel does not print thousands of
                // failures.
                ASSERT_NEAR(got, static_cast<double>(want), (k + 2) * 1.2e-16 * static_cast<double>(scale) + 1e-300)
                    << "batch " << s << " at (" << i << ", " << j << ")";
            }
}

// Gives the storage shape whose op() is rows by cols. For example (5, 7, 3, true) is stored as {5,
// 3, 7}, and transposing brings back 7 by 3.
Shape stored(std::int64_t batch, std::int64_t rows, std::int64_t cols, bool transposed) {
    return transposed ? Shape{batch, cols, rows} : Shape{batch, rows, cols};
}

}  // namespace

// (batch, n, k, m): tiny and odd sizes, column tails of every width, row tails, one product just past the
// register kernel's limit (BLAS), and batches large enough to be split over threads.
class ProductSizes
    : public ::testing::TestWithParam<std::tuple<std::tuple<int, int, int, int>, bool, bool>> {};

TEST_P(ProductSizes, BmmMatchesPlainProduct) {
    const auto [dims, ta, tb] = GetParam();
    const auto [batch, n, k, m] = dims;
    // Seeds are derived from the dimensions, so each size gets the same data on every run.
    const Tensor a = random_tensor(stored(batch, n, k, ta), 1 + n + 7 * k);
    const Tensor b = random_tensor(stored(batch, k, m, tb), 2 + m + 5 * k);
    expect_product(a, b, bmm(a, b, ta, tb), ta, tb);
}

// Eleven sizes times the four transpose combinations make 44 tests.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ProductSizes,
    ::testing::Combine(::testing::Values(std::make_tuple(1, 1, 1, 1), std::make_tuple(3, 8, 8, 8),
                                         std::make_tuple(512, 8, 8, 8), std::make_tuple(5, 7, 3, 13),
                                         std::make_tuple(4, 5, 9, 1), std::make_tuple(2, 1, 17, 23),
                                         std::make_tuple(2, 33, 31, 30), std::make_tuple(3, 40, 40, 40),
                                         std::make_tuple(2, 2, 300, 9), std::make_tuple(4096, 5, 6, 10),
                                         std::make_tuple(160, 21, 24, 17)),
                       ::testing::Bool(), ::testing::Bool()));

TEST(Products, FourAxesAndPlainMatricesUseTheSameKernels) {
    for (const bool ta : {false, true})
        for (const bool tb : {false, true}) {
            // Two leading axes of 2 and 3 make a batch of 6 products. The stored shapes swap with
            // the flags, so op(A) stays 5 by 6 and op(B) 6 by 9.
            const Tensor a = random_tensor(ta ? Shape{2, 3, 6, 5} : Shape{2, 3, 5, 6}, 11);
            const Tensor b = random_tensor(tb ? Shape{2, 3, 9, 6} : Shape{2, 3, 6, 9}, 12);
            expect_product(a, b, matmul(a, b, ta, tb), ta, tb);
            const Tensor p = random_tensor(ta ? Shape{6, 5} : Shape{5, 6}, 13);
            const Tensor q = random_tensor(tb ? Shape{11, 6} : Shape{6, 11}, 14);
            expect_product(p, q, mult2D(p, q, ta, tb), ta, tb);
        }
}

TEST(Products, EmptyInnerSizeGivesZeros) {
    // With an inner size of 0 each output is an empty sum, so the kernel must still produce 3 * 2
    // * 5 zeros although it has nothing to multiply.
    const Tensor c = bmm(Tensor(Shape{3, 2, 0}), Tensor(Shape{3, 0, 5}));
    ASSERT_EQ(c.shape(), (Shape{3, 2, 5}));
    for (std::int64_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i], 0.0);
    EXPECT_EQ(bmm(Tensor(Shape{3, 0, 4}), Tensor(Shape{3, 4, 5})).shape(), (Shape{3, 0, 5}));
}

// Scores spread over the whole exp range, subnormal probabilities included, along the last axis and a
// leading one.
TEST(SoftmaxExp, WideScoresMatchLibm) {
    // The maximum is 2.5, so it is score - 2.5 that reaches exp. -400.5 still gives a normal
    // double, -708.0 becomes -710.5 and gives a subnormal one, and -746.0 becomes -748.5 and
    // rounds to zero.
    const std::vector<double> scores{0.0, -1e-300, -0.3, -1.0, -17.25, -100.0, -400.5, -708.0, -709.9, -720.0,
                                     -744.5, -746.0, -800.0, -std::numeric_limits<double>::infinity(), 2.5, 1e-12};
    const auto len = static_cast<std::int64_t>(scores.size());
    double mx = -std::numeric_limits<double>::infinity();
    for (const double s : scores) mx = std::max(mx, s);
    long double sum = 0;
    // The reference sum is kept in long double so that its own rounding stays small beside the
    // 1e-14 tolerances.
    for (const double s : scores) sum += std::exp(static_cast<long double>(s - mx));
    for (const bool rows : {true, false}) {
        Tensor x(rows ? Shape{3, len} : Shape{len, 3});
        // Lays out three copies of the scores, as rows of a {3, len} tensor or as columns of a
        // {len, 3} one. The second layout makes the kernel work across memory rather than along
        // it.
        for (std::int64_t i = 0; i < len; ++i)
            for (std::int64_t c = 0; c < 3; ++c) x[rows ? c * len + i : i * 3 + c] = scores[static_cast<std::size_t>(i)];
        const std::int64_t axis = rows ? 1 : 0;
        const Tensor y = Softmax(axis, "softmax").forward(x);
        const Tensor ls = log_softmax(x, axis);
        for (std::int64_t i = 0; i < len; ++i)
            for (std::int64_t c = 0; c < 3; ++c) {
                const std::int64_t at = rows ? c * len + i : i * 3 + c;
                const double d = scores[static_cast<std::size_t>(i)] - mx;
                const double want_ls = static_cast<double>(d - std::log(sum));
                const double want_p = static_cast<double>(std::exp(static_cast<long double>(d)) / sum);
                // A score of -infinity must give exactly -infinity. EXPECT_NEAR cannot check that,
                // because the difference of two equal infinities is NaN.
                if (std::isinf(want_ls))
                    EXPECT_EQ(ls[at], want_ls);
                else
                    EXPECT_NEAR(ls[at], want_ls, 1e-14 * std::max(1.0, std::fabs(want_ls))) << "score " << d;
                // Normal results are held to a relative error. Subnormal ones have lost
                // significant bits, so for them the limit is absolute, four of the smallest steps
                // a double can take.
                if (want_p >= std::numeric_limits<double>::min())
                    EXPECT_NEAR(y[at], want_p, 1e-14 * want_p) << "score " << d;
                else  // subnormal: a few units of the smallest step
                    EXPECT_NEAR(y[at], want_p, 4 * std::numeric_limits<double>::denorm_min()) << "score " << d;
            }
    }
}

TEST(SoftmaxExp, LogSoftmaxOfLongRowsAgreesWithLibm) {
    // Rows long enough for the parallel path; reference from std::exp / std::log.
    const Tensor x = random_tensor({64, 1000}, 99);
    const Tensor ls = log_softmax(x, 1);
    // With an incoming gradient of ones the sum over a row is 1000, so element i should be 1 -
    // 1000 * p_i. want_g below computes this from the reference logarithm, independent of ls.
    const Tensor g = log_softmax_grad(Tensor(Shape{64, 1000}, 1.0), ls, 1);
    for (std::int64_t r = 0; r < 64; ++r) {
        double mx = x[r * 1000];
        // Subtracting the row maximum makes the largest exponent 0, so the sum lies between 1 and
        // 1000 and cannot overflow.
        for (std::int64_t i = 0; i < 1000; ++i) mx = std::max(mx, x[r * 1000 + i]);
        long double sum = 0;
        for (std::int64_t i = 0; i < 1000; ++i) sum += std::exp(static_cast<long double>(x[r * 1000 + i] - mx));
        for (std::int64_t i = 0; i < 1000; ++i) {
            const long double want = x[r * 1000 + i] - mx - std::log(sum);
            EXPECT_NEAR(ls[r * 1000 + i], static_cast<double>(want), 1e-14 * std::fabs(static_cast<double>(want)));
            const double want_g = 1.0 - 1000.0 * static_cast<double>(std::exp(want));
            EXPECT_NEAR(g[r * 1000 + i], want_g, 1e-13 * std::max(1.0, std::fabs(want_g)));
        }
    }
}

TEST(SoftmaxExp, NonFiniteScoresKeepTheirMeaning) {
    // Each row is a separate case. NaN spreads to its whole row, -infinity beside 0 takes no
    // probability and leaves the other entry at exactly log 1 = 0, and two equal scores share the
    // probability evenly.
    const Tensor ls = log_softmax(Tensor(Shape{3, 2}, Buffer{0.0, std::numeric_limits<double>::quiet_NaN(),
                                                             -std::numeric_limits<double>::infinity(), 0.0, 1.0, 1.0}),
                                  1);
    EXPECT_TRUE(std::isnan(ls[0]) && std::isnan(ls[1]));
    EXPECT_EQ(ls[2], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(ls[3], 0.0);
    // Doubles near 0.69 are about 1.1e-16 apart, so this tolerance in effect demands the same
    // double as -std::log(2.0).
    EXPECT_NEAR(ls[4], -std::log(2.0), 1e-16);
}
