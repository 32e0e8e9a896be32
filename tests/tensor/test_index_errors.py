"""Keys the indexing paths cannot serve get an error that names them; the documented readings stay."""
import numpy as np
import pytest

from pytarvel.tensor.tensor import QTensor

X11 = np.arange(2.0**11).reshape([2] * 11)


def _bool_in_tuple():
    m = QTensor(np.array([1.0, 0.0]))
    m._set_boolflag(True)
    return m


def _set(key):
    def run():
        QTensor(X11.copy())[key] = 1.0
    return run


def _get(key):
    return lambda: QTensor(X11.copy())[key]


# (name, call, exception type, text the message contains)
ERROR_CASES = [
    ("numpy integer key", _get(np.int64(1)), TypeError, "numpy integer"),
    ("numpy integer in a tuple key", _get((np.int32(0), 1)), ValueError, "numpy integer"),
    ("numpy integer key written", _set(np.uint8(1)), TypeError, "numpy integer"),
    ("11 index arrays", _get(tuple(QTensor([0.0, 1.0]) for _ in range(11))), IndexError, "at most 10"),
    ("11 index arrays written", _set(tuple(QTensor([0.0, 1.0]) for _ in range(11))), IndexError, "at most 10"),
    ("index tensor beyond int64", _get(QTensor([0.0, 1e30])), IndexError, "int64"),
    ("index tensor holding NaN", _get((0, QTensor([float("nan")]))), IndexError, "int64"),
]


@pytest.mark.parametrize("call, exc, text", [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
def test_unservable_keys_are_named(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_ten_index_arrays_and_kept_readings_still_work():
    idx = np.array([0, 1])
    got = QTensor(X11.copy())[tuple(QTensor(idx.astype(float)) for _ in range(10))]
    np.testing.assert_array_equal(got.to_numpy(), X11[tuple(idx for _ in range(10))])
    # a boolean tensor inside a tuple key is read as the integer indices 0 and 1 (documented)
    x = np.arange(12.0).reshape(3, 4)
    got = QTensor(x)[_bool_in_tuple(), 1]
    np.testing.assert_array_equal(got.to_numpy(), x[[1, 0], 1])
