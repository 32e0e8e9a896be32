"""Bad input raises Python exceptions, never crashes the interpreter."""
import math
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pylattira as lt
from pylattira import pyLattira as native

EXPECTED = (TypeError, ValueError, IndexError, RuntimeError, MemoryError, OverflowError)


class World:
    """A few machines in different states, with handles of each."""

    def __init__(self):
        self.m = lt.CpuEngine()
        self.m.boot_engine()
        self.q = self.m.take_qubits(3)
        self.c = self.m.take_cbits(2)
        self.other = lt.CpuEngine()
        self.other.boot_engine()
        self.oq = self.other.take_qubits(2)
        self.oc = self.other.take_cbits(1)
        dead = lt.CpuEngine()
        dead.boot_engine()
        self.stale = dead.take_qubits(2)
        self.stale_c = dead.take_cbits(1)
        dead.release_engine()
        self.noise = lt.NoiseEngine()
        self.noise.boot_engine()
        self.nq = self.noise.take_qubits(2)


W = World()

values = st.one_of(
    st.none(), st.booleans(), st.integers(min_value=-2**70, max_value=2**70),
    st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=4), st.complex_numbers(),
    st.sampled_from([np.float64(0.5), np.int64(3), np.array([1.0]), np.array([1.0, 2.0]), np.array(1j), b"x", [], {}]),
    st.sampled_from(["q0", "q1", "oq", "stale", "nq"]).map(lambda k: {"q0": W.q[0], "q1": W.q[1], "oq": W.oq[0],
                                                                     "stale": W.stale[0], "nq": W.nq[0]}[k]),
    st.sampled_from(["c", "oc", "stale_c"]).map(lambda k: {"c": W.c[0], "oc": W.oc[0], "stale_c": W.stale_c[0]}[k]),
    st.sampled_from(["rep", "mixed", "all", "stale_list"]).map(
        lambda k: {"rep": [W.q[0], W.q[0]], "mixed": [W.q[0], W.oq[0]], "all": list(W.q), "stale_list": W.stale}[k]),
)


def circuit_for(v):
    c = lt.LtCircuit()
    try:
        c << lt.H(v)
    except EXPECTED:
        pass
    return c


CALLS = [
    lambda a, b, c: lt.RX(a, b),
    lambda a, b, c: lt.U3(a, b, c, 0.1),
    lambda a, b, c: lt.CNOT(a, b),
    lambda a, b, c: lt.SWAP(a, b).control(c),
    lambda a, b, c: lt.RXX(a, b, c),
    lambda a, b, c: lt.Measure(a, b),
    lambda a, b, c: lt.Reset(a),
    lambda a, b, c: lt.amplitude_prep(a, b),
    lambda a, b, c: lt.hadamard_layer(a),
    lambda a, b, c: native.measure_all(a, b),
    lambda a, b, c: W.m.take_qubits(a),
    lambda a, b, c: W.m.take_cbits(a),
    lambda a, b, c: W.m.drop_cbits(a),
    lambda a, b, c: W.m.probs_as_list(circuit_for(a), b, c),
    lambda a, b, c: W.m.probs_as_dict(circuit_for(a), b),
    lambda a, b, c: W.m.sample_counts(circuit_for(a), b, c),
    lambda a, b, c: W.m.observe_mean(circuit_for(a), [({0: "Z"}, b)], c),
    lambda a, b, c: W.m.observe_mean(circuit_for(a), b, c),
    lambda a, b, c: W.m.read_probs_dict(a),
    lambda a, b, c: W.noise.probs_as_list(circuit_for(a), b),
    lambda a, b, c: W.noise.set_noise_model(a, b, c),
    lambda a, b, c: lt.PauliExpr(a, b),
    lambda a, b, c: lt.PauliExpr("Z0") * a,
    lambda a, b, c: lt.var(a),
    lambda a, b, c: lt.var(0.1).set_value(a),
    lambda a, b, c: lt.LtCircuit().insert(a),
    lambda a, b, c: lt.LtProgram().insert(a),
    lambda a, b, c: lt.LtCircuit().set_control(a),
    lambda a, b, c: native.set_seed(a),
    lambda a, b, c: native.sample_counts(a, b, c),
    lambda a, b, c: lt.Nimbrex().boot_engine(a, b),
    lambda a, b, c: lt.HhlSolver(W.m).build_solver_circuit(a, b, c),
    lambda a, b, c: native.open_engine(a),
    lambda a, b, c: native.close_engine(a),
    lambda a, b, c: W.other.set_limits(a, b),
]


