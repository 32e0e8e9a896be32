#pragma once
// Value types shared by the whole library: handles, variables, operations and the error classes.
#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstring>
#include <iterator>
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

// A classical bit: as a qubit handle, plus how often its address had been taken since the boot, so a handle
// kept after drop_cbits is told apart from the one that takes the address next.
struct CBitRef {
    std::uint64_t machine = 0;
    std::uint32_t gen = 0;
    std::uint32_t addr = 0;
    std::uint32_t bgen = 0;
    friend bool operator==(const CBitRef& a, const CBitRef& b) {
        return a.machine == b.machine && a.gen == b.gen && a.addr == b.addr && a.bgen == b.bgen;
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
int gate_param_count(GateKind k);  // named gates; 0 for the others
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

// Heap part of an operation, shared between copies and made only when needed: a bound variable, a dense
// payload, or qubits that do not fit inline (more than ten, or handles of different machines or boots).
struct OpExt {
    mutable std::atomic<std::uint32_t> refs{1};
    std::array<Param, 3> params{};
    std::shared_ptr<const DenseBlock> block;
    std::vector<QubitRef> qubits;  // targets then controls, only when spilled
    bool spilled = false;

    // Memory from a per-thread cache of freed heap parts: a program of gates with bound variables makes one per
    // gate and frees them all together, which sends every one through the allocator's slow paths.
    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;
};

class Op;

// Read-only sequence of the targets or the controls of an operation, as handles made on the fly.
class QubitSpan {
public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = QubitRef;
        using difference_type = std::ptrdiff_t;
        using pointer = const QubitRef*;
        using reference = QubitRef;
        iterator(const QubitSpan* s, int i) : s_(s), i_(i) {}
        QubitRef operator*() const { return (*s_)[static_cast<std::size_t>(i_)]; }
        iterator& operator++() { ++i_; return *this; }
        iterator operator++(int) { iterator t = *this; ++i_; return t; }
        iterator& operator--() { --i_; return *this; }
        iterator& operator+=(difference_type d) { i_ += static_cast<int>(d); return *this; }
        iterator operator+(difference_type d) const { return {s_, i_ + static_cast<int>(d)}; }
        difference_type operator-(const iterator& o) const { return i_ - o.i_; }
        bool operator==(const iterator& o) const { return i_ == o.i_; }
        bool operator!=(const iterator& o) const { return i_ != o.i_; }
    private:
        const QubitSpan* s_;
        int i_;
    };
    QubitSpan(const Op* op, int first, int count) : op_(op), first_(first), count_(count) {}
    std::size_t size() const { return static_cast<std::size_t>(count_); }
    bool empty() const { return count_ == 0; }
    QubitRef operator[](std::size_t i) const;
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, count_}; }
    std::vector<QubitRef> to_vector() const { return std::vector<QubitRef>(begin(), end()); }

private:
    const Op* op_;
    int first_, count_;
};

// One stored operation in 64 bytes. The qubits of a named gate share one machine and boot, so the handle
// is kept once and the addresses inline (six, or ten beside the heap part); constant angles sit inline too.
// A bound variable, a dense payload or qubits that do not fit move to a shared heap part (OpExt).
class Op {
    // Members in layout order: the handle of the qubits, the kind and counts, then the inline body.
    std::uint64_t machine_ = 0;
    std::uint32_t gen_ = 0;

public:
    GateKind kind = GateKind::H;

private:
    std::uint8_t flags_ = 0, nt_ = 0, nc_ = 0;
    static constexpr std::uint8_t kDagger = 1, kExt = 2;
    static constexpr int kInline = 6, kInlineExt = 10;
    union Body {
        struct {
            std::uint32_t a[kInline];
            double p[3];
        } s;
        struct {
            std::uint32_t a[kInlineExt];
            OpExt* ext;
        } x;
    } u_;

public:
    Op() noexcept { u_.s = {}; }
    // Copies, moves and drops are inline: a circuit call makes, stores and drops tens of operations.
    Op(const Op& o) noexcept : machine_(o.machine_), gen_(o.gen_), kind(o.kind), flags_(o.flags_), nt_(o.nt_), nc_(o.nc_) {
        std::memcpy(&u_, &o.u_, sizeof u_);
        if (const OpExt* e = ext()) e->refs.fetch_add(1, std::memory_order_relaxed);
    }
    Op(Op&& o) noexcept : machine_(o.machine_), gen_(o.gen_), kind(o.kind), flags_(o.flags_), nt_(o.nt_), nc_(o.nc_) {
        std::memcpy(&u_, &o.u_, sizeof u_);
        o.flags_ &= static_cast<std::uint8_t>(~kExt);
        o.u_.s = {};
    }
    Op& operator=(const Op& o) noexcept;
    Op& operator=(Op&& o) noexcept;
    ~Op() {
        if (flags_ & kExt) drop_ext();
    }

