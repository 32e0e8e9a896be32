#include "lattira/engine.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <unordered_map>

#include "lattira/kernels.hpp"
#include "lattira/random.hpp"

#include <omp.h>

#include <cstdlib>
#include <new>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace lattira {

namespace {

std::atomic<std::uint64_t> g_next_id{1};

struct Registry {
    std::mutex mu;
    std::unordered_map<std::uint64_t, std::weak_ptr<Engine>> map;
};
Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: machines may outlive static destruction
    return *r;
}

const char* const kNoiseNames[] = {"bit_flip",  "phase_flip",        "bit_phase_flip",
                                   "depolarizing", "amplitude_damping", "phase_damping"};

using Kraus = std::vector<std::array<cplx, 4>>;
using Super = std::array<cplx, 16>;

// vec index = c + 2 r over (column bit, row bit) of one qubit.
Super superop(const Kraus& ks) {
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
    const double a = std::sqrt(1.0 - p), b = std::sqrt(p), t = std::sqrt(p / 3.0);
    const cplx I(0, 1);
    switch (k) {
        case NoiseKind::BitFlip: return {{a, 0, 0, a}, {0, b, b, 0}};
        case NoiseKind::PhaseFlip: return {{a, 0, 0, a}, {b, 0, 0, -b}};
        case NoiseKind::BitPhaseFlip: return {{a, 0, 0, a}, {0, -I * b, I * b, 0}};
        case NoiseKind::Depolarizing: return {{a, 0, 0, a}, {0, t, t, 0}, {0, -I * t, I * t, 0}, {t, 0, 0, -t}};
        case NoiseKind::AmplitudeDamping: return {{1, 0, 0, a}, {0, b, 0, 0}};
        case NoiseKind::PhaseDamping: return {{1, 0, 0, a}, {0, 0, 0, b}};
    }
    return {};
}

const Super& dephase_super() {
    static const Super s = superop({{1, 0, 0, 0}, {0, 0, 0, 1}});
    return s;
}
const Super& reset_super() {
    static const Super s = superop({{1, 0, 0, 0}, {0, 1, 0, 0}});
    return s;
}

KOp x_kop(int pos) {
    KOp k;
    k.cls = KernelClass::Perm1;
    k.tpos = {pos};
    k.m = {0.0, 1.0, 1.0, 0.0};
    return k;
}

// Amplitude storage of one run. Large registers get 2 MiB-aligned memory with transparent huge pages
// (a 24-qubit state in 4 KiB pages spends far more on page faults and TLB misses than on the gates) and are
// zeroed by all threads.
class StateBuffer {
public:
    StateBuffer() = default;
    explicit StateBuffer(std::size_t n) : n_(n) {
        constexpr std::size_t kHuge = std::size_t{2} << 20;
        const std::size_t bytes = n * sizeof(cplx);
        const bool big = bytes >= kHuge;
        const std::size_t align = big ? kHuge : 64;
        const std::size_t rounded = (bytes + align - 1) / align * align;
        p_.reset(static_cast<cplx*>(std::aligned_alloc(align, rounded)));
        if (!p_) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
        if (big) madvise(p_.get(), rounded, MADV_HUGEPAGE);  // advisory only: failure just keeps small pages
#endif
        cplx* const p = p_.get();
        if (n >= (std::size_t{1} << kParallelQubits)) {
            const long long nn = static_cast<long long>(n);
#pragma omp parallel for schedule(static)
            for (long long i = 0; i < nn; ++i) new (p + i) cplx(0.0, 0.0);
        } else {
            for (std::size_t i = 0; i < n; ++i) new (p + i) cplx(0.0, 0.0);
        }
    }
    cplx* data() { return p_.get(); }
    const cplx* data() const { return p_.get(); }
    std::size_t size() const { return n_; }
    cplx& operator[](std::size_t i) { return p_.get()[i]; }
    const cplx& operator[](std::size_t i) const { return p_.get()[i]; }
    std::vector<cplx> to_vector() const { return std::vector<cplx>(data(), data() + n_); }

private:
    struct Free {
        void operator()(cplx* p) const { std::free(p); }
    };
    std::unique_ptr<cplx, Free> p_;
    std::size_t n_ = 0;
};

