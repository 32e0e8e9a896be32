import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from pytarvel._core import Tensor


def t(a):
    return Tensor(np.asarray(a, dtype=np.float64))


def describe(shape, index_arrays):
    """The integer-index description that the tensor module builds for a key of index arrays."""
    grid = np.stack(np.broadcast_arrays(*index_arrays))
    m = grid.shape[0]
    k = int(np.prod(shape[m:], dtype=np.int64))
    mshape = [0] * 10
    strides = [0] * 10
    stride = k
    for i in range(m - 1, -1, -1):
        strides[i] = stride
        mshape[i] = shape[i]
        stride *= shape[i]
    oshape = list(grid.shape[1:]) + list(shape[m:])
    return grid.size // m, m, k, mshape, strides, t(grid), oshape


def gather(x, index_arrays):
    n, m, k, mshape, strides, ci, oshape = describe(list(x.shape), index_arrays)
    result = t(np.zeros(oshape))
    t(x).advance_indexing_for_pyfun(n, m, k, mshape, strides, ci, result)
    return result


X = np.arange(120.0).reshape(4, 5, 6)
IDX = np.array([[0, 3, 3], [1, 2, 0]])


# ---------------------------------------------------------------- integer gather / scatter


@pytest.mark.parametrize(
    "key",
    [
        (IDX,),
        (IDX, np.array(1)),
        (np.array([0, 3]), np.array([1, -1])),
        (np.array([0, 3]), np.array([1, 4]), np.array([5, -6])),
        (np.array([-4, -1, 2]),),
        (np.zeros((0,), dtype=int),),
    ],
)
def test_gather_matches_numpy(key):
    got = gather(X, key)
    want = X[key]
    assert got.shape == list(want.shape)
    np.testing.assert_array_equal(got.getdata(), want)


def test_worked_example_gradient_sums_repeated_rows():
    n, m, k, mshape, strides, ci, oshape = describe([4, 5, 6], (IDX,))
    assert (n, m, k, oshape) == (6, 1, 30, [2, 3, 5, 6])
    g = np.random.default_rng(1).standard_normal(oshape)
    c_out = t(np.zeros((4, 5, 6)))
    assert t(g).advance_indexing_bp_for_pyfun(n, m, k, mshape, strides, ci, c_out) is None
    want = np.zeros((4, 5, 6))
    np.add.at(want, IDX, g)
    np.testing.assert_allclose(c_out.getdata(), want)
    # rows 0 and 3 received two blocks each
    np.testing.assert_allclose(c_out.getdata()[0], g[0, 0] + g[1, 2])


def test_scatter_write_keeps_the_last_block_and_its_gradient_zeroes_the_rest():
    key = (np.array([2, 0, 2]),)
    n, m, k, mshape, strides, ci, oshape = describe([3, 2], key)
    dst = t(np.zeros((3, 2)))
    src = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    dst.set_advance_indexing_for_pyfun(n, m, k, mshape, strides, ci, t(src))
    np.testing.assert_array_equal(dst.getdata(), [[3, 4], [0, 0], [5, 6]])
    g = t([[10.0, 11.0], [12.0, 13.0], [14.0, 15.0]])
    back = g.set_advance_indexing_bp_for_pyfun(n, m, k, mshape, strides, ci, [3, 2])
    np.testing.assert_array_equal(back.getdata(), [[0, 0], [10, 11], [14, 15]])


@pytest.mark.parametrize(
    "src, out_shape, want_grad",
    [
        (7.0, [1], [[22.0]]),  # a real fills every block; its gradient sums them all
        (np.array([7.0]), [1], [[22.0]]),
        (np.array([1.0, 2.0]), [2], [[10.0, 12.0]]),  # one row broadcast over both blocks
        (np.array([[1.0, 2.0], [3.0, 4.0]]), [1, 4], [[3.0, 4.0, 7.0, 8.0]]),  # same count, other shape
    ],
)
def test_scatter_write_broadcasts_and_folds_the_gradient(src, out_shape, want_grad):
    key = (np.array([0, 2]),)
    n, m, k, mshape, strides, ci, oshape = describe([3, 2], key)
    dst = t(np.zeros((3, 2)))
    dst.set_advance_indexing_for_pyfun(n, m, k, mshape, strides, ci, src if np.isscalar(src) else t(src))
    want = np.zeros((3, 2))
    want[key] = src if np.isscalar(src) else np.reshape(src, oshape) if np.size(src) == n * k else src
    np.testing.assert_array_equal(dst.getdata(), want)
    g = t(np.arange(3.0, 9.0).reshape(3, 2))
    back = g.set_advance_indexing_bp_for_pyfun(n, m, k, mshape, strides, ci, out_shape)
    assert back.shape == out_shape
    np.testing.assert_array_equal(back.getdata().reshape(np.shape(want_grad)), want_grad)


