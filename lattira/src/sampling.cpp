// Shot sampling: one simulation and a draw from the exact distribution where the program allows it, else
// one simulation with collapse per shot.
#include <map>
#include <mutex>

#include "simulation.hpp"

namespace lattira {

using namespace sim;

namespace {

// Draws `shots` indices from `p` (tiny probabilities dropped, the rest renormalised).
std::vector<std::uint64_t> draw_counts(std::vector<double> p, std::int64_t shots, LocalRng& rng) {
    double total = 0.0;
    for (double& x : p) {
        if (x < 1e-14) x = 0.0;
        total += x;
    }
    if (total <= 0.0) throw std::runtime_error("the outcome distribution is empty");
    std::vector<double> cdf(p.size());
    double acc = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        acc += p[i] / total;
        cdf[i] = acc;
    }
    std::size_t last = 0;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i] > 0.0) last = i;
    std::vector<std::uint64_t> counts(p.size(), 0);
    for (std::int64_t s = 0; s < shots; ++s) {
        const double u = rng.uniform();
        std::size_t i = static_cast<std::size_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
        if (i > last) i = last;  // rounding at the top of the cdf
        while (p[i] == 0.0) ++i;  // never report an impossible outcome
        ++counts[i];
    }
    return counts;
}

}  // namespace

Counts Engine::sample_counts(const OpsView& prog, const std::vector<CBitRef>& cbits, std::int64_t shots) {
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("sample_counts");
    return sample_locked(prog, cbits, shots);
}

Counts Engine::sample_locked(const OpsView& prog, const std::vector<CBitRef>& cbits, std::int64_t shots) {
    if (shots < 1) throw std::invalid_argument("shots must be at least 1");
    if (cbits.size() > 64) throw std::invalid_argument("sample_counts reads at most 64 bits");
    for (const auto& c : cbits) check_cbit_locked(c);
    const Layout L = make_layout(prog, {});
    LocalRng rng(next_seed());
    Runner run{prog, L.pos, cache_rules(noise_), {}};
    const auto& ops = *prog.ops;

    // A Reset that is the last operation on its qubit cannot change a recorded bit.
    std::vector<std::int64_t> last_touch(static_cast<std::size_t>(L.n), -1);
    for (std::size_t i = 0; i < ops.size(); ++i) {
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

    std::map<std::uint64_t, std::uint64_t> agg;
    if (!a.has_reset && !a.nonterminal_measure) {
        // One simulation, then draws from the exact distribution of the measured qubits.
        std::vector<int> mpos;  // measured positions, first appearance
        std::vector<int> bit_source(cbits.size(), -1);
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (ops[i].kind != GateKind::MEASURE) continue;
            const int p = L.at(ops[i].targets()[0]);
            auto it = std::find(mpos.begin(), mpos.end(), p);
            const int m = static_cast<int>(it - mpos.begin());
            if (it == mpos.end()) mpos.push_back(p);
            for (std::size_t j = 0; j < cbits.size(); ++j)
                if (cbits[j].addr == ops[i].cbit().addr) bit_source[j] = m;  // the last write wins
        }
        std::vector<double> pm;
        if (kind_ == EngineKind::Noise) {
            Dm st;
            st.init(L.n);
            run.exact(st, &skip);
            pm = st.probs(mpos);
        } else {
            Sv st;
            st.init(L.n);
            run.exact(st, &skip);
            pm = st.probs(mpos);
        }
        const auto counts = draw_counts(std::move(pm), shots, rng);
        for (std::uint64_t o = 0; o < counts.size(); ++o) {
            if (!counts[o]) continue;
            std::uint64_t key = 0;
            for (std::size_t j = 0; j < cbits.size(); ++j)
                if (bit_source[j] >= 0) key |= ((o >> bit_source[j]) & 1ULL) << j;
            agg[key] += counts[o];
        }
    } else {
        std::vector<int> vals(cbit_used_.size(), 0);
        for (std::int64_t s = 0; s < shots; ++s) {
            std::fill(vals.begin(), vals.end(), 0);
            if (kind_ == EngineKind::Noise) {
                Dm st;
                st.init(L.n);
                run.shot(st, rng, vals, nullptr);
            } else {
                Sv st;
                st.init(L.n);
                run.shot(st, rng, vals, nullptr);
            }
            std::uint64_t key = 0;
            for (std::size_t j = 0; j < cbits.size(); ++j)
                key |= static_cast<std::uint64_t>(vals[cbits[j].addr]) << j;
            ++agg[key];
        }
    }
    return Counts(agg.begin(), agg.end());
}

Counts Engine::cloud_sample_counts(const OpsView& prog, std::int64_t shots, int& nbits) {
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("cloud_sample_counts");
    std::vector<CBitRef> bits;
    for (const Op& op : *prog.ops)
        if (op.kind == GateKind::MEASURE && std::find(bits.begin(), bits.end(), op.cbit()) == bits.end())
            bits.push_back(op.cbit());
    std::sort(bits.begin(), bits.end(), [](const CBitRef& a, const CBitRef& b) { return a.addr < b.addr; });
    nbits = static_cast<int>(bits.size());
    return sample_locked(prog, bits, shots);
}


}  // namespace lattira