struct Sv {
    int n = 0;
    StateBuffer a;
    void init(int nq) {
        if (nq > kMaxStateQubits)
            throw std::runtime_error("the program needs " + std::to_string(nq) +
                                     " simulated qubits; a state vector holds at most " + std::to_string(kMaxStateQubits));
        n = nq;
        a = StateBuffer(std::size_t{1} << nq);
        a[0] = 1.0;
    }
    void gate(const KOp& k) { apply_kop(a.data(), n, k); }
    void channel(int, const Super&) {}
    void dephase(int) {}
    void reset_channel(int) {}
    double p1(int pos) const { return prob_one(a.data(), n, pos); }
    void collapse(int pos, int bit, double p) { project(a.data(), n, pos, bit, 1.0 / std::sqrt(p)); }
    std::vector<double> probs(const std::vector<int>& positions) const {
        return marginal_probs(a.data(), n, positions, false);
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

}  // namespace

const char* noise_kind_name(NoiseKind k) { return kNoiseNames[static_cast<int>(k)]; }

bool parse_noise_kind(const std::string& name, NoiseKind& out) {
    for (int i = 0; i < 6; ++i)
        if (name == kNoiseNames[i]) {
            out = static_cast<NoiseKind>(i);
            return true;
        }
    return false;
}

std::shared_ptr<Engine> find_engine(std::uint64_t id) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mu);
    const auto it = reg.map.find(id);
    return it == reg.map.end() ? nullptr : it->second.lock();
}

struct Engine::LastRun {
    bool density = false;
    int n = 0;
    std::vector<std::uint32_t> addrs;
    StateBuffer data;
};

struct Engine::Layout {
    std::vector<std::uint32_t> addrs;  // simulated qubits, ascending address
    std::vector<int> pos;              // address -> position, -1 when not simulated
    int n = 0;
    int at(const QubitRef& q) const { return pos[q.addr]; }
};

namespace {

// The run machinery, shared by both backends.
struct Runner {
    const OpsView& v;
    const std::vector<int>& pos;  // address -> position
    std::vector<RuleCache> rules;
    KOp k;  // scratch, reused so small runs do not allocate per gate

    int at(const QubitRef& q) const { return pos[q.addr]; }

    bool extra_ctrl(const Op& op, const QubitRef& c) const {
        return std::find(op.controls.begin(), op.controls.end(), c) == op.controls.end();
    }

    void compile(const Op& op) {
        k.tpos.clear();
        k.cpos.clear();
        k.dense.reset();
        k.w.reset();
        for (const auto& t : op.targets) k.tpos.push_back(at(t));
        for (const auto& c : op.controls) k.cpos.push_back(at(c));
        if (v.extra_controls)
            for (const auto& c : *v.extra_controls)
                if (extra_ctrl(op, c)) k.cpos.push_back(at(c));
        const double p0 = op.params[0].get(), p1 = op.params[1].get(), p2 = op.params[2].get();
        switch (op.kind) {
            case GateKind::Z: case GateKind::S: case GateKind::T: case GateKind::RZ: case GateKind::U1:
            case GateKind::CZ:
                k.cls = KernelClass::Diag1;
                k.m = matrix1(op.kind, p0, p1, p2, op.dagger);
                break;
            case GateKind::X: case GateKind::Y: case GateKind::CNOT:
                k.cls = KernelClass::Perm1;
                k.m = matrix1(op.kind, p0, p1, p2, op.dagger);
                break;
            case GateKind::H: case GateKind::RX: case GateKind::RY: case GateKind::U2: case GateKind::U3:
                k.cls = KernelClass::Dense1;
                k.m = matrix1(op.kind, p0, p1, p2, op.dagger);
                break;
            case GateKind::SWAP:
                k.cls = KernelClass::Swap;
                break;
            case GateKind::RXX:
                k.cls = KernelClass::DenseK;
                k.dense = std::make_shared<std::vector<cplx>>(op_matrix(op));
                break;
            case GateKind::AMP_PREP:
                if (op.block->identity) {
                    k.cls = KernelClass::Identity;
                } else {
                    k.cls = KernelClass::Householder;
                    k.w = std::shared_ptr<const std::vector<double>>(op.block, &op.block->w);
                }
                break;
            case GateKind::DENSE:
                k.cls = KernelClass::DenseK;
                if (op.dagger)
                    k.dense = std::make_shared<std::vector<cplx>>(op_matrix(op));
                else
                    k.dense = std::shared_ptr<const std::vector<cplx>>(op.block, &op.block->matrix);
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
            for (const auto& q : op.targets) hit(q);
            for (const auto& q : op.controls) hit(q);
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
                noise_after(st, op);
            } else if (op.kind == GateKind::MEASURE) {
                st.dephase(at(op.targets[0]));
            } else {
                st.reset_channel(at(op.targets[0]));
            }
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
                const int bit = measure(st, at(op.targets[0]), rng);
                if (order && std::find(order->begin(), order->end(), op.cbit.addr) == order->end())
                    order->push_back(op.cbit.addr);
                vals[op.cbit.addr] = bit;
            } else {
                const int p = at(op.targets[0]);
                if (measure(st, p, rng)) st.gate(x_kop(p));
            }
        }
    }
};