def _args(**change):
    n, m, k, mshape, strides, ci, oshape = describe([4, 5, 6], (IDX,))
    args = dict(n=n, m=m, k=k, mshape=mshape, strides=strides, ci=ci, result=t(np.zeros(oshape)))
    args.update(change)
    return args


@pytest.mark.parametrize(
    "change, error",
    [
        (dict(n=5), ValueError),
        (dict(n=-1), ValueError),
        (dict(m=0), ValueError),
        (dict(m=4), ValueError),
        (dict(m=2), ValueError),
        (dict(k=29), ValueError),
        (dict(mshape=[5] + [0] * 9), ValueError),
        (dict(strides=[31] + [0] * 9), ValueError),
        (dict(strides=[]), ValueError),
        (dict(ci=t(IDX[None].astype(float) + 0.5)), ValueError),
        (dict(ci=t(np.full((1, 2, 3), np.nan))), ValueError),
        (dict(ci=t(np.array([[[0, 4, 0], [0, 0, 0]]]))), IndexError),
        (dict(ci=t(np.array([[[0, -5, 0], [0, 0, 0]]]))), IndexError),
        (dict(ci=t(IDX)), ValueError),
        (dict(result=t(np.zeros(10))), ValueError),
        (dict(n=1.0), TypeError),
        (dict(mshape=None), TypeError),
        (dict(ci=IDX[None]), TypeError),
        (dict(result=np.zeros((2, 3, 5, 6))), TypeError),
    ],
)
def test_gather_checks_every_part_of_the_description(change, error):
    a = _args(**change)
    x = t(X)
    with pytest.raises(error):
        x.advance_indexing_for_pyfun(a["n"], a["m"], a["k"], a["mshape"], a["strides"], a["ci"], a["result"])
    # nothing was written: scatter with the same description leaves its output untouched too
    c_out = t(np.ones((4, 5, 6)))
    g = t(np.ones((2, 3, 5, 6)))
    with pytest.raises(error if change.get("result") is None else (ValueError, TypeError, IndexError)):
        if "result" in change:
            raise error("only the gather has a result argument")
        g.advance_indexing_bp_for_pyfun(a["n"], a["m"], a["k"], a["mshape"], a["strides"], a["ci"], c_out)
    np.testing.assert_array_equal(c_out.getdata(), 1.0)
    np.testing.assert_array_equal(x.getdata(), X)


def test_failed_scatter_write_leaves_the_destination_unchanged():
    n, m, k, mshape, strides, _, _ = describe([4, 5, 6], (IDX,))
    bad = t(np.array([[[0, 1, 2], [3, 0, 4]]]))  # the last coordinate is out of range
    dst = t(X)
    with pytest.raises(IndexError):
        dst.set_advance_indexing_for_pyfun(n, m, k, mshape, strides, bad, 1.0)
    with pytest.raises(ValueError):
        dst.set_advance_indexing_for_pyfun(n, m, k, mshape, strides, t(IDX[None]), t(np.ones(7)))
    np.testing.assert_array_equal(dst.getdata(), X)


def test_output_arguments_must_not_alias_inputs():
    n, m, k, mshape, strides, ci, _ = describe([6], (np.array([0, 1, 2, 3, 4, 5]),))
    x = t(np.arange(6.0))
    with pytest.raises(ValueError):
        x.advance_indexing_for_pyfun(n, m, k, mshape, strides, ci, x)
    with pytest.raises(ValueError):
        x.advance_indexing_bp_for_pyfun(n, m, k, mshape, strides, ci, x)
    np.testing.assert_array_equal(x.getdata(), np.arange(6.0))


