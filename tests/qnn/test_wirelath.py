"""The circuit template catalogue against an independent dense state-vector simulation.

The reference below rebuilds every template's gate list by hand and simulates it with numpy; it never
goes through the SDK. Qubit k is bit k of a basis index, the SDK's order for probabilities and
amplitude vectors.
"""
import math

import numpy as np
import pytest

import pylattira as vbx
from pytarvel.qnn.wirelath import Quantum_Circuit
from pytarvel.tensor import QTensor
from _qconv_reference import _ry as ry, _rz as rz, _u3 as u3
from _stats import assert_counts_fit

# ---- reference simulator

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Z = np.diag([1.0, -1.0]).astype(complex)
H = np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2)
SWAP = np.eye(4, dtype=complex)[[0, 2, 1, 3]]


def rx(a):
    c, s = math.cos(a / 2), math.sin(a / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def rxx(a):
    return math.cos(a / 2) * np.eye(4) - 1j * math.sin(a / 2) * np.kron(X, X)


def controlled(u):
    """Control on the first listed qubit (the lowest bit of the matrix index)."""
    m = np.eye(2 * u.shape[0], dtype=complex)
    m[1::2, 1::2] = u
    return m


CNOT = controlled(X)
ROT = {"RX": rx, "RY": ry, "RZ": rz}


class StateVector:
    def __init__(self, n):
        self.n = n
        self.psi = np.zeros(2 ** n, dtype=complex)
        self.psi[0] = 1.0

    def gate(self, u, *qubits):
        """Apply u, whose index has qubits[0] as its lowest bit."""
        n, k = self.n, len(qubits)
        axes = [n - 1 - q for q in reversed(qubits)]
        t = np.tensordot(u.reshape([2] * (2 * k)), self.psi.reshape([2] * n), axes=(list(range(k, 2 * k)), axes))
        self.psi = np.moveaxis(t, list(range(k)), axes).reshape(-1)

    def prep(self, amp, qubits):
        """Amplitude preparation on qubits that are still |0...0>: zero-padded, normalised."""
        a = np.zeros(2 ** len(qubits), dtype=complex)
        a[:len(amp)] = amp
        a /= np.linalg.norm(a)
        index = np.arange(2 ** self.n)
        value = sum(((index >> q) & 1) << b for b, q in enumerate(qubits))
        assert np.allclose(self.psi[value != 0], 0)
        self.psi = self.psi[index & ~sum(1 << q for q in qubits)] * a[value]

    def probs(self, qubits):
        p = np.abs(self.psi) ** 2
        index = np.arange(2 ** self.n)
        value = sum(((index >> q) & 1) << b for b, q in enumerate(qubits))
        return np.bincount(value, weights=p, minlength=2 ** len(qubits))

    def z(self):
        return [self.probs([k]) @ [1.0, -1.0] for k in range(self.n)]


def ref_vqc(bits, weights, gates, n):
    s = StateVector(n)
    for i in range(n):
        if bits[i] == 1:
            s.gate(X, i)
    for layer in weights:
        for j in range(n):
            for i, name in enumerate(gates):
                if name in ROT:
                    s.gate(ROT[name](layer[j][i]), j)
        for j in range(n):
            s.gate(CNOT, j, (j + 1) % n)
    s.gate(Z, 0)
    return s


def ref_transfer(x, weights, n, depth):
    s = StateVector(n)
    for i in range(n):
        s.gate(H, i)
    for i, a in enumerate(x):
        s.gate(ry(a), i)
    for row in np.reshape(weights, [depth, n]):
        for start in (0, 1):
            for i in range(start, n - 1, 2):
                s.gate(CNOT, i, i + 1)
        for i, a in enumerate(row):
            s.gate(ry(a), i)
    return s.z()


def ref_qnlp(x, weights, n):
    s = StateVector(n)
    for i, a in enumerate(x):
        s.gate(rx(a), i)
    for row in np.reshape(weights, [-1, n]):
        for i in range(n):
            s.gate(rx(row[i]), i)
        pairs = [(i, (i + 1) % n) for i in range(n)] if n > 2 else [(0, 1)]
        for c, t in pairs:
            s.gate(CNOT, c, t)
    return s.z()


def ref_qrnn(x, weights, n, amp, layers):
    h = n // 2
    s = StateVector(n)
    for i in range(h):
        s.gate(rx(np.arctan(x)), i)
    hidden = list(range(h, n))
    s.prep(amp, hidden)
    for layer in range(layers):
        w = weights[5 * n * layer:5 * n * (layer + 1)]
        for i in range(n):
            s.gate(rx(w[3 * i]), i)
            s.gate(rz(w[3 * i + 1]), i)
            s.gate(rx(w[3 * i + 2]), i)
        for i in range(n):
            s.gate(rxx(w[3 * n + i]), i, (i + 1) % n)
        for i in range(n):
            s.gate(ry(w[4 * n + i]), i)
    return s


def ref_qgnn(x, weights, n, depth):
    s = StateVector(n)
    for i in range(n):
        s.gate(H, i)
    for i, a in enumerate(x):
        s.gate(ry(a), i)
    for k in range(depth):
        for i in range(n):
            s.gate(CNOT, i, (i + 1) % n)
        for u in (rz, ry, rz):
            for i, a in enumerate(weights[k]):
                s.gate(u(a), i)
    return s


def swap_test_probability(a, b):
    """P(auxiliary reads 1) of the k-means swap test for two points."""
    def state(p):
        theta = 2 * math.acos((p[0] + p[1]) / 2)
        return u3(theta, np.pi, np.pi) @ H @ np.array([1, 0], dtype=complex)
    return (1 - abs(np.vdot(state(a), state(b))) ** 2) / 2


def _machine(n):
    m = vbx.CpuEngine()
    m.boot_engine()
    return m, m.take_qubits(n)


def _all_probs(machine, qubits, prog):
    return np.array(machine.probs_as_list(prog, qubits, -1))


def _gates(prog):
    """(name, target addresses, control addresses) of every operation of a program or circuit."""
    out = []
    for op in prog.ops():
        if isinstance(op, vbx.Measure):
            out.append(("MEASURE", [op.qubit.addr], []))
        elif isinstance(op, vbx.Reset):
            out.append(("RESET", [op.qubit.addr], []))
        else:
            out.append((op.name, [t.addr for t in op.targets], [c.addr for c in op.controls]))
    return out


RNG = np.random.default_rng(20261217)
RY = vbx.RY


# ---- VQC

VQC_CASES = {
    "default": (None, "array", 4),
    "ry_only": (["RY"], "array", 4),
    "unknown_name_skipped": (["RX", "ry", "RZ"], "array", 4),
    "rx_ry_rz": (["RX", "RY", "RZ"], "array", 4),
    "qtensor_input": (None, "qtensor", 4),
    "values_2_and_half": (None, "odd_values", 4),
    "three_qubits": (None, "array", 3),
}


@pytest.mark.parametrize("case", list(VQC_CASES))
def test_vqc_matches_reference(case):
    gates, kind, n = VQC_CASES[case]
    bits = RNG.integers(0, 2, size=4).astype(float)
    if kind == "odd_values":
        bits = np.array([2.0, 0.5, 1.0, 1.0])
    weights = RNG.uniform(-np.pi, np.pi, size=24)
    data = QTensor(bits) if kind == "qtensor" else bits
    qc = Quantum_Circuit(input_gate=gates)
    got = qc.compute_qvc_circuit(data, weights, n, 7)
    expected = ref_vqc(bits, weights.reshape(2, 4, 3)[:, :n], qc.input_gate, n).probs([0])
    assert type(got) is list and len(got) == 2
    np.testing.assert_allclose(got, expected, atol=1e-10)


def test_vqc_three_layer_build_and_encoding():
    qc = Quantum_Circuit()
    weights = RNG.uniform(-np.pi, np.pi, size=(3, 4, 3))
    bits = np.array([1, 0, 1, 1])
    m, q = _machine(4)
    prog = qc.build_qvc_circuit(bits, weights, q)
    np.testing.assert_allclose(_all_probs(m, q, prog), ref_vqc(bits, weights, qc.input_gate, 4).probs(range(4)),
                               atol=1e-10)
    assert _gates(qc._basis_state(bits, q)) == [("X", [0], []), ("X", [2], []), ("X", [3], [])]
    assert _gates(qc._basis_state(np.array([2, 0.5, 0, 0]), q)) == []
    assert _gates(qc._get_cont(q[:2])) == [("CNOT", [1], [0]), ("CNOT", [0], [1])]


def test_constructor_defaults():
    a, b = Quantum_Circuit(), Quantum_Circuit()
    assert a.input_gate == ["RZ", "RY", "RZ"] and a.q_depth == 6 and a.input_gate is not b.input_gate
    c = Quantum_Circuit(input_gate=[], q_depth=0)
    assert c.input_gate == [] and c.q_depth == 0


# ---- transfer learning

@pytest.mark.parametrize("n, depth, n_inputs", [(4, 6, 4), (5, 2, 5), (4, 0, 4), (4, 6, 2)])
def test_transfer_matches_reference(n, depth, n_inputs):
    x = RNG.uniform(-np.pi, np.pi, size=n_inputs)
    weights = RNG.uniform(-np.pi, np.pi, size=depth * n)
    got = Quantum_Circuit(q_depth=depth).compute_qtransfer_vqc_circuit(x, weights, n, 0)
    assert type(got) is list and len(got) == n
    np.testing.assert_allclose(got, ref_transfer(x, weights, n, depth), atol=1e-10)


def test_transfer_entangling_layer_order():
    qc = Quantum_Circuit()
    m, q = _machine(5)
    assert _gates(qc._Qtransfer_vqc_entangling_layer(q, 5)) == [
        ("CNOT", [1], [0]), ("CNOT", [3], [2]), ("CNOT", [2], [1]), ("CNOT", [4], [3])]
    assert _gates(qc._Qtransfer_vqc_entangling_layer(q, 1)) == []


# ---- QNLP

QNLP_RUNNERS = ["compute_qnlp_forget", "compute_qnlp_encode", "compute_qnlp_updata", "compute_qnlp_output"]


@pytest.mark.parametrize("n, weight_shape", [(2, (2, 2)), (3, (2, 3)), (4, (3, 4)), (4, (4,))])
def test_qnlp_runners_match_reference(n, weight_shape):
    x = RNG.uniform(-np.pi, np.pi, size=n - 1)
    weights = RNG.uniform(-np.pi, np.pi, size=weight_shape)
    qc = Quantum_Circuit()
    results = [getattr(qc, name)(x, weights, n, cbits) for name, cbits in zip(QNLP_RUNNERS, (0, 1, 5, None))]
    expected = ref_qnlp(x, weights, n)
    for got in results:
        assert len(got) == n and all(isinstance(v, np.float64) for v in got)
        np.testing.assert_allclose(got, expected, atol=1e-10)
        np.testing.assert_array_equal(got, results[0])


def test_qnlp_circuit_shapes():
    qc = Quantum_Circuit()
    m, q = _machine(4)
    assert _gates(qc._get_angle_circuit([0.1, 0.2], q)) == [("RX", [0], []), ("RX", [1], [])]
    assert _gates(qc._get_angle_circuit([], q)) == []
    assert _gates(qc._get_weight_circuit(np.zeros((0, 4)), q)) == []
    one_row = _gates(qc._get_weight_circuit(np.arange(4.0), q))
    assert one_row == _gates(qc._get_weight_circuit(np.arange(4.0).reshape(1, 4), q))
    assert _gates(qc._get_weight_circuit(np.zeros((1, 2)), q[:2]))[-2:] == [("RX", [1], []), ("CNOT", [1], [0])]
    assert [g[0] for g in _gates(qc._get_weight_circuit(np.zeros((1, 3)), q[:3], RY))] == ["RY"] * 3 + ["CNOT"] * 3
    assert qc._qnlp_expval([np.array([0.75, 0.25]), np.array([0.5, 0.5])]) == [0.5, 0.0]
    assert qc._qnlp_expval([np.array([0.75, 0.25]), np.array([0.5, 0.5])], wires=[1]) == [0.0]


# ---- QRNN

@pytest.mark.parametrize("n", [2, 3, 4, 5])
def test_qrnn_matches_reference(n):
    x = RNG.normal()
    weights = RNG.uniform(-np.pi, np.pi, size=5 * n)
    p1, amp_new = Quantum_Circuit().compute_qrnn_circuit(x, weights, n, 0)
    h = n // 2
    ref = ref_qrnn(x, weights, n, [1] + [0] * (2 ** h - 1), 1)
    assert isinstance(p1, float) and amp_new.dtype == np.float64 and amp_new.shape == (2 ** (n - h),)
    np.testing.assert_allclose(p1, ref.probs([0])[1], atol=1e-10)
    np.testing.assert_allclose(amp_new, np.sqrt(ref.probs(list(range(h, n)))), atol=1e-10)


def test_qrnn_two_layer_build_with_signed_amplitudes():
    n = 4
    # signed amplitudes of its own, so the case never depends on which tests drew from RNG before
    amp = np.array([0.1, -0.7, 0.4, 0.58])
    amp /= np.linalg.norm(amp)
    weights = np.random.default_rng(306).uniform(-np.pi, np.pi, size=10 * n)
    m, q = _machine(n)
    prog = Quantum_Circuit().build_qrnn_circuit(0.7, weights, n, q, m.take_cbits(n), amp, 2)
    np.testing.assert_allclose(_all_probs(m, q, prog), ref_qrnn(0.7, weights, n, amp, 2).probs(range(n)), atol=1e-10)
    no_layers = Quantum_Circuit().build_qrnn_circuit(0.7, weights, n, q, [], amp, 0)
    assert [g[0] for g in _gates(no_layers)] == ["RX", "RX", "AMP_PREP"]


# ---- QGNN

@pytest.mark.parametrize("x_len, weight_shape", [(4, (3, 4)), (2, (1, 4))])
def test_qgnn_runner_matches_reference(x_len, weight_shape):
    x = RNG.uniform(-np.pi, np.pi, size=x_len)
    weights = RNG.uniform(-np.pi, np.pi, size=weight_shape)
    got = Quantum_Circuit().compute_qgnn_circuit(x, weights, 4, 0)
    assert type(got) is list and len(got) == 4
    np.testing.assert_allclose(got, ref_qgnn(x, weights, 4, 1).z(), atol=1e-10)


@pytest.mark.parametrize("depth", [0, 2])
def test_qgnn_builds(depth):
    x = RNG.uniform(-np.pi, np.pi, size=3)
    weights = RNG.uniform(-np.pi, np.pi, size=(2, 3))
    m, q = _machine(3)
    prog = Quantum_Circuit().build_qgnn_circuit(x, weights, q, depth)
    np.testing.assert_allclose(_all_probs(m, q, prog), ref_qgnn(x, weights, 3, depth).probs(range(3)), atol=1e-10)


def test_qgnn_layer_makers_return_the_given_circuit():
    qc = Quantum_Circuit()
    m, q = _machine(2)
    circuit = vbx.LtCircuit()
    assert qc._qgnn_H_layer(q, circuit) is circuit
    assert qc._qgnn_RY_layer(q, [0.1], circuit) is circuit
    assert qc._qgnn_RZ_layer(q, [0.2, 0.3], circuit) is circuit
    assert qc._qgnn_Entangling_layer(q, circuit) is circuit
    assert _gates(circuit) == [("H", [0], []), ("H", [1], []), ("RY", [0], []), ("RZ", [0], []), ("RZ", [1], []),
                               ("CNOT", [1], [0]), ("CNOT", [0], [1])]


# ---- worked numbers

def test_worked_numbers():
    qc = Quantum_Circuit()
    np.testing.assert_allclose(qc.compute_qvc_circuit(np.zeros(4), np.zeros(24), 4, 0), [1.0, 0.0], atol=1e-12)
    np.testing.assert_allclose(qc.compute_qtransfer_vqc_circuit(np.zeros(4), np.zeros(24), 4, 0), 0.0, atol=1e-12)
    np.testing.assert_allclose(qc.compute_qgnn_circuit(np.zeros(4), np.zeros((1, 4)), 4, 0), 0.0, atol=1e-12)
    np.testing.assert_allclose(qc.compute_qnlp_forget([np.pi, 0, 0], np.zeros((1, 3)), 3, 0), [1, -1, -1], atol=1e-12)
    np.testing.assert_allclose(qc.compute_qnlp_output([np.pi, 0], np.zeros((1, 2)), 2, 0), [-1, -1], atol=1e-12)
    np.testing.assert_allclose(qc.compute_qnlp_encode([0, 0, 0], np.zeros((1, 3)), 3, 0), [1, 1, 1], atol=1e-12)
    p1, amp = qc.compute_qrnn_circuit(1.0, np.zeros(20), 4, 0)
    np.testing.assert_allclose(p1, math.sin(math.pi / 8) ** 2, atol=1e-12)
    np.testing.assert_allclose(amp, [1, 0, 0, 0], atol=1e-12)


@pytest.mark.parametrize("point, angle", [
    ([1.0, 1.0], 0.0), ([0.0, 0.0], math.pi), ([-1.0, -1.0], 2 * math.pi), ([0.3, 0.5], 2 * math.acos(0.4)),
    ([0.2, 0.4, 9.0], 2 * math.acos(0.3)),
])
def test_kmeans_angle(point, angle):
    got = Quantum_Circuit()._qkemans_get_theta(np.array(point))
    assert isinstance(got, float) and got == pytest.approx(angle, abs=1e-12)


def test_kmeans_program_gates():
    m, q = _machine(3)
    prog = Quantum_Circuit().build_qkmeans_circuit(np.array([0.3, 0.5]), np.array([0.1, 0.2]), q, m.take_cbits(3))
    assert _gates(prog) == [("H", [0], []), ("H", [1], []), ("H", [2], []), ("U3", [1], []), ("U3", [2], []),
                            ("SWAP", [1, 2], [0]), ("H", [0], []), ("MEASURE", [0], []),
                            ("RESET", [0], []), ("RESET", [1], []), ("RESET", [2], [])]
    assert prog.ops()[3].params == pytest.approx((2 * math.acos(0.4), math.pi, math.pi))


@pytest.mark.parametrize("a, b", [([1.0, 1.0], [0.0, 0.0]), ([0.3, 0.5], [-0.2, 0.9]), ([0.1, -0.7], [0.8, 0.4])])
def test_kmeans_sampled_probability(a, b):
    qc = Quantum_Circuit()
    vbx.set_seed(11)
    got = qc.compute_qkmeans_circuit(np.array(a), np.array(b), 3, 0)
    vbx.set_seed(11)
    assert qc.compute_qkmeans_circuit(np.array(a), np.array(b), 3, 99) == got
    assert isinstance(got, float) and (got * 1024).is_integer()
    assert_counts_fit(got * 1024, 1024, swap_test_probability(a, b))


def test_kmeans_equal_points_give_exactly_zero():
    for seed in (1, 2):
        vbx.set_seed(seed)
        assert Quantum_Circuit().compute_qkmeans_circuit(np.array([0.2, 0.6]), np.array([0.2, 0.6]), 3, 0) == 0.0
    vbx.set_seed(3)
    assert Quantum_Circuit().compute_qkmeans_circuit(np.array([0.2, 0.6]), np.array([0.2, 0.6]), 4, 0) == 0.0


# ---- failures

def _vqc(gates=None, data=np.zeros(4), weights=np.zeros(24), n=4):
    return lambda: Quantum_Circuit(input_gate=gates).compute_qvc_circuit(data, weights, n, 0)


def _qnlp_part(method, *args):
    def call():
        m, q = _machine(4)
        return getattr(Quantum_Circuit(), method)(*args, q)
    return call


def _kmeans(a, b, n=3):
    def call():
        vbx.set_seed(5)
        return Quantum_Circuit().compute_qkmeans_circuit(np.array(a), np.array(b), n, 0)
    return call


FAILURES = {
    "gate_list_none": (lambda: Quantum_Circuit()._get_rot(None, np.zeros(3), None), Exception, "input gate error"),
    "too_many_gates": (_vqc(gates=["RX", "RY", "RZ", "RX"]), Exception,
                       "Please check whether the input weight dimension is correct."),
    "rotation_letter_first": (lambda: Quantum_Circuit()._get_angle_circuit(np.zeros((2, 3)), [], "x"), ValueError,
                              "Rotation option x not recognized."),
    "features_2d": (_qnlp_part("_get_angle_circuit", np.zeros((2, 3))), ValueError,
                    "Features must be a one-dimensional tensor; got shape (2, 3)."),
    "features_scalar": (_qnlp_part("_get_angle_circuit", 0.5), ValueError,
                        "Features must be a one-dimensional tensor; got shape ()."),
    "features_too_long": (_qnlp_part("_get_angle_circuit", np.zeros(5)), ValueError,
                          "Features must be of length 4 or less; got length 5."),
    "weights_3d": (_qnlp_part("_get_weight_circuit", np.zeros((2, 3, 4))), ValueError,
                   "Weights tensor must be 2-dimensional; got shape (2, 3, 4)"),
    "weights_width": (_qnlp_part("_get_weight_circuit", np.zeros((1, 3))), ValueError,
                      "Weights tensor must have second dimension of length 4; got 3"),
    "weights_empty_list": (_qnlp_part("_get_weight_circuit", []), ValueError,
                           "Weights tensor must have second dimension of length 4; got 0"),
    "vqc_reshape": (_vqc(weights=np.zeros(23)), ValueError, None),
    "vqc_five_qubits": (_vqc(data=np.zeros(5), n=5), IndexError, None),
    "vqc_short_input": (_vqc(data=np.zeros(2)), IndexError, None),
    "vqc_plain_list": (_vqc(data=[0, 0, 0, 0]), AttributeError, None),
    "vqc_one_qubit_ring": (_vqc(n=1), ValueError, None),
    "transfer_reshape": (lambda: Quantum_Circuit().compute_qtransfer_vqc_circuit(np.zeros(4), np.zeros(25), 4, 0),
                         ValueError, None),
    "transfer_long_input": (lambda: Quantum_Circuit().compute_qtransfer_vqc_circuit(np.zeros(5), np.zeros(24), 4, 0),
                            IndexError, None),
    "qnlp_one_qubit": (lambda: Quantum_Circuit().compute_qnlp_forget([0.1], np.zeros((1, 1)), 1, 0), IndexError, None),
    "kmeans_acos": (_kmeans([1.5, 1.0], [0.0, 0.0]), ValueError, "math domain error"),
    "kmeans_short_point": (_kmeans([0.5], [0.0, 0.0]), IndexError, None),
    "kmeans_float_list": (lambda: Quantum_Circuit().compute_qkmeans_circuit([0.1, 0.2], [0.1, 0.2], 3, 0),
                          AttributeError, None),
    "kmeans_two_qubits": (_kmeans([1.0, 1.0], [0.0, 0.0], n=2), IndexError, None),
    "kmeans_four_qubits": (_kmeans([1.0, 1.0], [0.0, 0.0], n=4), KeyError, None),
    "qrnn_short_weights": (lambda: Quantum_Circuit().compute_qrnn_circuit(0.1, np.zeros(19), 4, 0), IndexError, None),
    "qgnn_long_input": (lambda: Quantum_Circuit().compute_qgnn_circuit(np.zeros(5), np.zeros((1, 4)), 4, 0),
                        IndexError, None),
    "qgnn_one_qubit_ring": (lambda: Quantum_Circuit().compute_qgnn_circuit([0.1], [[0.2]], 1, 0), ValueError, None),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_failures(case):
    call, error, message = FAILURES[case]
    with pytest.raises(error) as info:
        call()
    if error is Exception:
        assert type(info.value) is Exception
    if message is not None:
        assert str(info.value) == message
