"""Random keys against random shapes: every read and write agrees with numpy where the tensor's rules
follow numpy, and anything else ends in a Python exception, never in a wrong value."""
import warnings

import numpy as np
from hypothesis import given, settings, HealthCheck, strategies as st

from pytarvel.tensor.tensor import QTensor

SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


class Key:
    """A generated key: what the tensor receives, what numpy receives, and whether numpy's rules apply."""

    def __init__(self, ours, theirs, follows_numpy):
        self.ours, self.theirs, self.follows_numpy = ours, theirs, follows_numpy

    def __repr__(self):
        return "Key(%r)" % (self.theirs,)


def _index_tensor(values):
    return QTensor(np.asarray(values, dtype=float))


@st.composite
def slices(draw, length):
    bound = st.one_of(st.none(), st.integers(-length - 2, length + 2))
    step = st.one_of(st.none(), st.integers(-3, 3).filter(lambda s: s != 0))
    return slice(draw(bound), draw(bound), draw(step))


@st.composite
def index_arrays(draw, length):
    shape = draw(st.lists(st.integers(0, 3), min_size=1, max_size=2))
    low, high = -length, py_max_index(length)
    if draw(st.integers(0, 4)) == 0 or high < low:
        low, high = low - 1, high + 1  # now and then a position outside the axis
    values = draw(st.lists(st.integers(low, high), min_size=int(np.prod(shape)),
                           max_size=int(np.prod(shape))))
    return np.array(values, dtype=np.int64).reshape(shape)


def py_max_index(length):
    return length - 1


@st.composite
def elements(draw, length, allow_tensor):
    kinds = ["int", "slice", "list"] + (["tensor"] if allow_tensor else [])
    kind = draw(st.sampled_from(kinds))
    if kind == "int":
        v = draw(st.integers(-length - 1, length))
        return v, v, "int"
    if kind == "slice":
        s = draw(slices(length))
        return s, s, "slice"
    if kind == "list":
        v = draw(st.lists(st.integers(-length - 1, py_max_index(length) + 1), min_size=1, max_size=3))
        return v, np.array(v), "list"
    a = draw(index_arrays(length))
    return _index_tensor(a), a, "tensor"


@st.composite
def keys(draw, shape):
    form = draw(st.sampled_from(["single", "tuple", "list", "mask", "tensor", "mixed", "mixed"]))
    if form == "mask":
        lead = draw(st.integers(1, len(shape)))
        m = draw(st.lists(st.booleans(), min_size=int(np.prod(shape[:lead])),
                          max_size=int(np.prod(shape[:lead])))) if np.prod(shape[:lead]) else []
        m = np.array(m, dtype=bool).reshape(shape[:lead])
        q = QTensor(m.astype(float))
        q._set_boolflag(True)
        return Key(q, m, True)
    if form == "tensor":
        a = draw(index_arrays(shape[0]))
        return Key(_index_tensor(a), a, True)
    if form == "single":
        ours, theirs, kind = draw(elements(shape[0], allow_tensor=False).filter(lambda e: e[2] != "list"))
        return Key(ours, theirs, True)
    if form == "mixed":
        # a tuple within the dimensions that surely holds an index tensor
        count = draw(st.integers(1, len(shape)))
        drawn = [draw(elements(shape[i], allow_tensor=True)) for i in range(count)]
        at = draw(st.integers(0, count - 1))
        a = draw(index_arrays(shape[at]))
        drawn[at] = (_index_tensor(a), a, "tensor")
        return Key(tuple(d[0] for d in drawn), tuple(d[1] for d in drawn), True)
    count = draw(st.integers(0, len(shape) + 1))
    drawn = [draw(elements(shape[min(i, len(shape) - 1)], allow_tensor=True)) for i in range(count)]
    kinds = [d[2] for d in drawn]
    advanced = "tensor" in kinds
    ours = [d[0] for d in drawn]
    theirs = tuple(d[1] for d in drawn)
    # without an index tensor, a list element is no index array here, and a list key reads like a tuple
    follows = advanced or "list" not in kinds
    if form == "list":
        return Key(ours, theirs, follows)
    return Key(tuple(ours), theirs, follows)


