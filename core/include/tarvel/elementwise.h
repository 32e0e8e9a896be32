#pragma once
// Elementwise kernels: binary operations with numpy broadcasting, unary math, comparisons, logical
// operations and value tests. Every result is a new tensor; IEEE semantics throughout (nothing raises
// for NaN, infinities or division by zero).
#include <cstdint>

#include "tarvel/tensor.h"

namespace tarvel {

enum class BinaryOp {
    Add, Sub, Mul, Div, Pow, Maximum, Minimum,
    Equal, NotEqual, Less, Greater, LessEqual, GreaterEqual,
    LogicalAnd, LogicalOr, LogicalXor,
};
const char* binary_name(BinaryOp op);

// a op b over the broadcast shape; ValueError when the shapes do not broadcast.
Tensor binary(const Tensor& a, const Tensor& b, BinaryOp op);
Tensor binary(const Tensor& a, double b, BinaryOp op);  // b counts as shape [1]
Tensor binary(double a, const Tensor& b, BinaryOp op);  // a counts as shape [1]

enum class UnaryOp {
    Neg, Sqr, Exp, Log, Sqrt, Abs, Sin, Cos, Tan, Sinh, Cosh, Tanh, Acos, Asin, Atan,
    Reciprocal, Sign, Floor, Ceil, Round, LogicalNot,
    IsFinite, IsInf, IsNan, IsNegInf, IsPosInf,
};
const char* unary_name(UnaryOp op);

Tensor unary(const Tensor& a, UnaryOp op);
void unary_inplace(Tensor& a, UnaryOp op);

// g / cosh(x)^2, the gradient of tanh at x for g: in one result instead of three, to the same values as
// div(g, sqr(cosh(x))) (which it is for shapes that differ).
Tensor tanh_grad(const Tensor& g, const Tensor& x);

#define TARVEL_BINARY_FN(fn, op)                                                              \
    inline Tensor fn(const Tensor& a, const Tensor& b) { return binary(a, b, BinaryOp::op); } \
    inline Tensor fn(const Tensor& a, double b) { return binary(a, b, BinaryOp::op); }
TARVEL_BINARY_FN(add, Add)
TARVEL_BINARY_FN(sub, Sub)
TARVEL_BINARY_FN(mult, Mul)
TARVEL_BINARY_FN(div, Div)
TARVEL_BINARY_FN(element_pow, Pow)
TARVEL_BINARY_FN(maximum, Maximum)
TARVEL_BINARY_FN(minimum, Minimum)
TARVEL_BINARY_FN(equal, Equal)
TARVEL_BINARY_FN(not_equal, NotEqual)
TARVEL_BINARY_FN(less, Less)
TARVEL_BINARY_FN(greater, Greater)
TARVEL_BINARY_FN(less_equal, LessEqual)
TARVEL_BINARY_FN(greater_equal, GreaterEqual)
TARVEL_BINARY_FN(logical_and, LogicalAnd)
TARVEL_BINARY_FN(logical_or, LogicalOr)
TARVEL_BINARY_FN(logical_xor, LogicalXor)
#undef TARVEL_BINARY_FN

#define TARVEL_UNARY_FN(fn, op) \
    inline Tensor fn(const Tensor& a) { return unary(a, UnaryOp::op); }
TARVEL_UNARY_FN(neg, Neg)
TARVEL_UNARY_FN(sqr, Sqr)
TARVEL_UNARY_FN(exp, Exp)
TARVEL_UNARY_FN(log, Log)
TARVEL_UNARY_FN(sqrt, Sqrt)
TARVEL_UNARY_FN(abs, Abs)
TARVEL_UNARY_FN(sin, Sin)
TARVEL_UNARY_FN(cos, Cos)
TARVEL_UNARY_FN(tan, Tan)
TARVEL_UNARY_FN(sinh, Sinh)
TARVEL_UNARY_FN(cosh, Cosh)
TARVEL_UNARY_FN(tanh, Tanh)
TARVEL_UNARY_FN(acos, Acos)
TARVEL_UNARY_FN(asin, Asin)
TARVEL_UNARY_FN(atan, Atan)
TARVEL_UNARY_FN(reciprocal, Reciprocal)
TARVEL_UNARY_FN(sign, Sign)
TARVEL_UNARY_FN(floor, Floor)
TARVEL_UNARY_FN(ceil, Ceil)
TARVEL_UNARY_FN(round, Round)
TARVEL_UNARY_FN(logical_not, LogicalNot)
TARVEL_UNARY_FN(isfinite, IsFinite)
TARVEL_UNARY_FN(isinf, IsInf)
TARVEL_UNARY_FN(isnan, IsNan)
TARVEL_UNARY_FN(isneginf, IsNegInf)
TARVEL_UNARY_FN(isposinf, IsPosInf)
#undef TARVEL_UNARY_FN

// x^p for a real exponent.
Tensor pow(const Tensor& a, double p);
// Every element limited to [lo, hi]; NaN stays NaN. lo > hi: ValueError.
Tensor clamp(const Tensor& a, double lo, double hi);
// Upper / lower triangle of the last two axes (column - row >= k, resp. <= k). Fewer than 2 axes: ValueError.
Tensor triu(const Tensor& a, std::int64_t k = 0);
Tensor tril(const Tensor& a, std::int64_t k = 0);
// Coordinates of the non-zero elements (NaN included), shape [count, ndim].
Tensor nonzero(const Tensor& a);

}  // namespace tarvel
