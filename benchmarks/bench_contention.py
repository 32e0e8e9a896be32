"""Default threads against one thread on an idle machine and with 8 and 16 busy processes: the tensor core's
kernels, layers and optimiser update, and the simulator's layered circuits. The busy processes are started
here (one core each, bounded in time) and the one-thread time is measured in the same run, in interleaved
rounds (tarvel.set_num_threads(1), which the core, its BLAS products and the simulator all follow). Times are
medians over the rounds: on a busy machine the best round is a matter of luck, the median what a user sees.

Besides, a job pinned to 4 CPUs while 16 busy threads keep the machine's other CPUs busy, as other jobs of a
shared machine do on CPUs of their own: an MLP training step (8 x Linear 1024 + ReLU, batch 512, SGD) and a
20-qubit layered circuit's <Z0>, against the same work on the quiet machine and against torch's step on the busy
one. Each of these runs in a fresh process, in interleaved rounds; ratios are medians of the rounds' own.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import contextlib
import os
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from pytarvel import nn  # noqa: E402
from pytarvel._core import tarvel  # noqa: E402
from pytarvel.nn.conv import Conv2D  # noqa: E402
from pytarvel.optim import Adam  # noqa: E402
from pytarvel.tensor import QTensor, tensor as T  # noqa: E402

from _timing import BusyProcesses, interleaved_times, load, pinned, print_rows  # noqa: E402
from bench_large_training import _child, _time_row  # noqa: E402
from bench_sdk import _layered_run as _layered  # noqa: E402

LEVELS = ((0, 1.1), (8, 1.25), (16, 1.25))  # busy processes, largest allowed ratio default / one thread
PINNED, PINNED_BUSY, PINNED_ROUNDS, PINNED_LIMIT = 4, 16, 3, 1.1  # CPUs of the job, busy threads elsewhere


def _backward_step(layer, x_np):
    x = QTensor(x_np, requires_grad=True)

    def step():
        for p in layer.parameters():
            p.zero_grad()
        x.zero_grad()
        out = layer(x)
        out = out[0] if isinstance(out, tuple) else out
        T.sums(out).backward()
    return step


def _adam(n):
    p = QTensor(np.random.default_rng(1).normal(size=n), requires_grad=True)
    p.grad = QTensor(np.random.default_rng(2).normal(size=n))
    opt = Adam([p], lr=1e-3)
    return opt._step




def _transcendentals(n):
    # small arrays, where each function's own grain decides how many threads help
    x = QTensor(np.random.default_rng(3).normal(scale=3.0, size=n))

    def step():
        T.exp(x)
        T.tanh(x)
        T.sin(x)
    return step


def workloads():
    rng = np.random.default_rng(0)
    a, b = QTensor(rng.normal(size=(1000, 1000))), QTensor(rng.normal(size=(1000, 1000)))
    m1, m2 = QTensor(rng.normal(size=(512, 512))), QTensor(rng.normal(size=(512, 512)))
    a100, b100, r1000 = (QTensor(rng.normal(size=s)) for s in ((100, 1000), (100, 1000), 1000))
    return [
        ("exp, tanh and sin of 8,192 elements", _transcendentals(8192), 25),
        ("exp, tanh and sin of 32,768 elements", _transcendentals(32768), 25),
        ("sums axis 0 of [1000, 1000]", lambda: T.sums(a, 0), 25),
        ("mean axis -1 of [1000, 1000]", lambda: T.mean(a, -1), 25),
        ("add of two [1000, 1000]", lambda: T.add(a, b), 25),
        ("add and mul of two [100, 1000]", lambda: (a100 + b100, a100 * b100), 25),
        ("add and mul of [100, 1000] and a row [1000]", lambda: (a100 + r1000, a100 * r1000), 25),
        ("concatenate two [1000, 1000] on axis 1", lambda: T.concatenate([a, b], 1), 25),
        ("matmul 512 x 512", lambda: T.matmul(m1, m2), 25),
        ("Linear(256, 256) fwd+bwd, batch 64", _backward_step(nn.Linear(256, 256), rng.normal(size=(64, 256))), 25),
        ("Conv2D(16, 16, 3x3, same) fwd+bwd on [8, 16, 28, 28]",
         _backward_step(Conv2D(16, 16, (3, 3), padding="same"), rng.normal(size=(8, 16, 28, 28))), 25),
        ("LSTM(64, 64, 2) fwd+bwd on [16, 16, 64]", _backward_step(nn.LSTM(64, 64, 2), rng.normal(size=(16, 16, 64))), 25),
        ("Adam update of 10^6 parameters", _adam(10**6), 25),
        ("layered circuit, 12 qubits x 5 layers", _layered(12, 5), 25),
        ("layered circuit, 16 qubits x 5 layers", _layered(16, 5), 25),
        ("layered circuit, 20 qubits x 3 layers", _layered(20, 3), 7),
        ("layered circuit, 24 qubits x 1 layer", _layered(24, 1), 3),
    ]


def pinned_rows():
    """The job pinned to the last PINNED CPUs (a shared machine's other jobs are often pinned to the first
    ones), PINNED_BUSY busy processes pinned to the others."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) <= PINNED:
        return []
    job, others = cpus[-PINNED:], cpus[:-PINNED]
    mlp, circuit = {"quiet": [], "busy": [], "torch": []}, {"quiet": [], "busy": []}
    with pinned(job):
        for _ in range(PINNED_ROUNDS):
            mlp["quiet"].append(_child("ours", "mlp", 512, PINNED, steps=6))
            circuit["quiet"].append(_child("ours", "circuit", 0, PINNED, steps=10))
            with BusyProcesses(PINNED_BUSY, seconds=900, cpus=others):
                mlp["busy"].append(_child("ours", "mlp", 512, PINNED, steps=6))
                mlp["torch"].append(_child("torch", "mlp", 512, PINNED, steps=6))
                circuit["busy"].append(_child("ours", "circuit", 0, PINNED, steps=10))
    where = f"pinned to {PINNED} CPUs, {PINNED_BUSY} busy threads on the other {len(others)}"
    step = f"MLP 8x1024 train step, batch 512, {where}"
    return [_time_row(f"{step}: vs quiet", mlp, "busy", "quiet", PINNED_LIMIT),
            _time_row(f"{step}: vs torch", mlp, "busy", "torch", PINNED_LIMIT),
            _time_row(f"layered circuit, 20 qubits x 4 layers, {where}: vs quiet", circuit, "busy", "quiet",
                      PINNED_LIMIT)]


def run():
    rows = pinned_rows()
    default = tarvel.get_num_threads()
    cases = workloads()
    prepare = [lambda: tarvel.set_num_threads(default), lambda: tarvel.set_num_threads(1)]
    try:
        for busy, limit in LEVELS:
            with BusyProcesses(busy, seconds=900) if busy else contextlib.nullcontext():
                state = f"{busy} busy" if busy else "idle"
                for name, step, rounds in cases:
                    label = load()
                    times = interleaved_times([step, step], rounds, min_time=0.01, prepare=prepare)
                    ours, one = (float(np.median(t)) for t in times)
                    rows.append(dict(name=f"{name}: default vs one thread ({state}, {label})", ours_s=ours,
                                     baseline_s=one, ratio=ours / one, target=f"<= {limit}x",
                                     passed=ours / one <= limit))
    finally:
        tarvel.set_num_threads(default)
    return rows


def main():
    print_rows(run())


if __name__ == "__main__":
    main()
