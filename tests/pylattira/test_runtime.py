"""Runtime behaviour: fork safety, threads sharing a machine, results that do not depend on the thread count,
compact stored circuits."""
import math
import multiprocessing
import os

import numpy as np
import pytest

import pylattira as lt

from _children import skip_hung_forks_under_the_sanitizer
from _stats import assert_counts_fit, divergence, divergence_bound


def _layered_expectation(n=17, layers=2, shift=0.0):
    """<Z0> and three marginals of a layered circuit that is large enough to use the worker threads."""
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(n)
    c = lt.LtCircuit()
    for layer in range(layers):
        for i in range(n):
            c << lt.RY(q[i], 0.1 * (i + 1) + layer + shift)
        for i in range(n - 1):
            c << lt.CNOT(q[i], q[i + 1])
    return m.observe_mean(c, lt.PauliExpr("Z0"), q), m.probs_as_list(c, [q[0], q[7], q[15]])


def _in_worker(shift):
    return _layered_expectation(shift=shift)


def test_forked_pool_after_a_parallel_run_in_the_parent_finishes_with_the_parents_results():
    parent = [_layered_expectation(shift=s) for s in (0.0, 0.5)]
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(4) as pool:
        try:
            got = pool.map_async(_in_worker, [0.0, 0.5, 0.0, 0.5], chunksize=1).get(timeout=120)
        except multiprocessing.TimeoutError:
            skip_hung_forks_under_the_sanitizer(1)
            raise
    # Sums are taken in fixed chunks, so the serial child reproduces the parent's bits exactly.
    assert got == parent * 2


# ---------------------------------------------------------------- one machine, several threads

