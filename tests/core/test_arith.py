"""Elementwise, comparison, logical and in-place methods checked against numpy."""
import numpy as np
import pytest

from pytarvel._core import Tensor

RNG = np.random.default_rng(7)
A = RNG.normal(size=(3, 4))
B = RNG.normal(size=(3, 4))
ROW = RNG.normal(size=(4,))
COL = RNG.normal(size=(3, 1))


def arr(t):
    return np.array(t)


@pytest.mark.parametrize(
    "name, ref",
    [
        ("add", np.add), ("sub", np.subtract), ("mult", np.multiply), ("div", np.divide),
        ("element_pow", lambda x, y: np.power(np.abs(x), y)), ("maximum", np.maximum), ("minimum", np.minimum),
        ("equal", np.equal), ("not_equal", np.not_equal), ("less", np.less), ("greater", np.greater),
        ("less_equal", np.less_equal), ("greater_equal", np.greater_equal),
        ("logical_and", np.logical_and), ("logical_or", np.logical_or), ("logical_xor", np.logical_xor),
    ],
)
@pytest.mark.parametrize("other", [B, ROW, COL, np.array([0.5]), 0.5, 2, True, np.float32(0.25)],
                         ids=["same", "row", "col", "one", "float", "int", "bool", "np32"])
def test_binary_matches_numpy(name, ref, other):
    left = np.abs(A) if name == "element_pow" else A
    right = Tensor(other) if isinstance(other, np.ndarray) else other
    got = getattr(Tensor(left), name)(right)
    want = ref(left, np.float64(other) if not isinstance(other, np.ndarray) else other).astype(np.float64)
    assert got.shape == list(want.shape)
    np.testing.assert_allclose(arr(got), want, rtol=1e-15, atol=0)
    # The class-level form reaches the same binding.
    np.testing.assert_array_equal(arr(getattr(Tensor, name)(Tensor(left), right)), arr(got))


def test_large_broadcast_uses_the_same_rules():
    x = RNG.normal(size=(300, 200))
    c = RNG.normal(size=(300, 1))
    r = RNG.normal(size=(1, 200))
    np.testing.assert_array_equal(arr(Tensor(x).sub(Tensor(c))), x - c)
    np.testing.assert_array_equal(arr(Tensor(c).mult(Tensor(r))), c * r)
    np.testing.assert_array_equal(arr(Tensor(x).div(Tensor(r[0]))), x / r[0])


@pytest.mark.parametrize(
    "name, ref",
    [
        ("neg", np.negative), ("sqr", np.square), ("exp", np.exp), ("log", np.log), ("sqrt", np.sqrt),
        ("abs", np.abs), ("sin", np.sin), ("cos", np.cos), ("tan", np.tan), ("sinh", np.sinh),
        ("cosh", np.cosh), ("tanh", np.tanh), ("acos", np.arccos), ("asin", np.arcsin), ("atan", np.arctan),
        ("reciprocal", np.reciprocal), ("sign", np.sign), ("floor", np.floor), ("ceil", np.ceil),
        ("round", np.round), ("logical_not", np.logical_not), ("isfinite", np.isfinite), ("isinf", np.isinf),
        ("isnan", np.isnan), ("isneginf", np.isneginf), ("isposinf", np.isposinf),
    ],
)
def test_unary_matches_numpy_including_special_values(name, ref):
    x = np.array([[-2.5, -1.0, -0.5, 0.0], [0.5, 1.5, 2.5, 1e3], [np.nan, np.inf, -np.inf, 0.3]])
    with np.errstate(all="ignore"):
        want = ref(x).astype(np.float64)
    np.testing.assert_allclose(arr(getattr(Tensor(x), name)()), want, rtol=1e-14, equal_nan=True)


