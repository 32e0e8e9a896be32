"""How the backward pass writes gradients, against torch measured in the same run: softmax and softmax +
cross-entropy forward and backward on [4096, 1000], and the peak memory of a function's forward and backward
on 10^7 elements (exp, mul, tanh) above what the process held before.

A tensor's first contribution becomes its gradient when nothing else holds it, so these rows pay for one
buffer per gradient, written once. Each library runs in fresh processes of its own, pinned to the 4 CPUs that
were least busy just before, with 4 threads, ours and torch's alternating over a few rounds; a time row's ratio
is the median of the rounds' ratios.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import json
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import best as _best, print_rows, quiet_cpus  # noqa: E402

CPUS = 4
ROUNDS = 5
SHAPE = (4096, 1000)
TIME_TARGET = 1.2
MEMORY_SIZE = 10 ** 7
MEMORY_TARGETS = {"exp": 1.6, "mul": 1.6, "tanh": 2.0}


def _time_cases(lib):
    """(row name, callable) of the timed rows for `lib` ("ours" or "torch"), on the same values."""
    import numpy as np
    rng = np.random.default_rng(0)
    values = rng.normal(size=SHAPE)
    labels = rng.integers(0, SHAPE[1], size=SHAPE[0])
    onehot = np.eye(SHAPE[1])[labels]
    if lib == "torch":
        import torch
        x = torch.tensor(values, requires_grad=True)
        ones, target = torch.ones(SHAPE, dtype=torch.float64), torch.from_numpy(onehot)

        def softmax():
            x.grad = None
            torch.softmax(x, -1).backward(ones)

        def softmax_ce():
            # the same computation as ours: the softmax, then the cross-entropy of its rows against one-hot rows
            x.grad = None
            (-(target * torch.log(torch.softmax(x, -1))).sum(-1).mean()).backward()
    else:
        from pytarvel.nn import Softmax
        from pytarvel.nn.loss import CategoricalCrossEntropy
        from pytarvel.tensor.tensor import QTensor
        x = QTensor(values, requires_grad=True)
        ones, target = QTensor(np.ones(SHAPE)), QTensor(onehot)
        layer, loss = Softmax(axis=-1), CategoricalCrossEntropy()

        # as torch's: the input's gradient dropped before each pass (zero_grad would keep the buffer)
        def softmax():
            x.grad = None
            layer(x).backward(ones)

        def softmax_ce():
            x.grad = None
            loss(target, x).backward()
    return [("Softmax(axis=-1) forward+backward on [4096, 1000]", softmax),
            ("softmax + cross-entropy of one-hot rows forward+backward on [4096, 1000]", softmax_ce)]


def _memory_case(lib, name):
    """y = f(x); y.backward(g) on 10^7 elements, x requiring a gradient (and w too for mul)."""
    import numpy as np
    rng = np.random.default_rng(1)
    x_np, w_np, g_np = (rng.normal(size=MEMORY_SIZE) for _ in range(3))
    if lib == "torch":
        import torch
        x, w, g = (torch.tensor(v, requires_grad=r) for v, r in ((x_np, True), (w_np, True), (g_np, False)))
        funcs = {"exp": lambda: torch.exp(x), "mul": lambda: x * w, "tanh": lambda: torch.tanh(x)}
    else:
        from pytarvel.tensor import tensor as T
        from pytarvel.tensor.tensor import QTensor
        x, w, g = QTensor(x_np, requires_grad=True), QTensor(w_np, requires_grad=True), QTensor(g_np)
        funcs = {"exp": lambda: T.exp(x), "mul": lambda: x * w, "tanh": lambda: T.tanh(x)}
    del x_np, w_np, g_np
    f = funcs[name]

    def run():
        f().backward(g)
    return run


def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024


def _child(lib, cpus, what):
    import os
    os.sched_setaffinity(0, cpus)
    if lib == "torch":
        import torch
        torch.set_num_threads(len(cpus))
    else:
        from pytarvel._core import tarvel
        tarvel.set_num_threads(len(cpus))
    if what == "time":
        print(json.dumps({name: _best(fn, repeat=9, min_time=0.1) for name, fn in _time_cases(lib)}))
        return
    run = _memory_case(lib, what)
    if lib == "ours":
        from pytarvel._core import tarvel
        tarvel.release_cached_memory()  # blocks that making the inputs freed would serve the pass for nothing
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")   # the peak so far is forgotten
    base = _status("VmRSS")
    run()
    print(json.dumps({"peak": _status("VmHWM") - base}))


def _in_child(lib, what):
    cpus = ",".join(str(c) for c in quiet_cpus(CPUS))
    done = subprocess.run([sys.executable, __file__, "--child", lib, cpus, what], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip() or "exit code %d" % done.returncode)
    return json.loads(done.stdout.strip().splitlines()[-1])


def _time_rows():
    runs = {"ours": [], "torch": []}
    for _ in range(ROUNDS):
        for lib in runs:
            runs[lib].append(_in_child(lib, "time"))
    rows = []
    for name in runs["ours"][0]:
        ours = statistics.median(r[name] for r in runs["ours"])
        base = statistics.median(r[name] for r in runs["torch"])
        ratio = statistics.median(o[name] / t[name] for o, t in zip(runs["ours"], runs["torch"]))
        rows.append(dict(name="%s, %d threads (vs torch)" % (name, CPUS), ours_s=ours, baseline_s=base,
                         ratio=ratio, target="<= %gx" % TIME_TARGET, passed=ratio <= TIME_TARGET))
    return rows


def _memory_rows():
    rows = []
    for name, target in MEMORY_TARGETS.items():
        peaks = {lib: statistics.median(_in_child(lib, name)["peak"] for _ in range(2)) for lib in ("ours", "torch")}
        ratio = peaks["ours"] / peaks["torch"]
        rows.append(dict(name="%s forward+backward on 10^7 elements, peak above start (%.0f / %.0f MiB, vs torch)"
                         % (name, peaks["ours"], peaks["torch"]), ratio=ratio, target="<= %gx torch" % target,
                         passed=ratio <= target))
    return rows


def run():
    return _time_rows() + _memory_rows()


def main():
    print_rows(run())


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        _child(sys.argv[2], [int(c) for c in sys.argv[3].split(",")], sys.argv[4])
    else:
        main()
