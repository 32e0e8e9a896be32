"""Amplitude preparation, the HHL solver, the noise engine and the remote machine."""
import math

import numpy as np
import pytest

import pylattira as lt
from pylattira import pyLattira as native

from _stats import assert_counts_fit


def booted(cls=lt.CpuEngine):
    m = cls()
    m.boot_engine()
    return m


# ---------------------------------------------------------------- amplitude preparation

@pytest.mark.parametrize("values,k", [
    ([3, 0, -4, 0], 2),               # unnormalised, ints
    ([1, 0, 0, 0], 2),                # already |0>: identity
    ([0.2, -0.5, 0.1], 2),            # shorter than 2^k: padded
    (np.array([0.0, 0.0, 0.0, 0.0, 0.0, 2.0]), 3),
    ([1, 1, 1, 1, 1, 1, 1, -1], 3),
])
def test_amplitude_prep_reproduces_normalised_vector(values, k):
    m = booted()
    q = m.take_qubits(k)
    v = np.zeros(1 << k)
    v[: len(values)] = values
    v /= np.linalg.norm(v)
    prep = lt.amplitude_prep(q, values)
    m.run_once(prep)
    assert np.allclose(m.read_state(), v, atol=1e-12)
    undo = lt.LtCircuit() << prep << prep.dagger()
    m.run_once(undo)
    state = m.read_state()
    assert abs(state[0]) == pytest.approx(1.0, abs=1e-12)


def test_controlled_amplitude_prep_acts_only_when_control_is_one():
    m = booted()
    ctrl, *q = m.take_qubits(3)
    v = np.array([0.5, 0.5, -0.5, 0.5])
    gated = lt.amplitude_prep(q, v).control(ctrl)
    off = m.probs_as_list(gated, [ctrl] + q)
    assert off[0] == pytest.approx(1.0, abs=1e-15)
    on = m.probs_as_list(lt.LtCircuit() << lt.X(ctrl) << gated, q)
    assert np.allclose(on, v ** 2, atol=1e-12)
    m.run_once(lt.LtCircuit() << lt.H(ctrl) << gated)
    state = np.array(m.read_state())  # bit 0 = ctrl
    assert np.allclose(state[0::2][1:], 0, atol=1e-12)
    assert np.allclose(state[1::2], v / math.sqrt(2), atol=1e-12)


def test_amplitude_prep_errors():
    m = booted()
    q = m.take_qubits(2)
    with pytest.raises(ValueError):
        lt.amplitude_prep(q, [1, 2, 3, 4, 5])
    with pytest.raises(ValueError):
        lt.amplitude_prep(q, [0, 0])
    with pytest.raises(ValueError):
        lt.amplitude_prep(q, [1, float("nan")])
    with pytest.raises(TypeError):
        lt.amplitude_prep(q, [1j, 0])
    with pytest.raises(TypeError):
        lt.amplitude_prep(q, np.array([1j, 0]))
    assert lt.amplitude_prep([], [2.0]).ops() == []


# ---------------------------------------------------------------- HHL

def hhl_fidelity(a, b, precision=0):
    m = booted()
    solver = lt.HhlSolver(m)
    circ = solver.build_solver_circuit(np.asarray(a, float).ravel().tolist(), b, precision)
    sol, anc = solver.solution_qubits(), solver.ancilla_qubit()
    m.run_once(circ)
    psi = np.array(m.read_state())
    addrs = [q.addr for q in circ.qubits()]
    apos, spos = addrs.index(anc.addr), [addrs.index(q.addr) for q in sol]
    dim = 1 << len(sol)
    groups = {}
    for i, amp in enumerate(psi):
        if (i >> apos) & 1:
            s = sum(((i >> p) & 1) << j for j, p in enumerate(spos))
            rest = i & ~sum(1 << p for p in spos)
            groups.setdefault(rest, np.zeros(dim, complex))[s] = amp
    rho = sum(np.outer(v, v.conj()) for v in groups.values())
    rho /= np.trace(rho).real
    a = np.asarray(a, float)
    x = np.linalg.lstsq(a / np.abs(a).max(), np.asarray(b, float), rcond=None)[0]  # same direction, no overflow
    x /= np.linalg.norm(x)
    return float((x @ rho @ x).real), circ


A4 = [[4, 1, 0, 0], [1, 3, 0.5, 0], [0, 0.5, 3, 0.2], [0, 0, 0.2, 2.5]]


