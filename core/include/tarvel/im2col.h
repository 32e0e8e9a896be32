#pragma once
// Patch extraction shared by the convolution and transposed-convolution kernels.
// An image of C channels [C, gh.image, gw.image] maps to a column matrix [C*kh*kw, gh.out*gw.out].
#include <cstdint>

#include "tarvel/conv.h"

namespace tarvel {

// The columns of output rows [row0, row1) of the first axis: col [C*kh*kw, (row1 - row0)*gw.out], every
// element written; image positions outside the image read as 0.
void im2col(const double* image, std::int64_t channels, const AxisGeometry& gh, const AxisGeometry& gw,
            std::int64_t row0, std::int64_t row1, double* col);
// Adds the columns of output rows [row0, row1) into image (the adjoint of im2col); positions outside the
// image are dropped.
void col2im_add(const double* col, std::int64_t channels, const AxisGeometry& gh, const AxisGeometry& gw,
                std::int64_t row0, std::int64_t row1, double* image);

}  // namespace tarvel
