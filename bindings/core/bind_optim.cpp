// Optimiser updates of tarvel: positional arguments only, in place, None returned.
#include <optional>

#include "bind.h"
#include "tarvel/optim.h"

namespace tarvel_bind {

namespace {

// Registers the optimiser updates as functions that keep no state of their own: parameters,
// moments and other running tensors belong to the caller, who passes the same ones again at each
// step. Each wrapper converts all its tensors and numbers before the update starts, so a bad
// argument raises while the tensors are still unchanged. Then the core routine runs inside
// gil_free. Tensors fetched through as_mutable are the ones it may write, and since the reference
// leads to the object Python holds, the caller sees the new values.
Tensor& as_mutable(py::handle obj, const char* where) {
    // as_tensor raises the TypeError for anything but a core Tensor.
    return const_cast<Tensor&>(as_tensor(obj, where));
}

}  // namespace

void bind_optim(TensorClass& cls, py::module_& ns) {
    ns.def(
        "SGDstep",
        [](py::handle p, py::handle g, py::handle lr, py::handle m, py::handle momentum, py::handle nesterov) {
            // Used for the tensor arguments, whose errors therefore name just the function; the
            // numbers pass a longer text that names the argument too.
            static const char* w = "SGDstep";
            Tensor& pt = as_mutable(p, w);
            // The gradient is taken as const, while p and m are open to writing.
            const Tensor& gt = as_tensor(g, w);
            Tensor& mt = as_mutable(m, w);
            const double lr_ = to_real(lr, "SGDstep: lr");
            const double mom = to_real(momentum, "SGDstep: momentum");
            const bool nest = to_flag(nesterov);
            // The order of the core's parameters is that of the Python signature: lr stands before
            // m, momentum after it.
            gil_free({&pt, &gt, &mt}, [&] { tarvel::SGDstep(pt, gt, lr_, mt, mom, nest); });
        },
        "SGDstep(p, g, lr, m, momentum, nesterov): SGD with momentum and optional Nesterov momentum, in place.");

    ns.def(
        "Adamstep",
        [](py::handle p, py::handle g, py::handle lr, py::handle beta1, py::handle beta2, py::handle epsilon,
           py::handle t, py::handle m, py::handle v, py::handle mCap, py::handle vCap, py::handle mvCap) {
            static const char* w = "Adamstep";
            Tensor& pt = as_mutable(p, w);
            const Tensor& gt = as_tensor(g, w);
            const double lr_ = to_real(lr, "Adamstep: lr");
            const double b1 = to_real(beta1, "Adamstep: beta1");
            const double b2 = to_real(beta2, "Adamstep: beta2");
            const double eps = to_real(epsilon, "Adamstep: epsilon");
            // The caller counts the steps, as no counter is kept here. In Adam's bias correction
            // the factor 1 - beta1^t is 0.1 at t = 1 and 0.19 at t = 2 for beta1 = 0.9, so t has
            // to start at 1 and rise by one with each update.
            const std::int64_t step = to_int(t, "Adamstep: t");
            Tensor& mt = as_mutable(m, w);
            Tensor& vt = as_mutable(v, w);
            // mCap, vCap and mvCap are handed over as const, unlike p, m and v, but must still be
            // core Tensors: None is no substitute.
            const Tensor& mc = as_tensor(mCap, w);
            const Tensor& vc = as_tensor(vCap, w);
            const Tensor& mv = as_tensor(mvCap, w);
            // The const tensors are listed as well, because the lambda reads through references to
            // them while the GIL is released.
            gil_free({&pt, &gt, &mt, &vt, &mc, &vc, &mv},
                     [&] { tarvel::Adamstep(pt, gt, lr_, b1, b2, eps, step, mt, vt, mc, vc, mv); });
        },
        "Adamstep(p, g, lr, beta1, beta2, epsilon, t, m, v, mCap, vCap, mvCap): one Adam update, in place.");

    ns.def(
        "Adamstep_with_amsgrad",
        [](py::handle p, py::handle g, py::handle lr, py::handle beta1, py::handle beta2, py::handle epsilon,
           py::handle t, py::handle m, py::handle v, py::handle mCap, py::handle vCap, py::handle mvCap,
           py::handle max_vCap) {
            static const char* w = "Adamstep_with_amsgrad";
            Tensor& pt = as_mutable(p, w);
            const Tensor& gt = as_tensor(g, w);
            const double lr_ = to_real(lr, "Adamstep_with_amsgrad: lr");
            const double b1 = to_real(beta1, "Adamstep_with_amsgrad: beta1");
            const double b2 = to_real(beta2, "Adamstep_with_amsgrad: beta2");
            const double eps = to_real(epsilon, "Adamstep_with_amsgrad: epsilon");
            const std::int64_t step = to_int(t, "Adamstep_with_amsgrad: t");
            Tensor& mt = as_mutable(m, w);
            Tensor& vt = as_mutable(v, w);
            const Tensor& mc = as_tensor(mCap, w);
            const Tensor& vc = as_tensor(vCap, w);
            const Tensor& mv = as_tensor(mvCap, w);
            // Unlike vCap this one is mutable. AMSGrad keeps the largest second-moment estimate
            // seen so far, so after 0.4 an estimate of 0.1 leaves 0.4 in place; a fresh tensor at
            // each step would lose that.
            Tensor& mx = as_mutable(max_vCap, w);
            gil_free({&pt, &gt, &mt, &vt, &mc, &vc, &mv, &mx},
                     [&] { tarvel::Adamstep_with_amsgrad(pt, gt, lr_, b1, b2, eps, step, mt, vt, mc, vc, mv, mx); });
        },
        "Adamstep_with_amsgrad(p, g, lr, beta1, beta2, epsilon, t, m, v, mCap, vCap, mvCap, max_vCap): "
        "one AMSGrad update, in place.");

    ns.def(
        "AdamMaxStep",
        [](py::handle p, py::handle g, py::handle lr, py::handle beta1, py::handle beta2, py::handle epsilon,
           py::handle t, py::handle m, py::handle v) {
            // Adamax tracks a decayed maximum, max(beta2 * old, |g|), where Adam averages squares:
            // old 1, beta2 0.999 and a gradient of 0.5 give 0.999. State built up by Adamstep
            // therefore does not carry over to this update.
            static const char* w = "AdamMaxStep";
            Tensor& pt = as_mutable(p, w);
            const Tensor& gt = as_tensor(g, w);
            const double lr_ = to_real(lr, "AdamMaxStep: lr");
            const double b1 = to_real(beta1, "AdamMaxStep: beta1");
            const double b2 = to_real(beta2, "AdamMaxStep: beta2");
            const double eps = to_real(epsilon, "AdamMaxStep: epsilon");
            const std::int64_t step = to_int(t, "AdamMaxStep: t");
            Tensor& mt = as_mutable(m, w);
            Tensor& vt = as_mutable(v, w);
            gil_free({&pt, &gt, &mt, &vt}, [&] { tarvel::AdamMaxStep(pt, gt, lr_, b1, b2, eps, step, mt, vt); });
        },
        "AdamMaxStep(p, g, lr, beta1, beta2, epsilon, t, m, v): one Adamax update, in place.");

    ns.def(
        "AdamDeltaStep",
        [](py::handle p, py::handle g, py::handle lr, py::handle beta, py::handle epsilon, py::handle E,
           py::handle A) {
            static const char* w = "AdamDeltaStep";
            Tensor& pt = as_mutable(p, w);
            const Tensor& gt = as_tensor(g, w);
            const double lr_ = to_real(lr, "AdamDeltaStep: lr");
            // The single beta serves the whole update; there is no second decay rate as in the
            // Adam functions.
            const double b = to_real(beta, "AdamDeltaStep: beta");
            const double eps = to_real(epsilon, "AdamDeltaStep: epsilon");
            // E and A are both mutable, so the caller has to keep both from one step to the next.
            Tensor& et = as_mutable(E, w);
            Tensor& at = as_mutable(A, w);
            gil_free({&pt, &gt, &et, &at}, [&] { tarvel::AdamDeltaStep(pt, gt, lr_, b, eps, et, at); });
        },
        "AdamDeltaStep(p, g, lr, beta, epsilon, E, A): one ADADELTA update, in place.");

    ns.def(
        "AdamGradStep",
        [](py::handle p, py::handle g, py::handle lr, py::handle epsilon, py::handle G) {
            // There is no decay argument: Adagrad sums squared gradients, so gradients 1 and 2
            // give 1 and then 5. Starting afresh means the caller resets G.
            static const char* w = "AdamGradStep";
            Tensor& pt = as_mutable(p, w);
            const Tensor& gt = as_tensor(g, w);
            const double lr_ = to_real(lr, "AdamGradStep: lr");
            const double eps = to_real(epsilon, "AdamGradStep: epsilon");
            Tensor& st = as_mutable(G, w);
            gil_free({&pt, &gt, &st}, [&] { tarvel::AdamGradStep(pt, gt, lr_, eps, st); });
        },
        "AdamGradStep(p, g, lr, epsilon, G): one Adagrad update, in place.");

    ns.def(
        "RmsPropStep",
        [](py::handle p, py::handle g, py::handle lr, py::handle beta, py::handle epsilon, py::handle E) {
            // RMSProp averages where Adagrad sums: with beta 0.9, an old value of 1 and a gradient
            // of 2 the average is 0.9 + 0.4 = 1.3. Here beta comes between lr and epsilon, while
            // AdamGradStep has epsilon right after lr; arguments are positional numbers, so a
            // mix-up raises no type error.
            static const char* w = "RmsPropStep";
            Tensor& pt = as_mutable(p, w);
            const Tensor& gt = as_tensor(g, w);
            const double lr_ = to_real(lr, "RmsPropStep: lr");
            const double b = to_real(beta, "RmsPropStep: beta");
            const double eps = to_real(epsilon, "RmsPropStep: epsilon");
            Tensor& et = as_mutable(E, w);
            gil_free({&pt, &gt, &et}, [&] { tarvel::RmsPropStep(pt, gt, lr_, b, eps, et); });
        },
        "RmsPropStep(p, g, lr, beta, epsilon, E): one RMSProp update, in place.");
}

}  // namespace tarvel_bind
