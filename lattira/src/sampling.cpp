// Shot sampling. Where the program allows it (every remaining Measure terminal, no Reset), one simulation
// gives the exact distribution of the measured qubits and one multinomial draw over it gives every count, in
// O(2^k + outcomes) whatever the number of shots. Otherwise each shot is simulated with collapse. Both draw
// from the call's own seeded generator and poll for interrupts between pieces of work; the draws run
// outside the machine lock.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "lattira/interrupt.hpp"
#include "simulation.hpp"

namespace lattira {

using namespace sim;

namespace {

// log(k!) - (the Stirling series without its tail): the tail term of the binomial acceptance bound.
double stirling_tail(double k) {
    static const double table[] = {0.0810614667953272,  0.0413406959554092,  0.0276779256849983,
                                   0.02079067210376509, 0.0166446911898211,  0.0138761288230707,
                                   0.0118967099458917,  0.0104112652619720,  0.00925546218271273,
                                   0.00833056343336287};
    if (k <= 9) return table[static_cast<int>(k)];
    const double kp1sq = (k + 1) * (k + 1);
    return (1.0 / 12 - (1.0 / 360 - 1.0 / 1260 / kp1sq) / kp1sq) / (k + 1);
}

double open_uniform(LocalRng& rng) { return 1.0 - rng.uniform(); }  // (0, 1]

// Binomial(n, p) for p <= 1/2. Small means count geometric waiting times; larger ones use the transformed
// rejection with squeeze of Hoermann (1993). Both are exact.
std::uint64_t binomial_low(std::uint64_t n, double p, LocalRng& rng) {
    const double nd = static_cast<double>(n);
    if (nd * p < 10.0) {
        // Inversion: walk the probabilities P(k) = P(k-1) (n-k+1)/k p/q from P(0) = q^n.
        const double r = p / (1.0 - p), g = r * (nd + 1.0);
        const double p0 = std::exp(nd * std::log1p(-p));
        const double cap = std::min(nd, nd * p + 10.0 * std::sqrt(nd * p * (1.0 - p) + 1.0));
        for (;;) {
            double u = rng.uniform(), pk = p0;
            std::uint64_t k = 0;
            while (u > pk) {
                u -= pk;
                ++k;
                if (static_cast<double>(k) > cap) break;
                pk *= g / static_cast<double>(k) - r;
            }
            if (static_cast<double>(k) <= cap) return k;  // else rounding ran past the tail: draw again
        }
    }
    const double sd = std::sqrt(nd * p * (1 - p));
    const double b = 1.15 + 2.53 * sd;
    const double a = -0.0873 + 0.0248 * b + 0.01 * p;
    const double c = nd * p + 0.5;
    const double vr = 0.92 - 4.2 / b;
    const double r = p / (1 - p);
    const double alpha = (2.83 + 5.1 / b) * sd;
    const double m = std::floor((nd + 1) * p);
    for (;;) {
        const double u = rng.uniform() - 0.5;
        double v = rng.uniform();
        const double us = 0.5 - std::fabs(u);
        const double k = std::floor((2 * a / us + b) * u + c);
        if (k < 0 || k > nd) continue;
        if (us >= 0.07 && v <= vr) return static_cast<std::uint64_t>(k);
        v = std::log(v * alpha / (a / (us * us) + b));
        const double bound = (m + 0.5) * std::log((m + 1) / (r * (nd - m + 1))) +
                             (nd + 1) * std::log((nd - m + 1) / (nd - k + 1)) +
                             (k + 0.5) * std::log(r * (nd - k + 1) / (k + 1)) + stirling_tail(m) +
                             stirling_tail(nd - m) - stirling_tail(k) - stirling_tail(nd - k);
        if (v <= bound) return static_cast<std::uint64_t>(k);
    }
}

std::uint64_t binomial(std::uint64_t n, double p, LocalRng& rng) {
    if (n == 0 || p <= 0.0) return 0;
    if (p >= 1.0) return n;
    return p <= 0.5 ? binomial_low(n, p, rng) : n - binomial_low(n, 1.0 - p, rng);
}

// Counts of `shots` draws from `p` (probabilities below 1e-14 dropped, the rest renormalised) as
// (outcome, count) in ascending outcome order, zeros left out. Fewer shots than outcomes: the shots as sorted
// uniforms (normalised sums of exponential spacings) met by one walk along the cumulative distribution,
// O(outcomes + shots). Otherwise a chain of conditional binomials, O(outcomes).
Counts multinomial(std::vector<double>& p, std::uint64_t shots, LocalRng& rng) {
    double total = 0.0;
    std::size_t last = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] < 1e-14) p[i] = 0.0;
        if (p[i] > 0.0) last = i;
        total += p[i];
    }
    if (total <= 0.0) throw std::runtime_error("the outcome distribution is empty");
    Counts out;
    InterruptPoll poll;
    if (shots < p.size()) {
        std::vector<double> spacing(shots + 1);
        double sum = 0.0;
        for (auto& e : spacing) sum += (e = -std::log(open_uniform(rng)));
        double cum = 0.0, at = 0.0;  // cumulative probability up to outcome i; the sorted uniform, scaled
        std::size_t i = 0;
        const double scale = total / sum;
        for (std::uint64_t s = 0; s < shots; ++s) {
            at += spacing[s] * scale;
            while (i < last && (p[i] == 0.0 || cum + p[i] < at)) cum += p[i++];
            if (!out.empty() && out.back().first == i)
                ++out.back().second;
            else
                out.emplace_back(i, 1);
            if ((s & 0xffff) == 0xffff) poll();
        }
        return out;
    }
    std::uint64_t left = shots;
    double mass = total;
    for (std::size_t i = 0; i <= last && left > 0; ++i) {
        if ((i & 0xffff) == 0xffff) poll();
        if (p[i] == 0.0) continue;
        // The last possible outcome takes what is left, so rounding never loses a shot.
        const std::uint64_t k = i == last ? left : binomial(left, mass > 0.0 ? p[i] / mass : 1.0, rng);
        mass -= p[i];
        if (k) {
            out.emplace_back(i, k);
            left -= k;
        }
    }
    return out;
}

