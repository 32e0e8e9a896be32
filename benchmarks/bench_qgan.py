"""The quantum GAN's generator layer against the same work in dense numpy, measured in the same run:
the default generator circuit alone, and a generator-layer forward pass with its parameter-shift backward.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import HEADER, best, fmt_time, print_table, row  # noqa: E402

from pytarvel.qnn.qgan import brevant  # noqa: E402
from pytarvel.tensor import QTensor, tensor  # noqa: E402

_H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)


def _gate(state, matrix, qubit, n):
    axis = n - 1 - qubit
    return np.moveaxis(np.tensordot(matrix, state, axes=([1], [axis])), 0, axis)


def _ry(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -s], [s, c]])


def _cz(state, a, b, n):
    state = state.copy()
    index = [slice(None)] * n
    index[n - 1 - a] = 1
    index[n - 1 - b] = 1
    state[tuple(index)] *= -1
    return state


def numpy_generator(param, n, rep):
    """The default generator circuit, gate by gate on a state with one axis per qubit; probabilities by basis state."""
    state = np.zeros([2] * n)
    state[(0,) * n] = 1.0
    for q in range(n):
        state = _gate(state, _H, q, n)
    k = 0
    for q in range(n):
        state = _gate(state, _ry(param[k]), q, n)
        k += 1
    for _ in range(rep):
        state = _cz(state, n - 1, 0, n)
        for q in range(n - 1):
            state = _cz(state, q, q + 1, n)
        for q in range(n):
            state = _gate(state, _ry(param[k]), q, n)
            k += 1
    return (np.abs(state) ** 2).reshape(-1)


def numpy_layer_step(param, n, rep, g):
    """Forward probabilities plus the parameter-shift weight gradient g . J."""
    probs = numpy_generator(param, n, rep)
    grad = np.empty(len(param))
    for i in range(len(param)):
        plus, minus = param.copy(), param.copy()
        plus[i] += np.pi / 2
        minus[i] -= np.pi / 2
        grad[i] = g @ (numpy_generator(plus, n, rep) - numpy_generator(minus, n, rep)) / 2
    return probs, grad


def run():
    rows = []
    param = np.random.default_rng(0).uniform(-1, 1, 6)
    ours = best(lambda: brevant.qgenrator_cir(None, param, 3, 1))
    ref = best(lambda: numpy_generator(param, 3, 1))
    rows.append(dict(name=f"qgenrator_cir (3, 1): {1 / ours:,.0f} evals/s", ours_s=ours, baseline_s=ref,
                     ratio=ours / ref, target=">= 4x numpy evals/s", passed=ref / ours >= 4))
    for n, rep in ((3, 1), (6, 2)):
        np.random.seed(1)
        layer = brevant.QGANLayer(brevant.qgenrator_cir, (rep + 1) * n, np.arange(2.0 ** n), n)
        g = np.random.default_rng(2).normal(size=(1, 2 ** n))
        weight = QTensor(g)
        one = QTensor([[1.0]])

        def ours_step():
            layer.m_para.zero_grad()
            out, _ = layer(one)
            tensor.sums(out * weight).backward()

        w = layer.m_para.to_numpy()
        ours = best(ours_step, repeat=5)
        ref = best(lambda: numpy_layer_step(w, n, rep, g[0]), repeat=5)
        rows.append(row(f"QGANLayer fwd + shift bwd ({n}, {rep}) vs dense numpy", ours, ref, 0.25))
    return rows


if __name__ == "__main__":
    table = [HEADER]
    for r in run():
        table.append((r["name"], fmt_time(r["ours_s"]), fmt_time(r["baseline_s"]), f"{r['ratio']:.2f}x",
                      r["target"], "pass" if r["passed"] else "MISS"))
    print_table(table, rule=True)
