"""Training steps on large tensors against torch (float64, same run): time and memory as a user sees them.

Each step is forward, MSE loss, backward and an SGD update of
- an MLP of 8 x (Linear 1024->1024 + ReLU) at batch 128 and 512, on every core and pinned to 4 CPUs with 4
  threads in both libraries;
- a small CNN (Conv2D 1->32 3x3 "same", ReLU, MaxPool 2, Conv2D 32->64, ReLU, MaxPool 2, Linear 3136->10) on
  28x28 images, batch 256;
- an LSTM of 2 layers, 128 inputs and 512 hidden units over 64 steps, batch 64 (batch first), on its output;
- an attention block: Self_Conv_Attention(256, 256) on (32, 256, 128, 1), its 32 x 128 positions then as rows
  through LayerNorm(256), Linear 256->1024, ReLU, Linear 1024->256.
Inference of that CNN at batch 512 (forward only, each batch's output kept until the next replaces it, as a
loop's variable is) runs with and without the graph switched off (QTensor.NO_GRAD, torch.no_grad()).
The MLP at batch 512 on 4 CPUs again with its weights given by load_state_dict: its peak against the same
steps without the load, and against torch's loaded the same way. With Adam instead of SGD, the memory of the
MLP at batch 512, of an embedding table of 50,000 x 256 (batches of 512 x 8 indices) and what one step adds on
a 4096 x 4096 parameter (its state).
Besides, 10^6-element adds with k results alive at once, as an autograd graph keeps its activations, and
predictions of the MLP one row at a time (the forward pass at batch 1, torch's under no_grad), pinned to 4 CPUs.

Every measurement runs in a fresh process of its own, ours and torch's alternating over a few rounds, so that
neither inherits the other's memory or thread team and both see the same changes of machine load. Memory is
the most resident memory during the timed steps (after two warm-up steps) above what the process held before
the model was made: memory a library keeps for reuse counts as held. A last row shows memory coming back when
the work shrinks: a few steps at batch 2048, then steps at batch 128; others, memory still held 3 s after the
model, its optimiser and data were deleted (the MLP, and the embedding table after six fast Adam steps that a
pause of 1.5 s after loading its weights came before), and 3 s after five passes of a hand-written recurrence
of 1000 steps on [16, 64] states (all of its tensors small) and their weights were deleted.

For the LSTM and the attention block the rows also give the floor of our steps: what the graph of a step
holds by design (every result, its gradient, and what its backward pass keeps), once for the previous step's
graph, which the loss object's `output` keeps alive until the next loss call, and once for the step being
built, plus parameters, gradients and data. A further row drops `loss.output` after each step.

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
method = sys.argv[7]
drop = sys.argv[8] == "drop"   # the loss object lets go of its output after each step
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
if work in ("mlp", "mlp-loaded", "idle", "infer"):
    x_np, y_np = rng.normal(size=(batch, 1024)), rng.normal(size=(batch, 1024))
elif work.startswith("cnn"):
    x_np, y_np = rng.normal(size=(batch, 1, 28, 28)), rng.normal(size=(batch, 10))
elif work == "lstm":
    x_np, y_np = rng.normal(size=(64, 64, 128)), rng.normal(size=(64, 64, 512))
elif work == "attn":
    x_np, y_np = rng.normal(size=(32, 256, 128, 1)), rng.normal(size=(32 * 128, 256))
elif work in ("shrink", "alone"):
    big = rng.normal(size=(2048, 1024)), rng.normal(size=(2048, 1024))
    small = rng.normal(size=(batch, 1024)), rng.normal(size=(batch, 1024))
elif work.startswith("embedding"):
    x_np, y_np = rng.integers(0, 50_000, size=(batch, 8)).astype(np.float64), rng.normal(size=(batch, 8, 256))
elif work == "adam4096":
    p_np, g_np = rng.normal(size=(4096, 4096)), rng.normal(size=(4096, 4096))
elif work == "recurrence-idle":
    x_np, w_np, u_np = rng.normal(size=(1000, 16, 32)), rng.normal(size=(64, 64)) * 0.1, rng.normal(size=(32, 64)) * 0.1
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
    from pytarvel.nn import Module, Linear, ReLu, LSTM, LayerNorm1d, Self_Conv_Attention
    from pytarvel.tensor import tensor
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

if work == "recurrence-idle":
    # A recurrence written by hand, every result a small tensor: passes of 1000 steps of [16, 64] states, then
    # the weights and the last state deleted and the process idle for 3 s.
    if lib == "torch":
        x, W, U = torch.tensor(x_np), torch.tensor(w_np, requires_grad=True), torch.tensor(u_np, requires_grad=True)
        matmul, tanh, total = torch.matmul, torch.tanh, torch.sum
        zeros = lambda: torch.zeros(16, 64, dtype=torch.float64)
    else:
        x, W, U = QTensor(x_np), QTensor(w_np, requires_grad=True), QTensor(u_np, requires_grad=True)
        matmul, tanh, total = tensor.matmul, tensor.tanh, tensor.sums
        zeros = lambda: QTensor(np.zeros((16, 64)))
    base = status("VmRSS")
    for _ in range(steps):
        h = zeros()
        for t in range(1000):
            h = tanh(matmul(h, W) + matmul(x[t], U))
        total(h).backward()
    del W, U, h
    import gc
    gc.collect()
    time.sleep(3)
    print(json.dumps(dict(held=status("VmRSS") - base)))
    sys.exit()

open("/proc/self/clear_refs", "w").write("5")   # the peak so far is forgotten
base = status("VmRSS")
if lib == "torch":
    if work.startswith("embedding"):
        model = torch.nn.Embedding(50_000, 256).double()
    elif work == "lstm":
        class TorchLSTM(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.lstm = torch.nn.LSTM(128, 512, 2, batch_first=True)

            def forward(self, x):
                return self.lstm(x)[0]
        model = TorchLSTM().double()
    elif work == "attn":
        class TorchAttention(torch.nn.Module):
            # Self_Conv_Attention's computation: 1x1 convolutions, softmax of query-key products, gamma
            def __init__(self):
                super().__init__()
                self.query, self.key, self.value = (torch.nn.Conv2d(256, 256, 1) for _ in range(3))
                self.gamma = torch.nn.Parameter(torch.zeros(1))
                self.norm = torch.nn.LayerNorm(256)
                self.ff = torch.nn.Sequential(torch.nn.Linear(256, 1024), torch.nn.ReLU(), torch.nn.Linear(1024, 256))

            def forward(self, x):
                B, C, W, H = x.shape
                q, k = self.query(x).view(B, C, W * H), self.key(x).view(B, C, W * H)
                attention = torch.softmax(torch.bmm(q.permute(0, 2, 1), k), -1)
                out = torch.bmm(self.value(x).view(B, C, W * H), attention.permute(0, 2, 1)).view(B, C, W, H)
                out = self.gamma * out + x
                return self.ff(self.norm(out.view(B, C, W * H).permute(0, 2, 1).reshape(B * W * H, C)))
        model = TorchAttention().double()
    elif work.startswith("cnn"):
        model = torch.nn.Sequential(torch.nn.Conv2d(1, 32, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
                                    torch.nn.Conv2d(32, 64, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
                                    torch.nn.Flatten(), torch.nn.Linear(3136, 10)).double()
    else:
        layers = []
        for _ in range(8):
            layers += [torch.nn.Linear(1024, 1024), torch.nn.ReLU()]
        model = torch.nn.Sequential(*layers).double()
    if work == "mlp-loaded":   # weights given by load_state_dict before the optimiser is made
        model.load_state_dict({k: torch.tensor(rng.normal(size=tuple(v.shape)) * 0.03)
                               for k, v in model.state_dict().items()})
    opt = (torch.optim.Adam if method == "adam" else torch.optim.SGD)(model.parameters(), lr=1e-3)
    loss_fn = torch.nn.MSELoss()

    def step(x, y):
        opt.zero_grad()
        loss_fn(model(x), y).backward()
        opt.step()
    data = lambda pair: (torch.tensor(pair[0]).to(torch.long if work.startswith("embedding") else torch.float64),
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

    class LSTMOutput(Module):
        def __init__(self):
            super().__init__()
            self.lstm = LSTM(128, 512, 2, batch_first=True)

        def forward(self, x):
            return self.lstm(x)[0]

    class AttentionBlock(Module):
        def __init__(self):
            super().__init__()
            self.attention, self.norm = Self_Conv_Attention(256, 256), LayerNorm1d([256])
            self.fc1, self.relu, self.fc2 = Linear(256, 1024), ReLu(), Linear(1024, 256)

        def forward(self, x):
            B, C, W, H = x.shape
            rows = tensor.permute(tensor.reshape(self.attention(x)[0], [B, C, W * H]), [0, 2, 1])
            return self.fc2(self.relu(self.fc1(self.norm(tensor.reshape(rows, [B * W * H, C])))))

    if work.startswith("embedding"):
        model = Embedding(50_000, 256)
    else:
        model = dict(lstm=LSTMOutput, attn=AttentionBlock).get(work, CNN if work.startswith("cnn") else MLP)()
    if work == "mlp-loaded":
        model.load_state_dict({k: QTensor(rng.normal(size=tuple(v.shape)) * 0.03)
                               for k, v in model.state_dict().items()})
    opt = (Adam if method == "adam" else SGD)(model.parameters(), lr=1e-3)
    loss_fn = MeanSquaredError()

    def step(x, y):
        opt.zero_grad()
        loss_fn(y, model(x)).backward()
        opt._step()
        if drop:
            loss_fn.output = loss_fn.target = None
    data = lambda pair: (QTensor(pair[0]), QTensor(pair[1]))


    def floor_mib():
        """What this design holds at a step's peak: the previous step's graph (results, their gradients, what its
        backward keeps), the results and saved state of the step being built, parameters, gradients, data."""
        MiB = 1 << 20
        size = lambda core: int(np.prod(core.shape)) * 8
        params = {id(p) for p in model.parameters()}
        stack, seen = [loss_fn.output], {}
        while stack:
            t = stack.pop()
            if id(t) not in seen and id(t) not in params:
                seen[id(t)] = t
                stack.extend(node.tensor for node in t.nodes)
        values = sum(size(c) for c in {id(t.data): t.data for t in seen.values()}.values())
        grads = sum(size(t.grad.data) for t in seen.values())
        saved = 0
        if work == "lstm":
            # per layer the gate activations of every step and copies of the packed weights, and a copy of
            # the caller's sequence
            T, B, I, H = 64, 64, 128, 512
            saved = 2 * 4 * T * B * H * 8 + (I + 3 * H) * 4 * H * 8 + T * B * I * 8
        fixed = 2 * sum(size(p.data) for p in model.parameters()) + size(x.data) + size(y.data)
        return (2 * (values + saved) + grads + fixed) / MiB
if work in ("idle", "embedding-idle"):
    # A notebook's pattern: train, delete the model and everything of it, go on with other things.
    if work == "embedding-idle":
        # weights loaded, then a pause before the first step (the data made, say): no slow step of the loop
        weights = rng.normal(size=(50_000, 256))
        if lib == "torch":
            model.load_state_dict({"weight": torch.tensor(weights)})
        else:
            model.load_state_dict({"weights": QTensor(weights)})
        del weights
        time.sleep(1.5)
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
result = dict(median=float(np.median(times)), peak=status("VmHWM") - base)
if lib == "ours" and work in ("lstm", "attn") and not drop:
    result["floor"] = floor_mib()
print(json.dumps(result))
'''

ROUNDS = 5
TIME_TARGET = 1.0
MEMORY_TARGETS = {"mlp": 1.25, "mlp-loaded": 1.15, "cnn": 1.5, "cnn-infer": 1.5, "cnn-infer-nograd": 1.5, "adam": 1.1}
# The graph rows: step time and peak against torch's, the peak over our own floor, and the peak when
# loss.output is dropped. Torch keeps no intermediate's gradient and makes views where this design copies
# (reshapes, permutations, broadcasts): the attention block's floor alone is about twice torch's peak.
GRAPH_TARGETS = {"lstm": dict(time=TIME_TARGET, memory=1.1, floor=1.1, dropped=1.0),
                 "attn": dict(time=1.4, memory=2.25, floor=1.1, dropped=1.85)}
GRAPH_NAMES = {"lstm": "LSTM 2 x 512, 64 steps, batch 64", "attn": "attention block, 32 x 256 x 128"}


def _child(lib, work, batch=0, cpus=0, steps=10, thp="on", method="sgd", drop="keep"):
    done = subprocess.run([sys.executable, "-c", _CHILD, lib, work, str(batch), str(cpus), str(steps), thp, method, drop],
                          cwd=HERE.parent, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip() or "exit code %d" % done.returncode)
    return json.loads(done.stdout.strip().splitlines()[-1])


def _median(values):
    values = sorted(values)
    return values[len(values) // 2]


def _alternating(work, batch, cpus=0, steps=10, thp="on", rounds=ROUNDS, method="sgd", drop=False):
    """Each library's runs over `rounds` fresh-process pairs: median step times and peak memories; with
    `drop`, a third series of ours that drops loss.output after each step."""
    runs = {"ours": [], "torch": []}
    if drop:
        runs["dropped"] = []
    for _ in range(rounds):
        for lib in runs:
            runs[lib].append(_child("ours" if lib == "dropped" else lib, work, batch, cpus, steps, thp, method,
                                    "drop" if lib == "dropped" else "keep"))
    return runs


def _time_row(name, runs, ours="ours", baseline="torch", target=TIME_TARGET):
    """Times are the median over the rounds of each run's median step; the ratio is the median of the rounds'
    own ratios, so that a moment of load on a shared machine weighs on one round only. `ours` and `baseline`
    name the runs compared (keys of `runs`)."""
    mine, base = _median(r["median"] for r in runs[ours]), _median(r["median"] for r in runs[baseline])
    ratio = _median(o["median"] / t["median"] for o, t in zip(runs[ours], runs[baseline]))
    return dict(name=name, ours_s=mine, baseline_s=base, ratio=ratio, target="<= %gx %s" % (target, baseline),
                passed=ratio <= target)


def _memory_row(name, runs, target, series="ours", key="peak"):
    ours, base = _median(r[key] for r in runs[series]), _median(r[key] for r in runs["torch"])
    return dict(name="%s (%.0f / %.0f MiB)" % (name, ours, base), ratio=ours / base,
                target="<= %gx torch" % target, passed=ours / base <= target)


def _graph_rows(work):
    """Time, peak against torch, peak against our floor, and peak with loss.output dropped."""
    runs = _alternating(work, 0, steps=4, rounds=3, drop=True)
    name, target = GRAPH_NAMES[work], GRAPH_TARGETS[work]
    peak, floor = _median(r["peak"] for r in runs["ours"]), _median(r["floor"] for r in runs["ours"])
    return [_time_row("%s train step" % name, runs, target=target["time"]),
            _memory_row("%s peak memory" % name, runs, target["memory"]),
            dict(name="%s peak over its floor (%.0f / %.0f MiB)" % (name, peak, floor), ratio=peak / floor,
                 target="<= %gx floor" % target["floor"], passed=peak / floor <= target["floor"]),
            _memory_row("%s peak, loss.output dropped" % name, runs, target["dropped"], "dropped")]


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
    # Weights given by load_state_dict (the values it was given are freed at its end): the step holds what it
    # holds without the load, within a buffer or two, and stays near torch's loaded the same way.
    loaded = _alternating("mlp-loaded", 512, cpus=4, steps=6)
    plain, given = _median(r["peak"] for r in measured["ours"]), _median(r["peak"] for r in loaded["ours"])
    rows.append(dict(name="MLP 8x1024 peak, batch 512, 4 CPUs, weights loaded vs not (%.0f / %.0f MiB)"
                          % (given, plain), ratio=given - plain, target="<= +16 MiB", passed=given - plain <= 16))
    rows.append(_memory_row("MLP 8x1024 peak memory, batch 512, 4 CPUs, weights loaded", loaded,
                            MEMORY_TARGETS["mlp-loaded"]))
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
    for work in ("lstm", "attn"):
        rows.extend(_graph_rows(work))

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

    # The same after six fast steps of an embedding table with Adam, its weights loaded before a pause: every
    # fresh process, so the worst of them.
    idle = {lib: max(_child(lib, "embedding-idle", 512, steps=6, method="adam")["held"] for _ in range(4))
            for lib in ("ours", "torch")}
    rows.append(dict(name="Embedding 50,000x256 + Adam memory 3 s after the loop, worst of 4 (%.0f / %.0f MiB)"
                     % (idle["ours"], idle["torch"]), ratio=idle["ours"] / max(idle["torch"], 1.0),
                     target="<= 1.25x torch or torch + 64 MiB",
                     passed=idle["ours"] <= max(1.25 * idle["torch"], idle["torch"] + 64)))

    # The same after a recurrence of small tensors, which live in the C library's heap: every fresh process.
    idle = {lib: max(_child(lib, "recurrence-idle", steps=5)["held"] for _ in range(3)) for lib in ("ours", "torch")}
    rows.append(dict(name="recurrence of small tensors, memory 3 s after the loop, worst of 3 (%.0f / %.0f MiB)"
                     % (idle["ours"], idle["torch"]), ratio=idle["ours"] / max(idle["torch"], 1.0),
                     target="<= torch + 20 MiB", passed=idle["ours"] <= idle["torch"] + 20))

    # Work that shrinks: after three steps at batch 2048, memory held at the third step at batch 128 against
    # what steps at batch 128 alone hold.
    shrunk = _child("ours", "shrink", 128, steps=3)["after"][-1]
    alone = _child("ours", "alone", 128, steps=3)["after"][-1]
    rows.append(dict(name="MLP memory 3 steps after batch 2048 -> 128 (%.0f / %.0f MiB)" % (shrunk, alone),
                     ratio=shrunk / alone, target="<= 1.1x batch 128 alone", passed=shrunk / alone <= 1.1))
    return rows


if __name__ == "__main__":
    print_rows(run())
