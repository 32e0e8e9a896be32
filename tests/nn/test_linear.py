"""The Linear layer: construction, values, gradients, graph recording and argument checks."""
import math

import numpy as np
import pytest

from pytarvel import _core
from pytarvel.tensor import QTensor
from pytarvel.nn.linear import Linear
from pytarvel.utils.initializer import ones


def arr(q):
    return q.data.getdata()


def test_state_dict_keys_and_bias_presence():
    assert list(Linear(3, 2).state_dict().keys()) == ["weights", "bias"]
    layer = Linear(3, 2, use_bias=False)
    assert list(layer.state_dict().keys()) == ["weights"]
    with pytest.raises(AttributeError):
        layer.bias
    # Flags are tested for truth: numpy booleans and 1 work like True.
    for flag in (np.bool_(True), 1):
        assert list(Linear(3, 2, use_bias=flag).state_dict().keys()) == ["weights", "bias"]
    assert list(Linear(3, 2, use_bias=np.bool_(False)).state_dict().keys()) == ["weights"]


def test_default_initialisation_bounds():
    np.random.seed(0)
    layer = Linear(16, 4)
    b, w = arr(layer.bias), arr(layer.weights)
    assert w.shape == (16, 4) and b.shape == (4,)
    # Bias: 1/sqrt(input_channels); weights: he_uniform's 1/sqrt(fan_in), fan_in = output_channels.
    assert np.all(np.abs(b) <= 0.25) and np.any(b != 0)
    assert np.all(np.abs(w) <= 0.5) and np.abs(w).max() > 0.25
    wide = Linear(400, 2)
    assert np.all(np.abs(arr(wide.bias)) <= 0.05)


def test_given_initialisers_are_used_as_is():
    layer = Linear(7, 5, weight_initializer=ones, bias_initializer=ones)
    np.testing.assert_array_equal(arr(layer.weights), np.ones((7, 5)))
    np.testing.assert_array_equal(arr(layer.bias), np.ones(5))


@pytest.mark.parametrize("use_bias", [True, False])
def test_forward_equals_numpy_and_backward_reaches_every_tensor(use_bias):
    rng = np.random.default_rng(0)
    layer = Linear(7, 5, use_bias=use_bias)
    xv = rng.standard_normal((2, 3, 7))
    x = QTensor(xv, requires_grad=True)
    y = layer(x)
    w = arr(layer.weights)
    b = arr(layer.bias) if use_bias else 0
    assert y.shape == [2, 3, 5]
    np.testing.assert_allclose(arr(y), xv @ w + b, rtol=1e-12, atol=1e-12)
    y.backward()
    g = np.ones((2, 3, 5))
    np.testing.assert_allclose(arr(x.grad), g @ w.T, rtol=1e-12)
    np.testing.assert_allclose(arr(layer.weights.grad), np.einsum("abi,abo->io", xv, g), rtol=1e-12)
    if use_bias:
        np.testing.assert_allclose(arr(layer.bias.grad), np.full(5, 6.0))


@pytest.mark.parametrize("x_rg, w_rg, b_rg, use_bias, flag, names", [
    (True, True, True, True, True, ["w", "b", "x"]),
    (True, True, True, False, True, ["w", "x"]),
    (False, True, True, True, True, ["w", "b"]),
    (False, True, False, True, True, ["w"]),
    (True, False, False, True, True, ["x"]),
    (False, False, True, True, False, ["b"]),   # the bias alone leaves the flag false
    (False, False, False, True, False, []),
])
def test_graph_recording(x_rg, w_rg, b_rg, use_bias, flag, names):
    layer = Linear(7, 5, use_bias=use_bias)
    layer.weights.requires_grad = w_rg
    if use_bias:
        layer.bias.requires_grad = b_rg
    x = QTensor(np.ones((2, 3, 7)), requires_grad=x_rg)
    y = layer(x)
    assert y.requires_grad is flag
    assert [n.name for n in y.nodes] == [" linear %s grad [2, 3, 7]" % k for k in names]
    expected = {"w": layer.weights, "b": getattr(layer, "bias", None), "x": x}
    assert [n.tensor for n in y.nodes] == [expected[k] for k in names]