std::vector<RuleCache> cache_rules(const std::vector<NoiseRule>& rules) {
    std::vector<RuleCache> out;
    for (const auto& r : rules) out.push_back({&r, superop(kraus_of(r.kind, r.prob))});
    return out;
}

void for_each_qubit(const OpsView& v, const std::function<void(const QubitRef&)>& f) {
    for (const Op& op : *v.ops) {
        for (const auto& q : op.targets) f(q);
        for (const auto& q : op.controls) f(q);
    }
    if (v.extra_controls && !v.ops->empty())
        for (const auto& q : *v.extra_controls) f(q);
}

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

bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool token_well_formed(const std::string& t) {
    if (t.empty()) return false;
    for (std::size_t i = 0; i < t.size();) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        std::uint32_t cp = c;
        int len = 1;
        if (c >= 0xF0) { cp = c & 0x07; len = 4; }
        else if (c >= 0xE0) { cp = c & 0x0F; len = 3; }
        else if (c >= 0xC0) { cp = c & 0x1F; len = 2; }
        for (int j = 1; j < len && i + j < t.size(); ++j)
            cp = (cp << 6) | (static_cast<unsigned char>(t[i + j]) & 0x3F);
        if (is_unicode_space(cp) || cp == 0) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- lifecycle

Engine::Engine(EngineKind kind) : kind_(kind), id_(g_next_id.fetch_add(1)) {}

Engine::~Engine() {
    if (registered_) {
        Registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mu);
        reg.map.erase(id_);
    }
}

EngineState Engine::state() const {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
}

std::uint32_t Engine::generation() const {
    std::lock_guard<std::mutex> lock(mu_);
    return gen_;
}

void Engine::boot() {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = EngineState::Booted;
    ++gen_;
    n_qubits_ = 0;
    cbit_used_.clear();
    n_cbits_used_ = 0;
    noise_.clear();
    last_.reset();
    if (!registered_) {
        std::weak_ptr<Engine> self = weak_from_this();
        if (!self.expired()) {
            Registry& reg = registry();
            std::lock_guard<std::mutex> rlock(reg.mu);
            reg.map[id_] = self;
            registered_ = true;
        }
    }
}

void Engine::boot_remote(const std::string& token) {
    if (!token_well_formed(token))
        throw std::invalid_argument("Nimbrex: the token is malformed (it must be a non-empty string without whitespace)");
    boot();
}

void Engine::release() noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == EngineState::Booted) ++gen_;
    state_ = EngineState::Released;
    n_qubits_ = 0;
    std::vector<char>().swap(cbit_used_);
    n_cbits_used_ = 0;
    std::vector<NoiseRule>().swap(noise_);
    last_.reset();
}

void Engine::set_limits(std::int64_t max_qubits, std::int64_t max_cbits) {
    std::lock_guard<std::mutex> lock(mu_);
    if (max_qubits < 1 || max_cbits < 1) throw std::invalid_argument("set_limits: both limits must be at least 1");
    if (max_qubits < static_cast<std::int64_t>(n_qubits_) || max_cbits < n_cbits_used_)
        throw std::invalid_argument("set_limits: a limit is below the number already allocated");
    max_qubits_ = max_qubits;
    max_cbits_ = max_cbits;
}

void Engine::require_booted(const char* what) const {
    if (state_ != EngineState::Booted)
        throw std::runtime_error(std::string(what) + ": the machine is not booted (call boot_engine first)");
}

// ---------------------------------------------------------------- allocation

std::vector<QubitRef> Engine::take_qubits(std::int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("take_qubits");
    if (n < 0) throw std::invalid_argument("take_qubits: the count must not be negative");
    if (static_cast<std::int64_t>(n_qubits_) + n > max_qubits_)
        throw std::runtime_error("take_qubits: the qubit limit of " + std::to_string(max_qubits_) + " is exhausted");
    std::vector<QubitRef> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) out.push_back({id_, gen_, n_qubits_++});
    return out;
}

