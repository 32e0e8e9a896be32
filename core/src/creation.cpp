/*
 * Builds new tensors from a shape, a numeric range or a diagonal. Bad arguments are rejected with
 * ValueError before the loops that write elements, and element counts computed as doubles pass a
 * range check before they become integers. The range builders allocate uninitialized storage and
 * then write every slot, while the diagonal builders start from a constructed tensor and write
 * only the diagonal. logspace reuses linspace, and the row bounds of a diagonal inside a matrix
 * come from diagonal_rows.
 */
#include "tarvel/creation.h"

#include <cmath>
#include <string>

#include "tarvel/checked.h"
#include "tarvel/errors.h"

namespace tarvel {

namespace {
// The comparison is negated so that NaN fails it too. It must come before the cast, because
// converting a double that int64 can't hold is undefined behaviour.
std::int64_t checked_count(double count, const char* where) {
    if (!(count < static_cast<double>(kMaxElements)))
        throw ValueError(std::string(where) + ": too many elements");
    return static_cast<std::int64_t>(count);
}
}  // namespace

namespace {
Tensor marked_zeros(const Shape& shape) {
    Tensor out(shape, 0.0);
    out.mark_zeros();
    return out;
}
}  // namespace

Tensor zeros(const Shape& shape) { return marked_zeros(shape); }
Tensor ones(const Shape& shape) { return Tensor(shape, 1.0); }
// Fills with 0.0 like zeros, but without the mark_zeros call.
Tensor empty(const Shape& shape) { return Tensor(shape, 0.0); }
Tensor full(const Shape& shape, double value) { return Tensor(shape, value); }
Tensor zeros_like(const Tensor& t) { return marked_zeros(t.shape()); }
Tensor ones_like(const Tensor& t) { return Tensor(t.shape(), 1.0); }
Tensor full_like(const Tensor& t, double value) { return Tensor(t.shape(), value); }

Tensor arange(double start, double end, double step) {
    if (step == 0.0) throw ValueError("arange: step must not be 0");
    if (!std::isfinite(start) || !std::isfinite(end) || !std::isfinite(step))
        throw ValueError("arange: start, end and step must be finite");
    // Rounding up keeps end exclusive: 0 to 1 by 0.3 gives 3.33, so 4 elements, the last near 0.9.
    // From 5 to 0 by -2 gives 2.5, so 5, 3, 1. A step pointing away from end makes the span
    // negative and the result empty.
    const double span = std::ceil((end - start) / step);
    const std::int64_t n = span > 0 ? checked_count(span, "arange") : 0;
    Tensor out = Tensor::uninitialized({n});
    double* o = out.data();
    // Multiplying by the index, rather than adding step repeatedly, keeps rounding errors from
    // piling up.
    for (std::int64_t i = 0; i < n; ++i) o[i] = start + static_cast<double>(i) * step;
    return out;
}

Tensor linspace(double start, double end, std::int64_t nums) {
    if (nums < 0) throw ValueError("linspace: nums must be >= 0, got " + std::to_string(nums));
    Tensor out = Tensor::uninitialized({nums});
    double* o = out.data();
    if (nums == 1) o[0] = start;
    if (nums >= 2) {
        // Dividing by nums - 1 makes both ends inclusive, which is why a count of 1 is handled
        // apart. The last element is assigned directly, so it equals end exactly whatever the
        // rounding of step.
        const double step = (end - start) / static_cast<double>(nums - 1);
        for (std::int64_t i = 0; i < nums - 1; ++i) o[i] = start + static_cast<double>(i) * step;
        o[nums - 1] = end;
    }
    return out;
}

Tensor logspace(double start, double end, std::int64_t nums, double base) {
    if (nums < 0) throw ValueError("logspace: nums must be >= 0, got " + std::to_string(nums));
    Tensor out = linspace(start, end, nums);
    double* o = out.data();
    for (std::int64_t i = 0; i < nums; ++i) o[i] = std::pow(base, o[i]);
    return out;
}

Tensor eye(std::int64_t size, std::int64_t offset) {
    if (size < 0) throw ValueError("eye: size must be >= 0, got " + std::to_string(size));
    Tensor out({size, size});
    std::int64_t first, last;
    diagonal_rows(size, size, offset, first, last);
    // Row r has its diagonal element in column r + offset. With size 3 and offset 1, rows 0 and 1
    // write flat indices 1 and 5.
    for (std::int64_t r = first; r < last; ++r) out[r * size + r + offset] = 1.0;
    return out;
}

Tensor diag(const Tensor& t, std::int64_t k) {
    if (t.ndim() == 1) {
        const std::int64_t n = t.size();
        const std::int64_t ak = k < 0 ? -k : k;
        if (ak > kMaxElements / 4) throw ValueError("diag: offset too large");
        const std::int64_t side = n + ak;
        Tensor out(Shape{side, side});
        for (std::int64_t i = 0; i < n; ++i) {
            // A positive k shifts the elements right, a negative one shifts them down. Two
            // elements with k = -1 give side 3 and land at (1, 0) and (2, 1).
            const std::int64_t r = k >= 0 ? i : i - k;
            const std::int64_t c = k >= 0 ? i + k : i;
            out[r * side + c] = t[i];
        }
        return out;
    }
    if (t.ndim() == 2) {
        const std::int64_t rows = t.shape()[0], cols = t.shape()[1];
        // A matrix input gives a matrix of the same shape with the k-th diagonal copied into
        // place, not a one-axis tensor of its elements.
        Tensor out(t.shape());
        std::int64_t first, last;
        diagonal_rows(rows, cols, k, first, last);
        for (std::int64_t r = first; r < last; ++r) out[r * cols + r + k] = t[r * cols + r + k];
        return out;
    }
    throw ValueError("diag: needs 1 or 2 axes, got shape " + shape_str(t.shape()));
}

}  // namespace tarvel
