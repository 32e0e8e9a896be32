"""Conv2D forward + backward against torch (float64), measured in the same run.

Run: /usr/bin/python3 benchmarks/bench_conv.py
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from pytarvel.nn.conv import Conv2D  # noqa: E402
from pytarvel.tensor import tensor  # noqa: E402

CASES = [
    # name, batch, in channels, out channels, size, kernel, padding
    ("Conv2D fwd+bwd B32 16->32 28x28 3x3", 32, 16, 32, 28, 3, "valid"),
    ("Conv2D fwd+bwd B32 16->32 28x28 3x3 same", 32, 16, 32, 28, 3, "same"),
]


def _median_times(fns, repeat=30, warmup=5):
    """Median time of each function, the functions run in turn so that both see the same machine load."""
    for _ in range(warmup):
        for fn in fns:
            fn()
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, acc in zip(fns, times):
            start = time.perf_counter()
            fn()
            acc.append(time.perf_counter() - start)
    return [float(np.median(t)) for t in times]


def _ours(batch, cin, cout, size, k, padding, x, g):
    layer = Conv2D(cin, cout, (k, k), padding=padding)
    xt = tensor.QTensor(x, requires_grad=True)
    gt = tensor.QTensor(g).data

    def step():
        y = layer(xt)
        # What the backward pass does for this layer: one callback per input that needs a gradient.
        for node in y.nodes:
            node.df(gt)

    return step


def _torch(batch, cin, cout, size, k, padding, x, g):
    import torch

    conv = torch.nn.Conv2d(cin, cout, k, padding=padding, dtype=torch.float64)
    xt = torch.tensor(x, requires_grad=True)
    gt = torch.tensor(g)

    def step():
        conv.zero_grad(set_to_none=True)
        xt.grad = None
        conv(xt).backward(gt)

    return step


def run():
    """Times each case; returns one dict per case (name, ours_s, baseline_s, ratio, target, passed)."""
    rng = np.random.default_rng(0)
    results = []
    for name, batch, cin, cout, size, k, padding in CASES:
        out = size - k + 1 if padding == "valid" else size
        x = rng.standard_normal((batch, cin, size, size))
        g = rng.standard_normal((batch, cout, out, out))
        ours_fn = _ours(batch, cin, cout, size, k, padding, x, g)
        try:
            ours, baseline = _median_times([ours_fn, _torch(batch, cin, cout, size, k, padding, x, g)])
        except ImportError:
            ours, baseline = _median_times([ours_fn])[0], float("nan")
        ratio = ours / baseline if baseline == baseline else float("nan")
        results.append(dict(name=name, ours_s=ours, baseline_s=baseline, ratio=ratio, target=1.0,
                            passed=bool(ratio <= 1.0)))
    return results


def main():
    rows = run()
    print("%-44s %10s %10s %7s %7s %s" % ("case", "ours ms", "torch ms", "ratio", "target", "ok"))
    for r in rows:
        print("%-44s %10.3f %10.3f %7.2f %7.2f %s" % (r["name"], r["ours_s"] * 1e3, r["baseline_s"] * 1e3, r["ratio"],
                                                     r["target"], "yes" if r["passed"] else "NO"))
    return 0 if all(r["passed"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
