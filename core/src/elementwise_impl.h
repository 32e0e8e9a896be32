#pragma once
// Internal: the scalar functions behind the elementwise kernels and the dispatch from an op code to a
// template instantiation, so every op gets its own vectorisable loop.
#include <cmath>

#include "tarvel/elementwise.h"
#include "tarvel/errors.h"
#include "tarvel/parallel.h"

namespace tarvel::detail {

template <BinaryOp Op>
struct Bin;
#define TARVEL_BIN(op, expr)                                                       \
    template <>                                                                    \
    struct Bin<BinaryOp::op> {                                                     \
        static inline double apply(double x, double y) noexcept { return (expr); } \
    };
TARVEL_BIN(Add, x + y)
TARVEL_BIN(Sub, x - y)
TARVEL_BIN(Mul, x* y)
TARVEL_BIN(Div, x / y)
TARVEL_BIN(Pow, std::pow(x, y))
// NaN wins: a NaN x is returned by the first test, a NaN y by the fall-through.
TARVEL_BIN(Maximum, (x > y || x != x) ? x : y)
TARVEL_BIN(Minimum, (x < y || x != x) ? x : y)
TARVEL_BIN(Equal, x == y ? 1.0 : 0.0)
TARVEL_BIN(NotEqual, x != y ? 1.0 : 0.0)
TARVEL_BIN(Less, x < y ? 1.0 : 0.0)
TARVEL_BIN(Greater, x > y ? 1.0 : 0.0)
TARVEL_BIN(LessEqual, x <= y ? 1.0 : 0.0)
TARVEL_BIN(GreaterEqual, x >= y ? 1.0 : 0.0)
// NaN != 0 holds, so NaN counts as true.
TARVEL_BIN(LogicalAnd, (x != 0.0 && y != 0.0) ? 1.0 : 0.0)
TARVEL_BIN(LogicalOr, (x != 0.0 || y != 0.0) ? 1.0 : 0.0)
TARVEL_BIN(LogicalXor, ((x != 0.0) != (y != 0.0)) ? 1.0 : 0.0)
#undef TARVEL_BIN

// exp, log, the trigonometric and hyperbolic functions and their inverses run on the vector library
// (vecmath.h), not through these loops.
template <UnaryOp Op>
struct Un;
#define TARVEL_UN(op, expr)                                              \
    template <>                                                          \
    struct Un<UnaryOp::op> {                                             \
        static inline double apply(double x) noexcept { return (expr); } \
    };
TARVEL_UN(Neg, -x)
TARVEL_UN(Sqr, x* x)
TARVEL_UN(Sqrt, std::sqrt(x))
TARVEL_UN(Abs, std::fabs(x))
TARVEL_UN(Reciprocal, 1.0 / x)
TARVEL_UN(Sign, x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : (x == 0.0 ? 0.0 : x)))
TARVEL_UN(Floor, std::floor(x))
TARVEL_UN(Ceil, std::ceil(x))
TARVEL_UN(Round, std::nearbyint(x))  // default rounding mode: halves to even
TARVEL_UN(LogicalNot, x == 0.0 ? 1.0 : 0.0)
TARVEL_UN(IsFinite, (x - x == 0.0) ? 1.0 : 0.0)
TARVEL_UN(IsInf, (x == HUGE_VAL || x == -HUGE_VAL) ? 1.0 : 0.0)
TARVEL_UN(IsNan, x != x ? 1.0 : 0.0)
TARVEL_UN(IsNegInf, x == -HUGE_VAL ? 1.0 : 0.0)
TARVEL_UN(IsPosInf, x == HUGE_VAL ? 1.0 : 0.0)
#undef TARVEL_UN

// Elements per thread of a pass of F: a quarter of a flat pass's, since two operands and a result move per
// element, so that the 10^5 elements of a mid-sized batch are shared out (the team's workers spin between
// the jobs of a loop, so a helper joins within a few microseconds); less for a function that costs many adds.
template <class F>
inline constexpr std::int64_t kGrain = kParallelThreshold / 4;
template <>
inline constexpr std::int64_t kGrain<Bin<BinaryOp::Pow>> = kParallelThreshold / 64;  // std::pow: some 64 adds

// Calls fn.template operator()<Bin<op>>() for the runtime op.
template <class Fn>
decltype(auto) dispatch_binary(BinaryOp op, Fn&& fn) {
    switch (op) {
#define TARVEL_CASE(o) \
    case BinaryOp::o: return fn(Bin<BinaryOp::o>{});
        TARVEL_CASE(Add) TARVEL_CASE(Sub) TARVEL_CASE(Mul) TARVEL_CASE(Div) TARVEL_CASE(Pow)
        TARVEL_CASE(Maximum) TARVEL_CASE(Minimum) TARVEL_CASE(Equal) TARVEL_CASE(NotEqual)
        TARVEL_CASE(Less) TARVEL_CASE(Greater) TARVEL_CASE(LessEqual) TARVEL_CASE(GreaterEqual)
        TARVEL_CASE(LogicalAnd) TARVEL_CASE(LogicalOr) TARVEL_CASE(LogicalXor)
#undef TARVEL_CASE
    }
    throw ValueError("unknown binary operation");
}

template <class Fn>
decltype(auto) dispatch_unary(UnaryOp op, Fn&& fn) {
    switch (op) {
#define TARVEL_CASE(o) \
    case UnaryOp::o: return fn(Un<UnaryOp::o>{});
        TARVEL_CASE(Neg) TARVEL_CASE(Sqr) TARVEL_CASE(Sqrt) TARVEL_CASE(Abs) TARVEL_CASE(Reciprocal)
        TARVEL_CASE(Sign) TARVEL_CASE(Floor) TARVEL_CASE(Ceil) TARVEL_CASE(Round) TARVEL_CASE(LogicalNot)
        TARVEL_CASE(IsFinite) TARVEL_CASE(IsInf) TARVEL_CASE(IsNan) TARVEL_CASE(IsNegInf) TARVEL_CASE(IsPosInf)
#undef TARVEL_CASE
        default: break;
    }
    throw ValueError("unknown unary operation");
}

}  // namespace tarvel::detail
