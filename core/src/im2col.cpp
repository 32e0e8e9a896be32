/*
 * Unfolds image planes into a matrix with one row per channel, kernel row and kernel column and
 * one column per output position, and folds such a matrix back by addition. Both directions handle
 * only output rows [row0, row1), and col holds just those, counted from row0. valid_range settles
 * the padding once per kernel offset, so the inner loops need no bounds test. im2col writes its
 * whole part of col, zeros included, while col2im_add passes over padded positions and adds to
 * what image already holds.
 */
#include "tarvel/im2col.h"

#include <algorithm>
#include <cstring>

#include "tarvel/checked.h"

namespace tarvel {

namespace {

// Range [lo, hi) of output positions o whose image position o*s - pad + off lies inside [0, len).
inline void valid_range(const AxisGeometry& g, std::int64_t off, std::int64_t& lo, std::int64_t& hi) {
    const std::int64_t shift = g.pad_before - off;  // o*s >= shift  and  o*s < len + shift
    // For image 5, stride 2, pad 1 and off 0, shift is 1 and top is 6, so lo = 1 and hi = 3:
    // positions 1 and 2 read image positions 1 and 3.
    lo = shift <= 0 ? 0 : ceil_div(shift, g.stride);
    const std::int64_t top = g.image + shift;  // o*s < top; the geometry checks keep this in range
    hi = top <= 0 ? 0 : ceil_div(top, g.stride);
    // Capping lo first gives the clamp below ordered bounds, which std::clamp requires. An offset
    // that meets only padding comes out as lo == hi.
    lo = std::min(lo, g.out);
    hi = std::clamp(hi, lo, g.out);
}

// Copies n doubles. Image rows are short: a call to memcpy costs more than copying a row of 28, while
// fixed-size copies compile to vector moves.
inline void copy_row(double* dst, const double* src, std::int64_t n) {
    if (n >= 8) {
        std::int64_t i = 0;
        for (; i + 8 <= n; i += 8) std::memcpy(dst + i, src + i, 8 * sizeof(double));
        // For n = 28 the loop copies 0 to 23 and this copies 20 to 27. It needs n >= 8, or it
        // would start before the row.
        if (i < n) std::memcpy(dst + n - 8, src + n - 8, 8 * sizeof(double));  // overlaps what is copied
        return;
    }
    if (n & 4) {
        std::memcpy(dst, src, 4 * sizeof(double));
        dst += 4;
        src += 4;
    }
    if (n & 2) {
        std::memcpy(dst, src, 2 * sizeof(double));
        dst += 2;
        src += 2;
    }
    if (n & 1) *dst = *src;
}

// out[0, n) += in[0, n); the two never overlap.
inline void add_row(double* __restrict out, const double* __restrict in, std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k) out[k] += in[k];
}

}  // namespace

void im2col(const double* image, std::int64_t channels, const AxisGeometry& gh, const AxisGeometry& gw,
            std::int64_t row0, std::int64_t row1, double* col) {
    const std::int64_t plane = gh.image * gw.image;
    const std::int64_t n = (row1 - row0) * gw.out;
    for (std::int64_t c = 0; c < channels; ++c) {
        const double* src = image + c * plane;
        for (std::int64_t i = 0; i < gh.kernel; ++i) {
            std::int64_t hlo, hhi;
            valid_range(gh, i * gh.dilation, hlo, hhi);
            hlo = std::clamp(hlo, row0, row1);
            hhi = std::clamp(hhi, hlo, row1);
            for (std::int64_t j = 0; j < gw.kernel; ++j) {
                // With a 3 x 3 kernel, c = 1, i = 0 and j = 2 give row 11, which begins 11 * n
                // doubles into col.
                double* row = col + ((c * gh.kernel + i) * gw.kernel + j) * n;
                std::int64_t wlo, whi;
                valid_range(gw, j * gw.dilation, wlo, whi);
                if (hlo > row0) std::memset(row, 0, sizeof(double) * static_cast<std::size_t>((hlo - row0) * gw.out));
                for (std::int64_t oh = hlo; oh < hhi; ++oh) {
                    double* dst = row + (oh - row0) * gw.out;
                    const double* line = src + (oh * gh.stride - gh.pad_before + i * gh.dilation) * gw.image;
                    for (std::int64_t ow = 0; ow < wlo; ++ow) dst[ow] = 0.0;
                    // Negative under padding, but wlo makes up for it: with pad 1, stride 1 and j
                    // = 0, base is -1 and wlo is 1, so reading starts at line[0].
                    const std::int64_t base = j * gw.dilation - gw.pad_before;
                    if (gw.stride == 1) {
                        copy_row(dst + wlo, line + wlo + base, whi - wlo);
                    } else {
                        for (std::int64_t ow = wlo; ow < whi; ++ow) dst[ow] = line[ow * gw.stride + base];
                    }
                    for (std::int64_t ow = whi; ow < gw.out; ++ow) dst[ow] = 0.0;
                }
                if (hhi < row1)
                    std::memset(row + (hhi - row0) * gw.out, 0, sizeof(double) * static_cast<std::size_t>((row1 - hhi) * gw.out));
            }
        }
    }
}

// Several kernel offsets can reach one image element, and their values sum there. Different row
// ranges can meet in the same image row too, so calls on such ranges that share an image must not
// run at once.
void col2im_add(const double* col, std::int64_t channels, const AxisGeometry& gh, const AxisGeometry& gw,
                std::int64_t row0, std::int64_t row1, double* image) {
    const std::int64_t plane = gh.image * gw.image;
    const std::int64_t n = (row1 - row0) * gw.out;
    for (std::int64_t c = 0; c < channels; ++c) {
        double* dst = image + c * plane;
        for (std::int64_t i = 0; i < gh.kernel; ++i) {
            std::int64_t hlo, hhi;
            valid_range(gh, i * gh.dilation, hlo, hhi);
            hlo = std::clamp(hlo, row0, row1);
            hhi = std::clamp(hhi, hlo, row1);
            for (std::int64_t j = 0; j < gw.kernel; ++j) {
                const double* row = col + ((c * gh.kernel + i) * gw.kernel + j) * n;
                std::int64_t wlo, whi;
                valid_range(gw, j * gw.dilation, wlo, whi);
                const std::int64_t base = j * gw.dilation - gw.pad_before;
                for (std::int64_t oh = hlo; oh < hhi; ++oh) {
                    const double* src = row + (oh - row0) * gw.out;
                    double* line = dst + (oh * gh.stride - gh.pad_before + i * gh.dilation) * gw.image;
                    if (gw.stride == 1) {
                        add_row(line + base + wlo, src + wlo, whi - wlo);
                    } else {
                        for (std::int64_t ow = wlo; ow < whi; ++ow) line[ow * gw.stride + base] += src[ow];
                    }
                }
            }
        }
    }
}

}  // namespace tarvel
