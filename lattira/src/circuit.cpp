/*
 * Creates, checks and combines gate operations, and turns them into matrices or text. The make_
 * functions produce single ops, which a Circuit (gates alone) or a Program (also measurements and
 * resets) stores in order. A Circuit keeps its own controls apart from its ops and merges them in
 * when effective_ops is called or when it is inserted elsewhere; a Program has no such list, so it
 * stores ops with the controls already merged. No op may target a qubit that controls it, and both
 * insertion and set_control enforce this. Both containers also maintain an address bound, one past
 * the highest qubit address they have seen.
 */
#include "lattira/circuit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lattira {

namespace {
// Indexed by the numeric value of GateKind, so the order here must match the enum.
const char* const kNames[] = {"H",  "X",  "Y",  "Z",    "S",    "T",        "RX",    "RY",      "RZ",   "U1",
                              "U2", "U3", "CNOT", "CZ", "SWAP", "RXX", "AMP_PREP", "DENSE", "MEASURE", "RESET"};
// The first 16 names can be parsed; the remaining four label ops that need a block, a bit or no
// unitary.
constexpr int kNamedGates = 16;

template <class Seq>
bool contains(const Seq& v, const QubitRef& q) {
    return std::find(v.begin(), v.end(), q) != v.end();
}

// Address comes first so that lists read in address order. Machine and gen break ties between
// qubits that share an address.
bool qubit_less(const QubitRef& a, const QubitRef& b) {
    if (a.addr != b.addr) return a.addr < b.addr;
    if (a.machine != b.machine) return a.machine < b.machine;
    return a.gen < b.gen;
}

void sort_unique(std::vector<QubitRef>& qs) {
    std::sort(qs.begin(), qs.end(), qubit_less);
    // std::unique removes just adjacent duplicates, which is why the sort must come first.
    qs.erase(std::unique(qs.begin(), qs.end()), qs.end());
}

// Room for one more operation, growing by half rather than doubling: programs store many short circuits
// (tens of thousands of about ten operations), where doubling leaves a third of the memory unused.
void grow_for(std::vector<Op>& ops, std::size_t extra) {
    const std::size_t needed = ops.size() + extra;
    if (needed <= ops.capacity()) return;
    // geometric growth also when whole circuits are appended, so a long build stays linear; short programs
    // (one circuit call's worth) double, which spares them half the moves at a few hundred bytes at most
    const std::size_t n = ops.size();
    // A full vector of 10 grows to 20, one of 100 to 150. When a large circuit is appended, needed
    // wins if it exceeds that step.
    ops.reserve(std::max(needed, n < 4 ? std::size_t{4} : n < 64 ? 2 * n : n + n / 2));
}

void grow_for_one(std::vector<Op>& ops) { grow_for(ops, 1); }

// One past the highest address among targets and controls, or 0 for an op without qubits, so
// taking the maximum over ops needs no special case.
std::uint32_t bound_of(const Op& op) {
    std::uint32_t b = 0;
    for (int i = 0; i < op.n_targets() + op.n_controls(); ++i) b = std::max(b, op.addr(i) + 1);
    return b;
}
}  // namespace

std::string qubit_label(std::uint32_t addr) { return "q[" + std::to_string(addr) + "]"; }
std::string cbit_label(std::uint32_t addr) { return "c[" + std::to_string(addr) + "]"; }

Var::Var(double v) : value_(check_real(v, "var value")) {}
// The check runs before the store, so a rejected value leaves the old one in place. Relaxed order
// makes the value itself atomic but does not order other memory around it.
void Var::set(double v) { value_.store(check_real(v, "var value"), std::memory_order_relaxed); }

const char* gate_name(GateKind k) { return kNames[static_cast<int>(k)]; }

