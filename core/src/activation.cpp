#include "tarvel/activation.h"

#include <algorithm>
#include <cmath>

#include "tarvel/errors.h"
#include "tarvel/parallel.h"

namespace tarvel {

namespace {

struct KindName {
    ActivationKind kind;
    const char* name;
};
constexpr KindName kKinds[] = {
    {ActivationKind::Sigmoid, "sigmoid"},  {ActivationKind::Softplus, "softplus"},
    {ActivationKind::Softsign, "softsign"}, {ActivationKind::HardSigmoid, "hard_sigmoid"},
    {ActivationKind::Relu, "relu"},        {ActivationKind::LeakyRelu, "leaky_relu"},
    {ActivationKind::Elu, "elu"},          {ActivationKind::Tanh, "tanh"},
};

inline double sigmoid(double v) {
    if (v >= 0) return 1.0 / (1.0 + std::exp(-v));
    const double e = std::exp(v);
    return e / (1.0 + e);
}

// log(1 + e^v) without overflow for large v or loss of precision for very negative v.
inline double softplus(double v) { return std::max(v, 0.0) + std::log1p(std::exp(-std::fabs(v))); }

// Applies fn elementwise from a to out; one switch outside the loop keeps each loop vectorisable.
template <class Fn>
void map1(const double* a, double* out, std::int64_t n, Fn fn) {
    parallel_for(n, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) out[i] = fn(a[i]);
    });
}
template <class Fn>
void map3(const double* g, const double* y, const double* x, double* out, std::int64_t n, Fn fn) {
    parallel_for(n, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) out[i] = fn(g[i], y[i], x[i]);
    });
}

}  // namespace

ActivationKind activation_kind_from_string(const std::string& kind, const char* where) {
    for (const auto& k : kKinds)
        if (kind == k.name) return k.kind;
    throw ValueError(std::string(where) + ": unknown activation kind '" + kind +
                     "' (expected sigmoid, softplus, softsign, hard_sigmoid, relu, leaky_relu, elu or tanh)");
}

const char* activation_kind_name(ActivationKind kind) noexcept {
    for (const auto& k : kKinds)
        if (kind == k.kind) return k.name;
    return "";
}

Activation::Activation(const std::string& kind, const std::vector<double>& params, std::string name)
    : Activation(activation_kind_from_string(kind, "_Activation"), params, std::move(name)) {}

Activation::Activation(ActivationKind kind, const std::vector<double>& params, std::string name)
    : kind_(kind), name_(std::move(name)) {
    const bool takes_alpha = kind == ActivationKind::LeakyRelu || kind == ActivationKind::Elu;
    if (takes_alpha) {
        if (params.size() > 1)
            throw ValueError(std::string("_Activation: ") + activation_kind_name(kind) +
                             " takes at most one parameter (alpha), got " + std::to_string(params.size()));
        alpha_ = params.empty() ? (kind == ActivationKind::LeakyRelu ? 0.01 : 1.0) : params[0];
    } else if (!params.empty()) {
        throw ValueError(std::string("_Activation: ") + activation_kind_name(kind) + " takes no parameters, got " +
                         std::to_string(params.size()));
    }
}

Tensor Activation::forward(const Tensor& x) const {
    Tensor y = Tensor::uninitialized(x.shape());
    const double* a = x.data();
    double* o = y.data();
    const std::int64_t n = x.size();
    const double al = alpha_;
    switch (kind_) {
        case ActivationKind::Sigmoid: map1(a, o, n, [](double v) { return sigmoid(v); }); break;
        case ActivationKind::Softplus: map1(a, o, n, [](double v) { return softplus(v); }); break;
        case ActivationKind::Softsign: map1(a, o, n, [](double v) { return v / (1.0 + std::fabs(v)); }); break;
        case ActivationKind::HardSigmoid:
            map1(a, o, n, [](double v) { return v <= -3.0 ? 0.0 : (v >= 3.0 ? 1.0 : v / 6.0 + 0.5); });
            break;
        case ActivationKind::Relu: map1(a, o, n, [](double v) { return v <= 0.0 ? 0.0 : v; }); break;  // NaN stays NaN
        case ActivationKind::LeakyRelu: map1(a, o, n, [al](double v) { return v >= 0.0 ? v : al * v; }); break;
        case ActivationKind::Elu: map1(a, o, n, [al](double v) { return v > 0.0 ? v : al * std::expm1(v); }); break;
        case ActivationKind::Tanh: map1(a, o, n, [](double v) { return std::tanh(v); }); break;
    }
    return y;
}

Tensor Activation::backward(const Tensor& g, const Tensor& y, const Tensor& x) const {
    if (g.shape() != x.shape() || y.shape() != x.shape())
        throw ValueError("_Activation._backward: g " + shape_str(g.shape()) + ", y " + shape_str(y.shape()) +
                         " and x " + shape_str(x.shape()) + " must have one shape");
    Tensor d = Tensor::uninitialized(x.shape());
    const double *gd = g.data(), *yd = y.data(), *xd = x.data();
    double* o = d.data();
    const std::int64_t n = x.size();
    const double al = alpha_;
    switch (kind_) {
        case ActivationKind::Sigmoid: map3(gd, yd, xd, o, n, [](double gv, double yv, double) { return gv * yv * (1.0 - yv); }); break;
        case ActivationKind::Softplus: map3(gd, yd, xd, o, n, [](double gv, double, double xv) { return gv * sigmoid(xv); }); break;
        case ActivationKind::Softsign:
            map3(gd, yd, xd, o, n, [](double gv, double, double xv) {
                const double s = 1.0 + std::fabs(xv);
                return gv / (s * s);
            });
            break;
        case ActivationKind::HardSigmoid:
            map3(gd, yd, xd, o, n, [](double gv, double, double xv) { return xv > -3.0 && xv < 3.0 ? gv / 6.0 : 0.0; });
            break;
        case ActivationKind::Relu: map3(gd, yd, xd, o, n, [](double gv, double, double xv) { return xv <= 0.0 ? 0.0 : gv; }); break;
        case ActivationKind::LeakyRelu:
            map3(gd, yd, xd, o, n, [al](double gv, double, double xv) { return xv >= 0.0 ? gv : al * gv; });
            break;
        case ActivationKind::Elu:
            map3(gd, yd, xd, o, n, [al](double gv, double, double xv) { return xv > 0.0 ? gv : gv * al * std::exp(xv); });
            break;
        case ActivationKind::Tanh: map3(gd, yd, xd, o, n, [](double gv, double yv, double) { return gv * (1.0 - yv * yv); }); break;
    }
    return d;
}

}  // namespace tarvel
