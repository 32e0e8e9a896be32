#pragma once
// Softmax along one axis (stable: the maximum is subtracted first). The axis is checked at forward time,
// so one operator may serve tensors of different ranks.
#include <cstdint>
#include <string>

#include "tarvel/tensor.h"

namespace tarvel {

class Softmax {
public:
    explicit Softmax(std::int64_t axis, std::string name = "");

    std::int64_t axis() const noexcept { return axis_; }
    const std::string& name() const noexcept { return name_; }

    Tensor forward(const Tensor& x) const;
    // y·(g − Σ_axis g·y); g, y and x must have one shape.
    Tensor backward(const Tensor& g, const Tensor& y, const Tensor& x) const;

private:
    std::int64_t axis_;
    std::string name_;
};

}  // namespace tarvel