# Each case runs in its own interpreter, so that a hang fails the test instead of the suite. A run of about a
# second holds machine `m` on another thread while the main thread acts. Prints one line: a repr'd result.
_BUSY = r"""
import os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import pylattira as lt

m = lt.CpuEngine()
m.boot_engine()
q = m.take_qubits(22)
long = lt.LtCircuit()
for layer in range(6):
    for i in range(22):
        long << lt.RY(q[i], 0.1 * (i + 1) + layer)
    for i in range(21):
        long << lt.CNOT(q[i], q[i + 1])
small = lt.LtCircuit() << lt.H(q[0])
c = m.take_cbits(1)
v = lt.var(0.4)
rotated = lt.LtCircuit() << lt.RY(q[0], v)
m.run_once(small)
calls = {
    "take_qubits": lambda: m.take_qubits(1),
    "take_cbits": lambda: m.take_cbits(1),
    "probs_as_list": lambda: m.probs_as_list(small, [q[0]]),
    "probs_as_list, long": lambda: m.probs_as_list(long, [q[0]]),
    "read_probs_dict": lambda: m.read_probs_dict([q[0]]),
    "observe_mean": lambda: m.observe_mean(small, lt.PauliExpr("Z0"), [q[0]]),
    "run_once": lambda: m.run_once(small),
    "sample_counts": lambda: m.sample_counts(lt.LtProgram() << small << lt.Measure(q[0], c[0]), c, 10),
    "observe_mean_batch": lambda: m.observe_mean_batch(rotated, [lt.PauliExpr("Z0")], [q[0]], [v], [[0.4]]),
}
case, call = sys.argv[2], calls.get(sys.argv[3])


def start_long_run():
    run = threading.Thread(target=m.probs_as_list, args=(long, q[:2]))
    run.start()
    time.sleep(0.2)
    return run


def in_forked_child():
    # In the child: an idle machine works, m refuses `call`, and m boots again.
    out = [idle.probs_as_list(lt.LtCircuit() << lt.X(iq[0]), iq)]
    try:
        call()
        out.append("no error")
    except RuntimeError as exc:
        out.append(str(exc))
    m.boot_engine()
    q2 = m.take_qubits(1)
    out.append(m.probs_as_list(lt.LtCircuit() << lt.X(q2[0]), q2))
    print(repr(out), flush=True)
    os._exit(0)


def wait_for_child(pid, busy_at_fork):
    deadline = time.monotonic() + 60
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print(repr(["child hung", busy_at_fork]))
            break
        time.sleep(0.01)


if case.startswith("fork"):
    idle = lt.CpuEngine()
    idle.boot_engine()
    iq = idle.take_qubits(1)

if case == "fork":  # another thread holds m in a long run when the main thread forks
    run = start_long_run()
    pid = os.fork()
    if pid == 0:
        in_forked_child()
    wait_for_child(pid, run.is_alive())
    run.join()

elif case == "fork in handler":  # the forking thread itself holds m: a signal handler inside its run forks
    class Stop(Exception):
        pass

    def fork_here(signum, frame):
        pid = os.fork()
        if pid == 0:
            in_forked_child()
        wait_for_child(pid, True)
        raise Stop  # ends the parent's run

    signal.signal(signal.SIGALRM, fork_here)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        m.probs_as_list(long, q[:2])
        print(repr(["the run ended before the signal"]))
    except Stop:
        pass

elif case == "boot in handler":  # a handler inside the main thread's run_once forks; the child returns into the run
    class Stop(Exception):
        pass

    in_child = []

    def fork_here(signum, frame):
        pid = os.fork()
        if pid == 0:
            in_child.append(True)
            if sys.argv[3] == "boot":
                m.boot_engine()
            return
        wait_for_child(pid, True)
        raise Stop  # ends the parent's run

    signal.signal(signal.SIGALRM, fork_here)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        outcome = ["returned", m.run_once(long)]
    except RuntimeError as exc:
        outcome = str(exc)
    except Stop:
        outcome = "Stop"
    if in_child:
        out = [outcome]
        for read in (lambda: m.read_probs_dict(m.take_qubits(1)), lambda: len(m.read_state())):
            try:
                out.append(read())
            except RuntimeError as exc:
                out.append(str(exc))
        print(repr(out), flush=True)
        os._exit(0)
    elif outcome != "Stop":
        print(repr(["the run ended before the signal"]))

elif case == "counter":  # sys.argv[4]: the thread that waits for the machine
    ticks = 0
    done = threading.Event()

    def count():
        global ticks
        while not done.is_set():
            ticks += 1
            time.sleep(0.001)

    def wait_for_machine():
        global seen
        before, busy = ticks, run.is_alive()
        call()
        seen = (ticks - before, busy)

    counter = threading.Thread(target=count)
    counter.start()
    run = start_long_run()
    if sys.argv[4] == "main":
        wait_for_machine()
    else:
        waiter = threading.Thread(target=wait_for_machine)
        waiter.start()
        waiter.join()
    done.set()
    print(repr(seen))

elif case == "sigint":
    run = start_long_run()
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        call()
        print(repr(("returned", run.is_alive())))
    except KeyboardInterrupt:
        print(repr(("KeyboardInterrupt", run.is_alive())))
    run.join()

elif case == "main runs":  # the main thread holds the machine in a long run; another thread calls on it
    finished = threading.Event()
    seen = []

    def call_later():
        time.sleep(0.2)
        busy = not finished.is_set()
        call()
        seen.append(busy)

    caller = threading.Thread(target=call_later)
    caller.start()
    m.probs_as_list(long, q[:2])
    finished.set()
    caller.join()
    print(repr(seen))
"""


