import itertools
import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pytarvel._core import Tensor


def t(a):
    return Tensor(np.asarray(a, dtype=np.float64))


A = np.arange(1, 61, dtype=np.float64).reshape(4, 5, 3)


# ---------------------------------------------------------------- a reference reading of index strings

_NUM = r"[+-]?\d+(?:\.\d*)?|True|False"


def _number(text):
    if text in ("True", "False"):
        return int(text == "True")
    if not re.fullmatch(r"[+-]?\d+(?:\.\d*)?", text):
        raise ValueError(text)
    value = float(text) if "." in text else int(text)
    if value != int(value):
        raise ValueError(text)
    return int(value)


def _position(v, length):
    if not -length <= v < length:
        raise IndexError(v)
    return v % length if length else v


def reference_axis(entry, length):
    """(positions, kept) for one entry, mirroring Python indexing."""
    if ":" in entry and "," in entry:
        raise ValueError(entry)
    if entry == "" or "," in entry:
        if not entry.endswith(",") and entry:
            raise ValueError(entry)
        values = entry[:-1].split(",") if entry else []
        if any(v == "" for v in values):
            raise ValueError(entry)
        numbers = [_number(v) for v in values]  # the whole entry is read before ranges are checked
        return [_position(v, length) for v in numbers], True
    if ":" in entry:
        parts = entry.split(":")
        if len(parts) > 3:
            raise ValueError(entry)
        nums = [None if p == "" else _number(p) for p in parts] + [None] * (3 - len(parts))
        if nums[2] == 0:
            raise ValueError(entry)
        return list(range(*slice(*nums).indices(length))), True
    return [_position(_number(entry), length)], False


def reference_region(strings, shape):
    if len(strings) > len(shape):
        raise IndexError("too many")
    axes = [reference_axis(s, n) for s, n in zip(strings, shape)]
    axes += [(list(range(n)), True) for n in shape[len(strings):]]
    region_shape = [len(p) for p, kept in axes if kept] or [1]
    return [p for p, _ in axes], region_shape


def reference_select(a, strings):
    positions, shape = reference_region(strings, list(a.shape))
    values = [a[c] for c in itertools.product(*positions)]
    return np.array(values, dtype=np.float64).reshape(shape)


# ---------------------------------------------------------------- reads


@pytest.mark.parametrize(
    "strings, shape, values",
    [
        (["2"], [5, 3], np.arange(31, 46)),
        (["0:2:1", "3", "0:2:1"], [2, 2], [10, 11, 25, 26]),
        (["3", "4", "1"], [1], [59]),
        ([":", "2", ":"], [4, 3], [7, 8, 9, 22, 23, 24, 37, 38, 39, 52, 53, 54]),
        (["0:2:1", "0:5:3", "2:3:1"], [2, 2, 1], [3, 12, 18, 27]),
        ([], [4, 5, 3], np.arange(1, 61)),
        (["-1", "-1", "-1"], [1], [60]),
        (["::-1", "4"], [4, 3], [58, 59, 60, 43, 44, 45, 28, 29, 30, 13, 14, 15]),
        (["0:5:-1"], [0, 5, 3], []),
        (["1:100:1", "0"], [3, 3], [16, 17, 18, 31, 32, 33, 46, 47, 48]),
        (["3,0,3,", "1"], [3, 3], [49, 50, 51, 4, 5, 6, 49, 50, 51]),
        (["1.0,2.,", "True", "False"], [2], [19, 34]),
        (["", ":"], [0, 5, 3], []),
        (["+1", "2.000"], [3], [22, 23, 24]),
    ],
)
def test_select_reads_the_region(strings, shape, values):
    r = t(A).select(strings)
    assert r.shape == shape
    np.testing.assert_array_equal(r.getdata().ravel(), values)


def test_select_mixes_lists_and_ranges():
    b = np.arange(24.0).reshape(2, 3, 4)
    r = t(b).select([":", "1,2,1,0,1,", "1:3"])
    assert r.shape == [2, 5, 2]
    np.testing.assert_array_equal(r.getdata(), b[:, [1, 2, 1, 0, 1], 1:3])


def test_python_slice_semantics_on_a_long_axis():
    a = np.arange(16.0)
    np.testing.assert_array_equal(t(a).select(["-12:14:2"]).getdata(), [4, 6, 8, 10, 12])


