"""Training steps on large tensors against torch (float64, same run): time and memory as a user sees them.

Each step is forward, MSE loss, backward and an SGD update of
- an MLP of 8 x (Linear 1024->1024 + ReLU) at batch 128 and 512, on every core and pinned to 4 CPUs with 4
  threads in both libraries;
- a small CNN (Conv2D 1->32 3x3 "same", ReLU, MaxPool 2, Conv2D 32->64, ReLU, MaxPool 2, Linear 3136->10) on
  28x28 images, batch 256.
Inference of that CNN at batch 512 (forward only, each batch's output kept until the next replaces it, as a
loop's variable is) runs with and without the graph switched off (QTensor.NO_GRAD, torch.no_grad()).
With Adam instead of SGD, the memory of the MLP at batch 512, of an embedding table of 50,000 x 256 (batches of
512 x 8 indices) and what one step adds on a 4096 x 4096 parameter (its state).
Besides, 10^6-element adds with k results alive at once, as an autograd graph keeps its activations.

Every measurement runs in a fresh process of its own, ours and torch's alternating over a few rounds, so that
neither inherits the other's memory or thread team and both see the same changes of machine load. Memory is
the most resident memory during the timed steps (after two warm-up steps) above what the process held before
the model was made: memory a library keeps for reuse counts as held. A last row shows memory coming back when
the work shrinks: a few steps at batch 2048, then steps at batch 128; another, memory still held 3 s after the
model, its optimiser and data were deleted.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import print_rows  # noqa: E402

_CHILD = r'''
import ctypes, json, os, sys, time
lib, work, batch, cpus, steps, thp = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
method = sys.argv[7]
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
if work in ("mlp", "idle"):
    x_np, y_np = rng.normal(size=(batch, 1024)), rng.normal(size=(batch, 1024))
elif work.startswith("cnn"):
    x_np, y_np = rng.normal(size=(batch, 1, 28, 28)), rng.normal(size=(batch, 10))
elif work in ("shrink", "alone"):
    big = rng.normal(size=(2048, 1024)), rng.normal(size=(2048, 1024))
    small = rng.normal(size=(batch, 1024)), rng.normal(size=(batch, 1024))
elif work == "embedding":
    x_np, y_np = rng.integers(0, 50_000, size=(batch, 8)).astype(np.float64), rng.normal(size=(batch, 8, 256))
elif work == "adam4096":
    p_np, g_np = rng.normal(size=(4096, 4096)), rng.normal(size=(4096, 4096))
else:
    x_np = rng.normal(size=10 ** 6)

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
    from pytarvel.nn.embedding import Embedding
    from pytarvel.nn.loss import MeanSquaredError
    from pytarvel.optim.adam import Adam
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

if work == "adam4096":
    # What an Adam optimiser and its first step add to the memory held: the state.
    if lib == "torch":
        p = torch.tensor(p_np, requires_grad=True)
        p.grad = torch.tensor(g_np)
    else:
        p = QTensor(p_np, requires_grad=True)
        p.grad = QTensor(g_np)
    del p_np, g_np
    before = status("VmRSS")
    opt = torch.optim.Adam([p], lr=1e-3) if lib == "torch" else Adam([p], lr=1e-3)
    opt.step()
    print(json.dumps(dict(added=status("VmRSS") - before)))
    sys.exit()

open("/proc/self/clear_refs", "w").write("5")   # the peak so far is forgotten
base = status("VmRSS")
if lib == "torch":
    if work == "embedding":
        model = torch.nn.Embedding(50_000, 256).double()
    elif work.startswith("cnn"):
        model = torch.nn.Sequential(torch.nn.Conv2d(1, 32, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
                                    torch.nn.Conv2d(32, 64, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
                                    torch.nn.Flatten(), torch.nn.Linear(3136, 10)).double()
    else:
        layers = []
        for _ in range(8):
            layers += [torch.nn.Linear(1024, 1024), torch.nn.ReLU()]
        model = torch.nn.Sequential(*layers).double()
    opt = (torch.optim.Adam if method == "adam" else torch.optim.SGD)(model.parameters(), lr=1e-3)
    loss_fn = torch.nn.MSELoss()

    def step(x, y):
        opt.zero_grad()
        loss_fn(model(x), y).backward()
        opt.step()
    data = lambda pair: (torch.tensor(pair[0]).to(torch.long if work == "embedding" else torch.float64),
                         torch.tensor(pair[1]))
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

    model = Embedding(50_000, 256) if work == "embedding" else CNN() if work.startswith("cnn") else MLP()
    opt = (Adam if method == "adam" else SGD)(model.parameters(), lr=1e-3)
    loss_fn = MeanSquaredError()

    def step(x, y):
        opt.zero_grad()
        loss_fn(y, model(x)).backward()
        opt._step()
    data = lambda pair: (QTensor(pair[0]), QTensor(pair[1]))

if work == "idle":
    # A notebook's pattern: train, delete the model and everything of it, go on with other things.
    x, y = data((x_np, y_np))
    for _ in range(steps):
        step(x, y)
    del model, opt, loss_fn, step, x, y
    import gc
    gc.collect()
    time.sleep(3)
    print(json.dumps(dict(held=status("VmRSS") - base)))
    sys.exit()

if work.startswith("cnn-infer"):
    # a loop's variable holds each batch's output until the next one replaces it
    kept = []
    no_graph = work.endswith("nograd")
    if lib == "torch":
        context = torch.no_grad() if no_graph else torch.enable_grad()
        context.__enter__()
    else:
        QTensor.NO_GRAD = no_graph

    def step(x, y):
        kept[:] = [model(x)]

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
MEMORY_TARGETS = {"mlp": 1.25, "cnn": 1.5, "cnn-infer": 1.5, "cnn-infer-nograd": 1.5, "adam": 1.1}


def _child(lib, work, batch=0, cpus=0, steps=10, thp="on", method="sgd"):
    done = subprocess.run([sys.executable, "-c", _CHILD, lib, work, str(batch), str(cpus), str(steps), thp, method],
                          cwd=HERE.parent, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip() or "exit code %d" % done.returncode)
    return json.loads(done.stdout.strip().splitlines()[-1])


def _median(values):
    values = sorted(values)
    return values[len(values) // 2]


def _alternating(work, batch, cpus=0, steps=10, thp="on", rounds=ROUNDS, method="sgd"):
    """Each library's runs over `rounds` fresh-process pairs: median step times and peak memories."""
    runs = {"ours": [], "torch": []}
    for _ in range(rounds):
        for lib in runs:
            runs[lib].append(_child(lib, work, batch, cpus, steps, thp, method))
    return runs