@settings(max_examples=600, deadline=None, suppress_health_check=list(HealthCheck))
@given(st.integers(0, len(CALLS) - 1), values, values, values)
def test_random_bad_calls_raise_python_exceptions(which, a, b, c):
    try:
        CALLS[which](a, b, c)
    except EXPECTED:
        pass


@pytest.mark.parametrize("call,exc", [
    (lambda: lt.RX(W.q[0], float("nan")), ValueError),
    (lambda: lt.RX(W.q[0], "1"), TypeError),
    (lambda: lt.RX(W.q[0], 1j), TypeError),
    (lambda: lt.RX(W.q[0], np.complex128(1)), TypeError),
    (lambda: lt.RX(0, 1.0), TypeError),
    (lambda: lt.CZ(W.q[0], W.q[0]), ValueError),
    (lambda: W.m.take_qubits(1.0), TypeError),
    (lambda: W.m.take_qubits(-1), ValueError),
    (lambda: W.m.take_qubits(2**40), RuntimeError),
    (lambda: W.m.probs_as_list(lt.LtCircuit() << lt.H(W.oq[0]), W.q), ValueError),
    (lambda: W.m.probs_as_list(lt.LtCircuit() << lt.H(W.stale[0]), W.q), ValueError),
    (lambda: W.m.probs_as_list(lt.LtCircuit(), [W.q[0], W.q[0]]), ValueError),
    (lambda: W.m.probs_as_list("prog", W.q), TypeError),
    (lambda: W.m.sample_counts(lt.LtProgram(), W.oc, 10), ValueError),
    (lambda: W.m.sample_counts(lt.LtProgram(), W.c, 0), ValueError),
    (lambda: W.m.drop_cbits(W.oc), ValueError),
    (lambda: lt.Measure(W.q[0], W.oc[0]), ValueError),
    (lambda: lt.LtCircuit().insert(lt.Measure(W.q[0], W.c[0])), TypeError),
    (lambda: native.set_seed(-1), ValueError),
    (lambda: native.set_seed(2**64), ValueError),
    (lambda: native.set_seed(1.5), TypeError),
])
def test_specific_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_huge_register_refused_before_allocating():
    m = lt.CpuEngine()
    m.boot_engine()
    m.set_limits(64, 8)
    q = m.take_qubits(40)
    with pytest.raises(RuntimeError):
        m.probs_as_list(lt.hadamard_layer(q), q[:1])
    with pytest.raises(ValueError):
        lt.amplitude_prep(q, [1.0])
    assert math.isfinite(m.probs_as_list(lt.hadamard_layer(q[:3]), q[:1])[0])


# Each call runs once with the C heap used up (every malloc fails) under an address-space limit, in a child
# process: it must return or raise MemoryError, never abort the interpreter.
_EXHAUSTED = """
import os, sys
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "tests")]
from _heap import address_space_limit, with_heap_used_up
import pylattira as lt
from pylattira import pyLattira as native
m = lt.CpuEngine()
m.boot_engine()
q = m.take_qubits(4)
g = lt.RY(q[0], 0.3)
prog = lt.LtProgram() << lt.H(q[0])
calls = {
    "control one": lambda: g.control(q[1]),
    "control list": lambda: g.control([q[1], q[2]]),
    "control keyword": lambda: g.control(qubits=[q[1], q[2], q[3]]),
    "dagger": lambda: g.dagger(),
    "gate function": lambda: lt.RY(q[1], 0.5),
    "two-qubit gate": lambda: lt.CNOT(q[0], q[1]),
    "insert": lambda: lt.LtCircuit().insert(g),
    "lshift": lambda: prog << g,
    "program": lambda: lt.LtProgram(),
    "probs_as_list": lambda: m.probs_as_list(prog, [q[0], q[1]]),
    "probs_measure": lambda: native._probs_measure([0, 1], prog, m, q),
}
with address_space_limit():
    for name, call in calls.items():
        call()  # once with memory, so that only the call itself meets the empty heap
        print(name, end=" ", flush=True)
        result = with_heap_used_up(call)
        print(result, flush=True)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator keeps its own reserve under an address-space limit")
def test_direct_calls_with_the_heap_used_up_raise_memory_error():
    import subprocess
    import sys
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", _EXHAUSTED, root], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert out.returncode == 0, (out.stdout, out.stderr)
    lines = out.stdout.strip().splitlines()
    assert len(lines) == 11 and all(line.endswith(("returned", "MemoryError")) for line in lines), lines
