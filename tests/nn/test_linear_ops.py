"""The native dense operator against numpy and central finite differences."""
import numpy as np
import pytest

from pytarvel import _core

from _layers_reference import numeric_grad

T = _core.Tensor
tv = _core.tarvel


@pytest.mark.parametrize("x_shape, out, bias", [
    ((4, 3), 2, True),
    ((2, 3, 7), 5, True),
    ((2, 3, 7), 5, False),
    ((7,), 4, True),
    ((2, 1, 3, 4), 1, True),
])
def test_forward_equals_numpy_and_every_selector_matches_finite_differences(x_shape, out, bias):
    rng = np.random.default_rng(len(x_shape) * 10 + out)
    x = rng.standard_normal(x_shape)
    w = rng.standard_normal((x_shape[-1], out))
    b = rng.standard_normal(out) if bias else None
    op = tv._Linear(out, bias, "")

    def fwd():
        return op._forward(T(w), None if b is None else T(b), T(x)).getdata()

    expected = x @ w + (b if bias else 0)
    np.testing.assert_allclose(fwd(), expected, rtol=1e-12, atol=1e-12)
    r = rng.standard_normal(expected.shape)

    def loss():
        return float((fwd() * r).sum())

    for k, target in ((0, x), (1, w), (2, b)):
        if target is None:
            continue
        got = op._backward(T(w), None if b is None else T(b), T(x), T(r), k).getdata()
        assert got.shape == target.shape
        np.testing.assert_allclose(got, numeric_grad(loss, target), rtol=1e-6, atol=1e-7)


def test_large_batch_matches_numpy():
    # Big enough to run without the GIL and with several BLAS threads.
    rng = np.random.default_rng(1)
    x, w, b = rng.standard_normal((64, 9, 256)), rng.standard_normal((256, 128)), rng.standard_normal(128)
    op = tv._Linear(128, True, "big")
    np.testing.assert_allclose(op._forward(T(w), T(b), T(x)).getdata(), x @ w + b, rtol=1e-10, atol=1e-10)
    g = rng.standard_normal((64, 9, 128))
    np.testing.assert_allclose(op._backward(T(w), T(b), T(x), T(g), 1).getdata(),
                               np.einsum("abi,abo->io", x, g), rtol=1e-10, atol=1e-9)


@pytest.mark.parametrize("bias", [True, False])
def test_one_row_matches_numpy(bias):
    # A prediction of one row: matrix-vector products, split across threads, onto the bias or not.
    rng = np.random.default_rng(2)
    x, w, b = rng.standard_normal((1, 1024)), rng.standard_normal((1024, 1000)), rng.standard_normal(1000)
    op = tv._Linear(1000, bias, "")
    got = op._forward(T(w), T(b) if bias else None, T(x)).getdata()
    np.testing.assert_allclose(got, x @ w + (b if bias else 0), rtol=1e-12, atol=1e-12)
    g = rng.standard_normal((1, 1000))
    np.testing.assert_allclose(op._backward(T(w), T(b) if bias else None, T(x), T(g), 0).getdata(), g @ w.T,
                               rtol=1e-12, atol=1e-12)


def test_integer_inputs_and_constructor_settings():
    op = tv._Linear(2, 1, None)
    assert op.name is None and op.use_bias == 1
    assert tv._Linear(3, [], "fc").name == "fc"
    y = op._forward(T(np.array([[1, 2], [3, 4]])), T(np.array([1, -1])), T(np.array([[1, 0]])))
    np.testing.assert_array_equal(y.getdata(), [[2, 1]])


W, B, X, G = (np.zeros((3, 2)), np.zeros(2), np.zeros((4, 3)), np.zeros((4, 2)))


@pytest.mark.parametrize("call, exc", [
    (lambda: tv._Linear(0, True, ""), ValueError),
    (lambda: tv._Linear(2.0, True, ""), TypeError),
    (lambda: tv._Linear(2, True, 5), TypeError),
    (lambda: tv._Linear(3, True, "")._forward(T(W), T(B), T(X)), ValueError),
    (lambda: tv._Linear(2, True, "")._forward(T(W), T(B), T(np.zeros((4, 2)))), ValueError),
    (lambda: tv._Linear(2, True, "")._forward(T(W), T(np.zeros(3)), T(X)), ValueError),
    (lambda: tv._Linear(2, True, "")._forward(W, T(B), T(X)), TypeError),
    (lambda: tv._Linear(2, True, "")._backward(T(W), T(B), T(X), T(np.zeros((4, 3))), 0), ValueError),
    (lambda: tv._Linear(2, True, "")._backward(T(W), T(B), T(X), T(G), 3), ValueError),
    (lambda: tv._Linear(2, True, "")._backward(T(W), T(B), T(X), T(G), 1.0), TypeError),
    (lambda: tv._Linear(2, True, "")._backward(T(W), None, T(X), T(G), 2), ValueError),
])
def test_misuse_is_refused(call, exc):
    with pytest.raises(exc):
        call()