def _time_row(name, runs):
    """Times are the median over the rounds of each run's median step; the ratio is the median of the rounds'
    own ratios, so that a moment of load on a shared machine weighs on one round only."""
    ours, base = _median(r["median"] for r in runs["ours"]), _median(r["median"] for r in runs["torch"])
    ratio = _median(o["median"] / t["median"] for o, t in zip(runs["ours"], runs["torch"]))
    return dict(name=name, ours_s=ours, baseline_s=base, ratio=ratio, target="<= %gx torch" % TIME_TARGET,
                passed=ratio <= TIME_TARGET)


def _memory_row(name, runs, target, key="peak"):
    ours, base = _median(r[key] for r in runs["ours"]), _median(r[key] for r in runs["torch"])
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
    measured = _alternating("mlp", 512, thp="off", rounds=3)
    rows.append(_time_row("MLP 8x1024 train step, batch 512, no huge pages", measured))
    measured = _alternating("cnn", 256)
    rows.append(_time_row("CNN train step, batch 256, %d threads" % cpus, measured))
    rows.append(_memory_row("CNN peak memory, batch 256", measured, MEMORY_TARGETS["cnn"]))
    for work, how in (("cnn-infer", "graph kept"), ("cnn-infer-nograd", "no graph")):
        measured = _alternating(work, 512, steps=6)
        rows.append(_time_row("CNN inference, batch 512, %s, %d threads" % (how, cpus), measured))
        rows.append(_memory_row("CNN inference peak memory, batch 512, %s" % how, measured, MEMORY_TARGETS[work]))

    # Adam keeps two moments per weight, as torch does.
    measured = _alternating("mlp", 512, steps=6, rounds=3, method="adam")
    rows.append(_memory_row("MLP 8x1024 peak memory with Adam, batch 512", measured, MEMORY_TARGETS["adam"]))
    measured = _alternating("embedding", 512, steps=6, rounds=3, method="adam")
    rows.append(_memory_row("Embedding 50,000x256 peak memory with Adam, batch 512x8", measured,
                            MEMORY_TARGETS["adam"]))
    measured = _alternating("adam4096", 0, rounds=3)
    rows.append(_memory_row("memory one Adam step adds, 4096x4096 parameter", measured, MEMORY_TARGETS["adam"],
                            key="added"))

    adds = {"ours": [], "torch": []}
    for _ in range(ROUNDS):
        for lib in adds:
            adds[lib].append(_child(lib, "add", steps=5))
    for k in adds["ours"][0]:
        ours, base = (_median(r[k] for r in adds[lib]) for lib in ("ours", "torch"))
        ratio = _median(o[k] / t[k] for o, t in zip(adds["ours"], adds["torch"]))
        rows.append(dict(name="add 10^6, %s results alive" % k, ours_s=ours, baseline_s=base, ratio=ratio,
                         target="<= %gx torch" % TIME_TARGET, passed=ratio <= TIME_TARGET))

    # Memory still held 3 s after a trained model, its optimiser and data were deleted.
    idle = {lib: _median([_child(lib, "idle", 512, steps=5)["held"] for _ in range(3)]) for lib in ("ours", "torch")}
    rows.append(dict(name="MLP memory 3 s after the model is deleted (%.0f / %.0f MiB)" % (idle["ours"], idle["torch"]),
                     ratio=idle["ours"] / max(idle["torch"], 1.0), target="<= 1.25x torch or torch + 64 MiB",
                     passed=idle["ours"] <= max(1.25 * idle["torch"], idle["torch"] + 64)))

    # Work that shrinks: after three steps at batch 2048, memory held at the third step at batch 128 against
    # what steps at batch 128 alone hold.
    shrunk = _child("ours", "shrink", 128, steps=3)["after"][-1]
    alone = _child("ours", "alone", 128, steps=3)["after"][-1]
    rows.append(dict(name="MLP memory 3 steps after batch 2048 -> 128 (%.0f / %.0f MiB)" % (shrunk, alone),
                     ratio=shrunk / alone, target="<= 1.1x batch 128 alone", passed=shrunk / alone <= 1.1))
    return rows


if __name__ == "__main__":
    print_rows(run())
