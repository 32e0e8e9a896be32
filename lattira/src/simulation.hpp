#pragma once
// Internal to the library: the run machinery shared by both machines, and program analysis.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lattira/engine.hpp"
#include "lattira/interrupt.hpp"
#include "lattira/kernels.hpp"
#include "lattira/memory.hpp"
#include "lattira/parallel.hpp"
#include "lattira/random.hpp"
#include "small_kernels.hpp"
#include "state_buffer.hpp"
#include "var_values.hpp"

namespace lattira {

namespace sim {

using Kraus = std::vector<std::array<cplx, 4>>;
using Super = std::array<cplx, 16>;

// Channels (noise.cpp).
Super superop(const Kraus& ks);
Kraus kraus_of(NoiseKind k, double p);
const Super& dephase_super();
const Super& reset_super();

inline KOp x_kop(int pos) {
    KOp k;
    k.cls = KernelClass::Perm1;
    k.tpos = {pos};
    k.m = {0.0, 1.0, 1.0, 0.0};
    return k;
}

struct Sv {
    int n = 0;
    StateBuffer a;
    // |0...0>; `spare` (when given) is a buffer of a former run, taken over when its size fits.
    void init(int nq, StateBuffer* spare = nullptr) {
        if (nq > kMaxStateQubits)
            throw std::runtime_error("the program needs " + std::to_string(nq) +
                                     " simulated qubits; a state vector holds at most " + std::to_string(kMaxStateQubits));
        n = nq;
        const std::size_t size = std::size_t{1} << nq;
        if (spare && spare->size() == size) {
            a = std::move(*spare);
            a.zero();
        } else {
            a = StateBuffer(size);
        }
        a[0] = 1.0;
    }
    void gate(const KOp& k) {
        if (n <= kSmallQubits)
            small_gate(a.data(), n, k);
        else
            apply_kop(a.data(), n, k);
    }
    void channel(int, const Super&) {}
    void dephase(int) {}
    void reset_channel(int) {}
    std::uint64_t work() const { return a.size(); }  // amplitudes a gate touches
    double p1(int pos) const { return prob_one(a.data(), n, pos); }
    void collapse(int pos, int bit, double p) { project(a.data(), n, pos, bit, 1.0 / std::sqrt(p)); }
    std::vector<double> probs(const std::vector<int>& positions) const {
        // every simulated qubit in its own order: each probability is one squared amplitude
        bool in_order = static_cast<int>(positions.size()) == n;
        for (int j = 0; in_order && j < n; ++j) in_order = positions[static_cast<std::size_t>(j)] == j;
        if (!in_order) return marginal_probs(a.data(), n, positions, false);
        std::vector<double> out(a.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::min(1.0, std::max(0.0, std::norm(a[i])));
        return out;
    }
    double expect(std::uint64_t x, std::uint64_t z, int ny) const { return pauli_expect_sv(a.data(), n, x, z, ny); }
};

struct Dm {
    int k = 0;
    StateBuffer r;
    void init(int nq) {
        if (nq > kMaxDensityQubits)
            throw std::runtime_error("the program needs " + std::to_string(nq) +
                                     " simulated qubits; the density matrix holds at most " +
                                     std::to_string(kMaxDensityQubits));
        k = nq;
        const std::size_t D = std::size_t{1} << nq;
        r = StateBuffer(D * D);
        r[0] = 1.0;
    }
    void gate(const KOp& op) {
        if (op.cls == KernelClass::Identity) return;
        apply_kop(r.data(), 2 * k, transformed(op, k, false));
        apply_kop(r.data(), 2 * k, transformed(op, 0, true));
    }
    void channel(int pos, const Super& s) {
        KOp op;
        op.cls = KernelClass::DenseK;
        op.tpos = {pos, pos + k};
        op.dense = std::make_shared<std::vector<cplx>>(s.begin(), s.end());
        apply_kop(r.data(), 2 * k, op);
    }
    void dephase(int pos) { channel(pos, dephase_super()); }
    std::uint64_t work() const { return 2 * r.size(); }  // a gate is applied from both sides
    void reset_channel(int pos) { channel(pos, reset_super()); }
    double p1(int pos) const {
        const std::size_t D = std::size_t{1} << k;
        double acc = 0.0;
        for (std::size_t i = 0; i < D; ++i)
            if ((i >> pos) & 1) acc += r[i * D + i].real();
        return std::min(1.0, std::max(0.0, acc));
    }
    void collapse(int pos, int bit, double p) {
        project(r.data(), 2 * k, pos, bit, 1.0 / p);
        project(r.data(), 2 * k, pos + k, bit, 1.0);
    }
    std::vector<double> probs(const std::vector<int>& positions) const {
        return marginal_probs(r.data(), k, positions, true);
    }
    double expect(std::uint64_t x, std::uint64_t z, int ny) const { return pauli_expect_dm(r.data(), k, x, z, ny); }
};

struct RuleCache {
    const NoiseRule* rule;
    Super s;
};

}  // namespace sim

struct Engine::LastRun {
    bool density = false;
    int n = 0;
    std::vector<std::uint32_t> addrs;
    sim::StateBuffer data;
};

struct Engine::Layout {
    std::vector<std::uint32_t> addrs;  // simulated qubits, ascending address
    std::vector<int> pos;              // address -> position, -1 when not simulated
    std::vector<std::uint32_t> bit_gen;  // bit address -> generation of the bit holding it, 0 when free
    int n = 0;
    bool gates_only = true;  // no Measure or Reset: nothing for analyse() to find
    int at(const QubitRef& q) const { return pos[q.addr]; }
};

// Buffers of exact runs on small registers, kept by the machine between runs (used under its lock). A run
// borrows `state` and `kop` and gives them back on every way out, exception and interrupt included (see
// sim::GiveBack): between runs each is whole (or empty), never half taken. `layout` and `positions` are
// rebuilt by every run before it reads them.
struct Engine::SmallRun {
    static constexpr int kMaxQubits = 14;  // 256 KiB of amplitudes at most stay allocated
    Layout layout;
    std::vector<int> positions;
    sim::StateBuffer state;
    KOp kop;
};

namespace sim {

// Moves what a run borrowed (`from`) back to where it came from (`home`) when the scope ends, however it ends:
// a return, an exception, an interrupt between gates or terms. Declared after the borrower, so the borrower
// is still alive. Without a home (nullptr) it does nothing; an empty StateBuffer (the run never got one)
// leaves the home as it was.
template <class T>
class GiveBack {
public:
    GiveBack(T* home, T& from) noexcept : home_(home), from_(from) {}
    ~GiveBack() {
        if (!home_) return;
        if constexpr (std::is_same_v<T, StateBuffer>)
            if (from_.size() == 0) return;
        *home_ = std::move(from_);
    }
    GiveBack(const GiveBack&) = delete;
    GiveBack& operator=(const GiveBack&) = delete;

private:
    T* home_;
    T& from_;
};

}  // namespace sim



namespace sim {

// The run machinery, shared by both backends.
struct Runner {
    const OpsView& v;
    const std::vector<int>& pos;  // address -> position
    std::vector<RuleCache> rules;
    KOp k;  // scratch, reused so small runs do not allocate per gate
    // Generations of the bits taken when the run was planned: a measurement into a bit dropped since still
    // measures its qubit but records nothing, so it never shows as the bit that now holds its address.
    const std::vector<std::uint32_t>* bit_gen = nullptr;
    VarValues vars{*v.ops};  // each read once, before the first gate that uses one
    // Polled between operations, on the calling thread, once the run's work passes a small budget.
    WorkPoll poll{};

