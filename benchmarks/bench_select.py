"""Speed of the core's selections, gathers/scatters and free functions against numpy,
measured in the same run. Calls the core directly, so binding overhead shows in the tiny cases.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import pathlib
import sys

import numpy as np
from scipy.special import log_softmax

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import best as _best, row as _row  # noqa: E402

from pytarvel._core import Tensor, tarvel  # noqa: E402


def _description(shape, idx):
    m = 1
    k = int(np.prod(shape[1:]))
    grid = idx[None]
    return idx.size, m, k, [shape[0]] + [0] * 9, [k] + [0] * 9, Tensor(grid), list(idx.shape) + list(shape[1:])


def run():
    rng = np.random.default_rng(0)
    rows = []

    # per-call cost on tiny tensors: the binding dominates
    small = rng.normal(size=(4, 4))
    ts = Tensor(small)
    rows.append(_row("select [':', '1'] on [4, 4]", _best(lambda: ts.select([":", "1"])),
                     _best(lambda: small[:, 1].copy()), 15.0))
    mask_s = Tensor(small > 0)
    rows.append(_row("mask read on [4, 4]", _best(lambda: Tensor.slice(ts, mask_s)),
                     _best(lambda: small[small > 0]), 5.0))

    # large regions
    big = rng.normal(size=(200, 100, 100))
    tb = Tensor(big)
    rows.append(_row("select [':', '10:90', '::2'] of 2*10^6", _best(lambda: tb.select([":", "10:90", "::2"])),
                     _best(lambda: big[:, 10:90, ::2].copy()), 2.5))
    zeros, dst = Tensor(np.zeros_like(big)), np.zeros_like(big)
    part = big[:, 10:90].copy()
    src = Tensor(part)
    rows.append(_row("set_select [':', '10:90'] of 1.6*10^6", _best(lambda: zeros.set_select([":", "10:90"], src)),
                     _best(lambda: dst.__setitem__((slice(None), slice(10, 90)), part)), 1.5))

    # integer gather of 10^6 elements in blocks of 30, and the scatter-add backward
    x = rng.normal(size=(100000, 30))
    idx = rng.integers(0, 100000, size=33334)
    n, m, k, mshape, strides, ci, oshape = _description(list(x.shape), idx)
    tx, result = Tensor(x), Tensor(np.zeros(oshape))
    rows.append(_row("gather 10^6 in blocks of 30", _best(lambda: tx.advance_indexing_for_pyfun(
        n, m, k, mshape, strides, ci, result)), _best(lambda: x[idx]), 1.5))
    g = Tensor(rng.normal(size=oshape))
    c_out = Tensor(np.zeros(x.shape))
    gn = np.array(g)
    acc = np.zeros(x.shape)
    rows.append(_row("scatter-add 10^6 in blocks of 30", _best(lambda: g.advance_indexing_bp_for_pyfun(
        n, m, k, mshape, strides, ci, c_out)), _best(lambda: np.add.at(acc, idx, gn)), 1.0))

    # free functions
    a = rng.normal(size=(1000, 1000))
    ta = Tensor(a)
    rows.append(_row("concat 2x[1000,1000] axis 1", _best(lambda: tarvel.concat([ta, ta], 1)),
                     _best(lambda: np.concatenate([a, a], 1)), 1.5))
    rows.append(_row("tile [1000,1000] by [2,2]", _best(lambda: tarvel.tile(ta, [2, 2])),
                     _best(lambda: np.tile(a, [2, 2])), 1.5))
    rows.append(_row("cumsum axis 0 of 10^6", _best(lambda: tarvel.cumsum(ta, 0)),
                     _best(lambda: np.cumsum(a, 0)), 1.5))
    rows.append(_row("log_softmax axis 1 of 10^6", _best(lambda: tarvel.log_softmax(ta, 1)),
                     _best(lambda: log_softmax(a, axis=1)), 3.0))
    rows.append(_row("topK k=5 axis 1 of 10^6", _best(lambda: tarvel.topK(ta, 5, 1, True)),
                     _best(lambda: np.take_along_axis(a, np.argsort(-a, 1, kind="stable")[:, :5], 1)), 1.0))
    return rows


if __name__ == "__main__":
    for r in run():
        print(f"{r['name']:<42} ours {r['ours_s'] * 1e6:10.1f} us  numpy {r['baseline_s'] * 1e6:10.1f} us  "
              f"ratio {r['ratio']:6.2f}  target {r['target']:<8} {'pass' if r['passed'] else 'MISS'}")
