#pragma once
// Helpers of the layer-operator suites: deterministic fills and central finite differences.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "tarvel/tensor.h"

namespace layer_test {

inline tarvel::Tensor random_tensor(const tarvel::Shape& shape, unsigned seed, double lo = -1.0, double hi = 1.0) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    tarvel::Tensor t(shape);
    for (std::int64_t i = 0; i < t.size(); ++i) t[i] = dist(gen);
    return t;
}

inline double dot(const tarvel::Tensor& a, const tarvel::Tensor& b) {
    double s = 0.0;
    for (std::int64_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// Checks analytic[i] against the central difference of f as `param` element i moves by ±h.
inline void expect_matches_fd(tarvel::Tensor& param, const std::function<double()>& f, const tarvel::Tensor& analytic,
                              double h = 1e-6, double tol = 1e-6) {
    ASSERT_EQ(param.shape(), analytic.shape());
    for (std::int64_t i = 0; i < param.size(); ++i) {
        const double keep = param[i];
        param[i] = keep + h;
        const double up = f();
        param[i] = keep - h;
        const double down = f();
        param[i] = keep;
        EXPECT_NEAR(analytic[i], (up - down) / (2 * h), tol * (1.0 + std::fabs(analytic[i]))) << "element " << i;
    }
}

}  // namespace layer_test
