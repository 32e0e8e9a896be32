"""Bit order, touched qubits, controls, reads, sampling and lifecycle conventions that callers rely on."""
import gc
import math

import numpy as np
import pytest

import pylattira as lt
from pylattira import pyLattira as native

from _stats import assert_counts_fit, divergence, divergence_bound


@pytest.fixture
def machine():
    m = lt.CpuEngine()
    m.boot_engine()
    return m


def test_bit_order_of_keys_lists_and_amplitude_prep(machine):
    q = machine.take_qubits(3)
    c = machine.take_cbits(3)
    prog = lt.LtProgram() << lt.X(q[1])
    assert machine.probs_as_list(prog, q)[2] == 1.0
    d = machine.probs_as_dict(prog, q)
    assert list(d) == [format(i, "03b") for i in range(8)] and d["010"] == 1.0
    for k in range(3):
        prog << lt.Measure(q[k], c[k])
    machine.run_once(prog)
    state = machine.read_state()
    assert len(state) == 8 and state[2] == 1
    assert machine.sample_counts(prog, c, 50) == {"010": 50}
    assert native.sample_counts(prog, c, 7) == {"010": 7}
    v = [0.1, 0.0, 0.7, 0.2, 0.0, 0.3, 0.5, 0.0]
    probs = machine.probs_as_list(lt.amplitude_prep(q, v), q)
    assert np.allclose(probs, np.square(v) / np.sum(np.square(v)), atol=1e-12)


def test_only_touched_qubits_are_simulated(machine):
    q = machine.take_qubits(5)
    prog = lt.LtProgram() << lt.H(q[0]) << lt.CNOT(q[0], q[2]) << lt.X(q[3]) << lt.Z(q[4])
    machine.run_once(prog)
    state = machine.read_state()
    assert len(state) == 16  # q[1] untouched
    # bit 0 = q0, bit 1 = q2, bit 2 = q3, bit 3 = q4
    assert state[0b0100] == pytest.approx(1 / math.sqrt(2)) and state[0b0111] == pytest.approx(1 / math.sqrt(2))
    # A read adds the untouched qubit, which reads 0.
    assert machine.probs_as_dict(prog, q[1]) == {"0": 1.0, "1": 0.0}
    assert machine.read_probs_dict([q[1], q[3]]) == {"00": 0.0, "01": 0.0, "10": 1.0, "11": 0.0}


def test_limit_and_single_qubit_reads(machine):
    q = machine.take_qubits(2)
    circ = lt.LtCircuit() << lt.RX(q[0], math.pi / 4)
    p1 = math.sin(math.pi / 8) ** 2
    assert machine.probs_as_list(circ, q[0]) == pytest.approx([1 - p1, p1], abs=1e-15)
    assert machine.probs_as_list(circ, q, 3) == pytest.approx([1 - p1, p1, 0.0])
    assert list(machine.probs_as_dict(circ, q, 1)) == ["00"]
    with pytest.raises(ValueError):
        machine.probs_as_list(circ, q, -2)


@pytest.mark.parametrize("n", [2, 3])
def test_bell_and_ghz(machine, n):
    q = machine.take_qubits(n)
    circ = lt.LtCircuit() << lt.H(q[0])
    for k in range(1, n):
        circ << lt.CNOT(q[0], q[k])
    probs = machine.probs_as_list(circ, q)
    assert probs[0] == pytest.approx(0.5, abs=1e-12) and probs[-1] == pytest.approx(0.5, abs=1e-12)
    assert sum(probs[1:-1]) == pytest.approx(0.0, abs=1e-15)


def test_multi_control_truth_table(machine):
    a, b, c, t = machine.take_qubits(4)
    gate = lt.X(t).control([a, b, c])
    for bits in range(8):
        circ = lt.LtCircuit()
        for k, qb in enumerate((a, b, c)):
            if (bits >> k) & 1:
                circ << lt.X(qb)
        circ << gate
        expected = 1.0 if bits == 7 else 0.0
        assert machine.probs_as_list(circ, t)[1] == expected


