"""Speed of the circuit template catalogue (`Quantum_Circuit`).

Every compute method at its default size (four qubits; k-means three), time per call, against a
straightforward numpy state-vector simulation of the same circuit per call: one `np.tensordot` per
gate on a [2] * n state tensor, then the read-out (probabilities, Pauli-Z expectations, or for k-means
1,024 sampled shots). Both sides are checked to agree before timing.
Targets: at least 5x faster than the reference for every template, at least 2x for k-means, whose
fixed call sequence and shot sampling dominate.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import math
import os
import pathlib
import sys

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import HEADER, best, fmt_time, print_table  # noqa: E402

from pytarvel.qnn.wirelath import Quantum_Circuit  # noqa: E402

N = 4
_X = np.array([[0, 1], [1, 0]], dtype=complex)
_H = np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2)
_Z = np.diag([1, -1]).astype(complex)


def _rx(a):
    c, s = math.cos(a / 2), math.sin(a / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def _ry(a):
    c, s = math.cos(a / 2), math.sin(a / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def _rz(a):
    return np.diag([np.exp(-0.5j * a), np.exp(0.5j * a)])


def _controlled(u):
    m = np.eye(2 * len(u), dtype=complex)
    m[len(u):, len(u):] = u   # control is the first factor of the matrix's index
    return m


_CNOT = _controlled(_X)
_CSWAP = _controlled(np.eye(4, dtype=complex)[[0, 2, 1, 3]])


class _Reference:
    """State tensor [2] * n; axis k holds qubit k; a k-qubit gate acts on the listed axes in order."""

    def __init__(self, n):
        self.n = n
        self.t = np.zeros([2] * n, dtype=complex)
        self.t[(0,) * n] = 1

    def gate(self, u, *qubits):
        k = len(qubits)
        t = np.tensordot(u.reshape([2] * (2 * k)), self.t, axes=(list(range(k, 2 * k)), list(qubits)))
        self.t = np.moveaxis(t, list(range(k)), list(qubits))

    def probs(self, qubits):
        p = np.abs(self.t) ** 2
        p = p.sum(axis=tuple(a for a in range(self.n) if a not in qubits))
        return p.T.reshape(-1)   # for increasing qubits: the first one is the lowest bit

    def z_all(self):
        p = np.abs(self.t) ** 2
        return [float(p.take(0, axis=k).sum() - p.take(1, axis=k).sum()) for k in range(self.n)]


def ref_qvc(bits, w):
    s = _Reference(N)
    for i in range(N):
        if bits[i] == 1:
            s.gate(_X, i)
    for layer in w.reshape(2, 4, 3):
        for j in range(N):
            s.gate(_rz(layer[j, 0]), j)
            s.gate(_ry(layer[j, 1]), j)
            s.gate(_rz(layer[j, 2]), j)
        for j in range(N):
            s.gate(_CNOT, j, (j + 1) % N)
    s.gate(_Z, 0)
    return list(s.probs([0]))


def ref_transfer(x, w):
    s = _Reference(N)
    for i in range(N):
        s.gate(_H, i)
        s.gate(_ry(x[i]), i)
    for row in w.reshape(6, N):
        for c in (0, 2, 1):
            s.gate(_CNOT, c, c + 1)
        for i in range(N):
            s.gate(_ry(row[i]), i)
    return s.z_all()


def ref_qnlp(x, w):
    s = _Reference(N)
    for i in range(N):
        s.gate(_rx(x[i]), i)
    for row in w:
        for i in range(N):
            s.gate(_rx(row[i]), i)
        for i in range(N):
            s.gate(_CNOT, i, (i + 1) % N)
    return s.z_all()


def _u3(theta):
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    return np.array([[c, s], [-s, c]], dtype=complex)   # U3(theta, pi, pi)


def ref_kmeans(a, b, rng):
    s = _Reference(3)
    for i in range(3):
        s.gate(_H, i)
    s.gate(_u3(2 * math.acos((a[0] + a[1]) / 2)), 1)
    s.gate(_u3(2 * math.acos((b[0] + b[1]) / 2)), 2)
    s.gate(_CSWAP, 0, 1, 2)
    s.gate(_H, 0)
    p1 = s.probs([0])[1]
    return float(np.count_nonzero(rng.random(1024) < p1)) / 1024.0


def _rxx(a):
    return math.cos(a / 2) * np.eye(4) - 1j * math.sin(a / 2) * np.kron(_X, _X)


def ref_qrnn(x, w):
    s = _Reference(N)
    for i in range(2):
        s.gate(_rx(np.arctan(x)), i)
    for i in range(N):
        s.gate(_rx(w[3 * i]), i)
        s.gate(_rz(w[3 * i + 1]), i)
        s.gate(_rx(w[3 * i + 2]), i)
    for i in range(N):
        s.gate(_rxx(w[12 + i]), i, (i + 1) % N)
    for i in range(N):
        s.gate(_ry(w[16 + i]), i)
    return float(s.probs([0])[1]), np.sqrt(s.probs([2, 3]))


def ref_qgnn(x, w):
    s = _Reference(N)
    for i in range(N):
        s.gate(_H, i)
    for i in range(N):
        s.gate(_ry(x[i]), i)
    for i in range(N):
        s.gate(_CNOT, i, (i + 1) % N)
    for u in (_rz, _ry, _rz):
        for i in range(N):
            s.gate(u(w[0][i]), i)
    return s.z_all()


def run():
    rng = np.random.default_rng(0)
    qc = Quantum_Circuit()
    bits = np.array([1.0, 0.0, 1.0, 1.0])
    x4, w24, w2x4, w20, w1x4 = (rng.uniform(-1, 1, 4), rng.uniform(-3, 3, 24), rng.uniform(-3, 3, (2, 4)),
                                rng.uniform(-3, 3, 20), rng.uniform(-3, 3, (1, 4)))
    a, b = np.array([0.3, 0.5]), np.array([-0.2, 0.4])
    sample_rng = np.random.default_rng(1)
    cases = [
        ("qvc", lambda: qc.compute_qvc_circuit(bits, w24, 4, 4), lambda: ref_qvc(bits, w24), 5.0),
        ("qtransfer_vqc", lambda: qc.compute_qtransfer_vqc_circuit(x4, w24, 4, 4), lambda: ref_transfer(x4, w24), 5.0),
    ]
    for gate in ("forget", "encode", "updata", "output"):
        method = getattr(qc, "compute_qnlp_" + gate)
        cases.append(("qnlp_" + gate, lambda m=method: m(x4, w2x4, 4, 4), lambda: ref_qnlp(x4, w2x4), 5.0))
    cases += [
        ("qkmeans", lambda: qc.compute_qkmeans_circuit(a, b, 3, 3), lambda: ref_kmeans(a, b, sample_rng), 2.0),
        ("qrnn", lambda: qc.compute_qrnn_circuit(0.3, w20, 4, 4), lambda: ref_qrnn(0.3, w20), 5.0),
        ("qgnn", lambda: qc.compute_qgnn_circuit(x4, w1x4, 4, 4), lambda: ref_qgnn(x4, w1x4), 5.0),
    ]
    rows = []
    for name, ours, ref, target in cases:
        if name == "qkmeans":
            assert abs(ours() - ref()) < 0.1
        elif name == "qrnn":
            (p, amp), (p_ref, amp_ref) = ours(), ref()
            np.testing.assert_allclose([p] + list(amp), [p_ref] + list(amp_ref), atol=1e-10)
        else:
            np.testing.assert_allclose(ours(), ref(), atol=1e-10)
        # alternate the two sides, so that a burst of load from other processes hits both
        ours_s, ref_s = best(ours, repeat=3), best(ref, repeat=3)
        for _ in range(2):
            ours_s, ref_s = min(ours_s, best(ours, repeat=3)), min(ref_s, best(ref, repeat=3))
        speedup = ref_s / ours_s
        rows.append(dict(name=f"compute_{name} vs numpy reference", ours_s=ours_s, baseline_s=ref_s,
                         ratio=ours_s / ref_s, target=f">= {target:.0f}x faster", passed=speedup >= target))
    return rows


if __name__ == "__main__":
    rows = run()
    table = [HEADER] + [(r["name"], fmt_time(r["ours_s"]), fmt_time(r["baseline_s"]), f"{r['ratio']:.2f}x",
                         r["target"], "pass" if r["passed"] else "MISS") for r in rows]
    print_table(table, rule=True)
