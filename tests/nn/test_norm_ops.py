"""The native batch- and layer-normalisation operators against numpy and finite differences."""
import numpy as np
import pytest

from pytarvel import _core

from _conv_reference import numeric_grad

T = _core.Tensor
tv = _core.tarvel


def arr(t):
    return t.getdata()


def bn_reference(x, gamma, beta, eps):
    axes = (0,) + tuple(range(2, x.ndim))
    shape = (1, -1) + (1,) * (x.ndim - 2)
    mu, var = x.mean(axis=axes), x.var(axis=axes)
    return (x - mu.reshape(shape)) / np.sqrt(var.reshape(shape) + eps) * gamma.reshape(shape) + beta.reshape(shape), mu, var


@pytest.mark.parametrize("shape", [(4, 3), (3, 2, 4, 5), (1, 2, 3)])
def test_batchnorm_training_statistics_running_update_and_gradients(shape):
    rng = np.random.default_rng(10)
    x = rng.standard_normal(shape) * 2 + 1
    gamma, beta = rng.standard_normal(shape[1]), rng.standard_normal(shape[1])
    rm0, rv0 = rng.standard_normal(shape[1]), rng.random(shape[1]) + 0.5
    rm, rv = T(rm0), T(rv0)
    op = tv._BatchNormalization(True, 0.1, 1e-5, "bn")
    y = arr(op._forward(T(gamma), T(beta), T(x), True, rm, rv))
    ref, mu, var = bn_reference(x, gamma, beta, 1e-5)
    np.testing.assert_allclose(y, ref, rtol=1e-10, atol=1e-12)
    n = x.size // shape[1]
    np.testing.assert_allclose(arr(rm), 0.9 * rm0 + 0.1 * mu)
    np.testing.assert_allclose(arr(rv), 0.9 * rv0 + 0.1 * var * n / (n - 1))
    opa, sv = op._get_saved_opa(), op._get_saved_var()
    assert opa.batch_statistics and opa.epsilon == 1e-5
    np.testing.assert_allclose(arr(opa.mean), mu)
    np.testing.assert_allclose(arr(sv), var)

    r = rng.standard_normal(shape)

    def loss():
        return float((bn_reference(x, gamma, beta, 1e-5)[0] * r).sum())

    for k, target in ((0, x), (1, gamma), (2, beta)):
        got = arr(op._backward(T(gamma), T(beta), T(x), T(r), opa, sv, k))
        np.testing.assert_allclose(got, numeric_grad(loss, target), rtol=1e-5, atol=1e-6)


def test_batchnorm_eval_uses_and_keeps_running_statistics():
    rng = np.random.default_rng(11)
    x = rng.standard_normal((3, 2, 2, 2))
    gamma, beta = np.array([2.0, 0.5]), np.array([0.1, -1.0])
    rm, rv = T(np.array([0.3, -0.2])), T(np.array([1.5, 0.7]))
    op = tv._BatchNormalization(True, 0.1, 1e-5, "")
    y = arr(op._forward(T(gamma), T(beta), T(x), False, rm, rv))
    s = (1, 2, 1, 1)
    ref = (x - np.array([0.3, -0.2]).reshape(s)) / np.sqrt(np.array([1.5, 0.7]).reshape(s) + 1e-5) * gamma.reshape(s) + beta.reshape(s)
    np.testing.assert_allclose(y, ref, rtol=1e-12)
    np.testing.assert_array_equal(arr(rm), [0.3, -0.2])
    np.testing.assert_array_equal(arr(rv), [1.5, 0.7])
    opa = op._get_saved_opa()
    assert not opa.batch_statistics
    g = rng.standard_normal(x.shape)
    dx = arr(op._backward(T(gamma), T(beta), T(x), T(g), opa, op._get_saved_var(), 0))
    np.testing.assert_allclose(dx, g * (gamma / np.sqrt(np.array([1.5, 0.7]) + 1e-5)).reshape(s))


def test_batchnorm_saved_values_belong_to_their_forward():
    op = tv._BatchNormalization(True, 0.5, 0.0, "")
    rm, rv = T(np.zeros(1)), T(np.ones(1))
    one = T(np.ones(1))
    op._forward(one, T(np.zeros(1)), T(np.array([[1.0], [3.0]])), True, rm, rv)
    opa, var = op._get_saved_opa(), op._get_saved_var()
    op._forward(one, T(np.zeros(1)), T(np.array([[10.0], [30.0]])), True, rm, rv)
    assert arr(opa.mean)[0] == 2.0 and arr(var)[0] == 1.0
    assert arr(op._get_saved_opa().mean)[0] == 20.0


