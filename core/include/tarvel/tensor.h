#pragma once
// tarvel::Tensor: a shape plus a dense, contiguous, row-major float64 buffer that the tensor owns.
// Value semantics: copying a Tensor copies its elements; moving is cheap. No views exist.
#include <cstdint>
#include <string>
#include <vector>

#include "tarvel/buffer.h"

namespace tarvel {

using Shape = std::vector<std::int64_t>;

inline constexpr std::size_t kMaxDims = 32;
inline constexpr std::int64_t kMaxElements = std::int64_t{1} << 62;

// Element count of a shape; ValueError for a negative entry, too many axes or too many elements.
std::int64_t checked_numel(const Shape& shape, const char* where = "shape");

// "[2, 3]" — used in messages.
std::string shape_str(const Shape& shape);

// Row-major strides (in elements).
Shape row_major_strides(const Shape& shape);

// Wraps a possibly negative axis into [0, ndim); IndexError otherwise.
std::int64_t wrap_axis(std::int64_t axis, std::int64_t ndim, const char* where);

class Tensor {
public:
    // Shape [0]: no elements.
    Tensor();
    // Zero-filled tensor of the given shape (a shape with no axes becomes [1]).
    explicit Tensor(Shape shape);
    Tensor(Shape shape, double fill);
    Tensor(Shape shape, Buffer values);  // values.size() must equal the element count

    // Contents left unset: for kernels that write every element before the tensor is seen.
    static Tensor uninitialized(Shape shape);

    const Shape& shape() const noexcept { return shape_; }
    std::int64_t ndim() const noexcept { return static_cast<std::int64_t>(shape_.size()); }
    std::int64_t size() const noexcept { return static_cast<std::int64_t>(values_.size()); }
    std::int64_t dim(std::int64_t axis) const { return shape_.at(static_cast<std::size_t>(wrap_axis(axis, ndim(), "dim"))); }

    double* data() noexcept { return values_.data(); }
    const double* data() const noexcept { return values_.data(); }
    double& operator[](std::int64_t i) noexcept { return values_[static_cast<std::size_t>(i)]; }
    double operator[](std::int64_t i) const noexcept { return values_[static_cast<std::size_t>(i)]; }

    // Counts the in-place changes of this tensor: every kernel that writes into an existing tensor
    // (the in-place methods, region writes, output arguments, optimiser updates, random fills) bumps it,
    // so the autograd engine can tell that a tensor its backward pass reads has changed since the forward.
    std::uint64_t version() const noexcept { return version_; }
    void bump_version() noexcept { ++version_; }

    // Whether every element is known to be +0.0: marked by the zero-making creation functions and by a
    // fill with +0.0, and lost with the next in-place change (which bumps the version). Adding into such a
    // tensor only writes it. A kernel that writes a marked tensor must bump its version, as every kernel
    // writing an existing tensor does.
    bool known_zeros() const noexcept { return zeros_at_ == version_; }
    void mark_zeros() noexcept { zeros_at_ = version_; }

    // New shape over the same elements; ValueError when the counts differ.
    void reshape_inplace(Shape shape);
    // Replaces shape and elements together (in-place ops that change the layout, e.g. transpose_).
    void assign(Tensor&& other) noexcept;

private:
    Shape shape_;
    Buffer values_;
    std::uint64_t version_ = 0;
    std::uint64_t zeros_at_ = ~std::uint64_t{0};  // the version at which the elements were known zeros
};

}  // namespace tarvel
