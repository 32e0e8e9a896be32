"""A call on a machine from the thread that is running a call on it: a signal handler that runs inside the run's
interrupt poll. It raises RuntimeError at once instead of waiting for a lock its own thread holds; the run ends
with that error and the machine works afterwards. A handler that uses another machine, or the same machine
while its thread only waits for it, works as before.

Every case runs in its own interpreter with a timeout, so a hang fails the test instead of the suite."""
import ast
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

REENTERED = "this thread is already running a call on this machine (a signal handler cannot use the machine it interrupted)"

# A long call on the main thread (22 qubits, 300 layers: about 4 s on every core of an idle machine) and
# a SIGALRM 0.3 s in whose handler makes one call. Prints one line: a repr'd list of results.
_SCRIPT = r"""
import os, signal, sys, threading, time
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "tests")]
import numpy as np
import pylattira as lt
import _circuits as circuits
from _circuits import layered

case, long_kind = sys.argv[2], sys.argv[3]
n = 22


m = lt.CpuEngine()
m.boot_engine()
q = m.take_qubits(n)
c = m.take_cbits(1)
long = layered(q, 300)
v = lt.var(0.4)
small = lt.LtCircuit() << lt.RY(q[0], v)
measured = lt.LtProgram() << small << lt.Measure(q[0], c[0])
z0 = lt.PauliExpr("Z0")
m.run_once(small)


def long_call(machine=m, circuit=long):
    if long_kind == "probs_as_list":
        return machine.probs_as_list(circuit, q[:2])
    if long_kind == "observe_mean":
        return machine.observe_mean(circuit, z0, q)
    return machine.run_once(circuit)


def layers_lasting(seconds):
    return circuits.layers_lasting(seconds, lambda layers: long_call(circuit=layered(q, layers)), 4)


# What a handler may do with machine m; each returns something comparable.
calls = {
    "take_qubits": lambda: len(m.take_qubits(0)),
    "take_cbits": lambda: len(m.take_cbits(0)),
    "probs_as_list": lambda: m.probs_as_list(small, [q[0]]),
    "probs_as_dict": lambda: m.probs_as_dict(small, [q[0]]),
    "observe_mean": lambda: m.observe_mean(small, z0, [q[0]]),
    "run_once": lambda: m.run_once(small),
    "read_probs_dict": lambda: m.read_probs_dict([q[0]]),
    "sample_counts": lambda: m.sample_counts(measured, c, 10),
    "observe_mean_batch": lambda: m.observe_mean_batch(small, [z0], [q[0]], [v], [[0.4]]).tolist(),
    "set_limits": lambda: m.set_limits(256, 1024),
    "boot_engine": lambda: m.boot_engine(),
    "release_engine": lambda: m.release_engine(),
}


class Stop(Exception):
    pass


def run_with_alarm(handler, call=long_call):
    # -> (what the long call did, seconds it took)
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    start = time.monotonic()
    try:
        call()
        outcome = "finished"
    except RuntimeError as exc:
        outcome = "RuntimeError: " + str(exc)
    except Stop:
        outcome = "Stop"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return outcome, round(time.monotonic() - start, 1)


def still_works():
    # The machine answers as a fresh one does: a small run, a sampling call and new qubits.
    fresh = lt.CpuEngine()
    fresh.boot_engine()
    fq, fc = fresh.take_qubits(1), fresh.take_cbits(1)
    fv = lt.var(0.4)
    want = (fresh.probs_as_list(lt.LtCircuit() << lt.RY(fq[0], fv), fq),
            fresh.observe_mean(lt.LtCircuit() << lt.RY(fq[0], fv), z0, fq))
    got = (m.probs_as_list(small, [q[0]]), m.observe_mean(small, z0, [q[0]]))
    return [got == want, len(m.take_qubits(1)), sum(m.sample_counts(measured, c, 10).values())]


out = []
if case == "same machine":  # each handler call in turn raises; the run ends with its error
    for name, call in calls.items():
        seen = []

        def handler(signum, frame, call=call):
            try:
                call()
                seen.append("returned")
            except RuntimeError as exc:
                seen.append(str(exc))
                raise

        outcome, took = run_with_alarm(handler)
        out.append([name, seen, outcome, took < 10])
    out.append(still_works())

elif case == "caught":  # a handler that catches the error lets the run go on to its end
    medium = layered(q, layers_lasting(1.5))  # goes to its end, yet still runs when the alarm comes
    seen, results = [], []

    def handler(signum, frame):
        try:
            m.take_qubits(1)
        except RuntimeError as exc:
            seen.append(str(exc))

    outcome, _ = run_with_alarm(handler, lambda: results.append(long_call(circuit=medium)))
    out = [seen, outcome, results == [long_call(circuit=medium)], still_works()]

elif case == "other machine":  # the handler's call on another machine returns; Stop ends the run
    other = lt.CpuEngine()
    other.boot_engine()
    oq = other.take_qubits(1)
    seen = []

    def handler(signum, frame):
        seen.append(other.probs_as_list(lt.LtCircuit() << lt.X(oq[0]), oq))
        raise Stop

    outcome, took = run_with_alarm(handler)
    out = [seen, outcome, took < 10, still_works()]

elif case == "waiting":  # another thread runs on m; the main thread waits for m; the handler calls m too
    medium = layered(q, layers_lasting(1.5))  # goes to its end, yet still runs when the alarm comes
    run = threading.Thread(target=long_call, kwargs=dict(circuit=medium))
    seen = []

    def handler(signum, frame):
        busy = run.is_alive()
        seen.append([busy, len(m.take_qubits(1))])

    run.start()
    time.sleep(0.1)
    outcome, _ = run_with_alarm(handler, lambda: m.take_qubits(1))
    run.join()
    out = [seen, outcome, still_works()]

print(repr(out), flush=True)
"""