    bool records(const CBitRef& c) const {
        return !bit_gen || (c.addr < bit_gen->size() && (*bit_gen)[c.addr] == c.bgen);
    }

    int at(const QubitRef& q) const { return pos[q.addr]; }

    bool extra_ctrl(const Op& op, const QubitRef& c) const {
        return std::find(op.controls().begin(), op.controls().end(), c) == op.controls().end();
    }

    void compile(const Op& op) {
        k.tpos.clear();
        k.cpos.clear();
        k.dense.reset();
        k.w.reset();
        const int nt = op.n_targets(), nc = op.n_controls();
        for (int i = 0; i < nt; ++i) k.tpos.push_back(pos[op.addr(i)]);
        for (int i = nt; i < nt + nc; ++i) k.cpos.push_back(pos[op.addr(i)]);
        if (v.extra_controls)
            for (const auto& c : *v.extra_controls)
                if (extra_ctrl(op, c)) k.cpos.push_back(at(c));
        const std::array<double, 3> p = op.var_ptr(0) || op.var_ptr(1) || op.var_ptr(2)
                                            ? vars.params(op)
                                            : std::array<double, 3>{op.param(0), op.param(1), op.param(2)};
        const double p0 = p[0], p1 = p[1], p2 = p[2];
        switch (op.kind) {
            case GateKind::Z: case GateKind::S: case GateKind::T: case GateKind::RZ: case GateKind::U1:
            case GateKind::CZ:
                k.cls = KernelClass::Diag1;
                matrix1(op.kind, p0, p1, p2, op.dagger(), k.m);
                break;
            case GateKind::X: case GateKind::Y: case GateKind::CNOT:
                k.cls = KernelClass::Perm1;
                matrix1(op.kind, p0, p1, p2, op.dagger(), k.m);
                break;
            case GateKind::H: case GateKind::RX: case GateKind::RY: case GateKind::U2: case GateKind::U3:
                k.cls = KernelClass::Dense1;
                matrix1(op.kind, p0, p1, p2, op.dagger(), k.m);
                break;
            case GateKind::SWAP:
                k.cls = KernelClass::Swap;
                break;
            case GateKind::RXX:
                k.cls = KernelClass::DenseK;
                k.dense = std::make_shared<std::vector<cplx>>(op_matrix(op, p));
                break;
            case GateKind::AMP_PREP:
                if (op.block()->identity) {
                    k.cls = KernelClass::Identity;
                } else {
                    k.cls = KernelClass::Householder;
                    k.w = std::shared_ptr<const std::vector<double>>(op.block_ptr(), &op.block()->w);
                }
                break;
            case GateKind::DENSE:
                k.cls = KernelClass::DenseK;
                if (op.dagger())
                    k.dense = std::make_shared<std::vector<cplx>>(op_matrix(op));
                else
                    k.dense = std::shared_ptr<const std::vector<cplx>>(op.block_ptr(), &op.block()->matrix);
                break;
            default:
                throw std::invalid_argument("not a gate");
        }
    }