def test_no_grad_clears_the_flag_but_records_nodes(no_grad):
    layer = Linear(3, 2)
    y = layer(QTensor(np.ones((4, 3)), requires_grad=True))
    assert y.requires_grad is False
    assert len(y.nodes) == 3


def test_callbacks_use_the_weights_of_their_forward_pass():
    layer = Linear(3, 2, use_bias=False)
    x = QTensor(np.ones((1, 3)), requires_grad=True)
    y = layer(x)
    old_w = arr(layer.weights)
    layer.weights.data = _core.Tensor(np.arange(6.0).reshape(3, 2))  # a new tensor: the node keeps the old one
    y.backward()
    np.testing.assert_allclose(arr(x.grad), np.ones((1, 2)) @ old_w.T)
    y = layer(x)
    layer.weights.data.fill_(2.0)  # the forward's own tensor changed in place
    with pytest.raises(RuntimeError, match="Linear"):
        y.backward()


@pytest.mark.parametrize("weights_train", [False, True])
def test_each_node_refuses_only_for_what_its_gradient_reads(weights_train):
    """The input's gradient reads the weights, the weights' the input, the bias's neither."""
    layer = Linear(3, 2)
    layer.weights.requires_grad = weights_train
    a = QTensor(np.arange(6.0).reshape(2, 3), requires_grad=True)
    x = a * 1.0
    y = layer(x)
    w = arr(layer.weights)
    x[0] = QTensor(np.zeros(3))  # the input written after the call
    layer.bias.data.fill_(7.0)  # and the bias, whose values no gradient reads
    if weights_train:
        with pytest.raises(RuntimeError, match="Linear.*changed in place"):
            y.backward()
        return
    y.backward()
    np.testing.assert_allclose(arr(a.grad), np.ones((2, 2)) @ w.T)
    np.testing.assert_allclose(arr(layer.bias.grad), [2.0, 2.0])


def test_weights_stepped_before_the_backward_of_an_input_without_gradient_keep_their_gradient():
    layer = Linear(3, 2)
    x = QTensor(np.arange(6.0).reshape(2, 3))
    y = layer(x)
    layer.weights.data.add_(1.0)  # an optimiser's step: the weights' gradient reads only the input
    y.backward()
    np.testing.assert_allclose(arr(layer.weights.grad), arr(x).T @ np.ones((2, 2)))


def test_several_forwards_before_one_backward():
    layer = Linear(2, 2, weight_initializer=ones, bias_initializer=ones)
    a = QTensor(np.array([[1.0, 2.0]]), requires_grad=True)
    b = QTensor(np.array([[3.0, -1.0], [0.5, 0.5]]), requires_grad=True)
    ya, yb = layer(a), layer(b)
    ya.backward()
    yb.backward()
    np.testing.assert_allclose(arr(layer.weights.grad), [[1 + 3.5, 1 + 3.5], [2 - 0.5, 2 - 0.5]])
    np.testing.assert_allclose(arr(layer.bias.grad), [3, 3])
    np.testing.assert_allclose(arr(a.grad), [[2, 2]])


def test_argument_errors():
    with pytest.raises(TypeError) as err:
        Linear(3, 2, name=5)
    assert str(err.value) == "Argument 'name' has incorrect type (expected str, got int)"
    assert Linear(3, 2, name=None)._linear.name is None
    with pytest.raises(TypeError):
        Linear(3)
    with pytest.raises(TypeError):
        Linear(3, 2, None, None, True, "", 1)
    with pytest.raises(TypeError):
        Linear(3, 2).forward(QTensor(np.ones((1, 3))), 1)
    with pytest.raises(ZeroDivisionError):
        Linear(0, 2)
    with pytest.raises(ValueError):
        Linear(3, 2)(QTensor(np.ones((1, 4))))
