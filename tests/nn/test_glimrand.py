"""Glimrand spectral normalisation: parameters, power iteration, sigma and training."""
import numpy as np
import pytest

from pytarvel.nn.conv import Conv2D
from pytarvel.nn.glimrand import Glimrand, pytavrel_l2normalize
from pytarvel.nn.linear import Linear
from pytarvel.optim.sgd import SGD
from pytarvel.tensor import tensor

QTensor = tensor.QTensor


def np_(t):
    return np.array(t.data.getdata())


def test_parameters_of_a_wrapped_linear():
    layer = Linear(3, 2)
    sn = Glimrand(layer)
    assert list(layer._parameters) == ["bias", "weights_u", "weights_v", "weights_bar"]
    assert list(sn.state_dict()) == ["module.bias", "module.weights_u", "module.weights_v", "module.weights_bar"]
    assert layer.weights_u.shape == [3] and layer.weights_v.shape == [2] and layer.weights_bar.shape == [3, 2]
    for vec in (layer.weights_u, layer.weights_v):
        assert np.linalg.norm(np_(vec)) == pytest.approx(1.0)


def test_conv_weight_is_viewed_as_a_matrix():
    conv = Conv2D(4, 6, (3, 3), group=2)
    sn = Glimrand(conv)
    assert conv.weights_u.shape == [6] and conv.weights_v.shape == [18]
    y = sn(QTensor(np.ones((1, 4, 5, 5))))
    assert conv.weights.shape == [6, 2, 3, 3] and y.shape == [1, 6, 3, 3]


def test_forward_normalises_and_refreshes():
    layer = Linear(4, 3)
    sn = Glimrand(layer)
    x = QTensor(np.ones((2, 4)))
    sn(x)
    first = layer.weights
    u, v, bar = np_(layer.weights_u), np_(layer.weights_v), np_(layer.weights_bar)
    sigma = u @ bar @ v
    np.testing.assert_allclose(np_(first), bar / sigma)
    sn(x)
    assert layer.weights is not first
    assert layer.weights_u.shape == [4] and np.linalg.norm(np_(layer.weights_u)) == pytest.approx(1.0)


def test_power_iteration_runs_in_eval_mode():
    layer = Linear(4, 3)
    sn = Glimrand(layer)
    sn.eval()
    before = np_(layer.weights_u).copy()
    sn(QTensor(np.ones((2, 4))))
    assert not np.allclose(np_(layer.weights_u), before)


def test_rank_one_weight_gives_the_product_of_norms():
    rng = np.random.default_rng(1)
    a, b = rng.standard_normal(5), rng.standard_normal(3)
    layer = Linear(5, 3)
    layer.weights.data = QTensor(np.outer(a, b)).data
    sn = Glimrand(layer)
    sn(QTensor(np.ones((1, 5))))
    np.testing.assert_allclose(np_(layer.weights_bar) / np_(layer.weights), np.linalg.norm(a) * np.linalg.norm(b))


def test_zero_power_iterations_keep_u_and_v():
    layer = Linear(3, 2)
    sn = Glimrand(layer, power_iterations=0)
    u, v = np_(layer.weights_u).copy(), np_(layer.weights_v).copy()
    sn(QTensor(np.ones((1, 3))))
    np.testing.assert_array_equal(np_(layer.weights_u), u)
    np.testing.assert_allclose(np_(layer.weights), np_(layer.weights_bar) / (u @ np_(layer.weights_bar) @ v))


def test_training_reaches_the_stored_weight_only():
    rng = np.random.default_rng(2)
    layer = Linear(3, 2)
    sn = Glimrand(layer)
    opt = SGD(sn.parameters(), lr=0.5)
    bar0 = np_(layer.weights_bar).copy()
    opt.zero_grad()
    y = sn(QTensor(rng.standard_normal((4, 3))))
    y.backward()
    assert np.abs(np_(layer.weights_bar.grad)).sum() > 0
    np.testing.assert_array_equal(np_(layer.weights_u.grad), 0.0)
    u1 = np_(layer.weights_u).copy()
    opt._step()
    assert not np.allclose(np_(layer.weights_bar), bar0)
    np.testing.assert_array_equal(np_(layer.weights_u), u1)  # the step leaves the estimate alone


def test_errors():
    with pytest.raises(AttributeError):
        Glimrand(Linear(3, 2), name="kernel")
    layer = Linear(3, 2)
    layer.register_buffer("w_buf", QTensor(np.ones((3, 2))))
    with pytest.raises(KeyError):
        Glimrand(layer, name="w_buf")


@pytest.mark.parametrize("values,expect", [([0.0, 0.0], [0.0, 0.0]), ([3.0, 4.0], [0.6, 0.8])])
def test_l2normalize(values, expect):
    np.testing.assert_allclose(np_(pytavrel_l2normalize(QTensor(np.array(values)))), expect, atol=1e-12)