    bool is_gate() const { return kind != GateKind::MEASURE && kind != GateKind::RESET; }
    bool dagger() const { return flags_ & kDagger; }
    void toggle_dagger() { flags_ ^= kDagger; }

    int n_targets() const { return nt_; }
    int n_controls() const { return nc_; }
    QubitRef qubit(int i) const;  // targets first, then controls
    std::uint32_t addr(int i) const;
    QubitSpan targets() const { return {this, 0, nt_}; }
    QubitSpan controls() const { return {this, nt_, nc_}; }

    int nparams() const { return gate_param_count(kind); }
    double param(int i) const;
    // The variable bound to parameter i, or nullptr for a constant.
    const std::shared_ptr<Var>& var(int i) const;
    const Var* var_ptr(int i) const { return ext() ? ext()->params[static_cast<std::size_t>(i)].var.get() : nullptr; }
    const DenseBlock* block() const { return ext() ? ext()->block.get() : nullptr; }
    const std::shared_ptr<const DenseBlock>& block_ptr() const;
    CBitRef cbit() const { return {machine_, gen_, u_.s.a[5], u_.s.a[4]}; }  // MEASURE only

    // A named gate with constant angles (params[i] for i < np, 0 after) on one target and at most one control of
    // the same machine and boot, built in place; the caller has checked the angles and that the qubits differ.
    static Op named(GateKind k, const QubitRef& target, const QubitRef* control, const double* params, int np) noexcept {
        Op op;
        op.kind = k;
        op.machine_ = target.machine;
        op.gen_ = target.gen;
        op.nt_ = 1;
        op.u_.s.a[0] = target.addr;
        if (control) {
            op.nc_ = 1;
            op.u_.s.a[1] = control->addr;
        }
        for (int i = 0; i < np; ++i) op.u_.s.p[i] = params[i];
        return op;
    }

    // Building. Qubits are appended targets first; controls follow every target.
    void add_target(const QubitRef& q);
    void add_control(const QubitRef& q);
    void set_params(std::array<Param, 3> p, int n);  // moved in: a bound variable is not copied twice
    void set_block(std::shared_ptr<const DenseBlock> b);
    void set_cbit(const CBitRef& c);  // same machine and boot as the qubit
    void bind_values();               // every variable replaced by its present value

private:
    const OpExt* ext() const { return (flags_ & kExt) ? u_.x.ext : nullptr; }
    OpExt& own_ext();  // the heap part, made or unshared first
    void drop_ext() noexcept;
    void copy_fields(const Op& o) noexcept;  // every member; the heap part's count is the caller's business
    void push_qubit(const QubitRef& q);
    bool fits_inline(const QubitRef& q) const;
};
static_assert(sizeof(Op) == 64, "a stored operation takes 64 bytes");

// Read once per operation and run: inline.
inline QubitRef Op::qubit(int i) const {
    if (const OpExt* e = ext(); e && e->spilled) return e->qubits[static_cast<std::size_t>(i)];
    return {machine_, gen_, (flags_ & kExt) ? u_.x.a[i] : u_.s.a[i]};
}

inline std::uint32_t Op::addr(int i) const {
    if (const OpExt* e = ext(); e && e->spilled) return e->qubits[static_cast<std::size_t>(i)].addr;
    return (flags_ & kExt) ? u_.x.a[i] : u_.s.a[i];
}

inline double Op::param(int i) const {
    if (const OpExt* e = ext()) return e->params[static_cast<std::size_t>(i)].get();
    return u_.s.p[i];
}

inline QubitRef QubitSpan::operator[](std::size_t i) const { return op_->qubit(first_ + static_cast<int>(i)); }

double check_real(double v, const char* what);  // NaN or inf -> invalid_argument

}  // namespace lattira
