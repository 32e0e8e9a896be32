#pragma once
// Max and average pooling over [B, C, L] (1-D) or [B, C, H, W] (2-D) inputs.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarvel/buffer.h"
#include "tarvel/tensor.h"

namespace tarvel {

// Where the maxima of one max-pooling forward came from; immutable once made.
struct MaxPoolIndices {
    Shape input_shape;
    Shape output_shape;
    std::int64_t in_plane = 0, out_plane = 0;  // elements of one input and one output plane
    // For each output element, row-major, the offset of the chosen input element within its plane: a quarter
    // of the memory of flat offsets as doubles, for the graph that keeps the record until backward.
    std::vector<std::uint32_t, AlignedDefaultInitAllocator<std::uint32_t>> at;

    // The flat offset into the input of each chosen element, in the output's shape.
    Tensor flat_indices() const;
};

struct PoolSettings {
    std::vector<std::int64_t> kernel, stride;  // one entry per pooled axis, each >= 1
    bool same = false;                         // "same" padding, else "valid" (also "none")
};

class PoolBase {
public:
    const std::string& name() const noexcept { return name_; }
    std::size_t spatial() const noexcept { return spatial_; }
    // Output shape for an input shape; ValueError when the input does not fit.
    Shape output_shape(const Shape& input, const char* where) const;

protected:
    PoolBase(PoolSettings settings, std::size_t spatial, std::string name, const char* where);
    PoolSettings s_;
    std::size_t spatial_;
    std::string name_;
};

// The output of one max-pooling forward with the record of that very call.
struct MaxPoolResult {
    Tensor y;
    std::shared_ptr<const MaxPoolIndices> record;
};

class MaxPool : public PoolBase {
public:
    MaxPool(PoolSettings settings, std::size_t spatial, std::string name = "");
    // The record comes with the output: threads sharing the operator each back-propagate through their own,
    // whichever forward ran last. It is also kept as the latest, for indices().
    MaxPoolResult forward_recorded(const Tensor& x);
    Tensor forward(const Tensor& x) { return forward_recorded(x).y; }
    // A new handle on the record of the latest forward of any thread; StateError before any forward.
    std::shared_ptr<const MaxPoolIndices> indices() const;
    // Zeros of the recorded input shape with g added at the recorded positions.
    Tensor backward(const Tensor& g, const MaxPoolIndices& record) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const MaxPoolIndices> latest_;
};

class AvgPool : public PoolBase {
public:
    AvgPool(PoolSettings settings, std::size_t spatial, std::string name = "");
    Tensor forward(const Tensor& x);
    // Spreads g evenly over each window's real elements of an input of `input_shape`.
    Tensor backward(const Tensor& g, const Shape& input_shape) const;
    // The same with the input shape of the latest forward; StateError before any forward.
    Tensor backward(const Tensor& g) const;

private:
    mutable std::mutex mutex_;
    bool has_forward_ = false;
    Shape latest_input_;
};

// One class per dimensionality, so each has its own Python type.
struct MaxPool1D : MaxPool {
    explicit MaxPool1D(PoolSettings s, std::string name = "") : MaxPool(std::move(s), 1, std::move(name)) {}
};
struct MaxPool2D : MaxPool {
    explicit MaxPool2D(PoolSettings s, std::string name = "") : MaxPool(std::move(s), 2, std::move(name)) {}
};
struct AvgPool1D : AvgPool {
    explicit AvgPool1D(PoolSettings s, std::string name = "") : AvgPool(std::move(s), 1, std::move(name)) {}
};
struct AvgPool2D : AvgPool {
    explicit AvgPool2D(PoolSettings s, std::string name = "") : AvgPool(std::move(s), 2, std::move(name)) {}
};

}  // namespace tarvel