std::vector<CBitRef> Engine::take_cbits(std::int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("take_cbits");
    if (n < 0) throw std::invalid_argument("take_cbits: the count must not be negative");
    if (n_cbits_used_ + n > max_cbits_)
        throw std::runtime_error("take_cbits: the bit limit of " + std::to_string(max_cbits_) + " is exhausted");
    std::vector<CBitRef> out;
    out.reserve(static_cast<std::size_t>(n));
    std::uint32_t a = 0;
    while (static_cast<std::int64_t>(out.size()) < n) {
        if (a == cbit_used_.size()) cbit_used_.push_back(0);
        if (!cbit_used_[a]) {
            cbit_used_[a] = 1;
            out.push_back({id_, gen_, a});
        }
        ++a;
    }
    n_cbits_used_ += n;
    return out;
}

void Engine::drop_cbits(const std::vector<CBitRef>& bits) {
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("drop_cbits");
    for (const auto& c : bits) check_cbit_locked(c);
    for (const auto& c : bits)
        if (cbit_used_[c.addr]) {
            cbit_used_[c.addr] = 0;
            --n_cbits_used_;
        }
}

void Engine::check_qubit(const QubitRef& q) const {
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("qubit check");
    check_qubit_locked(q);
}

void Engine::check_qubit_locked(const QubitRef& q) const {
    if (q.machine != id_) throw std::invalid_argument("qubit " + qubit_label(q.addr) + " belongs to another machine");
    if (q.gen != gen_ || q.addr >= n_qubits_)
        throw std::invalid_argument("qubit " + qubit_label(q.addr) +
                                    " was taken before the machine was last booted or released");
}

void Engine::check_cbit_locked(const CBitRef& c) const {
    if (c.machine != id_) throw std::invalid_argument("bit " + cbit_label(c.addr) + " belongs to another machine");
    if (c.gen != gen_ || c.addr >= cbit_used_.size())
        throw std::invalid_argument("bit " + cbit_label(c.addr) +
                                    " was taken before the machine was last booted or released");
}

Engine::Layout Engine::make_layout(const OpsView& prog, const std::vector<QubitRef>& reads) const {
    Layout L;
    std::vector<char> mark(n_qubits_, 0);
    auto visit = [&](const QubitRef& q) {
        check_qubit_locked(q);
        mark[q.addr] = 1;
    };
    for_each_qubit(prog, visit);
    for (const auto& q : reads) visit(q);
    for (const Op& op : *prog.ops)
        if (op.kind == GateKind::MEASURE) check_cbit_locked(op.cbit);
    L.pos.assign(n_qubits_, -1);
    for (std::uint32_t a = 0; a < n_qubits_; ++a)
        if (mark[a]) {
            L.pos[a] = static_cast<int>(L.addrs.size());
            L.addrs.push_back(a);
        }
    L.n = static_cast<int>(L.addrs.size());
    return L;
}

// ---------------------------------------------------------------- runs and reads

std::vector<std::pair<std::uint32_t, int>> Engine::run_once(const OpsView& prog) {
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("run_once");
    const Layout L = make_layout(prog, {});
    LocalRng rng(next_seed());
    Runner run{prog, L.pos, cache_rules(noise_), {}};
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
        last->data = std::move(st.r);
    } else {
        Sv st;
        st.init(L.n);
        run.shot(st, rng, vals, &order);
        last->data = std::move(st.a);
    }
    last_ = std::move(last);
    std::vector<std::pair<std::uint32_t, int>> out;
    out.reserve(order.size());
    for (std::uint32_t a : order) out.emplace_back(a, vals[a]);
    return out;
}

std::vector<cplx> Engine::read_state() {
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("read_state");
    if (!last_ || last_->density) throw std::runtime_error("read_state: no run_once since the last boot");
    return last_->data.to_vector();
}

std::vector<cplx> Engine::read_density_matrix(int& k) {
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("read_density_matrix");
    if (!last_ || !last_->density) throw std::runtime_error("read_density_matrix: no run_once since the last boot");
    k = last_->n;
    return last_->data.to_vector();
}

std::vector<double> Engine::read_probs(const std::vector<QubitRef>& qs) {
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("read_probs_dict");
    check_distinct(qs, "read_probs_dict");
    for (const auto& q : qs) check_qubit_locked(q);
    if (!last_) throw std::runtime_error("read_probs_dict: no run_once since the last boot");
    std::vector<int> positions;
    for (const auto& q : qs) {
        const auto it = std::lower_bound(last_->addrs.begin(), last_->addrs.end(), q.addr);
        positions.push_back(it != last_->addrs.end() && *it == q.addr ? static_cast<int>(it - last_->addrs.begin()) : -1);
    }
    return marginal_probs(last_->data.data(), last_->n, positions, last_->density);
}

