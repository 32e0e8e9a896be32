#include "vecmath.h"

#include <sleef.h>

#include <cmath>
#include <cstring>

namespace tarvel::vecmath {

namespace {

// The widest vector the build targets. Every width runs the same 1-ulp algorithms; a build uses one of them
// for all its loops, tails included, so one value always gives one result.
#if defined(__AVX512F__)
using Vec = __m512d;
constexpr std::int64_t kWidth = 8;
inline Vec load(const double* p) { return _mm512_loadu_pd(p); }
inline void store(double* p, Vec v) { _mm512_storeu_pd(p, v); }
inline bool any_above(Vec v, double c) { return _mm512_cmp_pd_mask(v, _mm512_set1_pd(c), _CMP_GT_OQ) != 0; }
inline Vec minus_abs(Vec v) {
    return _mm512_castsi512_pd(_mm512_or_si512(_mm512_castpd_si512(v), _mm512_set1_epi64(INT64_MIN)));
}
#define TARVEL_SLEEF(name) Sleef_##name##d8_u10avx512f
#elif defined(__AVX2__) && defined(__FMA__)
using Vec = __m256d;
constexpr std::int64_t kWidth = 4;
inline Vec load(const double* p) { return _mm256_loadu_pd(p); }
inline void store(double* p, Vec v) { _mm256_storeu_pd(p, v); }
inline bool any_above(Vec v, double c) {
    return _mm256_movemask_pd(_mm256_cmp_pd(v, _mm256_set1_pd(c), _CMP_GT_OQ)) != 0;
}
inline Vec minus_abs(Vec v) { return _mm256_or_pd(v, _mm256_set1_pd(-0.0)); }
#define TARVEL_SLEEF(name) Sleef_##name##d4_u10avx2
#elif defined(__SSE2__)
using Vec = __m128d;
constexpr std::int64_t kWidth = 2;
inline Vec load(const double* p) { return _mm_loadu_pd(p); }
inline void store(double* p, Vec v) { _mm_storeu_pd(p, v); }
inline bool any_above(Vec v, double c) { return _mm_movemask_pd(_mm_cmpgt_pd(v, _mm_set1_pd(c))) != 0; }
inline Vec minus_abs(Vec v) { return _mm_or_pd(v, _mm_set1_pd(-0.0)); }
#define TARVEL_SLEEF(name) Sleef_##name##d2_u10  // picks SSE2, SSE4.1 or AVX2 at run time
#else
using Vec = double;
constexpr std::int64_t kWidth = 1;
inline Vec load(const double* p) { return *p; }
inline void store(double* p, Vec v) { *p = v; }
inline bool any_above(Vec v, double c) { return v > c; }
inline Vec minus_abs(Vec v) { return -std::fabs(v); }
#define TARVEL_SLEEF(name) Sleef_##name##d1_u10purec
#endif

// F: the library's function (which it declares to return const) or one of ours
template <auto F>
void run(const double* x, double* y, std::int64_t n) noexcept {
    std::int64_t i = 0;
    for (; i + kWidth <= n; i += kWidth) store(y + i, F(load(x + i)));
    if (i < n) {
        // the tail through the same kernel, so an element's result never depends on its place
        double tail[kWidth] = {};
        std::memcpy(tail, x + i, static_cast<std::size_t>(n - i) * sizeof(double));
        store(tail, F(load(tail)));
        std::memcpy(y + i, tail, static_cast<std::size_t>(n - i) * sizeof(double));
    }
}

// The library's sin, cos and tan reduce the arguments of a vector one way when all its lanes lie below 15,
// another when all lie below 1e14 and a third beyond, and the ways may differ in the last bit: a vector that
// mixes these ranges is computed once per range it holds, the other lanes standing in with a value of that
// range, so that an element's result never depends on its neighbours.
template <const Vec (*F)(Vec)>
void trig_vector(const double* x, double* y, std::int64_t count) noexcept {
    constexpr double kStandIn[3] = {0.0, 16.0, 1e15};
    int range[kWidth];
    bool present[3] = {false, false, false};
    for (std::int64_t j = 0; j < count; ++j) {
        const double a = std::fabs(x[j]);
        range[j] = a < 15.0 ? 0 : (a < 1e14 ? 1 : 2);  // NaN: 2
        present[range[j]] = true;
    }
    for (int r = 0; r < 3; ++r) {
        if (!present[r]) continue;
        double lanes[kWidth];
        for (std::int64_t j = 0; j < kWidth; ++j) lanes[j] = j < count && range[j] == r ? x[j] : kStandIn[r];
        store(lanes, F(load(lanes)));
        for (std::int64_t j = 0; j < count; ++j)
            if (range[j] == r) y[j] = lanes[j];
    }
}

constexpr auto no_fix = [](double, double&) noexcept {};

// run<F> block by block with fix(x, y) applied to each result afterwards, from a copy of the block's
// arguments (y may be x): for the few arguments where the library's result is not the function's. Trig
// says F is sin, cos or tan (trig_vector).
template <const Vec (*F)(Vec), bool Trig = false, class Fix = decltype(no_fix)>
void run_fixed(const double* x, double* y, std::int64_t n, Fix fix = no_fix) noexcept {
    constexpr std::int64_t kStep = 256;
    double saved[kStep];
    for (std::int64_t b = 0; b < n; b += kStep) {
        const std::int64_t m = n - b < kStep ? n - b : kStep;
        std::memcpy(saved, x + b, static_cast<std::size_t>(m) * sizeof(double));
        std::int64_t beyond = 0;  // arguments not below 15, NaN included
        if constexpr (Trig)
            for (std::int64_t j = 0; j < m; ++j) beyond += !(std::fabs(saved[j]) < 15.0);
        if (beyond == 0) {
            run<F>(saved, y + b, m);
        } else {
            for (std::int64_t i = 0; i < m; i += kWidth)
                trig_vector<F>(saved + i, y + b + i, m - i < kWidth ? m - i : kWidth);
        }
        for (std::int64_t j = 0; j < m; ++j) fix(saved[j], y[b + j]);
    }
}

// The library's sinh and cosh give inf from |x| > 709.78, where exp overflows, short of where they do
// themselves (710.4758...): the C library takes the arguments beyond 709.
constexpr auto sinh_to_overflow = [](double x, double& y) noexcept {
    if (std::fabs(x) > 709.0) y = std::sinh(x);
};
constexpr auto cosh_to_overflow = [](double x, double& y) noexcept {
    if (std::fabs(x) > 709.0) y = std::cosh(x);
};
// The library's exp gives inf above 709.78271114955743, short of the overflow above 709.78271289338400 (the
// log of the largest double): the C library takes the arguments between. One comparison a vector when none is
// there.
constexpr double kExpFrom = 709.78, kExpTo = 709.79;
[[gnu::noinline]] Vec exp_beyond(Vec x, Vec y) noexcept {
    double xs[kWidth], ys[kWidth];
    store(xs, x);
    store(ys, y);
    for (std::int64_t j = 0; j < kWidth; ++j)
        if (xs[j] > kExpFrom && xs[j] < kExpTo) ys[j] = std::exp(xs[j]);
    return load(ys);
}
inline Vec exp_to_overflow(Vec x) noexcept {
    const Vec y = TARVEL_SLEEF(exp)(x);
    return __builtin_expect(any_above(x, kExpFrom), 0) ? exp_beyond(x, y) : y;
}
// exp(-|x|) is at most 1: no check
inline Vec exp_minus_abs(Vec x) noexcept { return TARVEL_SLEEF(exp)(minus_abs(x)); }

// The library's tan flushes subnormal arguments to +0; there tan(x) rounds to x.
constexpr auto tan_of_subnormal = [](double x, double& y) noexcept {
    if (std::fabs(x) < 2.2250738585072014e-308) y = x;
};

}  // namespace

void map(Fn f, const double* x, double* y, std::int64_t n) noexcept {
    switch (f) {
        case Fn::Exp: return run<exp_to_overflow>(x, y, n);
        case Fn::ExpMinusAbs: return run<exp_minus_abs>(x, y, n);
        case Fn::Expm1: return run<TARVEL_SLEEF(expm1)>(x, y, n);
        case Fn::Log: return run<TARVEL_SLEEF(log)>(x, y, n);
        case Fn::Log1p: return run<TARVEL_SLEEF(log1p)>(x, y, n);
        case Fn::Sin: return run_fixed<TARVEL_SLEEF(sin), true>(x, y, n);
        case Fn::Cos: return run_fixed<TARVEL_SLEEF(cos), true>(x, y, n);
        case Fn::Tan: return run_fixed<TARVEL_SLEEF(tan), true>(x, y, n, tan_of_subnormal);
        case Fn::Sinh: return run_fixed<TARVEL_SLEEF(sinh)>(x, y, n, sinh_to_overflow);
        case Fn::Cosh: return run_fixed<TARVEL_SLEEF(cosh)>(x, y, n, cosh_to_overflow);
        case Fn::Tanh: return run<TARVEL_SLEEF(tanh)>(x, y, n);
        case Fn::Asin: return run<TARVEL_SLEEF(asin)>(x, y, n);
        case Fn::Acos: return run<TARVEL_SLEEF(acos)>(x, y, n);
        case Fn::Atan: return run<TARVEL_SLEEF(atan)>(x, y, n);
    }
}

#undef TARVEL_SLEEF

std::int64_t cost(Fn f) noexcept {
    // Measured on one core, on arguments in the first-level cache (medians of runs on a busy machine).
    switch (f) {
        case Fn::Exp:
        case Fn::ExpMinusAbs: return 6;
        case Fn::Log:
        case Fn::Sin:
        case Fn::Cos: return 8;
        case Fn::Asin:
        case Fn::Atan: return 12;
        case Fn::Tan:
        case Fn::Acos: return 14;
        case Fn::Sinh:
        case Fn::Log1p: return 16;
        case Fn::Cosh:
        case Fn::Tanh: return 20;
        case Fn::Expm1: return 24;
    }
    return 24;
}

}  // namespace tarvel::vecmath