def _busy_machine(children, case, call, *more):
    """Runs one case of _BUSY in a child of ``children`` (killed with its own child when the test ends)."""
    import ast
    import os
    import sys
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = children.run([sys.executable, "-c", _BUSY, root, case, call, *more], capture_output=True, text=True,
                       timeout=120, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert out.returncode == 0, out.stderr
    result = ast.literal_eval(out.stdout.strip().splitlines()[-1])
    skip_hung_forks_under_the_sanitizer(int(result[:1] == ["child hung"]))
    return result


# The name each call gives in its errors.
_CALL_NAMES = {"take_qubits": "take_qubits", "take_cbits": "take_cbits", "probs_as_list": "probs",
               "read_probs_dict": "read_probs_dict", "observe_mean": "observe_mean", "run_once": "run_once",
               "sample_counts": "sample_counts", "observe_mean_batch": "observe_mean_batch"}


@pytest.mark.parametrize("held_by", ["fork", "fork in handler"], ids=["another thread", "the forking thread"])
@pytest.mark.parametrize("call", list(_CALL_NAMES))
def test_forked_child_refuses_a_machine_busy_at_the_fork_and_keeps_idle_ones(children, held_by, call):
    # Held by another thread at the fork, or by the forking thread itself (a signal handler inside its run
    # forks): every call, observe_mean_batch too, names the fork in the same words.
    idle, refused, rebooted = _busy_machine(children, held_by, call)
    assert idle == [0.0, 1.0]
    assert refused == (_CALL_NAMES[call] + ": the machine was in use when this process was forked; boot it again "
                       "(boot_engine) or open a new machine")
    assert rebooted == [0.0, 1.0]


@pytest.mark.parametrize("boot", ["boot", "no boot"])
def test_a_run_that_a_fork_took_from_the_child_stores_nothing_there(children, boot):
    # A handler inside run_once forks; in the child it boots the machine again (or not) and returns into the
    # run. The run raises the fork's error there, and the child's machine is as the boot (or the fork) left it.
    lost = "the machine was in use when this process was forked; boot it again (boot_engine) or open a new machine"
    outcome, *reads = _busy_machine(children, "boot in handler", boot)
    if boot == "boot":
        assert outcome == ("run_once: a boot during the run replaced its machine (a signal handler forked this "
                           "process and booted the machine again); the run's result is not kept")
        assert reads == ["read_probs_dict: no run_once since the last boot", "read_state: no run_once since the last boot"]
    else:
        assert outcome == "run_once: " + lost
        assert reads == ["take_qubits: " + lost, "read_state: " + lost]


@pytest.mark.parametrize("call, waiter", [
    ("take_qubits", "main"),
    ("probs_as_list", "main"),
    ("probs_as_list, long", "main"),
    ("read_probs_dict", "main"),
    ("observe_mean", "main"),
    ("run_once", "main"),
    ("probs_as_list", "other"),
])
def test_other_threads_run_while_one_waits_for_a_busy_machine(children, call, waiter):
    ticks, busy = _busy_machine(children, "counter", call, waiter)
    assert busy  # the call did have to wait
    # Frozen, the counter would not move until the run ended; it ticks every millisecond or so.
    assert ticks >= 20


@pytest.mark.parametrize("call", ["take_qubits", "probs_as_list", "probs_as_list, long"])
def test_ctrl_c_stops_a_main_thread_waiting_for_a_busy_machine(children, call):
    assert _busy_machine(children, "sigint", call) == ("KeyboardInterrupt", True)  # raised while the machine was busy


def test_a_long_run_on_the_main_thread_and_a_waiting_thread_both_finish(children):
    # The run polls for Ctrl-C, which takes the interpreter lock; the other thread waits for the machine.
    assert _busy_machine(children, "main runs", "probs_as_list") == [True]


# ---------------------------------------------------------------- a script that ends while daemon threads run

# Six daemon threads loop on machine calls (16 qubits, on machines of their own or on one shared machine) and
# the script ends 0.2 s in. At interpreter shutdown a thread that takes the interpreter lock back after a call
# is ended there (before Python 3.14 with pthread_exit, whose forced unwind aborted the process); the process
# exits with the script's status, every time. (numpy, which observe_mean_batch imports, is imported first: an import that shutdown ends in a
# daemon thread is Python code, and its forced unwind passes pybind11's dispatcher, whose catch of it the
# undefined-behaviour sanitizer reports as a reference bound to null.)
_DAEMONS = r"""
import sys, threading, time
sys.path.insert(0, sys.argv[1])
import numpy
import pylattira as lt
shared = sys.argv[2] == "shared"
n = 16


def make():
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(n)
    v = lt.var(0.3)
    c = lt.LtCircuit()
    for i in range(n):
        c << lt.RY(q[i], 0.1 * (i + 1)) << lt.RX(q[i], v)
    for i in range(n - 1):
        c << lt.CNOT(q[i], q[i + 1])
    return m, q, v, c


common = make() if shared else None


def loop(k):
    m, q, v, c = common or make()
    z = lt.PauliExpr("Z0")
    small = lt.LtCircuit() << lt.H(q[0])  # runs in place, under the interpreter lock
    while True:
        if k % 3 == 0:
            m.probs_as_list(c, q[:2])
        elif k % 3 == 1:
            m.observe_mean(c, z, q)
        else:
            m.observe_mean_batch(c, [z], q, [v], [[0.1], [0.2]], grad=True)
        m.probs_as_list(small, [q[0]])
        m.take_qubits(0)


for k in range(6):
    threading.Thread(target=loop, args=(k,), daemon=True).start()
time.sleep(0.2)
"""


@pytest.mark.parametrize("machines", ["own", "shared"])
def test_a_script_that_ends_while_daemon_threads_run_machine_calls_exits_with_its_status(children, machines):
    results = children.exits(_DAEMONS, machines)
    assert results == [(0, [])] * len(results), results


def test_reads_do_not_depend_on_the_thread_count():
    from pytarvel._core import tarvel
    before = tarvel.get_num_threads()
    try:
        results = []
        for threads in (1, 2, 3):
            tarvel.set_num_threads(threads)
            results.append(_layered_expectation(n=18, layers=1))
    finally:
        tarvel.set_num_threads(before)
    assert results[0] == results[1] == results[2]
    assert abs(sum(results[0][1]) - 1.0) < 1e-12


@pytest.mark.parametrize("make", [
    lambda q: lt.U3(q[0], 0.1, 0.2, 0.3).control(q[2:6]),
    lambda q: lt.RXX(q[0], q[1], 0.4).control(q[2:6]),
    lambda q: lt.SWAP(q[0], q[1]).control(q[2:14]),          # more controls than fit inline
    lambda q: lt.TrainableGate_RY(q[0], lt.var(0.7)).control(q[1:11]),
])
def test_stored_gates_keep_their_qubits_angles_and_text(make):
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(14)
    g = make(q)
    c = lt.LtCircuit() << g << g.dagger()
    stored = c.ops()
    assert [x.targets for x in stored] == [g.targets, g.targets]
    assert [x.controls for x in stored] == [g.controls, g.controls]
    assert stored[0].params == g.params and str(stored[0]) == str(g)
    assert stored[1].is_dagger and not stored[0].is_dagger
    assert np.allclose(stored[1].matrix(), g.matrix().conj().T)
    # The gate and its inverse give back |0...0>, also through the controlled paths.
    prep = lt.LtCircuit()
    for k in q:
        prep << lt.H(k)
    probs = m.probs_as_list(prep << g << g.dagger() << prep, q[:3])
    assert probs[0] == pytest.approx(1.0, abs=1e-12)


def test_gate_with_qubits_of_two_machines_is_kept_and_refused_at_run():
    a, b = lt.CpuEngine(), lt.CpuEngine()
    a.boot_engine()
    b.boot_engine()
    qa, qb = a.take_qubits(2), b.take_qubits(1)
    g = lt.X(qa[0]).control([qa[1], qb[0]])
    assert g.controls == [qa[1], qb[0]]
    with pytest.raises(ValueError, match="another machine"):
        a.probs_as_list(lt.LtCircuit() << g, qa)


def test_variable_stays_live_in_copies_and_feed_freezes_it():
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(1)
    v = lt.var(0.0)
    c = lt.TrainableCircuit() << lt.TrainableGate_RX(q[0], v)
    copy = lt.LtCircuit() << c
    frozen = c.feed()
    v.set_value(np.pi)
    assert m.probs_as_list(copy, q)[1] == pytest.approx(1.0)
    assert m.probs_as_list(frozen, q)[1] == pytest.approx(0.0)
    assert "var=" in str(copy) and "var=" not in str(frozen)


def _layers_on_one_variable(n=14, layers=40):
    """RY(v) on every qubit, `layers` times: v = pi/layers leaves every qubit in |1>, v = 2 pi/layers in |0>;
    any mixture of the two values leaves every qubit between them."""
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(n)
    c = m.take_cbits(n)
    v, w = lt.var(0.0), lt.var(0.0)
    circuit = lt.LtCircuit()
    for _ in range(layers):
        for i in range(n):
            circuit << lt.RY(q[i], v)
    circuit << lt.RZ(q[0], w)
    measured = lt.LtProgram() << circuit
    for i in range(n):
        measured << lt.Measure(q[i], c[i])
    return m, q, c, v, w, circuit, measured


# (read, its results with every qubit in |1> and in |0>)
ONE_VALUE_READS = [
    ("probs_as_list", lambda m, q, c, w, circ, meas: m.probs_as_list(circ, q)[-1], (1.0, 0.0)),
    ("observe_mean", lambda m, q, c, w, circ, meas: m.observe_mean(circ, lt.PauliExpr("Z13", 1), q), (-1.0, 1.0)),
    ("observe_mean_batch", lambda m, q, c, w, circ, meas: tuple(
        a.ravel()[0] for a in m.observe_mean_batch(circ, [lt.PauliExpr("Z13", 1)], q, [w], [[0.3]], grad=True)),
     ((-1.0, 0.0), (1.0, 0.0))),
    ("run_once", lambda m, q, c, w, circ, meas: abs(m.run_once(circ) or m.read_state()[-1]), (1.0, 0.0)),
    ("sample_counts", lambda m, q, c, w, circ, meas: m.sample_counts(meas, c, 50), ({"1" * 14: 50}, {"0" * 14: 50})),
]


@pytest.mark.parametrize("read, expected", [r[1:] for r in ONE_VALUE_READS], ids=[r[0] for r in ONE_VALUE_READS])
def test_a_run_sees_one_value_of_each_variable_while_another_thread_sets_it(read, expected):
    import threading
    m, q, c, v, w, circuit, measured = _layers_on_one_variable()
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            v.set_value(np.pi / 40)
            v.set_value(2 * np.pi / 40)

    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        results = [read(m, q, c, w, circuit, measured) for _ in range(20)]
    finally:
        stop.set()
        flipper.join()
    for r in results:
        assert r == pytest.approx(expected[0], abs=1e-9) or r == pytest.approx(expected[1], abs=1e-9), r


# ---------------------------------------------------------------- sampling

def _machine(n_qubits, n_bits=0):
    m = lt.CpuEngine()
    m.boot_engine()
    return m, m.take_qubits(n_qubits), m.take_cbits(n_bits)


def _exact_and_mid_circuit_programs():
    """The same distribution on two paths: terminal measurements (one draw) and a measurement followed
    by a gate on its qubit (a simulation per shot). P(q0=1) = sin^2(0.6), q1 copies q0, q2 = 1."""
    m, q, c = _machine(3, 3)
    exact = lt.LtProgram() << lt.RY(q[0], 1.2) << lt.CNOT(q[0], q[1]) << lt.X(q[2])
    for k in range(3):
        exact << lt.Measure(q[k], c[k])
    mid = lt.LtProgram() << lt.RY(q[0], 1.2) << lt.Measure(q[0], c[0]) << lt.CNOT(q[0], q[1]) << lt.X(q[2])
    mid << lt.Measure(q[1], c[1]) << lt.Measure(q[2], c[2])
    return m, c, exact, mid


@pytest.mark.parametrize("path", ["exact", "mid"])
def test_sampled_counts_follow_the_distribution_and_repeat_with_the_seed(path):
    m, c, exact, mid = _exact_and_mid_circuit_programs()
    prog = exact if path == "exact" else mid
    shots = 2_000_000 if path == "exact" else 20_000
    def seeded(seed):
        lt.set_seed(seed)
        return m.sample_counts(prog, c, shots)

    counts = seeded(11)
    assert seeded(11) == counts
    # Two seeds may give equal counts (0.4% of pairs on the per-shot path): four others may not all do.
    assert any(seeded(seed) != counts for seed in (12, 13, 14, 15))
    assert set(counts) <= {"100", "111"} and sum(counts.values()) == shots
    assert_counts_fit(counts.get("111", 0), shots, math.sin(0.6) ** 2)


@pytest.mark.parametrize("n, shots", [(10, 10**7), (14, 20_000)])  # more shots than outcomes, and fewer
def test_draws_over_many_outcomes_match_each_probability(n, shots):
    # RY angles spread the outcome probabilities over orders of magnitude.
    m, q, c = _machine(n, n)
    prog = lt.LtProgram()
    for k in range(n):
        prog << lt.RY(q[k], 0.2 + 2.5 * k / n)
    prog << lt.measure_all(q, c)
    probs = np.array(m.probs_as_list(prog, q))
    counts = m.sample_counts(prog, c, shots)
    got = np.zeros(1 << n)
    for key, k in counts.items():
        got[int(key, 2)] = k
    assert got.sum() == shots and list(counts) == sorted(counts) and np.all(probs[got > 0] > 0)
    assert_counts_fit(got, shots, probs)
    # Outcomes grouped by their top four bits, so that every group expects many shots: each count and all of
    # them together (a small bias spread over the groups) are checked.
    groups_got = got.reshape(16, -1).sum(axis=1)
    groups_p = probs.reshape(16, -1).sum(axis=1)
    assert_counts_fit(groups_got, shots, groups_p)
    assert divergence(groups_got, groups_p) < divergence_bound(shots, 16)
    assert divergence(got, probs) < divergence_bound(shots, len(probs))


def test_shot_counts_up_to_the_limit_are_drawn_at_once_and_larger_ones_refused():
    m, c, exact, mid = _exact_and_mid_circuit_programs()
    counts = m.sample_counts(exact, c, 2**40)
    assert sum(counts.values()) == 2**40
    for shots in (2**40 + 1, 2**62):
        with pytest.raises(ValueError, match="at most"):
            m.sample_counts(exact, c, shots)
        with pytest.raises(ValueError, match="at most"):
            m.sample_counts(mid, c, shots)


def test_a_signal_stops_a_long_per_shot_sampling():
    import signal

    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop

    m, c, exact, mid = _exact_and_mid_circuit_programs()
    previous = signal.signal(signal.SIGALRM, stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Stop):
            m.sample_counts(mid, c, 2**39)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert sum(m.sample_counts(mid, c, 10).values()) == 10  # the machine is usable afterwards


# A long call on 22 qubits (minutes of work, even with every core) with a SIGINT 0.3 s in; then the same call on a
# short program, on this machine and on a fresh one.
_INTERRUPTED = """
import os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import numpy as np
import pylattira as lt
kind, n, copies = sys.argv[2], 22, int(sys.argv[3])

def program(m, copies):
    q, c, v = m.take_qubits(n), m.take_cbits(2), lt.var(0.3)
    layer = lt.LtCircuit()
    for i in range(n):
        layer << lt.RY(q[i], v)
    for i in range(n - 1):
        layer << lt.CNOT(q[i], q[i + 1])
    circuit = lt.LtCircuit()
    for _ in range(copies):
        circuit << layer
    return q, c, v, circuit, lt.LtProgram() << circuit << lt.Measure(q[0], c[0]) << lt.Measure(q[1], c[1])

def call(m, q, c, v, circuit, measured):
    lt.set_seed(7)
    z = lt.PauliExpr("Z0 Z21", 1)
    if kind == "probs_as_list":
        return m.probs_as_list(circuit, q[:2])
    if kind == "observe_mean":
        return m.observe_mean(circuit, z, q)
    if kind == "run_once":
        return m.run_once(circuit), m.read_state()[:4]
    if kind == "sample_counts":
        return m.sample_counts(measured, c, 1000)
    return [a.tolist() for a in m.observe_mean_batch(circuit, [z], q, [v], [[0.3], [0.4]], grad=True)]

m = lt.CpuEngine()
m.boot_engine()
long = program(m, copies)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    call(m, *long)
    print("finished", time.monotonic() - start)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start)
fresh = lt.CpuEngine()
fresh.boot_engine()
print("same", call(m, *program(m, 2)) == call(fresh, *program(fresh, 2)))
"""


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["probs_as_list", "observe_mean", "run_once", "sample_counts", "observe_mean_batch"])
def test_ctrl_c_stops_one_long_simulation_between_gates(children, kind):
    import os
    import sys
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = children.run([sys.executable, "-c", _INTERRUPTED, root, kind, "400"], capture_output=True, text=True,
                       timeout=300)
    assert out.returncode == 0, out.stderr
    stopped, same = out.stdout.split("\n")[:2]
    # 17,200 gates on 2^22 amplitudes take tens of seconds on every core of an idle machine
    assert stopped.startswith("interrupted") and float(stopped.split()[1]) < 10, stopped
    assert same == "same True"