namespace {
// Marks measurements that some later gate or reset acts on, and resets; `skip` operations are ignored.
struct Analysis {
    bool has_reset = false;
    bool nonterminal_measure = false;
    bool has_measure = false;
};

Analysis analyse(const OpsView& v, const std::vector<int>& pos, int n, const std::vector<char>* skip) {
    Analysis a;
    std::vector<char> acted(static_cast<std::size_t>(n), 0);
    const auto& ops = *v.ops;
    for (std::size_t i = ops.size(); i-- > 0;) {
        if (skip && (*skip)[i]) continue;
        const Op& op = ops[i];
        if (op.kind == GateKind::MEASURE) {
            a.has_measure = true;
            if (acted[pos[op.targets[0].addr]]) a.nonterminal_measure = true;
        } else if (op.kind == GateKind::RESET) {
            a.has_reset = true;
            acted[pos[op.targets[0].addr]] = 1;
        } else {
            for (const auto& q : op.targets) acted[pos[q.addr]] = 1;
            for (const auto& q : op.controls) acted[pos[q.addr]] = 1;
            if (v.extra_controls)
                for (const auto& q : *v.extra_controls) acted[pos[q.addr]] = 1;
        }
    }
    return a;
}
}  // namespace

std::vector<double> Engine::probs(const OpsView& prog, const std::vector<QubitRef>& qs, std::int64_t limit) {
    if (limit < -1) throw std::invalid_argument("limit must be -1 (all) or a count >= 0");
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("probs");
    std::vector<double> p = probs_locked(prog, qs);
    if (limit >= 0 && static_cast<std::uint64_t>(limit) < p.size()) p.resize(static_cast<std::size_t>(limit));
    return p;
}

