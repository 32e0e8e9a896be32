"""Shape operations, reductions, sorting and products checked against numpy."""
import numpy as np
import pytest

from pytarvel._core import Tensor

RNG = np.random.default_rng(11)
X = RNG.normal(size=(2, 3, 4))


def arr(t):
    return np.array(t)


@pytest.mark.parametrize(
    "call, ref",
    [
        (lambda t: t.reshape([4, 6]), lambda x: x.reshape(4, 6)),
        (lambda t: t.reshape((24,)), lambda x: x.reshape(24)),
        (lambda t: t.reshape(np.array([6, 4])), lambda x: x.reshape(6, 4)),
        (lambda t: t.reshape(24), lambda x: x.reshape(24)),
        (lambda t: Tensor.transpose(t, [2, 0, 1]), lambda x: x.transpose(2, 0, 1)),
        (lambda t: t.transpose([0, -1, 1]), lambda x: x.transpose(0, 2, 1)),
        (lambda t: t.flatten(1, 2), lambda x: x.reshape(2, 12)),
        (lambda t: t.flatten(), lambda x: x.reshape(24)),
        (lambda t: t.unsqueeze(1), lambda x: x[:, None]),
        (lambda t: t.unsqueeze(-1), lambda x: x[..., None]),
        (lambda t: t.unsqueeze(3), lambda x: x[..., None]),
        (lambda t: Tensor.swapaxis(t, 0, 2), lambda x: x.swapaxes(0, 2)),
        (lambda t: Tensor.flip(t, [0, -1]), lambda x: x[::-1, :, ::-1]),
        (lambda t: Tensor.broadcast_to(Tensor(X[:, :1]), t), lambda x: np.broadcast_to(X[:, :1], x.shape)),
        (lambda t: Tensor.broadcast_to(t, Tensor(np.ones((5, 1, 1, 1)))), lambda x: np.broadcast_to(x, (5,) + x.shape)),
    ],
)
def test_shape_operations(call, ref):
    out = call(Tensor(X))
    want = ref(X)
    assert out.shape == list(want.shape)
    np.testing.assert_array_equal(arr(out), want)


def test_squeeze_forms():
    t = Tensor(np.zeros((2, 1, 3, 1)))
    assert t.squeeze().shape == [2, 1, 3]
    assert t.squeeze(1).shape == [2, 3, 1]
    assert Tensor([5.0]).squeeze(0).shape == [1]
    t.squeeze_(-1)
    assert t.shape == [2, 1, 3]
    with pytest.raises(ValueError):
        t.squeeze(0)


def test_inplace_layout_changes_keep_identity():
    t = Tensor(np.arange(6.0).reshape(2, 3))
    assert Tensor.transpose_(t, [1, 0]) is None
    np.testing.assert_array_equal(arr(t), np.arange(6.0).reshape(2, 3).T)
    Tensor.reshape_(t, [6])
    assert t.shape == [6]
    with pytest.raises(ValueError):
        Tensor.reshape_(t, [4])
    assert t.shape == [6]


def test_broadcast_split_chunk():
    a, b = Tensor.broadcast(Tensor(np.ones((2, 1))), Tensor(np.arange(3.0)))
    assert a.shape == b.shape == [2, 3]
    assert isinstance(Tensor.broadcast(a, b), tuple)
    x = np.arange(20.0).reshape(5, 4)
    pieces = Tensor.split(Tensor(x), [2, 0, 3], 0)
    assert isinstance(pieces, list) and [p.shape for p in pieces] == [[2, 4], [0, 4], [3, 4]]
    for n, axis in [(3, 0), (2, 1), (7, 0), (1, -1)]:
        got = Tensor.chunk(Tensor(x), n, axis)
        want = np.array_split(x, n, axis)
        assert len(got) == n
        for g, w in zip(got, want):
            np.testing.assert_array_equal(arr(g).reshape(w.shape), w)
            assert g.shape == list(w.shape)


REDUCTIONS = [
    ("sum", np.sum), ("mean", np.mean), ("min", np.min), ("max", np.max), ("median", np.median),
]


