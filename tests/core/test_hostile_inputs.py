"""Inputs that once crashed the interpreter or gave impossible results: sequences that change or lie
while they are converted, and convolution/pooling/diagonal geometry at the edges of int64."""
import numbers

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pytarvel import _core
from pytarvel._core import Tensor
from pytarvel.tensor import QTensor

tarvel = _core.tarvel
BIG = 2**63 - 1


# ---------------------------------------------------------------- conversion


class LongIter(list):
    """Says it holds its list, iterates over many more items."""

    def __len__(self):
        return 1

    def __iter__(self):
        return iter([1.0] * 1000)


class ShortIter(tuple):
    """Says it holds 1000 items, iterates over none."""

    def __len__(self):
        return 1000

    def __iter__(self):
        return iter(())


class Grower(numbers.Real):
    """A real whose conversion appends to the list that holds it."""

    def __init__(self, host):
        self.host = host

    def __float__(self):
        self.host.append(1.0)
        return 2.0

    # the abstract methods of numbers.Real, never reached here
    __abs__ = __add__ = __ceil__ = __eq__ = __floor__ = __floordiv__ = __le__ = __lt__ = __mod__ = None
    __mul__ = __neg__ = __pos__ = __pow__ = __radd__ = __rfloordiv__ = __rmod__ = __rmul__ = None
    __round__ = __rpow__ = __rtruediv__ = __truediv__ = __trunc__ = None


def growing_list():
    host = [1.0]
    host.append(Grower(host))
    return host


def shrinking_list():
    host = [1.0, 2.0, 3.0]

    class Shrinker(Grower):
        def __float__(self):
            del host[:]
            return 2.0

    host[1] = Shrinker(host)
    return host


def resized_array_leaf():
    inner = np.array([1.0, 2.0])

    class Resizer(Grower):
        def __float__(self):
            inner.resize(50, refcheck=False)  # the same array object now holds 50 elements
            return 0.0

    return [[Resizer(None), 1.0], inner]


def reshaped_tensor_leaf(first):
    inner = Tensor([1.0, 2.0])

    class Reshaper(Grower):
        def __float__(self):
            inner.reshape_([2, 1])
            return 0.0

    row = [Reshaper(None), 1.0]
    return [inner, row] if first else [row, inner]


# (name, make the input, expected shape or the exception the conversion must raise)
CONVERSION_CASES = [
    ("iterates more than its length", lambda: LongIter([1.0]), [1000]),
    ("nested lying lists", lambda: [LongIter([1.0]), LongIter([2.0])], [2, 1000]),
    ("iterates less than its length", lambda: ShortIter((1.0,)), [0]),
    ("lying list among honest ones", lambda: [[1.0] * 1000, LongIter([1.0])], [2, 1000]),
    ("ragged once iterated", lambda: [[1.0], LongIter([1.0])], ValueError),
    ("grows while converted", growing_list, [2]),
    ("shrinks while converted", shrinking_list, [3]),
    ("an array leaf resized while converted", resized_array_leaf, ValueError),
    ("a tensor leaf reshaped after it was read", lambda: reshaped_tensor_leaf(True), [2, 2]),
    ("a tensor leaf reshaped before it was read", lambda: reshaped_tensor_leaf(False), ValueError),
]


@pytest.mark.parametrize("make, expected", [c[1:] for c in CONVERSION_CASES],
                         ids=[c[0] for c in CONVERSION_CASES])
@pytest.mark.parametrize("construct", [Tensor, lambda d: QTensor(d).data], ids=["Tensor", "QTensor"])
def test_sequences_that_change_or_lie_convert_from_one_snapshot(construct, make, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            construct(make())
        return
    t = construct(make())
    assert t.shape == expected
    values = np.array(t)
    assert np.all(np.isfinite(values))


def test_a_snapshot_reads_each_leaf_once():
    calls = []

    class Counting(Grower):
        def __float__(self):
            calls.append(1)
            return 3.0

    np.testing.assert_array_equal(np.array(Tensor([[Counting(None), 1.0]])), [[3.0, 1.0]])
    assert len(calls) == 1


# ---------------------------------------------------------------- geometry


def conv(kernel, stride, padding, dilation, x_shape=(1, 3, 8, 8)):
    op = tarvel._Conv2D(2, list(kernel), list(stride), padding, True, 1, list(dilation))
    w = Tensor(np.ones((2, 3) + tuple(kernel)))
    return op._forward(w, None, Tensor(np.ones(x_shape)))


def conv_t(kernel, stride, padding, dilation):
    op = tarvel._ConvT2D(2, list(kernel), list(stride), padding, True, 1, list(dilation))
    return op._forward(Tensor(np.ones((3, 2) + tuple(kernel))), None, Tensor(np.ones((1, 3, 4, 4))))


def pool(kind, kernel, stride, padding):
    return getattr(tarvel, kind)(list(kernel), list(stride), padding, "p")._forward(Tensor(np.ones((1, 3, 8, 8))))


# (name, call, the output shape or the exception)
GEOMETRY_CASES = [
    ("huge stride, same", lambda: conv((3, 3), (BIG, BIG), "same", (1, 1)), [1, 2, 1, 1]),
    ("huge stride, valid", lambda: conv((3, 3), (BIG, BIG), "valid", (1, 1)), [1, 2, 1, 1]),
    ("huge dilation, valid", lambda: conv((3, 3), (1, 1), "valid", (BIG, BIG)), ValueError),
    ("huge dilation, same", lambda: conv((3, 3), (1, 1), "same", (BIG, BIG)), ValueError),
    ("dilation just fitting int64", lambda: conv((3, 3), (1, 1), "same", (2**61, 2**61)), [1, 2, 8, 8]),
    ("huge padding", lambda: conv((3, 3), (1, 1), [BIG, BIG], (1, 1)), ValueError),
    ("huge kernel on an empty batch", lambda: conv((1, 1), (BIG, 1), "same", (1, 1), (0, 3, 8, 8)),
     [0, 2, 1, 8]),
    ("transposed, huge stride", lambda: conv_t((3, 3), (BIG, BIG), "valid", (1, 1)), ValueError),
    ("transposed, huge stride, same", lambda: conv_t((3, 3), (BIG, BIG), "same", (1, 1)), ValueError),
    ("transposed, huge dilation", lambda: conv_t((3, 3), (1, 1), "valid", (BIG, BIG)), ValueError),
    ("max pool, huge kernel, same", lambda: pool("_MaxPool2D", (BIG, BIG), (BIG, BIG), "same"), [1, 3, 1, 1]),
    ("max pool, huge kernel, valid", lambda: pool("_MaxPool2D", (BIG, BIG), (1, 1), "valid"), ValueError),
    ("avg pool, huge stride, same", lambda: pool("_AvgPool2D", (2, 2), (BIG, BIG), "same"), [1, 3, 1, 1]),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in GEOMETRY_CASES], ids=[c[0] for c in GEOMETRY_CASES])
