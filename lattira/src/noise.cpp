// Noise channels and the noise model of a machine.
#include <algorithm>
#include <cctype>
#include <iterator>
#include <mutex>
#include <string_view>

#include "simulation.hpp"
#include "workpool/made_at_load.hpp"

namespace lattira {

namespace {
// Indexed by the numeric value of NoiseKind, in both directions, so the order here must match the
// enum's.
const char* const kNoiseNames[] = {"bit_flip",  "phase_flip",        "bit_phase_flip",
                                   "depolarizing", "amplitude_damping", "phase_damping"};
}  // namespace

namespace sim {

// vec index = c + 2 r over (column bit, row bit) of one qubit.
Super superop(const Kraus& ks) {
    // Each Kraus operator adds K rho K^dagger: input element (r, c) reaches output (r2, c2) with
    // weight K[r2][r] * conj(K[c2][c]). Rows of m are outputs and columns inputs, so input (0, 1)
    // to output (1, 0) lands at m[2 * 4 + 1] = m[9].
    Super m{};
    for (const auto& K : ks)
        for (int r2 = 0; r2 < 2; ++r2)
            for (int c2 = 0; c2 < 2; ++c2)
                for (int r = 0; r < 2; ++r)
                    for (int c = 0; c < 2; ++c)
                        m[(c2 + 2 * r2) * 4 + (c + 2 * r)] += K[r2 * 2 + r] * std::conj(K[c2 * 2 + c]);
    return m;
}

Kraus kraus_of(NoiseKind k, double p) {
    // The weights keep the trace: a^2 + b^2 = 1 and a^2 + 3t^2 = 1. With p = 0.75, a and t are
    // both 0.5, so depolarizing applies the identity and the three Pauli matrices with probability
    // 0.25 each. A p outside [0, 1] would make a root NaN.
    const double a = std::sqrt(1.0 - p), b = std::sqrt(p), t = std::sqrt(p / 3.0);
    const cplx I(0, 1);
    switch (k) {
        case NoiseKind::BitFlip: return {{a, 0, 0, a}, {0, b, b, 0}};
        case NoiseKind::PhaseFlip: return {{a, 0, 0, a}, {b, 0, 0, -b}};
        case NoiseKind::BitPhaseFlip: return {{a, 0, 0, a}, {0, -I * b, I * b, 0}};
        case NoiseKind::Depolarizing: return {{a, 0, 0, a}, {0, t, t, 0}, {0, -I * t, I * t, 0}, {t, 0, 0, -t}};
        // The second operator moves |1> to |0> with probability p; the first shrinks the amplitude
        // that stays in |1>.
        case NoiseKind::AmplitudeDamping: return {{1, 0, 0, a}, {0, b, 0, 0}};
        case NoiseKind::PhaseDamping: return {{1, 0, 0, a}, {0, 0, 0, b}};
    }
    return {};
}

namespace {
// The two projectors keep the diagonal of the density matrix and zero its off-diagonal elements.
struct DephaseSuper {
    const Super s = superop({{1, 0, 0, 0}, {0, 0, 0, 1}});
};
// Both operators end in |0>, so the new element (0, 0) is the sum of the old populations and the
// rest is zero.
struct ResetSuper {
    const Super s = superop({{1, 0, 0, 0}, {0, 1, 0, 0}});
};
workpool::MadeAtLoad<DephaseSuper> g_dephase;
workpool::MadeAtLoad<ResetSuper> g_reset;
// Defined after both holders because objects in one source file are initialized in order of
// definition.
const bool g_supers_made = g_dephase.make() && g_reset.make();
}  // namespace

const Super& dephase_super() { return g_dephase.get().s; }
const Super& reset_super() { return g_reset.get().s; }

}  // namespace sim

const char* noise_kind_name(NoiseKind k) { return kNoiseNames[static_cast<int>(k)]; }

// The members' names are upper case and noise_model() reports lower case: either spelling names a kind.
bool parse_noise_kind(const std::string& name, NoiseKind& out) {
    const auto same_letter = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    for (std::size_t i = 0; i < std::size(kNoiseNames); ++i) {
        const std::string_view known = kNoiseNames[i];
        // The four-iterator form also compares lengths, so "bit" does not match "bit_flip".
        if (std::equal(name.begin(), name.end(), known.begin(), known.end(), same_letter)) {
            out = static_cast<NoiseKind>(i);
            return true;
        }
    }
    // An unknown name leaves out unchanged.
    return false;
}

std::string noise_kind_names() {
    std::string all;
    for (const char* name : kNoiseNames) all += (all.empty() ? "" : ", ") + std::string(name);
    return all;
}

// ---------------------------------------------------------------- noise model

void Engine::add_noise_rule(const NoiseRule& rule) {
    const MachineLock lock(mu_, "set_noise_model");
    require_booted("set_noise_model");
    // Written as a negated range test so that NaN is rejected too.
    if (!(rule.prob >= 0.0 && rule.prob <= 1.0)) throw std::invalid_argument("noise probability must lie in [0, 1]");
    for (const auto g : rule.gates)
        if (static_cast<int>(g) >= static_cast<int>(GateKind::AMP_PREP))
            throw std::invalid_argument("noise applies to named gates only");
    for (const auto& q : rule.qubits) check_qubit_locked(q);
    // Appended only after every check has passed, so a rule that throws leaves the model as it
    // was.
    noise_.push_back(rule);
}

void Engine::clear_noise_model() {
    const MachineLock lock(mu_, "clear_noise_model");
    noise_.clear();
}

std::vector<NoiseRule> Engine::noise_model() const {
    const MachineLock lock(mu_, "noise_model");
    // The copy is made before the lock is released, so the caller's list is unaffected by later
    // changes.
    return noise_;
}

}  // namespace lattira