def test_control_composition_and_set_control(machine):
    a, b, t = machine.take_qubits(3)
    inner = lt.LtCircuit() << lt.X(t).control(b)
    outer = inner.control(a)
    assert [g.controls for g in outer.ops()] == [[b, a]]
    assert inner.ops()[0].controls == [b]  # control() leaves the original alone
    # set_control before insertion: the inserted copy carries the control.
    sub = lt.LtCircuit().set_control(a)
    sub << lt.X(t)
    host = lt.LtCircuit() << sub
    assert machine.probs_as_list(host, t)[1] == 0.0
    host2 = lt.LtCircuit() << lt.X(a) << sub
    assert machine.probs_as_list(host2, t)[1] == 1.0
    with pytest.raises(ValueError):
        lt.X(t).control(t)
    with pytest.raises(ValueError):
        sub.set_control(t)
    with pytest.raises(ValueError):
        lt.CNOT(a, a)


def test_take_cbits_zero_and_drop_reuse(machine):
    assert machine.take_cbits(0) == []
    assert machine.take_qubits(0) == []
    c = machine.take_cbits(2)
    assert [x.name for x in c] == ["c0", "c1"]
    machine.drop_cbits(c)
    machine.drop_cbits(c)  # already free: nothing happens
    assert [x.addr for x in machine.take_cbits(3)] == [0, 1, 2]


def test_exact_reads_and_measurements(machine):
    q = machine.take_qubits(2)
    c = machine.take_cbits(2)
    prog = lt.LtProgram() << lt.H(q[0]) << lt.Measure(q[0], c[0])
    assert machine.probs_as_list(prog, q[0]) == pytest.approx([0.5, 0.5])  # terminal measurement ignored
    with pytest.raises(ValueError):
        machine.observe_mean(prog, [({0: "Z"}, 1.0)], q)
    mid = lt.LtProgram() << lt.H(q[0]) << lt.Measure(q[0], c[0]) << lt.H(q[0])
    with pytest.raises(ValueError):
        machine.probs_as_list(mid, q)
    with pytest.raises(ValueError):
        machine.probs_as_list(lt.LtProgram() << lt.Reset(q[0]), q)
    # Measure then Reset on its own qubit: sampling still takes the fast path and the result is right.
    kmeans = lt.LtProgram() << lt.X(q[1]) << lt.Measure(q[1], c[1]) << lt.Reset(q[1])
    assert machine.sample_counts(kmeans, c, 100) == {"10": 100}
    # Mid-circuit measurement: each shot collapses.
    lt.set_seed(3)
    counts = machine.sample_counts(mid << lt.Measure(q[0], c[1]), c, 2000)
    assert sum(counts.values()) == 2000 and set(counts) <= {"00", "01", "10", "11"}
    assert machine.sample_counts(prog, [], 5) == {"": 5}


def test_sampling_seeded_reproducible_and_near_the_probabilities(machine):
    q = machine.take_qubits(2)
    c = machine.take_cbits(2)
    prog = lt.LtProgram() << lt.RY(q[0], 1.1) << lt.RX(q[1], 2.0) << lt.Measure(q[0], c[0]) << lt.Measure(q[1], c[1])
    lt.set_seed(42)
    a = machine.sample_counts(prog, c, 20000)
    lt.set_seed(42)
    b = machine.sample_counts(prog, c, 20000)
    assert a == b and sum(a.values()) == 20000
    assert list(a) == sorted(a, key=lambda k: int(k, 2))
    probs = machine.probs_as_list(prog, q)
    observed = [a.get(format(i, "02b"), 0) for i in range(4)]
    assert_counts_fit(observed, 20000, probs)
    assert divergence(observed, probs) < divergence_bound(20000, 4)
    # Zero-probability outcomes are never reported; two equal points give one key.
    det = lt.LtProgram() << lt.X(q[0]) << lt.Measure(q[0], c[0]) << lt.Measure(q[1], c[1])
    assert machine.sample_counts(det, c, 1000) == {"01": 1000}


def test_run_once_returns_written_bits_in_first_write_order(machine):
    q = machine.take_qubits(2)
    c = machine.take_cbits(3)
    prog = lt.LtProgram() << lt.X(q[1]) << lt.Measure(q[1], c[2]) << lt.Measure(q[0], c[0])
    res = machine.run_once(prog)
    assert list(res.items()) == [("c2", 1), ("c0", 0)]
    assert machine.run_once(lt.LtProgram() << lt.H(q[0])) == {}
    assert machine.read_probs_dict(q[0]) == pytest.approx({"0": 0.5, "1": 0.5})


