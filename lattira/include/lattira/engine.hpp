#pragma once
// Machines: lifecycle, allocation of qubits and classical bits, runs and reads.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lattira/circuit.hpp"
#include "lattira/machine_lock.hpp"
#include "lattira/pauli.hpp"
#include "lattira/types.hpp"

namespace lattira {

enum class EngineKind : std::uint8_t { Cpu, Noise, Remote };
enum class EngineState : std::uint8_t { New, Booted, Released };

enum class NoiseKind : std::uint8_t { BitFlip, PhaseFlip, BitPhaseFlip, Depolarizing, AmplitudeDamping, PhaseDamping };
const char* noise_kind_name(NoiseKind k);  // lower-case, e.g. "bit_flip"
bool parse_noise_kind(const std::string& name, NoiseKind& out);  // either case: "bit_flip", "BIT_FLIP"
std::string noise_kind_names();  // the lower-case names, comma separated, in the enum's order

struct NoiseRule {
    NoiseKind kind = NoiseKind::BitFlip;
    std::vector<GateKind> gates;
    double prob = 0.0;
    bool all_qubits = true;
    std::vector<QubitRef> qubits;
};

// (key index over the requested bits, count), ascending key, only outcomes that occurred.
using Counts = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The most shots one sampling call takes.
inline constexpr std::int64_t kMaxShots = std::int64_t{1} << 40;

class Engine : public std::enable_shared_from_this<Engine> {
public:
    explicit Engine(EngineKind kind);
    virtual ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    EngineKind kind() const { return kind_; }
    std::uint64_t id() const { return id_; }
    EngineState state() const;
    std::uint32_t generation() const;

    // Lifecycle. boot() clears allocations, the last run state and the noise model.
    void boot();
    // Checks a remote token (non-empty, no whitespace) and discards it.
    void boot_remote(const std::string& token);
    // Waits for the machine even where other calls may give up (Ctrl-C). Not noexcept: like every call on the
    // machine it raises on the thread that is running a call on it (see MachineLock), and the embedding program's
    // wait may end the thread (interpreter shutdown).
    void release();
    void set_limits(std::int64_t max_qubits, std::int64_t max_cbits);

    // Allocation (booted).
    std::vector<QubitRef> take_qubits(std::int64_t n);
    std::vector<CBitRef> take_cbits(std::int64_t n);
    void drop_cbits(const std::vector<CBitRef>& bits);

    // Runs and reads (Cpu and Noise; Remote through the cloud calls).
    std::vector<std::pair<std::uint32_t, int>> run_once(const OpsView& prog);
    std::vector<cplx> read_state();                   // Cpu only
    // Calls fn(amplitudes, count) on the last run state under the machine lock, without a copy (Cpu only).
    void visit_state(const std::function<void(const cplx*, std::size_t)>& fn);
    std::vector<cplx> read_density_matrix(int& k);    // Noise only
    std::vector<double> read_probs(const std::vector<QubitRef>& qs);
    std::vector<double> probs(const OpsView& prog, const std::vector<QubitRef>& qs, std::int64_t limit = -1);
    Counts sample_counts(const OpsView& prog, const std::vector<CBitRef>& cbits, std::int64_t shots);
    double observe_mean(const OpsView& prog, const std::vector<PauliTerm>& terms, const std::vector<QubitRef>& qubits);

    // Remote machine calls. `nbits` receives the key width.
    Counts cloud_sample_counts(const OpsView& prog, std::int64_t shots, int& nbits);
    std::vector<double> cloud_probs(const OpsView& prog, const std::vector<std::int64_t>& indices);

    // Noise model (Noise only).
    void add_noise_rule(const NoiseRule& rule);
    void clear_noise_model();
    std::vector<NoiseRule> noise_model() const;

    // Validation helpers shared with the solver and batch programs.
    // Raises std::runtime_error naming `what` unless the machine is booted; the message of a machine that a
    // fork took from this process (see the fork handlers) says so.
    void check_booted(const char* what) const;
    void check_qubit(const QubitRef& q) const;  // unlocked; caller holds the lock or accepts the race

private:
    friend struct EngineForkHandlers;
    struct LastRun;
    struct Layout;
    struct SamplePlan;
    struct SmallRun;

    void require_booted(const char* what) const;
    [[noreturn]] static void lost_in_fork(const char* what);  // the refusal of a machine a fork took
    void check_qubit_locked(const QubitRef& q) const;
    void check_cbit_locked(const CBitRef& c) const;  // this machine and boot (a dropped bit may be measured into)
    void check_cbit_current_locked(const CBitRef& c, const char* what) const;  // and not dropped since taken
    bool cbit_current_locked(const CBitRef& c) const;  // the same test, as an answer
    Layout make_layout(const OpsView& prog, const std::vector<QubitRef>& reads) const;
    void make_layout(const OpsView& prog, const std::vector<QubitRef>& reads, Layout& L) const;  // reuses L's memory
    std::vector<double> probs_locked(const OpsView& prog, const std::vector<QubitRef>& qs);
    SamplePlan plan_locked(const OpsView& prog, const std::vector<CBitRef>& cbits);
    Counts draw(const OpsView& prog, SamplePlan& plan, const std::vector<CBitRef>& cbits, std::int64_t shots);

    const EngineKind kind_;
    const std::uint64_t id_;
    // Calls hold this while they use the machine (MachineLock); a call from the thread that holds it raises.
    mutable MachineMutex mu_;
    EngineState state_ = EngineState::New;
    std::uint32_t gen_ = 0;
    bool lost_in_fork_ = false;  // a thread (any, the forking one too) used it when this process was forked off
    std::int64_t max_qubits_ = 256;
    std::int64_t max_cbits_ = 1024;
    std::uint32_t n_qubits_ = 0;
    std::vector<char> cbit_used_;
    std::vector<std::uint32_t> cbit_gen_;  // per address: how often it was taken since boot
    std::int64_t n_cbits_used_ = 0;
    std::vector<NoiseRule> noise_;
    std::unique_ptr<LastRun> last_;
    std::unique_ptr<SmallRun> small_;  // buffers that exact runs of small registers reuse
};

class CpuEngine : public Engine {
public:
    CpuEngine() : Engine(EngineKind::Cpu) {}
};
class NoiseEngine : public Engine {
public:
    NoiseEngine() : Engine(EngineKind::Noise) {}
};
class Nimbrex : public Engine {
public:
    Nimbrex() : Engine(EngineKind::Remote) {}
};

// The live machine with this id, or nullptr.
std::shared_ptr<Engine> find_engine(std::uint64_t id);

}  // namespace lattira