# ---------------------------------------------------------------- handles

def test_dropped_bits_are_told_apart_from_the_next_ones_taken():
    m, q, c = _machine(1, 2)
    m.drop_cbits(c)
    again = m.take_cbits(2)
    assert [b.addr for b in again] == [0, 1] and again != c and hash(again[0]) != hash(c[0])
    with pytest.raises(ValueError, match="dropped"):
        m.sample_counts(lt.LtProgram() << lt.X(q[0]), c, 1)
    with pytest.raises(ValueError, match="taken again"):
        m.drop_cbits(c)
    assert m.sample_counts(lt.LtProgram() << lt.X(q[0]), again, 3) == {"00": 3}
    # A program may keep a measurement into a dropped bit; the bit taken next reads only its own writes.
    prog = lt.LtProgram() << lt.X(q[0]) << lt.Measure(q[0], c[0]) << lt.Measure(q[0], again[0])
    assert m.sample_counts(prog, again[:1], 4) == {"1": 4}
    m.drop_cbits(again)
    m.drop_cbits(again)  # already free: nothing happens


def _dropped_and_retaken(cls):
    """c1 dropped, and its address taken again by c2."""
    m = cls()
    m.boot_engine()
    q = m.take_qubits(2)
    c0, c1 = m.take_cbits(2)
    m.drop_cbits([c1])
    c2, = m.take_cbits(1)
    assert c2.addr == c1.addr
    return m, q, c0, c1, c2