@pytest.mark.parametrize("name, ref", REDUCTIONS)
@pytest.mark.parametrize("axes", [None, [0], [-1], [1, 2], [0, 2], (2, 0, 1)])
@pytest.mark.parametrize("keepdims", [False, True])
def test_reductions_match_numpy(name, ref, axes, keepdims):
    f = getattr(Tensor, name)
    if axes is None:
        out = f(Tensor(X))
        want = np.atleast_1d(ref(X))
    else:
        out = f(Tensor(X), axes, keepdims)
        want = ref(X, axis=tuple(axes), keepdims=keepdims)
    want = np.atleast_1d(want)
    assert out.shape == list(want.shape)
    np.testing.assert_allclose(arr(out), want, rtol=1e-13)


@pytest.mark.parametrize("name, ref", [("var", np.var), ("std", np.std)])
def test_var_std_call_forms(name, ref):
    f = getattr(Tensor, name)
    np.testing.assert_allclose(arr(f(Tensor(X))), [ref(X, ddof=1)])
    np.testing.assert_allclose(arr(f(Tensor(X), False)), [ref(X)])
    np.testing.assert_allclose(arr(f(Tensor(X), [1], True)), ref(X, axis=1, ddof=1, keepdims=True))
    np.testing.assert_allclose(arr(f(Tensor(X), (0, 2), False, False)), ref(X, axis=(0, 2)))
    assert np.isnan(arr(f(Tensor([3.0])))[0])


def test_large_axis_sums_match_numpy():
    x = RNG.normal(size=(1000, 700))
    for axis in [0, 1]:
        np.testing.assert_allclose(arr(Tensor.sum(Tensor(x), [axis])), x.sum(axis=axis), atol=1e-11)
        np.testing.assert_allclose(arr(Tensor.mean(Tensor(x), [axis])), x.mean(axis=axis), atol=1e-13)
    np.testing.assert_allclose(arr(Tensor.sum(Tensor(x)))[0], x.sum(), atol=1e-9)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: Tensor.sum(Tensor(np.zeros((0, 3))), [0]), [0.0, 0.0, 0.0]),
        (lambda: Tensor.sum(Tensor([])), [0.0]),
        (lambda: Tensor.mean(Tensor([])), [np.nan]),
        (lambda: Tensor.var(Tensor(np.zeros((0, 2))), [0]), [np.nan, np.nan]),
        (lambda: Tensor.max(Tensor([1.0, np.nan, 3.0])), [np.nan]),
        (lambda: Tensor.argmax(Tensor([[1.0, 7.0], [7.0, 2.0]])), [1.0]),
        (lambda: Tensor.argmin(Tensor([[1.0, 7.0], [0.0, 2.0]]), [1]), [0.0, 0.0]),
        (lambda: Tensor.argmax(Tensor([[1.0, 7.0], [9.0, 2.0]]), [0], True), [[1.0, 0.0]]),
        (lambda: Tensor.argmax(Tensor([1.0, np.nan, 9.0])), [1.0]),
        (lambda: Tensor.l2_norm(Tensor([3.0, 4.0])), [5.0]),
    ],
)
def test_reduction_edge_cases(call, expected):
    out = call()
    assert out.shape == list(np.shape(expected))
    np.testing.assert_array_equal(arr(out), expected)


def test_reductions_over_nothing_raise():
    empty = Tensor(np.zeros((2, 0)))
    for name in ["min", "max", "median", "argmax", "argmin"]:
        with pytest.raises(ValueError):
            getattr(Tensor, name)(empty)
        with pytest.raises(ValueError):
            getattr(Tensor, name)(empty, [1])
    with pytest.raises(ValueError):
        Tensor.argmax(Tensor(X), [0, 1])