int gate_param_count(GateKind k) {
    switch (k) {
        case GateKind::RX: case GateKind::RY: case GateKind::RZ: case GateKind::U1: case GateKind::RXX: return 1;
        case GateKind::U2: return 2;
        case GateKind::U3: return 3;
        default: return 0;
    }
}

// The match is exact and case-sensitive, and out is left untouched when the name is unknown.
bool parse_gate_name(const std::string& name, GateKind& out) {
    for (int i = 0; i < kNamedGates; ++i) {
        if (name == kNames[i]) {
            out = static_cast<GateKind>(i);
            return true;
        }
    }
    return false;
}

// Returns its argument so that it can wrap a value inside an expression or initialiser.
double check_real(double v, const char* what) {
    if (!std::isfinite(v)) throw std::invalid_argument(std::string(what) + " must be a finite real number");
    return v;
}

// Compares each pair, which is quadratic in the number of qubits. Empty and one-element lists
// pass.
void check_distinct(const std::vector<QubitRef>& qs, const char* what) {
    for (std::size_t i = 0; i < qs.size(); ++i)
        for (std::size_t j = i + 1; j < qs.size(); ++j)
            if (qs[i] == qs[j])
                throw std::invalid_argument(std::string(what) + ": qubit " + qubit_label(qs[i].addr) + " is repeated");
}

Op make_gate1(GateKind k, const QubitRef& q, std::array<Param, 3> params) {
    const int np = gate_param_count(k);
    bool any_var = false;
    // Just the parameters this kind uses are examined. Those backed by a Var are skipped because
    // Var refuses non-finite values itself.
    for (int i = 0; i < np; ++i) {
        const Param& p = params[static_cast<std::size_t>(i)];
        if (p.var)
            any_var = true;
        else
            check_real(p.value, "gate angle");
    }
    // With plain numbers the op can be made in one call; a Var has to be carried along as a Param,
    // which takes the longer route below.
    if (!any_var) {
        const double values[3] = {params[0].value, params[1].value, params[2].value};
        return Op::named(k, q, nullptr, values, np);
    }
    Op op;
    op.kind = k;
    op.add_target(q);
    op.set_params(std::move(params), np);
    return op;
}

Op make_gate2(GateKind k, const QubitRef& a, const QubitRef& b, const Param& angle) {
    if (a == b)
        throw std::invalid_argument(std::string(gate_name(k)) + ": the same qubit " + qubit_label(a.addr) + " given twice");
    // For CNOT and CZ, a is the control and b the target. The direct route needs both qubits to
    // share machine and gen; mixed pairs are assembled step by step in the switch.
    if ((k == GateKind::CNOT || k == GateKind::CZ) && a.machine == b.machine && a.gen == b.gen)
        return Op::named(k, b, &a, nullptr, 0);
    Op op;
    op.kind = k;
    switch (k) {
        case GateKind::CNOT:
        case GateKind::CZ:
            op.add_target(b);
            op.add_control(a);
            break;
        case GateKind::SWAP:
            op.add_target(a);
            op.add_target(b);
            break;
        case GateKind::RXX:
            if (!angle.var) check_real(angle.value, "gate angle");
            op.add_target(a);
            op.add_target(b);
            op.set_params({angle, Param{}, Param{}}, 1);
            break;
        default:
            throw std::invalid_argument("not a two-qubit gate");
    }
    return op;
}

Op make_measure(const QubitRef& q, const CBitRef& c) {
    if (q.machine != c.machine || q.gen != c.gen)
        throw std::invalid_argument("Measure: qubit " + qubit_label(q.addr) + " and bit " + cbit_label(c.addr) +
                                    " belong to different machines or boots");
    Op op;
    op.kind = GateKind::MEASURE;
    op.add_target(q);
    op.set_cbit(c);
    return op;
}

Op make_reset(const QubitRef& q) {
    Op op;
    op.kind = GateKind::RESET;
    op.add_target(q);
    return op;
}

