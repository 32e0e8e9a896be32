#pragma once
// Text of a tensor's values: nested brackets, fixed notation with `precision` decimals (scientific from
// magnitude 1e16), right-aligned to a common width.
#include <string>

#include "tarvel/tensor.h"

namespace tarvel {

// precision must lie in [0, 17], else ValueError.
std::string tensor_print(const Tensor& t, int precision = 7);

}  // namespace tarvel
