"""Matrix products and log-softmax at the sizes where the core switches kernels (register kernel for small
products, BLAS for larger ones, matrix-vector slices for one row or column, batches split over threads;
row-parallel softmax lines), against numpy."""
import numpy as np
import pytest
from scipy.special import log_softmax as ref_log_softmax

from pytarvel._core import Tensor, tarvel
from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor

RNG = np.random.default_rng(7)


def _op(x, transposed):
    return np.swapaxes(x, -1, -2) if transposed else x


def _operands(lead, n, k, m, ta, tb):
    a = RNG.normal(size=(*lead, k, n) if ta else (*lead, n, k))
    b = RNG.normal(size=(*lead, m, k) if tb else (*lead, k, m))
    return a, b


# (batch, n, k, m): tiny, column and row tails, 512 of 8x8x8, past the small kernel (BLAS), thread-split batch
SIZES = [(1, 1, 1, 1), (512, 8, 8, 8), (6, 7, 5, 13), (3, 1, 9, 1), (2, 40, 40, 40), (2, 3, 300, 9),
         (4096, 5, 6, 10)]


@pytest.mark.parametrize("ta,tb", [(0, 0), (0, 1), (1, 0), (1, 1)])
@pytest.mark.parametrize("size", SIZES, ids=lambda s: "x".join(map(str, s)))
def test_bmm_matches_numpy(size, ta, tb, threads):
    batch, n, k, m = size
    a, b = _operands((batch,), n, k, m, ta, tb)
    got = np.array(Tensor.bmm(Tensor(a), Tensor(b), ta, tb))
    np.testing.assert_allclose(got, _op(a, ta) @ _op(b, tb), rtol=1e-12, atol=1e-12)


# (n, k, m) with one row or one column of result, large enough to run as matrix-vector slices: slices of
# rows and of columns, a tail slice, a long vector, and (transposed) a vector read with a stride.
ROW_OR_COLUMN = [(1, 1024, 1024), (1, 513, 1000), (1, 100000, 3), (1024, 1024, 1), (700, 900, 1)]


@pytest.mark.parametrize("ta,tb", [(0, 0), (0, 1), (1, 0), (1, 1)])
@pytest.mark.parametrize("size", ROW_OR_COLUMN, ids=lambda s: "x".join(map(str, s)))
def test_one_row_or_column_products_match_numpy_with_the_same_bits_for_any_thread_count(size, ta, tb):
    n, k, m = size
    a, b = _operands((), n, k, m, ta, tb)
    before = tarvel.get_num_threads()
    try:
        results = []
        for threads in (1, 3, 7):
            tarvel.set_num_threads(threads)
            results.append(np.array(Tensor.mult2D(Tensor(a), Tensor(b), ta, tb)))
    finally:
        tarvel.set_num_threads(before)
    np.testing.assert_allclose(results[0], _op(a, ta) @ _op(b, tb), rtol=1e-12, atol=1e-10)
    for got in results[1:]:
        np.testing.assert_array_equal(got, results[0])


@pytest.mark.parametrize("lead,n,k,m", [((2, 3), 4, 6, 5), ((4, 8), 8, 8, 8), ((2, 2), 33, 20, 17)])
def test_matmul_helpers_and_their_gradients_match_numpy(lead, n, k, m):
    # The backward passes multiply with transposed operands, so both flags are covered here too.
    a, b = _operands(lead, n, k, m, False, False)
    g = RNG.normal(size=(*lead, n, m))
    for arrays in ([a, b, g], [x.reshape(-1, *x.shape[-2:]) for x in (a, b, g)]):
        x, y, w = arrays
        qa, qb = QTensor(x, requires_grad=True), QTensor(y, requires_grad=True)
        out = T.matmul(qa, qb)
        np.testing.assert_allclose(np.array(out.data), x @ y, rtol=1e-12, atol=1e-12)
        T.sums(T.mul(out, QTensor(w))).backward()
        np.testing.assert_allclose(np.array(qa.grad.data), w @ np.swapaxes(y, -1, -2), rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(np.array(qb.grad.data), np.swapaxes(x, -1, -2) @ w, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("shape,dim", [((1000, 1000), 1), ((1000, 1000), 0), ((3, 700, 40), 1),
                                       ((50, 3000), -1)])
def test_log_softmax_of_large_tensors_matches_scipy(shape, dim, threads):
    a = RNG.normal(scale=30.0, size=shape)
    out = tarvel.log_softmax(Tensor(a), dim)
    np.testing.assert_allclose(np.array(out), ref_log_softmax(a, axis=dim), rtol=1e-14, atol=1e-14)
    g = RNG.normal(size=shape)
    grad = np.array(tarvel.log_softmax_grad(Tensor(g), out, dim))
    want = g - np.exp(ref_log_softmax(a, axis=dim)) * g.sum(axis=dim, keepdims=True)
    np.testing.assert_allclose(grad, want, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("name, shape", [("mult2D", (3, 3)), ("bmm", (2, 3, 3)), ("matmul", (2, 1, 3, 3))])
def test_products_take_their_flags_by_position_or_keyword(name, shape):
    a, b = Tensor(RNG.normal(size=shape)), Tensor(RNG.normal(size=shape))
    product = getattr(Tensor, name)
    expected = np.array(product(a, b, 1, 0))
    for got in (getattr(a, name)(b, 1, 0), product(a, b, ta=1), product(a, b=b, ta=True, tb=0),
                product(a, tb=0, b=b, ta=1)):
        np.testing.assert_array_equal(np.array(got), expected)
    np.testing.assert_array_equal(np.array(product(a, b)), np.array(product(a, b, 0, 0)))
    for bad in (lambda: product(a), lambda: product(a, b, 0, 0, 0), lambda: product(a, b, c=1),
                lambda: product(a, b, b=b), lambda: product(a, np.array(b)), lambda: product(np.array(a), b)):
        with pytest.raises(TypeError):
            bad()


@pytest.mark.parametrize("name, lead", [("mult2D", ()), ("bmm", (3,)), ("matmul", (2, 3))])
def test_the_gradient_methods_are_the_transposed_products_of_the_operands_rank(name, lead):
    product = getattr(Tensor, name)
    a, b = Tensor(RNG.normal(size=(*lead, 5, 9))), Tensor(RNG.normal(size=(*lead, 9, 40)))
    g = Tensor(RNG.normal(size=(*lead, 5, 40)))
    np.testing.assert_array_equal(np.array(b._grad_of_left(g)), np.array(product(g, b, 0, 1)))
    np.testing.assert_array_equal(np.array(a._grad_of_right(g)), np.array(product(a, g, 1, 0)))
    with pytest.raises(ValueError):
        a._grad_of_left(g)
    with pytest.raises(TypeError):
        b._grad_of_left(np.array(g))
