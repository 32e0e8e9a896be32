"""The native loss kernels: documented values, gradients against finite differences, argument checks."""
import numpy as np
import pytest

from pytarvel import _core

from _layers_reference import NLL_OUTPUT, NLL_TARGET, numeric_grad

T = _core.Tensor
tv = _core.tarvel


def _one_hot(rows, cols, rng):
    t = np.zeros((rows, cols))
    t[np.arange(rows), rng.integers(0, cols, rows)] = 1
    return t


def _log_softmax(x, axis):
    m = x.max(axis=axis, keepdims=True)
    return x - m - np.log(np.exp(x - m).sum(axis=axis, keepdims=True))


def test_nll_worked_example_and_its_log_softmax_form():
    nll = tv.getLoss("nll_loss")
    assert nll.name == "nll_loss"
    value = nll.loss_value(T(NLL_TARGET), T(NLL_OUTPUT)).getdata()
    assert value.shape == (1,)
    np.testing.assert_allclose(value, [-0.6187226], atol=1e-7)
    np.testing.assert_allclose(nll.loss_value(T(NLL_TARGET), T(_log_softmax(NLL_OUTPUT, 1))).getdata(),
                               [1.1508200], atol=1e-7)
    # A target without the unit axes names the same positions.
    np.testing.assert_allclose(nll.loss_value(T(np.array([2, 1, 0, 0, 2])), T(NLL_OUTPUT)).getdata(),
                               [-0.6187226], atol=1e-7)


def _case(kind, rng):
    if kind == "mean_squared_error":
        return rng.standard_normal((2, 3, 2)), rng.standard_normal((2, 3, 2))
    if kind == "categorical_cross_entropy":
        return _one_hot(3, 4, rng), rng.uniform(0.1, 0.9, (3, 4))
    if kind == "soft_cross_entropy":
        return _one_hot(3, 4, rng), rng.standard_normal((3, 4))
    if kind == "binary_cross_entropy":
        return rng.integers(0, 2, (2, 5)), rng.uniform(0.05, 0.95, (2, 5))
    return rng.integers(0, 3, (2, 4)), _log_softmax(rng.standard_normal((2, 3, 4)), 1)


def _reference(kind, t, o):
    if kind == "mean_squared_error":
        return ((o - t) ** 2).mean()
    if kind == "categorical_cross_entropy":
        return -(t * np.log(o)).sum() / o.shape[0]
    if kind == "soft_cross_entropy":
        return -(t * _log_softmax(o, 1)).sum() / o.shape[0]
    if kind == "binary_cross_entropy":
        return -(t * np.log(o) + (1 - t) * np.log(1 - o)).mean()
    picked = np.take_along_axis(o, t[:, None, :], axis=1)
    return -picked.mean()


@pytest.mark.parametrize("kind", ["mean_squared_error", "categorical_cross_entropy", "soft_cross_entropy",
                                  "binary_cross_entropy", "nll_loss"])
def test_value_and_gradient_of_every_kind(kind):
    rng = np.random.default_rng(6)
    t, o = _case(kind, rng)
    loss = tv.getLoss(kind)
    assert loss.name == kind
    np.testing.assert_allclose(loss.loss_value(T(t), T(o)).getdata(), [_reference(kind, t, o)], rtol=1e-12)
    expected = numeric_grad(lambda: float(loss.loss_value(T(t), T(o)).getdata()[0]), o)
    got = loss.loss_delta(T(t), T(o), T([1.0])).getdata()
    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-8)
    for g in (2.5, np.array([-3.0]), T([0.5])):
        np.testing.assert_allclose(loss.loss_delta(T(t), T(o), g).getdata(),
                                   got * float(np.asarray(g.getdata() if isinstance(g, T) else g).ravel()[0]),
                                   rtol=1e-12)


@pytest.mark.parametrize("kind", ["mean_squared_error", "binary_cross_entropy", "soft_cross_entropy"])
def test_large_inputs_match_the_reference(kind):
    rng = np.random.default_rng(8)
    shape = (2000, 100)
    if kind == "soft_cross_entropy":
        t, o = np.eye(100)[rng.integers(0, 100, 2000)], rng.standard_normal(shape)
    else:
        t, o = rng.uniform(0.1, 0.9, shape), rng.uniform(0.1, 0.9, shape)
    loss = tv.getLoss(kind)
    np.testing.assert_allclose(loss.loss_value(T(t), T(o)).getdata(), [_reference(kind, t, o)], rtol=1e-10)
    assert loss.loss_delta(T(t), T(o), 1.0).getdata().shape == shape


def test_categorical_gradient_is_taken_with_respect_to_probabilities():
    loss = tv.getLoss("categorical_cross_entropy")
    t, p = np.array([[0.0, 1.0]]), np.array([[0.75, 0.25]])
    np.testing.assert_allclose(loss.loss_delta(T(t), T(p), 1.0).getdata(), [[0.0, -4.0]])


def test_binary_cross_entropy_is_finite_at_zero_and_one():
    loss = tv.getLoss("binary_cross_entropy")
    t, o = np.array([1.0, 0.0, 1.0]), np.array([0.0, 1.0, 1.0])
    assert np.isfinite(loss.loss_value(T(t), T(o)).getdata()).all()
    assert np.isfinite(loss.loss_delta(T(t), T(o), 1.0).getdata()).all()
    assert tv.LOSS_EPSILON == 1e-7


@pytest.mark.parametrize("call, exc", [
    (lambda: tv.getLoss("hinge"), ValueError),
    (lambda: tv.getLoss(None), TypeError),
    (lambda: tv.getLoss("mean_squared_error").loss_value(T(np.zeros(3)), T(np.zeros((3, 1)))), ValueError),
    (lambda: tv.getLoss("mean_squared_error").loss_value(T(np.zeros(0)), T(np.zeros(0))), ValueError),
    (lambda: tv.getLoss("mean_squared_error").loss_value(np.zeros(2), T(np.zeros(2))), TypeError),
    (lambda: tv.getLoss("mean_squared_error").loss_delta(T(np.zeros(2)), T(np.zeros(2)), T(np.ones(2))), ValueError),
    (lambda: tv.getLoss("soft_cross_entropy").loss_value(T(np.zeros((1, 2, 2))), T(np.zeros((1, 2, 2)))), ValueError),
    (lambda: tv.getLoss("nll_loss").loss_value(T(np.array([0, 3])), T(np.zeros((2, 3)))), IndexError),
    (lambda: tv.getLoss("nll_loss").loss_value(T(np.array([0, -1])), T(np.zeros((2, 3)))), IndexError),
    (lambda: tv.getLoss("nll_loss").loss_value(T(np.array([0, 0.5])), T(np.zeros((2, 3)))), ValueError),
    (lambda: tv.getLoss("nll_loss").loss_value(T(np.array([0, 1, 2])), T(np.zeros((2, 3)))), ValueError),
    (lambda: tv.getLoss("nll_loss").loss_value(T(np.array([0])), T(np.zeros(3))), ValueError),
    (lambda: tv.getLoss("nll_loss").loss_delta(T(np.array([0, 9])), T(np.zeros((2, 3))), 1.0), IndexError),
])
def test_misuse_is_refused(call, exc):
    with pytest.raises(exc):
        call()