def test_pow_clamp_triangles_and_nonzero():
    x = np.abs(A) + 0.1
    for p in [2, -0.5, 0.5, 3.0, -1, 1]:
        np.testing.assert_allclose(arr(Tensor(x).pow(p)), x ** p, rtol=1e-14)
    np.testing.assert_array_equal(arr(Tensor(A).clamp(-0.5, 0.5)), np.clip(A, -0.5, 0.5))
    assert np.isnan(arr(Tensor([np.nan]).clamp(0, 1))[0])
    x3 = RNG.normal(size=(2, 3, 4))
    for k in [-2, 0, 1, 5]:
        np.testing.assert_array_equal(arr(Tensor(x3).triu(k)), np.triu(x3, k))
        np.testing.assert_array_equal(arr(Tensor(x3).tril(k)), np.tril(x3, k))
    nz = Tensor.nonzero(Tensor(np.arange(-5.0, 5.0)))
    assert nz.shape == [9, 1]
    np.testing.assert_array_equal(arr(nz)[:, 0], [0, 1, 2, 3, 4, 6, 7, 8, 9])
    m = np.array([[0.0, 2.0], [np.nan, 0.0]])
    np.testing.assert_array_equal(arr(Tensor.nonzero(Tensor(m))), np.argwhere(m != 0))


def test_comparison_accepts_numbers_and_one_element_tensors_alike():
    t = Tensor([0.0, 1.0, 2.0])
    for op in ["equal", "greater", "less_equal"]:
        assert arr(getattr(t, op)(1)).tolist() == arr(getattr(t, op)(Tensor([1.0]))).tolist()
    assert arr(t.equal(t).add(1.0)).tolist() == [2.0, 2.0, 2.0]


@pytest.mark.parametrize(
    "method, operand, expected",
    [
        ("add_", 1, [2.0, 3.0, 4.0, 5.0]),
        ("add_", 1.5, [2.5, 3.5, 4.5, 5.5]),
        ("add_", Tensor([10.0]), [11.0, 12.0, 13.0, 14.0]),
        ("add_", np.array([10.0]), [11.0, 12.0, 13.0, 14.0]),
        ("mult_", Tensor([[2.0, 0.0], [1.0, -1.0]]), [2.0, 0.0, 3.0, -4.0]),
        ("mult_", np.float32(2.0), [2.0, 4.0, 6.0, 8.0]),
        ("div_", 2, [0.5, 1.0, 1.5, 2.0]),
        ("div_", np.array([[1.0, 2.0], [3.0, 4.0]]), [1.0, 1.0, 1.0, 1.0]),
    ],
)
def test_inplace_operands(method, operand, expected):
    t = Tensor([[1.0, 2.0], [3.0, 4.0]])
    assert getattr(t, method)(operand) is None
    assert t.shape == [2, 2]
    assert arr(t).ravel().tolist() == expected


@pytest.mark.parametrize(
    "operand",
    [Tensor([1.0, 2.0]), Tensor([[1.0, 2.0, 3.0, 4.0]]), Tensor(np.ones((2, 2, 1))), np.ones(4), Tensor(np.ones((1, 2)))],
)
def test_inplace_refuses_other_shapes_and_writes_nothing(operand):
    t = Tensor([[1.0, 2.0], [3.0, 4.0]])
    for method in ["add_", "mult_", "div_"]:
        with pytest.raises(ValueError):
            getattr(t, method)(operand)
    assert arr(t).tolist() == [[1.0, 2.0], [3.0, 4.0]]


def test_inplace_unary_fill_and_self_operand():
    t = Tensor([4.0, 0.25])
    t.sqrt_()
    t.reciprocal_()
    t.neg_()
    assert arr(t).tolist() == [-0.5, -2.0]
    t.add_(t)
    assert arr(t).tolist() == [-1.0, -4.0]
    assert t.fill_(3) is t
    assert Tensor.fill_(t, np.array([7.0])) is t
    assert t.fill_(Tensor([[2.0]])) is t and arr(t).tolist() == [2.0, 2.0]
    with pytest.raises(ValueError):
        t.fill_(np.array([1.0, 2.0]))
    z = Tensor(np.zeros((0, 3)))
    z.mult_(0.1)
    assert z.shape == [0, 3]


def test_large_inplace_and_elementwise_agree_with_numpy():
    x = RNG.normal(size=(400, 300))
    y = RNG.normal(size=(400, 300))
    t = Tensor(x)
    t.add_(Tensor(y))
    t.mult_(0.5)
    np.testing.assert_array_equal(arr(t), (x + y) * 0.5)
    np.testing.assert_allclose(arr(Tensor(x).exp()), np.exp(x), rtol=1e-15)
