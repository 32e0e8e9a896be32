"""Random shapes, axes, values and argument kinds thrown at the core: only Python exceptions may come back."""
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pytarvel import _core
from pytarvel._core import Tensor

tarvel = _core.tarvel

# Methods that draw from the generator or change the thread count are left out only where they would
# disturb other tests; everything else on the class and in the namespace is fair game.
SKIP = {"set_num_threads", "manual_seed"}
# Integers stay small or absurd: mid-sized shapes could allocate gigabytes legitimately.
INTS = st.one_of(st.integers(-6, 12),
                 st.sampled_from([2**31, 2**62, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 10**30]))
FLOATS = st.one_of(
    st.floats(-50, 50, allow_nan=False), st.sampled_from([math.nan, math.inf, -math.inf, 1e300, -0.0])
)
SHAPES = st.lists(st.integers(0, 4), min_size=1, max_size=4)


@st.composite
def tensors(draw):
    shape = draw(SHAPES)
    n = int(np.prod(shape))
    values = draw(st.lists(FLOATS, min_size=n, max_size=n))
    return Tensor(np.array(values, dtype=np.float64).reshape(shape))


def scalars():
    return st.one_of(INTS, FLOATS, st.booleans(), st.sampled_from([np.float32(1.5), np.int64(-2), np.bool_(True)]))


def arguments():
    leaf = st.one_of(
        scalars(),
        tensors(),
        st.none(),
        st.sampled_from(["x", "1", b"2", 1j, object(), np.array([1j]), np.array(["a"])]),
        SHAPES.map(lambda s: np.zeros(s)),
    )
    return st.one_of(
        leaf,
        st.lists(INTS, max_size=5),
        st.tuples(INTS, INTS),
        st.lists(st.one_of(INTS, FLOATS, st.none(), tensors()), max_size=3),
        lying_sequences(st.one_of(INTS, FLOATS)),
    )


def lying(base, claimed, items):
    """A list or tuple subclass whose __len__ says `claimed` while iteration yields `items`."""
    cls = type("Lying" + base.__name__, (base,), {"__len__": lambda self: claimed,
                                                   "__iter__": lambda self: iter(items)})
    return cls(items[:1])


def lying_sequences(leaves):
    return st.builds(lying, st.sampled_from([list, tuple]), st.one_of(st.integers(0, 6), st.just(2**40)),
                     st.lists(leaves, max_size=6))


def public(obj):
    return sorted(
        name
        for name in dir(obj)
        if not name.startswith("__") and callable(getattr(obj, name)) and name not in SKIP
        and not isinstance(getattr(obj, name), type)
    )


TENSOR_METHODS = public(Tensor)
FUNCTIONS = public(tarvel)


def call_quietly(fn, *args):
    try:
        fn(*args)
    except (TypeError, ValueError, IndexError, RuntimeError, MemoryError, OverflowError):
        pass


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@settings(max_examples=1500, deadline=None, suppress_health_check=list(HealthCheck))
@given(st.data())
def test_tensor_methods_raise_only_python_errors(data):
    name = data.draw(st.sampled_from(TENSOR_METHODS))
    t = data.draw(tensors())
    args = data.draw(st.lists(arguments(), max_size=4))
    before = t.shape
    call_quietly(getattr(Tensor, name), t, *args)
    # Whatever happened, the receiver is still a consistent tensor.
    assert int(np.prod(t.shape)) == t.size
    assert np.array(t).shape == tuple(t.shape) or before != t.shape


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@settings(max_examples=600, deadline=None, suppress_health_check=list(HealthCheck))
@given(st.data())
def test_namespace_functions_raise_only_python_errors(data):
    name = data.draw(st.sampled_from(FUNCTIONS))
    args = data.draw(st.lists(st.one_of(tensors(), arguments()), max_size=5))
    call_quietly(getattr(tarvel, name), *args)


@settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))
@given(st.one_of(arguments(), st.lists(st.lists(scalars(), max_size=3), max_size=3),
                st.lists(lying_sequences(scalars()), max_size=3), lying_sequences(lying_sequences(FLOATS))),
       st.one_of(st.just(0), INTS, st.none()))
def test_construction_raises_only_python_errors(data, device):
    try:
        t = Tensor(data, device)
    except (TypeError, ValueError, IndexError, RuntimeError, MemoryError, OverflowError):
        return
    assert np.array(t).size == t.size


@pytest.mark.parametrize("name", ["add", "mult", "equal", "maximum", "logical_or"])
@settings(max_examples=150, deadline=None)
@given(a=SHAPES, b=SHAPES)
def test_broadcasting_agrees_with_numpy(name, a, b):
    x = np.arange(np.prod(a), dtype=float).reshape(a) - 3
    y = np.arange(np.prod(b), dtype=float).reshape(b) * 0.5 - 1
    ref = {"add": np.add, "mult": np.multiply, "equal": np.equal, "maximum": np.maximum,
           "logical_or": np.logical_or}[name]
    try:
        want = ref(x, y).astype(float)
    except ValueError:
        with pytest.raises(ValueError):
            getattr(Tensor(x), name)(Tensor(y))
        return
    got = getattr(Tensor(x), name)(Tensor(y))
    assert got.shape == list(want.shape)
    np.testing.assert_array_equal(np.array(got), want)


@settings(max_examples=200, deadline=None)
@given(shape=SHAPES, data=st.data())
def test_axis_reductions_agree_with_numpy(shape, data):
    x = np.arange(np.prod(shape), dtype=float).reshape(shape) % 7 - 2
    axes = data.draw(st.lists(st.integers(-len(shape), len(shape) - 1), min_size=1, max_size=len(shape),
                              unique_by=lambda a: a % len(shape)))
    keep = data.draw(st.booleans())
    np.testing.assert_allclose(
        np.array(Tensor.sum(Tensor(x), axes, keep)).ravel(), np.sum(x, axis=tuple(axes), keepdims=keep).ravel()
    )
    if x.size:
        sizes = [shape[a] for a in axes]
        if all(sizes):
            np.testing.assert_array_equal(
                np.array(Tensor.max(Tensor(x), axes, keep)).ravel(), np.max(x, axis=tuple(axes), keepdims=keep).ravel()
            )
