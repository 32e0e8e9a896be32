"""Speed of the core's own elementwise, reduction and product kernels against numpy and torch (float64,
default thread counts), measured in the same run; and the page faults and time of a loop that makes and drops
a result of 16 KiB to 2 MiB every call, in fresh processes with different histories.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import json
import os
import pathlib
import subprocess
import sys
import timeit

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from pytarvel._core import Tensor  # noqa: E402

sys.path.insert(0, str(ROOT / "benchmarks"))
from _timing import fmt_time  # noqa: E402

try:
    import torch
except ImportError:  # the numpy rows still run
    torch = None


def _number(fn, min_time=0.05):
    fn()  # warm-up (also lets the allocator settle on its reuse pattern)
    number = 1
    while timeit.timeit(fn, number=number) < min_time and number < 1 << 16:
        number *= 2
    return number


def _pair(ours, baseline, rounds=9):
    """Best times of two callables, measured in alternating rounds so load changes hit both alike."""
    n_ours, n_base = _number(ours), _number(baseline)
    best_ours = best_base = float("inf")
    for _ in range(rounds):
        best_ours = min(best_ours, timeit.timeit(ours, number=n_ours) / n_ours)
        best_base = min(best_base, timeit.timeit(baseline, number=n_base) / n_base)
    return best_ours, best_base


def _timed_row(name, ours, baseline, target):
    ratio = ours / baseline
    return dict(name=name, ours_s=ours, baseline_s=baseline, ratio=ratio, target="<= %.1fx" % target,
                passed=ratio <= target)


def _row(name, ours, baseline, target):
    return _timed_row(name, *_pair(ours, baseline), target)


# One loop of `a + b` in a fresh process after a history: minor page faults a call once the loop is steady, and
# the best time a call.
_LOOP_CHILD = r"""
import resource, sys   # nothing else: what the C library's heap does next depends on every allocation before
sys.path.insert(0, sys.argv[1])
import numpy as np
from pytarvel.tensor.tensor import QTensor
rows, kind, history = int(sys.argv[2]), sys.argv[3], sys.argv[4]

def operands(rows):   # [rows, 1000] and [1000] or [rows, 1000]
    return QTensor(np.ones((rows, 1000))), QTensor(np.ones(1000) if kind == "broadcast" else np.ones((rows, 1000)))

if history == "other sizes":
    for other in (400, 40, 5, 130, 12):
        a, b = operands(other)
        for _ in range(50):
            a + b
elif history == "deleted model":   # a model trained and deleted, and numpy's own large arrays freed
    from pytarvel.nn import Linear, ReLu
    from pytarvel.nn.loss import MeanSquaredError
    layers = [(Linear(1024, 1024), ReLu()) for _ in range(4)]
    x, y = QTensor(np.ones((256, 1024))), QTensor(np.zeros((256, 1024)))
    for _ in range(2):
        h = x
        for linear, relu in layers:
            h = relu(linear(h))
        MeanSquaredError()(y, h).backward()
    arrays = [np.ones(n) for n in (1 << 22, 1 << 21, 1 << 20)]
    del layers, x, y, h, arrays
a, b = operands(rows)
call = lambda: a + b
for _ in range(20):
    call()
calls = 300
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for _ in range(calls):
    call()
