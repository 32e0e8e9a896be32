"""Dense numpy state-vector model of the circuit layers' circuits, written from the gate definitions alone:
the reference of the PQC and autoencoder layer tests. Qubit k is bit k of the basis index, as in the
simulator. Gates are tuples (name, target, angle or None, controls)."""
import numpy as np

_I = np.eye(2, dtype=complex)
_X = np.array([[0, 1], [1, 0]], dtype=complex)
_Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
_Z = np.diag([1, -1]).astype(complex)
_H = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
_PAULI = {"X": _X, "Y": _Y, "Z": _Z}


def _rx(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def _ry(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def _rz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


_MATRIX = {"H": lambda a: _H, "X": lambda a: _X, "RX": _rx, "RY": _ry, "RZ": _rz}


def gate(name, target, angle=None, controls=()):
    return (name, target, angle, tuple(controls))


def run(n, gates):
    """The final state, a vector of 2^n amplitudes, of the gates applied to |0...0>."""
    state = np.zeros(2 ** n, dtype=complex)
    state[0] = 1
    index = np.arange(2 ** n)
    for name, target, angle, controls in gates:
        on = np.ones(2 ** n, dtype=bool)
        for c in controls:
            on &= ((index >> c) & 1) == 1
        if name == "SWAP":
            a, b = target
            i = index[on & (((index >> a) & 1) == 0) & (((index >> b) & 1) == 1)]
            j = i ^ (1 << a) ^ (1 << b)
            state[i], state[j] = state[j].copy(), state[i].copy()
            continue
        u = _MATRIX[name](angle)
        i0 = index[on & (((index >> target) & 1) == 0)]
        i1 = i0 | (1 << target)
        a0, a1 = state[i0].copy(), state[i1].copy()
        state[i0] = u[0, 0] * a0 + u[0, 1] * a1
        state[i1] = u[1, 0] * a0 + u[1, 1] * a1
    return state


def pauli_mean(state, term):
    """<state| P |state> of a term such as "Z0 X2"; the empty term is the identity."""
    n = int(np.log2(len(state)))
    out = state.copy()
    index = np.arange(2 ** n)
    for factor in term.split():
        p, q = _PAULI[factor[0]], int(factor[1:])
        i0 = index[((index >> q) & 1) == 0]
        i1 = i0 | (1 << q)
        a0, a1 = out[i0].copy(), out[i1].copy()
        out[i0] = p[0, 0] * a0 + p[0, 1] * a1
        out[i1] = p[1, 0] * a0 + p[1, 1] * a1
    return float(np.real(np.vdot(state, out)))


# ---- the parameterised-circuit layer

def pqc_gates(x, w, n, rep):
    x = np.asarray(x, dtype=float).reshape(-1)
    gates = [gate("H", q) for q in range(4)]
    gates += [gate("RZ", q, x[q]) for q in range(4)]
    for i in range(3):
        gates += [gate("X", i + 1, controls=[i]), gate("RZ", i + 1, x[4 + i]), gate("X", i + 1, controls=[i])]
    gates += [gate("RX", q, w[q]) for q in range(n)]
    for r in range(rep):
        gates += [gate("X", q + 1, controls=[q]) for q in range(n - 1)]
        gates += [gate("RZ", q, w[(r + 1) * n + q]) for q in range(n)]
    return gates


def pqc_values(xs, w, n, rep, terms):
    """[rows, terms] expectations of the layer's circuit."""
    return np.array([[pauli_mean(run(n, pqc_gates(x, w, n, rep)), t) for t in terms] for x in xs])


# ---- the autoencoder layer

def qae_gates(x, w, n, trash):
    x = np.asarray(x, dtype=float).reshape(-1)
    t = n - 1 - trash
    enc = list(range(1 + trash, n))
    gates = [gate("RX", i, x[i]) for i in enc]

    def group(q, e, controls=()):
        return [gate("RZ", q, w[e + 2], controls), gate("RY", q, w[e + 1], controls), gate("RZ", q, w[e], controls)]

    for k, i in enumerate(enc):
        gates += group(i, 3 * k)
    e = 3 * t
    for i in enc:
        for j in enc:
            if j != i:
                gates += group(j, e, [i])
                e += 3
    for k, i in enumerate(enc):
        gates += group(i, 3 * t * t + 3 * k)
    gates.append(gate("H", 0))
    gates += [gate("SWAP", (1 + i, 2 * trash - i), controls=[0]) for i in range(trash)]
    gates.append(gate("H", 0))
    return gates


def qae_p0(xs, w, n, trash):
    """The probability that qubit 0 reads 0, per row."""
    out = []
    for x in xs:
        p = np.abs(run(n, qae_gates(x, w, n, trash))) ** 2
        out.append(p[(np.arange(len(p)) & 1) == 0].sum())
    return np.array(out)


def central_difference(f, v, eps=1e-5):
    """d f / d v for a scalar function f of an array v, by central differences."""
    v = np.array(v, dtype=float)
    grad = np.zeros_like(v)
    for i in range(v.size):
        up, down = v.copy(), v.copy()
        up.flat[i] += eps
        down.flat[i] -= eps
        grad.flat[i] = (f(up) - f(down)) / (2 * eps)
    return grad
