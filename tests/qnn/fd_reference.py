"""A dense numpy state-vector simulation of the finite-difference models' circuits, written from the
gate definitions alone, as the reference for their forward values and gradients.

Gates are tuples (name, qubit, angle) or ("CNOT", control, target); qubit k is bit k of the basis
index, as in the simulator.
"""
import numpy as np

_X = np.array([[0, 1], [1, 0]], dtype=complex)
_Z = np.diag([1, -1]).astype(complex)
_H = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)


def _ry(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def _rz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


_ONE_QUBIT = {"X": lambda: _X, "Z": lambda: _Z, "H": lambda: _H, "RY": _ry, "RZ": _rz}


def run(n, gates):
    """The final state as a flat vector of 2^n amplitudes."""
    state = np.zeros(2 ** n, dtype=complex)
    state[0] = 1
    index = np.arange(2 ** n)
    for gate in gates:
        if gate[0] == "CNOT":
            _, c, t = gate
            assert c != t
            # amplitude i moves to i with the target bit flipped when the control bit is set
            source = np.where((index >> c) & 1, index ^ (1 << t), index)
            state = state[source]
        else:
            q = gate[1]
            u = _ONE_QUBIT[gate[0]](*gate[2:])
            blocks = state.reshape(2 ** (n - 1 - q), 2, 2 ** q)
            state = np.einsum("ab,xby->xay", u, blocks).reshape(-1)
    return state


def qubit_probs(state, q):
    p = np.abs(state) ** 2
    bit = (np.arange(len(state)) >> q) & 1
    return np.array([p[bit == 0].sum(), p[bit == 1].sum()])


def z_mean(state, q):
    p0, p1 = qubit_probs(state, q)
    return p0 - p1


# ---- the circuits of the three models

def qvc_gates(w, x, n=4):
    """Basis encoding of x[:n] (values equal to 1), layers of RZ RY RZ per weight row, a CNOT ring
    after each layer, Z on qubit 0."""
    w = np.asarray(w, dtype=float)
    gates = [("X", i) for i in range(n) if x[i] == 1]
    for layer in w:
        for j, a in enumerate(layer):
            gates += [("RZ", j, a[0]), ("RY", j, a[1]), ("RZ", j, a[2])]
        gates += [("CNOT", i, (i + 1) % n) for i in range(n)]
    return gates + [("Z", 0)]


def qvc_probs(w, x):
    return qubit_probs(run(4, qvc_gates(w, x)), 0)


def qdrl_probs(w, x):
    w = np.asarray(w, dtype=float).ravel()
    gates = []
    for k in range(3):
        gates += [("RZ", 0, x[0]), ("RY", 0, x[1]), ("RZ", 0, x[2]),
                  ("RZ", 0, w[3 * k]), ("RY", 0, w[3 * k + 1]), ("RZ", 0, w[3 * k + 2])]
    return qubit_probs(run(1, gates), 0)


def rhombel_values(row, qnum, out_dim):
    gates = [("X", q) for q in range(qnum)] + [("H", q) for q in range(qnum)]
    for i, v in enumerate(row):
        gates += [("RY", i % qnum, v), ("CNOT", i % qnum, (i + out_dim) % qnum)]
    state = run(qnum, gates)
    return np.array([z_mean(state, k) for k in range(out_dim)])


def batch(fn, w, xs):
    return np.array([fn(w, x) for x in xs])


def fd_weight_grad(fn, w, xs, G, delta):
    """(1/B) sum_i sum_j G[i, j] (p_j(w + delta e_k, x_i) - p_j(w, x_i)) / delta, in the shape of w."""
    w = np.asarray(w, dtype=float)
    base = batch(fn, w, xs)
    grad = np.zeros(w.size)
    for k in range(w.size):
        shifted = w.copy().ravel()
        shifted[k] += delta
        grad[k] = np.sum(G * (batch(fn, shifted.reshape(w.shape), xs) - base)) / delta / len(xs)
    return grad.reshape(w.shape)
