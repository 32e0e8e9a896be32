"""The direct entry points of gates, inserts and reads behave as the checked forms do."""
import gc

import numpy as np
import pytest

import pylattira as lt
from pytarvel.qnn.measure import ProbsMeasure


@pytest.fixture
def m():
    machine = lt.CpuEngine()
    machine.boot_engine()
    return machine


@pytest.mark.parametrize("make,text", [
    (lambda q, v: lt.RY(q[0], 0.5), "RY(0.5) q[0]"),
    (lambda q, v: lt.RY(q[0], np.float64(0.5)), "RY(0.5) q[0]"),
    (lambda q, v: lt.RY(q[0], 2), "RY(2) q[0]"),
    (lambda q, v: lt.RY(q[0], True), "RY(1) q[0]"),
    (lambda q, v: lt.RY(qubit=q[0], angle=0.5), "RY(0.5) q[0]"),
    (lambda q, v: lt.RY(q[0], v), "RY(var=0.25) q[0]"),
    (lambda q, v: lt.U3(q[1], 0.1, v, 3), "U3(0.1, var=0.25, 3) q[1]"),
    (lambda q, v: lt.CNOT(q[0], q[1]), "CNOT q[0], q[1]"),
    (lambda q, v: lt.RXX(q[1], q[0], v), "RXX(var=0.25) q[1], q[0]"),
    (lambda q, v: lt.TrainableGate_RZ(q[0], 0.5), "RZ(0.5) q[0]"),
    (lambda q, v: lt.RY(q[0], 0.5).control([q[1]]), "RY(0.5) q[0] ctrl q[1]"),
    (lambda q, v: lt.RY(q[0], 0.5).control((q[1],)), "RY(0.5) q[0] ctrl q[1]"),
    (lambda q, v: lt.RY(q[0], 0.5).control(q[1]), "RY(0.5) q[0] ctrl q[1]"),
    (lambda q, v: lt.RY(q[0], 0.5).dagger(), "RY(0.5).dag q[0]"),
])
def test_gate_forms(m, make, text):
    q = m.take_qubits(2)
    assert str(make(q, lt.var(0.25))) == text


@pytest.mark.parametrize("make,error,message", [
    (lambda q: lt.RY(q[0], float("nan")), ValueError, "angle must be a finite real number"),
    (lambda q: lt.RY(q[0], 10 ** 400), ValueError, "angle is too large"),
    (lambda q: lt.RY(q[0], "0.5"), TypeError, "angle must be a real number"),
    (lambda q: lt.CNOT(q[0], q[0]), ValueError, "CNOT: the same qubit q[0] given twice"),
    (lambda q: lt.RY(q[0], 0.5).control([q[1], q[1]]), ValueError, "control: qubit q[1] is repeated"),
    (lambda q: lt.RY(q[0], 0.5).control([q[0]]), ValueError, "control q[0] is also a target of RY"),
    (lambda q: lt.RY(q[0]), TypeError, "RY(): incompatible function arguments"),
    (lambda q: lt.H(q[0]).dagger(1), TypeError, "dagger(): incompatible function arguments"),
    (lambda q: lt.QGate(), TypeError, "pylattira.pyLattira.QGate: No constructor defined!"),
])
def test_gate_errors(m, make, error, message):
    q = m.take_qubits(2)
    with pytest.raises(error) as info:
        make(q)
    assert str(info.value).startswith(message)


def test_inserted_operations_outlive_their_gate_objects(m):
    q = m.take_qubits(2)
    v = lt.var(0.3)
    prog = lt.LtProgram()
    prog << lt.RY(q[0], v) << lt.CNOT(q[0], q[1])
    g = lt.H(q[1])
    prog.insert(g)
    del g, v
    gc.collect()
    others = [lt.X(q[0]) for _ in range(300)]  # reuses the memory of dropped gate objects
    assert str(prog).splitlines()[1:] == ["RY(var=0.3) q[0]", "CNOT q[0], q[1]", "H q[1]"]
    assert len(others) == 300


def test_a_bound_variable_is_read_at_every_run(m):
    q = m.take_qubits(1)
    v = lt.var(0.0)
    prog = lt.LtProgram() << lt.RY(q[0], v)
    assert m.probs_as_list(prog, q) == pytest.approx([1.0, 0.0])
    v.set_value(np.pi)
    assert m.probs_as_list(prog, q) == pytest.approx([0.0, 1.0], abs=1e-15)


