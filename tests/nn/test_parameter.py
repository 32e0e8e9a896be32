import numpy as np
import pytest

import pytarvel.nn.module
from pytarvel.nn import Parameter
from pytarvel.tensor.tensor import QTensor
from pytarvel.utils import initializer
from pytarvel.utils.initializer import zeros, ones


@pytest.mark.parametrize("args, shape, values", [
    ((), [1, 1], None),
    (([4],), [4], None),
    (([4], zeros), [4], np.zeros(4)),
    (([2, 3], ones), [2, 3], np.ones((2, 3))),
    (((2, 3), initializer.quantum_uniform), [2, 3], None),
    (([2, 2], lambda s: np.full(s, 7.0)), [2, 2], np.full((2, 2), 7.0)),  # numpy result is converted
    (([3], lambda s: [1, 2, 3]), [3], np.array([1.0, 2.0, 3.0])),
])
def test_construction(args, shape, values):
    p = Parameter(*args)
    assert isinstance(p, QTensor)
    assert p.shape == shape
    assert p.requires_grad is True
    assert p.nodes == []
    assert p.device == 0
    np.testing.assert_array_equal(p.grad.to_numpy(), np.zeros(shape))
    if values is not None:
        np.testing.assert_array_equal(p.to_numpy(), values)


def test_default_draws_standard_normal_from_numpy():
    np.random.seed(11)
    expected = np.random.normal(size=(1, 1))
    np.random.seed(11)
    np.testing.assert_array_equal(Parameter().to_numpy(), expected)


def test_keywords_and_initialiser_errors():
    p = Parameter(initializer=ones, shape=[2])
    np.testing.assert_array_equal(p.to_numpy(), np.ones(2))
    with pytest.raises(ValueError, match="fewer than 2 dimensions"):
        Parameter([5], initializer.xavier_normal)
    with pytest.raises(TypeError):
        Parameter([1], zeros, 3)


def test_parameters_share_nothing():
    a, b = Parameter([2]), Parameter([2])
    assert a.nodes is not b.nodes
    assert a.grad is not b.grad and a.grad.data is not b.grad.data


def test_no_grad_switch_does_not_affect_construction():
    QTensor.NO_GRAD = True
    try:
        p = Parameter([3])
    finally:
        QTensor.NO_GRAD = False
    assert p.requires_grad is True
    np.testing.assert_array_equal(p.grad.to_numpy(), np.zeros(3))


def test_default_bound_at_import_and_same_class_everywhere():
    assert Parameter.__init__.__defaults__[1] is initializer.normal
    assert pytarvel.nn.module.Parameter is Parameter
    assert not isinstance(QTensor(np.ones(1), requires_grad=True), Parameter)
