"""Every differentiable tensor function: forward values against numpy and the
backward pass against central finite differences."""
import numpy as np
import pytest

from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor

RNG = np.random.default_rng(1234)


def rand(*shape, lo=-2.0, hi=2.0):
    return RNG.uniform(lo, hi, size=shape)


def spaced(*shape):
    # distinct values far apart, so extremes and sort orders survive a finite-difference step
    n = int(np.prod(shape))
    return (RNG.permutation(n) * 0.37 - n * 0.15).reshape(shape)


def _outputs(out):
    return list(out) if isinstance(out, (list, tuple)) else [out]


def _value(fn, arrays, weights):
    outs = _outputs(fn(*[QTensor(a) for a in arrays]))
    return sum(float(np.sum(o.to_numpy() * w)) for o, w in zip(outs, weights))


def check_gradients(fn, arrays, eps=1e-6, rtol=1e-5, atol=1e-6):
    arrays = [np.asarray(a, dtype=np.float64) for a in arrays]
    inputs = [QTensor(a.copy(), requires_grad=True) for a in arrays]
    outs = _outputs(fn(*inputs))
    weights = [RNG.uniform(-1, 1, size=o.shape) for o in outs]
    for o, w in zip(outs, weights):
        o.backward(w)
    for k, a in enumerate(arrays):
        numeric = np.zeros_like(a)
        for idx in np.ndindex(*a.shape):
            plus = [x.copy() for x in arrays]
            minus = [x.copy() for x in arrays]
            plus[k][idx] += eps
            minus[k][idx] -= eps
            numeric[idx] = (_value(fn, plus, weights) - _value(fn, minus, weights)) / (2 * eps)
        np.testing.assert_allclose(inputs[k].grad.to_numpy(), numeric, rtol=rtol, atol=atol,
                                   err_msg="gradient of input %d" % k)


def _set_select_into_fresh(v):
    base = QTensor(np.arange(24.0).reshape(2, 3, 4))
    T.set_select(base, [":", "1,2,", "1:3"], v)
    return base


def _np_log_softmax(x, axis):
    m = x.max(axis=axis, keepdims=True)
    return x - m - np.log(np.sum(np.exp(x - m), axis=axis, keepdims=True))


def _np_tril_mask(shape, k, upper):
    i = np.arange(shape[-2])[:, None]
    j = np.arange(shape[-1])[None, :]
    return (j - i >= k) if upper else (j - i <= k)


mask23 = np.array([[1.0, 0, 1], [0, 0, 1]])

