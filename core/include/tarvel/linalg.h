#pragma once
// Matrix products through CBLAS. ta / tb transpose the last two axes of that operand.
#include "tarvel/tensor.h"

namespace tarvel {

// [n,k]·[k,m] = [n,m]. Wrong rank or differing inner sizes: ValueError.
Tensor mult2D(const Tensor& a, const Tensor& b, bool ta = false, bool tb = false);
// [B,n,k]·[B,k,m] = [B,n,m]; batch sizes must agree (no batch broadcasting).
Tensor bmm(const Tensor& a, const Tensor& b, bool ta = false, bool tb = false);
// 4-D: the product over the last two axes for each pair of leading indices.
Tensor matmul(const Tensor& a, const Tensor& b, bool ta = false, bool tb = false);

}  // namespace tarvel
