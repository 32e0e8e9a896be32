#pragma once
// Batch normalisation (channel axis 1) and layer normalisation (trailing block given by gamma's shape).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tarvel/tensor.h"

namespace tarvel {

// The statistics one batch-norm forward used; immutable once made.
struct BatchNormSaved {
    Tensor mean;                    // [C]
    bool batch_statistics = false;  // true: the batch's own statistics (training mode)
    double epsilon = 0.0;
};

// The output of one batch-norm forward with the statistics that very call used.
struct BatchNormResult {
    Tensor y;
    std::shared_ptr<const BatchNormSaved> saved_opa;
    std::shared_ptr<const Tensor> saved_var;  // [C]
};

class BatchNormalization {
public:
    BatchNormalization(bool affine, double momentum, double epsilon, std::string name = "");

    // Training mode: batch statistics, running_mean/running_var updated in place.
    // Evaluation mode: the running statistics, left unchanged.
    // The statistics come with the output, so threads sharing the operator each back-propagate through
    // their own; they are also kept as the latest, for saved_var() and saved_opa(). The operator's forwards
    // read and update the running statistics one at a time.
    BatchNormResult forward_saved(const Tensor& gamma, const Tensor& beta, const Tensor& x, bool train_mode,
                                  Tensor& running_mean, Tensor& running_var);
    Tensor forward(const Tensor& gamma, const Tensor& beta, const Tensor& x, bool train_mode, Tensor& running_mean,
                   Tensor& running_var) {
        return forward_saved(gamma, beta, x, train_mode, running_mean, running_var).y;
    }
    // Gradient of x (k = 0), gamma (1) or beta (2) from the statistics a forward saved.
    Tensor backward(const Tensor& gamma, const Tensor& beta, const Tensor& x, const Tensor& g,
                    const BatchNormSaved& saved_opa, const Tensor& saved_var, std::int64_t k) const;

    // New handles on what the latest forward of any thread used; StateError before any forward.
    std::shared_ptr<const Tensor> saved_var() const;
    std::shared_ptr<const BatchNormSaved> saved_opa() const;

    const std::string& name() const noexcept { return name_; }
    bool affine() const noexcept { return affine_; }
    double momentum() const noexcept { return momentum_; }
    double epsilon() const noexcept { return epsilon_; }

private:
    bool affine_;
    double momentum_, epsilon_;
    std::string name_;
    mutable std::mutex mutex_;  // guards the latest record
    std::mutex running_mutex_;  // guards the running statistics while a forward reads or updates them
    std::shared_ptr<const Tensor> latest_var_;
    std::shared_ptr<const BatchNormSaved> latest_opa_;
};

class LayerNormalization {
public:
    LayerNormalization(bool affine, double epsilon, std::string name = "");

    Tensor forward(const Tensor& gamma, const Tensor& beta, const Tensor& x, bool train_mode) const;
    Tensor backward(const Tensor& gamma, const Tensor& beta, const Tensor& x, const Tensor& g, std::int64_t k) const;

    const std::string& name() const noexcept { return name_; }
    bool affine() const noexcept { return affine_; }
    double epsilon() const noexcept { return epsilon_; }

private:
    bool affine_;
    double epsilon_;
    std::string name_;
};

}  // namespace tarvel
