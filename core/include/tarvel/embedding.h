#pragma once
// Lookup table: rows of w [num, dim] selected by whole-number indices of any shape.
#include <cstdint>
#include <string>

#include "tarvel/tensor.h"

namespace tarvel {

class Embedding {
public:
    // num_embeddings, embedding_dim >= 1 (ValueError otherwise).
    Embedding(std::int64_t num_embeddings, std::int64_t embedding_dim, std::string name = "");

    std::int64_t num_embeddings() const noexcept { return num_; }
    std::int64_t embedding_dim() const noexcept { return dim_; }
    const std::string& name() const noexcept { return name_; }

    // w [num, dim], b must be null, x indices in [0, num) -> x.shape + [dim].
    Tensor forward(const Tensor& w, const Tensor* b, const Tensor& x) const;
    // Only k = 1: [num, dim], each row the sum of g's vectors at the positions that name it.
    Tensor backward(const Tensor& w, const Tensor* b, const Tensor& x, const Tensor& g, std::int64_t k) const;

private:
    void check(const Tensor& w, const Tensor* b, const Tensor& x, const char* where) const;

    std::int64_t num_, dim_;
    std::string name_;
};

}  // namespace tarvel
