"""A straightforward numpy state-vector simulator, the reference of the circuit benchmarks (not a
benchmark itself). The state is held with one axis per qubit, axis n - 1 - q for qubit q, so the
flattened vector is indexed with qubit 0 as the lowest bit; every gate is one numpy.tensordot."""
import numpy as np

X = np.array([[0, 1], [1, 0]], dtype=complex)
Z = np.diag([1, -1]).astype(complex)
H = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
CNOT = np.eye(4, dtype=complex)[[0, 3, 2, 1]]       # control = first listed qubit (bit 0)
SWAP = np.eye(4, dtype=complex)[[0, 2, 1, 3]]


def ry(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def rz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


def zero_state(n):
    state = np.zeros([2] * n, dtype=complex)
    state[(0,) * n] = 1
    return state


def apply(state, u, qubits, controls=()):
    """Apply the 2^k x 2^k matrix u, whose basis index is sum_j b_j 2^j over `qubits`, on the part of
    the state where every control qubit is 1."""
    n, k = state.ndim, len(qubits)
    ctrl_axes = [n - 1 - c for c in controls]
    block = tuple(1 if a in ctrl_axes else slice(None) for a in range(n))
    # axis of qubit q once the control axes are indexed away; most significant first, as reshape orders
    axes = [(n - 1 - q) - sum(c < n - 1 - q for c in ctrl_axes) for q in reversed(qubits)]
    out = np.tensordot(u.reshape([2] * (2 * k)), state[block], axes=(list(range(k, 2 * k)), axes))
    out = np.moveaxis(out, list(range(k)), axes)
    if not controls:
        return out
    state = state.copy()
    state[block] = out
    return state


def amplitude_unitary(values, k):
    """A real orthogonal 2^k x 2^k matrix whose first column is the normalised, zero-padded vector."""
    v = np.zeros(2 ** k)
    v[:len(values)] = values
    v /= np.linalg.norm(v)
    w = -v
    w[0] += 1
    if np.dot(w, w) < 1e-30:
        return np.eye(2 ** k)
    return np.eye(2 ** k) - 2 * np.outer(w, w) / np.dot(w, w)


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
