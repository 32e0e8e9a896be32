"""The native activation and softmax operators against numpy formulas and finite differences."""
import numpy as np
import pytest

from pytarvel import _core

from _layers_reference import numeric_grad

T = _core.Tensor
tv = _core.tarvel


def _sigmoid(x):
    return 1 / (1 + np.exp(-x))


KINDS = [
    ("sigmoid", [], _sigmoid),
    ("softplus", [], lambda x: np.log1p(np.exp(x))),
    ("softsign", [], lambda x: x / (1 + np.abs(x))),
    ("hard_sigmoid", [], lambda x: np.clip(x / 6 + 0.5, 0, 1)),
    ("relu", [], lambda x: np.maximum(x, 0)),
    ("leaky_relu", [], lambda x: np.where(x >= 0, x, 0.01 * x)),
    ("leaky_relu", [0.2], lambda x: np.where(x >= 0, x, 0.2 * x)),
    ("elu", [], lambda x: np.where(x > 0, x, np.expm1(x))),
    ("elu", (2,), lambda x: np.where(x > 0, x, 2 * np.expm1(x))),
    ("tanh", [], np.tanh),
]


@pytest.mark.parametrize("kind, params, ref", KINDS)
def test_activation_value_and_gradient(kind, params, ref):
    rng = np.random.default_rng(3)
    x = rng.uniform(-4, 4, (3, 5))
    x[np.abs(x) < 1e-3] += 0.01
    x[np.abs(np.abs(x) - 3) < 1e-3] += 0.01
    op = tv._Activation(kind, params, "a")
    np.testing.assert_allclose(op._forward(T(x)).getdata(), ref(x), rtol=1e-12, atol=1e-14)
    g = rng.standard_normal(x.shape)
    y = op._forward(T(x))
    got = op._backward(T(g), y, T(x)).getdata()
    expected = numeric_grad(lambda: float((op._forward(T(x)).getdata() * g).sum()), x)
    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-7)


def _softmax(x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


@pytest.mark.parametrize("shape, axis", [((5,), 0), ((3, 4), -1), ((3, 4), 0), ((2, 3, 4), 1), ((2, 3, 4), -3),
                                         ((8, 64, 128), -1), ((64, 32, 64), 1)])
def test_softmax_value_and_gradient(shape, axis):
    rng = np.random.default_rng(4)
    x = rng.uniform(-3, 3, shape)
    op = tv._Softmax(axis, "softmax")
    y = op._forward(T(x))
    np.testing.assert_allclose(y.getdata(), _softmax(x, axis), rtol=1e-12, atol=1e-15)
    g = rng.standard_normal(shape)
    got = op._backward(T(g), y, T(x)).getdata()
    yn = _softmax(x, axis)
    np.testing.assert_allclose(got, yn * (g - (g * yn).sum(axis=axis, keepdims=True)), rtol=1e-10, atol=1e-14)
    if x.size <= 24:
        expected = numeric_grad(lambda: float((op._forward(T(x)).getdata() * g).sum()), x)
        np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("kind, params, ref", KINDS[::3])
def test_large_tensors_take_the_threaded_path(kind, params, ref):
    x = np.random.default_rng(9).uniform(-4, 4, (300, 300))
    op = tv._Activation(kind, params, "")
    np.testing.assert_allclose(op._forward(T(x)).getdata(), ref(x), rtol=1e-12, atol=1e-14)


def test_backward_uses_the_arguments_not_the_latest_forward():
    op = tv._Activation("tanh", [], "")
    x1, x2 = np.array([0.1, 0.2]), np.array([2.0, -1.0])
    y1 = op._forward(T(x1))
    op._forward(T(x2))
    g = np.ones(2)
    np.testing.assert_allclose(op._backward(T(g), y1, T(x1)).getdata(), 1 - np.tanh(x1) ** 2)


def test_settings_are_recorded():
    assert tv._Activation("leaky_relu", [], "x").alpha == 0.01
    assert tv._Activation("elu", [], None).name is None
    assert tv._Softmax(-1, "softmax").name == "softmax"


@pytest.mark.parametrize("call, exc", [
    (lambda: tv._Activation("swish", [], ""), ValueError),
    (lambda: tv._Activation(3, [], ""), TypeError),
    (lambda: tv._Activation("relu", [0.1], ""), ValueError),
    (lambda: tv._Activation("elu", [1.0, 2.0], ""), ValueError),
    (lambda: tv._Activation("elu", ["a"], ""), TypeError),
    (lambda: tv._Activation("elu", 1.0, ""), TypeError),
    (lambda: tv._Activation("relu", [], 1), TypeError),
    (lambda: tv._Activation("tanh", [], "")._backward(T(np.zeros(2)), T(np.zeros(2)), T(np.zeros(3))), ValueError),
    (lambda: tv._Softmax(2, "")._forward(T(np.zeros((2, 2)))), IndexError),
    (lambda: tv._Softmax(1.5, ""), TypeError),
    (lambda: tv._Softmax(0, "")._backward(T(np.zeros(2)), T(np.zeros(3)), T(np.zeros(2))), ValueError),
])
def test_misuse_is_refused(call, exc):
    with pytest.raises(exc):
        call()
