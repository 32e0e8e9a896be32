"""A whole-tensor sum or mean hands every input element the same value: the backward pass adds that value
straight into the gradient, with the very sums of adding the repeated tensor (signed zeros, infinities and NaN
included), and a buffer known to hold zeros is only written. Every write to such a buffer ends that knowledge."""
import sys

import numpy as np
import pytest

from _children import ROOT

from pytarvel import _core
from pytarvel._core import Tensor as CoreTensor
from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor

N = 1 << 17   # a 1 MiB buffer: a large block
STARTS = [1.0, -0.0, 0.0, 2.5, -np.inf, np.nan]


def bits(a):
    """The exact bits of the values, so that signed zeros and NaN compare as themselves."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def values(n=N):
    v = np.linspace(-1.0, 1.0, n)
    v[::5] = -0.0
    return v


def leaf(n=N):
    return QTensor(values(n), requires_grad=True)


def signed_zeros(x):
    x.grad = QTensor(np.where(np.arange(x.shape[0]) % 2, -0.0, values(x.shape[0])))


def accumulated(x):
    T.sums(x * x).backward()


def zeroed(x):
    T.sums(x).backward()
    x.zero_grad()


# what the input's gradient holds before the pass
BEFORE = {"fresh": lambda x: None, "after zero_grad": zeroed, "signed zeros": signed_zeros,
          "values": accumulated}
REDUCTIONS = {"sums": (T.sums, lambda v, n: v), "mean": (T.mean, lambda v, n: v / n)}


@pytest.mark.parametrize("reduction", REDUCTIONS)
@pytest.mark.parametrize("before", BEFORE)
@pytest.mark.parametrize("start", STARTS)
@pytest.mark.parametrize("n", [1, 7, N])
def test_a_leafs_gradient_gets_the_sums_of_the_repeated_value(reduction, before, start, n):
    fn, share = REDUCTIONS[reduction]
    x = leaf(n)
    BEFORE[before](x)
    held = x.grad.to_numpy()
    fn(x).backward(QTensor([start]))
    np.testing.assert_array_equal(bits(x.grad.to_numpy()), bits(held + np.full(n, share(start, n))))


@pytest.mark.parametrize("reduction", REDUCTIONS)
@pytest.mark.parametrize("start", STARTS)
def test_an_intermediate_passes_the_repeated_value_on(reduction, start):
    fn, share = REDUCTIONS[reduction]
    x = leaf()
    y = x * 2.0
    z = y + 1.0
    fn(z).backward(QTensor([start]))
    v = np.full(N, share(start, N))
    np.testing.assert_array_equal(bits(z.grad.to_numpy()), bits(0.0 + v))
    np.testing.assert_array_equal(bits(y.grad.to_numpy()), bits(0.0 + v))
    np.testing.assert_array_equal(bits(x.grad.to_numpy()), bits(0.0 + v * 2.0))


@pytest.mark.parametrize("start", STARTS)
def test_two_reductions_of_one_tensor_add_up(start):
    x = leaf()
    (T.sums(x) + T.mean(x)).backward(QTensor([start]))
    v = np.full(N, start)
    got = bits(x.grad.to_numpy())
    # the two contributions in either order: their sum is the same but for a NaN's payload
    assert (got == bits(0.0 + (v + v / N))).all() or (got == bits(0.0 + (v / N + v))).all()


@pytest.mark.parametrize("reduction", REDUCTIONS)
def test_the_gradient_function_itself_returns_the_repeated_tensor(reduction):
    fn, share = REDUCTIONS[reduction]
    x = leaf(6)
    got = fn(x).nodes[0].df(CoreTensor(np.array([-0.0])))
    assert type(got) is CoreTensor and got.shape == [6]
    np.testing.assert_array_equal(bits(np.array(got)), bits(np.full(6, share(-0.0, 6))))
    x2 = leaf(6)
    x2.grad = QTensor(np.zeros(4))   # a gradient of another shape is still refused
    with pytest.raises(ValueError, match="add_"):
        fn(x2).backward()


def test_sums_backward_into_a_fresh_gradient_makes_no_block_of_its_own(children):
    script = r"""
import sys
sys.path[:0] = [sys.argv[1]]
import numpy as np
from pytarvel import _core
from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor
stats = _core.tarvel._large_block_stats
x = QTensor(np.ones(1 << 20), requires_grad=True)
peak = stats()["live_bytes"]
T.sums(x).backward()
T.mean(x).backward()
x.zero_grad()
T.sums(x).backward(QTensor([-0.0]))
assert stats()["peak_live_bytes"] <= peak, (stats()["peak_live_bytes"] - peak) >> 20
assert (x.grad.to_numpy() == 0.0).all() and not np.signbit(x.grad.to_numpy()).any()
print("ok")
"""
    done = children.run([sys.executable, "-c", script, ROOT], capture_output=True, timeout=60, text=True)
    assert done.returncode == 0, done.stderr[-2000:]


SOURCE = np.linspace(-1.0, 1.0, N)
# writes that leave a tensor of zeros holding something else; each must end its being known zeros
WRITERS = {
    "fill_": lambda t: t.fill_(2.0),
    "fill_ -0.0": lambda t: t.fill_(-0.0),
    "add_ number": lambda t: t.add_(1.5),
    "add_ tensor": lambda t: t.add_(CoreTensor(SOURCE)),
    "mult_ NaN": lambda t: t.mult_(np.nan),
    "neg_": lambda t: t.neg_(),
    "reciprocal_": lambda t: t.reciprocal_(),
    "copyTensor": lambda t: _core.tarvel.copyTensor(CoreTensor(SOURCE), t),
    "item assignment": lambda t: QTensor(t).__setitem__(3, 7.0),
    "random fill": lambda t: t.fill_rand_uniform_(),
    "optimiser step": lambda t: _core.tarvel.SGDstep(t, CoreTensor(SOURCE), 0.5, CoreTensor(SOURCE * 0), 0.0,
                                                      False),
    "reshape then add_": lambda t: (t.reshape_([N // 2, 2]), t.add_(3.0), t.reshape_([N])),
}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("make", [lambda: CoreTensor.zeros([N]), lambda: CoreTensor(np.ones(N)).zeros_like(),
                                  lambda: CoreTensor(np.ones(N)).fill_(0.0)], ids=["zeros", "zeros_like", "fill_ 0"])
def test_adding_after_any_write_reads_what_was_written(writer, make):
    t = make()
    WRITERS[writer](t)
    held = np.array(t)
    t.add_(-0.0)
    t.add_(CoreTensor(np.full(N, -0.0)))
    np.testing.assert_array_equal(bits(np.array(t)), bits(held + -0.0 + -0.0))


@pytest.mark.parametrize("addend", [-0.0, np.full(N, -0.0), np.inf, SOURCE], ids=["-0.0", "-0.0s", "inf", "values"])
def test_adding_into_zeros_gives_the_sums_with_plus_zero(addend):
    t = CoreTensor.zeros([N])
    t.add_(addend if np.isscalar(addend) else CoreTensor(addend))
    np.testing.assert_array_equal(bits(np.array(t)), bits(0.0 + np.broadcast_to(addend, N)))