@pytest.mark.parametrize("a,b", [
    ([[2, 1], [1, 2]], [1, 0]),
    ([[3, 1], [1, 3]], [1, 2]),
    (A4, [1, 2, 3, 4]),
    ([[1, 2], [0, 1]], [1, 1]),                              # not Hermitian: embedded
    ([[2, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]], [1, 1, 0, 0]),  # zero-padded, singular
    ([[2e200, 0], [0, 4e200]], [1, 1]),                      # far from 1: A is scaled like b
    ([[2e-300, 0], [0, 4e-300]], [1, 1]),
    ([[1e300, 2e300], [0, 1e300]], [1, 1]),
])
def test_hhl_post_selected_state_matches_classical_solution(a, b):
    fid, circ = hhl_fidelity(a, b)
    assert fid > 0.99
    names = {g.name for g in circ.ops()}
    assert {"H", "U1", "SWAP", "RY", "EXPIA", "AMP_PREP"} <= names


def test_hhl_fidelity_improves_with_precision():
    low, _ = hhl_fidelity(A4, [1, 2, 3, 4], 5)
    high, _ = hhl_fidelity(A4, [1, 2, 3, 4], 8)
    assert high > low and high > 0.99


def test_hhl_clock_returns_to_zero_and_dagger_undoes():
    m = booted()
    solver = lt.HhlSolver(m)
    circ = solver.build_solver_circuit([2, 0, 0, 4], [1, 1], 5)  # exactly resolvable eigenvalues
    m.run_once(lt.LtCircuit() << circ << circ.dagger())
    assert abs(m.read_state()[0]) == pytest.approx(1.0, abs=1e-10)


def test_hhl_errors():
    m = booted()
    s = lt.HhlSolver(m)
    with pytest.raises(RuntimeError):
        s.solution_qubits()
    with pytest.raises(RuntimeError):
        s.ancilla_qubit()
    with pytest.raises(ValueError):
        s.build_solver_circuit([1, 0, 0, 0, 0, 0, 0, 0, 1], [1, 1, 1])
    with pytest.raises(ValueError):
        s.build_solver_circuit([1, 0, 0, 1], [0, 0])
    with pytest.raises(ValueError):
        s.build_solver_circuit([1, 0, 0, 0], [0, 1])  # b orthogonal to the range
    with pytest.raises(ValueError):
        s.build_solver_circuit([1, 0, 0, 1], [1, 0], -1)
    with pytest.raises(TypeError):
        s.build_solver_circuit([1j, 0, 0, 1], [1, 0])
    with pytest.raises(TypeError):
        lt.HhlSolver(lt.Nimbrex())
    with pytest.raises(TypeError):
        lt.HhlSolver("machine")


# ---------------------------------------------------------------- noise engine

def test_noise_bit_flip_exact():
    for p, expected in [(1.0, 0.0), (0.01, 0.99), (0.0, 1.0)]:
        m = booted(lt.NoiseEngine)
        q = m.take_qubits(1)
        m.set_noise_model(native.NoiseKind.BIT_FLIP, ["X", "Y", "Z", "RX", "RY", "RZ", "CNOT"], p, q)
        probs = m.probs_as_list(lt.LtProgram() << lt.X(q[0]), q)
        assert probs[1] == pytest.approx(expected, abs=1e-15)
    m = booted(lt.NoiseEngine)
    a, b = m.take_qubits(2)
    m.set_noise_model("bit_flip", ["X", "CNOT"], 0.01)
    probs = m.probs_as_list(lt.LtProgram() << lt.X(a) << lt.CNOT(a, b), [a, b])
    # X flips a with 0.01; CNOT then flips each of a and b independently with 0.01.
    exact = np.zeros(4)
    for a_after_x, wa in [(1, 0.99), (0, 0.01)]:
        b_val = a_after_x
        for fa, wfa in [(0, 0.99), (1, 0.01)]:
            for fb, wfb in [(0, 0.99), (1, 0.01)]:
                exact[(a_after_x ^ fa) | ((b_val ^ fb) << 1)] += wa * wfa * wfb
    assert np.allclose(probs, exact, atol=1e-15)
    assert probs[1] + probs[3] == pytest.approx(0.99 * 0.99 + 0.01 * 0.01, abs=1e-15)


@pytest.mark.parametrize("kind,p,prep,expect", [
    ("depolarizing", 0.3, "X", [0.2, 0.8]),              # P(1) = 1 - 2p/3
    ("amplitude_damping", 0.25, "X", [0.25, 0.75]),
    ("phase_flip", 0.5, "H", [0.5, 0.5]),
    ("phase_damping", 1.0, "H", [0.5, 0.5]),
])
def test_noise_channels_closed_forms(kind, p, prep, expect):
    m = booted(lt.NoiseEngine)
    q = m.take_qubits(1)
    m.set_noise_model(kind, [prep], p)
    prog = lt.LtProgram() << getattr(lt, prep)(q[0])
    assert m.probs_as_list(prog, q) == pytest.approx(expect, abs=1e-15)
    m.run_once(prog)
    rho = m.read_density_matrix()
    assert rho.shape == (2, 2) and np.trace(rho).real == pytest.approx(1.0)
    if kind == "phase_flip":
        assert abs(rho[0, 1]) == pytest.approx(0.0, abs=1e-15)  # p = 1/2 dephases completely


