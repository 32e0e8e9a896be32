#pragma once
// Dense operator y = x·w (+ b), applied along the last axis of x; any number of leading axes.
// backward never depends on an earlier forward: every gradient is recomputed from its arguments.
#include <cstdint>
#include <string>

#include "tarvel/tensor.h"

namespace tarvel {

class Linear {
public:
    // output_channels >= 1 (ValueError otherwise). The input width is learnt from the weights.
    explicit Linear(std::int64_t output_channels, std::string name = "");

    std::int64_t output_channels() const noexcept { return out_; }
    const std::string& name() const noexcept { return name_; }

    // w [in, out], b null or [out], x [..., in] -> [..., out].
    Tensor forward(const Tensor& w, const Tensor* b, const Tensor& x) const;
    // k = 0: g·wᵀ (x's shape); k = 1: xᵀ·g over all leading axes ([in, out]); k = 2: Σ g ([out]).
    Tensor backward(const Tensor& w, const Tensor* b, const Tensor& x, const Tensor& g, std::int64_t k) const;

    // Multiply-adds of one forward, for callers that decide whether to release locks.
    static std::int64_t work(const Tensor& w, const Tensor& x) noexcept;

private:
    // Validates w, b and x; returns the number of rows (product of x's leading axes).
    std::int64_t check(const Tensor& w, const Tensor* b, const Tensor& x, const char* where) const;

    std::int64_t out_;
    std::string name_;
};

}  // namespace tarvel