# (ops of q, c0, c1 dropped, c2; keys of [c0, c2] (c2 first); what run_once reports, c2 under its name "c1")
DROPPED_BIT_PROGRAMS = [
    ("into-dropped", lambda q, c0, c1, c2: [lt.X(q[0]), lt.Measure(q[0], c1)], "00", {}),
    ("into-dropped-per-shot", lambda q, c0, c1, c2: [lt.X(q[0]), lt.Measure(q[0], c1), lt.X(q[0]), lt.X(q[0]),
                                                     lt.Measure(q[0], c0)], "01", {"c0": 1}),
    ("dropped-after-current", lambda q, c0, c1, c2: [lt.X(q[0]), lt.Measure(q[0], c2), lt.Measure(q[1], c1)],
     "10", {"c1": 1}),
    ("dropped-after-current-per-shot", lambda q, c0, c1, c2: [lt.X(q[0]), lt.Measure(q[0], c2), lt.X(q[0]),
                                                              lt.Measure(q[0], c1)], "10", {"c1": 1}),
]


@pytest.mark.parametrize("cls", [lt.CpuEngine, lt.NoiseEngine])
@pytest.mark.parametrize("build, key, written", [c[1:] for c in DROPPED_BIT_PROGRAMS],
                         ids=[c[0] for c in DROPPED_BIT_PROGRAMS])