faults = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / calls
import json, timeit
number = max(1, 2000 // rows)
best = min(timeit.repeat(call, number=number, repeat=7)) / number
print(json.dumps([faults, best]))
"""

_HISTORIES = ("loop alone", "other sizes", "deleted model")
# Whether the C library gives a freed block's pages back at once turns on what the process did before (even on
# where the block lies, which the smallest allocation before it moves); its settings in a child make it do what
# it did in some processes: as the process finds it, every block of 64 KiB and more a fresh mapping, or from the
# heap with its top cut back at every free.
_HEAPS = ("", "glibc.malloc.mmap_threshold=65536", "glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=0")


def _loop_in_child(rows, kind, history, heap):
    done = subprocess.run([sys.executable, "-c", _LOOP_CHILD, str(ROOT), str(rows), kind, history],
                          capture_output=True, text=True, timeout=300, env={**os.environ, "GLIBC_TUNABLES": heap})
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip()[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def _result_loops():
    """A loop that makes and drops a result every call reuses its memory, whatever the process did before: the
    page faults a call (a fraction of the result's pages) in the worst of three histories and three ways of the
    C library's heap, and the median of their times a call against the loop's alone as the process finds the
    heap, each run in a fresh process."""
    rows = []
    for height in (2, 9, 33, 100, 262):   # results of 16 KB to 2 MB
        for kind in ("same shape", "broadcast"):
            runs = {h: [_loop_in_child(height, kind.split()[0], h, heap) for heap in _HEAPS] for h in _HISTORIES}
            name = f"a + b, [{height}, 1000] result, {kind}"
            pages = height * 8000 / 4096
            worst = max(runs, key=lambda h: max(f for f, _ in runs[h]))
            share = max(f for f, _ in runs[worst]) / pages
            rows.append(dict(name=f"{name}: page faults a call, worst history ({worst})", ours_s=None,
                             baseline_s=None, ratio=share, target="<= 0.01 of its pages", passed=share <= 0.01))
            times = sorted(t for h in _HISTORIES for _, t in runs[h])
            rows.append(_timed_row(f"{name}: median time over histories and heaps vs loop alone",
                                   times[len(times) // 2], runs["loop alone"][0][1], 1.5))
    return rows


def run():
    rng = np.random.default_rng(0)
    rows = _result_loops()
    x, y = rng.normal(size=(1000, 1000)), rng.normal(size=(1000, 1000))
    a, b = Tensor(x), Tensor(y)
    row = Tensor(rng.normal(size=1000))
    xr = np.array(row)
    tx = ty = None
    if torch is not None:
        tx, ty = torch.from_numpy(x.copy()), torch.from_numpy(y.copy())
        trow = torch.from_numpy(xr.copy())

    for name, ours, np_fn, torch_fn in [
        ("add", lambda: a.add(b), lambda: x + y, lambda: tx + ty),
        ("mult", lambda: a.mult(b), lambda: x * y, lambda: tx * ty),
        ("add row-broadcast", lambda: a.add(row), lambda: x + xr, lambda: tx + trow),
        ("mult scalar", lambda: a.mult(0.5), lambda: x * 0.5, lambda: tx * 0.5),
    ]:
        if torch is not None:
            rows.append(_row(f"{name} 10^6 vs torch", ours, torch_fn, 1.5))
        rows.append(_row(f"{name} 10^6 vs numpy", ours, np_fn, 1.5))

    if torch is not None:
        rows.append(_row("add_ 10^6 vs torch", lambda: a.add_(b), lambda: tx.add_(ty), 1.5))
    big_x = rng.normal(size=10**7)
    big_a, big_b = Tensor(big_x), Tensor(big_x)
    if torch is not None:
        big_t = torch.from_numpy(big_x.copy())
        rows.append(_row("add 10^7 vs torch", lambda: big_a.add(big_b), lambda: big_t + big_t, 1.5))
    rows.append(_row("sum of 10^7 vs numpy", lambda: Tensor.sum(big_a), lambda: big_x.sum(), 1.5))
    del big_a, big_b

    for axis in (0, 1):
        rows.append(_row(f"sum axis {axis} of [1000, 1000] vs numpy",
                         lambda: Tensor.sum(a, [axis]), lambda: x.sum(axis=axis), 1.5))
        rows.append(_row(f"mean axis {axis} of [1000, 1000] vs numpy",
                         lambda: Tensor.mean(a, [axis]), lambda: x.mean(axis=axis), 1.5))
    rows.append(_row("sum of 10^6 vs numpy", lambda: Tensor.sum(a), lambda: x.sum(), 1.5))

    m1, m2 = rng.normal(size=(512, 512)), rng.normal(size=(512, 512))
    t1, t2 = Tensor(m1), Tensor(m2)
    rows.append(_row("mult2D 512x512 vs numpy", lambda: Tensor.mult2D(t1, t2), lambda: m1 @ m2, 1.2))
    rows.append(_row("mult2D 512x512 (b transposed) vs numpy", lambda: Tensor.mult2D(t1, t2, 0, 1),
                     lambda: m1 @ m2.T, 1.2))

    b3a, b3b = rng.normal(size=(32, 128, 64)), rng.normal(size=(32, 64, 128))
    u3a, u3b = Tensor(b3a), Tensor(b3b)
    rows.append(_row("bmm [32,128,64]x[32,64,128] vs numpy", lambda: Tensor.bmm(u3a, u3b),
                     lambda: b3a @ b3b, 1.2))
    s3a, s3b = rng.normal(size=(512, 8, 8)), rng.normal(size=(512, 8, 8))
    v3a, v3b = Tensor(s3a), Tensor(s3b)
    rows.append(_row("bmm [512,8,8]x[512,8,8] vs numpy", lambda: Tensor.bmm(v3a, v3b),
                     lambda: s3a @ s3b, 1.2))
    b4a, b4b = rng.normal(size=(4, 8, 128, 64)), rng.normal(size=(4, 8, 64, 128))
    u4a, u4b = Tensor(b4a), Tensor(b4b)
    rows.append(_row("matmul [4,8,128,64]x[4,8,64,128] vs numpy", lambda: Tensor.matmul(u4a, u4b),
                     lambda: b4a @ b4b, 1.2))
    if torch is not None:
        q3a, q3b = torch.from_numpy(b3a), torch.from_numpy(b3b)
        rows.append(_row("bmm [32,128,64]x[32,64,128] vs torch", lambda: Tensor.bmm(u3a, u3b),
                         lambda: torch.bmm(q3a, q3b), 1.5))
        q4a, q4b = torch.from_numpy(b4a), torch.from_numpy(b4b)
        rows.append(_row("matmul [4,8,128,64]x[4,8,64,128] vs torch", lambda: Tensor.matmul(u4a, u4b),
                         lambda: torch.matmul(q4a, q4b), 1.5))
    return rows


def main():
    rows = run()
    header = ("benchmark", "ours", "baseline", "ratio", "target", "result")
    table = [header] + [
        (r["name"], fmt_time(r["ours_s"]), fmt_time(r["baseline_s"]), f"{r['ratio']:.2f}x",
         r["target"], "pass" if r["passed"] else "MISS")
        for r in rows
    ]
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for i, row in enumerate(table):
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)))
        if i == 0:
            print("  ".join("-" * w for w in widths))
    missed = [r["name"] for r in rows if not r["passed"]]
    print(f"\n{len(rows) - len(missed)} of {len(rows)} targets met" + (f"; missed: {', '.join(missed)}" if missed else ""))


if __name__ == "__main__":
    main()
