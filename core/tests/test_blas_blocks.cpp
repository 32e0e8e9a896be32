// Products cut into blocks of rows or columns on the pool: every transpose case, both cutting directions,
// padded leading dimensions and beta, against a plain long-double product.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <tuple>
#include <vector>

#include "tarvel/blas.h"
#include "tarvel/parallel.h"

namespace {

std::vector<double> random_vector(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> dist;
    std::vector<double> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

class BlasBlocks : public ::testing::TestWithParam<std::tuple<bool, bool, std::int64_t, std::int64_t>> {};

TEST_P(BlasBlocks, MatchAPlainProduct) {
    const auto [ta, tb, m, n] = GetParam();
    const std::int64_t k = 520, pad = 3;
    // Stored shapes: A is [m, k] (or [k, m] when transposed), B is [k, n] (or [n, k]); rows padded by `pad`.
    const std::int64_t lda = (ta ? m : k) + pad, ldb = (tb ? k : n) + pad, ldc = n + pad;
    const auto a = random_vector(static_cast<std::size_t>((ta ? k : m) * lda), 1);
    const auto b = random_vector(static_cast<std::size_t>((tb ? n : k) * ldb), 2);
    const auto c0 = random_vector(static_cast<std::size_t>(m * ldc), 3);
    const int before = tarvel::get_num_threads();
    for (const int threads : {1, 7}) {
        tarvel::set_num_threads(threads);
        auto c = c0;
        tarvel::blas::gemm(ta, tb, m, n, k, 0.5, a.data(), lda, b.data(), ldb, 2.0, c.data(), ldc);
        for (std::int64_t i = 0; i < m; ++i)
            for (std::int64_t j = 0; j < ldc; ++j) {
                const auto at = static_cast<std::size_t>(i * ldc + j);
                if (j >= n) {
                    ASSERT_EQ(c[at], c0[at]) << "padding written at " << i << ", " << j;
                    continue;
                }
                long double s = 0;
                for (std::int64_t p = 0; p < k; ++p)
                    s += static_cast<long double>(ta ? a[p * lda + i] : a[i * lda + p]) * (tb ? b[j * ldb + p] : b[p * ldb + j]);
                const double want = static_cast<double>(0.5L * s + 2.0L * c0[at]);
                ASSERT_NEAR(c[at], want, 1e-10 * (1 + std::fabs(want))) << "threads " << threads << " at " << i << ", " << j;
            }
    }
    tarvel::set_num_threads(before);
}

// [600, 100] is cut into row blocks, [100, 600] into column blocks; both hold many grains of work.
// [600, 600] with k = 520 is large and deep enough for the small tiles of quarter grains.
INSTANTIATE_TEST_SUITE_P(AllTransposes, BlasBlocks,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Values(std::int64_t{600}, std::int64_t{100}),
                                            ::testing::Values(std::int64_t{100}, std::int64_t{600})));

}  // namespace
