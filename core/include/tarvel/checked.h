#pragma once
// Overflow-checked int64 arithmetic for geometry computed from user settings (kernel, stride, dilation,
// padding, offsets). A result that does not fit is refused with ValueError naming the caller.
#include <cstdint>
#include <string>

#include "tarvel/errors.h"

namespace tarvel {

[[noreturn]] inline void geometry_overflow(const char* where, const char* what) {
    throw ValueError(std::string(where) + ": " + what + " is too large (integer overflow)");
}

inline std::int64_t checked_add(std::int64_t a, std::int64_t b, const char* where, const char* what) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) geometry_overflow(where, what);
    return r;
}

inline std::int64_t checked_sub(std::int64_t a, std::int64_t b, const char* where, const char* what) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) geometry_overflow(where, what);
    return r;
}

inline std::int64_t checked_mul(std::int64_t a, std::int64_t b, const char* where, const char* what) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) geometry_overflow(where, what);
    return r;
}

// ceil(a / b) for a >= 0, b >= 1, without forming a + b - 1.
inline std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a == 0 ? 0 : (a - 1) / b + 1; }

// The rows r in [first, last) of a rows x cols matrix whose column r + k lies in [0, cols). Shape entries are
// at most 2^62, so once k is inside (-rows, cols) neither -k nor cols - k can overflow.
inline void diagonal_rows(std::int64_t rows, std::int64_t cols, std::int64_t k, std::int64_t& first,
                          std::int64_t& last) {
    if (k >= cols || k <= -rows) {
        first = last = 0;
        return;
    }
    first = k < 0 ? -k : 0;
    last = cols - k < rows ? cols - k : rows;
}

}  // namespace tarvel