// The householder flag selects the kind, which later decides whether op_matrix reads w or matrix.
// The block is handed over last because its fields are needed before the move.
Op make_dense(std::shared_ptr<const DenseBlock> block, const std::vector<QubitRef>& targets) {
    if (!block || static_cast<std::size_t>(block->n_targets) != targets.size())
        throw std::invalid_argument("dense block does not match its qubits");
    check_distinct(targets, "dense block");
    Op op;
    op.kind = block->householder ? GateKind::AMP_PREP : GateKind::DENSE;
    for (const auto& q : targets) op.add_target(q);
    op.set_block(std::move(block));
    return op;
}

void add_controls(Op& op, const std::vector<QubitRef>& ctrls) {
    // All controls are checked before the first is added, so a clash leaves the op unchanged.
    for (const auto& c : ctrls) {
        if (contains(op.targets(), c))
            throw std::invalid_argument("control " + qubit_label(c.addr) + " is also a target of " + gate_name(op.kind));
    }
    // The op's list is searched anew for each control, so repeats are dropped whether they were
    // there before or come twice in ctrls.
    for (const auto& c : ctrls)
        if (!contains(op.controls(), c)) op.add_control(c);
}

Op with_controls(const Op& op, const std::vector<QubitRef>& ctrls) {
    Op r = op;
    if (!ctrls.empty()) add_controls(r, ctrls);
    return r;
}

Op dagger_of(const Op& op) {
    Op r = op;
    // Measurements and resets have no inverse and come back unchanged. Toggling means that a
    // second dagger restores the original gate.
    if (r.is_gate()) r.toggle_dagger();
    return r;
}

// Fills m row by row as m00, m01, m10, m11. For CNOT and CZ this is the action on the target
// alone; the control is left to the caller.
void matrix1(GateKind k, double p0, double p1, double p2, bool dagger, std::array<cplx, 4>& m) {
    const double r2 = std::sqrt(0.5);
    const cplx I(0.0, 1.0);
    switch (k) {
        case GateKind::H: m = {r2, r2, r2, -r2}; break;
        case GateKind::X: case GateKind::CNOT: m = {0.0, 1.0, 1.0, 0.0}; break;
        case GateKind::Y: m = {0.0, -I, I, 0.0}; break;
        case GateKind::Z: case GateKind::CZ: m = {1.0, 0.0, 0.0, -1.0}; break;
        case GateKind::S: m = {1.0, 0.0, 0.0, I}; break;
        case GateKind::T: m = {1.0, 0.0, 0.0, cplx(r2, r2)}; break;
        case GateKind::RX: {
            const double c = std::cos(p0 / 2), s = std::sin(p0 / 2);
            m = {c, cplx(0, -s), cplx(0, -s), c};
            break;
        }
        case GateKind::RY: {
            const double c = std::cos(p0 / 2), s = std::sin(p0 / 2);
            m = {c, -s, s, c};
            break;
        }
        case GateKind::RZ: m = {std::polar(1.0, -p0 / 2), 0.0, 0.0, std::polar(1.0, p0 / 2)}; break;
        case GateKind::U1: m = {1.0, 0.0, 0.0, std::polar(1.0, p0)}; break;
        // U2(a, b) equals U3(pi/2, a, b), since cosine and sine of pi/4 are both r2.
        case GateKind::U2: m = {r2, -r2 * std::polar(1.0, p1), r2 * std::polar(1.0, p0), r2 * std::polar(1.0, p0 + p1)}; break;
        case GateKind::U3: {
            const double c = std::cos(p0 / 2), s = std::sin(p0 / 2);
            m = {c, -s * std::polar(1.0, p2), s * std::polar(1.0, p1), c * std::polar(1.0, p1 + p2)};
            break;
        }
        default: throw std::invalid_argument("not a single-qubit gate");
    }
    // Conjugate transpose, hence the swapped middle entries. The right-hand array is complete
    // before the assignment, so m is not read after being overwritten.
    if (dagger) m = {std::conj(m[0]), std::conj(m[2]), std::conj(m[1]), std::conj(m[3])};
}

