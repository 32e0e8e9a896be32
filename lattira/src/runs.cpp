// Runs and exact reads: run_once and the last run state, probabilities, expectation values.
#include <mutex>

#include "simulation.hpp"

namespace lattira {

using namespace sim;

// Simulates a single shot and keeps its final state for the read_* methods. The pairs follow the
// order filled in by the shot, but their values are taken from vals after it ends, so an address
// listed twice would show its final value both times.
std::vector<std::pair<std::uint32_t, int>> Engine::run_once(const OpsView& prog) {
    const MachineLock lock(mu_, "run_once");
    require_booted("run_once");
    const std::uint32_t boot = gen_;
    const Layout L = make_layout(prog, {});
    LocalRng rng(next_seed());
    Runner run{prog, L.pos, cache_rules(noise_), {}, &L.bit_gen};
    std::vector<int> vals(cbit_used_.size(), 0);
    std::vector<std::uint32_t> order;
    auto last = std::make_unique<LastRun>();
    last->n = L.n;
    last->addrs = L.addrs;
    if (kind_ == EngineKind::Noise) {
        Dm st;
        st.init(L.n);
        run.shot(st, rng, vals, &order);
        last->density = true;
        // The amplitudes are moved out, not copied, so st must not be used after this.
        last->data = std::move(st.r);
    } else {
        Sv st;
        st.init(L.n);
        run.shot(st, rng, vals, &order);
        last->data = std::move(st.a);
    }
    std::vector<std::pair<std::uint32_t, int>> out;
    out.reserve(order.size());
    for (std::uint32_t a : order) out.emplace_back(a, vals[a]);
    // Only a run that completes replaces the last run state: a call that fails or is interrupted leaves the
    // machine as it was (the state of the last completed run_once, or none). A signal handler inside the run
    // may have forked, and in the child booted the machine again: the run is the parent's, and the child's
    // machine stays as the fork (and the boot) left it.
    if (gen_ != boot) {
        if (state_ == EngineState::Booted)
            throw std::runtime_error("run_once: a boot during the run replaced its machine (a signal handler forked "
                                     "this process and booted the machine again); the run's result is not kept");
        require_booted("run_once");  // the fork's refusal, or released since
    }
    last_ = std::move(last);
    return out;
}

std::vector<cplx> Engine::read_state() {
    const MachineLock lock(mu_, "read_state");
    require_booted("read_state");
    // A density matrix left by a noise run is refused here too, since it has a different shape
    // from a state vector; read_density_matrix serves that case.
    if (!last_ || last_->density) throw std::runtime_error("read_state: no run_once since the last boot");
    return last_->data.to_vector();
}

// Passes fn a pointer straight into the stored state instead of copying it as read_state does. fn
// runs with the machine lock held and must not keep the pointer, because the next completed
// run_once replaces the buffer.
void Engine::visit_state(const std::function<void(const cplx*, std::size_t)>& fn) {
    const MachineLock lock(mu_, "read_state");
    require_booted("read_state");
    if (!last_ || last_->density) throw std::runtime_error("read_state: no run_once since the last boot");
    fn(last_->data.data(), last_->data.size());
}

std::vector<cplx> Engine::read_density_matrix(int& k) {
    const MachineLock lock(mu_, "read_density_matrix");
    require_booted("read_density_matrix");
    if (!last_ || !last_->density) throw std::runtime_error("read_density_matrix: no run_once since the last boot");
    // k is written only once the checks have passed, so a failing call leaves the caller's value
    // alone.
    k = last_->n;
    return last_->data.to_vector();
}

std::vector<double> Engine::read_probs(const std::vector<QubitRef>& qs) {
    const MachineLock lock(mu_, "read_probs_dict");
    require_booted("read_probs_dict");
    check_distinct(qs, "read_probs_dict");
    for (const auto& q : qs) check_qubit_locked(q);
    if (!last_) throw std::runtime_error("read_probs_dict: no run_once since the last boot");
    std::vector<int> positions;
    for (const auto& q : qs) {
        // The binary search relies on addrs being in ascending order. With addrs {2, 5, 9},
        // address 5 gives position 1, while address 7 lands on 9, does not match and gives -1: the
        // qubit had no place in the last run.
        const auto it = std::lower_bound(last_->addrs.begin(), last_->addrs.end(), q.addr);
        positions.push_back(it != last_->addrs.end() && *it == q.addr ? static_cast<int>(it - last_->addrs.begin()) : -1);
    }
    return marginal_probs(last_->data.data(), last_->n, positions, last_->density);
}


std::vector<double> Engine::probs(const OpsView& prog, const std::vector<QubitRef>& qs, std::int64_t limit) {
    if (limit < -1) throw std::invalid_argument("limit must be -1 (all) or a count >= 0");
    const MachineLock lock(mu_, "probs");
    require_booted("probs");
    std::vector<double> p = probs_locked(prog, qs);
    // The full distribution is computed first, so limit shortens the answer but not the work. With
    // 8 entries a limit of 3 keeps the first 3, 0 gives an empty list and -1 keeps all.
    if (limit >= 0 && static_cast<std::uint64_t>(limit) < p.size()) p.resize(static_cast<std::size_t>(limit));
    return p;
}

// The caller must hold the machine lock: the scratch in small_ is reused from call to call and
// shared with observe_mean.
std::vector<double> Engine::probs_locked(const OpsView& prog, const std::vector<QubitRef>& qs) {
    check_distinct(qs, "probabilities");
    if (!small_) small_ = std::make_unique<SmallRun>();
    SmallRun& s = *small_;
    make_layout(prog, qs, s.layout);
    const Layout& L = s.layout;
    s.positions.clear();
    for (const auto& q : qs) s.positions.push_back(L.at(q));
    Runner run{prog, L.pos, cache_rules(noise_), std::move(s.kop)};
    // Declared after run, so it is destroyed first, while run.k still exists.
    const GiveBack<KOp> kop_back(&s.kop, run.k);
    std::vector<double> out;
    if (kind_ == EngineKind::Noise) {
        Dm st;
        st.init(L.n);
        run.exact(st);
        out = st.probs(s.positions);
    } else {
        // A program of gates alone has nothing for the scan to find, so it is skipped.
        const Analysis a = L.gates_only ? Analysis{} : analyse(prog, L.pos, L.n, nullptr);
        // One state vector cannot hold the mixture that a Reset or a mid-program measurement
        // leaves behind. The density matrix branch above can, so it has no such check.
        if (a.has_reset || a.nonterminal_measure)
            throw std::invalid_argument(
                "exact probabilities need a program whose measurements are terminal and which has no Reset; "
                "use run_once, sample_counts or a NoiseEngine");
        // Only states of up to kMaxQubits qubits use the kept buffer; larger ones get a null
        // spare.
        StateBuffer* spare = L.n <= SmallRun::kMaxQubits ? &s.state : nullptr;
        Sv st;
        const GiveBack<StateBuffer> state_back(spare, st.a);
        st.init(L.n, spare);
        run.exact(st);
        out = st.probs(s.positions);
    }
    return out;
}


// Returns the sum over terms of coefficient times expectation value, all read from one simulated
// state. Factor indices are positions in qubits, not machine addresses. No terms gives 0.
double Engine::observe_mean(const OpsView& prog, const std::vector<PauliTerm>& terms,
                            const std::vector<QubitRef>& qubits) {
    const MachineLock lock(mu_, "observe_mean");
    require_booted("observe_mean");
    check_distinct(qubits, "observe_mean");
    for (const auto& q : qubits) check_qubit_locked(q);
    // The distinct qubits that the terms use. They go into the layout so that L.at can place them
    // even when the program never touches them.
    std::vector<QubitRef> reads;
    for (const auto& t : terms) {
        for (std::size_t i = 0; i < t.factors.size(); ++i) {
            const auto [idx, letter] = t.factors[i];
            if (letter != 'X' && letter != 'Y' && letter != 'Z')
                throw std::invalid_argument("observe_mean: a Pauli letter must be X, Y or Z");
            if (idx >= qubits.size())
                throw std::invalid_argument("observe_mean: term index " + std::to_string(idx) +
                                            " is beyond the qubit list of length " + std::to_string(qubits.size()));
            // Factors are compared pairwise because terms passed in here need not be sorted as
            // PauliExpr::parse leaves them.
            for (std::size_t j = 0; j < i; ++j)
                if (t.factors[j].first == idx) throw std::invalid_argument("observe_mean: qubit index repeated in a term");
            if (std::find(reads.begin(), reads.end(), qubits[idx]) == reads.end()) reads.push_back(qubits[idx]);
        }
        check_real(t.coef, "observe_mean coefficient");
    }
    if (!small_) small_ = std::make_unique<SmallRun>();
    SmallRun& s = *small_;
    make_layout(prog, reads, s.layout);
    const Layout& L = s.layout;
    Runner run{prog, L.pos, cache_rules(noise_), std::move(s.kop)};
    const GiveBack<KOp> kop_back(&s.kop, run.k);
    auto evaluate = [&](const auto& st) {
        double total = 0.0;
        for (const auto& t : terms) {
            // Bit masks over layout positions. Y sets both masks, being X times Z up to a phase,
            // and ny counts the Ys so that expect can account for that phase. X, Y and Z at
            // positions 0, 2 and 3 give x = 0b0101, z = 0b1100 and ny = 1.
            std::uint64_t x = 0, z = 0;
            int ny = 0;
            for (const auto& [idx, letter] : t.factors) {
                const std::uint64_t bit = std::uint64_t{1} << L.at(qubits[idx]);
                if (letter == 'X' || letter == 'Y') x |= bit;
                if (letter == 'Z' || letter == 'Y') z |= bit;
                if (letter == 'Y') ++ny;
            }
            total += t.coef * st.expect(x, z, ny);
            // Polling after each term keeps a long list of terms from running on unpolled.
            run.poll(st.work());
        }
        return total;
    };
    double mean = 0.0;
    if (kind_ == EngineKind::Noise) {
        Dm st;
        st.init(L.n);
        run.exact(st);
        mean = evaluate(st);
    } else {
        const Analysis a = L.gates_only ? Analysis{} : analyse(prog, L.pos, L.n, nullptr);
        // Stricter than probs_locked, which accepts terminal measurements: here a single Measure
        // is enough to refuse the program.
        if (a.has_measure || a.has_reset)
            throw std::invalid_argument("observe_mean needs a program without Measure or Reset");
        StateBuffer* spare = L.n <= SmallRun::kMaxQubits ? &s.state : nullptr;
        Sv st;
        const GiveBack<StateBuffer> state_back(spare, st.a);
        st.init(L.n, spare);
        run.exact(st);
        mean = evaluate(st);
    }
    return mean;
}


// Takes plain qubit indices and turns them into references for the current boot. It calls
// probs_locked rather than probs because it already holds the lock.
std::vector<double> Engine::cloud_probs(const OpsView& prog, const std::vector<std::int64_t>& indices) {
    const MachineLock lock(mu_, "cloud_probs");
    require_booted("cloud_probs");
    std::vector<QubitRef> qs;
    for (const auto i : indices) {
        // The range is checked on the signed value, before the cast below could turn a negative
        // index into a large valid-looking one.
        if (i < 0 || i >= static_cast<std::int64_t>(n_qubits_))
            throw std::invalid_argument("cloud_probs: qubit index " + std::to_string(i) + " is not allocated");
        qs.push_back({id_, gen_, static_cast<std::uint32_t>(i)});
    }
    return probs_locked(prog, qs);
}


}  // namespace lattira