def test_geometry_at_the_edges_of_int64(call, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            call()
        return
    assert call().shape == expected


def test_huge_windows_still_pool_every_element():
    x = np.arange(64.0).reshape(1, 1, 8, 8)
    out = tarvel._MaxPool2D([BIG, BIG], [BIG, BIG], "same", "p")._forward(Tensor(x))
    assert np.array(out).ravel().tolist() == [63.0]
    out = tarvel._AvgPool2D([BIG, BIG], [BIG, BIG], "same", "p")._forward(Tensor(x))
    assert np.array(out).ravel().tolist() == [x.mean()]


DIAGONAL_OFFSETS = [BIG, -BIG - 1, 2**62, -(2**62), 3, -3, 2, -2, 0]


@pytest.mark.parametrize("k", DIAGONAL_OFFSETS)
def test_diagonals_with_any_offset_agree_with_numpy(k):
    a = np.arange(12.0).reshape(3, 4)
    small = max(min(k, 5), -5)  # numpy's own offsets overflow C int; any |k| >= 5 is off both matrices
    assert Tensor.trace(Tensor(a), k) == np.trace(a, small)
    np.testing.assert_array_equal(np.array(Tensor.eye(3, k)), np.eye(3, k=small))
    np.testing.assert_array_equal(np.array(Tensor.diag(Tensor(a), k)), np.triu(np.tril(a, small), small))


EXTREME = st.sampled_from([1, 2, 3, 7, 2**31, 2**32 + 1, 2**61, 2**62, BIG])


def reference_length(length, kernel, stride, dilation, padding):
    """Output length by Python's unbounded integers; None when the geometry has no output."""
    e = dilation * (kernel - 1) + 1
    if padding == "same":
        return -(-length // stride)
    pad = 0 if padding == "valid" else padding
    span = length + 2 * pad - e
    return None if span < 0 else span // stride + 1


@settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))
@given(kernel=EXTREME, stride=EXTREME, dilation=EXTREME,
       # explicit paddings stay small or overflow: a mid-sized one would only ask for gigabytes
       padding=st.one_of(st.sampled_from(["valid", "same", 2**62, BIG]), st.integers(0, 3)))
def test_convolution_geometry_is_exact_or_refused(kernel, stride, dilation, padding):
    length = 6
    kernel = kernel if kernel <= 3 else 1  # the weights must be allocated; huge kernels come through pooling
    explicit = not isinstance(padding, str)
    try:
        out = conv((kernel, 1), (stride, 1), [padding, 0] if explicit else padding, (dilation, 1),
                   (1, 3, length, 2))
    except ValueError:
        expected = reference_length(length, kernel, stride, dilation, padding)
        e = dilation * (kernel - 1) + 1
        # refused only when it does not fit, its arithmetic would leave int64, or its output plane would not
        # fit a BLAS int
        assert (expected is None or e >= 2**63 or (explicit and length + 2 * padding >= 2**63)
                or 2 * expected > 2**31 - 1 or (padding == "same" and (expected - 1) * stride + e >= 2**63))
        return
    assert out.shape[2] == reference_length(length, kernel, stride, dilation, padding)


@settings(max_examples=200, deadline=None, suppress_health_check=list(HealthCheck))
@given(kernel=EXTREME, stride=EXTREME, same=st.booleans())
def test_pooling_geometry_is_exact_or_refused(kernel, stride, same):
    try:
        out = pool("_MaxPool2D", (kernel, 1), (stride, 1), "same" if same else "valid")
    except ValueError:
        out_len = -(-8 // stride)
        assert (not same and kernel > 8) or (same and (out_len - 1) * stride + kernel >= 2**63)
        return
    assert out.shape[2] == reference_length(8, kernel, stride, 1, "same" if same else "valid")


# ---------------------------------------------------------------- printing


@pytest.mark.parametrize("shape, full", [((1000,), True), ((1001,), False), ((3000, 3000), False),
                                         ((2, 10, 100), False), ((10, 100), True)])
def test_repr_summarises_large_tensors(shape, full):
    t = Tensor(np.arange(float(np.prod(shape))).reshape(shape))
    text = repr(t)
    assert ("..." not in text) == full
    if full:
        assert text == Tensor.tensor_print(t, 7)
    else:
        assert len(text) < 6000
        last = "%.7f" % (np.prod(shape) - 1)
        assert text.count("[") == text.count("]") and last in text and "0.0000000," in text
