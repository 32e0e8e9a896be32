"""Add, subtract, multiply and divide of QTensors at 10^5 and 10^6 elements against torch (float64): operands of
the same shape, a row [cols] broadcast over the rows and a column [rows, 1] broadcast over the columns.

Each library runs in a fresh process of its own, pinned to the 4 CPUs that were least busy just before, with 4
threads, ours and torch's alternating over a few rounds; a time is the best of 15 measurements of 20 calls, a
row's ratio the median of the rounds' ratios. The [100, 1000] results (800 KB) and the [1000, 1000] ones both
come from the core's block cache.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import json
import operator
import pathlib
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import median_ratio_rows, pin_child, pinned_child_runs, print_rows  # noqa: E402

CPUS, ROUNDS, TARGET = 4, 5, 1.3
ROWS = (100, 1000)  # of 1000 columns: 10^5 and 10^6 elements
OPS = (("+", operator.add), ("-", operator.sub), ("*", operator.mul), ("/", operator.truediv))


def _best(fn, repeat=15, number=20):
    end = time.perf_counter() + 0.1  # warm: the threads of both libraries running, the memory reused
    while time.perf_counter() < end:
        fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t0) / number)
    return min(times)


def _cases():
    """(row name, x, y, op) on the same values for both libraries."""
    rng = np.random.default_rng(0)
    cases = []
    for rows in ROWS:
        x = rng.normal(size=(rows, 1000))
        others = (("same shape", rng.normal(size=(rows, 1000))), ("row [1000] broadcast", rng.normal(size=1000)),
                  ("column [%d, 1] broadcast" % rows, rng.normal(size=(rows, 1))))
        for kind, y in others:
            for sign, op in OPS:
                cases.append(("a %s b, a [%d, 1000], b %s" % (sign, rows, kind), x, y, op))
    return cases


def _child(lib, cpus):
    pin_child(lib, cpus)
    if lib == "torch":
        import torch
        wrap = torch.from_numpy
    else:
        from pytarvel.tensor import QTensor
        wrap = QTensor
    times = {}
    for name, x, y, op in _cases():
        a, b = wrap(x.copy()), wrap(y.copy())
        if lib != "torch":  # IEEE arithmetic: the same bits as numpy's
            assert np.array_equal(op(a, b).to_numpy(), op(x, y)), name
        times[name] = _best(lambda a=a, b=b, op=op: op(a, b))
    print(json.dumps(times))


def run():
    runs = pinned_child_runs(__file__, "--child", ("ours", "torch"), ROUNDS, CPUS)
    return median_ratio_rows(runs, "ours", "torch", ", %d threads pinned to %d CPUs (vs torch)" % (CPUS, CPUS),
                             TARGET)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        _child(sys.argv[2], [int(c) for c in sys.argv[3].split(",")])
    else:
        print_rows(run())
