// Machines: the registry of live machines, lifecycle, allocation and handle checks.
#include "lattira/engine.hpp"

#include <pthread.h>

#include <atomic>
#include <new>
#include <unordered_map>

#include "simulation.hpp"
#include "workpool/made_at_load.hpp"

namespace lattira {

using namespace sim;

namespace {

// Ids start at 1 and are never handed out twice in a process, so a handle of a destroyed machine
// cannot match a newer one.
std::atomic<std::uint64_t> g_next_id{1};

// Every machine from construction to destruction (its destructor waits here while a lookup holds it).
struct Registry {
    std::mutex mu;
    // Plain pointers that own nothing. They stay valid because the destructor erases its entry
    // under mu before the machine's members go away.
    std::unordered_map<std::uint64_t, Engine*> map;
};
Registry& registry();

bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes UTF-8 so that whitespace beyond ASCII is caught too. The lead byte gives the length and
// the top bits, each further byte adds six: E2 80 89 gives 0x2, then 0x80, then 0x2009, a thin
// space, so the token is refused.
bool token_well_formed(const std::string& t) {
    if (t.empty()) return false;
    for (std::size_t i = 0; i < t.size();) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        std::uint32_t cp = c;
        int len = 1;
        if (c >= 0xF0) { cp = c & 0x07; len = 4; }
        else if (c >= 0xE0) { cp = c & 0x0F; len = 3; }
        else if (c >= 0xC0) { cp = c & 0x1F; len = 2; }
        // The size test stops a sequence cut off at the end of the string from being read past it.
        for (int j = 1; j < len && i + j < t.size(); ++j)
            cp = (cp << 6) | (static_cast<unsigned char>(t[i + j]) & 0x3F);
        if (is_unicode_space(cp) || cp == 0) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

}  // namespace

// A child of fork() has only the forking thread. The registry is kept whole across the fork; a machine that a
// thread held at that moment (another one, or the forking thread itself, e.g. from a signal handler that ran
// inside its call) may be half-way through a change, so the child leaks its state instead of trusting it, and
// the machine refuses calls until it is booted again.
struct EngineForkHandlers {
    // Holding the registry lock across fork() means no other thread can be half-way through a map
    // change when the child's copy is made. Parent and child each unlock their own copy.
    static void prepare() { registry().mu.lock(); }
    static void parent() { registry().mu.unlock(); }
    static void child() {
        Registry& reg = registry();
        for (auto& entry : reg.map) forget_if_held(*entry.second);
        reg.mu.unlock();
    }
    static void forget_if_held(Engine& e) {
        // A machine nobody held at the fork keeps its qubits, bits and handles in the child.
        if (!e.mu_.busy()) {
            // free, maybe with waiters of the parent that stepped away: the machine is whole, its queue is not
            if (e.mu_.parked()) e.mu_.reset_in_child();
            return;
        }
        e.mu_.reset_in_child();
        (void)e.last_.release();
        (void)e.small_.release();
        // Built over the old vectors without destroying them: a vector caught in mid-change may
        // point at memory already freed, so running its destructor or assigning to it could
        // corrupt the heap.
        new (&e.cbit_used_) std::vector<char>();
        new (&e.cbit_gen_) std::vector<std::uint32_t>();
        new (&e.noise_) std::vector<NoiseRule>();
        e.n_qubits_ = 0;
        e.n_cbits_used_ = 0;
        ++e.gen_;  // handles taken before the fork are refused after a new boot
        e.state_ = EngineState::Released;
        // Makes require_booted report the fork as the cause instead of a plain missing boot. Both
        // boot and release clear it.
        e.lost_in_fork_ = true;
    }
};

namespace {
// Never destroyed: machines may outlive static destruction.
workpool::MadeAtLoad<Registry> g_registry;
// The constant exists for its initialiser, which runs at load. The registry must be made before
// the handlers are registered, since prepare locks it.
const bool g_registry_made = [] {
    g_registry.make();
    pthread_atfork(&EngineForkHandlers::prepare, &EngineForkHandlers::parent, &EngineForkHandlers::child);
    return true;
}();

Registry& registry() { return g_registry.get(); }
}  // namespace

std::shared_ptr<Engine> find_engine(std::uint64_t id) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mu);
    const auto it = reg.map.find(id);
    // The result is null for an unknown id, and also for a machine whose last owner has let go but
    // whose destructor is still waiting for the registry lock. That is why the weak pointer is
    // locked rather than the raw one wrapped.
    return it == reg.map.end() ? nullptr : it->second->weak_from_this().lock();
}


// ---------------------------------------------------------------- lifecycle

Engine::Engine(EngineKind kind) : kind_(kind), id_(g_next_id.fetch_add(1)) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mu);
    reg.map.emplace(id_, this);
}

Engine::~Engine() {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mu);
    reg.map.erase(id_);
}

EngineState Engine::state() const {
    const MachineLock lock(mu_, "state");
    return state_;
}

