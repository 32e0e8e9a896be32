import numpy as np
import pytest

from pytarvel._core import Tensor


@pytest.mark.parametrize(
    "data, shape",
    [
        ([[1, 2], [3, 4]], [2, 2]),
        ([], [0]),
        ([[]], [1, 0]),
        (3, [1]),
        (np.float32(2.5), [1]),
        (np.array(7), [1]),
        ([np.zeros(3)], [1, 3]),
        (np.zeros((2, 0, 3)), [2, 0, 3]),
    ],
)
def test_shapes_follow_the_input(data, shape):
    assert Tensor(data).shape == shape


def test_values_are_copied_in_row_major_order_from_any_strides():
    a = np.arange(12, dtype=np.int16).reshape(3, 4)[:, ::-2]
    np.testing.assert_array_equal(Tensor(a).getdata(), a.astype(np.float64))


@pytest.mark.parametrize(
    "bad, error",
    [("x", TypeError), (None, TypeError), ({}, TypeError), (1j, TypeError), (np.array([1j]), TypeError),
     ([1, [2]], ValueError), (2**60, ValueError), (np.array([2**62], dtype=np.int64), ValueError)],
)
def test_refused_inputs_raise_python_errors(bad, error):
    with pytest.raises(error):
        Tensor(bad)


def test_only_the_cpu_exists():
    with pytest.raises(RuntimeError):
        Tensor([1.0], device=1000)
    with pytest.raises(TypeError):
        Tensor([1.0], device="cpu")
    with pytest.raises(RuntimeError):
        Tensor([1.0]).toGPU()


@pytest.mark.parametrize(
    "dtype",
    [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
     np.float16, np.float32, np.float64, np.longdouble],
)
def test_every_real_numpy_dtype_converts_exactly(dtype):
    a = (np.arange(6) % 2 == 0) if dtype is np.bool_ else np.arange(6).astype(dtype)
    t = Tensor(a.reshape(2, 3))
    assert t.shape == [2, 3]
    np.testing.assert_array_equal(np.array(t), a.reshape(2, 3).astype(np.float64))


@pytest.mark.parametrize(
    "data, expected",
    [
        (np.array([1, 2.5, True], dtype=object), [1.0, 2.5, 1.0]),
        ([np.float32(0.5), 2, False], [0.5, 2.0, 0.0]),
        ([Tensor([1.0, 2.0]), Tensor([3.0, 4.0])], [[1.0, 2.0], [3.0, 4.0]]),
        ((np.arange(2), np.arange(2) + 2), [[0.0, 1.0], [2.0, 3.0]]),
        (Tensor([7.0]), [7.0]),
        (np.asfortranarray(np.arange(6.0).reshape(2, 3)), [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]),
        (np.array([2**53], dtype=np.uint64), [2.0**53]),
    ],
)
def test_nested_object_and_strided_inputs(data, expected):
    np.testing.assert_array_equal(np.array(Tensor(data)), expected)


@pytest.mark.parametrize(
    "bad, error",
    [
        (np.array([1, "a"], dtype=object), TypeError),
        (np.array(["a"]), TypeError),
        (np.array([b"a"]), TypeError),
        (np.array(["2020-01-01"], dtype="datetime64[D]"), TypeError),
        (np.zeros(2, dtype=[("a", "f8")]), TypeError),
        (memoryview(b"abc"), TypeError),
        (b"abc", TypeError),
        (np.complex64(1), TypeError),
        ([[1, 2], [3]], ValueError),
        ([np.zeros(2), np.zeros(3)], ValueError),
        (np.array([2**63], dtype=np.uint64), ValueError),
        (object(), TypeError),
    ],
)
def test_more_refused_inputs(bad, error):
    with pytest.raises(error):
        Tensor(bad)


def test_the_input_is_copied_not_aliased():
    a = np.arange(4.0)
    t = Tensor(a)
    a[0] = 100
    assert np.array(t)[0] == 0.0
    src = Tensor([1.0, 2.0])
    u = Tensor(src)
    src.fill_(0)
    assert np.array(u).tolist() == [1.0, 2.0]
    ro = np.arange(3.0)
    ro.setflags(write=False)
    assert Tensor(ro).shape == [3]


@pytest.mark.parametrize("tensor", [Tensor([1.0, 2.0]), Tensor.__new__(Tensor)], ids=["made", "from __new__"])
def test_re_initialising_a_tensor_is_refused_and_leaves_it_as_it_was(tensor):
    before = np.array(tensor).tolist()
    for reinit in (lambda: tensor.__init__(np.zeros((3, 3))), lambda: Tensor.__init__(tensor, [5.0], device=0)):
        with pytest.raises(TypeError, match="cannot be re-initialised; make a new one"):
            reinit()
    assert np.array(tensor).tolist() == before
    assert np.array(Tensor(np.zeros((3, 3)))).shape == (3, 3)
