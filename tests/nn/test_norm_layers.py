"""BatchNorm1d/2d and LayerNorm1d/2d/Nd layers."""
import numpy as np
import pytest

from pytarvel.nn.stramel import LayerNorm1d, LayerNorm2d, LayerNormNd
from pytarvel.nn.tessane import BatchNorm1d, BatchNorm2d
from pytarvel.tensor import tensor

QTensor = tensor.QTensor


def np_(t):
    return np.array(t.data.getdata())


def bn_numpy(x, eps=1e-5):
    axes = (0,) + tuple(range(2, x.ndim))
    return (x - x.mean(axis=axes, keepdims=True)) / np.sqrt(x.var(axis=axes, keepdims=True) + eps)


@pytest.mark.parametrize("layer_cls,shape", [(BatchNorm2d, (4, 3, 5, 2)), (BatchNorm1d, (6, 3))])
def test_batchnorm_training_then_eval(layer_cls, shape):
    rng = np.random.default_rng(0)
    layer = layer_cls(3, momentum=0.2)
    assert layer.train_mode
    assert list(layer.state_dict()) == ["beta", "gamma", "global_mean", "global_variance"]
    assert [p is q for p, q in zip(layer.parameters(), [layer.beta, layer.gamma])] == [True, True]
    mean_buf, var_buf = layer.global_mean, layer.global_variance
    x = rng.standard_normal(shape) * 3 + 2
    np.testing.assert_allclose(np_(layer(QTensor(x))), bn_numpy(x), rtol=1e-10, atol=1e-12)
    axes = (0,) + tuple(range(2, x.ndim))
    n = x.size // 3
    np.testing.assert_allclose(np_(mean_buf), 0.2 * x.mean(axis=axes))
    np.testing.assert_allclose(np_(var_buf), 0.8 + 0.2 * x.var(axis=axes) * n / (n - 1))
    assert layer.global_mean is mean_buf  # updated in place

    layer.eval()
    m, v = np_(mean_buf).copy(), np_(var_buf).copy()
    x2 = rng.standard_normal(shape)
    s = (1, 3) + (1,) * (x.ndim - 2)
    np.testing.assert_allclose(np_(layer(QTensor(x2))), (x2 - m.reshape(s)) / np.sqrt(v.reshape(s) + 1e-5), rtol=1e-10)
    np.testing.assert_array_equal(np_(mean_buf), m)
    layer.train()
    layer(QTensor(x2))
    assert not np.array_equal(np_(mean_buf), m)


def test_batchnorm_backward_of_first_call_uses_first_call_statistics():
    rng = np.random.default_rng(1)
    layer = BatchNorm2d(2)
    x1 = QTensor(rng.standard_normal((3, 2, 2, 2)), requires_grad=True)
    y1 = layer(x1)
    layer(QTensor(rng.standard_normal((3, 2, 2, 2)) * 10 + 5))
    y1.backward()  # ones: gradient of sum(y) w.r.t. x is 0 with the first call's statistics
    np.testing.assert_allclose(np_(x1.grad), np.zeros((3, 2, 2, 2)), atol=1e-10)
    np.testing.assert_allclose(np_(layer.beta.grad), [12.0, 12.0])
    np.testing.assert_allclose(np_(layer.gamma.grad), [0.0, 0.0], atol=1e-10)


def test_batchnorm_nodes_and_flags():
    layer = BatchNorm2d(4)
    x = QTensor(np.random.default_rng(2).standard_normal((2, 4, 3, 3)), requires_grad=True)
    y = layer(x)
    assert [n.name for n in y.nodes] == ["bn2d gamma grad [4]", "bn2d beta grad [4]", "bn2d x grad [2, 4, 3, 3]"]
    assert [n.name for n in BatchNorm1d(4)(QTensor(np.ones((2, 4)), requires_grad=True)).nodes] == ["", "", ""]
    layer.gamma.requires_grad = False
    y = layer(QTensor(np.ones((2, 4, 3, 3))))
    assert not y.requires_grad and [n.tensor for n in y.nodes] == [layer.beta]


def test_batchnorm_arguments():
    layer = BatchNorm2d(3, 1, 0)
    assert (layer.momentum, layer.epsilon) == (1.0, 0.0) and type(layer.momentum) is float
    with pytest.raises(TypeError):
        BatchNorm2d(3, "0.1")
    calls = []

    def init(shape):
        calls.append(shape)
        return QTensor(np.ones(shape)).data

    BatchNorm1d(5, gamma_initializer=init)
    assert calls == [5]


def ln_numpy(x, block_ndim, eps=1e-5):
    axes = tuple(range(x.ndim - block_ndim, x.ndim))
    return (x - x.mean(axis=axes, keepdims=True)) / np.sqrt(x.var(axis=axes, keepdims=True) + eps)


LN_CASES = [
    (lambda: LayerNorm1d(4), (3, 4), 1),
    (lambda: LayerNorm1d([4]), (3, 4), 1),
    (lambda: LayerNorm2d([8]), (2, 2, 4, 1), 3),
    (lambda: LayerNormNd([2, 2]), (2, 2, 2, 2), 2),
    (lambda: LayerNormNd([2, 3, 4]), (2, 2, 3, 4), 3),
]


@pytest.mark.parametrize("build,shape,block", LN_CASES)
def test_layernorm_matches_numpy_and_trains(build, shape, block):
    rng = np.random.default_rng(3)
    layer = build()
    assert list(layer.state_dict()) == ["beta", "gamma"] and layer.epsilon == 1e-5
    x = QTensor(rng.standard_normal(shape) * 2 + 1, requires_grad=True)
    y = layer(x)
    np.testing.assert_allclose(np_(y), ln_numpy(np_(x), block), rtol=1e-10, atol=1e-12)
    assert [n.tensor for n in y.nodes] == [layer.gamma, layer.beta, x]
    y.backward()
    np.testing.assert_allclose(np_(layer.beta.grad).reshape(-1), np.full(layer.beta.size, x.size / layer.beta.size))
    np.testing.assert_allclose(np_(x.grad), np.zeros(shape), atol=1e-9)


def test_layernorm_nd_shape_check():
    layer = LayerNormNd([3, 5])
    with pytest.raises(ValueError) as info:
        layer(QTensor(np.ones((2, 4, 6))))
    assert str(info.value) == ("Given normalized_shape is [3, 5], expected input with shape [*, 3, 5], "
                               "but got input shape [2, 4, 6]")
    assert layer.begin_norm_axis == 1
    layer = LayerNormNd([2, 3, 4])
    with pytest.raises(ValueError):
        layer(QTensor(np.ones((3, 4))))
    assert layer.begin_norm_axis == -1
    with pytest.raises(TypeError) as info:
        LayerNormNd((3, 5))
    assert str(info.value).endswith("got tuple)")


def test_layernorm_flags_and_affine_false():
    layer = LayerNorm1d(4, affine=False, epsilon=1)
    assert layer.epsilon == 1.0 and type(layer.epsilon) is float
    y = layer(QTensor(np.arange(8.0).reshape(2, 4)))
    assert y.requires_grad and [n.tensor for n in y.nodes] == [layer.gamma, layer.beta]
    layer.gamma.requires_grad = False
    y = layer(QTensor(np.ones((2, 4))))
    assert not y.requires_grad and [n.tensor for n in y.nodes] == [layer.beta]