@st.composite
def cases(draw):
    shape = draw(st.lists(st.integers(1, 4), min_size=1, max_size=3))
    if draw(st.booleans()):
        shape[draw(st.integers(0, len(shape) - 1))] = draw(st.integers(0, 4))
    return tuple(shape), draw(keys(tuple(shape)))


def _numpy_read(x, key):
    # numpy announces that an out-of-range index beside an empty selection will raise; take it so now
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        try:
            return x[key.theirs], None
        except DeprecationWarning as exc:
            return None, IndexError(str(exc))
        except (IndexError, ValueError, TypeError) as exc:
            return None, exc


def _same(ours, expected):
    values = np.array(ours.data)
    if expected.ndim == 0:
        assert ours.shape == [1]
        expected = expected.reshape(1)
    assert ours.shape == list(expected.shape)
    np.testing.assert_array_equal(values, expected)


@SETTINGS
@given(cases())
def test_random_reads(case):
    shape, key = case
    x = np.arange(float(np.prod(shape))).reshape(shape) + 1.0
    expected, error = _numpy_read(x, key)
    if error is not None or not key.follows_numpy:
        try:
            out = QTensor(x)[key.ours]
        except Exception:
            return
        # an empty selection addresses no position, so an out-of-range integer beside it goes unchecked
        assert isinstance(error, IndexError) and out.size == 0, "served a key numpy refuses"
        return
    _same(QTensor(x)[key.ours], np.asarray(expected))


@SETTINGS
@given(cases(), st.integers(0, 2 ** 31))
def test_random_writes(case, seed):
    shape, key = case
    x = np.arange(float(np.prod(shape))).reshape(shape) + 1.0
    region, error = _numpy_read(x, key)
    if error is not None or not key.follows_numpy:
        return
    value = np.random.default_rng(seed).normal(size=np.shape(region))
    expected = x.copy()
    expected[key.theirs] = value
    target = QTensor(x.copy())
    target[key.ours] = QTensor(value) if np.ndim(value) else float(value)
    np.testing.assert_array_equal(np.array(target.data), expected)


def _lying(container, claimed, items):
    """A list or tuple subclass whose __len__ says `claimed` while iteration yields `items`."""
    cls = type("Lying" + container.__name__, (container,), {"__len__": lambda self: claimed,
                                                            "__iter__": lambda self: iter(items)})
    return cls(items)


@SETTINGS
@given(cases(), st.one_of(st.integers(0, 6), st.just(2 ** 40)), st.sampled_from([list, tuple]))
def test_key_containers_with_lying_lengths_read_as_their_items_or_raise(case, claimed, container):
    shape, key = case
    items = list(key.ours) if isinstance(key.ours, (list, tuple)) else [key.ours]
    x = np.arange(float(np.prod(shape))).reshape(shape) + 1.0
    try:
        honest = QTensor(x)[list(items)]
    except Exception:
        honest = None
    try:
        out = QTensor(x)[_lying(container, claimed, items)]
    except Exception:
        return
    assert honest is not None, "a lying key was served where its items are refused"
    _same(out, np.array(honest.data).reshape(honest.shape))


EXTREME_INTS = st.sampled_from([2 ** 31, 2 ** 62, 2 ** 63 - 1, -(2 ** 63), 2 ** 63, -(2 ** 63) - 1, 10 ** 30])


@SETTINGS
@given(st.lists(st.integers(1, 4), min_size=1, max_size=3), EXTREME_INTS, st.integers(0, 2), st.data())
def test_extreme_integers_in_keys_are_index_errors(shape, big, where, data):
    x = QTensor(np.ones(shape))
    at = min(where, len(shape) - 1)
    key = [slice(None)] * len(shape)
    key[at] = big if data.draw(st.booleans()) else _index_tensor([0, big])
    try:
        x[tuple(key)]
    except (IndexError, ValueError, OverflowError):
        pass
    else:
        raise AssertionError("an index beyond int64 or the axis was served")
    try:
        x[tuple(key)] = 1.0
    except (IndexError, ValueError, OverflowError):
        return
    raise AssertionError("a write at an index beyond int64 or the axis was served")