@pytest.mark.parametrize(
    "strings, error",
    [
        (["1.5"], ValueError),
        (["0.5:2:1"], ValueError),
        (["0:2:0"], ValueError),
        (["1 "], ValueError),
        (["1,2"], ValueError),
        (["1,,"], ValueError),
        ([","], ValueError),
        (["1:2,"], ValueError),
        (["1:2:3:4"], ValueError),
        (["a"], ValueError),
        (["-"], ValueError),
        (["1e3"], ValueError),
        (["nan,"], ValueError),
        (["4"], IndexError),
        (["-5"], IndexError),
        ([":", "5,"], IndexError),
        (["0", "0", "0", "0"], IndexError),
        (["99999999999999999999999999"], IndexError),
        ([1], TypeError),
        (["0", None], TypeError),
        ("0", TypeError),
    ],
)
def test_select_refuses_bad_strings(strings, error):
    with pytest.raises(error):
        t(A).select(strings)


def test_huge_slice_bounds_clamp_like_python():
    r = t(A).select(["-99999999999999999999999:99999999999999999999999"])
    assert r.shape == [4, 5, 3]


# ---------------------------------------------------------------- writes


@pytest.mark.parametrize(
    "strings, src, expect",
    [
        (["1"], 2.5, lambda a: a.__setitem__(1, 2.5)),
        (["1"], np.full((1, 5, 3), 7.0), lambda a: a.__setitem__(1, 7.0)),  # same count, other shape
        (["0:2", "1"], np.array([1.0, 2.0, 3.0]), lambda a: a.__setitem__((slice(0, 2), 1), [1.0, 2.0, 3.0])),
        (["::2", ":", "0"], np.arange(10.0).reshape(2, 5), None),
        ([":", "4"], [[9.0]], lambda a: a.__setitem__((slice(None), 4), 9.0)),
    ],
)
def test_set_select_writes_the_region(strings, src, expect):
    x = t(A)
    before = id(x)
    x.set_select(strings, t(src) if not np.isscalar(src) else src)
    want = A.copy()
    if expect is None:
        want[::2, :, 0] = src
    else:
        expect(want)
    np.testing.assert_array_equal(x.getdata(), want)
    assert id(x) == before


def test_set_select_repeated_positions_keep_the_later_value():
    x = t(np.zeros(4))
    x.set_select(["1,3,1,"], t([10.0, 20.0, 30.0]))
    np.testing.assert_array_equal(x.getdata(), [0, 30, 0, 20])


def test_set_select_with_itself_as_source():
    a = np.arange(6.0)
    x = t(a)
    x.set_select(["::-1"], x)
    np.testing.assert_array_equal(x.getdata(), a[::-1])


@pytest.mark.parametrize(
    "strings, src, error",
    [
        (["1"], np.zeros(4), ValueError),
        (["1"], np.zeros((2, 3)), ValueError),
        (["1", "9"], np.zeros(3), IndexError),
        (["1", "x"], np.zeros(3), ValueError),
        (["1"], "a", TypeError),
        (["1"], None, TypeError),
    ],
)
def test_failed_set_select_writes_nothing(strings, src, error):
    x = t(A)
    with pytest.raises(error):
        x.set_select(strings, t(src) if isinstance(src, np.ndarray) else src)
    np.testing.assert_array_equal(x.getdata(), A)


# ---------------------------------------------------------------- gradients


def test_select_bp_sums_repeated_positions():
    g = t([1.0, 2.0, 4.0])
    out = Tensor.select_bp(t(np.zeros(3)), ["2,0,2,"], g)
    np.testing.assert_array_equal(out.getdata(), [2, 0, 5])


def test_set_select_bp_zeroes_overwritten_positions():
    g = t([1.0, 2.0, 3.0])
    out = Tensor.set_select_bp(t(np.zeros(3)), ["2,0,2,"], g)
    np.testing.assert_array_equal(out.getdata(), [0, 1, 3])


