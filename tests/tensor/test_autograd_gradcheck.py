"""Gradients of the operators, power, transpose, reshape and every kind of read and write,
checked against central finite differences."""
import numpy as np
import pytest

from pytarvel.tensor.tensor import QTensor

RNG = np.random.default_rng(1234)
STEP = 1e-6


def arr(t):
    return np.array(t.data)


def ones_like(x):
    return QTensor(np.ones(x.shape))


def written(x, key, v):
    """A copy of x recorded in the graph, then written at key."""
    y = x * ones_like(x)
    y[key] = v
    return y


def idx(values):
    return QTensor(np.array(values, dtype=float))


def mask_of(shape, seed):
    m = np.random.default_rng(seed).random(shape) > 0.5
    q = QTensor(m.astype(float))
    q._set_boolflag(True)
    return q, int(m.sum())


MASK_45, COUNT_45 = mask_of((4, 5), 7)
MASK_4, COUNT_4 = mask_of((4,), 3)

# name -> (function of the input tensors, shapes of the inputs, positive inputs?)
CASES = {
    "add": (lambda a, b: a + b, [(2, 3), (2, 3)], False),
    "add broadcast row": (lambda a, b: a + b, [(2, 3), (3,)], False),
    "sub broadcast column": (lambda a, b: a - b, [(2, 1), (2, 3)], False),
    "mul broadcast both": (lambda a, b: a * b, [(4, 1, 3), (5, 1)], False),
    "mul self": (lambda a: a * a, [(3,)], False),
    "divide broadcast": (lambda a, b: a / b, [(2, 3), (1, 3)], True),
    "number left": (lambda a: 2.0 - 3.0 / a, [(2, 2)], True),
    "number right": (lambda a: (a + 1) * 2 - a / 4, [(2, 2)], False),
    "power": (lambda a, b: a ** b, [(2, 3), (2, 3)], True),
    "power scalar": (lambda a: a ** 3, [(1,)], True),
    "chain": (lambda a, b: (a * b + a) / (b * b + 1), [(3,), (3,)], False),
    "transpose reversed": (lambda a: a.transpose() * 1.0, [(2, 3, 4)], False),
    "transpose negative axes": (lambda a: a.transpose([0, -1, 1]), [(2, 3, 4)], False),
    "reshape": (lambda a: a.reshape([4, 3]) * 2.0, [(3, 4)], False),
    "read int": (lambda a: a[1], [(3, 4)], False),
    "read slice step": (lambda a: a[::-2], [(5, 2)], False),
    "read tuple": (lambda a: a[1:, 2, ::2], [(3, 4, 5)], False),
    "read mask": (lambda a: a[MASK_45], [(4, 5)], False),
    "read index repeated rows": (lambda a: a[idx([[0, 3, 3], [1, 2, 0]])], [(4, 5, 6)], False),
    "read index and int": (lambda a: a[idx([0, 3, 3]), 1], [(4, 5, 6)], False),
    "read separated arrays": (lambda a: a[idx([[0], [1]]), 1:3, [2, 0, 2]], [(3, 4, 5)], False),
    "read negative index": (lambda a: a[:, idx([-1, 0])], [(2, 3)], False),
    "write int": (lambda a, v: written(a, 1, v), [(3, 4), (4,)], False),
    "write slice": (lambda a, v: written(a, slice(None, None, -2), v), [(3, 2), (2, 2)], False),
    "write tuple": (lambda a, v: written(a, (slice(0, 2), 1), v), [(3, 4), (2,)], False),
    "write mask": (lambda a, v: written(a, MASK_45, v), [(4, 5), (COUNT_45,)], False),
    "write mask leading axis": (lambda a, v: written(a, MASK_4, v), [(4, 3), (COUNT_4, 3)], False),
    "write index repeated": (lambda a, v: written(a, idx([2, 0, 2]), v), [(4, 3), (3, 3)], False),
    "write index tuple": (lambda a, v: written(a, (idx([1, 0]), slice(None), 2), v), [(3, 2, 4), (2, 2)], False),
    "write then read": (lambda a, v: written(a, idx([1]), v)[1] * 3.0, [(3, 2), (1, 2)], False),
}


def _inputs(shapes, positive):
    values = []
    for shape in shapes:
        v = RNG.normal(size=shape)
        values.append(np.abs(v) + 0.5 if positive else v)
    return values


def _scalar(fn, values, weights):
    out = fn(*[QTensor(v.copy()) for v in values])
    return float((arr(out) * weights).sum())


@pytest.mark.parametrize("name", list(CASES))
def test_gradient_matches_finite_differences(name):
    fn, shapes, positive = CASES[name]
    values = _inputs(shapes, positive)
    leaves = [QTensor(v.copy(), requires_grad=True) for v in values]
    out = fn(*leaves)
    weights = RNG.normal(size=out.shape)
    out.backward(weights)
    for i, v in enumerate(values):
        numeric = np.zeros_like(v)
        for pos in np.ndindex(v.shape):
            plus = [w.copy() for w in values]
            minus = [w.copy() for w in values]
            plus[i][pos] += STEP
            minus[i][pos] -= STEP
            numeric[pos] = (_scalar(fn, plus, weights) - _scalar(fn, minus, weights)) / (2 * STEP)
        np.testing.assert_allclose(arr(leaves[i].grad), numeric, rtol=1e-5, atol=1e-6,
                                   err_msg="%s, input %d" % (name, i))
