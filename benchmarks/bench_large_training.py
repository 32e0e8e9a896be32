"""Training steps on large tensors against torch (float64, same run): time and memory as a user sees them.

Each step is forward, MSE loss, backward and an SGD update of
- an MLP of 8 x (Linear 1024->1024 + ReLU) at batch 128 and 512, on every core and pinned to 4 CPUs with 4
  threads in both libraries;
- a small CNN (Conv2D 1->32 3x3 "same", ReLU, MaxPool 2, Conv2D 32->64, ReLU, MaxPool 2, Linear 3136->10) on
  28x28 images, batch 256.
Besides, 10^6-element adds with k results alive at once, as an autograd graph keeps its activations, and
predictions of the MLP one row at a time (the forward pass at batch 1, torch's under no_grad), pinned to 4 CPUs.

Every measurement runs in a fresh process of its own, ours and torch's alternating over a few rounds, so that
neither inherits the other's memory or thread team and both see the same changes of machine load. Memory is
the most resident memory during the timed steps (after two warm-up steps) above what the process held before
the model was made: memory a library keeps for reuse counts as held. A last row shows memory coming back when
the work shrinks: a few steps at batch 2048, then steps at batch 128.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import pinned, print_rows  # noqa: E402

_CHILD = r'''
import ctypes, json, os, sys, time
lib, work, batch, cpus, steps, thp = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
if thp == "off":
    ctypes.CDLL(None).prctl(41, 1, 0, 0, 0)   # PR_SET_THP_DISABLE: no huge pages for this process
if cpus:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
import numpy as np


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024


rng = np.random.default_rng(0)
if work in ("mlp", "infer"):
    x_np, y_np = rng.normal(size=(batch, 1024)), rng.normal(size=(batch, 1024))
elif work == "cnn":
    x_np, y_np = rng.normal(size=(batch, 1, 28, 28)), rng.normal(size=(batch, 10))
elif work in ("shrink", "alone"):
    big = rng.normal(size=(2048, 1024)), rng.normal(size=(2048, 1024))
    small = rng.normal(size=(batch, 1024)), rng.normal(size=(batch, 1024))
else:
    x_np = rng.normal(size=10 ** 6)

if work == "circuit":   # the simulator alone: a 20-qubit layered circuit's <Z0>
    sys.path.insert(0, "benchmarks")
    from bench_sdk import _layered_run
    if cpus:
        from pytarvel import _core
        _core.tarvel.set_num_threads(cpus)
    observe = _layered_run(20, 4)
    observe()
    times = []
    for _ in range(steps):
        t0 = time.perf_counter()
        observe()
        times.append(time.perf_counter() - t0)
    print(json.dumps(dict(median=float(np.median(times)))))
    sys.exit()

if lib == "torch":
    import torch
    if cpus:
        torch.set_num_threads(cpus)
else:
    from pytarvel import _core
    from pytarvel.tensor import QTensor
    from pytarvel.nn import Module, Linear, ReLu
    from pytarvel.nn.conv import Conv2D
    from pytarvel.nn.pooling import MaxPool2D
    from pytarvel.nn.loss import MeanSquaredError
    from pytarvel.optim.sgd import SGD
    if cpus:
        _core.tarvel.set_num_threads(cpus)

if work == "add":
    if lib == "torch":
        a = b = torch.from_numpy(x_np)
        add = lambda: a + b
    else:
        a = b = _core.Tensor(x_np)
        add = lambda: a.add(b)
    times = {}
    for k in (8, 20, 40, 64):
        kept = [add() for _ in range(k)]   # warm-up
        del kept
        best = float("inf")
        for _ in range(steps):
            t0 = time.perf_counter()
            kept = [add() for _ in range(k)]
            best = min(best, (time.perf_counter() - t0) / k)
            del kept
        times[k] = best
    print(json.dumps(times))
    sys.exit()

open("/proc/self/clear_refs", "w").write("5")   # the peak so far is forgotten
base = status("VmRSS")
if lib == "torch":
    if work == "cnn":
        model = torch.nn.Sequential(torch.nn.Conv2d(1, 32, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
                                    torch.nn.Conv2d(32, 64, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
                                    torch.nn.Flatten(), torch.nn.Linear(3136, 10)).double()
    else:
        layers = []
        for _ in range(8):
            layers += [torch.nn.Linear(1024, 1024), torch.nn.ReLU()]
        model = torch.nn.Sequential(*layers).double()
    opt = torch.optim.SGD(model.parameters(), lr=1e-3)
    loss_fn = torch.nn.MSELoss()

    def step(x, y):
        opt.zero_grad()
        loss_fn(model(x), y).backward()
        opt.step()
    data = lambda pair: (torch.tensor(pair[0]), torch.tensor(pair[1]))
else:
    class MLP(Module):
        def __init__(self):
            super().__init__()
            self.layers = [(Linear(1024, 1024), ReLu()) for _ in range(8)]
            for i, (linear, relu) in enumerate(self.layers):
                setattr(self, "linear%d" % i, linear)
                setattr(self, "relu%d" % i, relu)

        def forward(self, x):
            for linear, relu in self.layers:
                x = relu(linear(x))
            return x

    class CNN(Module):
        def __init__(self):
            super().__init__()
            self.c1, self.r1, self.p1 = Conv2D(1, 32, (3, 3), padding="same"), ReLu(), MaxPool2D([2, 2], [2, 2])
            self.c2, self.r2, self.p2 = Conv2D(32, 64, (3, 3), padding="same"), ReLu(), MaxPool2D([2, 2], [2, 2])
            self.fc = Linear(3136, 10)

        def forward(self, x):
            x = self.p2(self.r2(self.c2(self.p1(self.r1(self.c1(x))))))
            return self.fc(x.reshape([x.shape[0], 3136]))

    model = CNN() if work == "cnn" else MLP()
    opt = SGD(model.parameters(), lr=1e-3)
    loss_fn = MeanSquaredError()

    def step(x, y):
        opt.zero_grad()
        loss_fn(y, model(x)).backward()
        opt._step()
    data = lambda pair: (QTensor(pair[0]), QTensor(pair[1]))

if work in ("shrink", "alone"):
    few = data(small)
    if work == "shrink":
        large = data(big)
        for _ in range(3):
            step(*large)
        del large
    after = []
    for _ in range(steps):
        step(*few)
        after.append(status("VmRSS") - base)
    print(json.dumps(dict(after=after)))
    sys.exit()

x, y = data((x_np, y_np))
if work == "infer":   # predictions: the forward pass alone, as a user runs it
    if lib == "torch":
        def step(x, y):
            with torch.no_grad():
                model(x)
    else:
        step = lambda x, y: model(x)
step(x, y)
step(x, y)
open("/proc/self/clear_refs", "w").write("5")
times = []
for _ in range(steps):
    t0 = time.perf_counter()
    step(x, y)
    times.append(time.perf_counter() - t0)
print(json.dumps(dict(median=float(np.median(times)), peak=status("VmHWM") - base)))
'''

ROUNDS = 5
TIME_TARGET = 1.0
MEMORY_TARGETS = {"mlp": 1.25, "cnn": 1.5}


def _child(lib, work, batch=0, cpus=0, steps=10, thp="on"):
    done = subprocess.run([sys.executable, "-c", _CHILD, lib, work, str(batch), str(cpus), str(steps), thp],
                          cwd=HERE.parent, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip() or "exit code %d" % done.returncode)
    return json.loads(done.stdout.strip().splitlines()[-1])


def _median(values):
    values = sorted(values)
    return values[len(values) // 2]


def _alternating(work, batch, cpus=0, steps=10, thp="on", rounds=ROUNDS):
    """Each library's runs over `rounds` fresh-process pairs: median step times and peak memories."""
    runs = {"ours": [], "torch": []}
    for _ in range(rounds):
        for lib in runs:
            runs[lib].append(_child(lib, work, batch, cpus, steps, thp))
    return runs


