"""Small-tensor cost of graph recording and of the backward engine, against torch measured in the same run.

Run: /usr/bin/python3 benchmarks/bench_autograd.py
"""
import pathlib
import sys
import timeit

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from pytarvel.tensor.tensor import QTensor  # noqa: E402

CHAIN = 100
TARGET = 1.0  # ours / torch per operation


def _best_pair(ours, theirs, number, repeat=15):
    """Best mean time of one call of each, their runs interleaved so that a busy machine slows both alike."""
    ours()
    theirs()
    best_ours = best_theirs = float("inf")
    for _ in range(repeat):
        best_ours = min(best_ours, timeit.timeit(ours, number=number) / number)
        best_theirs = min(best_theirs, timeit.timeit(theirs, number=number) / number)
    return best_ours, best_theirs


def _chain(ones, x):
    y = x
    for i in range(CHAIN):
        y = y * ones if i % 2 else y + ones
    return y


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

    return [
        ("add 4x4 with graph recording (per op)", lambda: qa + qb, lambda: ta + tb, 5000, 1),
        ("mul 4x4 with graph recording (per op)", lambda: qa * qb, lambda: ta * tb, 5000, 1),
        ("100-op chain 4x4 forward+backward (per op)", ours_chain, torch_chain, 20, CHAIN),
    ]


def run():
    rows = []
    for name, ours, theirs, number, ops in _cases():
        ours_s, base_s = (t / ops for t in _best_pair(ours, theirs, number))
        ratio = ours_s / base_s
        rows.append(dict(name=name, ours_s=ours_s, baseline_s=base_s, ratio=ratio,
                         target="<= %.1fx torch" % TARGET, passed=ratio <= TARGET))
    return rows


def main():
    rows = run()
    header = ("name", "ours", "baseline", "ratio", "target", "pass")
    table = [header] + [(r["name"], "%.2f us" % (r["ours_s"] * 1e6), "%.2f us" % (r["baseline_s"] * 1e6),
                         "%.2fx" % r["ratio"], r["target"], "pass" if r["passed"] else "MISS") for r in rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for row in table:
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)))


if __name__ == "__main__":
    main()