// Sorts by key and merges equal keys.
void merge_keys(Counts& c) {
    std::sort(c.begin(), c.end());
    std::size_t w = 0;
    for (std::size_t r = 0; r < c.size(); ++r) {
        if (w > 0 && c[w - 1].first == c[r].first)
            c[w - 1].second += c[r].second;
        else
            c[w++] = c[r];
    }
    c.resize(w);
}

}  // namespace

// Everything a draw needs, taken under the machine lock.
struct Engine::SamplePlan {
    bool exact = false;
    std::vector<double> probs;        // exact: distribution of the measured qubits
    std::vector<int> bit_source;      // exact: measured-qubit index of each read bit, -1 when never written
    std::size_t n_measured = 0;       // exact: measured qubits
    Layout layout;                    // per shot
    std::vector<NoiseRule> noise;     // per shot: a copy, the machine may change after the lock
    std::size_t n_bits = 0;           // per shot: classical bit addresses in use
    bool density = false;
};

namespace {
void check_shots(std::int64_t shots) {
    if (shots < 1) throw std::invalid_argument("shots must be at least 1");
    if (shots > kMaxShots)
        throw std::invalid_argument("shots must be at most 2**40 (" + std::to_string(kMaxShots) + "), got " +
                                    std::to_string(shots));
}
}  // namespace

Counts Engine::sample_counts(const OpsView& prog, const std::vector<CBitRef>& cbits, std::int64_t shots) {
    check_shots(shots);
    SamplePlan plan;
    {
        const MachineLock lock(mu_, "sample_counts");
        require_booted("sample_counts");
        for (const auto& c : cbits) check_cbit_current_locked(c, "sample_counts");
        plan = plan_locked(prog, cbits);
    }
    return draw(prog, plan, cbits, shots);
}

