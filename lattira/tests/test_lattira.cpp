/*
 * Checks the gate kernels against slow, independent calculations, then the engine's lifecycle,
 * locking, fork and interrupt behaviour, and finally seeded sampling, noise and the copying of
 * operations. A typical engine test boots a fresh machine, takes qubit handles from it, builds a
 * circuit on those handles and reads back probabilities or amplitudes. The locking tests run code
 * inside the `visit_state` callback, because the machine is held for as long as that callback
 * runs. Forked children report through exit status bits that the parent collects. The interrupt
 * check is shared by the whole process, so tests that install one remove it again.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "lattira/batch_observe.hpp"
#include "lattira/builders.hpp"
#include "lattira/engine.hpp"
#include "lattira/interrupt.hpp"
#include "lattira/kernels.hpp"
#include "lattira/parallel.hpp"
#include "lattira/random.hpp"

using namespace lattira;

namespace {

// Kinds other than Cpu and Noise fall through to `Nimbrex`, which is how the lifecycle test gets
// its Remote machine.
std::shared_ptr<Engine> booted(EngineKind k = EngineKind::Cpu) {
    std::shared_ptr<Engine> e;
    if (k == EngineKind::Cpu) e = std::make_shared<CpuEngine>();
    else if (k == EngineKind::Noise) e = std::make_shared<NoiseEngine>();
    else e = std::make_shared<Nimbrex>();
    e->boot();
    return e;
}

// A parameter with a fixed value; the Ops test builds the other sort, which reads its value
// through `var`.
Param angle(double v) {
    Param p;
    p.value = v;
    return p;
}

// Dense reference: applies `u` (dim 2^targets) on `targets` when all `controls` are 1.
std::vector<cplx> apply_dense(const std::vector<cplx>& psi, int n, const std::vector<cplx>& u, const std::vector<int>& t,
                              const std::vector<int>& c) {
    const std::size_t N = std::size_t{1} << n, D = std::size_t{1} << t.size();
    // Starts at zero because the loop scatters: several input indices add into the same output
    // amplitude.
    std::vector<cplx> out(N, 0.0);
    std::size_t cm = 0, tm = 0;
    // Without controls `cm` stays 0, the test `(i & cm) != cm` is then false for every index, and
    // the matrix acts on the whole state.
    for (int x : c) cm |= std::size_t{1} << x;
    for (int x : t) tm |= std::size_t{1} << x;
    for (std::size_t i = 0; i < N; ++i) {
        if ((i & cm) != cm) {
            out[i] += psi[i];
            continue;
        }
        // Gathers the target bits of `i` into a column number, with t[0] as the lowest bit. With t
        // = {2, 0} and i = 0b100, bit 2 lands in position 0 and bit 0 in position 1, so sub = 1.
        std::size_t sub = 0;
        for (std::size_t j = 0; j < t.size(); ++j) sub |= ((i >> t[j]) & 1) << j;
        // Spreads each row number back over the target positions. Continuing with t = {2, 0} and i
        // = 0b100, k starts at 0, and s2 = 2 sets bit t[1] = 0, so out[1] receives u[2 * 4 + 1] *
        // psi[4]: rows are outputs, columns are inputs.
        for (std::size_t s2 = 0; s2 < D; ++s2) {
            std::size_t k = i & ~tm;
            for (std::size_t j = 0; j < t.size(); ++j) k |= ((s2 >> j) & 1) << t[j];
            out[k] += u[s2 * D + sub] * psi[i];
        }
    }
    return out;
}

}  // namespace

// Each trial draws a register size, an operation, some controls and perhaps a dagger, then
// compares the engine with `apply_dense`. The fixed seed makes a failing trial come back on the
// next run of the same build.
TEST(Kernels, EveryClassMatchesDenseReferenceWithControls) {
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> ang(-3, 3);
    for (int trial = 0; trial < 200; ++trial) {
        // Gives 2 to 6 qubits; two is the minimum because the two-target kinds read perm[1].
        const int n = 2 + static_cast<int>(g() % 5);
        auto e = booted();
        const auto q = e->take_qubits(n);
        std::vector<int> perm(n);
        for (int i = 0; i < n; ++i) perm[i] = i;
        // Targets come from the front of the shuffled list and controls from the rest, so they
        // never overlap, yet appear in any order and at any distance.
        std::shuffle(perm.begin(), perm.end(), g);
        Op op;
        const int kind = static_cast<int>(g() % 6);
        if (kind == 0) op = make_gate1(GateKind::U3, q[perm[0]], {angle(ang(g)), angle(ang(g)), angle(ang(g))});
        else if (kind == 1) op = make_gate1(GateKind::RZ, q[perm[0]], {angle(ang(g))});
        else if (kind == 2) op = make_gate1(GateKind::Y, q[perm[0]]);
        else if (kind == 3) op = make_gate2(GateKind::SWAP, q[perm[0]], q[perm[1]]);
        else if (kind == 4) op = make_gate2(GateKind::RXX, q[perm[0]], q[perm[1]], angle(ang(g)));
        else op = amplitude_prep({q[perm[0]], q[perm[1]]}, {ang(g), ang(g), ang(g)}).raw_ops()[0];
        const std::size_t nt = op.targets().size();
        std::vector<QubitRef> ctrls;
        // Adds controls until the first even draw or until the qubits run out, so about half of
        // the trials have none whenever a spare qubit exists.
        for (std::size_t i = nt; i < static_cast<std::size_t>(n) && g() % 2; ++i) ctrls.push_back(q[perm[i]]);
        add_controls(op, ctrls);
        if (g() % 2) op = dagger_of(op);

        // The random RY angles make the amplitudes unequal. On the uniform state from the Hadamard
        // layer alone, a SWAP would change nothing and a kernel that did no work would pass.
        Circuit prep = hadamard_layer(q);
        for (int i = 0; i < n; ++i) prep.insert_gate(make_gate1(GateKind::RY, q[i], {angle(ang(g))}));
        e->run_once(OpsView::of(prep));
        const auto before = e->read_state();
        // The preparation is repeated in the second circuit because a run starts over instead of
        // continuing from the state the previous run left.
        Circuit both = prep;
        both.insert_gate(op);
        e->run_once(OpsView::of(both));
        const auto after = e->read_state();

        // Qubit addresses serve directly as bit positions in the state index, which fits here
        // because the machine is new and these are its first qubits.
        std::vector<int> t, c;
        for (const auto& x : op.targets()) t.push_back(static_cast<int>(x.addr));
        for (const auto& x : op.controls()) c.push_back(static_cast<int>(x.addr));
        const auto expected = apply_dense(before, n, op_matrix(op), t, c);
        // Compares complex amplitudes rather than probabilities, so a wrong phase fails too, even
        // a global one.
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(std::abs(after[i] - expected[i]), 0.0, 1e-12);
    }
}

// Feeds in each basis state x, with q[0] as its lowest bit, and compares the output with column x
// of the transform matrix. The output is expected in natural order, not bit-reversed.
TEST(Kernels, QftIsTheDiscreteFourierTransform) {
    const int n = 3;
    auto e = booted();
    const auto q = e->take_qubits(n);
    const double pi = std::acos(-1.0);
    for (int x = 0; x < 8; ++x) {
        Circuit c;
        for (int j = 0; j < n; ++j)
            if ((x >> j) & 1) c.insert_gate(make_gate1(GateKind::X, q[j]));
        c.insert_circuit(qft(q));
        e->run_once(OpsView::of(c));
        const auto psi = e->read_state();
        for (int y = 0; y < 8; ++y) {
            // For x = 1 and y = 2 the angle is 2 * pi * 2 / 8 = pi / 2, so the wanted amplitude is
            // i / sqrt(8).
            const cplx want = std::polar(1.0 / std::sqrt(8.0), 2 * pi * x * y / 8.0);
            EXPECT_NEAR(std::abs(psi[y] - want), 0.0, 1e-12);
        }
    }
}

TEST(Kernels, LargeRegisterTakesTheParallelPathAndStaysNormalised) {
    auto e = booted();
    const auto q = e->take_qubits(16);
    Circuit c = hadamard_layer(q);
    for (int i = 0; i + 1 < 16; ++i) c.insert_gate(make_gate2(GateKind::CNOT, q[i], q[i + 1]));
    c.insert_gate(make_gate1(GateKind::RX, q[15], {angle(0.7)}));
    // Asks for two of the sixteen qubits, so each of the four results sums over the 2^14 settings
    // of the others. Only their total is checked, not how it is shared out.
    const auto p = e->probs(OpsView::of(c), {q[0], q[15]});
    double total = 0;
    for (double x : p) total += x;
    EXPECT_NEAR(total, 1.0, 1e-12);
}

// Every single-qubit kernel class at every target position, with and without a control, on a register
// large enough for the threaded path, against a plain loop over all indices.
TEST(Kernels, SingleQubitClassesMatchAPlainLoopAtEveryPosition) {
    const int n = 18;  // two grains of amplitudes even under a control: the threaded path
    // One control leaves 2^17 index values in play, and that must cover two grains. If `kGrain`
    // grows past this, the build stops here instead of the test quietly losing its threaded
    // coverage.
    static_assert((std::uint64_t{1} << (18 - 1)) >= 2 * kGrain, "the register takes the threaded path");
    const std::size_t N = std::size_t{1} << n;
    std::mt19937_64 gen(7);
    std::normal_distribution<double> g;
    // The amplitudes are not normalised. Both sides apply the same linear map, so the norm does
    // not matter to the comparison.
    std::vector<cplx> start(N);
    for (auto& v : start) v = {g(gen), g(gen)};
    const cplx e1 = std::polar(1.0, 0.3), e2 = std::polar(1.0, -1.1);
    // Each matrix is row-major: m[0] and m[1] produce the amplitude with the target bit clear,
    // m[2] and m[3] the one with it set. They need not be unitary; the first column of the second
    // has squared norm 0.37 + 0.58 = 0.95.
    const std::vector<std::pair<KernelClass, std::array<cplx, 4>>> cases = {
        {KernelClass::Dense1, {0.6, -0.8, 0.8, 0.6}},                 // real rotation
        {KernelClass::Dense1, {cplx(0.6, 0.1), cplx(0, -0.79), cplx(0.3, -0.7), cplx(0.2, 0.5)}},
        {KernelClass::Diag1, {e1, 0.0, 0.0, e2}},
        {KernelClass::Diag1, {1.0, 0.0, 0.0, e2}},                    // phase on the set half only
        {KernelClass::Perm1, {0.0, 1.0, 1.0, 0.0}},
        {KernelClass::Perm1, {0.0, cplx(0, -1), cplx(0, 1), 0.0}},
    };
    // Each target runs without a control (-1) and with its upper and lower neighbour, wrapping
    // round the register. Target 0 gets controls 1 and 17, target 17 gets 0 and 16, so both
    // adjacent and far-apart bits are covered.
    for (const auto& [cls, m] : cases)
        for (int t = 0; t < n; ++t)
            for (const int ctrl : {-1, (t + 1) % n, (t + n - 1) % n}) {
                KOp op;
                op.cls = cls;
                op.tpos = {t};
                if (ctrl >= 0) op.cpos = {ctrl};
                op.m = m;
                std::vector<cplx> got = start, want = start;
                apply_kop(got.data(), n, op);
                const std::size_t s = std::size_t{1} << t;
                for (std::size_t i = 0; i < N; ++i) {
                    // Handles each pair once, from its member with the target bit clear: for t =
                    // 1, index 5 pairs with 7, and 7 itself is skipped.
                    if (i & s) continue;
                    // Where the control bit is clear, `want` keeps the copy of `start` it was made
                    // from, so a kernel that touches those amplitudes fails.
                    if (ctrl >= 0 && !((i >> ctrl) & 1)) continue;
                    const cplx a = start[i], b = start[i | s];
                    want[i] = m[0] * a + m[1] * b;
                    want[i | s] = m[2] * a + m[3] * b;
                }
                // Keeps only the worst error, giving one assertion per case instead of one for
                // each of the 262,144 amplitudes.
                double err = 0.0;
                for (std::size_t i = 0; i < N; ++i) err = std::max(err, std::abs(got[i] - want[i]));
                ASSERT_LT(err, 1e-12) << "class " << static_cast<int>(cls) << " target " << t << " control " << ctrl;
            }
}

TEST(Engine, LifecycleAndOwnership) {
    auto e = booted();
    const auto q = e->take_qubits(2);
    Circuit c;
    c.insert_gate(make_gate1(GateKind::H, q[0]));
    // Booting again makes earlier qubit handles stale, so the circuit built on them is refused as
    // a bad argument.
    e->boot();
    EXPECT_THROW(e->probs(OpsView::of(c), {}), std::invalid_argument);
    e->release();
    // A second release must do nothing; an exception here would fail the test.
    e->release();
    EXPECT_THROW(e->take_qubits(1), std::runtime_error);
    auto other = booted();
    // Takes as many qubits as the first machine had, so the addresses exist here too and the
    // refusal has to come from ownership.
    other->take_qubits(2);
    EXPECT_THROW(other->probs(OpsView::of(c), {}), std::invalid_argument);
    EXPECT_THROW(make_gate2(GateKind::CZ, q[0], q[0]), std::invalid_argument);
    EXPECT_THROW(booted(EngineKind::Remote)->boot_remote("has space"), std::invalid_argument);
    EXPECT_EQ(find_engine(other->id()), other);
}

// A child of fork() never blocks on a machine that another thread held at the fork: that machine refuses calls
// until it is booted again, and the other machines work on.
TEST(Engine, ForkedChildRefusesAMachineHeldAtTheForkAndKeepsTheOthers) {
    auto held = booted();
    auto idle = booted();
    const auto hq = held->take_qubits(1);
    const auto iq = idle->take_qubits(1);
    Circuit flip;
    flip.insert_gate(make_gate1(GateKind::X, iq[0]));
    held->run_once(OpsView::of(Circuit{}));
    // Two signals fix the order: the holder reports that it is inside the callback, the main
    // thread forks, and only then may the holder leave. Without them the fork could happen while
    // the lock is free.
    std::promise<void> inside, forked;
    std::thread holder([&] {
        held->visit_state([&](const cplx*, std::size_t) {  // runs under the machine's lock
            inside.set_value();
            forked.get_future().wait();
        });
    });
    inside.get_future().wait();
    // Only the thread that calls fork() exists in the child. The holder is gone there and can
    // never release the machine it held.
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);  // a hang ends the child with SIGALRM
        // Each check owns one bit, since test assertions made in the child would not reach the
        // parent's results. A status of 12, for example, means 4 + 8: the idle machine gave wrong
        // results and an old handle was accepted.
        int faults = 0;
        try {
            held->take_qubits(1);
            faults |= 1;
        } catch (const std::runtime_error& e) {
            if (!std::strstr(e.what(), "in use when this process was forked")) faults |= 2;
        }
        if (idle->probs(OpsView::of(flip), iq) != std::vector<double>{0.0, 1.0}) faults |= 4;
        held->boot();
        try {
            held->check_qubit(hq[0]);
            faults |= 8;  // a handle from before the fork
        } catch (const std::invalid_argument&) {
        }
        const auto q = held->take_qubits(1);
        Circuit again;
        again.insert_gate(make_gate1(GateKind::X, q[0]));
        if (held->probs(OpsView::of(again), q) != std::vector<double>{0.0, 1.0}) faults |= 16;
        // Leaves without running exit handlers or static destructors, and keeps the child from
        // returning into the test runner and repeating the remaining tests.
        _exit(faults);
    }
    // Frees and joins the holder before the first assertion, even when fork() failed. ASSERT
    // returns from the test, and destroying a thread that was not joined would terminate the
    // program.
    forked.set_value();
    holder.join();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every call on a machine from the thread that holds it (a signal handler or interrupt check that runs inside
// that thread's call) raises at once instead of waiting for itself; the machine works afterwards.
namespace {
const char* const kReentered = "this thread is already running a call on this machine";

// The calls of the tables below, each on `e` with qubit `q` (taken before).
std::vector<std::pair<const char*, std::function<void()>>> machine_calls(Engine& e, const QubitRef& q) {
    // The lambdas refer to `e`, so the machine must outlive the table, but they copy `q`, so the
    // handle passed in need not.
    return {
        {"take_qubits", [&e] { e.take_qubits(0); }},
        {"take_cbits", [&e] { e.take_cbits(0); }},
        {"probs", [&e, q] {
             Circuit c;
             c.insert_gate(make_gate1(GateKind::X, q));
             e.probs(OpsView::of(c), {q});
         }},
        {"observe_mean", [&e, q] { e.observe_mean(OpsView::of(Circuit{}), {PauliTerm{{{0, 'Z'}}, 1.0}}, {q}); }},
        {"run_once", [&e] { e.run_once(OpsView::of(Circuit{})); }},
        {"read_state", [&e] { e.read_state(); }},
        {"sample_counts", [&e] { e.sample_counts(OpsView::of(Program{}), {}, 1); }},
        {"state", [&e] { e.state(); }},
        {"boot", [&e] { e.boot(); }},
        {"release", [&e] { e.release(); }},
        {"set_limits", [&e] { e.set_limits(256, 1024); }},
        {"check_qubit", [&e, q] { e.check_qubit(q); }},
        {"observe_mean_batch", [&e, q] {
             const BatchProgram b(e, OpsView::of(Circuit{}), {{PauliTerm{{{0, 'Z'}}, 1.0}}}, {q}, {});
         }},
    };
}

// The message of the runtime_error that f raises, or "no error".
std::string error_of(const std::function<void()>& f) {
    // Only runtime_error is turned into text. Other exceptions, such as the invalid_argument for a
    // bad handle, pass through, so a call refused for the wrong reason is not mistaken for the
    // expected error.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}
}  // namespace

TEST(Engine, ACallFromTheThreadThatHoldsTheMachineRaisesAtOnce) {
    auto e = booted();
    const auto q = e->take_qubits(1);
    e->run_once(OpsView::of(Circuit{}));
    for (const auto& [name, call] : machine_calls(*e, q[0])) {
        std::string seen;
        const auto start = std::chrono::steady_clock::now();
        // The error is caught inside the callback, so nothing is thrown through `visit_state`. The
        // capture renames `call` because C++17 does not let a lambda capture a structured binding
        // directly.
        e->visit_state([&, &call = call](const cplx*, std::size_t) { seen = error_of(call); });  // under the lock
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << name;
        EXPECT_NE(seen.find(kReentered), std::string::npos) << name << ": " << seen;
        EXPECT_NE(seen.find("a signal handler cannot use the machine it interrupted"), std::string::npos) << name;
    }
    // Named by the call, and the machine is usable afterwards.
    EXPECT_EQ(error_of([&] { e->visit_state([&](const cplx*, std::size_t) { e->take_qubits(1); }); })
                  .rfind("take_qubits: ", 0), 0u);
    EXPECT_EQ(e->take_qubits(1).size(), 1u);
    Circuit flip;
    flip.insert_gate(make_gate1(GateKind::X, q[0]));
    EXPECT_EQ(e->probs(OpsView::of(flip), q), (std::vector<double>{0.0, 1.0}));
    // Another thread still waits for the machine, as before.
    std::promise<void> inside;
    // Declared outside the callback because the join must wait until `visit_state` has returned.
    // Joining inside would deadlock: the thread waits for the machine that this callback holds.
    std::thread other;
    e->visit_state([&](const cplx*, std::size_t) {
        other = std::thread([&] {
            inside.set_value();
            e->take_qubits(1);
        });
        // The signal comes just before the other thread's call, so the short sleep gives that call
        // time to reach the held machine.
        inside.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    other.join();
}

namespace {
// The check lambda captures nothing and finds its machine through this global.
std::shared_ptr<Engine> g_reentered;  // the machine that the interrupt check below calls
std::string g_reentry_error;
}  // namespace

// An interrupt check (as a signal handler runs inside the poll) that calls the machine whose run it interrupted:
// the error ends the run, and the machine works afterwards.
TEST(Engine, AnInterruptCheckThatCallsTheRunningMachineEndsTheRunWithTheError) {
    g_reentered = booted();
    const int n = 18;
    const auto q = g_reentered->take_qubits(n);
    Circuit c;
    // Queues 60 * 18 = 1080 rotations over 2^18 amplitudes, so that the run lasts long enough for
    // the interrupt check to be polled.
    for (int layer = 0; layer < 60; ++layer)
        for (int i = 0; i < n; ++i) c.insert_gate(make_gate1(GateKind::RY, q[static_cast<std::size_t>(i)], {angle(0.1 * (i + layer))}));
    set_interrupt_check([] { g_reentered->take_qubits(0); });
    const auto start = std::chrono::steady_clock::now();
    g_reentry_error = error_of([&] { g_reentered->probs(OpsView::of(c), {q[0]}); });
    // Must come before the calls below; with the check still installed, a later run could be
    // interrupted in the same way.
    set_interrupt_check(nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // rfind with position 0 can match only at the start, so this is a prefix test: the error has
    // to name the inner call, not the `probs` run it ended.
    EXPECT_EQ(g_reentry_error.rfind(std::string("take_qubits: ") + kReentered, 0), 0u) << g_reentry_error;
    EXPECT_EQ(g_reentered->take_qubits(1).size(), 1u);
    Circuit flip;
    // Reuses a handle from before the interrupted run: the error must not have invalidated it, nor
    // left half-finished amplitudes that show up in the new result.
    flip.insert_gate(make_gate1(GateKind::X, q[1]));
    EXPECT_EQ(g_reentered->probs(OpsView::of(flip), {q[1]}), (std::vector<double>{0.0, 1.0}));
    // Drops the global's reference now instead of leaving it until the program's static objects
    // are destroyed.
    g_reentered.reset();
}

// A child forked by the thread that holds a machine (from a signal handler inside its call) is not that
// machine's owner: every call names the fork, and the machine boots again.
TEST(Engine, ForkedChildOfTheHoldingThreadRefusesThatMachineNamingTheFork) {
    auto held = booted();
    auto idle = booted();
    const auto hq = held->take_qubits(1);
    const auto iq = idle->take_qubits(1);
    held->run_once(OpsView::of(Circuit{}));
    pid_t pid = -1;
    held->visit_state([&](const cplx*, std::size_t) {
        pid = fork();
        // The parent, or a failed fork, leaves the callback normally and gives up the machine.
        // Only the child goes on, still inside the callback.
        if (pid != 0) return;
        alarm(30);  // a hang ends the child with SIGALRM
        int faults = 0;
        for (const auto& [name, call] : machine_calls(*held, hq[0])) {
            if (std::string(name) == "release" || std::string(name) == "boot" || std::string(name) == "state" ||
                std::string(name) == "set_limits")
                continue;  // these need no booted machine
            // The forking thread is the one that held the machine, so the message must name the
            // fork and not report a call from the same thread.
            const std::string seen = error_of(call);
            if (seen.find("the machine was in use when this process was forked") == std::string::npos) {
                // One bit stands for the whole table, so the name of the failing call goes to
                // stderr.
                std::fprintf(stderr, "%s: %s\n", name, seen.c_str());
                faults |= 1;
            }
        }
        Circuit flip;
        flip.insert_gate(make_gate1(GateKind::X, iq[0]));
        if (idle->probs(OpsView::of(flip), iq) != std::vector<double>{0.0, 1.0}) faults |= 2;
        held->boot();
        const auto q = held->take_qubits(1);
        Circuit again;
        again.insert_gate(make_gate1(GateKind::X, q[0]));
        if (held->probs(OpsView::of(again), q) != std::vector<double>{0.0, 1.0}) faults |= 4;
        // The child must end here: returning would unwind into a `visit_state` call on a machine
        // that has since been booted again.
        _exit(faults);
    });
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(held->take_qubits(1).size(), 1u);  // the parent's machine is untouched
}

namespace {
int g_checks = 0;
}  // namespace

// Below its budget a poll never calls the check (nor reads the clock); past it, once per interval.
TEST(Interrupt, WorkPollStartsAfterItsBudget) {
    set_interrupt_check([] { ++g_checks; });
    g_checks = 0;
    WorkPoll poll;
    // Stops while the total is still below the budget. If the budget were 4096, the loop would
    // poll three times, reaching 3072, and the single unit after the sleep would make 3073. The
    // sleep shows that elapsed time alone does not trigger the check.
    for (std::uint64_t done = 0; done + 1024 < WorkPoll::kBudget; done += 1024) poll(1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    poll(1);
    EXPECT_EQ(g_checks, 0);
    poll(WorkPoll::kBudget);  // the budget is spent: the interval starts
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The count covers this poll and the one that spent the budget, so exactly one check ran
    // between them.
    poll(WorkPoll::kStride);
    EXPECT_EQ(g_checks, 1);
    set_interrupt_check(nullptr);
}

TEST(Engine, SeededSamplingIsReproducible) {
    auto e = booted();
    const auto q = e->take_qubits(2);
    const auto c = e->take_cbits(2);
    Program p;
    // Both qubits have uncertain outcomes. With a fixed outcome, two runs would agree whatever the
    // seed did.
    p.insert_op(make_gate1(GateKind::H, q[0]));
    p.insert_op(make_gate1(GateKind::RY, q[1], {angle(0.8)}));
    p.insert_op(make_measure(q[0], c[0]));
    p.insert_op(make_measure(q[1], c[1]));
    set_seed(11);
    const auto a = e->sample_counts(OpsView::of(p), c, 500);
    // Without seeding again, the second run would carry on from where the first left the random
    // stream and could give other counts.
    set_seed(11);
    const auto b = e->sample_counts(OpsView::of(p), c, 500);
    EXPECT_EQ(a, b);
    std::uint64_t total = 0;
    for (const auto& kv : a) total += kv.second;
    EXPECT_EQ(total, 500u);
}

// Tries the channel kinds numbered 0 to 5, attached to a one-qubit and a two-qubit gate. The sum
// shows that no probability is lost or gained, not that the channel has the right effect.
TEST(Engine, NoiseChannelsAreTracePreserving) {
    for (int kind = 0; kind < 6; ++kind) {
        // A new machine for each kind keeps the rules from piling up.
        auto e = booted(EngineKind::Noise);
        const auto q = e->take_qubits(2);
        NoiseRule r;
        r.kind = static_cast<NoiseKind>(kind);
        r.gates = {GateKind::H, GateKind::CNOT};
        r.prob = 0.3;
        e->add_noise_rule(r);
        Circuit c;
        c.insert_gate(make_gate1(GateKind::H, q[0]));
        c.insert_gate(make_gate2(GateKind::CNOT, q[0], q[1]));
        const auto p = e->probs(OpsView::of(c), q);
        double total = 0;
        for (double x : p) total += x;
        EXPECT_NEAR(total, 1.0, 1e-12) << noise_kind_name(r.kind);
    }
}

TEST(Engine, NoiseKindNamesParseInEitherCaseAndNothingElse) {
    for (const auto& [name, kind] : {std::pair{"phase_damping", NoiseKind::PhaseDamping},
                                     std::pair{"PHASE_DAMPING", NoiseKind::PhaseDamping},
                                     std::pair{"Bit_Flip", NoiseKind::BitFlip}}) {
        // Starts from a kind that none of the cases expects, so a parser that returned true
        // without writing its result would fail.
        NoiseKind parsed = NoiseKind::Depolarizing;
        EXPECT_TRUE(parse_noise_kind(name, parsed)) << name;
        EXPECT_EQ(parsed, kind) << name;
    }
    // Shared by all the rejected names, so the check after the loop shows that none of the failed
    // parses wrote to it.
    NoiseKind untouched = NoiseKind::Depolarizing;
    for (const char* name : {"", "phase_dampin", "phase_damping ", "phase-damping", "bit_flip\xc4"})
        EXPECT_FALSE(parse_noise_kind(name, untouched)) << name;
    EXPECT_EQ(untouched, NoiseKind::Depolarizing);
    EXPECT_EQ(noise_kind_names(),
              "bit_flip, phase_flip, bit_phase_flip, depolarizing, amplitude_damping, phase_damping");
}

// Stored operations share their heap part between copies; changing a copy never changes the original.
TEST(Ops, CopiesStayIndependentWhateverTheirStorage) {
    auto e = booted();
    // Sixteen qubits leave q[15] unused by all three originals; the largest takes q[0] to q[12].
    // It can therefore be added as a new control to each copy.
    const auto q = e->take_qubits(16);
    auto v = std::make_shared<Var>(0.25);
    Param bound;
    bound.var = v;
    const std::vector<Op> originals = {
        make_gate1(GateKind::U3, q[0], {angle(0.1), angle(0.2), angle(0.3)}),                          // inline
        with_controls(make_gate1(GateKind::RY, q[0], {bound}), {q[1], q[2], q[3], q[4], q[5], q[6]}),  // heap: variable
        with_controls(make_gate2(GateKind::SWAP, q[0], q[1]), {q[2], q[3], q[4], q[5], q[6], q[7], q[8], q[9], q[10],
                                                                 q[11], q[12]}),                         // spilled
    };
    for (const Op& original : originals) {
        const auto targets = original.targets().to_vector();
        const auto controls = original.controls().to_vector();
        Op copy = original;
        // Changes the copy in two ways and then moves it, so the checks below cover both sides:
        // the original kept everything, and the moved operation carries the changes.
        add_controls(copy, {q[15]});
        copy.toggle_dagger();
        Op moved = std::move(copy);
        EXPECT_EQ(original.targets().to_vector(), targets);
        EXPECT_EQ(original.controls().to_vector(), controls);
        EXPECT_FALSE(original.dagger());
        EXPECT_EQ(moved.n_controls(), original.n_controls() + 1);
        EXPECT_EQ(moved.controls()[moved.controls().size() - 1], q[15]);
        EXPECT_TRUE(moved.dagger());
        for (int i = 0; i < original.nparams(); ++i) EXPECT_EQ(moved.param(i), original.param(i));
    }
    Op frozen = originals[1];
    // Must run before the variable changes: it fixes the copy at 0.25, while the original keeps
    // reading the variable and follows it to 0.5. The six controls have to survive the binding.
    frozen.bind_values();
    v->set(0.5);
    EXPECT_EQ(originals[1].param(0), 0.5);
    EXPECT_EQ(frozen.param(0), 0.25);
    EXPECT_EQ(frozen.controls().size(), 6u);
}
