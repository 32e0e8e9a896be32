"""Small-tensor cost of graph recording and of the backward engine, against torch measured in the same run.

Run: /usr/bin/python3 benchmarks/bench_autograd.py
"""
import os
import pathlib
import statistics
import sys
import timeit

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from pytarvel.tensor.tensor import QTensor  # noqa: E402

CHAIN = 100
TARGET = 1.0  # ours / torch per operation
KEPT = 20  # results of a large add kept alive at once
KEPT_TARGET = 1.5


def _paired(ours, theirs, number, repeat=21):
    """Median time of one call of each and median of the per-round ratios. Each round times both back to
    back, alternating which goes first, so that load from other jobs falls on both alike."""
    ours()
    theirs()
    t_ours, t_theirs, ratios = [], [], []
    for i in range(repeat):
        if i % 2:
            b = timeit.timeit(theirs, number=number) / number
            a = timeit.timeit(ours, number=number) / number
        else:
            a = timeit.timeit(ours, number=number) / number
            b = timeit.timeit(theirs, number=number) / number
        t_ours.append(a)
        t_theirs.append(b)
        ratios.append(a / b)
    return statistics.median(t_ours), statistics.median(t_theirs), statistics.median(ratios)


def _chain(ones, x):
    y = x
    for i in range(CHAIN):
        y = y * ones if i % 2 else y + ones
    return y


def _mixed_chain(make_a, make_b):
    """x * b + a and x - b in turn, 100 operations, with both leaves built by the call."""
    a, b = make_a(), make_b()
    x = a
    for i in range(CHAIN // 3):
        x = x * b + a
        x = x - b
    return x - b


def _cases():
    import torch
    torch.set_num_threads(1)
    rng = np.random.default_rng(0)
    a_np, b_np = rng.normal(size=(4, 4)), rng.normal(size=(4, 4))

    qa, qb = QTensor(a_np, requires_grad=True), QTensor(b_np, requires_grad=True)
    ta = torch.tensor(a_np, requires_grad=True)
    tb = torch.tensor(b_np, requires_grad=True)
    q_ones, t_ones = QTensor(np.ones((4, 4))), torch.ones(4, 4, dtype=torch.float64)

    def ours_chain():
        _chain(q_ones, qa).backward()

    def torch_chain():
        _chain(t_ones, ta).backward(torch.ones(4, 4, dtype=torch.float64))

    def ours_mixed():
        _mixed_chain(lambda: QTensor(a_np, requires_grad=True), lambda: QTensor(b_np)).backward()

    def torch_mixed():
        _mixed_chain(lambda: torch.tensor(a_np, requires_grad=True),
                     lambda: torch.tensor(b_np)).backward(torch.ones(4, 4, dtype=torch.float64))

    big_a, big_b = rng.normal(size=10**6), rng.normal(size=10**6)
    qba, qbb = QTensor(big_a, requires_grad=True), QTensor(big_b, requires_grad=True)
    tba, tbb = torch.tensor(big_a, requires_grad=True), torch.tensor(big_b, requires_grad=True)

    def ours_kept():
        kept = [qba + qbb for _ in range(KEPT)]
        return kept

    def torch_kept():
        kept = [tba + tbb for _ in range(KEPT)]
        return kept

    return [
        ("add 4x4 with graph recording (per op)", lambda: qa + qb, lambda: ta + tb, 3000, 1, TARGET),
        ("mul 4x4 with graph recording (per op)", lambda: qa * qb, lambda: ta * tb, 3000, 1, TARGET),
        ("100-op chain 4x4 forward+backward (per op)", ours_chain, torch_chain, 20, CHAIN, TARGET),
        ("100-op chain x*b+a / x-b, leaves built per run (per op)", ours_mixed, torch_mixed, 20, CHAIN, TARGET),
        ("%d results of a 10^6-element add kept alive (per add)" % KEPT, ours_kept, torch_kept, 2, KEPT,
         KEPT_TARGET),
    ]


def run():
    rows = []
    for name, ours, theirs, number, ops, target in _cases():
        ours_s, base_s, ratio = _paired(ours, theirs, number)
        ours_s /= ops
        base_s /= ops
        rows.append(dict(name=name, ours_s=ours_s, baseline_s=base_s, ratio=ratio,
                         target="<= %.1fx torch" % target, passed=ratio <= target))
    return rows


def main():
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    rows = run()
    print("load average after:  %.2f %.2f %.2f  (times and ratio: medians over interleaved rounds)"
          % os.getloadavg())
    header = ("name", "ours", "baseline", "ratio", "target", "pass")
    table = [header] + [(r["name"], "%.2f us" % (r["ours_s"] * 1e6), "%.2f us" % (r["baseline_s"] * 1e6),
                         "%.2fx" % r["ratio"], r["target"], "pass" if r["passed"] else "MISS") for r in rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for row in table:
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)))


if __name__ == "__main__":
    main()
