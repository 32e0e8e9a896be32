"""A tensor's first contribution becomes its gradient buffer when nothing else holds it, and zero_grad leaves a
buffer that nothing else holds unwritten. What users see must stay as it was: the same values bit for bit (+0 +
each contribution), buffers that accumulate, references that see the values, contributions that someone still
holds left whole."""
import copy
import pickle
import sys

import numpy as np
import pytest

from _children import ROOT

from pytarvel import _core
from pytarvel._core import Tensor as CoreTensor
from pytarvel.nn import Softmax
from pytarvel.nn.loss import CategoricalCrossEntropy
from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor

N = 1 << 17  # a 1 MiB buffer: a large block


def bits(a):
    return np.ascontiguousarray(np.array(a, dtype=np.float64)).view(np.uint64)


def values(shape, seed=0):
    v = np.random.default_rng(seed).normal(size=shape)
    v.reshape(-1)[::7] = -0.0   # a contribution with -0.0 must still give +0.0, as adding into zeros does
    v.reshape(-1)[3::11] = 0.0
    return v


def leaf(shape, seed=0):
    return QTensor(values(shape, seed), requires_grad=True)


# graphs: (name, build(x, w) -> end tensor, every tensor of interest)
def _exp(x, w):
    y = T.exp(x)
    return y, [x, y]


def _mul(x, w):
    y = x * w
    return y, [x, w, y]


def _shared(x, w):
    a = x * w          # used twice below: its contributions are summed
    b = a + a          # add passes the same gradient to both edges
    c = b * a - T.tanh(b)
    return T.neg(c) + x, [x, w, a, b, c]


def _reductions(x, w):
    a = x * w
    return T.sums(a * a) + T.mean(a), [x, w, a]


def _softmax(x, w):
    y = Softmax(axis=-1)(x * w)
    return y, [x, w, y]


def _cross_entropy(x, w):
    target = QTensor(np.eye(x.shape[1])[np.arange(x.shape[0]) % x.shape[1]])
    return CategoricalCrossEntropy()(target, x + w), [x, w]


GRAPHS = {"exp": _exp, "mul": _mul, "shared": _shared, "reductions": _reductions, "softmax": _softmax,
          "cross-entropy": _cross_entropy}
SHAPES = {"small": (3, 5), "large": (256, 512)}


def _start(end, seed):
    return None if end.shape == [1] else QTensor(values(end.shape, seed))


def _grads(tensors):
    return [bits(t.grad.data) for t in tensors]


def _held_contributions(end):
    """Makes every gradient function's result held elsewhere as well, so that none can become a buffer: the
    engine then adds each into zeros, as it always did."""
    kept = []
    stack, seen = [end], set()
    while stack:
        t = stack.pop()
        if id(t) in seen:
            continue
        seen.add(id(t))
        for node in t.nodes:
            df = node.df
            if df.__class__.__name__ == "_FillGrad":
                continue   # a repeated value is no core tensor to hold

            def held(g, df=df):
                out = df(g)
                kept.append(out)
                return out
            node.df = held
            stack.append(node.tensor)
    return kept


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("graph", GRAPHS)
def test_moved_contributions_give_the_bits_of_adding_into_zeros(graph, shape):
    """Two backward passes (the second accumulates), a zero_grad, a third: the same bits whether the
    contributions became the buffers or were added into zeros."""
    results = []
    for hold in (False, True):
        x, w = leaf(SHAPES[shape], 1), leaf(SHAPES[shape], 2)
        end, tensors = GRAPHS[graph](x, w)
        kept = _held_contributions(end) if hold else None
        seen = []
        end.backward(_start(end, 3))
        seen += _grads(tensors)
        end.backward(_start(end, 4))
        seen += _grads(tensors)
        for t in tensors:
            t.zero_grad()
        end.backward(_start(end, 5))
        seen += _grads(tensors)
        if hold:
            assert kept and all(k.shape != [0] for k in kept)   # the held results kept their elements
        results.append(seen)
    for moved, added in zip(*results):
        np.testing.assert_array_equal(moved, added)


def _user_held_buffer(x):
    held = x.grad
    (x * 2.0).backward(QTensor(np.full(x.shape, 1.5)))
    return held


def _user_held_core(x):
    core = x.grad.data
    (x * 2.0).backward(QTensor(np.full(x.shape, 1.5)))
    return QTensor(core)


def _held_across_zero_grad(x):
    (x * 2.0).backward(QTensor(np.full(x.shape, 0.5)))
    held = x.grad
    x.zero_grad()
    assert not held.to_numpy().any() and held.shape == x.shape   # a buffer put aside reads as zeros
    (x * 2.0).backward(QTensor(np.full(x.shape, 1.5)))
    return held


def _core_held_across_zero_grad(x):
    (x * 2.0).backward(QTensor(np.full(x.shape, 0.5)))
    core = x.grad.data
    x.zero_grad()                 # refilled in place: the core tensor held here is the buffer still
    assert x.grad.data is core and not np.array(core).any()
    (x * 2.0).backward(QTensor(np.full(x.shape, 1.5)))
    return QTensor(core)


def _accumulates(x):
    y = x * 2.0
    y.backward(QTensor(np.full(x.shape, 1.0)))
    y.backward(QTensor(np.full(x.shape, 0.5)))   # the same graph again: adds up
    return x.grad


def _zero_grad_then_read_then_backward(x):
    (x * 2.0).backward(QTensor(np.full(x.shape, 5.0)))
    x.zero_grad()
    _ = x.grad.data               # made zeros on this read, then taken over by the pass
    (x * 2.0).backward(QTensor(np.full(x.shape, 1.5)))
    return x.grad


