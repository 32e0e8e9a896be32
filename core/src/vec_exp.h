#pragma once
// exp(x) written without branches or calls, so loops over it vectorise (std::exp stays a scalar libm call).
// Error within about 1 ulp over the whole double range, subnormal results included; NaN propagates,
// exp(-inf) = 0, exp(+inf) and overflow give +inf.
#include <cstdint>
#include <cstring>

namespace tarvel::detail {

inline double vec_exp(double x) {
    constexpr double kLog2e = 1.4426950408889634074;
    // ln 2 split so that n·kLn2Hi is exact for the |n| <= 1100 reached here
    constexpr double kLn2Hi = 6.93147180369123816490e-01;
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    constexpr double kShifter = 6755399441055744.0;  // 1.5·2^52: adding it rounds to an integer
    // Beyond these exp is 0 or inf anyway; clamping keeps n small enough for the two-step scaling.
    const double xc = x < -746.0 ? -746.0 : (x > 710.0 ? 710.0 : x);
    const double t = xc * kLog2e + kShifter;
    const double n = t - kShifter;
    // r = x - n·ln2 with |r| <= ln2/2
    const double r = (xc - n * kLn2Hi) - n * kLn2Lo;
    // Taylor series to degree 13: the truncation error is below 1e-17 relative for |r| <= ln2/2.
    double p = 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r * r + r;  // exp(r) - 1, kept apart from the 1 for accuracy
    const double e = 1.0 + p;
    // 2^n in two factors, each a normal double, so results down in the subnormal range round only once.
    std::int64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    std::int64_t shifter_bits;
    std::memcpy(&shifter_bits, &kShifter, sizeof shifter_bits);
    const std::int64_t ni = bits - shifter_bits;
    const std::int64_t n1 = ni / 2;
    const std::int64_t n2 = ni - n1;
    // unsigned shifts: for a NaN input n is garbage (the result is discarded), and must not be UB
    const std::uint64_t b1 = static_cast<std::uint64_t>(n1 + 1023) << 52;
    const std::uint64_t b2 = static_cast<std::uint64_t>(n2 + 1023) << 52;
    double s1, s2;
    std::memcpy(&s1, &b1, sizeof s1);
    std::memcpy(&s2, &b2, sizeof s2);
    const double y = e * s1 * s2;
    return x != x ? x : y;
}

}  // namespace tarvel::detail
