#pragma once
// Loss kernels: a value of shape [1] and the gradient with respect to the output (target first in both).
#include <cstdint>
#include <string>

#include "tarvel/tensor.h"

namespace tarvel {

// Clipping bound of the logarithms of the cross-entropy losses.
inline constexpr double kLossEpsilon = 1e-7;

enum class LossKind { MeanSquaredError, CategoricalCrossEntropy, SoftCrossEntropy, BinaryCrossEntropy, NllLoss };

class Loss {
public:
    // "mean_squared_error", "categorical_cross_entropy", "soft_cross_entropy", "binary_cross_entropy",
    // "nll_loss"; ValueError otherwise.
    explicit Loss(const std::string& kind);

    LossKind kind() const noexcept { return kind_; }
    const std::string& name() const noexcept { return name_; }

    Tensor value(const Tensor& target, const Tensor& output) const;
    // ∂value/∂output · g, shaped like the output.
    Tensor delta(const Tensor& target, const Tensor& output, double g) const;

private:
    void check(const Tensor& target, const Tensor& output, const char* where) const;

    LossKind kind_;
    std::string name_;
};

}  // namespace tarvel
