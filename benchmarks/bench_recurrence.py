"""A recurrence written by hand, h = tanh(h @ W + x[t] @ U) over 1000 steps (batch 16, 32 inputs, 64 units,
float64), then the backward pass of sum(h), against torch; and the single calls it is made of.

Each library runs in a fresh process of its own, pinned to the 4 CPUs that were least busy just before, with 4
threads, ours and torch's alternating over the rounds; in a process a loop time is the best of 5 runs (after a
warm-up run) and a call time the best of 15 measurements (_timing.best), a row's ratio the median of the rounds'
ratios.
The forward pass records the graph; "no graph" runs it under QTensor.NO_GRAD (torch.no_grad()).

Run directly (prints a table) or through run_all.py, which calls run().
"""
import json
import pathlib
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import best, median_ratio_rows, pin_child, pinned_child_runs, print_rows  # noqa: E402

CPUS, ROUNDS = 4, 7
STEPS, BATCH, INPUTS, UNITS = 1000, 16, 32, 64
LOOP = "recurrence of %d steps [%d, %d] x [%d, %d], " % (STEPS, BATCH, UNITS, UNITS, UNITS)
# row name: largest allowed ratio ours / torch
TARGETS = {
    LOOP + "forward + backward": 1.4,
    LOOP + "forward with graph": 1.4,
    LOOP + "backward": 1.6,
    LOOP + "forward, no graph": 1.6,
    "x[t] of a [1000, 16, 32] tensor (per call)": 2.0,
    "matmul [16, 64] x [64, 64] with graph (per call)": 1.3,
    "matmul 4x4 with graph (per call)": 1.3,
}


def _values():
    rng = np.random.default_rng(0)
    return (rng.normal(size=(STEPS, BATCH, INPUTS)), rng.normal(size=(UNITS, UNITS)) * 0.1,
            rng.normal(size=(INPUTS, UNITS)) * 0.1)


def _ours():
    from pytarvel.tensor import QTensor, tensor as T
    x_np, w_np, u_np = _values()

    def forward():
        x = QTensor(x_np)
        w, u = QTensor(w_np, requires_grad=True), QTensor(u_np, requires_grad=True)
        h = QTensor(np.zeros((BATCH, UNITS)))
        for t in range(STEPS):
            h = T.tanh(T.matmul(h, w) + T.matmul(x[t], u))
        return T.sums(h), (w, u)

    def no_graph():
        QTensor.NO_GRAD = True
        try:
            forward()
        finally:
            QTensor.NO_GRAD = False

    rng = np.random.default_rng(1)
    x = QTensor(x_np)
    h, w = QTensor(rng.normal(size=(BATCH, UNITS)), requires_grad=True), QTensor(w_np, requires_grad=True)
    a, b = (QTensor(rng.normal(size=(4, 4)), requires_grad=True) for _ in range(2))
    calls = (lambda: x[5], lambda: T.matmul(h, w), lambda: T.matmul(a, b))
    return forward, lambda loss: loss.backward(), no_graph, calls


def _torch():
    import torch
    x_np, w_np, u_np = _values()

    def forward():
        x = torch.tensor(x_np)
        w, u = torch.tensor(w_np, requires_grad=True), torch.tensor(u_np, requires_grad=True)
        h = torch.zeros((BATCH, UNITS), dtype=torch.float64)
        for t in range(STEPS):
            h = torch.tanh(h @ w + x[t] @ u)
        return h.sum(), (w, u)

    def no_graph():
        with torch.no_grad():
            forward()

    rng = np.random.default_rng(1)
    x = torch.tensor(x_np)
    h, w = torch.tensor(rng.normal(size=(BATCH, UNITS)), requires_grad=True), torch.tensor(w_np, requires_grad=True)
    a, b = (torch.tensor(rng.normal(size=(4, 4)), requires_grad=True) for _ in range(2))
    calls = (lambda: x[5], lambda: h @ w, lambda: a @ b)
    return forward, lambda loss: loss.backward(), no_graph, calls


def _child(lib, cpus):
    pin_child(lib, cpus)
    forward, backward, no_graph, calls = _torch() if lib == "torch" else _ours()
    forward_s, backward_s, total_s, no_graph_s = [], [], [], []
    for run in range(6):  # the first run warms the caches and the memory up
        t0 = time.perf_counter()
        loss, _ = forward()
        t1 = time.perf_counter()
        backward(loss)
        t2 = time.perf_counter()
        del loss
        t3 = time.perf_counter()
        no_graph()
        t4 = time.perf_counter()
        if run:
            forward_s.append(t1 - t0)
            backward_s.append(t2 - t1)
            total_s.append(t2 - t0)
            no_graph_s.append(t4 - t3)
    names = list(TARGETS)
    times = dict(zip(names, (min(total_s), min(forward_s), min(backward_s), min(no_graph_s))))
    times.update(zip(names[4:], (best(fn, repeat=15) for fn in calls)))
    print(json.dumps(times))


def run():
    runs = pinned_child_runs(__file__, "--child", ("ours", "torch"), ROUNDS, CPUS)
    label = ", %d threads pinned to %d CPUs (vs torch)" % (CPUS, CPUS)
    rows = []
    for name, target in TARGETS.items():
        picked = {lib: [{name: r[name]} for r in runs[lib]] for lib in runs}
        rows.extend(median_ratio_rows(picked, "ours", "torch", label, target))
    return rows


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        _child(sys.argv[2], [int(c) for c in sys.argv[3].split(",")])
    else:
        print_rows(run())