def test_measurement_into_a_dropped_bit_records_nothing(cls, build, key, written):
    m, q, c0, c1, c2 = _dropped_and_retaken(cls)
    prog = lt.LtProgram()
    for op in build(q, c0, c1, c2):
        prog << op
    assert m.sample_counts(prog, [c0, c2], 50) == {key: 50}
    assert m.run_once(prog) == written


def test_dropped_bit_still_measures_and_cannot_be_read():
    m, q, c0, c1, c2 = _dropped_and_retaken(lt.CpuEngine)
    # H H is the identity unless the measurement between them collapses the qubit: then c0 is a fair coin
    prog = lt.LtProgram() << lt.H(q[0]) << lt.Measure(q[0], c1) << lt.H(q[0]) << lt.Measure(q[0], c0)
    assert_counts_fit(m.sample_counts(prog, [c0], 4000).get("1", 0), 4000, 0.5)
    for read in (lambda: m.sample_counts(prog, [c0, c1], 10), lambda: lt.sample_counts(prog, [c1], 10)):
        with pytest.raises(ValueError, match=r"bit c\[1\] was dropped"):
            read()


# ---------------------------------------------------------------- huge and tiny vectors

@pytest.mark.parametrize("scale", [1e155, 1e-170, 1e300])
def test_amplitude_prep_scales_before_squaring(scale):
    m, q, _ = _machine(2)
    probs = m.probs_as_list(lt.amplitude_prep(q, [scale, scale, 0, scale]), q)
    assert probs == pytest.approx([1 / 3, 1 / 3, 0, 1 / 3], abs=1e-12)


