#pragma once
// Value types shared by the whole library: handles, variables, operations and the error classes.
#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lattira {

using cplx = std::complex<double>;

// Wrong kind of object. Bad values use std::invalid_argument, bad indices std::out_of_range,
// lifecycle misuse and exhausted limits std::runtime_error.
struct TypeError : std::logic_error {
    using std::logic_error::logic_error;
};

// Simulation limits (simulated qubits, not allocated ones).
inline constexpr int kMaxStateQubits = 28;
inline constexpr int kMaxDensityQubits = 12;

struct QubitRef {
    std::uint64_t machine = 0;
    std::uint32_t gen = 0;
    std::uint32_t addr = 0;
    friend bool operator==(const QubitRef& a, const QubitRef& b) {
        return a.machine == b.machine && a.gen == b.gen && a.addr == b.addr;
    }
    friend bool operator!=(const QubitRef& a, const QubitRef& b) { return !(a == b); }
};

struct CBitRef {
    std::uint64_t machine = 0;
    std::uint32_t gen = 0;
    std::uint32_t addr = 0;
    friend bool operator==(const CBitRef& a, const CBitRef& b) {
        return a.machine == b.machine && a.gen == b.gen && a.addr == b.addr;
    }
    friend bool operator!=(const CBitRef& a, const CBitRef& b) { return !(a == b); }
};

std::string qubit_label(std::uint32_t addr);  // "q[3]"
std::string cbit_label(std::uint32_t addr);   // "c[1]"

// A trainable scalar; gates keep a shared reference and read it at every run.
class Var {
public:
    explicit Var(double v);
    double get() const { return value_.load(std::memory_order_relaxed); }
    void set(double v);

private:
    std::atomic<double> value_;
};

struct Param {
    double value = 0.0;
    std::shared_ptr<Var> var;
    double get() const { return var ? var->get() : value; }
};

enum class GateKind : std::uint8_t {
    H, X, Y, Z, S, T, RX, RY, RZ, U1, U2, U3, CNOT, CZ, SWAP, RXX, AMP_PREP, DENSE, MEASURE, RESET
};

const char* gate_name(GateKind k);
int gate_param_count(GateKind k);
// Names of the named gates (H ... RXX); false for anything else.
bool parse_gate_name(const std::string& name, GateKind& out);

// Dense payload of AMP_PREP and of the blocks of an HHL circuit, shared between copies.
struct DenseBlock {
    std::string label;           // text form, e.g. "AMP_PREP(4)" or "EXPIA(4)"
    int n_targets = 0;
    bool householder = false;    // U = I - 2 w w^T with unit real w
    bool identity = false;
    std::vector<cplx> matrix;    // dim x dim, row-major, when not householder
    std::vector<double> w;       // unit reflection vector, when householder
};

struct Op {
    GateKind kind = GateKind::H;
    bool dagger = false;
    std::uint8_t nparams = 0;
    std::array<Param, 3> params{};
    std::vector<QubitRef> targets;   // MEASURE and RESET: the one qubit
    std::vector<QubitRef> controls;
    CBitRef cbit{};                  // MEASURE only
    std::shared_ptr<const DenseBlock> block;

    bool is_gate() const { return kind != GateKind::MEASURE && kind != GateKind::RESET; }
};

double check_real(double v, const char* what);  // NaN or inf -> invalid_argument

}  // namespace lattira
