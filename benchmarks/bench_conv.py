"""Conv2D forward + backward against torch (float64), measured in the same run.

Run: /usr/bin/python3 benchmarks/bench_conv.py
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pytarvel.nn.conv import Conv2D  # noqa: E402
from pytarvel.tensor import tensor  # noqa: E402
from _timing import interleaved_times  # noqa: E402

CASES = [
    # name, batch, in channels, out channels, size, kernel, padding
    ("Conv2D fwd+bwd B32 16->32 28x28 3x3", 32, 16, 32, 28, 3, "valid"),
    ("Conv2D fwd+bwd B32 16->32 28x28 3x3 same", 32, 16, 32, 28, 3, "same"),
]


# Before each measurement: long enough for the threads of the previous one to go idle. torch's OpenMP
# team spins some 10 ms after each call, on as many cores as it has threads; measured right after it,
# our pool would share the machine with that spinning.
_SETTLE_S = 0.03


def _median_times(fns, rounds=30):
    """Median time per call of each function over interleaved rounds, so that both see the same machine
    load; each measurement repeats its function for some 50 ms (warm, as in a training loop) after a pause
    that lets the other one's threads go idle."""
    settle = [lambda: time.sleep(_SETTLE_S)] * len(fns)
    return [float(np.median(t)) for t in interleaved_times(fns, rounds, prepare=settle)]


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
