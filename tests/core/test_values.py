import copy
import pickle

import numpy as np
import pytest

from pytarvel._core import Tensor


def test_array_protocol_always_copies_and_converts():
    t = Tensor([[1.0, 0.0], [2.5, -1.0]])
    a = np.array(t)
    assert a.dtype == np.float64 and a.flags.c_contiguous and a.flags.writeable
    a[0, 0] = 99
    assert t.item if False else np.array(t)[0, 0] == 1.0
    np.testing.assert_array_equal(np.array(t, dtype=bool), [[True, False], [True, True]])
    assert np.asarray(t, dtype=np.float32).dtype == np.float32
    assert np.zeros_like(t).shape == (2, 2)
    with pytest.raises(ValueError):
        t.__array__(copy=False)
    g = t.getdata()
    g[:] = 0
    assert Tensor.getdata(t)[1, 0] == 2.5


def test_numpy_on_the_left_gives_an_ndarray():
    out = np.array([2.0]) / Tensor([4.0])
    assert isinstance(out, np.ndarray) and out[0] == 0.5
    t = Tensor([1.0, 2.0])
    t.mult_(np.array([3.0]))
    assert t.getdata().tolist() == [3.0, 6.0]


@pytest.mark.parametrize("data, item", [([3.5], 3.5), ([[2]], 2.0), (np.float32(1.5), 1.5)])
def test_item_and_float(data, item):
    t = Tensor(data)
    assert t.item() == item and isinstance(t.item(), float)
    assert float(t) == item


@pytest.mark.parametrize("data", [[1.0, 2.0], []])
def test_item_and_float_need_one_element(data):
    with pytest.raises(ValueError):
        Tensor(data).item()
    with pytest.raises(TypeError):
        float(Tensor(data))


@pytest.mark.parametrize(
    "data, precision, text",
    [
        (np.eye(2), 7, "[[1.0000000, 0.0000000],\n [0.0000000, 1.0000000]]"),
        ([1.0, -22.5], 1, "[  1.0, -22.5]"),
        (np.arange(4.0).reshape(2, 1, 2), 0, "[[[0, 1]],\n\n [[2, 3]]]"),
        ([np.nan, np.inf, -np.inf], 2, "[ nan,  inf, -inf]"),
        (np.zeros((0, 3)), 7, "[]"),
    ],
)
def test_tensor_print_layout(data, precision, text):
    assert Tensor(data).tensor_print(precision) == text


def test_repr_str_and_precision_range():
    t = Tensor(np.eye(4))
    assert repr(t) == str(t) == t.tensor_print(7)
    assert "1.0000000" in repr(t) and "0.0000000" in repr(t)
    for bad, error in [(18, ValueError), (-1, ValueError), (2.0, TypeError), ("7", TypeError)]:
        with pytest.raises(error):
            t.tensor_print(bad)


@pytest.mark.parametrize(
    "expr, expected",
    [
        (lambda t: t + 1, [2.0, 3.0]),
        (lambda t: 1 + t, [2.0, 3.0]),
        (lambda t: t - 0.5, [0.5, 1.5]),
        (lambda t: 3 - t, [2.0, 1.0]),
        (lambda t: t * np.float64(2), [2.0, 4.0]),
        (lambda t: 2 * t, [2.0, 4.0]),
        (lambda t: t / 2, [0.5, 1.0]),
        (lambda t: 2 / t, [2.0, 1.0]),
        (lambda t: t + Tensor([10.0]), [11.0, 12.0]),
        (lambda t: t * np.array([1.0, -1.0]), [1.0, -2.0]),
        (lambda t: -t, [-1.0, -2.0]),
    ],
)
def test_operators(expr, expected):
    out = expr(Tensor([1.0, 2.0]))
    assert isinstance(out, Tensor)
    assert out.getdata().tolist() == expected


def test_operators_refuse_other_types_and_keep_identity_semantics():
    t = Tensor([1.0])
    for bad in ["a", None, [1.0], 1j]:
        with pytest.raises(TypeError):
            t + bad
    u = Tensor([1.0])
    assert t != u and t == t
    assert len({t, u}) == 2
    with pytest.raises(TypeError):
        len(t)
    with pytest.raises(TypeError):
        bool(t) if hasattr(Tensor, "__bool__") else iter(t)


def test_pickle_and_copies_are_deep():
    t = Tensor(np.arange(6.0).reshape(2, 3))
    for other in [pickle.loads(pickle.dumps(t)), copy.copy(t), copy.deepcopy(t), t.clone()]:
        assert other is not t and other.shape == [2, 3]
        np.testing.assert_array_equal(np.array(other), np.array(t))
        other.fill_(0)
        assert np.array(t)[1, 2] == 5.0
    assert pickle.loads(pickle.dumps(Tensor(np.zeros((0, 2))))).shape == [0, 2]


def test_bare_instances_are_valid_and_subclassing_is_refused():
    # Tensor.__new__ without __init__ (the pickle and copy protocols do this) yields an empty tensor.
    t = Tensor.__new__(Tensor)
    assert t.shape == [0] and t.add(1).shape == [0] and Tensor([1.0]).add(t).shape == [0]
    with pytest.raises(TypeError):
        Tensor.__new__(int)
    with pytest.raises(TypeError):
        type("Sub", (Tensor,), {})
    with pytest.raises(TypeError):
        Tensor()
    with pytest.raises(TypeError):
        Tensor([1.0], 0, 1)
