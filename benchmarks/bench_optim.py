"""Speed of the optimiser updates of the native core against the same update written
with numpy (in place, preallocated scratch), measured in the same run.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import best as _best  # noqa: E402

from pytarvel import _core  # noqa: E402

C = _core.Tensor
tarvel = _core.tarvel


def _numpy_amsgrad(n):
    rng = np.random.default_rng(0)
    p, g = rng.normal(size=n), rng.normal(size=n)
    m, v, mc, vc, mv, mx, tmp = (np.zeros(n) for _ in range(7))
    b1, b2, eps, lr = 0.9, 0.999, 1e-8, 0.01

    def step():
        np.multiply(m, b1, out=m)
        np.multiply(g, 1 - b1, out=tmp)
        np.add(m, tmp, out=m)
        np.multiply(v, b2, out=v)
        np.multiply(g, g, out=tmp)
        np.multiply(tmp, 1 - b2, out=tmp)
        np.add(v, tmp, out=v)
        np.divide(m, 1 - b1, out=mc)
        np.divide(v, 1 - b2, out=vc)
        np.maximum(mx, vc, out=mx)
        np.sqrt(mx, out=tmp)
        np.add(tmp, eps, out=tmp)
        np.divide(mc, tmp, out=mv)
        np.multiply(mv, lr, out=tmp)
        np.subtract(p, tmp, out=p)
    return step


def _core_amsgrad(n):
    rng = np.random.default_rng(0)
    p, g = C(rng.normal(size=n)), C(rng.normal(size=n))
    states = [C(np.zeros(n)) for _ in range(6)]
    f = tarvel.Adamstep_with_amsgrad

    def step():
        f(p, g, 0.01, 0.9, 0.999, 1e-8, 1, *states)
    return step


def run():
    rows = []
    for n, target_abs, target_ratio in ((10, 3e-6, None), (1_000_000, 6e-3, 1.0)):
        ours = _best(_core_amsgrad(n))
        base = _best(_numpy_amsgrad(n))
        ratio = ours / base
        passed = ours <= target_abs and (target_ratio is None or ratio <= target_ratio)
        target = "<= %g us" % (target_abs * 1e6) if n == 10 else "<= %g ms, <= %.1fx" % (target_abs * 1e3, target_ratio)
        rows.append(dict(name="Adamstep_with_amsgrad n=%d" % n, ours_s=ours, baseline_s=base, ratio=ratio,
                         target=target, passed=passed))
    return rows


if __name__ == "__main__":
    for r in run():
        print("{name:36s} ours {ours_s:.3e} s  numpy {baseline_s:.3e} s  ratio {ratio:.2f}x  target {target}  "
              "{res}".format(res="pass" if r["passed"] else "MISS", **r))