def _copy_of_buffer_put_aside(x):
    (x * 2.0).backward(QTensor(np.full(x.shape, 5.0)))
    x.zero_grad()
    copied, pickled = copy.deepcopy(x.grad), pickle.loads(pickle.dumps(x.grad))
    assert not copied.to_numpy().any() and not pickled.to_numpy().any() and copied.shape == x.shape
    (x * 2.0).backward(QTensor(np.full(x.shape, 1.5)))
    assert not copied.to_numpy().any()
    return x.grad


def _dropped_then_backward(x):
    (x * 2.0).backward(QTensor(np.full(x.shape, 5.0)))
    x.grad = None                 # the contribution becomes the new buffer
    y = x * 2.0
    y.backward(QTensor(np.full(x.shape, 1.5)))
    return x.grad


# each leaves x's gradient holding 2 * 1.5 = 3 everywhere
USES = {"buffer held by the user": _user_held_buffer, "core tensor held by the user": _user_held_core,
        "buffer held across zero_grad": _held_across_zero_grad,
        "core tensor held across zero_grad": _core_held_across_zero_grad, "two passes accumulate": _accumulates,
        "read after zero_grad": _zero_grad_then_read_then_backward, "copies of a buffer put aside": _copy_of_buffer_put_aside,
        "gradient set to None": _dropped_then_backward}


@pytest.mark.parametrize("n", [4, N])
@pytest.mark.parametrize("use", USES)
def test_what_users_hold_sees_the_values(use, n):
    x = QTensor(np.ones(n), requires_grad=True)
    got = USES[use](x)
    assert (got.to_numpy() == 3.0).all()
    assert (x.grad.to_numpy() == 3.0).all()


def test_gradients_passed_on_unchanged_stay_separate_buffers():
    a, b = leaf((4, 4), 1), leaf((4, 4), 2)
    y = a + b                     # both edges hand on y's gradient itself
    z = y + a
    z.backward()
    for t in (a, b, y, z):
        t.grad.data.add_(100.0)   # a buffer changed by its user changes no other
    np.testing.assert_array_equal(a.grad.to_numpy(), np.full((4, 4), 102.0))
    np.testing.assert_array_equal(b.grad.to_numpy(), np.full((4, 4), 101.0))
    np.testing.assert_array_equal(y.grad.to_numpy(), np.full((4, 4), 101.0))
    np.testing.assert_array_equal(z.grad.to_numpy(), np.full((4, 4), 101.0))


def test_the_starting_gradient_is_copied_and_a_held_contribution_left_whole():
    x = leaf((3, 3))
    saved = CoreTensor(np.full((3, 3), 7.0))
    y = QTensor(x.data.mult(2.0), requires_grad=True,
                nodes=[QTensor.GraphNode(tensor=x, df=lambda g: saved, name="returns what it holds")])
    start = QTensor(np.full((3, 3), -0.0))
    y.backward(start)
    assert y.grad.data is not start.data and x.grad.data is not saved
    start.data.fill_(5.0)
    assert not np.signbit(y.grad.to_numpy()).any() and not y.grad.to_numpy().any()
    np.testing.assert_array_equal(np.array(saved), np.full((3, 3), 7.0))
    np.testing.assert_array_equal(x.grad.to_numpy(), np.full((3, 3), 7.0))


def test_no_grad_results_get_no_buffer():
    x = leaf((2, 3))
    QTensor.NO_GRAD = True
    try:
        y = T.exp(x)
    finally:
        QTensor.NO_GRAD = False
    assert y.requires_grad is False and y.grad is None
    with pytest.raises(RuntimeError, match="did not require grad"):
        y.backward()
    assert not x.grad.to_numpy().any()


def test_a_gradient_of_another_shape_is_still_refused():
    x = leaf((2, 3))
    y = QTensor(x.data.mult(2.0), requires_grad=True,
                nodes=[QTensor.GraphNode(tensor=x, df=lambda g: CoreTensor(np.ones(4)), name="wrong shape")])
    with pytest.raises(ValueError, match="add_"):
        y.backward()
    x.zero_grad()
    (x * 1.0).backward()
    x.zero_grad()                 # put aside: the wrong shape must not be written there either
    with pytest.raises(ValueError, match="add_"):
        y.backward()
    assert x.grad.shape == [2, 3]


def test_a_pass_holds_one_buffer_per_gradient(children):
    """exp and mul on 2^20 elements of fresh leaves: the pass makes resident, besides the inputs, the result, its
    gradient and each input's gradient, and no more (zeros written and then added into made it one more per
    input's gradient)."""
    script = r"""
import sys
sys.path[:0] = [sys.argv[1]]
import numpy as np
from pytarvel import _core
from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor
block = 8 << 20

def resident(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(field))

g = QTensor(np.ones(1 << 20))
for f, grads in ((lambda x, w: T.exp(x), 1), (lambda x, w: x * w, 2)):
    x, w = (QTensor(np.ones(1 << 20), requires_grad=True) for _ in range(2))
    x.zero_grad(); w.zero_grad()    # zeros still: nothing written, and the contributions can still become them
    _core.tarvel.release_cached_memory()   # no resident block to serve the pass
    with open("/proc/self/clear_refs", "w") as out:
        out.write("5")
    base = resident("VmRSS")
    f(x, w).backward(g)
    over = resident("VmHWM") - base
    assert over <= (2 + grads) * block + (2 << 20), (over / block, grads)
    del x, w
print("ok")
"""
    done = children.run([sys.executable, "-c", script, ROOT], capture_output=True, timeout=60, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
