"""Overhead of the adapter layers over the user's circuit object.

The circuit objects are numpy fakes that cost a few microseconds per run, so the layers' own
bookkeeping shows. Workload: forward + backward (input and weight gradients for `Treskle`, weight
gradient for `Vantrel`) at batch 32, 4 inputs, 12 weights, 4 outputs.
Baseline, measured in the same run: a bare Python loop making the same `run` calls on the same
shifted arrays, then the einsum contractions. For `Vantrel` the loop also builds the symbol
bindings of every run, as the layer must.
Targets: `Treskle` <= 1.5x the bare loop, `Vantrel` <= 2.0x.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import os
import pathlib
import sys
import warnings

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import HEADER, best, fmt_time, print_table, row  # noqa: E402

from pytarvel.qnn.utils.treskle import Treskle  # noqa: E402
from pytarvel.qnn.utils.vantrel import Vantrel  # noqa: E402
from pytarvel.tensor import QTensor  # noqa: E402

BATCH, N_INPUTS, N_WEIGHTS, N_OUTPUTS = 32, 4, 12, 4
HALF_PI = np.pi / 2
P_NAMES = ["p%d" % k for k in range(1, N_WEIGHTS + 1)]
X_NAMES = ["x%d" % k for k in range(N_INPUTS)]


def _circuit(x, w):
    return np.cos(w[:4] + x) * np.cos(w[4:8]) * np.sin(w[8:])


class QiskitLike:
    def run(self, *, x, w):
        return _circuit(x, w)


class _Names:
    def _parameter_names_(self):
        return P_NAMES + X_NAMES


class CirqLike:
    _circuit = _Names()

    def run(self, resolver, sample):
        w = np.array([resolver[n] for n in P_NAMES])
        return _circuit(sample, w)


def _bare_treskle(fake, x, w, g):
    out = np.array([fake.run(x=r, w=w) for r in x])
    jx = np.zeros((len(x), N_OUTPUTS, x.shape[1]))
    jw = np.zeros((len(x), N_OUTPUTS, len(w)))
    for b, r in enumerate(x):
        for i in range(x.shape[1]):
            rp, rm = r.copy(), r.copy()
            rp[i] += HALF_PI
            rm[i] -= HALF_PI
            jx[b, :, i] = (fake.run(x=rp, w=w) - fake.run(x=rm, w=w)) / 2
    for b, r in enumerate(x):
        for i in range(len(w)):
            wp, wm = w.copy(), w.copy()
            wp[i] += HALF_PI
            wm[i] -= HALF_PI
            jw[b, :, i] = (fake.run(x=r, w=wp) - fake.run(x=r, w=wm)) / 2
    return out, np.einsum("ij,ijk->ik", g, jx), np.einsum("ij,ijk->k", g, jw)


def _resolver(w, r):
    binding = dict(zip(P_NAMES, w.tolist()))
    binding.update(zip(X_NAMES, r.tolist()))
    return binding


def _bare_vantrel(fake, x, w, g):
    out = np.array([fake.run(_resolver(w, r), r) for r in x])
    jw = np.zeros((len(x), N_OUTPUTS, len(w)))
    for b, r in enumerate(x):
        for i in range(len(w)):
            wp, wm = w.copy(), w.copy()
            wp[i] += HALF_PI
            wm[i] -= HALF_PI
            jw[b, :, i] = (fake.run(_resolver(wp, r), r) - fake.run(_resolver(wm, r), r)) / 2
    return out, np.einsum("ij,ijk->k", g, jw)


def _layer_row(name, layer, bare, x_requires_grad, target):
    rng = np.random.default_rng(0)
    x_np = rng.uniform(0, np.pi, size=(BATCH, N_INPUTS))
    g = rng.normal(size=(BATCH, N_OUTPUTS))
    fake = layer._quantum_circuits
    w = layer.m_para.to_numpy()
    result = {}

    def ours():
        x = QTensor(x_np, requires_grad=x_requires_grad)
        y = layer(x)
        y.backward(g)
        grads = (x.grad.to_numpy(),) if x_requires_grad else ()
        result["ours"] = (y.to_numpy(),) + grads + (layer.m_para.grad.to_numpy().copy(),)
        layer.m_para.zero_grad()

    def baseline():
        result["ref"] = bare(fake, x_np, w, g)

    ours_s = best(ours, repeat=5)
    base_s = best(baseline, repeat=5)
    for a, b in zip(result["ours"], result["ref"]):
        np.testing.assert_allclose(a, b, atol=1e-10)
    return row(name, ours_s, base_s, target)


def run():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        treskle, vantrel = Treskle(QiskitLike(), N_WEIGHTS), Vantrel(CirqLike(), N_WEIGHTS)
    size = f"b{BATCH} n{N_INPUTS} p{N_WEIGHTS} o{N_OUTPUTS}"
    return [
        _layer_row(f"Treskle fwd+bwd {size} vs bare loop", treskle, _bare_treskle, True, 1.5),
        _layer_row(f"Vantrel fwd+bwd {size} vs bare loop", vantrel, _bare_vantrel, False, 2.0),
    ]


if __name__ == "__main__":
    rows = run()
    table = [HEADER] + [(r["name"], fmt_time(r["ours_s"]), fmt_time(r["baseline_s"]), f"{r['ratio']:.2f}x",
                         r["target"], "pass" if r["passed"] else "MISS") for r in rows]
    print_table(table, rule=True)