def test_scatter_write_from_the_destination_itself():
    n, m, k, mshape, strides, ci, _ = describe([4], (np.array([3, 2, 1, 0]),))
    x = t([1.0, 2.0, 3.0, 4.0])
    x.set_advance_indexing_for_pyfun(n, m, k, mshape, strides, ci, x)
    np.testing.assert_array_equal(x.getdata(), [4, 3, 2, 1])


@pytest.mark.parametrize("shape, grid", [((50, 40, 30), (3, 20)), ((50, 400), (300,))])
def test_gather_and_scatter_are_adjoint_on_large_blocks(threads, shape, grid):
    rng = np.random.default_rng(2)
    x = rng.standard_normal(shape)
    idx = rng.integers(-50, 50, size=grid)
    n, m, k, mshape, strides, ci, oshape = describe(list(x.shape), (idx,))
    result = t(np.zeros(oshape))
    t(x).advance_indexing_for_pyfun(n, m, k, mshape, strides, ci, result)
    np.testing.assert_array_equal(result.getdata(), x[idx])
    g = rng.standard_normal(oshape)
    c_out = t(np.zeros(x.shape))
    t(g).advance_indexing_bp_for_pyfun(n, m, k, mshape, strides, ci, c_out)
    want = np.zeros(x.shape)
    np.add.at(want, idx, g)
    np.testing.assert_allclose(c_out.getdata(), want, rtol=1e-12, atol=1e-12)
    # <gather(x), g> == <x, scatter(g)>
    np.testing.assert_allclose(np.sum(result.getdata() * g), np.sum(x * c_out.getdata()))
    # writes: the last of repeated blocks wins, and its gradient gets the blocks that survived
    dst = t(x)
    dst.set_advance_indexing_for_pyfun(n, m, k, mshape, strides, ci, t(g))
    written = x.copy()
    last = {}
    for j, row in enumerate(idx.ravel() % shape[0]):
        last[row] = j
    flat_g = g.reshape(-1, *shape[1:])
    for row, j in last.items():
        written[row] = flat_g[j]
    np.testing.assert_array_equal(dst.getdata(), written)
    back = t(x).set_advance_indexing_bp_for_pyfun(n, m, k, mshape, strides, ci, oshape)
    want_back = np.zeros((idx.size,) + tuple(shape[1:]))
    for row, j in last.items():
        want_back[j] = x[row]
    np.testing.assert_array_equal(back.getdata().reshape(want_back.shape), want_back)


@st.composite
def gather_case(draw):
    shape = draw(st.lists(st.integers(0, 4), min_size=1, max_size=4))
    m = draw(st.integers(1, len(shape)))
    grid = draw(st.lists(st.integers(0, 3), max_size=2))
    size = int(np.prod(grid, dtype=np.int64))
    arrays = [
        np.array(draw(st.lists(st.integers(-shape[i] - 1, shape[i]), min_size=size, max_size=size)), dtype=int).reshape(
            grid
        )
        for i in range(m)
    ]
    return shape, arrays


@settings(max_examples=300, deadline=None)
@given(gather_case())
def test_random_coordinates_match_numpy_or_raise_index_error(case):
    shape, arrays = case
    x = np.arange(np.prod(shape), dtype=np.float64).reshape(shape)
    n, m, k, mshape, strides, ci, oshape = describe(shape, arrays)
    try:
        with warnings.catch_warnings():
            # numpy still lets an out-of-range coordinate pass when the result is empty; the core never does
            warnings.simplefilter("error", DeprecationWarning)
            want = x[tuple(arrays)]
    except (IndexError, DeprecationWarning):
        with pytest.raises(IndexError):
            t(x).advance_indexing_for_pyfun(n, m, k, mshape, strides, ci, t(np.zeros(oshape)))
        with pytest.raises(IndexError):
            t(x).set_advance_indexing_for_pyfun(n, m, k, mshape, strides, ci, 0.0)
        return
    result = t(np.zeros(oshape))
    t(x).advance_indexing_for_pyfun(n, m, k, mshape, strides, ci, result)
    np.testing.assert_array_equal(result.getdata().reshape(want.shape), want)

    g = np.arange(want.size, dtype=np.float64).reshape(want.shape) + 1
    c_out = t(np.zeros(shape))
    t(g).advance_indexing_bp_for_pyfun(n, m, k, mshape, strides, ci, c_out)
    spread = np.zeros(shape)
    np.add.at(spread, tuple(arrays), g)
    np.testing.assert_array_equal(c_out.getdata(), spread)

    dst = t(x)
    dst.set_advance_indexing_for_pyfun(n, m, k, mshape, strides, ci, t(g.reshape(oshape)))
    written = x.copy()
    written[tuple(arrays)] = g  # numpy keeps the last of repeated assignments here as well
    np.testing.assert_array_equal(dst.getdata(), written)


