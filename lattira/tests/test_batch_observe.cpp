/*
 * Checks BatchProgram, which evaluates Pauli observables and their derivatives for many rows of
 * variable values, against references computed by slower routes. Each test boots an engine, takes
 * qubits from it, builds operations whose parameters read shared Var objects, constructs a
 * BatchProgram and runs it on flat arrays. The references are separate observe_mean runs with the
 * variables set, finite differences or shift rules, or the same batch given one row at a time.
 * Values are laid out row by row, results by row then observable, and derivatives by row,
 * observable and then column; a null derivative pointer asks for values only.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "lattira/batch_observe.hpp"
#include "lattira/builders.hpp"
#include "lattira/engine.hpp"

using namespace lattira;

namespace {

// Half of this is the shift of the exact two-point derivative rule used below.
const double kPi = std::acos(-1.0);

// One gate of a random template: every parameter is a constant or one of a pool of variables.
struct TemplateGate {
    GateKind kind;
    // Indices into the qubit list given to build(), not addresses. Targets and controls never
    // overlap, because both are cut from one shuffled order.
    std::vector<int> targets, controls;
    bool dagger = false;
    std::array<int, 3> var{{-1, -1, -1}};  // pool index per parameter, -1 for the constant
    // Drawn for every parameter the gate has, also for those that then become variable; parameters
    // beyond the gate's count stay 0.
    std::array<double, 3> value{};
};

// A gate refers to a variable by its pool index v. With pool 4 and listed 2, variables 0 and 1
// take columns 0 and 1 of each row, while 2 and 3 keep the value stored in their Var through the
// whole batch.
struct Template {
    int n = 0;
    std::vector<TemplateGate> gates;
    std::vector<int> circuit_controls;  // set_control on the whole circuit
    int pool = 0;                       // variables; the first `listed` are rebound per row
    int listed = 0;
};

// Everything is drawn from g in a fixed order, so adding or removing a draw changes this template
// and all later trials. The sequence of mt19937_64 is set by the standard, but the real
// distribution and std::shuffle are left to the library, so a trial number names the same template
// only under the same standard library.
Template random_template(std::mt19937_64& g, int n) {
    static const GateKind kinds[] = {GateKind::RX, GateKind::RY, GateKind::RZ, GateKind::U1, GateKind::U2,
                                     GateKind::U3, GateKind::RXX, GateKind::H, GateKind::CNOT, GateKind::SWAP,
                                     GateKind::CZ, GateKind::S};
    std::uniform_real_distribution<double> ang(-3, 3);
    Template t;
    t.n = n;
    t.pool = 1 + static_cast<int>(g() % 5);
    t.listed = 1 + static_cast<int>(g() % static_cast<unsigned>(t.pool));
    // The circuit-wide control is the last qubit, and gates draw from the `free` qubits below it,
    // so it can't coincide with a gate's own target or control. Requiring n >= 3 leaves at least
    // two free qubits for the two-qubit kinds.
    if (n >= 3 && g() % 4 == 0) t.circuit_controls = {n - 1};
    const int free = n - static_cast<int>(t.circuit_controls.size());
    const int len = 3 + static_cast<int>(g() % 10);
    for (int i = 0; i < len; ++i) {
        TemplateGate s;
        s.kind = kinds[g() % (sizeof kinds / sizeof kinds[0])];
        const int arity = (s.kind == GateKind::RXX || s.kind == GateKind::CNOT || s.kind == GateKind::SWAP ||
                           s.kind == GateKind::CZ) ? 2 : 1;
        // Happens only for n = 1, where a two-qubit kind has no second target. `arity` still
        // describes the kind first drawn, so the target count is worked out again in `a`.
        if (arity > free) s.kind = GateKind::RY;
        const int a = arity > free ? 1 : arity;
        std::vector<int> order(static_cast<std::size_t>(free));
        for (int q = 0; q < free; ++q) order[static_cast<std::size_t>(q)] = q;
        // Targets take the front of the shuffled order and controls the entries right after. With
        // order {2, 0, 3, 1}, two targets and one control, the gate acts on 2 and 0 under control
        // 3.
        std::shuffle(order.begin(), order.end(), g);
        s.targets.assign(order.begin(), order.begin() + a);
        // At most two extra controls, and none once the targets have used up the free qubits.
        const int nc = std::min(free - a, static_cast<int>(g() % 3));
        s.controls.assign(order.begin() + a, order.begin() + a + nc);
        s.dagger = g() % 3 == 0;
        for (int p = 0; p < gate_param_count(s.kind); ++p) {
            s.value[static_cast<std::size_t>(p)] = ang(g);
            // Three parameters in four become variable on average. Several may pick the same
            // index, which makes a shared variable, and an index may go unpicked, which leaves a
            // variable that no gate reads.
            if (g() % 4 != 0) s.var[static_cast<std::size_t>(p)] = static_cast<int>(g() % static_cast<unsigned>(t.pool));
        }
        t.gates.push_back(s);
    }
    return t;
}

// The template as a circuit whose parameter p of gate i reads `vars(i, p)` when it is variable.
template <class VarOf>
Circuit build(const Template& t, const std::vector<QubitRef>& q, VarOf vars) {
    Circuit c;
    for (std::size_t i = 0; i < t.gates.size(); ++i) {
        const TemplateGate& s = t.gates[i];
        std::array<Param, 3> ps{};
        for (int p = 0; p < 3; ++p) {
            ps[static_cast<std::size_t>(p)].value = s.value[static_cast<std::size_t>(p)];
            // `vars` is called only for a variable parameter, so callers may index the pool with
            // its entry without testing for -1.
            if (s.var[static_cast<std::size_t>(p)] >= 0) ps[static_cast<std::size_t>(p)].var = vars(i, p);
        }
        // Two-target gates pass on only the first parameter; one-target gates pass on all three.
        Op op = s.targets.size() == 2 ? make_gate2(s.kind, q[static_cast<std::size_t>(s.targets[0])],
                                                   q[static_cast<std::size_t>(s.targets[1])], ps[0])
                                      : make_gate1(s.kind, q[static_cast<std::size_t>(s.targets[0])], ps);
        std::vector<QubitRef> ctrls;
        for (int x : s.controls) ctrls.push_back(q[static_cast<std::size_t>(x)]);
        add_controls(op, ctrls);
        // The inverse is taken of the gate with its controls attached, which equals the inverse
        // gate under the same controls.
        if (s.dagger) op = dagger_of(op);
        c.insert_gate(op);
    }
    std::vector<QubitRef> cc;
    for (int x : t.circuit_controls) cc.push_back(q[static_cast<std::size_t>(x)]);
    if (!cc.empty()) c.set_control(cc);
    return c;
}

// A sum of one to three Pauli strings. Each qubit is left out with probability one half, so a term
// may have no factors at all; it is then the identity and adds its coefficient to the mean.
std::vector<PauliTerm> random_hamiltonian(std::mt19937_64& g, int n) {
    std::vector<PauliTerm> h;
    const int terms = 1 + static_cast<int>(g() % 3);
    for (int i = 0; i < terms; ++i) {
        PauliTerm t;
        for (int q = 0; q < n; ++q)
            if (g() % 2) t.factors.emplace_back(static_cast<std::uint32_t>(q), "XYZ"[g() % 3]);
        t.coef = std::uniform_real_distribution<double>(-2, 2)(g);
        h.push_back(t);
    }
    return h;
}

// An engine must be booted before qubits can be taken from it. Each call gives a new one, so
// trials share no qubits or state.
std::shared_ptr<Engine> booted_cpu() {
    auto e = std::make_shared<CpuEngine>();
    e->boot();
    return e;
}

Param bound(const std::shared_ptr<Var>& v) {
    Param p;
    p.var = v;
    return p;
}

}  // namespace

// Random templates on 1 to 6 qubits with controls, daggers, shared and unlisted variables: every row equals a
// separate run with the variables set, and every derivative the sum over the variable's occurrences of the
// shift rule (uncontrolled rotations, exact) or of central differences (controlled ones).
TEST(BatchObserve, RandomTemplatesMatchOneAtATimeRunsAndShiftRules) {
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> ang(-3, 3);
    for (int trial = 0; trial < 120; ++trial) {
        // Sizes 1 to 6 come round 20 times each in the 120 trials.
        const int n = 1 + trial % 6;
        const auto e = booted_cpu();
        const auto q = e->take_qubits(n);
        const Template t = random_template(g, n);
        std::vector<std::shared_ptr<Var>> pool;
        // Unlisted variables keep this starting value for the whole trial; for listed ones the
        // rows supply the values.
        for (int i = 0; i < t.pool; ++i) pool.push_back(std::make_shared<Var>(ang(g)));
        const Circuit batch_circ = build(t, q, [&](std::size_t i, int p) {
            return pool[static_cast<std::size_t>(t.gates[i].var[static_cast<std::size_t>(p)])];
        });
        // The reference gives every occurrence its own variable.
        std::vector<std::array<std::shared_ptr<Var>, 3>> own(t.gates.size());
        // The two-point shift rule holds for one rotation at a time. Shifting a shared variable
        // would move all its gates together, so each occurrence gets a handle of its own and the
        // results are summed.
        for (auto& a : own)
            for (auto& v : a) v = std::make_shared<Var>(0.0);
        const Circuit ref_circ = build(t, q, [&](std::size_t i, int p) { return own[i][static_cast<std::size_t>(p)]; });
        Program ref_prog;
        ref_prog.insert_circuit(ref_circ);

        const std::vector<std::vector<PauliTerm>> hams = {random_hamiltonian(g, n), random_hamiltonian(g, n)};
        const std::vector<std::shared_ptr<Var>> listed(pool.begin(), pool.begin() + t.listed);
        // derivatives for a shuffled subset of the listed variables
        std::vector<int> wanted;
        for (int j = 0; j < t.listed; ++j)
            if (g() % 3) wanted.push_back(j);
        // Derivative columns follow the order of this list, not that of `listed`: with wanted =
        // {2, 0}, column 0 belongs to variable 2.
        std::shuffle(wanted.begin(), wanted.end(), g);
        std::vector<std::shared_ptr<Var>> grad_vars;
        for (int j : wanted) grad_vars.push_back(pool[static_cast<std::size_t>(j)]);
        // Trial parity also fixes the parity of n, so odd sizes are passed as programs and even
        // sizes as circuits, whose circuit-wide control reaches the batch through the view.
        const bool as_program = trial % 2 == 0;
        Program batch_prog;
        batch_prog.insert_circuit(batch_circ);
        // A view points at operations held elsewhere, so the program and the circuit are named
        // objects that outlive it.
        const OpsView view = as_program ? OpsView::of(batch_prog) : OpsView::of(batch_circ);
        const BatchProgram batch(*e, view, hams, q, listed, grad_vars);

        // Rows, listed variables, observables and derivative columns. With T = 2 and D = 2, the
        // derivative for row 1, observable 1, column 0 sits at (1 * 2 + 1) * 2 + 0 = 6.
        const std::size_t R = 3, K = listed.size(), T = hams.size(), D = wanted.size();
        std::vector<double> values(R * K);
        for (auto& v : values) v = ang(g);
        std::vector<double> out(R * T), grad(R * T * D);
        batch.run(values.data(), R, out.data(), grad.data());
        std::vector<double> out_only(R * T);
        // Running without derivatives must give the same means as running with them.
        batch.run(values.data(), R, out_only.data(), nullptr);

        for (std::size_t r = 0; r < R; ++r) {
            // Copies row r into the reference: every occurrence of a listed variable gets that
            // variable's column, and every occurrence of an unlisted one gets the pool's fixed
            // value.
            auto set_row = [&] {
                for (std::size_t i = 0; i < t.gates.size(); ++i)
                    for (int p = 0; p < 3; ++p) {
                        const int v = t.gates[i].var[static_cast<std::size_t>(p)];
                        if (v < 0) continue;
                        own[i][static_cast<std::size_t>(p)]->set(
                            v < t.listed ? values[r * K + static_cast<std::size_t>(v)] : pool[static_cast<std::size_t>(v)]->get());
                    }
            };
            set_row();
            for (std::size_t h = 0; h < T; ++h) {
                const double want = e->observe_mean(OpsView::of(ref_prog), hams[h], q);
                EXPECT_NEAR(out[r * T + h], want, 1e-12) << "trial " << trial;
                EXPECT_NEAR(out_only[r * T + h], want, 1e-12) << "trial " << trial;
            }
            // Has a column for every listed variable, wanted or not, so occurrences can be summed
            // before columns are picked. A variable that no gate reads keeps 0, which is also its
            // true derivative.
            std::vector<double> want(T * K, 0.0);
            for (std::size_t i = 0; i < t.gates.size(); ++i) {
                const TemplateGate& s = t.gates[i];
                // Under a control, the mean also varies with half the angle, so a shift of pi/2 is
                // no longer exact and small differences are used instead.
                const bool controlled = !s.controls.empty() || !t.circuit_controls.empty();
                for (int p = 0; p < 3; ++p) {
                    const int v = s.var[static_cast<std::size_t>(p)];
                    if (v < 0 || v >= t.listed) continue;
                    Var& x = *own[i][static_cast<std::size_t>(p)];
                    // For central differences, a step of 1e-6 leaves a truncation error near 1e-12
                    // and a rounding error near 1e-10, both well below the 1e-8 tolerance.
                    const double x0 = x.get(), h = controlled ? 1e-6 : kPi / 2;
                    for (std::size_t o = 0; o < T; ++o) {
                        x.set(x0 + h);
                        const double fp = e->observe_mean(OpsView::of(ref_prog), hams[o], q);
                        x.set(x0 - h);
                        const double fm = e->observe_mean(OpsView::of(ref_prog), hams[o], q);
                        // Put back before the next observable or occurrence; otherwise later
                        // differences would be taken around a shifted point.
                        x.set(x0);
                        // The shift rule divides by 2, not by 2h: for a mean of sin(x) at 0 it
                        // gives (1 - (-1)) / 2 = 1, the exact slope.
                        want[o * K + static_cast<std::size_t>(v)] += controlled ? (fp - fm) / (2 * h) : (fp - fm) / 2;
                    }
                }
            }
            for (std::size_t o = 0; o < T; ++o)
                for (std::size_t d = 0; d < D; ++d)
                    EXPECT_NEAR(grad[(r * T + o) * D + d], want[o * K + static_cast<std::size_t>(wanted[d])], 1e-8)
                        << "trial " << trial << " observable " << o << " column " << d;
        }
    }
}

TEST(BatchObserve, SharedVariableSumsItsOccurrences) {
    const auto e = booted_cpu();
    const auto q = e->take_qubits(2);
    const auto v = std::make_shared<Var>(0.0);
    const Param p = bound(v);
    Program prog;
    // One variable fills all three angles of U3 and the angle of RXX, so its derivative is a sum
    // of four contributions.
    prog.insert_op(make_gate1(GateKind::U3, q[0], {p, p, p}));
    prog.insert_op(make_gate2(GateKind::RXX, q[0], q[1], p));
    const std::vector<std::vector<PauliTerm>> hams = {{PauliTerm{{{0, 'Z'}, {1, 'Y'}}, 1.5}}};
    // No separate list of derivative variables is given, and one derivative column is still
    // expected, for the listed v.
    const BatchProgram batch(*e, OpsView::of(prog), hams, q, {v});
    const double x = 0.7;
    double out = 0, grad = 0;
    batch.run(&x, 1, &out, &grad);
    // central differences of high order, as an independent check of the summed derivative
    const double h = 1e-3;
    double f[4];
    // The four points of the fourth-order formula, in the order its weights 1, -8, 8, -1 expect.
    // For f(x) = x the weighted sum is -2h + 8h + 8h - 2h = 12h, which divided by 12h gives slope
    // 1.
    const double shifts[4] = {-2 * h, -h, h, 2 * h};
    for (int i = 0; i < 4; ++i) {
        const double y = x + shifts[i];
        batch.run(&y, 1, &f[i], nullptr);
    }
    EXPECT_NEAR(grad, (f[0] - 8 * f[1] + 8 * f[2] - f[3]) / (12 * h), 1e-10);
}

TEST(BatchObserve, EverythingIsCheckedBeforeAnyRow) {
    const auto e = booted_cpu();
    const auto q = e->take_qubits(2);
    const auto v = std::make_shared<Var>(0.0);
    Program good;
    good.insert_op(make_gate1(GateKind::RY, q[0], {bound(v)}));
    const std::vector<std::vector<PauliTerm>> z0 = {{PauliTerm{{{0, 'Z'}}, 1.0}}};

    // Each rejected program starts as a copy of the valid one, so the added operation is the only
    // difference.
    Program measured = good;
    const auto c = e->take_cbits(1);
    measured.insert_op(make_measure(q[0], c[0]));
    EXPECT_THROW((void)BatchProgram(*e, OpsView::of(measured), z0, q, {v}), std::invalid_argument);
    Program reset = good;
    reset.insert_op(make_reset(q[1]));
    EXPECT_THROW((void)BatchProgram(*e, OpsView::of(reset), z0, q, {v}), std::invalid_argument);
    // In turn: a variable listed twice, a derivative asked for an unlisted variable, the same
    // derivative asked twice, a factor on index 2 of two qubits, an unknown Pauli letter, and a
    // qubit given twice.
    EXPECT_THROW((void)BatchProgram(*e, OpsView::of(good), z0, q, {v, v}), std::invalid_argument);
    const auto stranger = std::make_shared<Var>(0.0);
    EXPECT_THROW((void)BatchProgram(*e, OpsView::of(good), z0, q, {v}, {stranger}), std::invalid_argument);
    EXPECT_THROW((void)BatchProgram(*e, OpsView::of(good), z0, q, {v}, {v, v}), std::invalid_argument);
    EXPECT_THROW((void)BatchProgram(*e, OpsView::of(good), {{PauliTerm{{{2, 'Z'}}, 1.0}}}, q, {v}), std::invalid_argument);
    EXPECT_THROW((void)BatchProgram(*e, OpsView::of(good), {{PauliTerm{{{0, 'Q'}}, 1.0}}}, q, {v}), std::invalid_argument);
    EXPECT_THROW((void)BatchProgram(*e, OpsView::of(good), z0, {q[0], q[0]}, {v}), std::invalid_argument);

    // This engine is booted and has two qubits of its own; the mismatch is that the program acts
    // on qubits taken from the first engine.
    const auto other = booted_cpu();
    const auto oq = other->take_qubits(2);
    EXPECT_THROW((void)BatchProgram(*other, OpsView::of(good), z0, oq, {v}), std::invalid_argument);
    auto noisy = std::make_shared<NoiseEngine>();
    noisy->boot();
    EXPECT_THROW((void)BatchProgram(*noisy, OpsView::of(good), z0, {}, {v}), std::invalid_argument);

    const BatchProgram batch(*e, OpsView::of(good), z0, q, {v});
    // Row 0 is valid and row 1 is not. The mean of Z lies between -1 and 1, so an untouched -7
    // proves that all rows are checked before the first result is written.
    const double bad[2] = {0.1, std::nan("")};
    double out[2] = {-7, -7};
    EXPECT_THROW(batch.run(bad, 2, out, nullptr), std::invalid_argument);
    EXPECT_EQ(out[0], -7);  // nothing ran

    // Kept last, because the checks above need a running engine. A released engine is an error of
    // state, hence runtime_error instead of invalid_argument.
    e->release();
    EXPECT_THROW((void)BatchProgram(*e, OpsView::of(good), z0, q, {v}), std::runtime_error);
}

TEST(BatchObserve, ManyRowsGiveTheSameAsSmallBatches) {
    const auto e = booted_cpu();
    const auto q = e->take_qubits(3);
    std::vector<std::shared_ptr<Var>> vs;
    Program prog;
    for (int i = 0; i < 3; ++i) {
        vs.push_back(std::make_shared<Var>(0.0));
        prog.insert_op(make_gate1(GateKind::RX, q[static_cast<std::size_t>(i)], {bound(vs.back())}));
        // The CNOTs close a ring: for i = 2 the target is qubit 0.
        prog.insert_op(make_gate2(GateKind::CNOT, q[static_cast<std::size_t>(i)], q[static_cast<std::size_t>((i + 1) % 3)]));
    }
    const std::vector<std::vector<PauliTerm>> hams = {{PauliTerm{{{0, 'Z'}, {2, 'X'}}, 1.0}}};
    const BatchProgram batch(*e, OpsView::of(prog), hams, q, vs);
    const std::size_t R = 5000;
    std::vector<double> values(R * 3), out(R), grad(R * 3);
    std::mt19937_64 g(3);
    for (auto& x : values) x = std::uniform_real_distribution<double>(-3, 3)(g);
    batch.run(values.data(), R, out.data(), grad.data());
    // Samples rows 0, 997, 1994, 2991, 3988 and 4985, spread over the whole batch.
    for (std::size_t r = 0; r < R; r += 997) {
        double o1 = 0, g1[3];
        batch.run(values.data() + r * 3, 1, &o1, g1);
        // Exact equality, with no tolerance: a row's result must not depend on how many rows run
        // with it or how they are divided up.
        EXPECT_EQ(out[r], o1);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(grad[r * 3 + static_cast<std::size_t>(j)], g1[j]);
    }
}

// Rows drawn from a few value sets, so that kernels repeat, cycle and change only in later gates: every row
// equals the same row evaluated alone.
TEST(BatchObserve, RepeatedAndCyclingRowsMatchRowsEvaluatedAlone) {
    const auto e = booted_cpu();
    const auto q = e->take_qubits(4);
    std::vector<std::shared_ptr<Var>> enc, w;
    Program prog;
    for (std::size_t i = 0; i < 4; ++i) {
        enc.push_back(std::make_shared<Var>(0.0));
        enc.push_back(std::make_shared<Var>(0.0));
        prog.insert_op(make_gate1(GateKind::RY, q[i], {bound(enc[2 * i])}));
        prog.insert_op(make_gate1(GateKind::RZ, q[i], {bound(enc[2 * i + 1])}));
    }
    for (std::size_t i = 0; i < 4; ++i) prog.insert_op(make_gate2(GateKind::CNOT, q[i], q[(i + 1) % 4]));
    for (std::size_t i = 0; i < 4; ++i) {
        for (int k = 0; k < 3; ++k) w.push_back(std::make_shared<Var>(0.0));
        prog.insert_op(make_gate1(GateKind::U3, q[i], {bound(w[3 * i]), bound(w[3 * i + 1]), bound(w[3 * i + 2])}));
    }
    // Encodings first, then weights: columns 0 to 7 and 8 to 19. The rows built below append their
    // two parts in this same order.
    std::vector<std::shared_ptr<Var>> all = enc;
    all.insert(all.end(), w.begin(), w.end());
    const std::vector<std::vector<PauliTerm>> hams = {{PauliTerm{{{0, 'Z'}, {1, 'Z'}, {2, 'Z'}, {3, 'Z'}}, 1.0}}};
    // Derivatives are asked only for the 12 weights, which sit in the gates after the CNOT ring.
    const BatchProgram batch(*e, OpsView::of(prog), hams, q, all, w);

    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> ang(-3, 3);
    std::vector<std::vector<double>> encs(3, std::vector<double>(8)), kernels(11, std::vector<double>(12));
    for (auto& v : encs) for (auto& x : v) x = ang(g);
    for (auto& v : kernels) for (auto& x : v) x = ang(g);
    const std::size_t R = 400, K = all.size(), D = w.size();
    std::vector<double> values;
    for (std::size_t r = 0; r < R; ++r) {
        // Rows 0 to 6 use encoding set 0, rows 7 to 13 set 1, rows 14 to 20 set 2, and row 21
        // starts again at set 0.
        const auto& a = encs[(r / 7) % encs.size()];                       // runs of equal encodings
        // Within a run of equal encodings the weights go 0, 1, 2, 3, 0, so rows 0 and 4 are fully
        // equal while neighbours differ only in the last gates. From row 200 on, the set is drawn
        // at random from all 11.
        const auto& b = kernels[r < 200 ? r % 4 : g() % kernels.size()];  // cycling, then random kernels
        values.insert(values.end(), a.begin(), a.end());
        values.insert(values.end(), b.begin(), b.end());
    }
    std::vector<double> out(R), grad(R * D);
    batch.run(values.data(), R, out.data(), grad.data());
    for (std::size_t r = 0; r < R; ++r) {
        double o1 = 0;
        std::vector<double> g1(D);
        // A batch of one row has no neighbour whose work it could reuse, which makes it the
        // reference.
        batch.run(values.data() + r * K, 1, &o1, g1.data());
        EXPECT_NEAR(out[r], o1, 1e-14) << "row " << r;
        for (std::size_t j = 0; j < D; ++j) EXPECT_NEAR(grad[r * D + j], g1[j], 1e-14) << "row " << r;
    }
}

// Rows longer than a poll's worth of work run side by side in steps: each row still equals a separate run with
// the variables set, repeated prefixes included, and its derivatives central differences.
TEST(BatchObserve, LongRowsRunInStepsAndMatchOneAtATimeRuns) {
    const auto e = booted_cpu();
    // A state has 2^14 = 16384 amplitudes and a row 4 * (14 + 14 + 13) = 164 gates, so one row
    // covers about 2.7 million amplitudes before any observable or derivative.
    const std::size_t n = 14;
    const auto q = e->take_qubits(static_cast<std::int64_t>(n));
    std::vector<std::shared_ptr<Var>> vs;
    Program prog;
    for (int layer = 0; layer < 4; ++layer) {
        for (std::size_t i = 0; i < n; ++i) {
            vs.push_back(std::make_shared<Var>(0.0));
            prog.insert_op(make_gate1(GateKind::RY, q[i], {bound(vs.back())}));
            prog.insert_op(make_gate1(GateKind::RZ, q[i], {Param{0.1 * static_cast<double>(i + 1), nullptr}}));
        }
        for (std::size_t i = 0; i + 1 < n; ++i) prog.insert_op(make_gate2(GateKind::CNOT, q[i], q[i + 1]));
    }
    const std::vector<std::vector<PauliTerm>> hams = {{PauliTerm{{{0, 'Z'}, {13, 'X'}}, 1.0}},
                                                      {PauliTerm{{{5, 'Y'}}, 0.5}, PauliTerm{{{7, 'Z'}}, -1.0}}};
    // These angles belong to the first layer, so their derivatives depend on nearly the whole
    // circuit after them.
    const std::vector<std::shared_ptr<Var>> wanted(vs.begin(), vs.begin() + 3);
    const BatchProgram batch(*e, OpsView::of(prog), hams, q, vs, wanted);
    const std::size_t R = 6, K = vs.size(), T = hams.size(), D = wanted.size();
    std::mt19937_64 g(9);
    std::uniform_real_distribution<double> ang(-3, 3);
    std::vector<double> values(R * K);
    for (auto& x : values) x = ang(g);
    // The first 3 * 14 = 42 of a row's 56 values are copied, leaving 14 of its own for the final
    // layer. Rows 3 to 5 share nothing with row 0.
    for (std::size_t r = 1; r < 3; ++r)  // rows 1 and 2 change only the last layer of row 0
        std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(3 * n), values.begin() + static_cast<std::ptrdiff_t>(r * K));
    std::vector<double> out(R * T), grad(R * T * D), out_only(R * T);
    batch.run(values.data(), R, out.data(), grad.data());
    batch.run(values.data(), R, out_only.data(), nullptr);
    for (std::size_t r = 0; r < R; ++r) {
        // The reference runs read the variables themselves, so they must hold row r before
        // observe_mean is called.
        for (std::size_t j = 0; j < K; ++j) vs[j]->set(values[r * K + j]);
        for (std::size_t t = 0; t < T; ++t) EXPECT_NEAR(out_only[r * T + t], out[r * T + t], 1e-14) << "row " << r;
        for (std::size_t t = 0; t < T; ++t) {
            EXPECT_NEAR(out[r * T + t], e->observe_mean(OpsView::of(prog), hams[t], q), 1e-12) << "row " << r;
            // Only rows 0 and 3 are differenced, one with a repeated prefix and one without, since
            // each such row costs 2 * 2 * 3 = 12 more full runs.
            if (r % 3) continue;
            for (std::size_t d = 0; d < D; ++d) {
                const double x0 = vs[d]->get(), h = 1e-6;
                vs[d]->set(x0 + h);
                const double fp = e->observe_mean(OpsView::of(prog), hams[t], q);
                vs[d]->set(x0 - h);
                const double fm = e->observe_mean(OpsView::of(prog), hams[t], q);
                // Restored before the next column and before the next observable's mean, which
                // both expect the unshifted row.
                vs[d]->set(x0);
                EXPECT_NEAR(grad[(r * T + t) * D + d], (fp - fm) / (2 * h), 1e-7) << "row " << r << " column " << d;
            }
        }
    }
}