std::uint32_t Engine::generation() const {
    const MachineLock lock(mu_, "generation");
    return gen_;
}

void Engine::boot() {
    const MachineLock lock(mu_, "boot_engine");
    state_ = EngineState::Booted;
    // Booting a booted machine is a full reset, and the new generation is what refuses the old
    // handles. Bit generations restart at 1 once cbit_gen_ is cleared, so they alone could not
    // tell an old bit from a new one. The limits are kept.
    ++gen_;
    n_qubits_ = 0;
    cbit_used_.clear();
    cbit_gen_.clear();
    n_cbits_used_ = 0;
    noise_.clear();
    last_.reset();
    lost_in_fork_ = false;
}

void Engine::boot_remote(const std::string& token) {
    // Checked before boot, so a malformed token leaves the machine as it was. No lock is held here
    // because boot takes it itself.
    if (!token_well_formed(token))
        throw std::invalid_argument("Nimbrex: the token is malformed (it must be a non-empty string without whitespace)");
    boot();
}

void Engine::release() {
    const MachineLock lock(mu_, false, "release_engine");
    // Handles can exist only for a booted machine, so a second release leaves the generation
    // alone.
    if (state_ == EngineState::Booted) ++gen_;
    state_ = EngineState::Released;
    lost_in_fork_ = false;
    n_qubits_ = 0;
    // Swapping with an empty temporary gives the memory back, whereas the clear() in boot keeps
    // the capacity for reuse.
    std::vector<char>().swap(cbit_used_);
    std::vector<std::uint32_t>().swap(cbit_gen_);
    n_cbits_used_ = 0;
    std::vector<NoiseRule>().swap(noise_);
    last_.reset();
    small_.reset();
}

void Engine::set_limits(std::int64_t max_qubits, std::int64_t max_cbits) {
    const MachineLock lock(mu_, "set_limits");
    if (max_qubits < 1 || max_cbits < 1) throw std::invalid_argument("set_limits: both limits must be at least 1");
    // Both limits are tested before either is stored, so a refused call changes nothing. Dropped
    // bits no longer count here, but qubits count until the next boot or release.
    if (max_qubits < static_cast<std::int64_t>(n_qubits_) || max_cbits < n_cbits_used_)
        throw std::invalid_argument("set_limits: a limit is below the number already allocated");
    max_qubits_ = max_qubits;
    max_cbits_ = max_cbits;
}

void Engine::check_booted(const char* what) const {
    const MachineLock lock(mu_, what);
    require_booted(what);
}

// Takes no lock: the caller must already hold mu_, so that the state cannot change between this
// test and the work that relies on it.
void Engine::require_booted(const char* what) const {
    if (state_ == EngineState::Booted) return;
    if (lost_in_fork_) lost_in_fork(what);
    throw std::runtime_error(std::string(what) + ": the machine is not booted (call boot_engine first)");
}

void Engine::lost_in_fork(const char* what) {
    throw std::runtime_error(std::string(what) +
                             ": the machine was in use when this process was forked; boot it again (boot_engine) "
                             "or open a new machine");
}

// ---------------------------------------------------------------- allocation

std::vector<QubitRef> Engine::take_qubits(std::int64_t n) {
    const MachineLock lock(mu_, "take_qubits");
    require_booted("take_qubits");
    if (n < 0) throw std::invalid_argument("take_qubits: the count must not be negative");
    // Qubit addresses only grow until the next boot or release. With a limit of 5 and 3 taken, a
    // request for 2 returns addresses 3 and 4, while a request for 3 throws and takes none.
    if (static_cast<std::int64_t>(n_qubits_) + n > max_qubits_)
        throw std::runtime_error("take_qubits: the qubit limit of " + std::to_string(max_qubits_) + " is exhausted");
    std::vector<QubitRef> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) out.push_back({id_, gen_, n_qubits_++});
    return out;
}

std::vector<CBitRef> Engine::take_cbits(std::int64_t n) {
    const MachineLock lock(mu_, "take_cbits");
    require_booted("take_cbits");
    if (n < 0) throw std::invalid_argument("take_cbits: the count must not be negative");
    if (n_cbits_used_ + n > max_cbits_)
        throw std::runtime_error("take_cbits: the bit limit of " + std::to_string(max_cbits_) + " is exhausted");
    std::vector<CBitRef> out;
    out.reserve(static_cast<std::size_t>(n));
    // The lowest free addresses go first. With addresses 0 and 2 in use and 1 free, taking two
    // bits returns 1 and then a newly appended 3.
    std::uint32_t a = 0;
    while (static_cast<std::int64_t>(out.size()) < n) {
        // Both vectors grow together, so one address indexes either. Each appended address is
        // free, which guarantees that the loop ends.
        if (a == cbit_used_.size()) {
            cbit_used_.push_back(0);
            cbit_gen_.push_back(0);
        }
        if (!cbit_used_[a]) {
            cbit_used_[a] = 1;
            // The bit's generation rises on every take, so a handle from before a drop differs
            // from the new one at the same address. The first take gives 1, leaving 0 to mean
            // never taken.
            out.push_back({id_, gen_, a, ++cbit_gen_[a]});
        }
        ++a;
    }
    n_cbits_used_ += n;
    return out;
}