# ---------------------------------------------------------------- masks


@pytest.mark.parametrize(
    "mask",
    [
        X > 50,
        (X[:, :, 0] % 2) == 0,
        np.array([True, False, False, True]),
        np.zeros((4, 5, 6), dtype=bool),
    ],
)
def test_mask_read_and_its_gradient(mask):
    got = Tensor.slice(t(X), t(mask))
    want = X[mask]
    assert got.shape == list(want.shape)
    np.testing.assert_array_equal(got.getdata(), want)
    g = np.arange(want.size, dtype=np.float64).reshape(want.shape) + 1
    back = Tensor.slice_bp(t(X), t(mask), t(g))
    spread = np.zeros(X.shape)
    spread[mask] = g
    np.testing.assert_array_equal(back.getdata(), spread)


def test_nan_in_a_mask_counts_as_true():
    got = Tensor.slice(t([1.0, 2.0, 3.0]), t([0.0, np.nan, 2.0]))
    np.testing.assert_array_equal(got.getdata(), [2, 3])


@pytest.mark.parametrize(
    "src, out_shape, want_grad",
    [
        (0.0, None, None),
        (np.array([5.0]), [1], [3 + 5 + 7 + 9]),
        (np.array([1.0, 2.0, 3.0, 4.0]), [4], [3.0, 5.0, 7.0, 9.0]),
        (np.array([[1.0], [2.0], [3.0], [4.0]]), [4, 1], [[3.0], [5.0], [7.0], [9.0]]),
    ],
)
def test_mask_write_and_its_gradient(src, out_shape, want_grad):
    a = np.arange(8.0).reshape(4, 2)
    mask = np.array([[1, 0], [1, 0], [1, 0], [1, 0]], dtype=float)
    x = t(a)
    x.set_slice(t(mask), src if np.isscalar(src) else t(src))
    want = a.copy()
    want[mask != 0] = np.ravel(src) if np.size(src) > 1 else np.ravel(src)[0] if np.ndim(src) else src
    np.testing.assert_array_equal(x.getdata(), want)
    g = t(np.arange(3.0, 11.0).reshape(4, 2))
    back = Tensor.set_slice_bp(x, t(mask), g) if out_shape is None else Tensor.set_slice_bp(x, t(mask), g, out_shape)
    if out_shape is None:
        np.testing.assert_array_equal(back.getdata(), [3, 5, 7, 9])
    else:
        assert back.shape == out_shape
        np.testing.assert_array_equal(back.getdata(), want_grad)


def test_mask_with_the_receiver_as_mask():
    x = t([0.0, 2.0, 0.0, 3.0])
    x.set_slice(x, t([7.0, 8.0]))
    np.testing.assert_array_equal(x.getdata(), [0, 7, 0, 8])


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda x: Tensor.slice(x, t(np.ones((5, 4)))), ValueError),
        (lambda x: Tensor.slice(x, t(np.ones((4, 5, 6, 1)))), ValueError),
        (lambda x: Tensor.slice(x, np.ones((4, 5, 6))), TypeError),
        (lambda x: Tensor.slice_bp(x, t(np.ones(4)), t(np.ones(119))), ValueError),
        (lambda x: Tensor.set_slice(x, t(np.ones(4)), t(np.ones(7))), ValueError),
        (lambda x: Tensor.set_slice(x, t(np.ones(5)), 1.0), ValueError),
        (lambda x: Tensor.set_slice_bp(x, t(np.ones(4)), t(np.ones((4, 5)))), ValueError),
        (lambda x: Tensor.set_slice_bp(x, t(np.ones(4)), t(X), [7]), ValueError),
        (lambda x: Tensor.set_slice_bp(x, t(np.ones(4)), t(X), [-1]), ValueError),
    ],
)
def test_mask_kernels_check_shapes_before_writing(call, error):
    x = t(X)
    with pytest.raises(error):
        call(x)
    np.testing.assert_array_equal(x.getdata(), X)