def test_hhl_right_hand_side_scales_before_squaring():
    def solve(b):
        m = lt.CpuEngine()
        m.boot_engine()
        s = lt.HhlSolver(m)
        circ = s.build_solver_circuit([2, 0, 0, 4], b, 5)
        return m.probs_as_list(circ, s.solution_qubits() + [s.ancilla_qubit()])
    assert solve([1e200, 1e200]) == pytest.approx(solve([1.0, 1.0]), abs=1e-12)


# ---------------------------------------------------------------- memory

_LIMITED = """
import resource, sys
sys.path.insert(0, sys.argv[1])
import numpy  # loaded before the limit: its thread setup does not finish under one
import pylattira as lt
vm = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize")][0] << 10
limit = vm + (int(sys.argv[2]) << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
m = lt.CpuEngine()
m.boot_engine()
q = m.take_qubits(28)
def every_qubit(n):
    return lt.LtCircuit() << lt.X(q[n - 1]).control(q[:n - 1])
def layered(n):
    c = lt.LtCircuit()
    for i in range(n):
        c << lt.RY(q[i], 0.1 * (i + 1))
    for i in range(n - 1):
        c << lt.CNOT(q[i], q[i + 1])
    return c
v = lt.var(0.0)
for name, call in [
    ("state", lambda: m.probs_as_list(every_qubit(28), q[0])),
    ("dict", lambda: m.probs_as_dict(lt.LtCircuit() << lt.X(q[0]), q[:22])),
    ("list", lambda: m.probs_as_list(lt.LtCircuit() << lt.X(q[0]), q[:24])),
    ("read_state", lambda: (m.run_once(every_qubit(24)), m.read_state())),
    ("batch", lambda: m.observe_mean_batch(every_qubit(26) << lt.RY(q[0], v), [lt.PauliExpr("Z0", 1)], q, [v],
                                           [[0.5]], grad=True)),
    # 2 workspaces of 5 states of 2^22 amplitudes (640 MiB) do not fit, 1 does: the rows run on it
    ("fits", lambda: m.observe_mean_batch(every_qubit(22) << lt.RY(q[0], v), [lt.PauliExpr("Z0", 1)] * 3, q, [v],
                                          [[0.5], [0.7]], grad=True)),
    # 8 rows on 20 qubits, workspaces of 5 states (SHARE_WS): as many as the room holds, one per thread
    ("share", lambda: m.observe_mean_batch(layered(20) << lt.RY(q[0], v) << lt.RX(q[19], v),
                                           [lt.PauliExpr("Z0", 1), lt.PauliExpr("X19", 1), lt.PauliExpr("Z5 Z6", 1)],
                                           q, [v], [[0.3 * r - 1.0] for r in range(8)], grad=True)),
]:
    if name not in sys.argv[3].split(","):
        continue
    try:
        result = call()
        # the values and derivatives bit for bit
        print(name, "returned", *[numpy.asarray(a).tobytes().hex() for a in result] if name == "share" else [])
    except MemoryError as exc:
        print(name, "MemoryError", exc)
print("small", m.probs_as_list(every_qubit(3), q[2]))
"""