def _run(children, case, long_kind="probs_as_list"):
    try:
        out = children.run([sys.executable, "-c", _SCRIPT, ROOT, case, long_kind], capture_output=True,
                             text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{case} ({long_kind}): hung")
    assert out.returncode == 0, out.stderr
    return ast.literal_eval(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("long_kind", ["probs_as_list", "observe_mean", "run_once"])
def test_a_signal_handler_that_calls_the_machine_it_interrupted_raises_at_once(children, long_kind):
    *rows, works = _run(children, "same machine", long_kind)
    assert len(rows) == 12
    for name, seen, outcome, quick in rows:
        # Named by the call (the library's name for it: probs for probs_as_list and probs_as_dict, read_probs
        # for read_probs_dict).
        assert len(seen) == 1 and seen[0].endswith(": " + REENTERED), (name, seen)
        assert outcome == "RuntimeError: " + seen[0], (name, outcome)  # the run ended with the handler's error
        assert quick, name  # at the poll after the signal, not at the end of the run
    assert works == [True, 1, 10]


def test_the_error_names_the_call(children):
    rows = {name: seen[0] for name, seen, _, _ in _run(children, "same machine")[:-1]}
    for name in ["take_qubits", "take_cbits", "observe_mean", "run_once", "sample_counts", "observe_mean_batch",
                 "set_limits", "boot_engine", "release_engine", "read_probs_dict"]:
        assert rows[name].startswith(name + ": "), rows[name]
    assert rows["probs_as_list"].startswith("probs: ")   # as its other errors


def test_a_handler_that_catches_the_error_lets_the_run_finish(children):
    seen, outcome, same, works = _run(children, "caught")
    assert seen == ["take_qubits: " + REENTERED]
    assert outcome == "finished" and same
    assert works == [True, 1, 10]


def test_a_handler_may_use_another_machine(children):
    seen, outcome, quick, works = _run(children, "other machine")
    assert seen == [[0.0, 1.0]] and outcome == "Stop" and quick
    assert works == [True, 1, 10]


def test_a_handler_may_use_the_machine_its_thread_only_waits_for(children):
    seen, outcome, works = _run(children, "waiting")
    # The handler ran while the other thread's run held the machine, waited for it and got a qubit after it.
    assert seen == [[True, 1]]
    assert outcome == "finished"
    assert works == [True, 1, 10]
