"""Conv1D, Conv2D and ConvT2D layers: construction, graph wiring, gradients and documented sizes."""
import math

import numpy as np
import pytest

from pytarvel.nn.conv import Conv1D, Conv2D, ConvT2D
from pytarvel.tensor import tensor
from pytarvel.utils.initializer import ones

from _conv_reference import conv2d, convt2d

QTensor = tensor.QTensor


def np_(t):
    return np.array(t.data.getdata())


CONSTRUCTION = [
    # build, weight shape, bias bound, operator settings
    (lambda: Conv2D(3, 6, (3, 3)), [6, 3, 3, 3], 1 / math.sqrt(54)),
    (lambda: Conv2D(4, 6, (3, 3), group=2), [6, 2, 3, 3], 1 / math.sqrt(54)),
    (lambda: Conv1D(3, 2, 3, padding=1), [2, 3, 3, 1], 1 / math.sqrt(6)),
    (lambda: ConvT2D(3, 2, [3, 3]), [3, 2, 3, 3], 1 / math.sqrt(27)),
    (lambda: ConvT2D(4, 6, (3, 3), group=2), [4, 3, 3, 3], 1 / 6),
]


@pytest.mark.parametrize("build,wshape,bound", CONSTRUCTION)
def test_default_parameters(build, wshape, bound):
    layer = build()
    assert layer.weights.shape == wshape
    assert list(layer.state_dict().keys()) == ["weights", "bias"]
    b = np_(layer.bias)
    assert b.ndim == 1
    assert np.all(np.abs(b) <= bound) and np.any(b != 0)
    fan_in = np.prod(wshape[1:])
    assert np.all(np.abs(np_(layer.weights)) <= 1 / math.sqrt(fan_in) + 1e-12)


def test_conv1d_padding_forms():
    assert Conv1D(3, 2, 3, padding=1)._padding == [1]
    assert Conv1D(3, 2, 3, 2, "same")._padding == "same"


BAD_ARGUMENTS = [
    (lambda: Conv2D(3, 6, 3), TypeError, "Argument 'kernel_size' has incorrect type (expected tuple, got int)"),
    (lambda: Conv2D(3, 6, (3, 3), stride=[2, 2]), TypeError,
     "Argument 'stride' has incorrect type (expected tuple, got list)"),
    (lambda: Conv2D(4, 6, (3, 3), group=4), ValueError, "in_channels and out_channels must both be divisible by groups"),
    (lambda: Conv1D(4, 6, 3, group=4), ValueError, "in_channels and out_channels must both be divisible by groups"),
    (lambda: ConvT2D(3, 4, (3, 3), group=2), ValueError, "input_channels must be divisible by group"),
    (lambda: ConvT2D(4, 6, (3, 3), group=4), ValueError, "output_channels must be divisible by group"),
    (lambda: ConvT2D(3, 2, (3, 3), dilation_rate=[1, 1]), TypeError,
     "Argument 'dilation_rate' has incorrect type (expected tuple, got list)"),
]


@pytest.mark.parametrize("build,exc,text", BAD_ARGUMENTS)
def test_bad_arguments(build, exc, text):
    with pytest.raises(exc) as info:
        build()
    assert str(info.value) == text


@pytest.mark.parametrize("layer_cls", [Conv2D, ConvT2D])
@pytest.mark.parametrize("use_bias", [False, 0, []])
def test_falsy_use_bias_means_no_bias(layer_cls, use_bias):
    layer = layer_cls(2, 2, (3, 3), use_bias=use_bias)
    assert "bias" not in layer._parameters and list(layer.state_dict()) == ["weights"]
    y = layer(QTensor(np.ones((1, 2, 5, 5)), requires_grad=True))
    assert len(y.nodes) == 2


def test_truthy_use_bias_other_than_true_builds_a_bias():
    layer = ConvT2D(2, 2, (3, 3), use_bias=1)
    assert list(layer.state_dict()) == ["weights", "bias"]
    assert len(layer(QTensor(np.ones((1, 2, 3, 3)))).nodes) == 2