std::array<cplx, 4> matrix1(GateKind k, double p0, double p1, double p2, bool dagger) {
    std::array<cplx, 4> m{};
    matrix1(k, p0, p1, p2, dagger, m);
    return m;
}

std::vector<cplx> op_matrix(const Op& op) { return op_matrix(op, {op.param(0), op.param(1), op.param(2)}); }

// The matrix covers the targets and leaves controls out. Taking params separately lets a caller
// evaluate the gate at angles other than the op's own.
std::vector<cplx> op_matrix(const Op& op, const std::array<double, 3>& params) {
    const double p0 = params[0], p1 = params[1], p2 = params[2];
    std::vector<cplx> m;
    std::size_t dim = 0;
    switch (op.kind) {
        case GateKind::SWAP:
            dim = 4;
            m.assign(16, 0.0);
            // Row-major 4 x 4: entries 6 and 9 are (1, 2) and (2, 1), which exchange the states 01
            // and 10.
            m[0] = m[6] = m[9] = m[15] = 1.0;
            break;
        case GateKind::RXX: {
            dim = 4;
            const double c = std::cos(p0 / 2), s = std::sin(p0 / 2);
            m.assign(16, 0.0);
            for (int i = 0; i < 4; ++i) {
                m[i * 4 + i] = c;
                // Column 3 - i is the index with both bits flipped, so the sine term sits on the
                // antidiagonal.
                m[i * 4 + (3 - i)] = cplx(0, -s);
            }
            break;
        }
        case GateKind::AMP_PREP: {
            const DenseBlock& b = *op.block();
            dim = std::size_t{1} << b.n_targets;
            m.assign(dim * dim, 0.0);
            for (std::size_t i = 0; i < dim; ++i) m[i * dim + i] = 1.0;
            // Expands I - 2 w w^T, which is a reflection because w has length 1. An identity block
            // carries no w, so it must not be read.
            if (!b.identity)
                for (std::size_t i = 0; i < dim; ++i)
                    for (std::size_t j = 0; j < dim; ++j) m[i * dim + j] -= 2.0 * b.w[i] * b.w[j];
            break;
        }
        case GateKind::DENSE:
            dim = std::size_t{1} << op.block()->n_targets;
            m = op.block()->matrix;
            break;
        case GateKind::MEASURE:
        case GateKind::RESET:
            throw std::invalid_argument("measurements and resets have no matrix");
        default: {
            const auto a = matrix1(op.kind, p0, p1, p2, op.dagger());
            // Returns directly because matrix1 has already applied the dagger; passing through the
            // block below would undo it.
            return {a.begin(), a.end()};
        }
    }
    if (op.dagger()) {
        std::vector<cplx> t(dim * dim);
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j) t[i * dim + j] = std::conj(m[j * dim + i]);
        return t;
    }
    return m;
}

// ---------------------------------------------------------------- Circuit

void Circuit::push(Op op) {
    // Circuit-wide controls are not yet part of the op, so the clash has to be looked for here.
    // The check comes first and leaves the circuit untouched on failure.
    for (const auto& c : controls_)
        if (contains(op.targets(), c))
            throw std::invalid_argument("circuit control " + qubit_label(c.addr) + " is a target of " + gate_name(op.kind));
    addr_bound_ = std::max(addr_bound_, bound_of(op));
    grow_for_one(ops_);
    ops_.push_back(std::move(op));
}

void Circuit::insert_gate(const Op& op) {
    if (!op.is_gate()) throw TypeError("a circuit holds gates only; use a program for Measure and Reset");
    push(op);
}