// Every handle is checked before any bit is freed, so one bad handle in the list drops nothing.
void Engine::drop_cbits(const std::vector<CBitRef>& bits) {
    const MachineLock lock(mu_, "drop_cbits");
    require_booted("drop_cbits");
    // Dropping a free address does nothing; a handle whose address was taken again since must not free it.
    for (const auto& c : bits) {
        check_cbit_locked(c);
        if (cbit_used_[c.addr] && cbit_gen_[c.addr] != c.bgen)
            throw std::invalid_argument("drop_cbits: bit " + cbit_label(c.addr) +
                                        " was dropped before and its address has been taken again");
    }
    for (const auto& c : bits)
        if (cbit_used_[c.addr]) {
            // Clearing the flag also makes a duplicate handle in the same list harmless: its
            // second turn finds the bit free and does not lower the count again.
            cbit_used_[c.addr] = 0;
            --n_cbits_used_;
        }
}

void Engine::check_qubit(const QubitRef& q) const {
    const MachineLock lock(mu_, "qubit check");
    require_booted("qubit check");
    check_qubit_locked(q);
}

void Engine::check_qubit_locked(const QubitRef& q) const {
    // The machine is compared first, because a generation or address means nothing on another
    // machine.
    if (q.machine != id_) throw std::invalid_argument("qubit " + qubit_label(q.addr) + " belongs to another machine");
    if (q.gen != gen_ || q.addr >= n_qubits_)
        throw std::invalid_argument("qubit " + qubit_label(q.addr) +
                                    " was taken before the machine was last booted or released");
}

// Accepts a dropped bit: only machine, boot generation and address range are tested. Callers that
// need a live bit use check_cbit_current_locked.
void Engine::check_cbit_locked(const CBitRef& c) const {
    if (c.machine != id_) throw std::invalid_argument("bit " + cbit_label(c.addr) + " belongs to another machine");
    if (c.gen != gen_ || c.addr >= cbit_used_.size())
        throw std::invalid_argument("bit " + cbit_label(c.addr) +
                                    " was taken before the machine was last booted or released");
}

bool Engine::cbit_current_locked(const CBitRef& c) const {
    // The range test must come before the two lookups that index by address.
    return c.machine == id_ && c.gen == gen_ && c.addr < cbit_used_.size() && cbit_used_[c.addr] &&
           cbit_gen_[c.addr] == c.bgen;
}

void Engine::check_cbit_current_locked(const CBitRef& c, const char* what) const {
    check_cbit_locked(c);
    if (!cbit_current_locked(c))
        throw std::invalid_argument(std::string(what) + ": bit " + cbit_label(c.addr) + " was dropped");
}

Engine::Layout Engine::make_layout(const OpsView& prog, const std::vector<QubitRef>& reads) const {
    Layout L;
    make_layout(prog, reads, L);
    return L;
}

// Reads the allocation state without locking, so the caller must hold mu_. Passing the same L
// again lets its vectors reuse their memory.
void Engine::make_layout(const OpsView& prog, const std::vector<QubitRef>& reads, Layout& L) const {
    // pos marks the qubits in use (0) first, then numbers them in address order
    L.pos.assign(n_qubits_, -1);
    auto visit = [&](const QubitRef& q) {
        // The test is repeated inline so the checking function is called just for a bad handle;
        // its throw also keeps the next line from writing outside pos.
        if (q.machine != id_ || q.gen != gen_ || q.addr >= n_qubits_) check_qubit_locked(q);  // raises
        L.pos[q.addr] = 0;
    };
    for_each_qubit(prog, visit);
    for (const auto& q : reads) visit(q);
    L.gates_only = true;
    for (const Op& op : *prog.ops) {
        if (op.kind == GateKind::MEASURE) check_cbit_locked(op.cbit());
        if (!op.is_gate()) L.gates_only = false;
    }
    L.addrs.clear();
    // With five qubits and addresses 1 and 4 in use, pos becomes -1, 0, -1, -1, 1 and addrs
    // becomes 1, 4, so each maps back to the other. The first qubit gets 0 again, which does no
    // harm as the loop never returns to an address.
    for (std::uint32_t a = 0; a < n_qubits_; ++a)
        if (L.pos[a] == 0) {
            L.pos[a] = static_cast<int>(L.addrs.size());
            L.addrs.push_back(a);
        }
    L.n = static_cast<int>(L.addrs.size());
    // A snapshot of the live bits' generations. Free addresses stay 0, which no handle from
    // take_cbits carries.
    L.bit_gen.assign(cbit_used_.size(), 0);
    for (std::size_t a = 0; a < cbit_used_.size(); ++a)
        if (cbit_used_[a]) L.bit_gen[a] = cbit_gen_[a];
}


}  // namespace lattira
