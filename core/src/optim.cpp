// Optimiser updates: flat elementwise loops, vectorised, split across threads for large parameters.
#include "tarvel/optim.h"

#include <cmath>
#include <initializer_list>
#include <string>

#include "tarvel/errors.h"
#include "tarvel/parallel.h"

namespace tarvel {

namespace {

// A zero denominator (only possible with epsilon 0 and no gradient so far) gives a zero step.
inline double safe_div(double num, double den) { return den != 0.0 ? num / den : 0.0; }

// A state tensor paired with the name used for it in error messages. It owns nothing, and its
// pointers need to stay valid only for the duration of one check_tensors call.
struct Named {
    const Tensor* t;
    const char* name;
};

// Every step function runs this before it takes data pointers or writes anything, so a rejected
// call leaves the tensors as they were. Equal shapes are what allow the kernels to walk all the
// arrays with one flat index.
void check_tensors(const char* where, const Tensor& p, const Tensor& g, std::initializer_list<Named> states) {
    if (g.shape() != p.shape())
        throw ValueError(std::string(where) + ": gradient shape " + shape_str(g.shape()) +
                         " does not match parameter shape " + shape_str(p.shape()));
    for (const Named& s : states) {
        if (s.t->shape() != p.shape())
            throw ValueError(std::string(where) + ": state " + s.name + " has shape " + shape_str(s.t->shape()) +
                             ", parameter has shape " + shape_str(p.shape()));
        // The kernels write both the state and the parameter in the same iteration, so a state
        // that is the parameter would have its new value overwritten or changed by the step.
        if (s.t == &p)
            throw ValueError(std::string(where) + ": state " + s.name + " is the parameter itself");
    }
    // Compares each pair once by starting b just after a: for m, v and E the pairs are (m, v), (m,
    // E) and (v, E).
    for (auto a = states.begin(); a != states.end(); ++a)
        for (auto b = a + 1; b != states.end(); ++b)
            if (a->t == b->t)
                throw ValueError(std::string(where) + ": states " + a->name + " and " + b->name +
                                 " are the same tensor");
}

// hi_open decides whether hi itself is allowed. A NaN value fails the first comparison and is
// therefore rejected like any value out of range.
void check_range(const char* where, const char* name, double value, double lo, double hi, bool hi_open) {
    const bool ok = value >= lo && (hi_open ? value < hi : value <= hi);
    if (!ok)
        throw ValueError(std::string(where) + ": " + name + " must lie in [" + std::to_string(lo) + ", " +
                         std::to_string(hi) + (hi_open ? ")" : "]") + ", got " + std::to_string(value));
}

void check_nonneg(const char* where, const char* name, double value) {
    // Written as a negated >= so that NaN is rejected too; `value < 0.0` would let it through.
    // Positive infinity passes.
    if (!(value >= 0.0))
        throw ValueError(std::string(where) + ": " + name + " must be >= 0, got " + std::to_string(value));
}

// The update kernels work in place: every tensor they write counts one more change.
void bump_versions(std::initializer_list<Tensor*> written) {
    for (Tensor* t : written) t->bump_version();
}

// Steps count from 1. With t = 0 the power beta^t would be 1, and the bias correction would divide
// by 1 - 1 = 0.
void check_step(const char* where, std::int64_t t) {
    if (t < 1) throw ValueError(std::string(where) + ": t must be >= 1, got " + std::to_string(t));
}

// Both betas exclude 1, because 1 - beta^t would then be zero at every step, not just at t = 0.
void check_adam(const char* where, double beta1, double beta2, double epsilon, std::int64_t t) {
    check_range(where, "beta1", beta1, 0.0, 1.0, true);
    check_range(where, "beta2", beta2, 0.0, 1.0, true);
    check_nonneg(where, "epsilon", epsilon);
    check_step(where, t);
}

}  // namespace

// The new velocity is momentum * m + g. The plain step moves p by lr times that velocity, the
// Nesterov step by lr * (g + momentum * velocity). With m = 1, g = 2, momentum 0.5 and lr 0.1 the
// velocity is 2.5; the plain step is 0.25 and the Nesterov step 0.1 * (2 + 1.25) = 0.325.
void SGDstep(Tensor& p, const Tensor& g, double lr, Tensor& m, double momentum, bool nesterov) {
    static const char* where = "SGDstep";
    check_tensors(where, p, g, {{&m, "m"}});
    check_nonneg(where, "momentum", momentum);
    double* pp = p.data();
    const double* gp = g.data();
    double* mp = m.data();
    if (momentum == 0.0) {
        // Plain steps, with or without Nesterov: the velocity is the gradient itself, so the state is neither
        // read nor kept (it stays as it was, and a fresh state costs no memory). Nesterov's look-ahead adds
        // momentum * m = 0, which only matters where it is NaN (g infinite): with zero momentum it is left out.
        parallel_for(p.size(), [=](std::int64_t begin, std::int64_t end) {
#pragma omp simd
            for (std::int64_t i = begin; i < end; ++i) {
                const double mi = 0.0 + gp[i];  // momentum * m + g with m = 0 (+0 + g: -0 becomes +0, as before)
                pp[i] -= lr * mi;
            }
        });
        // Only p was written on this path, so the version of m must not move.
        p.bump_version();
        return;
    }
    parallel_for(p.size(), [=](std::int64_t begin, std::int64_t end) {
        // The choice is made outside the loops, so each vectorised body stays free of a branch per
        // element.
        if (nesterov) {
#pragma omp simd
            for (std::int64_t i = begin; i < end; ++i) {
                const double gi = gp[i];
                const double mi = momentum * mp[i] + gi;
                mp[i] = mi;
                pp[i] -= lr * (gi + momentum * mi);
            }
        } else {
#pragma omp simd
            for (std::int64_t i = begin; i < end; ++i) {
                const double mi = momentum * mp[i] + gp[i];
                mp[i] = mi;
                pp[i] -= lr * mi;
            }
        }
    });
    bump_versions({&p, &m});
}

namespace {

// Shared kernel for both Adam variants. The flag is a template argument, so the plain variant's
// loop carries no maximum at all. max_vCap must point to a tensor when Amsgrad is true and is null
// otherwise.
template <bool Amsgrad>
void adam_impl(const char* where, Tensor& p, const Tensor& g, double lr, double beta1, double beta2,
               double epsilon, std::int64_t t, Tensor& m, Tensor& v, const Tensor& mCap, const Tensor& vCap,
               const Tensor& mvCap, Tensor* max_vCap) {
    // max_vCap joins the list only here, since check_tensors dereferences every state pointer. The
    // scratch states are still checked for shape and identity although the loop does not use them.
    if (Amsgrad)
        check_tensors(where, p, g,
                      {{&m, "m"}, {&v, "v"}, {&mCap, "mCap"}, {&vCap, "vCap"}, {&mvCap, "mvCap"},
                       {max_vCap, "max_vCap"}});
    else
        check_tensors(where, p, g, {{&m, "m"}, {&v, "v"}, {&mCap, "mCap"}, {&vCap, "vCap"}, {&mvCap, "mvCap"}});
    check_adam(where, beta1, beta2, epsilon, t);
    const double td = static_cast<double>(t);
    // The correction factors depend only on t, so they are computed once and applied by
    // multiplication. With beta1 = 0.9 and t = 1, a zero m becomes 0.1 * g, and c1 = 10 brings it
    // back to g.
    const double c1 = 1.0 / (1.0 - std::pow(beta1, td));
    const double c2 = 1.0 / (1.0 - std::pow(beta2, td));
    // Used by the AMSGrad branch, where sqrt(peak / (1 - beta2^t)) is computed as sqrt(peak) /
    // sqrt_bc2.
    const double sqrt_bc2 = std::sqrt(1.0 - std::pow(beta2, td));
    const double a1 = 1.0 - beta1;
    const double a2 = 1.0 - beta2;
    double* pp = p.data();
    const double* gp = g.data();
    double* mp = m.data();
    double* vp = v.data();
    double* xp = Amsgrad ? max_vCap->data() : nullptr;
    // The moments are the method's state; the corrected moments and their ratio are made per element and
    // never stored, so the three scratch states are left as they were (fresh zeros cost no memory).
    parallel_for(p.size(), [=](std::int64_t begin, std::int64_t end) {
#pragma omp simd
        for (std::int64_t i = begin; i < end; ++i) {
            // Traced from zero moments with g = 4, beta1 = 0.9, beta2 = 0.99, t = 1 and epsilon 0:
            // mi = 0.4 and vi = 0.16, corrected to 4 and 16, so den = 4, the ratio is 1 and p
            // moves by exactly lr.
            const double gi = gp[i];
            const double mi = beta1 * mp[i] + a1 * gi;
            const double vi = beta2 * vp[i] + a2 * gi * gi;
            const double mc = mi * c1;
            const double vc = vi * c2;
            double den = std::sqrt(vc) + epsilon;
            if constexpr (Amsgrad) {
                // The published variant: the running maximum of the raw second moment, bias-corrected
                // afterwards (not the maximum of the corrected moments, which drifts from it).
                const double x = xp[i];
                // If vi is NaN the comparison is false and the NaN is kept as the peak, so it
                // shows up in the step instead of being hidden by the old maximum.
                const double peak = x > vi ? x : vi;
                xp[i] = peak;
                den = std::sqrt(peak) / sqrt_bc2 + epsilon;
            }
            const double mv = safe_div(mc, den);
            mp[i] = mi;
            vp[i] = vi;
            pp[i] -= lr * mv;
        }
    });
    bump_versions({&p, &m, &v});
    // A null pointer means the plain variant, which has no fourth written state.
    if (max_vCap) max_vCap->bump_version();
}

}  // namespace

void Adamstep(Tensor& p, const Tensor& g, double lr, double beta1, double beta2, double epsilon, std::int64_t t,
              Tensor& m, Tensor& v, const Tensor& mCap, const Tensor& vCap, const Tensor& mvCap) {
    adam_impl<false>("Adamstep", p, g, lr, beta1, beta2, epsilon, t, m, v, mCap, vCap, mvCap, nullptr);
}

void Adamstep_with_amsgrad(Tensor& p, const Tensor& g, double lr, double beta1, double beta2, double epsilon,
                           std::int64_t t, Tensor& m, Tensor& v, const Tensor& mCap, const Tensor& vCap,
                           const Tensor& mvCap, Tensor& max_vCap) {
    adam_impl<true>("Adamstep_with_amsgrad", p, g, lr, beta1, beta2, epsilon, t, m, v, mCap, vCap, mvCap,
                    &max_vCap);
}

// Here v is a decaying maximum of gradient magnitudes instead of an average of squares, so no
// square root is needed. With beta2 = 0.5, v = 8, g = 3 and epsilon 0, the decayed 4 beats 3 and
// becomes the new v.
void AdamMaxStep(Tensor& p, const Tensor& g, double lr, double beta1, double beta2, double epsilon, std::int64_t t,
                 Tensor& m, Tensor& v) {
    static const char* where = "AdamMaxStep";
    check_tensors(where, p, g, {{&m, "m"}, {&v, "v"}});
    check_adam(where, beta1, beta2, epsilon, t);
    // Only m is bias-corrected, and since that factor is the same for all elements it is folded
    // into the learning rate.
    const double step = lr / (1.0 - std::pow(beta1, static_cast<double>(t)));
    const double a1 = 1.0 - beta1;
    double* pp = p.data();
    const double* gp = g.data();
    double* mp = m.data();
    double* vp = v.data();
    parallel_for(p.size(), [=](std::int64_t begin, std::int64_t end) {
#pragma omp simd
        for (std::int64_t i = begin; i < end; ++i) {
            const double gi = gp[i];
            const double mi = beta1 * mp[i] + a1 * gi;
            const double decayed = beta2 * vp[i];
            // Epsilon enters before the maximum and so becomes part of the stored v, whereas in
            // adam_impl it is added to the denominator only.
            const double fresh = std::fabs(gi) + epsilon;
            const double vi = decayed > fresh ? decayed : fresh;
            mp[i] = mi;
            vp[i] = vi;
            pp[i] -= step * safe_div(mi, vi);
        }
    });
    bump_versions({&p, &m, &v});
}

// Scales each gradient by the root of the averaged past squared steps (A) over the root of the
// averaged squared gradients (E). With beta 0.5, epsilon 1, zero states and g = 4: ei = 8 and
// delta = 1 / 3 * 4 = 4/3.
void AdamDeltaStep(Tensor& p, const Tensor& g, double lr, double beta, double epsilon, Tensor& E, Tensor& A) {
    static const char* where = "AdamDeltaStep";
    check_tensors(where, p, g, {{&E, "E"}, {&A, "A"}});
    // Beta may be exactly 1, because nothing divides by 1 - beta; the new terms then get weight 0
    // and both averages keep their values.
    check_range(where, "beta", beta, 0.0, 1.0, false);
    check_nonneg(where, "epsilon", epsilon);
    const double a = 1.0 - beta;
    double* pp = p.data();
    const double* gp = g.data();
    double* ep = E.data();
    double* ap = A.data();
    parallel_for(p.size(), [=](std::int64_t begin, std::int64_t end) {
#pragma omp simd
        for (std::int64_t i = begin; i < end; ++i) {
            const double gi = gp[i];
            const double ei = beta * ep[i] + a * gi * gi;
            // Reads A before this step is averaged into it, so the numerator covers earlier steps
            // only; updating ap[i] first would change the result. Epsilon sits inside both roots,
            // and from a zero A it is what makes the first step nonzero.
            const double delta = safe_div(std::sqrt(ap[i] + epsilon), std::sqrt(ei + epsilon)) * gi;
            ep[i] = ei;
            ap[i] = beta * ap[i] + a * delta * delta;
            pp[i] -= lr * delta;
        }
    });
    bump_versions({&p, &E, &A});
}

// G is a plain sum of squared gradients without decay, so an element's effective rate shrinks as
// gradients accumulate. With G = 9, g = 4 and epsilon 0, the sum becomes 25 and the step is lr * 4
// / 5.
void AdamGradStep(Tensor& p, const Tensor& g, double lr, double epsilon, Tensor& G) {
    static const char* where = "AdamGradStep";
    check_tensors(where, p, g, {{&G, "G"}});
    check_nonneg(where, "epsilon", epsilon);
    double* pp = p.data();
    const double* gp = g.data();
    double* sp = G.data();
    parallel_for(p.size(), [=](std::int64_t begin, std::int64_t end) {
#pragma omp simd
        for (std::int64_t i = begin; i < end; ++i) {
            const double gi = gp[i];
            const double si = sp[i] + gi * gi;
            sp[i] = si;
            pp[i] -= lr * safe_div(gi, std::sqrt(si) + epsilon);
        }
    });
    bump_versions({&p, &G});
}

// Like AdamGradStep, but with a decaying average, so old gradients fade. There is no bias
// correction: from a zero E with beta 0.75, g = 2 and epsilon 0, ei is 1 and the first step is 2 *
// lr.
void RmsPropStep(Tensor& p, const Tensor& g, double lr, double beta, double epsilon, Tensor& E) {
    static const char* where = "RmsPropStep";
    check_tensors(where, p, g, {{&E, "E"}});
    check_range(where, "beta", beta, 0.0, 1.0, false);
    check_nonneg(where, "epsilon", epsilon);
    const double a = 1.0 - beta;
    double* pp = p.data();
    const double* gp = g.data();
    double* ep = E.data();
    parallel_for(p.size(), [=](std::int64_t begin, std::int64_t end) {
#pragma omp simd
        for (std::int64_t i = begin; i < end; ++i) {
            const double gi = gp[i];
            const double ei = beta * ep[i] + a * gi * gi;
            ep[i] = ei;
            pp[i] -= lr * safe_div(gi, std::sqrt(ei) + epsilon);
        }
    });
    bump_versions({&p, &E});
}

}  // namespace tarvel
