#pragma once
// Gate construction, circuits (gates only, with their own control set) and programs (gates, measurements, resets).
#include <string>
#include <vector>

#include "lattira/types.hpp"

namespace lattira {

// Named gates. Angles must be finite; a two-qubit gate refuses the same qubit twice.
Op make_gate1(GateKind k, const QubitRef& q, std::array<Param, 3> params = {});
Op make_gate2(GateKind k, const QubitRef& a, const QubitRef& b, const Param& angle = {});
Op make_measure(const QubitRef& q, const CBitRef& c);
Op make_reset(const QubitRef& q);
Op make_dense(std::shared_ptr<const DenseBlock> block, const std::vector<QubitRef>& targets);

// Adds controls by set union (order kept). A control equal to a target raises invalid_argument.
void add_controls(Op& op, const std::vector<QubitRef>& ctrls);
Op with_controls(const Op& op, const std::vector<QubitRef>& ctrls);
Op dagger_of(const Op& op);

// Target unitary (dagger applied, controls excluded), rows/columns indexed over the targets (first = bit 0).
std::vector<cplx> op_matrix(const Op& op);
// The same with the parameters given (a run passes the values it read once for the whole run).
std::vector<cplx> op_matrix(const Op& op, const std::array<double, 3>& params);
// 2x2 matrix of a single-target named gate, dagger applied.
std::array<cplx, 4> matrix1(GateKind k, double p0, double p1, double p2, bool dagger);
// The same, written into `out` (runs fill their scratch operation in place).
void matrix1(GateKind k, double p0, double p1, double p2, bool dagger, std::array<cplx, 4>& out);

// Rejects a qubit set with repeats.
void check_distinct(const std::vector<QubitRef>& qs, const char* what);

class Circuit {
public:
    Circuit() = default;
    explicit Circuit(bool trainable) : trainable_(trainable) {}

    void insert_gate(const Op& op);
    void insert_circuit(const Circuit& other);
    void set_control(const std::vector<QubitRef>& qs);
    Circuit control(const std::vector<QubitRef>& qs) const;
    Circuit dagger() const;
    Circuit feed() const;  // variable-bound parameters replaced by their values
    std::vector<Op> effective_ops() const;
    std::vector<QubitRef> qubits() const;

    const std::vector<Op>& raw_ops() const { return ops_; }
    const std::vector<QubitRef>& own_controls() const { return controls_; }
    bool trainable() const { return trainable_; }
    void set_trainable(bool t) { trainable_ = t; }
    std::uint32_t addr_bound() const { return addr_bound_; }

private:
    void push(Op op);
    std::vector<Op> ops_;
    std::vector<QubitRef> controls_;
    bool trainable_ = false;
    std::uint32_t addr_bound_ = 0;  // 1 + largest qubit address seen
};

class Program {
public:
    void insert_op(const Op& op);  // gate, MEASURE or RESET
    void insert_circuit(const Circuit& c);
    void insert_program(const Program& p);
    const std::vector<Op>& ops() const { return ops_; }
    std::vector<QubitRef> qubits() const;
    std::vector<CBitRef> cbits() const;
    std::uint32_t addr_bound() const { return addr_bound_; }

private:
    std::vector<Op> ops_;
    std::uint32_t addr_bound_ = 0;
};

// A read-only view on the operations of a circuit or a program, with the circuit's own controls
// applied on the fly (no copy for runs).
struct OpsView {
    const std::vector<Op>* ops = nullptr;
    const std::vector<QubitRef>* extra_controls = nullptr;
    std::uint32_t addr_bound = 0;

    static OpsView of(const Circuit& c) { return {&c.raw_ops(), &c.own_controls(), c.addr_bound()}; }
    static OpsView of(const Program& p) { return {&p.ops(), nullptr, p.addr_bound()}; }
};

// Owned copy of a view, for runs that release the interpreter lock.
struct OpsSnapshot {
    std::vector<Op> ops;
    std::vector<QubitRef> extra;
    OpsView view() const { return {&ops, &extra, 0}; }
};
OpsSnapshot snapshot(const OpsView& v);

// Text form.
std::string op_text(const Op& op, const std::vector<QubitRef>* extra = nullptr);
std::string circuit_text(const char* header, const OpsView& v);
std::string circuit_header(const char* header, const OpsView& v);
std::string format_double(double v);  // shortest round-trip decimal

}  // namespace lattira
