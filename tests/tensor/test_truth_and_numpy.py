"""The truth of a tensor, and how numpy's functions and an ndarray operand meet a tensor."""
import operator

import numpy as np
import pytest
import torch

from pytarvel.tensor import QTensor, tensor as T


def _early_stopping_saves(losses, best):
    saved = []
    for value in losses:
        loss = QTensor([value])
        if loss < best:
            best = loss.item()
            saved.append(best)
    return saved


p, q = QTensor([1.0], requires_grad=True), QTensor([1.0], requires_grad=True)


@pytest.mark.parametrize("make, truth", [
    (lambda: QTensor([0.0]), False),
    (lambda: QTensor([-2.5]), True),
    (lambda: QTensor([[0.0]]), False),
    (lambda: QTensor([[[3.0]]]), True),
    (lambda: QTensor([0.0, 7.0]).argmax(), True),          # an index tensor
    (lambda: T.sums(QTensor([1.0, -1.0], requires_grad=True)), False),   # a zero loss in the graph
    (lambda: QTensor([1.0]) > QTensor([5.0]), False),
    (lambda: QTensor([1.0]) < QTensor([5.0]), True),
    (lambda: QTensor([[2.0]]) == 2.0, True),
    (lambda: QTensor([2.0]) != 2.0, False),
    (lambda: T.sums(QTensor([0.05])) < 0.1, True),
    (lambda: T.sums(QTensor([0.5])) < 0.1, False),
    (lambda: _early_stopping_saves([0.5, 0.05, 0.9], 0.1) == [0.05], True),
    (lambda: max(QTensor([3.0, 2.0, 1.0])) == 3.0, True),
    (lambda: min(QTensor([3.0, 2.0, 1.0])) == 1.0, True),
    (lambda: p in [q, p], True),                             # identity: no truth test of `p == p`
    (lambda: p in [q], True),                                # equal values
    (lambda: p in [QTensor([2.0])], False),
], ids=["zero [1]", "non-zero [1]", "zero [1,1]", "non-zero [1,1,1]", "argmax", "zero loss",
        "greater false", "less true", "equal [1,1]", "not equal", "loss below", "loss above", "early stopping",
        "max", "min", "p in [q, p]", "p in [q] equal", "p in [other]"])
def test_a_one_element_tensor_is_true_when_non_zero(make, truth):
    assert bool(make()) is truth


@pytest.mark.parametrize("make, what", [
    (lambda: QTensor([1.0, 1.0]), "more than one element"),
    (lambda: QTensor([[0.0, 0.0]]) == 0.0, "more than one element"),
    (lambda: QTensor(np.zeros(0)), "no elements"),
    (lambda: QTensor(np.ones(3)) in [QTensor(np.zeros(3))], "more than one element"),
    (lambda: not QTensor(np.ones((2, 2)), requires_grad=True), "more than one element"),
], ids=["two values", "comparison of two", "no values", "membership of vectors", "not"])
def test_several_values_or_none_refuse_a_truth_test(make, what):
    with pytest.raises(ValueError, match="truth value of a QTensor with %s is ambiguous.*any\\(\\).*all\\(\\)" % what):
        bool(make())


def test_identity_and_hash_stay_those_of_the_object():
    t = QTensor([0.0, 1.0])
    assert t in [t] and t in {t} and {t: 1}[t] == 1 and hash(t) == id(t)


# ---------------------------------------------------------------------------
# numpy's functions: the values of a tensor without gradient, a TypeError for one with
# ---------------------------------------------------------------------------

VALUES = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 0.5]])

# each call is made on a tensor and on its values alike
NUMPY_FUNCTIONS = {
    "sum": np.sum,
    "sum axis": lambda a: np.sum(a, axis=0),
    "mean": np.mean,
    "max": np.max,
    "min": np.min,
    "std": np.std,
    "prod": np.prod,
    "exp": np.exp,
    "asarray": np.asarray,
    "array": np.array,
    "asarray float32": lambda a: np.asarray(a, dtype=np.float32),
    "dot": lambda a: np.dot(a, a.transpose()),
    "dot with ndarray": lambda a: np.dot(np.ones((4, 2)), a),
    "concatenate": lambda a: np.concatenate([a, a]),
    "transpose": np.transpose,
    "argmax": np.argmax,
    "add.reduce": np.add.reduce,
    "ndarray < tensor": lambda a: np.ones(3) < a,
    "ndarray += tensor": lambda a: _added_into(np.ones((2, 3)), a),
}


def _added_into(array, t):
    array += t
    return array


