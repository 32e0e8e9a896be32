"""The Embedding layer: lookup, summed gradients, graph recording and argument checks."""
import numpy as np
import pytest

from pytarvel.tensor import QTensor
from pytarvel.nn.embedding import Embedding
from pytarvel.utils.initializer import ones


def arr(q):
    return q.data.getdata()


def test_documented_example_shape_node_and_state():
    layer = Embedding(300, 3)
    assert list(layer.state_dict().keys()) == ["weights"]
    x = QTensor(np.arange(1, 151).reshape(2, 3, 5, 5))
    y = layer(x)
    assert y.shape == [2, 3, 5, 5, 3]
    np.testing.assert_array_equal(arr(y), arr(layer.weights)[np.arange(1, 151).reshape(2, 3, 5, 5)])
    assert [n.name for n in y.nodes] == ["embed grad w shape [300, 3]x shape [2, 3, 5, 5]"]
    assert y.nodes[0].tensor is layer.weights


def test_repeated_indices_sum_their_gradients():
    layer = Embedding(5, 2, weight_initializer=ones)
    y = layer(QTensor(np.array([[1, 3], [1, 1]])))
    y.backward()
    np.testing.assert_array_equal(arr(layer.weights.grad), [[0, 0], [3, 3], [0, 0], [1, 1], [0, 0]])


@pytest.mark.parametrize("x_rg, w_rg, flag, n_nodes", [
    (True, True, True, 1),
    (True, False, True, 0),
    (False, False, False, 0),
    (False, True, True, 1),
])
def test_flags_and_nodes(x_rg, w_rg, flag, n_nodes):
    layer = Embedding(4, 2)
    layer.weights.requires_grad = w_rg
    x = QTensor(np.array([0.0, 3.0]), requires_grad=x_rg)
    y = layer(x)
    assert y.requires_grad is flag and len(y.nodes) == n_nodes
    if x_rg:
        before = arr(x.grad).copy()
        y.backward()
        np.testing.assert_array_equal(arr(x.grad), before)


def test_no_grad_is_ignored():
    layer = Embedding(4, 2)
    QTensor.NO_GRAD = True
    try:
        y = layer(QTensor(np.array([1.0])))
    finally:
        QTensor.NO_GRAD = False
    assert y.requires_grad is True and len(y.nodes) == 1


def test_default_initialiser_is_xavier_normal():
    np.random.seed(5)
    w = arr(Embedding(400, 100).weights)
    assert abs(w.std() - np.sqrt(2 / 500)) < 0.005 and abs(w.mean()) < 0.005


@pytest.mark.parametrize("call, exc, message", [
    (lambda: Embedding(4, 2, name=1), TypeError, "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda: Embedding(4), TypeError, None),
    (lambda: Embedding(4, 2, ones, "", 1), TypeError, None),
    (lambda: Embedding(4, 2)(QTensor(np.array([4.0]))), IndexError, None),
    (lambda: Embedding(4, 2)(QTensor(np.array([0.5]))), ValueError, None),
    (lambda: Embedding(4, 2)(QTensor(np.array([-1]))), IndexError, None),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as err:
        call()
    if message is not None:
        assert str(err.value) == message
    assert Embedding(4, 2, name=None)._embed.name is None
