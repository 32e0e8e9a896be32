#pragma once
// Elementwise activation operators. backward(g, y, x) takes the forward's output y and input x again,
// so one operator serves any number of interleaved forward and backward calls.
#include <cstdint>
#include <string>
#include <vector>

#include "tarvel/tensor.h"

namespace tarvel {

enum class ActivationKind { Sigmoid, Softplus, Softsign, HardSigmoid, Relu, LeakyRelu, Elu, Tanh };

// "sigmoid", "softplus", ... ; ValueError for an unknown kind.
ActivationKind activation_kind_from_string(const std::string& kind, const char* where);
const char* activation_kind_name(ActivationKind kind) noexcept;

class Activation {
public:
    // params: empty, or {alpha} for leaky_relu (default 0.01) and elu (default 1.0); ValueError otherwise.
    Activation(ActivationKind kind, const std::vector<double>& params, std::string name = "");
    Activation(const std::string& kind, const std::vector<double>& params, std::string name = "");

    ActivationKind kind() const noexcept { return kind_; }
    double alpha() const noexcept { return alpha_; }
    const std::string& name() const noexcept { return name_; }

    Tensor forward(const Tensor& x) const;
    // g·f'(x); g, y and x must have one shape.
    Tensor backward(const Tensor& g, const Tensor& y, const Tensor& x) const;

private:
    ActivationKind kind_;
    double alpha_ = 0.0;
    std::string name_;
};

}  // namespace tarvel
