#include "tarvel/activation.h"

#include <algorithm>
#include <cmath>

#include "tarvel/errors.h"
#include "tarvel/parallel.h"
#include "vecmath.h"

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

using vecmath::Fn;

// o[j] = sigmoid(a[j]) for j < m through e = exp(-|v|): 1/(1 + e) for v >= 0, e/(1 + e) below, so neither
// side overflows. 1 + e is kept whole as a sum of two doubles and the quotient is corrected by its residual:
// of the plain quotient's errors (e's own, the rounding of 1 + e and the division's) e's and one rounding
// remain. e may be o.
void sigmoid_block(const double* a, double* o, std::int64_t m, double* e) {
    vecmath::map(Fn::ExpMinusAbs, a, e, m);
    for (std::int64_t j = 0; j < m; ++j) {
        const double ej = e[j];
        const double dh = 1.0 + ej;  // ej <= 1: dl is exact
        const double dl = ej - (dh - 1.0);
        const double num = a[j] >= 0 ? 1.0 : ej;
        const double inv = 1.0 / dh;
        const double q = num * inv;
        o[j] = std::fma(std::fma(-q, dh, num) - q * dl, inv, q);
    }
}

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
        case ActivationKind::Sigmoid:
            vecmath::parallel_blocks(n, vecmath::grain(Fn::Exp), [&](std::int64_t at, std::int64_t m, double* e) {
                sigmoid_block(a + at, o + at, m, e);
            });
            break;
        case ActivationKind::Softplus: {
            // log(1 + e^v) as max(v, 0) + log1p(e^-|v|): no overflow for large v, no lost digits for very negative v
            const std::int64_t grain = vecmath::grain_for(vecmath::cost(Fn::Exp) + vecmath::cost(Fn::Log1p));
            vecmath::parallel_blocks(n, grain, [&](std::int64_t at, std::int64_t m, double* t) {
                vecmath::map(Fn::ExpMinusAbs, a + at, t, m);
                vecmath::map(Fn::Log1p, t, t, m);
                for (std::int64_t j = 0; j < m; ++j) o[at + j] = std::max(a[at + j], 0.0) + t[j];
            });
            break;
        }
        case ActivationKind::Softsign: map1(a, o, n, [](double v) { return v / (1.0 + std::fabs(v)); }); break;
        case ActivationKind::HardSigmoid:
            map1(a, o, n, [](double v) { return v <= -3.0 ? 0.0 : (v >= 3.0 ? 1.0 : v / 6.0 + 0.5); });
            break;
        case ActivationKind::Relu: map1(a, o, n, [](double v) { return v <= 0.0 ? 0.0 : v; }); break;  // NaN stays NaN
        case ActivationKind::LeakyRelu: map1(a, o, n, [al](double v) { return v >= 0.0 ? v : al * v; }); break;
        case ActivationKind::Elu:
            vecmath::parallel_blocks(n, vecmath::grain(Fn::Expm1), [&](std::int64_t at, std::int64_t m, double* t) {
                vecmath::map(Fn::Expm1, a + at, t, m);
                for (std::int64_t j = 0; j < m; ++j) o[at + j] = a[at + j] > 0.0 ? a[at + j] : al * t[j];
            });
            break;
        case ActivationKind::Tanh: vecmath::parallel_map(Fn::Tanh, a, o, n); break;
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
        case ActivationKind::Softplus:
            vecmath::parallel_blocks(n, vecmath::grain(Fn::Exp), [&](std::int64_t at, std::int64_t m, double* s) {
                sigmoid_block(xd + at, s, m, s);
                for (std::int64_t j = 0; j < m; ++j) o[at + j] = gd[at + j] * s[j];
            });
            break;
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
            vecmath::parallel_blocks(n, vecmath::grain(Fn::Exp), [&](std::int64_t at, std::int64_t m, double* e) {
                vecmath::map(Fn::Exp, xd + at, e, m);
                for (std::int64_t j = 0; j < m; ++j) o[at + j] = xd[at + j] > 0.0 ? gd[at + j] : gd[at + j] * al * e[j];
            });
            break;
        case ActivationKind::Tanh: map3(gd, yd, xd, o, n, [](double gv, double yv, double) { return gv * (1.0 - yv * yv); }); break;
    }
    return d;
}

}  // namespace tarvel
