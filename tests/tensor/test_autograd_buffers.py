"""Gradient buffers of operation results: made on first use, yet indistinguishable from ones made at birth."""
import copy
import pickle

import numpy as np
import pytest

from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor

MASK = QTensor(np.array([[1.0, 0.0, 1.0], [0.0, 1.0, 0.0]]))
# every kind of recorded result: arithmetic, other functions of two inputs, functions of one
OPS = [T.add, T.sub, T.mul, T.divide, T.maximum, T.power, lambda a, b: T.where(MASK, a, b),
       lambda a, b: T.exp(a), lambda a, b: T.reshape(T.transpose(a, [1, 0]), (2, 3)),
       lambda a, b: T.select(T.stack([a, b], 0), ["0"])]


def arr(t):
    return np.array(t.data)


def leaf(values, requires_grad=True):
    return QTensor(np.array(values, dtype=float), requires_grad=requires_grad)


@pytest.fixture(params=OPS, ids=["add", "sub", "mul", "divide", "maximum", "power", "where", "exp",
                                  "transpose-reshape", "stack-select"])
def result(request):
    a = leaf([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    b = leaf([[2.0, -1.0, 0.5], [3.0, 7.0, -2.0]], requires_grad=False)
    return request.param(a, b)


def test_result_buffer_reads_like_a_constructed_one(result):
    assert "grad" not in vars(result)  # no buffer until the first read
    grad = result.grad
    assert type(grad) is QTensor
    assert arr(grad).shape == (2, 3) and not arr(grad).any()
    assert grad.requires_grad is False and grad.nodes == [] and grad.device == 0
    assert grad.grad is None and grad.is_bool is False
    assert result.grad is grad  # made once, then kept
    assert grad.data is not result.data
    assert set(vars(result)) == {"data", "requires_grad", "nodes", "grad", "device", "is_bool"}


def test_flag_switched_off_keeps_buffer_and_zero_grad_refuses(result):
    result.requires_grad = False
    assert arr(result.grad).shape == (2, 3)
    with pytest.raises(ValueError, match="requires_grad == False "):
        result.zero_grad()


def test_zero_grad_before_and_after_a_pass(result):
    result.zero_grad()
    grad = result.grad
    assert not arr(grad).any()
    result.backward()
    assert (arr(grad) == 1).all()
    result.zero_grad()
    assert result.grad is grad and not arr(grad).any()


@pytest.mark.parametrize("change", [
    lambda t: t.reshape_([3, 2]),
    lambda t: t.reshape_([6]),
    lambda t: t.transpose_(),
    lambda t: t.transpose_([1, 0]),
])
def test_buffer_takes_the_new_shape_of_an_in_place_shape_change(result, change):
    # uses made after the change send gradients of the new shape, and the pass brings them back to the old one
    change(result)
    assert arr(result.grad).shape == tuple(result.shape)
    try:
        T.sums(result * 2.0).backward()
    except RuntimeError as e:
        assert "changed in place" in str(e)  # the result's own gradient reads its changed core (exp, maximum)
        return
    assert arr(result.grad).shape == tuple(result.shape) and (arr(result.grad) == 2.0).all()


def test_copies_share_the_buffer_and_pickles_carry_it():
    a = leaf([1.0, 2.0])
    y = T.add(a, a)
    c = copy.copy(y)
    assert c.grad is y.grad
    d = copy.deepcopy(y)
    assert d.grad is not y.grad and arr(d.grad).shape == (2,)
    back = pickle.loads(pickle.dumps(y))
    assert arr(back.grad).shape == (2,) and not arr(back.grad).any()


def test_no_grad_results_have_none():
    a = leaf([1.0, 2.0])
    QTensor.NO_GRAD = True
    try:
        y = T.mul(a, a)
    finally:
        QTensor.NO_GRAD = False
    assert y.requires_grad is False and y.grad is None and len(y.nodes) == 2


def test_intermediates_hold_their_gradients_after_passes():
    a, b = leaf([1.0, 2.0, 3.0]), leaf([4.0, -5.0, 6.0])
    p = T.mul(a, b)
    q = T.sub(p, b)
    y = T.divide(q, a)
    y.backward()
    np.testing.assert_allclose(arr(q.grad), 1 / arr(a))
    np.testing.assert_allclose(arr(p.grad), 1 / arr(a))
    np.testing.assert_allclose(arr(b.grad), arr(a) / arr(a) - 1 / arr(a))
    y.backward()
    np.testing.assert_allclose(arr(p.grad), 2 / arr(a))


def test_missing_grad_still_fails_plainly():
    with pytest.raises(AttributeError, match="'QTensor' object has no attribute 'grad'"):
        QTensor.grad
    bare = QTensor.__new__(QTensor)
    with pytest.raises(AttributeError, match="'QTensor' object has no attribute 'grad'"):
        bare.grad
    with pytest.raises(AttributeError, match="no attribute 'gard'"):
        QTensor([1.0]).gard