# (id, function of QTensors, numpy reference of arrays, input arrays)
CASES = [
    ("reciprocal", T.reciprocal, lambda x: 1 / x, [rand(2, 3, lo=0.5)]),
    ("neg", T.neg, np.negative, [rand(2, 3)]),
    ("exp", T.exp, np.exp, [rand(2, 3)]),
    ("acos", T.acos, np.arccos, [rand(2, 3, lo=-0.9, hi=0.9)]),
    ("asin", T.asin, np.arcsin, [rand(2, 3, lo=-0.9, hi=0.9)]),
    ("atan", T.atan, np.arctan, [rand(2, 3)]),
    ("tanh", T.tanh, np.tanh, [rand(2, 3)]),
    ("sinh", T.sinh, np.sinh, [rand(2, 3)]),
    ("cosh", T.cosh, np.cosh, [rand(2, 3)]),
    ("abs", T.abs, np.abs, [spaced(2, 3) + 0.1]),
    ("log", T.log, np.log, [rand(2, 3, lo=0.5)]),
    ("sqrt", T.sqrt, np.sqrt, [rand(2, 3, lo=0.5)]),
    ("square", T.square, np.square, [rand(2, 3)]),
    ("sin", T.sin, np.sin, [rand(2, 3)]),
    ("cos", T.cos, np.cos, [rand(2, 3)]),
    ("tan", T.tan, np.tan, [rand(2, 3, lo=-1, hi=1)]),
    ("sums-all", T.sums, lambda x: np.sum(x).reshape(1), [rand(2, 3)]),
    ("sums-axis1", lambda t: T.sums(t, 1), lambda x: x.sum(1), [rand(2, 3)]),
    ("sums-axis-1-keep", lambda t: T.sums(t, -1, True), lambda x: x.sum(-1, keepdims=True),
     [rand(2, 3, 4)]),
    ("sums-axis0", lambda t: T.sums(t, 0), lambda x: x.sum(0), [rand(3, 2)]),
    ("frobenius-all", T.frobenius_norm, lambda x: np.sqrt(np.sum(x * x)).reshape(1),
     [rand(2, 3)]),
    ("frobenius-axis0-keep", lambda t: T.frobenius_norm(t, 0, True),
     lambda x: np.sqrt(np.sum(x * x, 0, keepdims=True)), [rand(3, 2, 2)]),
    ("frobenius-axis-1", lambda t: T.frobenius_norm(t, -1),
     lambda x: np.sqrt(np.sum(x * x, -1)), [rand(2, 3)]),
    ("matmul-2d", T.matmul, np.matmul, [rand(2, 3), rand(3, 4)]),
    ("matmul-3d", T.matmul, np.matmul, [rand(2, 2, 3), rand(2, 3, 4)]),
    ("matmul-4d", T.matmul, np.matmul, [rand(2, 2, 2, 3), rand(2, 2, 3, 2)]),
    ("maximum", T.maximum, np.maximum, [spaced(2, 3), spaced(2, 3) + 0.05]),
    ("minimum", T.minimum, np.minimum, [spaced(2, 3), spaced(2, 3) + 0.05]),
    ("clip", lambda t: T.clip(t, -0.5, 0.6), lambda x: np.clip(x, -0.5, 0.6),
     [np.array([[-1.3, -0.2, 0.3], [0.9, 0.1, -0.7]])]),
    ("triu-1", lambda t: T.triu(t, 1), lambda x: x * _np_tril_mask(x.shape, 1, True),
     [rand(2, 3, 4)]),
    ("tril--1", lambda t: T.tril(t, -1), lambda x: x * _np_tril_mask(x.shape, -1, False),
     [rand(3, 4)]),
    ("reshape", lambda t: T.reshape(t, (3, 2, 2)), lambda x: x.reshape(3, 2, 2), [rand(2, 6)]),
    ("flatten", lambda t: T.flatten(t, 1), lambda x: x.reshape(2, -1), [rand(2, 3, 2)]),
    ("swapaxis", lambda t: T.swapaxis(t, 2, 1), lambda x: np.swapaxes(x, 2, 1),
     [rand(2, 3, 4)]),
    ("squeeze", lambda t: T.squeeze(t, 0), lambda x: x[0], [rand(1, 3, 2)]),
    ("unsqueeze", lambda t: T.unsqueeze(t, 1), lambda x: x[:, None], [rand(2, 3)]),
    ("permute", lambda t: T.permute(t, [2, 0, 1]), lambda x: np.transpose(x, [2, 0, 1]),
     [rand(2, 2, 3)]),
    ("tile", lambda t: T.tile(t, [2, 1, 3]), lambda x: np.tile(x, [2, 1, 3]), [rand(2, 3)]),
    ("broadcast_to", lambda t: T.broadcast_to(t, QTensor(np.zeros((2, 3, 4)))),
     lambda x: np.broadcast_to(x, (2, 3, 4)), [rand(3, 1)]),
    ("mean-all", T.mean, lambda x: np.mean(x).reshape(1), [rand(2, 3)]),
    ("mean-axis1", lambda t: T.mean(t, 1), lambda x: x.mean(1), [rand(2, 3)]),
    ("mean-axis-1-keep", lambda t: T.mean(t, -1, True), lambda x: x.mean(-1, keepdims=True),
     [rand(2, 3, 4)]),
    ("var-all", T.var, lambda x: np.var(x, ddof=1).reshape(1), [rand(2, 3)]),
    ("var-all-biased", lambda t: T.var(t, unbiased=False), lambda x: np.var(x).reshape(1),
     [rand(5)]),
    ("var-axis0-keep", lambda t: T.var(t, 0, True), lambda x: np.var(x, 0, ddof=1, keepdims=True),
     [rand(3, 2)]),
    ("var-axis-1-biased", lambda t: T.var(t, -1, False, False), lambda x: np.var(x, -1),
     [rand(2, 2, 3)]),
    ("std-all", T.std, lambda x: np.std(x, ddof=1).reshape(1), [rand(2, 3)]),
    ("std-axis1", lambda t: T.std(t, 1), lambda x: np.std(x, 1, ddof=1), [rand(2, 3)]),
    ("std-axis-2-keep-biased", lambda t: T.std(t, -2, True, False),
     lambda x: np.std(x, -2, keepdims=True), [rand(2, 3, 2)]),
    ("where", lambda a, b: T.where(QTensor(mask23), a, b),
     lambda a, b: np.where(mask23 != 0, a, b), [rand(2, 3), rand(2, 3)]),
    ("where-broadcast-operand", lambda a, b: T.where(QTensor(mask23), a, b),
     lambda a, b: np.where(mask23 != 0, a, b), [rand(1), rand(2, 3)]),
    ("min-all", T.min, lambda x: np.min(x).reshape(1), [spaced(2, 3)]),
    ("max-all", T.max, lambda x: np.max(x).reshape(1), [spaced(2, 3)]),
    ("min-axis1", lambda t: T.min(t, 1), lambda x: x.min(1), [spaced(2, 3)]),
    ("max-axis-2-keep", lambda t: T.max(t, -2, True), lambda x: x.max(-2, keepdims=True),
     [spaced(2, 3, 2)]),
    ("select-basic", lambda t: T.select(t, [1, "0:3:2"]), lambda x: x[1, 0:3:2],
     [rand(2, 3, 2)]),
    ("select-list-repeats", lambda t: T.select(t, [":", QTensor([1, 2, 1, 0, 1]), "1:3"]),
     lambda x: x[:, [1, 2, 1, 0, 1], 1:3], [rand(2, 3, 4)]),
    ("set_select", _set_select_into_fresh,
     lambda v: _np_set(np.arange(24.0).reshape(2, 3, 4), v), [rand(2, 2, 2)]),
    ("concatenate-axis1", lambda a, b: T.concatenate((a, b), 1),
     lambda a, b: np.concatenate((a, b), 1), [rand(2, 3), rand(2, 2)]),
    ("concatenate-axis-1-three", lambda a, b, c: T.concatenate([a, b, c], -1),
     lambda a, b, c: np.concatenate((a, b, c), -1), [rand(2, 1), rand(2, 2), rand(2, 3)]),
    ("concatenate-5d", lambda a, b: T.concatenate([a, b], 4),
     lambda a, b: np.concatenate((a, b), 4), [rand(1, 2, 1, 1, 2), rand(1, 2, 1, 1, 1)]),
    ("stack-axis0", lambda a, b: T.stack([a, b], 0), lambda a, b: np.stack((a, b), 0),
     [rand(2, 3), rand(2, 3)]),
    ("stack-axis-1", lambda a, b, c: T.stack([a, b, c], -1),
     lambda a, b, c: np.stack((a, b, c), -1), [rand(3, 2), rand(3, 2), rand(3, 2)]),
    ("split-axis0", lambda t: T.split(t, [2, 3], 0), lambda x: np.split(x, [2], 0),
     [rand(5, 2)]),
    ("split-axis-1", lambda t: T.split(t, [1, 0, 3], -1), lambda x: np.split(x, [1, 1], -1),
     [rand(2, 4)]),
    ("chunk-even", lambda t: T.chunk(t, 2, 1), lambda x: np.array_split(x, 2, 1), [rand(3, 4)]),
    ("chunk-uneven", lambda t: T.chunk(t, 3, 0), lambda x: np.array_split(x, 3, 0),
     [rand(7, 2)]),
    ("masked_fill", lambda t: T.masked_fill(t, QTensor([1.0, 0, 1]), 7.5),
     lambda x: np.where(np.array([1, 0, 1]) != 0, 7.5, x), [rand(2, 3)]),
    ("masked_fill-broadcast-input", lambda t: T.masked_fill(t, QTensor(mask23), -1.0),
     lambda x: np.where(mask23 != 0, -1.0, np.broadcast_to(x, (2, 3))), [rand(3)]),
    ("topK", lambda t: T.topK(t, 2, 1), lambda x: -np.sort(-x, 1)[:, :2], [spaced(2, 4)]),
    ("topK-ascending", lambda t: T.topK(t, 2, 0, False), lambda x: np.sort(x, 0)[:2],
     [spaced(3, 2)]),
    ("cumsum", lambda t: T.cumsum(t, 0), lambda x: np.cumsum(x, 0), [rand(3, 2)]),
    ("cumsum-last", T.cumsum, lambda x: np.cumsum(x, -1), [rand(2, 3)]),
    ("flip", lambda t: T.flip(t, [0, -1]), lambda x: np.flip(x, (0, -1)), [rand(2, 3, 2)]),
    ("log_softmax", lambda t: T.log_softmax(t, -1), lambda x: _np_log_softmax(x, -1),
     [rand(2, 3)]),
    ("log_softmax-axis0", lambda t: T.log_softmax(t, 0), lambda x: _np_log_softmax(x, 0),
     [rand(3, 2)]),
    ("composed-mlp", lambda x, w: T.mean(T.tanh(T.matmul(x, w))),
     lambda x, w: np.mean(np.tanh(x @ w)).reshape(1), [rand(4, 3), rand(3, 2)]),
]


def _np_set(base, v):
    base = base.copy()
    base[:, 1:3, 1:3] = v
    return base


@pytest.mark.parametrize("fn, ref, arrays", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_values_and_gradients(fn, ref, arrays):
    got = _outputs(fn(*[QTensor(a) for a in arrays]))
    want = _outputs(ref(*arrays))
    assert len(got) == len(want)
    for g, w in zip(got, want):
        w = np.asarray(w, dtype=np.float64)
        assert g.shape == list(w.shape)
        np.testing.assert_allclose(g.to_numpy(), w, rtol=1e-10, atol=1e-12)
    check_gradients(fn, arrays)
