"""A straightforward numpy state-vector simulator, the reference of the circuit benchmarks (not a
benchmark itself). The state is held with one axis per qubit, axis n - 1 - q for qubit q, so the
flattened vector is indexed with qubit 0 as the lowest bit; every gate is one numpy.tensordot."""
import numpy as np

X = np.array([[0, 1], [1, 0]], dtype=complex)
Z = np.diag([1, -1]).astype(complex)
H = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
CNOT = np.eye(4, dtype=complex)[[0, 3, 2, 1]]       # control = first listed qubit (bit 0)


def ry(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def rz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


def zero_state(n):
    state = np.zeros([2] * n, dtype=complex)
    state[(0,) * n] = 1
    return state


def apply(state, u, qubits):
    """Apply the 2^k x 2^k matrix u, whose basis index is sum_j b_j 2^j over `qubits`."""
    n, k = state.ndim, len(qubits)
    axes = [n - 1 - q for q in reversed(qubits)]     # most significant first, as reshape orders them
    out = np.tensordot(u.reshape([2] * (2 * k)), state, axes=(list(range(k, 2 * k)), axes))
    return np.moveaxis(out, list(range(k)), axes)


def probs(state, qubits):
    """Probabilities of the basis states of `qubits`, indexed as `apply` indexes them."""
    n = state.ndim
    p = np.abs(state) ** 2
    keep = [n - 1 - q for q in reversed(qubits)]
    p = np.moveaxis(p, keep, list(range(len(keep))))
    return p.reshape(2 ** len(keep), -1).sum(axis=1)


def z_mean(state, q):
    p0, p1 = probs(state, [q])
    return p0 - p1