void Circuit::insert_circuit(const Circuit& other) {
    // Appending to ops_ can move its storage while the loop below walks it, so inserting a circuit
    // into itself goes through a copy.
    if (&other == this) {
        const Circuit copy = other;
        insert_circuit(copy);
        return;
    }
    grow_for(ops_, other.ops_.size());
    // The other circuit's controls apply to its own ops alone, so they are written into each one
    // rather than added to controls_.
    for (const auto& op : other.ops_) push(with_controls(op, other.controls_));
}

// Adds to the existing controls instead of replacing them: calling it with {a} and then {b} leaves
// both. A qubit repeated within one call is an error, while one already present is skipped.
void Circuit::set_control(const std::vector<QubitRef>& qs) {
    check_distinct(qs, "control");
    for (const auto& op : ops_)
        for (const auto& q : qs)
            if (contains(op.targets(), q))
                throw std::invalid_argument("control " + qubit_label(q.addr) + " is a target of " + gate_name(op.kind));
    for (const auto& q : qs) {
        if (!contains(controls_, q)) controls_.push_back(q);
        addr_bound_ = std::max(addr_bound_, q.addr + 1);
    }
}

Circuit Circuit::control(const std::vector<QubitRef>& qs) const {
    Circuit c = *this;
    c.set_control(qs);
    return c;
}

// The inverse of a product is the product of inverses in reverse order. The same qubits and
// controls are involved, so the address bound carries over and the ops bypass push without a new
// check.
Circuit Circuit::dagger() const {
    Circuit c(trainable_);
    c.controls_ = controls_;
    c.addr_bound_ = addr_bound_;
    c.ops_.reserve(ops_.size());
    for (auto it = ops_.rbegin(); it != ops_.rend(); ++it) c.ops_.push_back(dagger_of(*it));
    return c;
}

Circuit Circuit::feed() const {
    Circuit c = *this;
    c.trainable_ = false;
    for (auto& op : c.ops_) op.bind_values();
    return c;
}

std::vector<Op> Circuit::effective_ops() const {
    std::vector<Op> r;
    r.reserve(ops_.size());
    for (const auto& op : ops_) r.push_back(with_controls(op, controls_));
    return r;
}

// Starts from the circuit controls, so they are counted even when there are no ops.
std::vector<QubitRef> Circuit::qubits() const {
    std::vector<QubitRef> qs = controls_;
    for (const auto& op : ops_)
        for (int i = 0; i < op.n_targets() + op.n_controls(); ++i) qs.push_back(op.qubit(i));
    sort_unique(qs);
    return qs;
}

// ---------------------------------------------------------------- Program

void Program::insert_op(const Op& op) {
    addr_bound_ = std::max(addr_bound_, bound_of(op));
    grow_for_one(ops_);
    ops_.push_back(op);
}

void Program::insert_circuit(const Circuit& c) {
    grow_for(ops_, c.raw_ops().size());
    for (const auto& op : c.raw_ops()) ops_.push_back(with_controls(op, c.own_controls()));
    // Uses the circuit's bound rather than that of its ops, which also covers controls of a
    // circuit without ops.
    addr_bound_ = std::max(addr_bound_, c.addr_bound());
}

void Program::insert_program(const Program& p) {
    // A vector's insert must not be given a range from that same vector, so inserting a program
    // into itself uses a copy.
    if (&p == this) {
        const Program copy = p;
        insert_program(copy);
        return;
    }
    ops_.insert(ops_.end(), p.ops_.begin(), p.ops_.end());
    addr_bound_ = std::max(addr_bound_, p.addr_bound_);
}

std::vector<QubitRef> Program::qubits() const {
    std::vector<QubitRef> qs;
    for (const auto& op : ops_)
        for (int i = 0; i < op.n_targets() + op.n_controls(); ++i) qs.push_back(op.qubit(i));
    sort_unique(qs);
    return qs;
}