def _time_row(name, runs, ours="ours", baseline="torch", target=TIME_TARGET):
    """Times are the median over the rounds of each run's median step; the ratio is the median of the rounds'
    own ratios, so that a moment of load on a shared machine weighs on one round only. `ours` and `baseline`
    name the runs compared (keys of `runs`)."""
    mine, base = _median(r["median"] for r in runs[ours]), _median(r["median"] for r in runs[baseline])
    ratio = _median(o["median"] / t["median"] for o, t in zip(runs[ours], runs[baseline]))
    return dict(name=name, ours_s=mine, baseline_s=base, ratio=ratio, target="<= %gx %s" % (target, baseline),
                passed=ratio <= target)


def _memory_row(name, runs, target):
    ours, base = _median(r["peak"] for r in runs["ours"]), _median(r["peak"] for r in runs["torch"])
    return dict(name="%s (%.0f / %.0f MiB)" % (name, ours, base), ratio=ours / base,
                target="<= %gx torch" % target, passed=ours / base <= target)


def run():
    rows = []
    cpus = len(os.sched_getaffinity(0))
    for batch in (128, 512):
        measured = _alternating("mlp", batch, steps=20 if batch == 128 else 10)
        rows.append(_time_row("MLP 8x1024 train step, batch %d, %d threads" % (batch, cpus), measured))
        rows.append(_memory_row("MLP 8x1024 peak memory, batch %d" % batch, measured, MEMORY_TARGETS["mlp"]))
    for batch in (128, 512):
        measured = _alternating("mlp", batch, cpus=4, steps=10 if batch == 128 else 6)
        rows.append(_time_row("MLP 8x1024 train step, batch %d, pinned to 4 CPUs" % batch, measured))
    # On the last four CPUs: a shared machine's other jobs are often pinned to the first ones, and a team
    # of threads that waits for its slowest member (torch's) would measure them.
    with pinned(sorted(os.sched_getaffinity(0))[-4:]):
        measured = _alternating("infer", 1, cpus=4, steps=50)
    rows.append(_time_row("MLP 8x1024 inference, batch 1, pinned to 4 CPUs", measured))
    measured = _alternating("mlp", 512, thp="off", rounds=3)
    rows.append(_time_row("MLP 8x1024 train step, batch 512, no huge pages", measured))
    measured = _alternating("cnn", 256)
    rows.append(_time_row("CNN train step, batch 256, %d threads" % cpus, measured))
    rows.append(_memory_row("CNN peak memory, batch 256", measured, MEMORY_TARGETS["cnn"]))

    adds = {"ours": [], "torch": []}
    for _ in range(ROUNDS):
        for lib in adds:
            adds[lib].append(_child(lib, "add", steps=5))
    for k in adds["ours"][0]:
        ours, base = (_median(r[k] for r in adds[lib]) for lib in ("ours", "torch"))
        ratio = _median(o[k] / t[k] for o, t in zip(adds["ours"], adds["torch"]))
        rows.append(dict(name="add 10^6, %s results alive" % k, ours_s=ours, baseline_s=base, ratio=ratio,
                         target="<= %gx torch" % TIME_TARGET, passed=ratio <= TIME_TARGET))

    # Work that shrinks: after three steps at batch 2048, memory held at the third step at batch 128 against
    # what steps at batch 128 alone hold.
    shrunk = _child("ours", "shrink", 128, steps=3)["after"][-1]
    alone = _child("ours", "alone", 128, steps=3)["after"][-1]
    rows.append(dict(name="MLP memory 3 steps after batch 2048 -> 128 (%.0f / %.0f MiB)" % (shrunk, alone),
                     ratio=shrunk / alone, target="<= 1.1x batch 128 alone", passed=shrunk / alone <= 1.1))
    return rows


if __name__ == "__main__":
    print_rows(run())
