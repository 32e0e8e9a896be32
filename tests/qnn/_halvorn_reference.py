"""Dense numpy model of the kernel-SVM circuits, written from the gate meanings alone.

A state of n qubits is a vector of 2**n amplitudes in which qubit k is bit k of the index; an outcome key
lists the bits from qubit n-1 down to qubit 0, so qubit 0 is its last character.
"""
import numpy as np

_H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)


def _single(name, params):
    if name in ("H", "U2"):  # U2(0, pi) is the Hadamard gate
        return _H
    if name == "U1":
        return np.diag([1, np.exp(1j * params[0])])
    if name == "RY":
        c, s = np.cos(params[0] / 2), np.sin(params[0] / 2)
        return np.array([[c, -s], [s, c]])
    if name == "RZ":
        return np.diag([np.exp(-0.5j * params[0]), np.exp(0.5j * params[0])])
    raise ValueError(name)


def apply(state, name, qubits, params=()):
    idx = np.arange(len(state))
    if name == "CNOT":
        c, t = qubits
        return state[np.where(idx >> c & 1, idx ^ (1 << t), idx)]
    if name == "CZ":
        a, b = qubits
        return state * np.where((idx >> a & 1) & (idx >> b & 1), -1, 1)
    k, = qubits
    m = _single(name, params)
    bit = idx >> k & 1
    partner = idx ^ (1 << k)
    return m[bit, bit] * state + m[bit, 1 - bit] * state[partner]


def run(n, gates, state=None):
    if state is None:
        state = np.zeros(2 ** n, dtype=complex)
        state[0] = 1
    for gate in gates:
        state = apply(state, *gate)
    return state


def probabilities(n, gates):
    p = np.abs(run(n, gates)) ** 2
    return {format(i, "0%db" % n): p[i] for i in range(2 ** n)}


def kernel_feature_map(v, n):
    """The kernel's feature map: two blocks of H and U1(2 v_i) per qubit, then CNOT, U1, CNOT on qubits 0, 1."""
    block = [g for i in range(n) for g in (("H", (i,)), ("U1", (i,), (2 * v[i],)))]
    block += [("CNOT", (0, 1)), ("U1", (1,), (2 * (np.pi - v[0]) * (np.pi - v[1]),)), ("CNOT", (0, 1))]
    return block * 2


def kernel_state(x, y, n):
    """V(y)^dagger V(x) |0>."""
    v_y = np.column_stack([run(n, kernel_feature_map(y, n), np.eye(2 ** n)[:, c].astype(complex))
                           for c in range(2 ** n)])
    return v_y.conj().T @ run(n, kernel_feature_map(x, n))


def classifier_gates(x, w, n, rep):
    """The classifier: the pairwise ZZ encoding twice, then rep layers of RY, RZ and CZ on every pair."""
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
    encoding = [g for i in range(n) for g in (("H", (i,)), ("U1", (i,), (2 * x[i],)))]
    for i, j in pairs:
        encoding += [("CNOT", (i, j)), ("U1", (j,), (2 * (np.pi - x[i]) * (np.pi - x[j]),)), ("CNOT", (i, j))]
    layers = []
    for k in range(rep):
        layers += [("RY", (i,), (w[2 * n * k + i],)) for i in range(n)]
        layers += [("RZ", (i,), (w[2 * n * k + n + i],)) for i in range(n)]
        layers += [("CZ", p) for p in pairs]
    return encoding * 2 + layers
