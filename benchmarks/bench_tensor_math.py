"""Speed of the tensor library's products, reductions, transcendental functions and a small training step,
against numpy (and torch for the functions, the training step and a sum's backward pass) measured in the same run.

The transcendental rows (exp, tanh, sin, sigmoid, softplus; tanh and softplus forward and backward) run each
library in a fresh process of its own, pinned to the 4 CPUs that were least busy just before, with 4 threads,
ours and torch's alternating over a few rounds; a row's ratio is the median of the rounds' ratios, so a moment of
load on a shared machine weighs on one round only.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import json
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import (HEADER, best as _best, interleaved_best, median_ratio_rows, pin_child,  # noqa: E402
                     pinned_child_runs, print_table, row as _row)

from pytarvel.tensor import tensor as T  # noqa: E402
from pytarvel.tensor.tensor import QTensor  # noqa: E402


def _products(rng):
    rows = []
    for name, sa, sb, target in (
            ("matmul 512x512 (2-D)", (512, 512), (512, 512), 1.2),
            ("matmul [16,128,128] (3-D)", (16, 128, 128), (16, 128, 128), 1.2),
            ("matmul [4,4,128,128] (4-D)", (4, 4, 128, 128), (4, 4, 128, 128), 1.2)):
        a, b = rng.normal(size=sa), rng.normal(size=sb)
        qa, qb = QTensor(a), QTensor(b)
        np.testing.assert_allclose(T.matmul(qa, qb).to_numpy(), a @ b, rtol=1e-9, atol=1e-9)
        rows.append(_row(name, _best(lambda: T.matmul(qa, qb)), _best(lambda: np.matmul(a, b)),
                         target))
    return rows


def _reductions(rng):
    rows = []
    x = rng.normal(size=(1000, 1000))
    q = QTensor(x)
    for name, ours, base in (
            ("sums axis 0, 10^6 elements", lambda: T.sums(q, 0), lambda: x.sum(0)),
            ("sums axis 1, 10^6 elements", lambda: T.sums(q, 1), lambda: x.sum(1)),
            ("mean axis 0, 10^6 elements", lambda: T.mean(q, 0), lambda: x.mean(0)),
            ("mean axis -1, 10^6 elements", lambda: T.mean(q, -1), lambda: x.mean(-1))):
        np.testing.assert_allclose(ours().to_numpy(), base(), rtol=1e-9, atol=1e-9)
        rows.append(_row(name, _best(ours), _best(base), 1.5))
    return rows


def _mlp_step(rng):
    import torch

    batch, n_in, n_hidden, n_out = 32, 64, 128, 10
    x, y = rng.normal(size=(batch, n_in)), rng.normal(size=(batch, n_out))
    w1, b1 = rng.normal(size=(n_in, n_hidden)) * 0.1, np.zeros(n_hidden)
    w2, b2 = rng.normal(size=(n_hidden, n_out)) * 0.1, np.zeros(n_out)

    params = [QTensor(p.copy(), requires_grad=True) for p in (w1, b1, w2, b2)]
    qx, qy = QTensor(x), QTensor(y)

    def ours():
        for p in params:
            p.zero_grad()
        qw1, qb1, qw2, qb2 = params
        h = T.tanh(T.add(T.matmul(qx, qw1), qb1))
        out = T.add(T.matmul(h, qw2), qb2)
        loss = T.mean(T.square(T.sub(out, qy)))
        loss.backward()
        return loss

    tparams = [torch.tensor(p.copy(), dtype=torch.float64, requires_grad=True)
               for p in (w1, b1, w2, b2)]
    tx, ty = torch.tensor(x), torch.tensor(y)

    def theirs():
        for p in tparams:
            p.grad = None
        tw1, tb1, tw2, tb2 = tparams
        h = torch.tanh(tx @ tw1 + tb1)
        out = h @ tw2 + tb2
        loss = torch.mean(torch.square(out - ty))
        loss.backward()
        return loss

    loss, tloss = ours(), theirs()
    np.testing.assert_allclose(loss.item(), tloss.item(), rtol=1e-10)
    for p, tp in zip(params, tparams):
        np.testing.assert_allclose(p.grad.to_numpy(), tp.grad.numpy(), rtol=1e-8, atol=1e-12)
    return [_row("MLP step fwd+bwd, batch 32 (vs torch)", _best(ours), _best(theirs), 2.0)]


def _sum_backward(rng):
    """sums(x).backward() on 10^7 elements against torch, the gradient adding up over the calls, and after the
    gradient is cleared each time (zero_grad; torch's grad = None, what its optimisers' zero_grad does)."""
    import torch

    a = rng.normal(size=10 ** 7)
    x = QTensor(a, requires_grad=True)
    xt = torch.tensor(a, requires_grad=True)

    def cleared():
        x.zero_grad()
        T.sums(x).backward()

    def cleared_torch():
        xt.grad = None
        xt.sum().backward()

    cleared()
    cleared_torch()
    np.testing.assert_array_equal(x.grad.to_numpy(), xt.grad.numpy())
    rows = []
    for name, ours, theirs in (
            ("sums(x).backward() 10^7, gradient adding up (vs torch)", lambda: T.sums(x).backward(),
             lambda: xt.sum().backward()),
            ("zero_grad + sums(x).backward() 10^7 (vs torch, grad = None)", cleared, cleared_torch)):
        rows.append(_row(name, *interleaved_best([ours, theirs], rounds=9, min_time=0.1), 1.0))
    return rows


MATH_CPUS = 4
MATH_ROUNDS = 5
MATH_SIZES = (131072, 1048576)
MATH_BACKWARD_SIZE = 10 ** 7


def _math_cases(lib):
    """(row name, callable) of the transcendental rows for `lib` ("ours" or "torch"), on the same values."""
    rng = np.random.default_rng(1)
    cases = []
    if lib == "torch":
        import torch
        funcs = {"exp": torch.exp, "tanh": torch.tanh, "sin": torch.sin, "sigmoid": torch.sigmoid,
                 "softplus": torch.nn.functional.softplus}
        wrap = torch.from_numpy
    else:
        from pytarvel.nn import Sigmoid
        from pytarvel.nn.activation import Softplus
        funcs = {"exp": T.exp, "tanh": T.tanh, "sin": T.sin, "sigmoid": Sigmoid(), "softplus": Softplus()}
        wrap = QTensor
    for n in MATH_SIZES:
        x = wrap(rng.normal(scale=3.0, size=n))
        for name, f in funcs.items():
            cases.append(("%s of %s elements" % (name, format(n, ",")), lambda f=f, x=x: f(x)))
    values, grad = rng.normal(scale=2.0, size=MATH_BACKWARD_SIZE), rng.normal(size=MATH_BACKWARD_SIZE)
    # softplus's gradient is the sigmoid of the input
    for name in ("tanh", "softplus"):
        f = funcs[name]
        if lib == "torch":
            x, g = torch.tensor(values, requires_grad=True), torch.from_numpy(grad)

            def fwd_bwd(f=f, x=x, g=g):
                x.grad = None
                f(x).backward(g)
        else:
            x, g = QTensor(values, requires_grad=True), QTensor(grad)

            def fwd_bwd(f=f, x=x, g=g):
                x.zero_grad()
                f(x).backward(g)
        cases.append(("%s forward and backward on 10^7 elements" % name, fwd_bwd))
    return cases


def _math_child(lib, cpus):
    """Prints {row name: best seconds per call} for `lib`, pinned to `cpus` with as many threads."""
    pin_child(lib, cpus)
    print(json.dumps({name: _best(fn, repeat=9, min_time=0.1) for name, fn in _math_cases(lib)}))


def _transcendentals():
    runs = pinned_child_runs(__file__, "--math-child", ("ours", "torch"), MATH_ROUNDS, MATH_CPUS)
    return median_ratio_rows(runs, "ours", "torch",
                             ", %d threads pinned to %d CPUs (vs torch)" % (MATH_CPUS, MATH_CPUS), 1.0)


def run():
    rng = np.random.default_rng(0)
    return _products(rng) + _reductions(rng) + _mlp_step(rng) + _sum_backward(rng) + _transcendentals()


def main():
    rows = run()
    print_table([HEADER] + [(r["name"], "%.3g ms" % (r["ours_s"] * 1e3),
                             "%.3g ms" % (r["baseline_s"] * 1e3), "%.2fx" % r["ratio"], r["target"],
                             "pass" if r["passed"] else "MISS") for r in rows])


if __name__ == "__main__":
    if sys.argv[1:2] == ["--math-child"]:
        _math_child(sys.argv[2], [int(c) for c in sys.argv[3].split(",")])
    else:
        main()