def test_insert_forms(m):
    q = m.take_qubits(3)
    c = lt.LtCircuit() << lt.H(q[0])
    c.set_control([q[2]])
    prog = lt.LtProgram()
    prog << c
    prog.insert(item=lt.X(q[1]))
    prog << prog
    assert len(prog.ops()) == 4 and str(prog.ops()[0]) == "H q[0] ctrl q[2]"
    with pytest.raises(ValueError, match="circuit control q\\[2\\] is a target of X"):
        c << lt.X(q[2])
    assert len(c.ops()) == 1
    with pytest.raises(TypeError, match="unsupported operand"):
        3 << prog
    with pytest.raises(TypeError, match="LtProgram.insert takes"):
        prog << 3
    t = lt.TrainableCircuit()
    t << lt.RY(q[0], 0.2)
    t.insert(lt.RY(q[1], 0.3))
    assert len(t.ops()) == 2


def _reference_probs(n, gates):
    state = np.zeros(2 ** n, dtype=complex)
    state[0] = 1.0
    idx = np.arange(2 ** n)
    for kind, a, b in gates:
        if kind == "RY":
            c, s = np.cos(b / 2), np.sin(b / 2)
            lo = idx[(idx >> a) & 1 == 0]
            x, y = state[lo].copy(), state[lo | (1 << a)].copy()
            state[lo], state[lo | (1 << a)] = c * x - s * y, s * x + c * y
        else:
            on = idx[((idx >> a) & 1 == 1) & ((idx >> b) & 1 == 0)]
            state[on], state[on | (1 << b)] = state[on | (1 << b)].copy(), state[on].copy()
    return np.abs(state) ** 2


@pytest.mark.parametrize("n", [2, 3, 8, 12, 13])
def test_random_circuits_against_a_reference(m, n):
    q = m.take_qubits(n)
    rng = np.random.default_rng(n)
    gates = []
    prog = lt.LtProgram()
    for _ in range(40):
        if rng.random() < 0.5:
            gates.append(("RY", int(rng.integers(n)), float(rng.uniform(0, 6))))
            prog << lt.RY(q[gates[-1][1]], gates[-1][2])
        else:
            a, b = (int(v) for v in rng.choice(n, 2, replace=False))
            gates.append(("CNOT", a, b))
            prog << lt.CNOT(q[a], q[b])
    expected = _reference_probs(n, gates)
    np.testing.assert_allclose(m.probs_as_list(prog, q), expected, atol=1e-12)
    # a permuted read goes through the marginal path
    order = list(reversed(q))
    flipped = expected.reshape([2] * n).transpose().reshape(-1)
    np.testing.assert_allclose(m.probs_as_list(prog, order), flipped, atol=1e-12)


def test_runs_of_different_sizes_on_one_machine(m):
    q = m.take_qubits(3)
    two = lt.LtProgram() << lt.X(q[1])
    three = lt.LtProgram() << lt.X(q[2]) << lt.H(q[0])
    for _ in range(2):
        assert m.probs_as_list(two, q[1:2]) == [0.0, 1.0]
        np.testing.assert_allclose(m.probs_as_list(three, q), [0, 0, 0, 0, 0.5, 0.5, 0, 0], atol=1e-15)
        assert m.observe_mean(two, [({0: "Z"}, 1.0)], q[1:2]) == pytest.approx(-1.0)
        assert ProbsMeasure([1], two, m, q) == [0.0, 1.0]


def test_probs_measure_forms_agree(m):
    q = m.take_qubits(3)
    prog = lt.LtProgram() << lt.RY(q[0], 0.4) << lt.CNOT(q[0], q[2])

    class Machine(lt.CpuEngine):
        pass

    sub = Machine()
    sub.boot_engine()
    sq = sub.take_qubits(3)
    sprog = lt.LtProgram() << lt.RY(sq[0], 0.4) << lt.CNOT(sq[0], sq[2])
    expected = m.probs_as_list(prog, [q[2], q[0]])
    assert ProbsMeasure([2, 0], prog, m, q) == expected
    assert ProbsMeasure([-1, 0], prog, m, q) == expected
    assert ProbsMeasure([2, 0], prog, m, tuple(q)) == expected
    assert ProbsMeasure([2, 0], sprog, sub, sq) == expected
    with pytest.raises(ValueError, match="^measure_qubits should be included in qubits$"):
        ProbsMeasure([3], prog, m, q)
    with pytest.raises(ValueError, match="repeated"):
        ProbsMeasure([0, 0], prog, m, q)


def test_gates_take_weak_references(m):
    import weakref
    gate = lt.H(m.take_qubit())
    ref = weakref.ref(gate)
    assert ref() is gate
    del gate
    gc.collect()
    assert ref() is None
