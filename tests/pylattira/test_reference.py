"""Random circuits against an independent dense numpy reference (closed-form gate matrices)."""
import math

import numpy as np
import pytest

import pylattira as lt
from pylattira import pyLattira as native

I2 = np.eye(2, dtype=complex)


def _m1(name, p):
    c = lambda t: math.cos(t / 2)  # noqa: E731
    s = lambda t: math.sin(t / 2)  # noqa: E731
    e = lambda t: complex(math.cos(t), math.sin(t))  # noqa: E731
    r = 1 / math.sqrt(2)
    table = {
        "H": lambda: np.array([[r, r], [r, -r]]),
        "X": lambda: np.array([[0, 1], [1, 0]]),
        "Y": lambda: np.array([[0, -1j], [1j, 0]]),
        "Z": lambda: np.diag([1, -1]),
        "S": lambda: np.diag([1, 1j]),
        "T": lambda: np.diag([1, e(math.pi / 4)]),
        "RX": lambda: np.array([[c(p[0]), -1j * s(p[0])], [-1j * s(p[0]), c(p[0])]]),
        "RY": lambda: np.array([[c(p[0]), -s(p[0])], [s(p[0]), c(p[0])]]),
        "RZ": lambda: np.diag([e(-p[0] / 2), e(p[0] / 2)]),
        "U1": lambda: np.diag([1, e(p[0])]),
        "U2": lambda: r * np.array([[1, -e(p[1])], [e(p[0]), e(p[0] + p[1])]]),
        "U3": lambda: np.array([[c(p[0]), -e(p[2]) * s(p[0])], [e(p[1]) * s(p[0]), e(p[1] + p[2]) * c(p[0])]]),
    }
    return np.asarray(table[name](), dtype=complex)


def _m2(name, p):
    if name == "SWAP":
        return np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=complex)
    if name == "RXX":
        c, s = math.cos(p[0] / 2), math.sin(p[0] / 2)
        return c * np.eye(4) - 1j * s * np.kron(np.array([[0, 1], [1, 0]]), np.array([[0, 1], [1, 0]]))
    raise KeyError(name)


def full_operator(n, u, targets, controls):
    """Dense 2^n operator of `u` on `targets` (first = bit 0 of u's index) when all `controls` are 1."""
    dim = 1 << n
    full = np.zeros((dim, dim), dtype=complex)
    cmask = sum(1 << c for c in controls)
    tmask = sum(1 << t for t in targets)
    for i in range(dim):
        if i & cmask != cmask:
            full[i, i] = 1
            continue
        sub = sum(((i >> t) & 1) << j for j, t in enumerate(targets))
        rest = i & ~tmask
        for sub2 in range(1 << len(targets)):
            j = rest | sum(((sub2 >> k) & 1) << t for k, t in enumerate(targets))
            full[j, i] += u[sub2, sub]
    return full


ONE = ["H", "X", "Y", "Z", "S", "T"]
ROT = {"RX": 1, "RY": 1, "RZ": 1, "U1": 1, "U2": 2, "U3": 3}
TWO = ["CNOT", "CZ", "SWAP", "RXX"]


def random_circuit(rng, q, n):
    """Returns (LtCircuit, reference unitary over n qubits)."""
    circ = lt.LtCircuit()
    total = np.eye(1 << n, dtype=complex)
    for _ in range(rng.integers(1, 14)):
        kinds = ONE + list(ROT) + (TWO if n >= 2 else [])
        kind = kinds[rng.integers(len(kinds))]
        order = [int(v) for v in rng.permutation(n)]
        if kind in ONE:
            g, u, tg, ct = getattr(lt, kind)(q[order[0]]), _m1(kind, ()), [order[0]], []
        elif kind in ROT:
            p = [float(x) for x in rng.uniform(-2 * math.pi, 2 * math.pi, ROT[kind])]
            g, u, tg, ct = getattr(lt, kind)(q[order[0]], *p), _m1(kind, p), [order[0]], []
        elif kind == "CNOT":
            g, u, tg, ct = lt.CNOT(q[order[0]], q[order[1]]), _m1("X", ()), [order[1]], [order[0]]
        elif kind == "CZ":
            g, u, tg, ct = lt.CZ(q[order[0]], q[order[1]]), _m1("Z", ()), [order[1]], [order[0]]
        else:
            p = [float(rng.uniform(-4, 4))]
            g = lt.SWAP(q[order[0]], q[order[1]]) if kind == "SWAP" else lt.RXX(q[order[0]], q[order[1]], p[0])
            u, tg, ct = _m2(kind, p), [order[0], order[1]], []
        free = [k for k in order if k not in tg and k not in ct]
        if free and rng.random() < 0.35:
            extra = free[: rng.integers(1, len(free) + 1)]
            g = g.control([q[k] for k in extra])
            ct = ct + extra
        if rng.random() < 0.3:
            g = g.dagger()
            u = u.conj().T
        circ.insert(g)
        total = full_operator(n, u, tg, ct) @ total
    if n >= 2 and rng.random() < 0.2:
        circ = circ.dagger()
        total = total.conj().T
    return circ, total


