#pragma once
// Text of a tensor's values: nested brackets, fixed notation with `precision` decimals (scientific from
// magnitude 1e16), right-aligned to a common width.
#include <string>

#include "tarvel/tensor.h"

namespace tarvel {

// precision must lie in [0, 17], else ValueError.
std::string tensor_print(const Tensor& t, int precision = 7);

// As tensor_print up to `threshold` elements; above it only the first and last 3 positions of each axis
// are shown, with "..." between them, so the text stays small whatever the size.
std::string tensor_summary(const Tensor& t, int precision = 7, std::int64_t threshold = 1000);

}  // namespace tarvel