def test_noise_model_management_and_sampling():
    m = booted(lt.NoiseEngine)
    q = m.take_qubits(2)
    c = m.take_cbits(2)
    m.set_noise_model(native.NoiseKind.BIT_FLIP, ("X",), 0.1, q[0])
    assert m.noise_model() == [("bit_flip", ("X",), 0.1, (0,))]
    with pytest.raises(ValueError):
        m.set_noise_model("bit_flip", ["X"], 1.5)
    with pytest.raises(ValueError):
        m.set_noise_model("no_such", ["X"], 0.1)
    with pytest.raises(ValueError):
        m.set_noise_model("bit_flip", ["FOO"], 0.1)
    with pytest.raises(TypeError):
        m.set_noise_model(3, ["X"], 0.1)
    prog = lt.LtProgram() << lt.X(q[0]) << lt.Measure(q[0], c[0])
    lt.set_seed(7)
    counts = m.sample_counts(prog, c, 4000)
    assert set(counts) <= {"00", "01"}
    assert_counts_fit(counts.get("00", 0), 4000, 0.1)  # the flip undoes the X
    m.clear_noise_model()
    assert m.noise_model() == []
    m.set_noise_model("bit_flip", ["X"], 0.2)
    m.boot_engine()
    assert m.noise_model() == []
    other = booted(lt.NoiseEngine)
    with pytest.raises(ValueError):
        other.set_noise_model("bit_flip", ["X"], 0.1, q)
    with pytest.raises(RuntimeError):
        lt.NoiseEngine().set_noise_model("bit_flip", ["X"], 0.1)


def test_noise_engine_measurement_and_reset_are_exact():
    m = booted(lt.NoiseEngine)
    q = m.take_qubits(2)
    c = m.take_cbits(1)
    # Measure then a gate on the measured qubit: dephasing, not an error.
    prog = lt.LtProgram() << lt.H(q[0]) << lt.Measure(q[0], c[0]) << lt.H(q[0]) << lt.X(q[1]) << lt.Reset(q[1])
    assert m.probs_as_list(prog, q) == pytest.approx([0.5, 0.5, 0.0, 0.0], abs=1e-15)
    assert m.observe_mean(lt.LtProgram() << lt.X(q[0]), lt.PauliExpr("Z0"), q) == pytest.approx(-1.0)
    too_big = m.take_qubits(12)
    with pytest.raises(RuntimeError):
        m.probs_as_list(lt.hadamard_layer(too_big + q), q)


# ---------------------------------------------------------------- remote machine

TOKEN = "zq-SECRET-7781-token"


@pytest.mark.parametrize("bad", ["", "has space", "tab\tin", "nbsp\u00a0x", None, 12, b"bytes", ["x"]])
def test_bad_token_never_leaks(bad):
    m = lt.Nimbrex()
    with pytest.raises(ValueError) as info:
        m.boot_engine(bad, True)
    text = str(info.value) + repr(info.value) + repr(m) + str(vars(type(m)))
    if isinstance(bad, str) and bad:
        assert bad not in text
    assert info.value.__context__ is None


def test_token_is_not_kept_anywhere():
    secret = "bad token " + TOKEN
    m = lt.Nimbrex()
    with pytest.raises(ValueError) as info:
        m.boot_engine(secret, True)
    assert TOKEN not in str(info.value) and TOKEN not in repr(info.value)
    with pytest.raises(TypeError) as info2:
        m.boot_engine(TOKEN, "yes")  # wrong flag type
    assert TOKEN not in str(info2.value)
    with pytest.raises(TypeError) as info3:
        m.boot_engine(TOKEN, True, 3)
    assert TOKEN not in str(info3.value)
    m.boot_engine(TOKEN, True)
    assert m.backend == "local"
    for attr in dir(m):
        try:
            value = getattr(m, attr)
        except Exception:  # noqa: BLE001
            continue
        assert TOKEN not in repr(value)


def test_nimbrex_runs_locally():
    m = lt.Nimbrex()
    m.boot_engine(TOKEN, False)
    q = m.take_qubits(3)
    c = m.take_cbits(2)
    prog = lt.LtProgram() << lt.X(q[2]) << lt.Measure(q[2], c[1]) << lt.Measure(q[0], c[0])
    assert m.cloud_sample_counts(prog, 10) == {"10": 10}
    assert m.cloud_probs(lt.LtProgram() << lt.X(q[2]), [2, 0]) == {"00": 0.0, "01": 1.0, "10": 0.0, "11": 0.0}
    assert m.cloud_sample_counts(lt.LtProgram() << lt.H(q[0]), 4) == {"": 4}
    with pytest.raises(ValueError):
        m.cloud_probs(prog, [5])
    assert not hasattr(m, "sample_counts") and not hasattr(m, "probs_as_list")