LAYER_CASES = [
    # build, input shape, reference
    (lambda: Conv2D(3, 4, (3, 3), (2, 2), "same"), (2, 3, 5, 6),
     lambda x, w, b: conv2d(x, w, b, (2, 2), "same")),
    (lambda: Conv2D(4, 2, (3, 3), (1, 1), (1, 1), dilation_rate=(2, 2), group=2), (1, 4, 7, 7),
     lambda x, w, b: conv2d(x, w, b, 1, (1, 1), 2, 2)),
    (lambda: Conv1D(2, 3, 3, 2, "same"), (2, 2, 9),
     lambda x, w, b: conv2d(x[..., None], w, b, (2, 1), "same")[..., 0]),
    (lambda: ConvT2D(3, 2, [3, 3]), (1, 3, 5, 5), lambda x, w, b: convt2d(x, w, b)),
    (lambda: ConvT2D(2, 4, [4, 4], [2, 2], "same", group=2), (2, 2, 3, 3),
     lambda x, w, b: convt2d(x, w, b, 2, "same", 1, 2)),
]


@pytest.mark.parametrize("build,xshape,ref", LAYER_CASES)
def test_forward_and_backward_through_the_graph(build, xshape, ref):
    rng = np.random.default_rng(0)
    layer = build()
    x = QTensor(rng.standard_normal(xshape), requires_grad=True)
    y = layer(x)
    w, b = np_(layer.weights), np_(layer.bias)
    np.testing.assert_allclose(np_(y), ref(np_(x), w, b), rtol=1e-12, atol=1e-12)
    assert [n.tensor for n in y.nodes] == [layer.weights, layer.bias, x]
    y.backward()  # seeds ones
    eps = 1e-6

    def loss_w(i, delta):
        w2 = w.copy().reshape(-1)
        w2[i] += delta
        return ref(np_(x), w2.reshape(w.shape), b).sum()

    gw = np.array([(loss_w(i, eps) - loss_w(i, -eps)) / (2 * eps) for i in range(w.size)]).reshape(w.shape)
    np.testing.assert_allclose(np_(layer.weights.grad), gw, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(np_(layer.bias.grad), np.full(b.shape, np.prod(y.shape) / y.shape[1]))
    assert np_(x.grad).shape == xshape


def test_documented_transposed_size():
    y = ConvT2D(3, 2, [3, 3], kernel_initializer=ones, bias_initializer=ones)(QTensor(np.ones((1, 3, 5, 5))))
    assert y.shape == [1, 2, 7, 7] and y.device == 0
    assert np_(y)[0, 0, 3, 3] == 28.0  # 3 channels x 9 taps + bias


def test_node_names_and_gradient_flags(no_grad):
    layer = Conv2D(3, 6, (3, 3))
    x = QTensor(np.ones((1, 3, 4, 4)), requires_grad=True)
    y = layer(x)
    assert not y.requires_grad
    assert [n.name for n in y.nodes] == ["conv2d weight grad [6, 3, 3, 3]", "conv2d bias grad [6]",
                                         "conv2d x grad [1, 3, 4, 4]"]
    c1 = Conv1D(3, 2, 3, use_bias=False)
    assert c1(QTensor(np.ones((1, 3, 5)))).nodes[0].name == "conv1d weights grad [2, 3, 3, 1]"


def test_flags_follow_input_and_weights_only():
    layer = Conv2D(2, 2, (1, 1))
    x = QTensor(np.ones((1, 2, 2, 2)))
    y = layer(x)
    assert y.requires_grad and [n.tensor for n in y.nodes] == [layer.weights, layer.bias]
    layer.weights.requires_grad = False
    y = layer(x)
    assert not y.requires_grad and [n.tensor for n in y.nodes] == [layer.bias]


def test_callbacks_use_the_weights_of_their_forward_pass():
    layer = Conv2D(1, 1, (1, 1), use_bias=False, kernel_initializer=ones)
    x = QTensor(np.ones((1, 1, 2, 2)), requires_grad=True)
    y = layer(x)
    layer.weights.data = QTensor(np.full((1, 1, 1, 1), 3.0)).data  # a new tensor: the node keeps the old one
    y.backward()
    np.testing.assert_allclose(np_(x.grad), np.full((1, 1, 2, 2), 1.0))
    y = layer(x)
    layer.weights.data.fill_(5.0)  # the forward's own tensor changed in place
    with pytest.raises(RuntimeError, match="Conv2D"):
        y.backward()


def test_operator_errors_reach_the_caller():
    with pytest.raises(ValueError):
        Conv2D(3, 2, (3, 3))(QTensor(np.ones((1, 4, 5, 5))))
