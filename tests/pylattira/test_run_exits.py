"""Every way out of a run leaves the machine as a fresh one would be.

A run that a real SIGINT stops (KeyboardInterrupt), one that a signal handler stops with another exception, and
one that runs out of memory under an address-space limit: after each, the next call of every kind on that
machine, at the width of the stopped run, equals the same call on a fresh machine. The stopped runs are long
ones of every kind that polls for interrupts (a gate list for probs_as_list, observe_mean, run_once and
sample_counts, a term list for observe_mean, rows for observe_mean_batch), after short calls of the same width
that leave the machine's reusable buffers in place. Each case runs in a child process of its own, so that a
crash fails that case alone.
"""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

_CHILD = r'''
import os, signal, sys, threading, time
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "tests")]
from _heap import address_space_limit, with_heap_used_up
import numpy as np
import pylattira as lt

WAY, FOLLOW = sys.argv[2], sys.argv[3]
N = 14           # a register small enough for the machine to keep its state buffer between runs
DELAY = 0.3      # seconds into a long run when the signal comes


def handles(m):
    """Qubits, bits and programs of one machine, all of width N."""
    q, c = m.take_qubits(N), m.take_cbits(N)
    v = lt.var(0.4)
    short = lt.LtCircuit()
    for i in range(N):
        short << (lt.H(q[i]) if i % 3 == 0 else lt.RY(q[i], 0.3 + 0.1 * i))
    for i in range(N - 1):
        short << lt.CNOT(q[i], q[i + 1])
    short << lt.RZ(q[0], 0.7) << lt.RXX(q[2], q[5], 0.9)
    layer = lt.LtProgram()
    for i in range(N):
        layer << lt.RY(q[i], 0.1 * (i + 1))
    for i in range(N - 1):
        layer << lt.CNOT(q[i], q[i + 1])
    long = layer
    for _ in range(13):  # 8192 layers: some seconds of gates
        long = lt.LtProgram() << long << long
    with_var = lt.LtProgram() << short << lt.RY(q[3], v) << lt.CNOT(q[3], q[4])
    reset = lt.LtProgram() << short << lt.Measure(q[0], c[0]) << lt.Reset(q[0]) << lt.H(q[0])
    return dict(
        m=m, q=q, c=c, v=v, short=short, long=long, with_var=with_var,
        measured=lt.LtProgram() << short << lt.measure_all(q, c),
        long_measured=lt.LtProgram() << long << lt.measure_all(q, c),
        reset=reset << lt.measure_all(q, c),
        ham=lt.PauliExpr({"Z0 Z1": 0.5, "X2 Y5": -0.25, "Z13": 1.0}) + lt.PauliExpr(0.125),
        many_terms=[({0: "Z", 7: "X"}, 0.5), ({3: "Y", 13: "Y"}, -0.25)] * 200000,  # some seconds of terms
        rows=np.linspace(-3.0, 3.0, 7)[:, None],
        many_rows=np.zeros((10**6, 1)),  # minutes of rows
    )


def follow_up(h, kind):
    """The result of one call of `kind`, repeatable: random calls draw from set_seed."""
    m, q, c = h["m"], h["q"], h["c"]
    if kind == "probs_as_list":
        return m.probs_as_list(h["short"], q), m.probs_as_list(h["short"], q[::-1][:5])
    if kind == "observe_mean":
        return m.observe_mean(h["short"], h["ham"], q)
    if kind == "run_once":
        lt.set_seed(11)
        bits = m.run_once(h["measured"])
        return bits, m.read_state()
    if kind == "sample_counts":
        lt.set_seed(12)
        exact = m.sample_counts(h["measured"], c, 5000)
        lt.set_seed(13)
        return exact, m.sample_counts(h["reset"], c, 200)  # the second simulates every shot
    if kind == "observe_mean_batch":
        out, grad = m.observe_mean_batch(h["with_var"], [h["ham"]], q, [h["v"]], h["rows"], grad=True)
        return out.tolist(), grad.tolist()
    raise ValueError(kind)


KINDS = ("probs_as_list", "observe_mean", "run_once", "sample_counts", "observe_mean_batch")


def long_runs(h):
    """Long calls of every kind that polls, each after a short call of the same width on the machine."""
    m, q, c = h["m"], h["q"], h["c"]
    return [
        ("probs_as_list", lambda: m.probs_as_list(h["long"], q)),
        ("observe_mean gates", lambda: m.observe_mean(h["long"], h["ham"], q)),
        ("observe_mean terms", lambda: m.observe_mean(h["short"], h["many_terms"], q)),
        ("run_once", lambda: m.run_once(h["long_measured"])),
        ("sample_counts", lambda: m.sample_counts(h["long_measured"], c, 100)),
        ("observe_mean_batch", lambda: m.observe_mean_batch(h["with_var"], [h["ham"]], q, [h["v"]], h["many_rows"])),
    ]


class Stop(Exception):
    pass


def stopped(call):
    """Runs `call` until the signal of WAY stops it; returns the seconds it ran."""
    in_call = [False]
    start = time.monotonic()
    if WAY == "sigint":
        expected = KeyboardInterrupt
        timer = threading.Timer(DELAY, os.kill, (os.getpid(), signal.SIGINT))
    else:
        expected = Stop
        def stop(signum, frame):
            raise Stop
        signal.signal(signal.SIGALRM, stop)
    try:
        try:
            in_call[0] = True
            if WAY == "sigint":
                timer.start()
            else:
                signal.setitimer(signal.ITIMER_REAL, DELAY)
            call()
            in_call[0] = False
        finally:
            if WAY == "sigint":
                timer.join()
            else:
                signal.setitimer(signal.ITIMER_REAL, 0)
    except expected:
        if in_call[0]:
            return time.monotonic() - start
    raise AssertionError("the run was not stopped by the signal")


def exhausted(calls):
    """Each call with the heap used up under an address-space limit (a cushion of 64 KiB left for the small
    allocations before the run, none for its state and result); returns what each did."""
    with address_space_limit():
        return [(name, with_heap_used_up(call, cushion=64 << 10)) for name, call in calls]


fresh = lt.CpuEngine()
fresh.boot_engine()
want = follow_up(handles(fresh), FOLLOW)

m = lt.CpuEngine()
m.boot_engine()
h = handles(m)
for kind in KINDS:  # the machine's reusable buffers in place, at width N
    follow_up(h, kind)

if WAY == "memory":
    calls = [(name, lambda k=name: follow_up(h, k)) for name in KINDS]
    for name, result in exhausted(calls):
        print(name, result, flush=True)
        assert result in ("returned", "MemoryError"), (name, result)
        if name == "probs_as_list":
            assert result == "MemoryError", "the heap was not used up"
    assert follow_up(h, FOLLOW) == want, FOLLOW
else:
    for name, call in long_runs(h):
        follow_up(h, FOLLOW)  # a short call of the same width before every long one
        ran = stopped(call)
        print(name, "stopped after %.2f s" % ran, flush=True)
        got = follow_up(h, FOLLOW)
        assert got == want, (name, FOLLOW)
        assert follow_up(h, FOLLOW) == want, (name, FOLLOW)  # and again, on the buffers of the first

# The same on a machine made now: nothing else changed meanwhile.
again = lt.CpuEngine()
again.boot_engine()
assert follow_up(handles(again), FOLLOW) == want
print("ok", flush=True)
'''

FOLLOW_UPS = ["probs_as_list", "observe_mean", "run_once", "sample_counts", "observe_mean_batch"]
_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
WAYS = [
    "sigint",
    "handler",
    pytest.param("memory", marks=pytest.mark.skipif(
        _ASAN, reason="the sanitizer's allocator keeps its own reserve under an address-space limit")),
]


def _run_child(children, way, follow, timeout):
    done = children.run([sys.executable, "-c", _CHILD, ROOT, way, follow], capture_output=True, text=True,
                        timeout=timeout, env=dict(os.environ, OMP_NUM_THREADS="2"))
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize("follow", FOLLOW_UPS)
@pytest.mark.parametrize("way", WAYS)
def test_next_call_after_a_stopped_run_equals_a_fresh_machine(children, way, follow):
    timeout = 600 if _ASAN else 180
    code, out, err = _run_child(children, way, follow, timeout)
    assert code == 0, "child exited with %s\nstdout:\n%s\nstderr:\n%s" % (code, out, err[-4000:])
    assert out.strip().endswith("ok"), out
