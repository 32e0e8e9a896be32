"""Dense numpy model of the quantum convolution, written from the layer's definition alone: a state vector
per patch, zero padding by np.pad and windows cut by plain slicing."""
import numpy as np


def _apply1(state, m, q):
    return np.moveaxis(np.tensordot(m, state, axes=([1], [q])), 0, q)


def _cnot(state, c, t):
    out = state.copy()
    sel = [slice(None)] * state.ndim
    sel[c] = 1
    sub = out[tuple(sel)]
    t_axis = t if t < c else t - 1
    out[tuple(sel)] = np.flip(sub, axis=t_axis)
    return out


def _ry(a):
    c, s = np.cos(a / 2), np.sin(a / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def _rz(a):
    return np.diag([np.exp(-0.5j * a), np.exp(0.5j * a)])


def _u3(t, p, l):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -np.exp(1j * l) * s], [np.exp(1j * p) * s, np.exp(1j * (p + l)) * c]])


def patch_value(pixels, params):
    """<Z0 Z1 Z2 Z3> after encoding the pixels, the CNOT ring and one U3 per qubit (params: (n, 3))."""
    n = len(params)
    state = np.zeros((2,) * n, dtype=complex)
    state[(0,) * n] = 1.0
    for i, p in enumerate(pixels):
        state = _apply1(state, _ry(np.arctan(p)), i)
        state = _apply1(state, _rz(np.arctan(p * p)), i)
    for i in range(n):
        state = _cnot(state, i, (i + 1) % n)
    for i in range(n):
        state = _apply1(state, _u3(*params[i]), i)
    sign = np.ones((2,) * n)
    for q in range(4):
        shape = [1] * n
        shape[q] = 2
        sign = sign * np.array([1.0, -1.0]).reshape(shape)
    return float(np.sum(np.abs(state) ** 2 * sign))


def _pair(v):
    return (v, v) if np.isscalar(v) else tuple(v)


def patches(x, k, stride, padding):
    """{(n, c, oh, ow): the K*K window values, row major} and the output size."""
    sh, sw = _pair(stride)
    ph, pw = _pair(padding)
    xp = np.pad(x, [(0, 0), (0, 0), (ph, ph), (pw, pw)])
    oh_n = (xp.shape[2] - k) // sh + 1
    ow_n = (xp.shape[3] - k) // sw + 1
    out = {}
    for n in range(x.shape[0]):
        for c in range(x.shape[1]):
            for oh in range(oh_n):
                for ow in range(ow_n):
                    out[n, c, oh, ow] = xp[n, c, oh * sh:oh * sh + k, ow * sw:ow * sw + k].ravel()
    return out, oh_n, ow_n


def conv(x, w, stride, padding):
    k = int(np.sqrt(w.shape[2]))
    pts, oh_n, ow_n = patches(x, k, stride, padding)
    y = np.zeros((x.shape[0], w.shape[0], oh_n, ow_n))
    for (n, c, oh, ow), pix in pts.items():
        for co in range(w.shape[0]):
            y[n, co, oh, ow] += patch_value(pix, w[co, c])
    return y


def shift_grad(g, x, w, stride, padding, delta=np.pi / 2):
    """d sum(y * g) / dw by the per-angle shift rule (f(w + delta) - f(w - delta)) / 2."""
    k = int(np.sqrt(w.shape[2]))
    pts, _, _ = patches(x, k, stride, padding)
    grad = np.zeros_like(w)
    for (n, c, oh, ow), pix in pts.items():
        for co in range(w.shape[0]):
            for idx in np.ndindex(w.shape[2:]):
                wp = w[co, c].copy()
                wp[idx] += delta
                wm = w[co, c].copy()
                wm[idx] -= delta
                grad[(co, c) + idx] += g[n, co, oh, ow] * (patch_value(pix, wp) - patch_value(pix, wm)) / 2
    return grad
