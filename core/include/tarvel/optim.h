#pragma once
// Optimiser updates. Each changes the parameter p and the state tensors its method keeps in place; the
// gradient g is only read. g and every state must have exactly p's shape, and the states must be distinct
// objects, none of them p; every check runs before the first write. Each element reads g (and its own state)
// before anything is written at that index, so g may be the same tensor as p.
#include <cstdint>

#include "tarvel/tensor.h"

namespace tarvel {

// m <- momentum*m + g;  d = nesterov ? g + momentum*m : m;  p <- p - lr*d
// With momentum 0 every step is the plain p <- p - lr*g (Nesterov or not) and m is neither read nor written.
void SGDstep(Tensor& p, const Tensor& g, double lr, Tensor& m, double momentum, bool nesterov);

// The published Adam update with bias corrections at step t (t >= 1): m and v hold the moments. The
// corrections are made on the fly: mCap, vCap and mvCap are checked like the states but never written.
void Adamstep(Tensor& p, const Tensor& g, double lr, double beta1, double beta2, double epsilon, std::int64_t t,
              Tensor& m, Tensor& v, const Tensor& mCap, const Tensor& vCap, const Tensor& mvCap);

// AMSGrad: as Adamstep, with max_vCap holding the running maximum of the raw second moment, corrected
// afterwards, in the denominator.
void Adamstep_with_amsgrad(Tensor& p, const Tensor& g, double lr, double beta1, double beta2, double epsilon,
                           std::int64_t t, Tensor& m, Tensor& v, const Tensor& mCap, const Tensor& vCap,
                           const Tensor& mvCap, Tensor& max_vCap);

// Adamax: v <- max(beta2*v, |g| + eps);  p <- p - lr/(1 - beta1^t) * m / v
void AdamMaxStep(Tensor& p, const Tensor& g, double lr, double beta1, double beta2, double epsilon, std::int64_t t,
                 Tensor& m, Tensor& v);

// ADADELTA with running averages E (of g^2) and A (of the squared steps).
void AdamDeltaStep(Tensor& p, const Tensor& g, double lr, double beta, double epsilon, Tensor& E, Tensor& A);

// Adagrad: G <- G + g^2;  p <- p - lr*g/(sqrt(G) + eps)
void AdamGradStep(Tensor& p, const Tensor& g, double lr, double epsilon, Tensor& G);

// RMSProp: E <- beta*E + (1-beta)*g^2;  p <- p - lr*g/(sqrt(E) + eps)
void RmsPropStep(Tensor& p, const Tensor& g, double lr, double beta, double epsilon, Tensor& E);

}  // namespace tarvel