def test_lifecycle(machine):
    q = machine.take_qubits(1)
    machine.boot_engine()
    with pytest.raises(ValueError):
        machine.probs_as_list(lt.LtCircuit() << lt.H(q[0]), q)
    other = lt.CpuEngine()
    other.boot_engine()
    with pytest.raises(ValueError):
        other.probs_as_list(lt.LtCircuit() << lt.H(q[0]), q)
    machine.release_engine()
    machine.release_engine()
    with pytest.raises(RuntimeError):
        machine.take_qubits(1)
    with pytest.raises(RuntimeError):
        lt.CpuEngine().take_cbits(1)
    with pytest.raises(RuntimeError):
        machine.read_state()
    machine.boot_engine()
    with pytest.raises(RuntimeError):
        machine.read_state()  # no run since boot
    machine.set_limits(2, 1)
    machine.take_qubits(2)
    with pytest.raises(RuntimeError):
        machine.take_qubits(1)
    with pytest.raises(ValueError):
        machine.set_limits(1, 1)


def test_module_sample_counts_owner_rules():
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(1)
    c = m.take_cbits(1)
    prog = lt.LtProgram() << lt.X(q[0]) << lt.Measure(q[0], c[0])
    assert lt.sample_counts(prog, c, 3) == {"1": 3}
    del m
    gc.collect()
    with pytest.raises(RuntimeError):
        lt.sample_counts(prog, c, 3)
    nb = lt.Nimbrex()
    nb.boot_engine("tok", True)
    nq = nb.take_qubits(1)
    nc = nb.take_cbits(1)
    with pytest.raises(TypeError):
        lt.sample_counts(lt.LtProgram() << lt.Measure(nq[0], nc[0]), nc, 3)


def test_engine_classes_and_identity():
    assert not isinstance(lt.NoiseEngine(), lt.CpuEngine)
    assert not isinstance(lt.Nimbrex(), lt.CpuEngine)

    class Mine(lt.CpuEngine):
        pass

    m = Mine()
    m.boot_engine()
    assert isinstance(m, native.CpuEngine) and len(m.take_qubits(2)) == 2
    with pytest.raises(TypeError):
        lt.CpuEngine(1)
    with pytest.raises(TypeError):
        native.Engine()
    e = native.open_engine()
    assert isinstance(e, lt.CpuEngine) and len(e.take_qubits(1)) == 1
    assert isinstance(native.open_engine(native.EngineKind.NOISE), lt.NoiseEngine)
    native.close_engine(e)
    with pytest.raises(TypeError):
        native.open_engine(0)
    with pytest.raises(TypeError):
        native.close_engine(3)


def test_handles():
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(4)
    assert repr(q[3]) == "Qubit(q[3])" and q[3].addr == 3
    assert q[-1] is q[3] and len(q[1:3]) == 2
    assert {q[0]: 1}[q[0]] == 1 and q[0] != q[1]
    c = m.take_cbits(1)[0]
    assert repr(c) == "CBit(c[0])"
    import pickle
    with pytest.raises(TypeError):
        pickle.dumps(q[0])
    with pytest.raises(TypeError):
        lt.H(0)
    assert not hasattr(q[0], "__index__")


def test_text_form(machine):
    q = machine.take_qubits(2)
    c = machine.take_cbits(1)
    prog = lt.LtProgram() << lt.H(q[0]) << lt.CNOT(q[0], q[1]) << lt.RX(q[1], 0.5).dagger() << lt.Measure(q[1], c[0])
    lines = str(prog).splitlines()
    assert lines[0] == "LtProgram: 2 qubits, 4 operations" and len(lines) == 5
    assert lines[1:] == ["H q[0]", "CNOT q[0], q[1]", "RX(0.5).dag q[1]", "MEASURE q[1] -> c[0]"]
    assert repr(prog) == lines[0]