def test_results_that_cannot_fit_raise_memory_error_before_building(children):
    import os
    import sys
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, OMP_NUM_THREADS="2")
    lines = {}
    # each group in a child of its own, with all its room to start from; "fits" leaves room for the pool's threads
    for names, room in (("state,dict,list,read_state,batch", "400"), ("fits", "480")):
        out = children.run([sys.executable, "-c", _LIMITED, root, room, names], capture_output=True, text=True,
                           timeout=120, env=env)
        assert out.returncode == 0, out.stderr
        lines.update(line.split(" ", 1) for line in out.stdout.strip().splitlines())
    assert lines["state"].startswith("MemoryError") and "4.0 GiB" in lines["state"]
    for name in ("dict", "list", "read_state"):
        assert lines[name].startswith("MemoryError") and "entries" in lines[name], lines[name]
    # the whole workspace is checked before any of it is allocated: state, checkpoint, one state per observable
    assert lines["batch"].startswith("MemoryError observe_mean_batch") and "3 states of 2^26" in lines["batch"]
    assert lines["fits"] == "returned", lines["fits"]
    assert lines["small"] == "[1.0, 0.0]"


SHARE_WS = 5 * 2**20 * 16  # bytes of one workspace of the "share" case: state, checkpoint, 3 observables


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator aborts on an allocation that fails under an address-space limit")
@pytest.mark.parametrize("workspaces", [2.1, 2.5, 3.1, 3.5])
def test_batch_uses_the_workspaces_that_can_be_allocated(workspaces):
    """Room for some workspaces and part of another (each takes more address space than its amplitudes): the
    call uses those that can be allocated, from four threads, with the values and derivatives of a call
    without the limit."""
    import subprocess
    import sys
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, OMP_NUM_THREADS="4")
    lines = []
    for room in (1 << 20, int(workspaces * SHARE_WS) >> 20):  # MiB: unlimited in effect, then the room
        out = subprocess.run([sys.executable, "-c", _LIMITED, root, str(room), "share"], capture_output=True,
                             text=True, timeout=300, env=env)
        assert out.returncode == 0, out.stderr
        lines.append(out.stdout.strip().splitlines()[0])
    assert lines[0].startswith("share returned "), lines[0]
    assert lines[1] == lines[0], lines[1][:300]