std::vector<double> Engine::probs_locked(const OpsView& prog, const std::vector<QubitRef>& qs) {
    check_distinct(qs, "probabilities");
    const Layout L = make_layout(prog, qs);
    std::vector<int> positions;
    for (const auto& q : qs) positions.push_back(L.at(q));
    Runner run{prog, L.pos, cache_rules(noise_), {}};
    if (kind_ == EngineKind::Noise) {
        Dm st;
        st.init(L.n);
        run.exact(st);
        return st.probs(positions);
    }
    const Analysis a = analyse(prog, L.pos, L.n, nullptr);
    if (a.has_reset || a.nonterminal_measure)
        throw std::invalid_argument(
            "exact probabilities need a program whose measurements are terminal and which has no Reset; "
            "use run_once, sample_counts or a NoiseEngine");
    Sv st;
    st.init(L.n);
    run.exact(st);
    return st.probs(positions);
}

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
        for (const auto& q : ops[i].targets) last_touch[L.at(q)] = static_cast<std::int64_t>(i);
        for (const auto& q : ops[i].controls) last_touch[L.at(q)] = static_cast<std::int64_t>(i);
        if (ops[i].is_gate() && prog.extra_controls)
            for (const auto& q : *prog.extra_controls) last_touch[L.at(q)] = static_cast<std::int64_t>(i);
    }
    std::vector<char> skip(ops.size(), 0);
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (ops[i].kind == GateKind::RESET && last_touch[L.at(ops[i].targets[0])] == static_cast<std::int64_t>(i))
            skip[i] = 1;
    const Analysis a = analyse(prog, L.pos, L.n, &skip);

    std::map<std::uint64_t, std::uint64_t> agg;
    if (!a.has_reset && !a.nonterminal_measure) {
        // One simulation, then draws from the exact distribution of the measured qubits.
        std::vector<int> mpos;  // measured positions, first appearance
        std::vector<int> bit_source(cbits.size(), -1);
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (ops[i].kind != GateKind::MEASURE) continue;
            const int p = L.at(ops[i].targets[0]);
            auto it = std::find(mpos.begin(), mpos.end(), p);
            const int m = static_cast<int>(it - mpos.begin());
            if (it == mpos.end()) mpos.push_back(p);
            for (std::size_t j = 0; j < cbits.size(); ++j)
                if (cbits[j].addr == ops[i].cbit.addr) bit_source[j] = m;  // the last write wins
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

double Engine::observe_mean(const OpsView& prog, const std::vector<PauliTerm>& terms,
                            const std::vector<QubitRef>& qubits) {
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("observe_mean");
    check_distinct(qubits, "observe_mean");
    for (const auto& q : qubits) check_qubit_locked(q);
    std::vector<QubitRef> reads;
    for (const auto& t : terms) {
        for (std::size_t i = 0; i < t.factors.size(); ++i) {
            const auto [idx, letter] = t.factors[i];
            if (letter != 'X' && letter != 'Y' && letter != 'Z')
                throw std::invalid_argument("observe_mean: a Pauli letter must be X, Y or Z");
            if (idx >= qubits.size())
                throw std::invalid_argument("observe_mean: term index " + std::to_string(idx) +
                                            " is beyond the qubit list of length " + std::to_string(qubits.size()));
            for (std::size_t j = 0; j < i; ++j)
                if (t.factors[j].first == idx) throw std::invalid_argument("observe_mean: qubit index repeated in a term");
            if (std::find(reads.begin(), reads.end(), qubits[idx]) == reads.end()) reads.push_back(qubits[idx]);
        }
        check_real(t.coef, "observe_mean coefficient");
    }
    const Layout L = make_layout(prog, reads);
    Runner run{prog, L.pos, cache_rules(noise_), {}};
    auto evaluate = [&](const auto& st) {
        double total = 0.0;
        for (const auto& t : terms) {
            std::uint64_t x = 0, z = 0;
            int ny = 0;
            for (const auto& [idx, letter] : t.factors) {
                const std::uint64_t bit = std::uint64_t{1} << L.at(qubits[idx]);
                if (letter == 'X' || letter == 'Y') x |= bit;
                if (letter == 'Z' || letter == 'Y') z |= bit;
                if (letter == 'Y') ++ny;
            }
            total += t.coef * st.expect(x, z, ny);
        }
        return total;
    };
    if (kind_ == EngineKind::Noise) {
        Dm st;
        st.init(L.n);
        run.exact(st);
        return evaluate(st);
    }
    const Analysis a = analyse(prog, L.pos, L.n, nullptr);
    if (a.has_measure || a.has_reset)
        throw std::invalid_argument("observe_mean needs a program without Measure or Reset");
    Sv st;
    st.init(L.n);
    run.exact(st);
    return evaluate(st);
}

Counts Engine::cloud_sample_counts(const OpsView& prog, std::int64_t shots, int& nbits) {
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("cloud_sample_counts");
    std::vector<CBitRef> bits;
    for (const Op& op : *prog.ops)
        if (op.kind == GateKind::MEASURE && std::find(bits.begin(), bits.end(), op.cbit) == bits.end())
            bits.push_back(op.cbit);
    std::sort(bits.begin(), bits.end(), [](const CBitRef& a, const CBitRef& b) { return a.addr < b.addr; });
    nbits = static_cast<int>(bits.size());
    return sample_locked(prog, bits, shots);
}

std::vector<double> Engine::cloud_probs(const OpsView& prog, const std::vector<std::int64_t>& indices) {
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("cloud_probs");
    std::vector<QubitRef> qs;
    for (const auto i : indices) {
        if (i < 0 || i >= static_cast<std::int64_t>(n_qubits_))
            throw std::invalid_argument("cloud_probs: qubit index " + std::to_string(i) + " is not allocated");
        qs.push_back({id_, gen_, static_cast<std::uint32_t>(i)});
    }
    return probs_locked(prog, qs);
}

// ---------------------------------------------------------------- noise model

void Engine::add_noise_rule(const NoiseRule& rule) {
    std::lock_guard<std::mutex> lock(mu_);
    require_booted("set_noise_model");
    if (!(rule.prob >= 0.0 && rule.prob <= 1.0)) throw std::invalid_argument("noise probability must lie in [0, 1]");
    for (const auto g : rule.gates)
        if (static_cast<int>(g) >= static_cast<int>(GateKind::AMP_PREP))
            throw std::invalid_argument("noise applies to named gates only");
    for (const auto& q : rule.qubits) check_qubit_locked(q);
    noise_.push_back(rule);
}

void Engine::clear_noise_model() {
    std::lock_guard<std::mutex> lock(mu_);
    noise_.clear();
}

std::vector<NoiseRule> Engine::noise_model() const {
    std::lock_guard<std::mutex> lock(mu_);
    return noise_;
}

}  // namespace lattira