def test_pauli_algebra():
    assert lt.PauliExpr("Z3 Z0") == lt.PauliExpr("Z0 Z3")
    h = lt.PauliExpr("Z0 Z3", 0.5) + lt.PauliExpr("Z3 Z0", 0.25)
    assert h.terms() == {"Z0 Z3": 0.75}
    edge = lt.PauliExpr(0.5) - lt.PauliExpr("Z0 Z1", 0.5)
    hp = lt.PauliExpr(0)
    hp -= edge
    assert hp.toTermList(1) == [({}, -0.5), ({0: "Z", 1: "Z"}, 0.5)]
    assert lt.PauliExpr(0).toTermList(1) == [({}, 0.0)] and lt.PauliExpr(0).toTermList(False) == []
    acc = lt.PauliExpr()
    ident = acc
    acc += lt.PauliExpr({"Z0 X1": 0.5})
    assert acc is ident and acc.toTermList(False) == [({0: "Z", 1: "X"}, 0.5)]
    assert (np.float64(2.0) * edge).terms() == {"": 1.0, "Z0 Z1": -1.0}
    assert (edge * 2).terms() == (edge / 0.5).terms() == (-(-edge * 2)).terms()
    assert repr(edge) == "PauliExpr({'': 0.5, 'Z0 Z1': -0.5})"
    assert lt.PauliExpr("   ").terms() == {"": 1.0}
    for bad in ["z0", "Z0 Z0", "Q1", "Z", "Z0Z1"]:
        with pytest.raises(ValueError):
            lt.PauliExpr(bad)
    for bad in [None, 1j]:
        with pytest.raises(TypeError):
            lt.PauliExpr(bad)
    with pytest.raises(TypeError):
        edge * edge


def test_observe_mean_forms(machine):
    q = machine.take_qubits(2)
    circ = lt.LtCircuit() << lt.X(q[1])
    h = lt.PauliExpr("Z1", 2.0) + lt.PauliExpr(1.0)
    assert machine.observe_mean(circ, h, q) == -1.0
    assert machine.observe_mean(circ, h.toTermList(True), q) == -1.0
    assert machine.observe_mean(circ, [], q) == 0.0
    with pytest.raises(ValueError):
        machine.observe_mean(circ, [({2: "Z"}, 1.0)], q)
    with pytest.raises(ValueError):
        machine.observe_mean(circ, [({0: "W"}, 1.0)], q)
    with pytest.raises(TypeError):
        machine.observe_mean(circ, [({0: "Z"}, 1j)], q)


def test_var_and_trainable_circuits(machine):
    q = machine.take_qubits(1)
    v = lt.var(np.float64(0.3))
    assert repr(v) == "var(0.3)"
    out = v.get_value()
    assert out.dtype == np.float64 and out.shape == (1,) and out.item() == 0.3
    arr = np.array([v, lt.var(1)], dtype=object)
    assert arr.shape == (2,)
    tc = lt.TrainableCircuit()
    tc << lt.TrainableGate_RY(q[0], v)
    prog = lt.LtProgram() << tc
    assert isinstance(tc, lt.LtCircuit)
    fed = tc.feed()
    v.set_value(np.array([math.pi]))
    assert machine.probs_as_list(prog, q)[1] == pytest.approx(1.0)
    assert machine.probs_as_list(tc.feed(), q)[1] == pytest.approx(1.0)
    assert machine.probs_as_list(fed, q)[1] == pytest.approx(math.sin(0.15) ** 2)
    assert "var=" in str(tc)
    with pytest.raises(ValueError):
        v.set_value(float("nan"))


@pytest.mark.parametrize("gate,axis", [("RX", "Y"), ("RY", "X"), ("RZ", "X")])
def test_parameter_shift_matches_analytic(machine, gate, axis):
    q = machine.take_qubits(1)
    pre = lt.H(q[0]) if gate == "RZ" else None
    obs = {"RX": lt.PauliExpr("Z0"), "RY": lt.PauliExpr("Z0"), "RZ": lt.PauliExpr("X0")}[gate]

    def f(theta):
        c = lt.LtCircuit()
        if pre is not None:
            c << pre
        c << getattr(lt, gate)(q[0], theta)
        return machine.observe_mean(c, obs, q)

    for theta in [-1.2, 0.0, 0.4, 2.5]:
        shift = (f(theta + np.pi / 2) - f(theta - np.pi / 2)) / 2
        analytic = -math.sin(theta)  # <Z> = cos(theta) for RX/RY from |0>, <X> = cos(theta) for RZ from |+>
        assert f(theta) == pytest.approx(math.cos(theta), abs=1e-12)
        assert shift == pytest.approx(analytic, abs=1e-12)
