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
