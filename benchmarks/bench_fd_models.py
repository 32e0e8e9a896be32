"""Speed of the finite-difference circuit models.

1. One `Qvc` training step (forward + weight backward) on a batch of 32 with weights [2, 4, 3]: 32 + 24 x 32
   = 800 circuit runs. Against a numpy state-vector reference doing the same 800 runs (one tensordot per
   gate) and the same contraction, in the same run. Target: at least 10x faster, and at most 50 us per
   circuit run.
2. `Rhombel(6, 2)` forward + input backward on a batch of 32 (32 forward rows, then every value of every row
   shifted up and down: 384 rows), against the same reference running those 416 circuits. Target: at least
   10x faster.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import os
import pathlib
import sys

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

import _statevector as sv  # noqa: E402
from _timing import HEADER, best, fmt_time, print_table  # noqa: E402

from pytarvel import _core  # noqa: E402
from pytarvel.qnn.qvc.dorvique import Qvc  # noqa: E402
from pytarvel.qnn.rhombel.rhombel import Rhombel  # noqa: E402
from pytarvel.tensor import QTensor  # noqa: E402

BATCH = 32
QVC_SHAPE = [2, 4, 3]
QVC_DELTA = 0.01
RUN_TARGET_S = 50e-6


# ---- numpy references

def qvc_probs(w, x):
    state = sv.zero_state(4)
    for i in range(4):
        if x[i] == 1:
            state = sv.apply(state, sv.X, [i])
    for layer in w:
        for j, a in enumerate(layer):
            state = sv.apply(state, sv.rz(a[0]), [j])
            state = sv.apply(state, sv.ry(a[1]), [j])
            state = sv.apply(state, sv.rz(a[2]), [j])
        for i in range(4):
            state = sv.apply(state, sv.CNOT, [i, (i + 1) % 4])
    state = sv.apply(state, sv.Z, [0])
    return sv.probs(state, [0])


def qvc_step_reference(w, xs, G, delta):
    base = np.array([qvc_probs(w, x) for x in xs])
    grad = np.zeros(w.size)
    for k in range(w.size):
        shifted = w.copy().reshape(-1)
        shifted[k] += delta
        shifted = shifted.reshape(w.shape)
        p = np.array([qvc_probs(shifted, x) for x in xs])
        grad[k] = np.sum(G * (p - base)) / delta / len(xs)
    return base, grad.reshape(w.shape)


def rhombel_values(row, qnum, out_dim):
    state = sv.zero_state(qnum)
    for q in range(qnum):
        state = sv.apply(state, sv.X, [q])
    for q in range(qnum):
        state = sv.apply(state, sv.H, [q])
    for i, v in enumerate(row):
        state = sv.apply(state, sv.ry(v), [i % qnum])
        state = sv.apply(state, sv.CNOT, [i % qnum, (i + out_dim) % qnum])
    return np.array([sv.z_mean(state, k) for k in range(out_dim)])


def rhombel_reference(a, G, qnum, out_dim, delta=1e-4):
    out = np.array([rhombel_values(r, qnum, out_dim) for r in a])
    grad = np.zeros(a.shape)
    for j, row in enumerate(a):
        for i in range(qnum):
            up, down = row.copy(), row.copy()
            up[i] += delta
            down[i] -= delta
            diff = rhombel_values(up, qnum, out_dim) - rhombel_values(down, qnum, out_dim)
            grad[j, i] = np.dot(G[j], diff) / (2 * np.sin(delta))
    return out, grad


# ---- rows

def _qvc_rows():
    rng = np.random.default_rng(0)
    xs = rng.integers(0, 2, size=(BATCH, 4)).astype(float)
    G = rng.normal(size=(BATCH, 2))
    model = Qvc(QVC_SHAPE, q_delta=QVC_DELTA)
    w = rng.normal(size=QVC_SHAPE)
    model.weights.data = _core.Tensor(w)
    result = {}

    def ours():
        out = model(QTensor(xs))
        out.backward(QTensor(G))
        result["ours"] = (np.array(out.data), np.array(model.weights.grad.data))
        model.weights.zero_grad()

    def baseline():
        result["ref"] = qvc_step_reference(w, xs, G, QVC_DELTA)

    ours_s = best(ours, repeat=5)
    base_s = best(baseline, repeat=2)
    for a, b in zip(result["ours"], result["ref"]):
        np.testing.assert_allclose(a, b, atol=1e-8)
    runs = BATCH * (1 + int(np.prod(QVC_SHAPE)))
    per_run = ours_s / runs
    return [
        dict(name=f"Qvc train step b{BATCH} w{QVC_SHAPE} ({runs} runs)", ours_s=ours_s, baseline_s=base_s,
             ratio=ours_s / base_s, target="<= 0.1x", passed=ours_s / base_s <= 0.1),
        dict(name="Qvc time per circuit run", ours_s=per_run, baseline_s=base_s / runs,
             ratio=per_run / RUN_TARGET_S, target="<= 50 us", passed=per_run <= RUN_TARGET_S),
    ]


def _rhombel_row():
    rng = np.random.default_rng(1)
    a = rng.uniform(-2, 2, size=(BATCH, 6))
    G = rng.normal(size=(BATCH, 2))
    layer = Rhombel(6, 2)
    result = {}

    def ours():
        x = QTensor(a, requires_grad=True)
        out = layer(x)
        out.backward(QTensor(G))
        result["ours"] = (np.array(out.data), np.array(x.grad.data))

    def baseline():
        result["ref"] = rhombel_reference(a, G, 6, 2)

    ours_s = best(ours, repeat=5)
    base_s = best(baseline, repeat=3)
    for mine, ref in zip(result["ours"], result["ref"]):
        np.testing.assert_allclose(mine, ref, atol=1e-7)
    return [dict(name=f"Rhombel(6, 2) fwd+bwd b{BATCH}", ours_s=ours_s, baseline_s=base_s,
                 ratio=ours_s / base_s, target="<= 0.1x", passed=ours_s / base_s <= 0.1)]


def run():
    return _qvc_rows() + _rhombel_row()


if __name__ == "__main__":
    rows = run()
    table = [HEADER] + [(r["name"], fmt_time(r["ours_s"]), fmt_time(r["baseline_s"]), f"{r['ratio']:.3f}x",
                         r["target"], "pass" if r["passed"] else "MISS") for r in rows]
    print_table(table, rule=True)
    print("load average:", os.getloadavg())
