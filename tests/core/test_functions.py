import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy.special import log_softmax as ref_log_softmax

from pytarvel._core import Tensor, tarvel


def t(a):
    return Tensor(np.asarray(a, dtype=np.float64))


RNG = np.random.default_rng(7)


# ---------------------------------------------------------------- tile and its gradient


@pytest.mark.parametrize(
    "shape, reps",
    [
        ([4, 6], [1, 2, 3, 4, 5]),
        ([4, 1, 2, 5], [3, 2]),
        ([4], [2, 3]),
        ([2, 3], [1, 1]),
        ([2, 3], (0, 2)),
        ([0, 3], [2, 2]),
        ([3], []),
        ([70, 300], [2, 3]),
    ],
)
def test_tile_matches_numpy_and_its_gradient_sums_the_copies(shape, reps):
    a = RNG.standard_normal(shape)
    got = tarvel.tile(t(a), reps)
    want = np.tile(a, reps)
    assert got.shape == list(want.shape)
    np.testing.assert_array_equal(got.getdata(), want)
    g = RNG.standard_normal(want.shape)
    back = tarvel.TileGrad(t(g), shape, list(reps))
    assert back.shape == shape
    # tiling is linear, so its gradient is its adjoint: <tile(a), g> == <a, TileGrad(g)>
    np.testing.assert_allclose(np.sum(want * g), np.sum(a * back.getdata()), atol=1e-9)


def test_tile_grad_of_the_worked_shape():
    back = tarvel.TileGrad(t(np.ones([1, 2, 3, 16, 30])), [4, 6], [1, 2, 3, 4, 5])
    assert back.shape == [4, 6]
    np.testing.assert_array_equal(back.getdata(), 120.0)