def test_batchnorm_forward_with_record_hands_back_its_own_statistics():
    op = tv._BatchNormalization(True, 0.5, 0.0, "")
    rm, rv = T(np.zeros(1)), T(np.ones(1))
    one, zero = T(np.ones(1)), T(np.zeros(1))
    y, opa, var = op._forward_with_record(one, zero, T(np.array([[1.0], [3.0]])), True, rm, rv)
    np.testing.assert_array_equal(arr(y), [[-1.0], [1.0]])
    assert opa.batch_statistics and arr(opa.mean)[0] == 2.0 and arr(var)[0] == 1.0
    np.testing.assert_array_equal(arr(rm), [1.0])
    later = op._forward_with_record(one, zero, T(np.array([[10.0], [30.0]])), False, rm, rv)
    assert not later[1].batch_statistics and arr(later[1].mean)[0] == 1.0 and arr(opa.mean)[0] == 2.0
    assert arr(op._get_saved_opa().mean)[0] == 1.0  # the accessor gives the latest
    with pytest.raises(TypeError):
        op._forward_with_record(one, zero, [[1.0]], True, rm, rv)


BN_ERRORS = [
    # gamma, beta, x, running (mean, var) shapes, train, exception
    ((3,), (3,), (2, 4), ((3,), (3,)), True, ValueError),
    ((3,), (3,), (3,), ((3,), (3,)), True, ValueError),
    ((3,), (3,), (2, 3), ((3,), (2,)), True, ValueError),
    ((3,), (3,), (0, 3), ((3,), (3,)), True, ValueError),
]


@pytest.mark.parametrize("gs,bs,xs,run,train,exc", BN_ERRORS)
def test_batchnorm_validates_before_writing(gs, bs, xs, run, train, exc):
    op = tv._BatchNormalization(True, 0.1, 1e-5, "")
    rm, rv = T(np.full(run[0], 7.0)), T(np.full(run[1], 7.0))
    with pytest.raises(exc):
        op._forward(T(np.ones(gs)), T(np.ones(bs)), T(np.ones(xs)), train, rm, rv)
    assert (arr(rm) == 7.0).all() and (arr(rv) == 7.0).all()


def test_batchnorm_refuses_aliased_buffers_bad_settings_and_early_queries():
    op = tv._BatchNormalization(True, 0.1, 1e-5, "")
    rm = T(np.zeros(2))
    with pytest.raises(ValueError):
        op._forward(T(np.ones(2)), T(np.ones(2)), T(np.ones((2, 2))), True, rm, rm)
    with pytest.raises(RuntimeError):
        op._get_saved_var()
    with pytest.raises(ValueError):
        tv._BatchNormalization(True, 1.5, 1e-5, "")
    with pytest.raises(TypeError):
        tv._BatchNormalization(True, "0.1", 1e-5, "")


def ln_reference(x, gamma, beta, eps, affine=True):
    m = gamma.size
    rows = x.reshape(-1, m)
    xh = (rows - rows.mean(axis=1, keepdims=True)) / np.sqrt(rows.var(axis=1, keepdims=True) + eps)
    y = xh * gamma.reshape(-1) + beta.reshape(-1) if affine else xh
    return y.reshape(x.shape)


LN_CASES = [
    # gamma shape, x shape
    ((4,), (3, 4)),  # 1d
    ((8,), (2, 2, 4, 1)),  # 2d: block C*H*W from a flat gamma
    ((24,), (2, 2, 3, 4)),
    ((2, 2), (2, 2, 2, 2)),  # nd
    ((2, 2, 2, 2), (2, 2, 2, 2)),
]


@pytest.mark.parametrize("affine", [True, False])
@pytest.mark.parametrize("gs,xs", LN_CASES)
def test_layernorm_matches_numpy_and_gradients(gs, xs, affine):
    rng = np.random.default_rng(12)
    x = rng.standard_normal(xs) * 3 + 1
    gamma, beta = rng.standard_normal(gs), rng.standard_normal(gs)
    op = tv._LayerNormalization(affine, 1e-5, "")
    y = arr(op._forward(T(gamma), T(beta), T(x), False))
    np.testing.assert_allclose(y, ln_reference(x, gamma, beta, 1e-5, affine), rtol=1e-10, atol=1e-12)
    r = rng.standard_normal(xs)

    def loss():
        return float((ln_reference(x, gamma, beta, 1e-5, affine) * r).sum())

    for k, target in ((0, x), (1, gamma), (2, beta)):
        got = arr(op._backward(T(gamma), T(beta), T(x), T(r), k))
        assert got.shape == target.shape
        expect = numeric_grad(loss, target) if (affine or k == 0) else np.zeros(target.shape)
        np.testing.assert_allclose(got, expect, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("gs,bs,xs", [((5,), (5,), (2, 4)), ((3, 5), (3, 5), (2, 4, 6)), ((4,), (2, 2), (2, 4))])
def test_layernorm_refuses_blocks_that_do_not_fit(gs, bs, xs):
    op = tv._LayerNormalization(True, 1e-5, "")
    with pytest.raises(ValueError):
        op._forward(T(np.ones(gs)), T(np.ones(bs)), T(np.ones(xs)), True)