Engine::SamplePlan Engine::plan_locked(const OpsView& prog, const std::vector<CBitRef>& cbits) {
    if (cbits.size() > 64) throw std::invalid_argument("sample_counts reads at most 64 bits");
    SamplePlan plan;
    plan.density = kind_ == EngineKind::Noise;
    const Layout L = make_layout(prog, {});
    Runner run{prog, L.pos, cache_rules(noise_), {}};
    const auto& ops = *prog.ops;

    // A Reset that is the last operation on its qubit cannot change a recorded bit.
    std::vector<std::int64_t> last_touch(static_cast<std::size_t>(L.n), -1);    for (std::size_t i = 0; i < ops.size(); ++i) {
        for (const auto& q : ops[i].targets()) last_touch[L.at(q)] = static_cast<std::int64_t>(i);
        for (const auto& q : ops[i].controls()) last_touch[L.at(q)] = static_cast<std::int64_t>(i);
        if (ops[i].is_gate() && prog.extra_controls)
            for (const auto& q : *prog.extra_controls) last_touch[L.at(q)] = static_cast<std::int64_t>(i);
    }
    std::vector<char> skip(ops.size(), 0);
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (ops[i].kind == GateKind::RESET && last_touch[L.at(ops[i].targets()[0])] == static_cast<std::int64_t>(i))
            skip[i] = 1;
    const Analysis a = analyse(prog, L.pos, L.n, &skip);

    if (!a.has_reset && !a.nonterminal_measure) {
        plan.exact = true;
        std::vector<int> mpos;  // measured positions, first appearance
        plan.bit_source.assign(cbits.size(), -1);
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (ops[i].kind != GateKind::MEASURE) continue;
            const int p = L.at(ops[i].targets()[0]);
            auto it = std::find(mpos.begin(), mpos.end(), p);
            const int m = static_cast<int>(it - mpos.begin());
            if (it == mpos.end()) mpos.push_back(p);
            for (std::size_t j = 0; j < cbits.size(); ++j)
                if (cbits[j] == ops[i].cbit()) plan.bit_source[j] = m;  // the last write wins; dropped bits never match
        }
        plan.n_measured = mpos.size();
        if (plan.density) {
            Dm st;
            st.init(L.n);
            run.exact(st, &skip);
            plan.probs = st.probs(mpos);
        } else {
            Sv st;
            st.init(L.n);
            run.exact(st, &skip);
            plan.probs = st.probs(mpos);
        }
        return plan;
    }
    plan.layout = L;
    plan.noise = noise_;
    plan.n_bits = cbit_used_.size();
    return plan;
}

Counts Engine::draw(const OpsView& prog, SamplePlan& plan, const std::vector<CBitRef>& cbits, std::int64_t shots) {
    LocalRng rng(next_seed());
    Counts out;
    if (plan.exact) {
        out = multinomial(plan.probs, static_cast<std::uint64_t>(shots), rng);
        std::vector<double>().swap(plan.probs);
        // When bit j reads measured qubit j for every j, outcomes are the keys and already in order.
        bool identity = plan.n_measured == cbits.size();
        for (std::size_t j = 0; j < cbits.size(); ++j) identity = identity && plan.bit_source[j] == static_cast<int>(j);
        if (!identity) {
            for (auto& [o, n] : out) {
                std::uint64_t key = 0;
                for (std::size_t j = 0; j < cbits.size(); ++j)
                    if (plan.bit_source[j] >= 0) key |= ((o >> plan.bit_source[j]) & 1ULL) << j;
                o = key;
            }
            merge_keys(out);
        }
        return out;
    }
    Runner run{prog, plan.layout.pos, cache_rules(plan.noise), {}, &plan.layout.bit_gen};
    std::vector<int> vals(plan.n_bits, 0);
    InterruptPoll poll;
    std::size_t merge_at = 4096;
    for (std::int64_t s = 0; s < shots; ++s) {
        poll();
        std::fill(vals.begin(), vals.end(), 0);
        if (plan.density) {
            Dm st;
            st.init(plan.layout.n);
            run.shot(st, rng, vals, nullptr);
        } else {
            Sv st;
            st.init(plan.layout.n);
            run.shot(st, rng, vals, nullptr);
        }
        std::uint64_t key = 0;
        for (std::size_t j = 0; j < cbits.size(); ++j) key |= static_cast<std::uint64_t>(vals[cbits[j].addr]) << j;
        out.emplace_back(key, 1);
        if (out.size() >= merge_at) {  // keep the list near the number of distinct keys
            merge_keys(out);
            merge_at = 2 * out.size() + 4096;
        }
    }
    merge_keys(out);
    return out;
}

Counts Engine::cloud_sample_counts(const OpsView& prog, std::int64_t shots, int& nbits) {
    check_shots(shots);
    std::vector<CBitRef> bits;
    SamplePlan plan;
    {
        const MachineLock lock(mu_, "cloud_sample_counts");
        require_booted("cloud_sample_counts");
        for (const Op& op : *prog.ops)
            if (op.kind == GateKind::MEASURE && cbit_current_locked(op.cbit()) &&
                std::find(bits.begin(), bits.end(), op.cbit()) == bits.end())
                bits.push_back(op.cbit());
        std::sort(bits.begin(), bits.end(), [](const CBitRef& a, const CBitRef& b) { return a.addr < b.addr; });
        plan = plan_locked(prog, bits);
    }
    nbits = static_cast<int>(bits.size());
    return draw(prog, plan, bits, shots);
}

}  // namespace lattira