def test_l2_norm_along_axis_and_its_gradient():
    x = RNG.normal(size=(3, 4))
    x[1] = 0
    norms, sumsq = Tensor.l2_norm(Tensor(x), 1, False)
    np.testing.assert_allclose(arr(norms), np.linalg.norm(x, axis=1))
    np.testing.assert_allclose(arr(sumsq), (x ** 2).sum(axis=1))
    kn, ks = Tensor.l2_norm(Tensor(x), -1, True)
    assert kn.shape == ks.shape == [3, 1]
    g = RNG.normal(size=3)
    grad = arr(Tensor.l2_norm_grad(Tensor(x), Tensor(g), sumsq, 1))
    with np.errstate(invalid="ignore", divide="ignore"):
        want = np.nan_to_num(g[:, None] * x / np.linalg.norm(x, axis=1, keepdims=True))
    np.testing.assert_allclose(grad, want)
    # Finite differences of sum(g * norm(x)).
    eps = 1e-6
    y = RNG.normal(size=(3, 4))
    _, s = Tensor.l2_norm(Tensor(y), 1, True)
    analytic = arr(Tensor.l2_norm_grad(Tensor(y), Tensor(g.reshape(3, 1)), s, 1))
    numeric = np.zeros_like(y)
    for i in np.ndindex(y.shape):
        d = np.zeros_like(y)
        d[i] = eps
        numeric[i] = (g @ np.linalg.norm(y + d, axis=1) - g @ np.linalg.norm(y - d, axis=1)) / (2 * eps)
    np.testing.assert_allclose(analytic, numeric, atol=1e-8)
    with pytest.raises(ValueError):
        Tensor.l2_norm_grad(Tensor(x), Tensor(g[:2]), sumsq, 1)


@pytest.mark.parametrize("axis", [0, 1, -1])
@pytest.mark.parametrize("descending", [False, True])
def test_sort_and_argsort(axis, descending):
    x = RNG.integers(0, 4, size=(5, 6)).astype(float)
    x[2, 3] = np.nan
    # Ties keep input order both ways; NaN is last ascending and first descending.
    key = np.where(np.isnan(x), -np.inf, -x) if descending else x
    order = np.argsort(key, axis=axis, kind="stable")
    got_idx = arr(Tensor.argsort(Tensor(x), axis, descending, True))
    np.testing.assert_array_equal(got_idx, order)
    np.testing.assert_array_equal(arr(Tensor.sort(Tensor(x), axis, descending)), np.take_along_axis(x, order, axis))


def test_trace():
    m = np.arange(12.0).reshape(3, 4)
    for k in [-3, -1, 0, 2, 4]:
        got = Tensor.trace(Tensor(m), k)
        assert isinstance(got, float) and got == np.trace(m, k)
    with pytest.raises(ValueError):
        Tensor.trace(Tensor(X))


@pytest.mark.parametrize("ta", [0, 1])
@pytest.mark.parametrize("tb", [0, 1])
def test_matrix_products(ta, tb):
    a = RNG.normal(size=(5, 3))
    b = RNG.normal(size=(3, 4)) if not tb else RNG.normal(size=(4, 3))
    if ta:
        a = a.T.copy()
    opa = a.T if ta else a
    opb = b.T if tb else b
    np.testing.assert_allclose(arr(Tensor.mult2D(Tensor(a), Tensor(b), ta, tb)), opa @ opb, rtol=1e-12)
    ba = np.stack([a, 2 * a])
    bb = np.stack([b, -b])
    want3 = (np.swapaxes(ba, -1, -2) if ta else ba) @ (np.swapaxes(bb, -1, -2) if tb else bb)
    np.testing.assert_allclose(arr(Tensor.bmm(Tensor(ba), Tensor(bb), ta, tb)), want3, rtol=1e-12)
    want4 = want3[None]
    np.testing.assert_allclose(arr(Tensor.matmul(Tensor(ba[None]), Tensor(bb[None]), ta, tb)), want4, rtol=1e-12)


def test_large_and_zero_size_products():
    a = RNG.normal(size=(64, 300))
    b = RNG.normal(size=(300, 50))
    np.testing.assert_allclose(arr(Tensor.mult2D(Tensor(a), Tensor(b))), a @ b, rtol=1e-10)
    ba = RNG.normal(size=(40, 8, 16))
    bb = RNG.normal(size=(40, 16, 8))
    np.testing.assert_allclose(arr(Tensor.bmm(Tensor(ba), Tensor(bb))), ba @ bb, rtol=1e-10)
    assert arr(Tensor.mult2D(Tensor(np.zeros((2, 0))), Tensor(np.zeros((0, 3))))).tolist() == [[0.0] * 3] * 2
    assert Tensor.bmm(Tensor(np.zeros((0, 2, 3))), Tensor(np.zeros((0, 3, 4)))).shape == [0, 2, 4]
    for bad in [(np.zeros((2, 3)), np.zeros((2, 3))), (np.zeros((2, 3, 4)), np.zeros((3, 4, 2)))]:
        with pytest.raises(ValueError):
            Tensor.bmm(Tensor(bad[0]), Tensor(bad[1]))
