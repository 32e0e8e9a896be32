#pragma once
// In-place operations: they change the receiver and never its shape (except reshape_/transpose_/squeeze_,
// which keep the elements). An operand is a real, a one-element tensor (taken as a scalar) or a tensor of
// exactly the receiver's shape; anything else is a ValueError, so a wrong-shaped gradient fails loudly.
#include <cstdint>
#include <vector>

#include "tarvel/elementwise.h"
#include "tarvel/tensor.h"

namespace tarvel {

// op is Add, Sub, Mul or Div (any BinaryOp works). The receiver may be the operand.
void binary_inplace(Tensor& t, const Tensor& o, BinaryOp op, const char* where);
void binary_inplace(Tensor& t, double o, BinaryOp op);

inline void add_(Tensor& t, const Tensor& o) { binary_inplace(t, o, BinaryOp::Add, "add_"); }
inline void add_(Tensor& t, double o) { binary_inplace(t, o, BinaryOp::Add); }
inline void mult_(Tensor& t, const Tensor& o) { binary_inplace(t, o, BinaryOp::Mul, "mult_"); }
inline void mult_(Tensor& t, double o) { binary_inplace(t, o, BinaryOp::Mul); }
inline void div_(Tensor& t, const Tensor& o) { binary_inplace(t, o, BinaryOp::Div, "div_"); }
inline void div_(Tensor& t, double o) { binary_inplace(t, o, BinaryOp::Div); }
inline void neg_(Tensor& t) { unary_inplace(t, UnaryOp::Neg); }
inline void sqrt_(Tensor& t) { unary_inplace(t, UnaryOp::Sqrt); }
inline void reciprocal_(Tensor& t) { unary_inplace(t, UnaryOp::Reciprocal); }

// A gradient's first contribution: adds o into t, except that when t holds known zeros of o's shape it takes
// o's elements instead: no second buffer, and t's zeros, perhaps never written, are freed; o is then left
// empty, of shape [0]. Returns whether it took them. Either way t holds the sums +0 + o (see plus_zero_).
bool add_or_take_(Tensor& t, Tensor& o);
// t = +0 + o, written without reading t (whatever it held); the shapes must agree.
void assign_plus_zero_(Tensor& t, const Tensor& o);
// A new tensor of o's shape holding +0 + o: what adding o into fresh zeros gives, written in one pass.
Tensor plus_zero(const Tensor& o);
// t = +0 + t in place: only a -0.0 changes (to +0.0), so the elements are read and only chunks holding one
// are written.
void plus_zero_(Tensor& t);

void fill_(Tensor& t, double v);
// v must hold exactly one element.
void fill_(Tensor& t, const Tensor& v);

void reshape_(Tensor& t, const Shape& shape);
// Permutes t's axes; the permuted values are written back into t's own storage.
void transpose_(Tensor& t, const std::vector<std::int64_t>& dims);
void squeeze_(Tensor& t, std::int64_t axis = -1);
// Writes src's values into t's own storage and gives t src's shape; the element counts must agree.
// (t keeps its buffer, so a kernel still reading it never sees freed memory.)
void overwrite_(Tensor& t, const Tensor& src);

// Copies src's values into dst in element order; the shapes must agree once length-1 axes are removed.
void copyTensor(const Tensor& src, Tensor& dst);
bool all(const Tensor& t);  // every element non-zero (NaN counts as non-zero); empty: true
bool any(const Tensor& t);  // some element non-zero; empty: false

}  // namespace tarvel