std::vector<CBitRef> Program::cbits() const {
    std::vector<CBitRef> cs;
    // A bit written by several measurements is listed once.
    for (const auto& op : ops_)
        if (op.kind == GateKind::MEASURE && std::find(cs.begin(), cs.end(), op.cbit()) == cs.end()) cs.push_back(op.cbit());
    std::sort(cs.begin(), cs.end(), [](const CBitRef& a, const CBitRef& b) {
        if (a.addr != b.addr) return a.addr < b.addr;
        return a.machine < b.machine;
    });
    return cs;
}

// Copies what the view points to, so the snapshot stays valid after the viewed containers change.
// The ops pointer must be set; a null extra_controls leaves extra as constructed.
OpsSnapshot snapshot(const OpsView& v) {
    OpsSnapshot s;
    s.ops = *v.ops;
    if (v.extra_controls) s.extra = *v.extra_controls;
    return s;
}

// ---------------------------------------------------------------- text form

std::string format_double(double v) {
    char buf[64];
    for (int p = 1; p <= 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*g", p, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

// Writes name or block label, parameters, dagger mark, qubits and extra controls. A CNOT from q[0]
// to q[1] under circuit control q[2] reads "CNOT q[0], q[1] ctrl q[2]".
std::string op_text(const Op& op, const std::vector<QubitRef>* extra) {
    std::string s;
    if (op.kind == GateKind::MEASURE)
        return "MEASURE " + qubit_label(op.addr(0)) + " -> " + cbit_label(op.cbit().addr);
    if (op.kind == GateKind::RESET) return "RESET " + qubit_label(op.addr(0));
    if (const DenseBlock* b = op.block()) {
        s = b->label;
    } else {
        s = gate_name(op.kind);
        if (op.nparams() > 0) {
            s += '(';
            for (int i = 0; i < op.nparams(); ++i) {
                if (i) s += ", ";
                if (op.var(i)) s += "var=";
                s += format_double(op.param(i));
            }
            s += ')';
        }
    }
    if (op.dagger()) s += ".dag";
    std::size_t first_ctrl = 0;
    s += ' ';
    if (op.kind == GateKind::CNOT || op.kind == GateKind::CZ) {
        // The first control of these two gates is part of their usual notation, so it precedes the
        // target and is skipped in the ctrl list. This relies on a control being present, as
        // make_gate2 ensures.
        s += qubit_label(op.controls()[0].addr) + ", ";
        first_ctrl = 1;
    }
    for (int i = 0; i < op.n_targets(); ++i) {
        if (i) s += ", ";
        s += qubit_label(op.addr(i));
    }
    std::vector<QubitRef> ctrls(op.controls().begin() + static_cast<std::ptrdiff_t>(first_ctrl), op.controls().end());
    if (extra)
        for (const auto& c : *extra)
            if (!contains(op.controls(), c)) ctrls.push_back(c);
    if (!ctrls.empty()) {
        s += " ctrl ";
        for (std::size_t i = 0; i < ctrls.size(); ++i) {
            if (i) s += ", ";
            s += qubit_label(ctrls[i].addr);
        }
    }
    return s;
}

std::string circuit_header(const char* header, const OpsView& v) {
    // A qubit used by several ops, or both by an op and as an extra control, counts once after
    // sort_unique.
    std::vector<QubitRef> qs = v.extra_controls ? *v.extra_controls : std::vector<QubitRef>{};
    for (const auto& op : *v.ops)
        for (int i = 0; i < op.n_targets() + op.n_controls(); ++i) qs.push_back(op.qubit(i));
    sort_unique(qs);
    return std::string(header) + ": " + std::to_string(qs.size()) + " qubits, " + std::to_string(v.ops->size()) +
           " operations";
}

std::string circuit_text(const char* header, const OpsView& v) {
    std::string s = circuit_header(header, v);
    for (const auto& op : *v.ops) {
        // The newline goes before each op, so the text does not end with one.
        s += '\n';
        s += op_text(op, v.extra_controls);
    }
    return s;
}

}  // namespace lattira