    template <class B>
    void noise_after(B& st, const Op& op) {
        if (rules.empty() || op.kind == GateKind::AMP_PREP || op.kind == GateKind::DENSE) return;
        for (const auto& rc : rules) {
            const NoiseRule& r = *rc.rule;
            if (std::find(r.gates.begin(), r.gates.end(), op.kind) == r.gates.end()) continue;
            auto hit = [&](const QubitRef& q) {
                if (r.all_qubits || std::find(r.qubits.begin(), r.qubits.end(), q) != r.qubits.end())
                    st.channel(at(q), rc.s);
            };
            for (const auto& q : op.targets()) hit(q);
            for (const auto& q : op.controls()) hit(q);
            if (v.extra_controls)
                for (const auto& q : *v.extra_controls)
                    if (extra_ctrl(op, q)) hit(q);
        }
    }

    // Exact evolution: measurements dephase and resets reset (density matrix); skipped on a state vector,
    // where the caller has ruled out everything but terminal measurements. `skip` marks dropped operations.
    template <class B>
    void exact(B& st, const std::vector<char>* skip = nullptr) {
        const auto& ops = *v.ops;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (skip && (*skip)[i]) continue;
            const Op& op = ops[i];
            if (op.is_gate()) {
                compile(op);
                st.gate(k);
                if (!rules.empty()) noise_after(st, op);
            } else if (op.kind == GateKind::MEASURE) {
                st.dephase(at(op.targets()[0]));
            } else {
                st.reset_channel(at(op.targets()[0]));
            }
            poll(st.work());
        }
    }

    template <class B>
    int measure(B& st, int p, LocalRng& rng) {
        const double p1 = std::min(1.0, std::max(0.0, st.p1(p)));
        const int bit = rng.uniform() < p1 ? 1 : 0;
        const double pb = bit ? p1 : 1.0 - p1;
        if (pb > 0.0) st.collapse(p, bit, pb);
        return bit;
    }

    // One shot with collapse. `vals` is indexed by bit address; `order` collects first writes.
    template <class B>
    void shot(B& st, LocalRng& rng, std::vector<int>& vals, std::vector<std::uint32_t>* order) {
        for (const Op& op : *v.ops) {
            if (op.is_gate()) {
                compile(op);
                st.gate(k);
                noise_after(st, op);
            } else if (op.kind == GateKind::MEASURE) {
                const int bit = measure(st, at(op.targets()[0]), rng);
                if (!records(op.cbit())) continue;
                if (order && std::find(order->begin(), order->end(), op.cbit().addr) == order->end())
                    order->push_back(op.cbit().addr);
                vals[op.cbit().addr] = bit;
            } else {
                const int p = at(op.targets()[0]);
                if (measure(st, p, rng)) st.gate(x_kop(p));
            }
            poll(st.work());
        }
    }
};

inline std::vector<RuleCache> cache_rules(const std::vector<NoiseRule>& rules) {
    std::vector<RuleCache> out;
    for (const auto& r : rules) out.push_back({&r, superop(kraus_of(r.kind, r.prob))});
    return out;
}

template <class F>
void for_each_qubit(const OpsView& v, F&& f) {
    for (const Op& op : *v.ops) {
        for (const auto& q : op.targets()) f(q);
        for (const auto& q : op.controls()) f(q);
    }
    if (v.extra_controls && !v.ops->empty())
        for (const auto& q : *v.extra_controls) f(q);
}


// Marks measurements that some later gate or reset acts on, and resets; `skip` operations are ignored.
struct Analysis {
    bool has_reset = false;
    bool nonterminal_measure = false;
    bool has_measure = false;
};

inline Analysis analyse(const OpsView& v, const std::vector<int>& pos, int n, const std::vector<char>* skip) {
    Analysis a;
    std::vector<char> acted(static_cast<std::size_t>(n), 0);
    const auto& ops = *v.ops;
    for (std::size_t i = ops.size(); i-- > 0;) {
        if (skip && (*skip)[i]) continue;
        const Op& op = ops[i];
        if (op.kind == GateKind::MEASURE) {
            a.has_measure = true;
            if (acted[pos[op.targets()[0].addr]]) a.nonterminal_measure = true;
        } else if (op.kind == GateKind::RESET) {
            a.has_reset = true;
            acted[pos[op.targets()[0].addr]] = 1;
        } else {
            for (const auto& q : op.targets()) acted[pos[q.addr]] = 1;
            for (const auto& q : op.controls()) acted[pos[q.addr]] = 1;
            if (v.extra_controls)
                for (const auto& q : *v.extra_controls) acted[pos[q.addr]] = 1;
        }
    }
    return a;
}

}  // namespace sim

}  // namespace lattira
