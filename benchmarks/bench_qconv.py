"""Speed of the quantum convolution layer.

Swirvel(2, 4, 4) on 4 images of 12x12 (stride 1, no padding: 121 patch positions, 3,872 patch circuits per
forward pass), forward and forward + backward (weight gradient of sum(y * G)), against a numpy reference that
computes the same outputs and the same weight gradient on a (rows, 16) state array: one vectorised numpy
operation per gate over all patch rows, the gradient by vectorised per-angle shifts of pi / 2 (the state before
the kernel rotations is computed once and reused for the 24 shifted evaluations). Both run in the same process;
the results are checked to agree.
Targets: forward at least 10x faster than the reference, forward + backward at least 20x.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import os
import pathlib
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import HEADER, best, fmt_time, print_table  # noqa: E402

from pytarvel.qnn.qcnn.swirvel import Swirvel  # noqa: E402
from pytarvel.tensor import QTensor  # noqa: E402

N, C_IN, C_OUT, QN, SIDE = 4, 2, 4, 4, 12
K = 2
P = (SIDE - K + 1) ** 2


# ---- numpy reference over all patch rows at once: state (rows, 16), qubit q is bit q of the index

def _apply(psi, m, q):
    """psi' = m psi on qubit q, m of shape (rows, 2, 2)."""
    r = psi.shape[0]
    v = psi.reshape(r, 2 ** (QN - 1 - q), 2, 2 ** q)
    a0, a1 = v[:, :, 0, :], v[:, :, 1, :]
    out = np.empty_like(v)
    m = m[:, :, :, None, None]
    out[:, :, 0, :] = m[:, 0, 0] * a0 + m[:, 0, 1] * a1
    out[:, :, 1, :] = m[:, 1, 0] * a0 + m[:, 1, 1] * a1
    return out.reshape(r, -1)


def _ry(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.stack([np.stack([c, -s], -1), np.stack([s, c], -1)], -2).astype(complex)


def _rz(t):
    z = np.zeros_like(t)
    return np.stack([np.stack([np.exp(-0.5j * t), z], -1), np.stack([z, np.exp(0.5j * t)], -1)], -2)


def _u3(t, p, lam):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.stack([np.stack([c + 0j, -np.exp(1j * lam) * s], -1),
                     np.stack([np.exp(1j * p) * s, np.exp(1j * (p + lam)) * c], -1)], -2)


_INDEX = np.arange(2 ** QN)
_SIGNS = np.array([(-1.0) ** bin(i & 15).count("1") for i in _INDEX])
_RING = _INDEX
for _i in range(QN):  # the CNOT ring as one index permutation
    _c, _t = _i, (_i + 1) % QN
    _RING = _RING[np.where((_INDEX >> _c) & 1, _INDEX ^ (1 << _t), _INDEX)]


def _patches(x):
    """(N, C, P, 4) windows, kernel row major."""
    rows = []
    for oh in range(SIDE - K + 1):
        for ow in range(SIDE - K + 1):
            rows.append(x[:, :, oh:oh + K, ow:ow + K].reshape(N, C_IN, K * K))
    return np.stack(rows, axis=2)


def _encoded(pix):
    """States after the encoding and the CNOT ring, one row per (image, channel, patch)."""
    r = pix.shape[0]
    psi = np.zeros((r, 2 ** QN), complex)
    psi[:, 0] = 1
    for j in range(K * K):
        psi = _apply(psi, _ry(np.arctan(pix[:, j])), j)
        psi = _apply(psi, _rz(np.arctan(pix[:, j] * pix[:, j])), j)
    return psi[:, _RING]


def _rotated(psi, w):
    for q in range(QN):
        psi = _apply(psi, _u3(w[:, q, 0], w[:, q, 1], w[:, q, 2]), q)
    return (np.abs(psi) ** 2 * _SIGNS).sum(axis=1)  # elementwise: no BLAS threads in the reference


def numpy_reference(x, w, g=None):
    """Outputs (N, C_OUT, OH, OW) and, with g, the weight gradient of sum(y * g)."""
    pix = _patches(x)                                     # (N, C, P, 4)
    enc = _encoded(pix.reshape(-1, K * K)).reshape(N, 1, C_IN, P, -1)
    enc = np.broadcast_to(enc, (N, C_OUT, C_IN, P, 2 ** QN)).reshape(-1, 2 ** QN)
    wr = np.broadcast_to(w[None, :, :, None], (N, C_OUT, C_IN, P, QN, 3)).reshape(-1, QN, 3)
    side = SIDE - K + 1
    y = _rotated(enc, wr).reshape(N, C_OUT, C_IN, P).sum(axis=2).reshape(N, C_OUT, side, side)
    if g is None:
        return y, None
    grad = np.zeros_like(w)
    gw = g.reshape(N, C_OUT, 1, P)
    for q in range(QN):
        for k in range(3):
            plus, minus = wr.copy(), wr.copy()
            plus[:, q, k] += np.pi / 2
            minus[:, q, k] -= np.pi / 2
            d = ((_rotated(enc, plus) - _rotated(enc, minus)) / 2).reshape(N, C_OUT, C_IN, P)
            grad[:, :, q, k] = (d * gw).sum(axis=(0, 3))
    return y, grad


def run():
    rng = np.random.default_rng(0)
    x = rng.uniform(0, 1, size=(N, C_IN, SIDE, SIDE))
    g = rng.normal(size=(N, C_OUT, SIDE - K + 1, SIDE - K + 1))
    layer = Swirvel(C_IN, C_OUT, QN)
    w = np.array(layer.weights.data)
    got = {}

    def forward():
        got["y"] = np.array(layer(QTensor(x)).data)

    def forward_backward():
        y = layer(QTensor(x))
        y.backward(QTensor(g))
        got["y"], got["dw"] = np.array(y.data), np.array(layer.weights.grad.data)
        layer.weights.zero_grad()

    ref = {}

    def ref_forward():
        ref["y"] = numpy_reference(x, w)[0]

    def ref_forward_backward():
        ref["y"], ref["dw"] = numpy_reference(x, w, g)

    rows = N * C_OUT * C_IN * P
    load = os.getloadavg()[0]
    out = []
    for name, ours_fn, base_fn, target in (("forward", forward, ref_forward, 10.0),
                                           ("forward+backward", forward_backward, ref_forward_backward, 20.0)):
        ours_s = best(ours_fn, repeat=7)
        base_s = best(base_fn, repeat=3)
        np.testing.assert_allclose(got["y"], ref["y"], rtol=0, atol=1e-10)
        if "dw" in ref:
            np.testing.assert_allclose(got["dw"], ref["dw"], rtol=0, atol=1e-9)
        ratio = base_s / ours_s
        out.append(dict(name=f"Swirvel(2,4,4) {name} 4x12x12 ({rows / ours_s:,.0f} patch circuits/s, "
                             f"load {load:.1f})",
                        ours_s=ours_s, baseline_s=base_s, ratio=ratio, target=f">= {target:.0f}x",
                        passed=ratio >= target))
    return out


def main():
    table = [HEADER]
    for r in run():
        table.append((r["name"], fmt_time(r["ours_s"]), fmt_time(r["baseline_s"]), f"{r['ratio']:.1f}x",
                      r["target"], "ok" if r["passed"] else "MISSED"))
    print_table(table, rule=True)


if __name__ == "__main__":
    main()