def test_tile_grad_folds_a_broadcast_gradient():
    g = np.arange(6.0).reshape(2, 3)
    back = tarvel.TileGrad(t(g), [1, 3], [2, 1])
    np.testing.assert_array_equal(back.getdata(), [[3, 5, 7]])
    back = tarvel.TileGrad(t(g), [3], [2, 1])  # the caller's own shape, fewer axes than g
    assert back.shape == [3]
    np.testing.assert_array_equal(back.getdata(), [3, 5, 7])


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: tarvel.tile(t(np.ones(3)), [-1]), ValueError),
        (lambda: tarvel.tile(t(np.ones(3)), [1.5]), TypeError),
        (lambda: tarvel.tile(t(np.ones(3)), 2), TypeError),
        (lambda: tarvel.tile(np.ones(3), [2]), TypeError),
        (lambda: tarvel.tile(t(np.ones(3)), [2**40, 2**40]), ValueError),
        (lambda: tarvel.TileGrad(t(np.ones((2, 3))), [2, 2], [1, 1]), ValueError),
        (lambda: tarvel.TileGrad(t(np.ones(3)), [2, 3], [1, 1]), ValueError),
        (lambda: tarvel.TileGrad(t(np.ones(6)), [3], [-2]), ValueError),
    ],
)
def test_tile_errors(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------- where


@pytest.mark.parametrize(
    "c, x, y",
    [
        (np.array([1.0, 0.0, np.nan]), np.array([1.0, 2.0, 3.0]), np.array([4.0, 5.0, 6.0])),
        (RNG.integers(0, 2, (3, 1, 4)).astype(float), RNG.standard_normal((5, 1)), 7.0),
        (RNG.integers(0, 2, (4,)).astype(float), 1, RNG.standard_normal((2, 3, 4))),
        (RNG.integers(0, 2, (60, 1, 30)).astype(float), RNG.standard_normal((40, 30)), -1.0),
    ],
)
def test_where_broadcasts_all_three(c, x, y):
    got = tarvel.where(t(c), t(x) if isinstance(x, np.ndarray) else x, t(y) if isinstance(y, np.ndarray) else y)
    want = np.where(c != 0, x, y)
    assert got.shape == list(want.shape)
    np.testing.assert_array_equal(got.getdata(), want)


def test_where_errors():
    with pytest.raises(ValueError):
        tarvel.where(t(np.ones(3)), t(np.ones(2)), 0.0)
    with pytest.raises(TypeError):
        tarvel.where(np.ones(3), 1.0, 0.0)
    with pytest.raises(TypeError):
        tarvel.where(t(np.ones(3)), "x", 0.0)


# ---------------------------------------------------------------- concat and stack


@pytest.mark.parametrize(
    "shapes, axis",
    [
        ([[2, 3], [2, 4]], 1),
        ([[2, 3], [5, 3], [0, 3]], 0),
        ([[2, 3, 1], [2, 3, 2]], -1),
        ([[3]], 0),
        ([[64, 300, 2], [64, 300, 3]], 2),
    ],
)
def test_concat_matches_numpy(shapes, axis):
    arrays = [RNG.standard_normal(s) for s in shapes]
    got = tarvel.concat([t(a) for a in arrays], axis)
    np.testing.assert_array_equal(got.getdata(), np.concatenate(arrays, axis))
    got = tarvel.concat(tuple(t(a) for a in arrays), axis)
    assert got.shape == list(np.concatenate(arrays, axis).shape)


@pytest.mark.parametrize("axis", [0, 1, 2, -1, -3])
def test_stack_matches_numpy(axis):
    arrays = [RNG.standard_normal((3, 4)) for _ in range(3)]
    got = tarvel.stack([t(a) for a in arrays], axis)
    np.testing.assert_array_equal(got.getdata(), np.stack(arrays, axis))


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: tarvel.concat([], 0), ValueError),
        (lambda: tarvel.concat([t(np.ones((2, 3))), t(np.ones((3, 3)))], 1), ValueError),
        (lambda: tarvel.concat([t(np.ones((2, 3))), t(np.ones(3))], 0), ValueError),
        (lambda: tarvel.concat([t(np.ones(3))], 1), IndexError),
        (lambda: tarvel.concat([t(np.ones(3)), np.ones(3)], 0), TypeError),
        (lambda: tarvel.concat(t(np.ones(3)), 0), TypeError),
        (lambda: tarvel.stack([], 0), ValueError),
        (lambda: tarvel.stack([t(np.ones(3)), t(np.ones(4))], 0), ValueError),
        (lambda: tarvel.stack([t(np.ones(3))], 2), IndexError),
        (lambda: tarvel.stack([t(np.ones(3))], -3), IndexError),
    ],
)
def test_join_errors(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------- top-k


def reference_topk(a, k, axis, descending):
    """Positions by a sort whose ties keep input order and whose NaN is the largest value."""
    moved = np.moveaxis(a, axis, -1)
    out = np.empty(moved.shape[:-1] + (k,), dtype=np.int64)
    for idx in np.ndindex(moved.shape[:-1]):
        line = moved[idx]
        keys = [((1 if np.isnan(v) else 0), (0.0 if np.isnan(v) else v)) for v in line]
        order = sorted(range(len(line)), key=lambda i: keys[i], reverse=False)
        if descending:
            order = sorted(range(len(line)), key=lambda i: (tuple(-x for x in keys[i]), i))
        out[idx] = order[:k]
    return np.moveaxis(out, -1, axis)


@pytest.mark.parametrize("descending", [True, False])
@pytest.mark.parametrize(
    "a, k, axis",
    [
        (RNG.standard_normal((2, 5, 1, 2)), 3, 1),
        (np.array([[3.0, 1.0, 3.0, np.nan, 1.0, -np.inf]]), 4, -1),
        (np.array([2.0, 2.0, 2.0]), 2, 0),
        (RNG.integers(0, 4, (3, 6)).astype(float), 0, 1),
        (RNG.integers(0, 4, (3, 6)).astype(float), 6, 1),
        (RNG.standard_normal((40, 50, 20)), 5, 1),
    ],
)
def test_topk_values_positions_and_gradient(a, k, axis, descending):
    pos = reference_topk(a, k, axis, descending)
    got_pos = tarvel.argtopK(t(a), k, axis, descending)
    np.testing.assert_array_equal(got_pos.getdata(), pos)
    np.testing.assert_array_equal(tarvel.topK(t(a), k, axis, descending).getdata(), np.take_along_axis(a, pos, axis))
    g = RNG.standard_normal(pos.shape)
    back = tarvel.topKgrad(t(a), t(g), k, axis, descending)
    want = np.zeros(a.shape)
    np.put_along_axis(want, pos, g, axis)
    np.testing.assert_array_equal(back.getdata(), want)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: tarvel.topK(t(np.ones((2, 3))), 4, 1, True), ValueError),
        (lambda: tarvel.topK(t(np.ones((2, 3))), -1, 1, True), ValueError),
        (lambda: tarvel.topK(t(np.ones((2, 3))), 1, 2, True), IndexError),
        (lambda: tarvel.argtopK(t(np.ones((2, 3))), 1.0, 1, True), TypeError),
        (lambda: tarvel.topKgrad(t(np.ones((2, 3))), t(np.ones((2, 3))), 2, 1, True), ValueError),
    ],
)
def test_topk_errors(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------- cumulative sums


def test_cumsum_worked_values():
    np.testing.assert_array_equal(tarvel.cumsum(t([1.0, 2.0, 3.0]), 0).getdata(), [1, 3, 6])
    np.testing.assert_array_equal(tarvel.cumsumgrad(t([1.0, 1.0, 1.0]), -1).getdata(), [3, 2, 1])


@pytest.mark.parametrize("shape, axis", [([3, 4, 5], 0), ([3, 4, 5], 1), ([3, 4, 5], -1), ([0, 4], 1), ([300, 200], 0), ([300, 2000], 1)])
def test_cumsum_and_its_gradient_match_numpy(shape, axis):
    a = RNG.standard_normal(shape)
    np.testing.assert_allclose(tarvel.cumsum(t(a), axis).getdata(), np.cumsum(a, axis), rtol=1e-12, atol=1e-12)
    rev = np.flip(np.cumsum(np.flip(a, axis), axis), axis)
    np.testing.assert_allclose(tarvel.cumsumgrad(t(a), axis).getdata(), rev, rtol=1e-12, atol=1e-12)


def test_cumsum_errors():
    with pytest.raises(IndexError):
        tarvel.cumsum(t(np.ones(3)), 1)
    with pytest.raises(TypeError):
        tarvel.cumsumgrad(t(np.ones(3)), None)


# ---------------------------------------------------------------- log-softmax


@pytest.mark.parametrize("shape, dim", [([2, 3], 1), ([2, 3], -1), ([4, 3, 5], 0), ([4, 3, 5], 1), ([100, 700], 1), ([700, 100], 0)])
def test_log_softmax_matches_scipy_and_its_gradient_matches_finite_differences(shape, dim):
    a = RNG.standard_normal(shape) * 3
    out = tarvel.log_softmax(t(a), dim)
    np.testing.assert_allclose(out.getdata(), ref_log_softmax(a, axis=dim), rtol=1e-12, atol=1e-12)
    g = RNG.standard_normal(shape)
    grad = tarvel.log_softmax_grad(t(g), out, dim).getdata()
    if a.size <= 60:
        h = 1e-6
        fd = np.zeros_like(a)
        for i in np.ndindex(a.shape):
            e = np.zeros_like(a)
            e[i] = h
            fd[i] = np.sum(g * (ref_log_softmax(a + e, axis=dim) - ref_log_softmax(a - e, axis=dim))) / (2 * h)
        np.testing.assert_allclose(grad, fd, rtol=1e-6, atol=1e-7)
    else:
        sm = np.exp(ref_log_softmax(a, axis=dim))
        np.testing.assert_allclose(grad, g - sm * g.sum(axis=dim, keepdims=True), rtol=1e-10, atol=1e-12)


def test_log_softmax_is_stable_and_keeps_nan_in_its_line():
    out = tarvel.log_softmax(t([[0.0, 0.0], [1000.0, 0.0], [np.nan, 1.0]]), 1).getdata()
    np.testing.assert_allclose(out[0], -np.log(2))
    np.testing.assert_allclose(out[1], [0.0, -1000.0])
    assert np.isnan(out[2]).all()
    np.testing.assert_allclose(tarvel.log_softmax_grad(t(np.ones(2)), t(out[0]), 0).getdata(), [0, 0], atol=1e-15)


def test_log_softmax_errors():
    with pytest.raises(IndexError):
        tarvel.log_softmax(t(np.ones((2, 3))), 2)
    with pytest.raises(ValueError):
        tarvel.log_softmax_grad(t(np.ones((2, 3))), t(np.ones((3, 2))), 1)


# ---------------------------------------------------------------- mask fills


@pytest.mark.parametrize(
    "shape, mask",
    [
        ([2, 2, 2, 2], RNG.integers(0, 2, (2, 2)).astype(float)),
        ([3, 4], np.array([[1.0], [0.0], [np.nan]])),
        ([3, 4], RNG.integers(0, 2, (3, 4)).astype(float)),
    ],
)
def test_mask_fill_and_its_gradient(shape, mask):
    a = np.ones(shape)
    got = tarvel.mask_fill_broadcast(t(a), t(mask), 13)
    hit = np.broadcast_to(mask != 0, shape)
    np.testing.assert_array_equal(got.getdata(), np.where(hit, 13.0, a))
    g = RNG.standard_normal(shape)
    back = tarvel.mask_fill_broadcast_back(t(g), t(a), t(mask))
    np.testing.assert_array_equal(back.getdata(), np.where(hit, 0.0, g))


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: tarvel.mask_fill_broadcast(t(np.ones((2, 3))), t(np.ones(2)), 1.0), ValueError),
        (lambda: tarvel.mask_fill_broadcast(t(np.ones(3)), t(np.ones((2, 3))), 1.0), ValueError),
        (lambda: tarvel.mask_fill_broadcast(t(np.ones(3)), t(np.ones(3)), "1"), TypeError),
        (lambda: tarvel.mask_fill_broadcast_back(t(np.ones(2)), t(np.ones(3)), t(np.ones(3))), ValueError),
    ],
)
def test_mask_fill_errors(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------- property: random shapes never crash


@settings(max_examples=200, deadline=None)
@given(
    st.lists(st.integers(0, 4), min_size=1, max_size=4),
    st.lists(st.integers(-1, 3), max_size=5),
    st.integers(-5, 5),
    st.integers(-1, 5),
)
def test_random_arguments_give_numpy_results_or_python_errors(shape, reps, axis, k):
    a = np.arange(np.prod(shape), dtype=np.float64).reshape(shape) % 3
    x = t(a)
    for call, ref in [
        (lambda: tarvel.tile(x, reps), lambda: np.tile(a, reps) if min(reps, default=0) >= 0 else None),
        (lambda: tarvel.cumsum(x, axis), lambda: np.cumsum(a, axis) if -a.ndim <= axis < a.ndim else None),
        (lambda: tarvel.log_softmax(x, axis), lambda: (ref_log_softmax(a, axis) if a.size else a) if -a.ndim <= axis < a.ndim else None),
        (lambda: tarvel.concat([x, x], axis), lambda: np.concatenate([a, a], axis) if -a.ndim <= axis < a.ndim else None),
        (lambda: tarvel.stack([x, x], axis), lambda: np.stack([a, a], axis) if -a.ndim - 1 <= axis <= a.ndim else None),
        (lambda: tarvel.topK(x, k, axis, True), lambda: None),
    ]:
        want = ref()
        try:
            got = call()
        except (ValueError, IndexError):
            assert want is None
            continue
        if want is not None:
            np.testing.assert_allclose(got.getdata(), want)
