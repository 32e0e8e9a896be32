/*
 * Runs the optimiser step functions against scalar formulas that update one element at a time. A
 * table pairs each kernel with its reference and the number of state tensors it needs, and the
 * parameterised tests walk through that table for accuracy, aliasing, empty tensors and shape
 * checks. Kernels change the parameter and the states in place, so a caller must pass the same
 * state tensors from step to step and count t up from 1. Separate tests cover refused
 * hyperparameters and vanishing denominators.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tarvel/errors.h"
#include "tarvel/optim.h"
#include "tarvel/tensor.h"

using namespace tarvel;

namespace {

// An empty shape stands for a single axis as long as v. Any other shape must have room for all of
// v.
Tensor from(const std::vector<double>& v, Shape shape = {}) {
    if (shape.empty()) shape = {static_cast<std::int64_t>(v.size())};
    Tensor t(shape);
    for (std::size_t i = 0; i < v.size(); ++i) t[static_cast<std::int64_t>(i)] = v[i];
    return t;
}

// Copies the elements out, so that comparing two results checks each element for exact equality
// but ignores the shape.
std::vector<double> values(const Tensor& t) { return std::vector<double>(t.data(), t.data() + t.size()); }

// Scalar references written from the published updates, one element at a time.
struct Ref {
    // One element's parameter and accumulators. All accumulators start at 0, matching freshly made
    // state tensors, and each formula touches only those it needs; adagrad, for one, uses just e.
    double p, m = 0, v = 0, x = 0, e = 0, a = 0;
};

using Kernel = std::function<void(Tensor& p, const Tensor& g, std::vector<Tensor>& s, std::int64_t t)>;
using Reference = std::function<void(Ref& r, double g, std::int64_t t)>;

// The kernel lambda indexes s[0] to s[states - 1], so states has to agree with the lambda: too
// small a number would make it read past the end of the vector.
struct Case {
    std::string name;
    int states;
    Kernel kernel;
    Reference reference;
};

// No two of these values are equal, so a kernel that mixed up two of its arguments would drift
// from the reference.
const double lr = 0.05, b1 = 0.8, b2 = 0.95, eps = 1e-6, rho = 0.9, mom = 0.7;

// To add an optimiser, append an entry here; the tests below pick it up. Plain sgd still passes a
// state tensor, because SGDstep takes one even when the momentum is 0.
std::vector<Case> cases() {
    return {
        {"sgd", 1, [](Tensor& p, const Tensor& g, std::vector<Tensor>& s, std::int64_t) { SGDstep(p, g, lr, s[0], 0.0, false); },
         [](Ref& r, double g, std::int64_t) { r.p -= lr * g; }},
        {"sgd_momentum", 1,
         [](Tensor& p, const Tensor& g, std::vector<Tensor>& s, std::int64_t) { SGDstep(p, g, lr, s[0], mom, false); },
         [](Ref& r, double g, std::int64_t) { r.m = mom * r.m + g; r.p -= lr * r.m; }},
        {"sgd_nesterov", 1,
         [](Tensor& p, const Tensor& g, std::vector<Tensor>& s, std::int64_t) { SGDstep(p, g, lr, s[0], mom, true); },
         [](Ref& r, double g, std::int64_t) { r.m = mom * r.m + g; r.p -= lr * (g + mom * r.m); }},
        {"adam", 5,
         [](Tensor& p, const Tensor& g, std::vector<Tensor>& s, std::int64_t t) {
             // The kernel takes five state tensors, though the reference gets by with two numbers
             // per element, r.m and r.v.
             Adamstep(p, g, lr, b1, b2, eps, t, s[0], s[1], s[2], s[3], s[4]);
         },
         [](Ref& r, double g, std::int64_t t) {
             r.m = b1 * r.m + (1 - b1) * g;
             r.v = b2 * r.v + (1 - b2) * g * g;
             // The correction undoes the start from zero. At t = 1, r.m = 0.2g is divided by 1 -
             // 0.8 = 0.2, which gives back g; likewise vh is g², so the first step is close to lr
             // in size whatever the gradient's scale.
             const double mh = r.m / (1 - std::pow(b1, t)), vh = r.v / (1 - std::pow(b2, t));
             r.p -= lr * mh / (std::sqrt(vh) + eps);
         }},
        {"amsgrad", 6,
         [](Tensor& p, const Tensor& g, std::vector<Tensor>& s, std::int64_t t) {
             Adamstep_with_amsgrad(p, g, lr, b1, b2, eps, t, s[0], s[1], s[2], s[3], s[4], s[5]);
         },
         [](Ref& r, double g, std::int64_t t) {
             r.m = b1 * r.m + (1 - b1) * g;
             r.v = b2 * r.v + (1 - b2) * g * g;
             // the maximum of the raw second moment, bias-corrected afterwards
             r.x = std::max(r.x, r.v);
             const double mh = r.m / (1 - std::pow(b1, t));
             // With g = 1 at t = 1, r.x is 0.05 and the correction is 1 - 0.95 = 0.05, so the root
             // quotient is 1. Correcting before taking the maximum would give other numbers from
             // the second step on, as the correction changes with t.
             r.p -= lr * mh / (std::sqrt(r.x) / std::sqrt(1 - std::pow(b2, t)) + eps);
         }},
        {"adamax", 2,
         [](Tensor& p, const Tensor& g, std::vector<Tensor>& s, std::int64_t t) {
             AdamMaxStep(p, g, lr, b1, b2, eps, t, s[0], s[1]);
         },
         [](Ref& r, double g, std::int64_t t) {
             r.m = b1 * r.m + (1 - b1) * g;
             // Epsilon is added to |g| inside the maximum, not to the denominator, so r.v is at
             // least epsilon after a step with epsilon above 0, even for a zero gradient.
             r.v = std::max(b2 * r.v, std::fabs(g) + eps);
             r.p -= lr / (1 - std::pow(b1, t)) * r.m / r.v;
         }},
        {"adadelta", 2,
         [](Tensor& p, const Tensor& g, std::vector<Tensor>& s, std::int64_t) { AdamDeltaStep(p, g, lr, rho, eps, s[0], s[1]); },
         [](Ref& r, double g, std::int64_t) {
             r.e = rho * r.e + (1 - rho) * g * g;
             // The step is scaled by r.a from before this update, so r.a may only change
             // afterwards. With g = 1 on the first step, r.e is 0.1 and d is 0.001 / 0.3162, about
             // 0.0032; p then falls by lr times that.
             const double d = std::sqrt(r.a + eps) / std::sqrt(r.e + eps) * g;
             r.a = rho * r.a + (1 - rho) * d * d;
             r.p -= lr * d;
         }},
        {"adagrad", 1,
         [](Tensor& p, const Tensor& g, std::vector<Tensor>& s, std::int64_t) { AdamGradStep(p, g, lr, eps, s[0]); },
         [](Ref& r, double g, std::int64_t) { r.e += g * g; r.p -= lr * g / (std::sqrt(r.e) + eps); }},
        {"rmsprop", 1,
         [](Tensor& p, const Tensor& g, std::vector<Tensor>& s, std::int64_t) { RmsPropStep(p, g, lr, rho, eps, s[0]); },
         [](Ref& r, double g, std::int64_t) {
             r.e = rho * r.e + (1 - rho) * g * g;
             // Epsilon is added after the root here, as in adagrad, whereas adadelta adds it under
             // the root.
             r.p -= lr * g / (std::sqrt(r.e) + eps);
         }},
    };
}

class OptimKernels : public ::testing::TestWithParam<Case> {};

// Several steps on a parameter large enough to run in parallel, against the scalar reference.
TEST_P(OptimKernels, MatchReferenceOverSeveralSteps) {
    const Case& c = GetParam();
    // Both lengths are odd, so splitting the work into even blocks leaves a remainder that must be
    // updated too.
    for (std::int64_t n : {std::int64_t{7}, std::int64_t{100003}}) {
        Tensor p({n});
        std::vector<Ref> refs(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            p[i] = std::sin(0.37 * i) * 2.0;
            // Starts the reference from the very double stored in the tensor, so any later
            // difference comes from the updates.
            refs[static_cast<std::size_t>(i)].p = p[i];
        }
        std::vector<Tensor> states;
        // The states are made once per length and carried through all four steps, since the
        // averages build on earlier gradients.
        for (int k = 0; k < c.states; ++k) states.emplace_back(Shape{n});
        const double* storage = p.data();
        // t begins at 1: with t = 0 the correction 1 - b1^t would be 0 and the formulas would
        // divide by it.
        for (std::int64_t t = 1; t <= 4; ++t) {
            Tensor g({n});
            // The gradient changes with t as well as i, so a kernel that lost or reset its state
            // between steps would not match.
            for (std::int64_t i = 0; i < n; ++i) g[i] = std::cos(0.11 * i * t) - 0.3 * t + (i % 5 == 0 ? 0.0 : 0.1);
            c.kernel(p, g, states, t);
            for (std::int64_t i = 0; i < n; ++i) c.reference(refs[static_cast<std::size_t>(i)], g[i], t);
        }
        EXPECT_EQ(p.data(), storage);  // in place
        // The assertion ends the test at the first wrong element instead of reporting up to 100003
        // of them.
        for (std::int64_t i = 0; i < n; ++i)
            ASSERT_NEAR(p[i], refs[static_cast<std::size_t>(i)].p, 1e-12) << c.name << " n=" << n << " i=" << i;
    }
}

// The gradient may be the parameter itself: each element is read before it is written.
TEST_P(OptimKernels, GradientMayAliasParameter) {
    const Case& c = GetParam();
    Tensor p = from({0.5, -1.0, 2.0});
    Tensor copy = p;
    std::vector<Tensor> s1, s2;
    for (int k = 0; k < c.states; ++k) {
        s1.emplace_back(Shape{3});
        s2.emplace_back(Shape{3});
    }
    c.kernel(p, p, s1, 1);
    const Tensor g = copy;
    // The same step with the gradient in a tensor of its own and fresh states. The results must be
    // equal to the last bit, with no tolerance.
    c.kernel(copy, g, s2, 1);
    EXPECT_EQ(values(p), values(copy)) << c.name;
}

// Zero-size parameters are valid and nothing happens.
TEST_P(OptimKernels, ZeroSize) {
    const Case& c = GetParam();
    Tensor p({0, 3});
    Tensor g({0, 3});
    std::vector<Tensor> s;
    for (int k = 0; k < c.states; ++k) s.emplace_back(Shape{0, 3});
    EXPECT_NO_THROW(c.kernel(p, g, s, 1));
}

// A wrong shape in any argument is refused before anything is written.
TEST_P(OptimKernels, ShapeChecksComeFirst) {
    const Case& c = GetParam();
    // -1 spoils the gradient and 0 upwards spoils the state of that index, so adam with its five
    // states goes through six rounds.
    for (int bad = -1; bad < c.states; ++bad) {
        Tensor p = from({1.0, 2.0, 3.0, 4.0}, {2, 2});
        // The spoiled gradient {4} has as many elements as {2, 2}, so comparing element counts
        // would not be enough to refuse it.
        Tensor g = from({1.0, 1.0, 1.0, 1.0}, bad == -1 ? Shape{4} : Shape{2, 2});
        std::vector<Tensor> s;
        // The fill of 0.25 makes any write visible, including one that merely clears a state to
        // zero.
        for (int k = 0; k < c.states; ++k) s.emplace_back(k == bad ? Shape{2, 3} : Shape{2, 2}, 0.25);
        EXPECT_THROW(c.kernel(p, g, s, 1), ValueError) << c.name << " bad=" << bad;
        EXPECT_EQ(values(p), (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
        for (const Tensor& st : s)
            for (double x : values(st)) EXPECT_EQ(x, 0.25);
    }
}

// The entry's name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, OptimKernels, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(OptimChecks, HyperParametersAndDistinctStates) {
    Tensor p({3}, 1.0), g({3}, 0.5);
    Tensor a({3}), b({3}), c({3}), d({3}), e({3}), f({3});
    // Each entry breaks one rule and keeps the other arguments valid, so the exception can be
    // traced to that rule. The lambdas work on the shared tensors above.
    const std::vector<std::pair<std::string, std::function<void()>>> bad = {
        {"negative momentum", [&] { SGDstep(p, g, 0.1, a, -0.1, false); }},
        {"state is parameter", [&] { SGDstep(p, g, 0.1, p, 0.0, false); }},
        {"beta1 = 1", [&] { Adamstep(p, g, 0.1, 1.0, 0.9, 1e-8, 1, a, b, c, d, e); }},
        {"beta2 < 0", [&] { Adamstep(p, g, 0.1, 0.9, -0.1, 1e-8, 1, a, b, c, d, e); }},
        {"beta1 NaN", [&] { Adamstep(p, g, 0.1, std::nan(""), 0.9, 1e-8, 1, a, b, c, d, e); }},
        {"negative epsilon", [&] { Adamstep(p, g, 0.1, 0.9, 0.9, -1e-8, 1, a, b, c, d, e); }},
        {"t = 0", [&] { Adamstep(p, g, 0.1, 0.9, 0.9, 1e-8, 0, a, b, c, d, e); }},
        {"same state twice", [&] { Adamstep(p, g, 0.1, 0.9, 0.9, 1e-8, 1, a, b, a, d, e); }},
        {"amsgrad same max", [&] { Adamstep_with_amsgrad(p, g, 0.1, 0.9, 0.9, 1e-8, 1, a, b, c, d, e, e); }},
        {"adamax t = -1", [&] { AdamMaxStep(p, g, 0.1, 0.9, 0.9, 1e-8, -1, a, b); }},
        {"adadelta beta > 1", [&] { AdamDeltaStep(p, g, 0.1, 1.5, 1e-8, a, b); }},
        {"adadelta same state", [&] { AdamDeltaStep(p, g, 0.1, 0.9, 1e-8, a, a); }},
        {"adagrad negative epsilon", [&] { AdamGradStep(p, g, 0.1, -1.0, a); }},
        {"rmsprop beta < 0", [&] { RmsPropStep(p, g, 0.1, -0.5, 1e-8, a); }},
    };
    // Parameter and states are checked after each call, which also shows that the next entry
    // starts from untouched tensors.
    for (const auto& [name, call] : bad) {
        EXPECT_THROW(call(), ValueError) << name;
        EXPECT_EQ(values(p), (std::vector<double>{1.0, 1.0, 1.0})) << name;
        for (const Tensor* s : {&a, &b, &c, &d, &e, &f})
            for (double x : values(*s)) EXPECT_EQ(x, 0.0) << name;
    }
    // the boundaries themselves are accepted
    EXPECT_NO_THROW(RmsPropStep(p, g, 0.1, 1.0, 0.0, a));
    // A beta may be 0 and epsilon may be 0. Here both averages simply equal the latest g and g²,
    // and nothing divides by zero because g is 0.5.
    EXPECT_NO_THROW(Adamstep(p, g, 0.1, 0.0, 0.0, 0.0, 1, a, b, c, d, e));
}

// With epsilon 0 and a zero gradient the denominators vanish: the step is zero, never NaN.
TEST(OptimChecks, ZeroDenominatorGivesZeroStep) {
    Tensor g({2}, 0.0);
    std::vector<std::function<void(Tensor&)>> calls;
    // The calls share these tensors. With a zero gradient and epsilon 0 the averages and maxima
    // stay at 0, so each call in turn meets a quotient of 0 / 0.
    Tensor a({2}), b({2}), c({2}), d({2}), e({2}), f({2});
    calls.push_back([&](Tensor& p) { Adamstep(p, g, 0.1, 0.9, 0.99, 0.0, 1, a, b, c, d, e); });
    calls.push_back([&](Tensor& p) { Adamstep_with_amsgrad(p, g, 0.1, 0.9, 0.99, 0.0, 1, a, b, c, d, e, f); });
    calls.push_back([&](Tensor& p) { AdamMaxStep(p, g, 0.1, 0.9, 0.99, 0.0, 1, a, b); });
    calls.push_back([&](Tensor& p) { AdamDeltaStep(p, g, 0.1, 0.9, 0.0, a, b); });
    calls.push_back([&](Tensor& p) { AdamGradStep(p, g, 0.1, 0.0, a); });
    calls.push_back([&](Tensor& p) { RmsPropStep(p, g, 0.1, 0.9, 0.0, a); });
    for (auto& call : calls) {
        Tensor p = from({1.0, -2.0});
        call(p);
        // NaN compares unequal to everything, so this exact comparison also fails if a NaN reaches
        // the parameter.
        EXPECT_EQ(values(p), (std::vector<double>{1.0, -2.0}));
    }
}

}  // namespace
