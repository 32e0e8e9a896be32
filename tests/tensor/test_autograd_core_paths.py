"""The core calls the engine leans on (the methods with hand-written entry points) keep their forms and
errors, and the buffers the engine fills stay separate, zero-started ones."""
import numpy as np
import pytest

from pytarvel._core import Tensor as CoreTensor
from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor

A = [[1.0, -2.0, 3.0], [0.5, 4.0, -1.5]]
B = [[2.0, 1.0, -0.5], [3.0, -7.0, 2.0]]


def core(values):
    return CoreTensor(np.array(values, dtype=float))


def arr(t):
    return np.array(t.data if isinstance(t, QTensor) else t)


@pytest.mark.parametrize("name, fn", [("add", np.add), ("sub", np.subtract), ("mult", np.multiply),
                                      ("div", np.divide)])
def test_binary_methods_take_every_operand_form(name, fn):
    a, b = core(A), core(B)
    want = fn(np.array(A), np.array(B))
    for result in (getattr(a, name)(b), getattr(a, name)(o=b), getattr(CoreTensor, name)(a, b),
                   getattr(a, name)(np.array(B))):
        assert type(result) is CoreTensor and result is not a
        np.testing.assert_allclose(arr(result), want)
    np.testing.assert_allclose(arr(getattr(a, name)(2.0)), fn(np.array(A), 2.0))
    np.testing.assert_allclose(arr(getattr(a, name)(2)), fn(np.array(A), 2))
    np.testing.assert_array_equal(arr(a), A)  # operands untouched


@pytest.mark.parametrize("name", ["add", "sub", "mult", "div", "add_"])
def test_argument_errors_are_python_exceptions(name):
    a = core(A)
    method = getattr(a, name)
    for call in (lambda: method(), lambda: method(core(B), core(B)), lambda: method(x=core(B)),
                 lambda: method(core(B), o=core(B))):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError):
        method("text")
    with pytest.raises(TypeError):
        method(None)
    with pytest.raises(ValueError):
        method(core([1.0, 2.0]))
    with pytest.raises(TypeError):
        getattr(CoreTensor, name)([1.0], core(B))  # the receiver must be a core Tensor
    np.testing.assert_array_equal(arr(a), A)


def test_add_in_place_and_the_fresh_copies():
    a = core(A)
    assert a.add_(core(B)) is None and a.add_(o=1.0) is None
    np.testing.assert_allclose(arr(a), np.array(A) + np.array(B) + 1.0)
    a.add_(core([10.0]))  # one element: taken as a number
    np.testing.assert_allclose(arr(a), np.array(A) + np.array(B) + 11.0)
    for made in (a.zeros_like(), CoreTensor.zeros_like(a), a.clone()):
        assert type(made) is CoreTensor and made is not a and made.shape == [2, 3]
    z, c = a.zeros_like(), a.clone()
    c.add_(1.0)
    assert not arr(z).any()
    np.testing.assert_allclose(arr(c), arr(a) + 1.0)
    for method in (a.zeros_like, a.clone):
        with pytest.raises(TypeError):
            method(1)


def test_shape_is_a_new_read_only_list():
    a = core(np.zeros((2, 3, 1)))
    s = a.shape
    assert s == [2, 3, 1] and type(s) is list and s is not a.shape
    s.append(9)
    assert a.shape == [2, 3, 1]
    assert CoreTensor(np.float64(2.0)).shape == [1] and core([]).shape == [0]
    with pytest.raises(AttributeError):
        a.shape = [6]


def leaf(values):
    return QTensor(np.array(values, dtype=float), requires_grad=True)


def test_chain_of_sums_gives_every_intermediate_a_buffer_of_its_own():
    # add passes the incoming gradient object itself to both inputs; the buffers must not share it.
    a, b, c = leaf(A), leaf(B), leaf(A)
    p = T.add(a, b)
    q = T.add(p, c)
    y = T.add(q, a)
    y.backward()
    grads = [t.grad for t in (y, q, p, a, b, c)]
    assert len({id(g.data) for g in grads}) == len(grads)
    for t, want in ((q, 1.0), (p, 1.0), (a, 2.0), (b, 1.0), (c, 1.0)):
        assert type(t.grad) is QTensor and t.grad.requires_grad is False and t.grad.nodes == []
        np.testing.assert_array_equal(arr(t.grad), np.full((2, 3), want))
    q.grad.data.fill_(5.0)
    np.testing.assert_array_equal(arr(p.grad), np.ones((2, 3)))
    y.backward()  # the second pass adds into the same buffers
    assert all(t.grad is g for t, g in zip((y, q, p, a, b, c), grads))
    np.testing.assert_array_equal(arr(p.grad), np.full((2, 3), 2.0))
    np.testing.assert_array_equal(arr(q.grad), np.full((2, 3), 6.0))


def test_first_contribution_rules_match_a_zero_buffer():
    a = leaf(A)
    p = T.mul(a, QTensor(np.ones((2, 3))))
    y = T.mul(p, QTensor(np.ones((2, 3))))
    y.nodes[0].df = lambda g: CoreTensor(np.full((2, 3), -0.0))
    y.backward()
    assert not np.signbit(arr(p.grad)).any()
    np.testing.assert_array_equal(arr(a.grad), np.zeros((2, 3)))
    a2 = leaf(A)
    p2 = T.mul(a2, QTensor(np.ones((2, 3))))
    y2 = T.mul(p2, QTensor(np.ones((2, 3))))
    y2.nodes[0].df = lambda g: CoreTensor(np.array([3.0]))  # one element fills the buffer, as add_ does
    y2.backward()
    np.testing.assert_array_equal(arr(p2.grad), np.full((2, 3), 3.0))
    np.testing.assert_array_equal(arr(a2.grad), np.full((2, 3), 3.0))


def test_refused_first_contribution_leaves_a_zero_buffer():
    a = leaf(A)
    p = T.mul(a, QTensor(np.ones((2, 3))))
    y = T.mul(p, QTensor(np.ones((2, 3))))
    y.nodes[0].df = lambda g: CoreTensor(np.ones(4))
    with pytest.raises(ValueError, match="add_"):
        y.backward()
    assert arr(p.grad).shape == (2, 3) and not arr(p.grad).any()
    assert not arr(a.grad).any()
