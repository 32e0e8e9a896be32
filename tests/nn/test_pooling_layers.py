"""Pooling layers: sizes, gradients per call, flags and the abstract base."""
import numpy as np
import pytest

from pytarvel.nn.pooling import AvgPool1D, AvgPool2D, MaxPool1D, MaxPool2D, PoolingLayer
from pytarvel.tensor import tensor

from _conv_reference import pool2d

QTensor = tensor.QTensor


def np_(t):
    return np.array(t.data.getdata())


DOCUMENTED = [
    (lambda: MaxPool1D([2], [2], "same"), (1, 5, 5), [1, 5, 3]),
    (lambda: AvgPool1D([2], [2], "same"), (1, 5, 5), [1, 5, 3]),
    (lambda: MaxPool2D([2, 2], [2, 2], "same"), (1, 1, 5, 5), [1, 1, 3, 3]),
    (lambda: AvgPool2D([2, 2], [2, 2], "same"), (1, 1, 5, 5), [1, 1, 3, 3]),
    (lambda: MaxPool2D([2, 2], [2, 2]), (1, 1, 5, 5), [1, 1, 2, 2]),
    (lambda: AvgPool1D([3], [2], "none"), (1, 2, 7), [1, 2, 3]),
]


@pytest.mark.parametrize("build,xshape,out", DOCUMENTED)
def test_documented_sizes_and_values(build, xshape, out):
    layer = build()
    x = np.random.default_rng(0).standard_normal(xshape)
    y = layer(QTensor(x))
    assert y.shape == out and not y.requires_grad and y.nodes == []
    kind = "max" if isinstance(layer, (MaxPool1D, MaxPool2D)) else "avg"
    pad = "valid" if layer.padding == "none" else layer.padding
    x4 = x if x.ndim == 4 else x[..., None]
    k = list(layer.kernel) + [1] * (4 - x.ndim)
    s = list(layer.stride) + [1] * (4 - x.ndim)
    np.testing.assert_allclose(np_(y), pool2d(x4, k, s, pad, kind).reshape(out))


def test_settings_and_empty_state():
    layer = MaxPool1D([2], [2], name="pool")
    assert (layer.padding, layer.name, layer.pool_func.name) == ("valid", "", "pool")
    assert layer.state_dict() == {} or len(layer.state_dict()) == 0
    with pytest.raises(TypeError):
        PoolingLayer([2], [2])


@pytest.mark.parametrize("layer_cls", [MaxPool2D, AvgPool2D])
def test_one_layer_two_shapes_then_backward(layer_cls):
    # Each result goes back through the geometry of its own call.
    layer = layer_cls([2, 2], [2, 2])
    a = QTensor(np.arange(16.0).reshape(1, 1, 4, 4), requires_grad=True)
    b = QTensor(np.arange(36.0).reshape(1, 1, 6, 6), requires_grad=True)
    ya, yb = layer(a), layer(b)
    ya.backward()
    yb.backward()
    ga, gb = np_(a.grad), np_(b.grad)
    if layer_cls is MaxPool2D:
        assert ga.sum() == 4 and ga[0, 0, 1, 1] == 1 and ga[0, 0, 3, 3] == 1
        assert gb.sum() == 9 and gb[0, 0, 5, 5] == 1
    else:
        np.testing.assert_allclose(ga, np.full((1, 1, 4, 4), 0.25))
        np.testing.assert_allclose(gb, np.full((1, 1, 6, 6), 0.25))


def test_no_grad_keeps_the_node():
    QTensor.NO_GRAD = True
    try:
        y = AvgPool2D([2, 2], [2, 2])(QTensor(np.ones((1, 1, 2, 2)), requires_grad=True))
    finally:
        QTensor.NO_GRAD = False
    assert not y.requires_grad and len(y.nodes) == 1


def test_operator_errors_reach_the_caller():
    with pytest.raises(ValueError):
        MaxPool2D([2, 2], [2, 2])(QTensor(np.ones((1, 4, 4))))
    with pytest.raises(ValueError):
        AvgPool1D([2], [2], "full")
