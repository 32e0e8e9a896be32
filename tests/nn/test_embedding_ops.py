"""The native lookup operator: values, summed gradients and index checks."""
import numpy as np
import pytest

from pytarvel import _core

from _layers_reference import numeric_grad

T = _core.Tensor
tv = _core.tarvel


def test_lookup_and_gradient_sum_repeated_rows():
    rng = np.random.default_rng(5)
    w = rng.standard_normal((6, 3))
    x = np.array([[1, 4], [1, 0]])  # integer dtype, index 1 twice, rows 2, 3, 5 never looked up
    op = tv._Embedding(6, 3, "embed")
    y = op._forward(T(w), None, T(x)).getdata()
    np.testing.assert_array_equal(y, w[x])
    g = rng.standard_normal((2, 2, 3))
    got = op._backward(T(w), None, T(x), T(g), 1).getdata()
    expected = np.zeros_like(w)
    np.add.at(expected, x, g)
    np.testing.assert_allclose(got, expected, rtol=1e-15)
    assert not got[[2, 3, 5]].any()
    np.testing.assert_allclose(got, numeric_grad(lambda: float((op._forward(T(w), None, T(x)).getdata() * g).sum()), w),
                               rtol=1e-6, atol=1e-8)


def test_large_lookup_matches_numpy():
    rng = np.random.default_rng(7)
    w, x = rng.standard_normal((1000, 64)), rng.integers(0, 1000, (50, 40))
    op = tv._Embedding(1000, 64, "")
    np.testing.assert_array_equal(op._forward(T(w), None, T(x)).getdata(), w[x])
    g = rng.standard_normal((50, 40, 64))
    expected = np.zeros_like(w)
    np.add.at(expected, x, g)
    np.testing.assert_allclose(op._backward(T(w), None, T(x), T(g), 1).getdata(), expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("index, exc", [(-1, IndexError), (4, IndexError), (1.5, ValueError), (np.nan, ValueError),
                                        (np.inf, ValueError)])
def test_bad_indices_are_refused(index, exc):
    op = tv._Embedding(4, 2, "")
    x = T(np.array([0.0, index]))
    with pytest.raises(exc):
        op._forward(T(np.zeros((4, 2))), None, x)
    with pytest.raises(exc):
        op._backward(T(np.zeros((4, 2))), None, x, T(np.zeros((2, 2))), 1)


@pytest.mark.parametrize("call, exc", [
    (lambda: tv._Embedding(0, 2, ""), ValueError),
    (lambda: tv._Embedding(2, 2, 1.0), TypeError),
    (lambda: tv._Embedding(4, 2, "")._forward(T(np.zeros((4, 3))), None, T([0.0])), ValueError),
    (lambda: tv._Embedding(4, 2, "")._forward(T(np.zeros((4, 2))), T(np.zeros(2)), T([0.0])), ValueError),
    (lambda: tv._Embedding(4, 2, "")._backward(T(np.zeros((4, 2))), None, T([0.0]), T(np.zeros((1, 2))), 0), ValueError),
    (lambda: tv._Embedding(4, 2, "")._backward(T(np.zeros((4, 2))), None, T([0.0]), T(np.zeros((2, 2))), 1), ValueError),
])
def test_misuse_is_refused(call, exc):
    with pytest.raises(exc):
        call()