@pytest.mark.parametrize(
    "out_shape, want",
    [
        ([1, 3], [[4.0, 5.0, 6.0]]),  # x[1] = value of shape [1, n]: same count, the value's own shape
        ([1], [15.0]),  # a one-element value spread over the region gets the sum
        ([2, 1], None),  # fits neither rule
    ],
)
def test_set_select_bp_folds_to_the_written_value(out_shape, want):
    g = t(np.arange(1.0, 7.0).reshape(2, 3))
    if want is None:
        with pytest.raises(ValueError):
            Tensor.set_select_bp(g, ["1"], g, out_shape)
        return
    back = Tensor.set_select_bp(g, ["1"], g, out_shape)
    assert back.shape == out_shape
    np.testing.assert_array_equal(back.getdata(), want)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: Tensor.select_bp(t(A), ["1"], t(np.ones(14))), ValueError),
        (lambda: Tensor.set_select_bp(t(A), ["1"], t(np.ones((4, 5)))), ValueError),
        (lambda: Tensor.select_bp(t(A), ["7"], t(np.ones(15))), IndexError),
        (lambda: Tensor.select_bp(t(A), ["1"], np.ones(15)), TypeError),
    ],
)
def test_gradient_kernels_check_their_arguments(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------- property: random shapes and strings

shapes = st.lists(st.integers(0, 4), min_size=1, max_size=4)


def entry_for(length):
    n = st.integers(-length - 2, length + 2)
    opt = st.one_of(st.just(""), n.map(str))
    return st.one_of(
        st.just(":"),
        n.map(str),
        st.tuples(opt, opt).map(":".join),
        st.tuples(opt, opt, st.one_of(st.just(""), st.integers(-3, 3).map(str))).map(":".join),
        st.lists(n, max_size=5).map(lambda vs: "".join(f"{v}," for v in vs)),
    )


@st.composite
def shape_and_strings(draw):
    shape = draw(shapes)
    count = draw(st.integers(0, len(shape) + 1))
    strings = [draw(entry_for(shape[i] if i < len(shape) else 2)) for i in range(count)]
    return shape, strings


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(shape_and_strings(), st.randoms(use_true_random=False))
def test_random_strings_match_the_reference(case, rnd):
    shape, strings = case
    a = np.arange(np.prod(shape), dtype=np.float64).reshape(shape) + 1
    try:
        want = reference_select(a, strings)
    except (ValueError, IndexError) as ref_error:
        with pytest.raises(type(ref_error)):
            t(a).select(strings)
        with pytest.raises(type(ref_error)):
            t(a).set_select(strings, 0.0)
        return
    got = t(a).select(strings)
    assert got.shape == list(want.shape)
    np.testing.assert_array_equal(got.getdata(), want)

    # Writes and both gradients against an element-by-element reading of the region.
    positions, region_shape = reference_region(strings, shape)
    coords = list(itertools.product(*positions))
    values = np.array([rnd.uniform(-5, 5) for _ in coords])
    x = t(a)
    x.set_select(strings, t(values.reshape(region_shape)) if coords else t(np.zeros(region_shape)))
    written = a.copy()
    for c, v in zip(coords, values):
        written[c] = v
    np.testing.assert_array_equal(x.getdata(), written)

    g = t(values.reshape(region_shape)) if coords else t(np.zeros(region_shape))
    spread = np.zeros(shape)
    for c, v in zip(coords, values):
        spread[c] += v
    np.testing.assert_allclose(Tensor.select_bp(t(a), strings, g).getdata(), spread)

    last = {c: i for i, c in enumerate(coords)}
    cut = np.array([a[c] if last[c] == i else 0.0 for i, c in enumerate(coords)]).reshape(region_shape)
    np.testing.assert_array_equal(Tensor.set_select_bp(t(a), strings, t(a)).getdata(), cut)


@settings(max_examples=300, deadline=None)
@given(shapes, st.lists(st.text(alphabet="0123456789-+:,.eTrFalsu ", max_size=7), max_size=5))
def test_arbitrary_text_gives_python_errors_or_reference_results(shape, strings):
    a = np.arange(np.prod(shape), dtype=np.float64).reshape(shape)
    try:
        want = reference_select(a, strings)
    except (ValueError, IndexError) as ref_error:
        with pytest.raises(type(ref_error)):
            t(a).select(strings)
        return
    np.testing.assert_array_equal(t(a).select(strings).getdata(), want)


def test_large_region_parallel_paths_match_numpy(threads):
    # 71 rows: the runs split between threads in the middle of a row
    a = np.random.default_rng(0).standard_normal((71, 40, 30))
    for strings, key in [
        ([":", "1:39:2"], (slice(None), slice(1, 39, 2))),
        (["5:65", ":", "::3"], (slice(5, 65), slice(None), slice(None, None, 3))),
        (["3"], (3,)),
        ([], ()),
        (["::-1", "3,1,3,0,", "::7"], None),
    ]:
        if key is None:
            key = np.ix_(np.arange(70, -1, -1), [3, 1, 3, 0], np.arange(0, 30, 7))
            want = a[key]
            np.testing.assert_array_equal(t(a).select(strings).getdata(), want)
            spread = np.zeros_like(a)
            np.add.at(spread, key, want)
            np.testing.assert_allclose(Tensor.select_bp(t(a), strings, t(want)).getdata(), spread)
            continue
        np.testing.assert_array_equal(t(a).select(strings).getdata(), a[key])
        x = t(np.zeros_like(a))
        x.set_select(strings, t(a[key]))
        want = np.zeros_like(a)
        want[key] = a[key]
        np.testing.assert_array_equal(x.getdata(), want)
        np.testing.assert_array_equal(Tensor.select_bp(t(a), strings, t(a[key])).getdata(), want)