def touched_state(psi, n, touched):
    """Amplitudes over the touched qubits only (the others are |0>)."""
    out = np.zeros(1 << len(touched), dtype=complex)
    for i in range(1 << len(touched)):
        full = sum(((i >> j) & 1) << t for j, t in enumerate(touched))
        out[i] = psi[full]
    return out


def marginal(psi, n, qs):
    p = np.abs(psi) ** 2
    out = np.zeros(1 << len(qs))
    for i, v in enumerate(p):
        out[sum(((i >> t) & 1) << j for j, t in enumerate(qs))] += v
    return out


def pauli_matrix(n, factors):
    mats = {"X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1, -1])}
    op = np.eye(1 << n, dtype=complex)
    for k, letter in factors.items():
        op = full_operator(n, mats[letter].astype(complex), [k], []) @ op
    return op


@pytest.mark.parametrize("seed", range(8))
def test_random_circuits_match_dense_reference(seed):
    rng = np.random.default_rng(1234 + seed)
    for _ in range(30):  # 240 circuits over all seeds
        n = int(rng.integers(1, 7))
        m = lt.CpuEngine()
        m.boot_engine()
        q = m.take_qubits(n)
        circ, total = random_circuit(rng, q, n)
        psi = total[:, 0]

        m.run_once(circ)
        touched = [x.addr for x in circ.qubits()]
        assert np.allclose(m.read_state(), touched_state(psi, n, touched), atol=1e-12, rtol=0)

        sel = [int(v) for v in rng.permutation(n)[: rng.integers(1, n + 1)]]
        probs = m.probs_as_list(circ, [q[k] for k in sel])
        assert np.allclose(probs, marginal(psi, n, sel), atol=1e-12, rtol=0)

        terms = []
        for _ in range(3):
            support = [int(v) for v in rng.permutation(n)[: rng.integers(0, n + 1)]]
            terms.append(({k: "XYZ"[rng.integers(3)] for k in sorted(support)}, float(rng.normal())))
        expected = sum(c * np.vdot(psi, pauli_matrix(n, f) @ psi).real for f, c in terms)
        assert m.observe_mean(circ, terms, q) == pytest.approx(expected, abs=1e-12)

        # The dagger undoes the circuit.
        undo = lt.LtCircuit().insert(circ).insert(circ.dagger())
        m.run_once(undo)
        state = np.array(m.read_state())
        assert abs(state[0]) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("name,params", [
    ("H", ()), ("X", ()), ("Y", ()), ("Z", ()), ("S", ()), ("T", ()),
    ("RX", (0.7,)), ("RY", (-1.3,)), ("RZ", (2.1,)), ("U1", (0.4,)), ("U2", (0.3, -0.8)), ("U3", (1.1, 0.2, -2.5)),
])
def test_gate_matrices_closed_forms(name, params):
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(1)
    g = getattr(lt, name)(q[0], *params)
    assert np.allclose(g.matrix(), _m1(name, params), atol=1e-15)
    assert np.allclose(g.dagger().matrix(), _m1(name, params).conj().T, atol=1e-15)
    assert g.params == tuple(float(p) for p in params)


def test_gate_identities():
    m = lt.CpuEngine()
    m.boot_engine()
    a, b = m.take_qubits(2)
    assert np.allclose(lt.U2(a, 0, np.pi).matrix(), lt.H(a).matrix(), atol=1e-15)
    assert np.allclose(lt.U3(a, 0, np.pi, np.pi).matrix(), np.eye(2), atol=1e-15)
    minus = lt.LtCircuit() << lt.H(a) << lt.U3(a, np.pi, np.pi, np.pi)
    m.run_once(minus)
    assert np.allclose(m.read_state(), [1 / math.sqrt(2), -1 / math.sqrt(2)], atol=1e-15)
    assert np.allclose(lt.RXX(a, b, 0.9).matrix(), _m2("RXX", [0.9]), atol=1e-15)
    assert lt.CNOT(a, b).targets == [b] and lt.CNOT(a, b).controls == [a]
    assert np.allclose(lt.CNOT(a, b).matrix(), [[0, 1], [1, 0]])


def test_native_and_package_are_the_same_objects():
    for name in dir(native):
        if not name.startswith("_"):
            assert getattr(lt, name) is getattr(native, name), name
    assert lt.Nimbrex is native.Nimbrex