@pytest.mark.parametrize("name", NUMPY_FUNCTIONS)
def test_numpy_functions_see_the_values_of_a_tensor_without_gradient(name):
    call = NUMPY_FUNCTIONS[name]
    result, expected = call(QTensor(VALUES)), call(VALUES.copy())
    assert not isinstance(result, QTensor) and np.asarray(result).dtype == np.asarray(expected).dtype
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("name", NUMPY_FUNCTIONS)
def test_numpy_functions_refuse_a_tensor_that_requires_a_gradient(name):
    with pytest.raises(TypeError, match="requires a gradient.*to_numpy\\(\\)"):
        NUMPY_FUNCTIONS[name](QTensor(VALUES, requires_grad=True))


@pytest.mark.parametrize("requires_grad", [True, False], ids=["with gradient", "without"])
def test_numpy_s_shape_queries_read_any_tensor(requires_grad):
    t = QTensor(VALUES, requires_grad=requires_grad)
    assert (np.shape(t), np.ndim(t), np.size(t), np.size(t, 1)) == ((2, 3), 2, 6, 3)


@pytest.mark.parametrize("call", [
    lambda t: np.exp(VALUES, out=t),
    lambda t: np.sum(VALUES, axis=0, out=t),
], ids=["ufunc", "function"])
def test_numpy_does_not_write_into_a_tensor(call):
    t = QTensor(np.zeros(3))
    with pytest.raises(TypeError, match="does not write into a QTensor"):
        call(t)
    np.testing.assert_array_equal(t.to_numpy(), np.zeros(3))


# ---------------------------------------------------------------------------
# an ndarray on the left of + - * / ** : the tensor's operator, graph included
# ---------------------------------------------------------------------------

# each form, and torch's operation for it
OPERATORS = {
    "+": (operator.add, operator.add),
    "-": (operator.sub, operator.sub),
    "*": (operator.mul, operator.mul),
    "/": (operator.truediv, operator.truediv),
    "np.multiply": (np.multiply, operator.mul),
    "np.subtract": (np.subtract, operator.sub),
}

SHAPES = [((3,), (2, 3)), ((2, 3), (3,)), ((2, 3), (2, 3)), ((1,), (3,))]


@pytest.mark.parametrize("requires_grad", [True, False], ids=["with gradient", "without"])
@pytest.mark.parametrize("array_shape, tensor_shape", SHAPES, ids=[str(s) for s in SHAPES])
@pytest.mark.parametrize("op", OPERATORS)
def test_an_ndarray_on_the_left_gives_the_operator_of_the_tensor(op, array_shape, tensor_shape, requires_grad):
    rng = np.random.default_rng(7)
    array = rng.uniform(0.5, 2.0, array_shape)
    values = rng.uniform(0.5, 2.0, tensor_shape)
    t = QTensor(values, requires_grad=requires_grad)
    ours, torch_op = OPERATORS[op]
    result = ours(array, t)
    assert isinstance(result, QTensor) and result.requires_grad is requires_grad
    reference = torch.tensor(values, requires_grad=True)
    expected = torch_op(torch.tensor(array), reference)
    np.testing.assert_allclose(result.to_numpy(), expected.detach().numpy(), rtol=1e-12)
    if requires_grad:
        weights = rng.uniform(-1.0, 1.0, expected.shape)
        T.sums(result * weights).backward()
        (expected * torch.tensor(weights)).sum().backward()
        np.testing.assert_allclose(t.grad.to_numpy(), reference.grad.numpy(), rtol=1e-12)


def test_an_ndarray_times_a_tensor_keeps_the_graph():
    t = QTensor([1.0, 2.0, 3.0], requires_grad=True)
    T.sums(np.array([0.5, 1.0, 2.0]) * t).backward()
    np.testing.assert_array_equal(t.grad.to_numpy(), [0.5, 1.0, 2.0])


@pytest.mark.parametrize("call", [
    lambda t: np.float64(2) * t,
    lambda t: np.float64(2) - t,
    lambda t: t * np.ones(3),
    lambda t: t / np.full(3, 0.5),
    lambda t: np.ones(3) ** t,
], ids=["float64 *", "float64 -", "tensor * ndarray", "tensor / ndarray", "ndarray **"])
def test_numpy_scalars_and_an_ndarray_on_the_right_stay_tensor_operations(call):
    values = np.array([1.0, 2.0, 3.0])
    t = QTensor(values, requires_grad=True)
    result = call(t)
    assert isinstance(result, QTensor) and result.requires_grad
    np.testing.assert_allclose(result.to_numpy(), call(values), rtol=1e-15)
