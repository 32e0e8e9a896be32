/*
 * Builds tensors whose shape and value buffer agree in element count, and provides the shape
 * arithmetic behind them. Constructors and reshapes first give an empty shape one axis of length
 * 1, then pass it through the checked element count. Changing a tensor through reshape or assign
 * also bumps its version.
 */
#include "tarvel/tensor.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "tarvel/errors.h"
#include "tarvel/parallel.h"

namespace tarvel {

std::int64_t checked_numel(const Shape& shape, const char* where) {
    if (shape.size() > kMaxDims)
        throw ValueError(std::string(where) + ": at most 32 axes, got " + std::to_string(shape.size()));
    std::int64_t n = 1;
    for (const std::int64_t d : shape) {
        if (d < 0) throw ValueError(std::string(where) + ": negative axis length in " + shape_str(shape));
        // Dividing the limit instead of multiplying first means n * d cannot overflow. A zero axis
        // makes n 0, so later lengths pass this test, though a negative one still throws. An empty
        // shape counts as 1 element.
        if (d != 0 && n > kMaxElements / d)
            throw ValueError(std::string(where) + ": too many elements in " + shape_str(shape));
        n *= d;
    }
    return n;
}

std::string shape_str(const Shape& shape) {
    std::ostringstream out;
    out << '[';
    for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
    out << ']';
    return out.str();
}

Shape row_major_strides(const Shape& shape) {
    Shape strides(shape.size(), 1);
    // Runs from the last axis back, each stride being the product of the lengths after it: [2, 3,
    // 4] gives [12, 4, 1].
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    return strides;
}

// With 3 axes, -3 to 2 are accepted and -1 becomes 2.
std::int64_t wrap_axis(std::int64_t axis, std::int64_t ndim, const char* where) {
    if (axis < -ndim || axis >= ndim)
        throw IndexError(std::string(where) + ": axis " + std::to_string(axis) + " out of range for " +
                         std::to_string(ndim) + " axes");
    return axis < 0 ? axis + ndim : axis;
}

namespace {
Shape at_least_one_axis(Shape shape) {
    if (shape.empty()) shape.push_back(1);
    return shape;
}
}  // namespace

Tensor::Tensor() : shape_{0} {}

Tensor::Tensor(Shape shape) : Tensor(std::move(shape), 0.0) {}

Tensor::Tensor(Shape shape, double fill) : shape_(at_least_one_axis(std::move(shape))) {
    values_.resize(static_cast<std::size_t>(checked_numel(shape_, "Tensor")));
    // A cached block fresh from the kernel holds zeros already: its pages are made when first written.
    const bool zeros_there = fill == 0.0 && !std::signbit(fill) &&
                             values_.size() * sizeof(double) >= detail::kCachedBlock && detail::last_large_block_was_fresh();
    // Negative zero compares equal to 0.0 but has its sign bit set, so it does not take this
    // shortcut and is written out.
    if (zeros_there) return;
    double* o = values_.data();
    parallel_for(size(), [&](std::int64_t b, std::int64_t e) { std::fill(o + b, o + e, fill); });
}

Tensor::Tensor(Shape shape, Buffer values) : shape_(at_least_one_axis(std::move(shape))), values_(std::move(values)) {
    const std::int64_t n = checked_numel(shape_, "Tensor");
    if (n != static_cast<std::int64_t>(values_.size()))
        throw ValueError("Tensor: " + std::to_string(values_.size()) + " values for shape " + shape_str(shape_));
}

// The caller must write each element before reading it.
Tensor Tensor::uninitialized(Shape shape) {
    Tensor t;
    t.shape_ = at_least_one_axis(std::move(shape));
    t.values_.resize(static_cast<std::size_t>(checked_numel(t.shape_, "Tensor")));
    return t;
}

void Tensor::reshape_inplace(Shape shape) {
    shape = at_least_one_axis(std::move(shape));
    const std::int64_t n = checked_numel(shape, "reshape");
    // Checked before any member changes, so a failed reshape leaves the tensor as it was.
    if (n != size())
        throw ValueError("reshape: cannot reshape " + shape_str(shape_) + " (" + std::to_string(size()) +
                         " elements) into " + shape_str(shape));
    shape_ = std::move(shape);
    bump_version();
}

void Tensor::assign(Tensor&& other) noexcept {
    shape_ = std::move(other.shape_);
    values_ = std::move(other.values_);
    // Leaves the source as a valid empty tensor, its shape matching its cleared buffer, like a
    // default-constructed one.
    other.shape_ = Shape{0};
    other.values_.clear();
    bump_version();
}

}  // namespace tarvel
