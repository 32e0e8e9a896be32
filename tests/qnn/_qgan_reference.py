"""Dense state-vector model of the quantum GAN's default generator circuit (index bit j = qubit j)."""
import numpy as np


def _apply(psi, n, qubit, matrix):
    state = np.moveaxis(psi.reshape([2] * n), n - 1 - qubit, 0)
    state = np.tensordot(matrix, state, axes=(1, 0))
    return np.moveaxis(state, 0, n - 1 - qubit).reshape(-1)


def _ry(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -s], [s, c]])


def _cz(psi, n, a, b):
    index = np.arange(2 ** n)
    return np.where(((index >> a) & 1) & ((index >> b) & 1), -psi, psi)


def dense_default(params, n, rep):
    psi = np.zeros(2 ** n)
    psi[0] = 1.0
    h = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    for q in range(n):
        psi = _apply(psi, n, q, h)
    k = 0
    for q in range(n):
        psi = _apply(psi, n, q, _ry(params[k]))
        k += 1
    for _ in range(rep):
        psi = _cz(psi, n, n - 1, 0)
        for q in range(n - 1):
            psi = _cz(psi, n, q, q + 1)
        for q in range(n):
            psi = _apply(psi, n, q, _ry(params[k]))
            k += 1
    return np.abs(psi) ** 2


def shift_jacobian(fn, values):
    columns = []
    for i in range(len(values)):
        plus, minus = np.array(values, float), np.array(values, float)
        plus[i] += np.pi / 2
        minus[i] -= np.pi / 2
        columns.append((fn(plus) - fn(minus)) / 2)
    return np.stack(columns, axis=-1)


