"""Basic and advanced reads and writes: index strings, index grids, gathers, scatters and their graphs."""
import numpy as np
import pytest

from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor


def arr(t):
    return np.array(t.data)


def idx(values):
    return QTensor(np.array(values, dtype=float))


A_NP = np.arange(1.0, 61.0).reshape(4, 5, 3)


@pytest.fixture
def a():
    return QTensor(A_NP.copy())


@pytest.fixture
def recorded_strings(monkeypatch):
    seen = []
    original = T.select

    def spy(t, index):
        seen.append(list(index))
        return original(t, index)
    monkeypatch.setattr(T, "select", spy)
    return seen


# ---------------------------------------------------------------------------
# basic reads
# ---------------------------------------------------------------------------

BASIC_TABLE = [
    (2, ["2"], [5, 3], np.arange(31.0, 46.0)),
    ((slice(0, 2), 3, slice(None, 2)), ["0:2:1", "3", "0:2:1"], [2, 2], [10, 11, 25, 26]),
    ((3, 4, 1), ["3", "4", "1"], [1], [59]),
    ((slice(None), 2, slice(None)), ["0:4:1", "2", "0:3:1"], [4, 3], [7, 8, 9, 22, 23, 24, 37, 38, 39, 52, 53, 54]),
    ((slice(0, 2), slice(None, None, 3), slice(2, None)), ["0:2:1", "0:5:3", "2:3:1"], [2, 2, 1], [3, 12, 18, 27]),
]


@pytest.mark.parametrize("key, strings, shape, values", BASIC_TABLE)
def test_worked_basic_reads(a, recorded_strings, key, strings, shape, values):
    out = a[key]
    assert recorded_strings[0] == strings
    assert out.shape == shape
    np.testing.assert_array_equal(arr(out).ravel(), values)
    np.testing.assert_array_equal(arr(out), np.asarray(A_NP[key]).reshape(shape))


@pytest.mark.parametrize("key, strings", [
    (-1, ["-1"]),
    (slice(1, 100), ["1:4:1"]),
    (slice(None, None, -1), ["3::-1"]),
    (slice(-2, None), ["2:4:1"]),
    (slice(3, 1), ["0:0:1"]),
    ((slice(None), 2), ["0:4:1", "2"]),
    ([0, 1], ["0", "1"]),
    ((), []),
])
def test_index_strings(a, recorded_strings, key, strings):
    a[key]
    assert recorded_strings[0] == strings


@pytest.mark.parametrize("key", [
    slice(None, None, -1), slice(None, None, -2), (slice(None), slice(None, None, -1)),
    (slice(-1, 0, -1), slice(4, None, -3)), (slice(10, -10, -1),), slice(-100, 100), (1, slice(3, 0, -1), -1),
])
def test_slices_follow_python_semantics(a, key):
    out = a[key]
    expected = A_NP[key]
    assert out.shape == list(expected.shape)
    np.testing.assert_array_equal(arr(out), expected)


def test_list_key_is_read_like_a_tuple(a):
    np.testing.assert_array_equal(arr(a[[0, 1]]), A_NP[0, 1])


@pytest.mark.parametrize("key, kind", [
    (None, TypeError), (Ellipsis, TypeError), (1.5, TypeError), (np.int64(1), TypeError),
    ((0, np.int64(1)), ValueError), ("ab", ValueError), ((0, 0, 0, 0), ValueError),
    (np.array([0, 1]), ValueError),
])
def test_basic_refusals(a, key, kind):
    with pytest.raises(kind):
        a[key]


def test_basic_read_graph(a, no_grad):
    x = QTensor(A_NP, requires_grad=True)
    assert x[0].requires_grad is False and x[0].nodes == []
    QTensor.NO_GRAD = False
    out = x[0]
    assert out.requires_grad is True and out.nodes[0].tensor is x and out.device == 0


# ---------------------------------------------------------------------------
# basic writes
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("key, value", [
    (1, 2.5),
    (0, np.arange(15.0).reshape(5, 3)),
    (slice(None, None, -2), np.full((2, 5, 3), -1.0)),
    ((2, slice(1, 3)), np.ones((2, 3))),
    ((slice(None), 4, 2), np.array([7.0, 8.0, 9.0, 10.0])),
])
def test_basic_writes_match_numpy(a, key, value):
    expected = A_NP.copy()
    expected[key] = value
    a[key] = value if np.isscalar(value) else QTensor(value)
    np.testing.assert_array_equal(arr(a), expected)


def test_bool_key_is_the_integer_one(a):
    a[True] = 0.0
    assert not arr(a)[1].any() and arr(a)[0].all()


def test_write_flags_and_nodes():
    dst = QTensor(np.zeros((2, 3)))
    val = QTensor(np.ones(3), requires_grad=True)
    dst[0] = val
    assert dst.requires_grad is True and len(dst.nodes) == 1 and dst.nodes[0].tensor is val
    trained = QTensor(np.zeros((2, 3)), requires_grad=True)
    y = trained * QTensor(np.ones((2, 3)))
    y[1] = 5.0
    # the untouched row still depends on `trained`: the tensor keeps needing a gradient
    assert y.requires_grad is True and len(y.nodes) == 1
    y.backward()
    np.testing.assert_array_equal(arr(trained.grad), [[1, 1, 1], [0, 0, 0]])


def test_write_value_region_gradient_and_device():
    base = QTensor(np.zeros((3, 2)), requires_grad=True)
    y = base * QTensor(np.full((3, 2), 2.0))
    v = QTensor(np.ones(2), requires_grad=True)
    y[idx([1])] = QTensor(np.ones((1, 2)))
    y[2] = v
    assert y.device == 0
    y.backward(np.arange(6.0).reshape(3, 2))
    np.testing.assert_array_equal(arr(v.grad), [4.0, 5.0])
    np.testing.assert_array_equal(arr(base.grad), [[0, 2], [0, 0], [0, 0]])


# ---------------------------------------------------------------------------
# advanced keys: grids and preparation
# ---------------------------------------------------------------------------

I = np.array([[0], [1]])
J = np.array([2, 3, 5])
K = np.array([[0, 1, 2], [3, 2, 1]])


@pytest.mark.parametrize("key, shape, block, grid", [
    ((slice(1, 4), I, J), (4, 5, 6), (2, 3), (3, 2, 3)),
    ((I, slice(1, 4), J), (4, 5, 6), (2, 3), (2, 3, 3)),
    ((slice(None), np.array([0, 2]), slice(None), np.array([[1], [4]])), (2, 3, 4, 5), (2, 2), (2, 2, 2, 4)),
    ((None, slice(None), K, slice(0, 6, 2), slice(None)), (4, 5, 6, 7), (2, 3), (4, 2, 3, 3)),
    ((0, slice(None), J), (4, 5, 6), (3,), (3, 5)),
    ((slice(None), J, slice(0, 2)), (4, 6, 5), (3,), (4, 3, 2)),
    ((slice(0, 2), I, None, J), (5, 4, 6), (2, 3), (2, 3, 2)),
    ((slice(0, 2), I, J), (5, 4, 6), (2, 3), (2, 2, 3)),
    ((None, J), (6,), (3,), (3,)),
    ((1, 2), (4, 6), (1,), (1,)),
    ((slice(None, None, -1), J), (4, 6), (3,), (4, 3)),
    ((slice(3, 3), J), (4, 6), (3,), (0, 3)),
])
def test_index_grids(key, shape, block, grid):
    bshape, arrays = T.get_bdshape_for_slice(key, shape)
    assert tuple(bshape) == block
    assert np.stack(arrays).shape[1:] == grid


def test_grids_address_numpy_coordinates():
    x = np.arange(2 * 3 * 4 * 5).reshape(2, 3, 4, 5)
    for key in [(slice(1, 2), np.array([[0], [2]]), np.array([1, 3])),
                (np.array([1, 0]), slice(None), np.array([[3], [1]]), slice(1, 4)),
                (slice(None), np.array([0, 2]), slice(None), np.array([[1], [4]]))]:
        arrays = T.get_bdshape_for_slice(T._just_if_advance_index(key, x.shape)[0], x.shape)[1]
        dropped = x.ndim - len(arrays)
        gathered = x[tuple(arrays)]
        np.testing.assert_array_equal(gathered, x[key].reshape(gathered.shape))
        assert gathered.ndim == np.stack(arrays).ndim - 1 + dropped


@pytest.mark.parametrize("element, advanced, converted", [
    (np.array([True, False]), True, [1, 0]),
    ([1.0, 2.0], True, [1.0, 2.0]),
    (True, True, [1]),
    (3, True, [3]),
    (slice(None, None, -1), False, [3, 2, 1, 0]),
    (range(-1, 2), True, [-1, 0, 1]),
])
def test_element_kinds(element, advanced, converted):
    assert T._is_advanced_index(element) is advanced
    np.testing.assert_array_equal(T._advanced_index_to_array(element, 4), converted)


def test_helpers_of_the_grid():
    assert T._is_advanced_index(None) is False
    with pytest.raises(RuntimeError, match="illegal index type"):
        T._is_advanced_index(Ellipsis)
    assert T._drop_slice_none_at_end((1, slice(None), slice(None, None, 1), slice(None))) == \
        (1, slice(None), slice(None, None, 1))
    shape = (2, 3)
    assert T._get_broadcast_shape(shape, (2, 3)) is shape
    assert T._get_broadcast_shape((2, 1), (3,)) == (2, 3)
    assert T._get_broadcast_shape((0,), (1,)) == (0,)
    assert T._broadcast_shapes([]) == ()


def test_normalising_keys():
    key, flag = T._just_if_advance_index([None, idx([1, 2])], [4, 5])
    assert flag is True and key[0] is None and key[2] == slice(None)
    np.testing.assert_array_equal(key[1], [1, 2])
    key, flag = T._just_if_advance_index((1, slice(0, 2)), [4, 5, 6])
    assert flag is False and key == (1, slice(0, 2), slice(None))
    key, _ = T._just_if_advance_index([idx([1.7, -1.7])], [4])
    np.testing.assert_array_equal(key[0], [1, -1])


@pytest.mark.parametrize("ishape, dshape, m, oshape, mshape, strides, k", [
    ((1, 2, 3), [4, 5, 6], 1, [2, 3, 5, 6], [4], [30], 30),
    ((2, 2), [4, 5, 6], 2, [2, 6], [4, 5], [30, 6], 6),
    ((3, 4), [4, 5, 6], 3, [4], [4, 5, 6], [30, 6, 1], 1),
    ((1, 3), [4, 0], 1, [3, 0], [4], [0], 0),
])
def test_gather_description(ishape, dshape, m, oshape, mshape, strides, k):
    o, ms, st, kk = T._prepare_indice_for_advance_indexing(ishape, dshape, m)
    assert o == oshape and kk == k and type(kk) is int
    assert ms.dtype == np.float64 and ms.shape == (10,)
    np.testing.assert_array_equal(ms[:m], mshape)
    np.testing.assert_array_equal(st, list(strides) + [0] * (10 - m))


def test_description_capacities():
    T._prepare_indice_for_advance_indexing((10, 1), [2] * 10, 10)
    with pytest.raises(IndexError):
        T._prepare_indice_for_advance_indexing((11, 1), [2] * 11, 11)
    assert len(T._prepare_indice_for_advance_indexing((1,) * 16, [2], 1)[0]) == 15
    with pytest.raises(IndexError):
        T._prepare_indice_for_advance_indexing((1,) * 17, [2], 1)


# ---------------------------------------------------------------------------
# advanced reads
# ---------------------------------------------------------------------------

X6 = np.arange(120.0).reshape(4, 5, 6)
IDX = [[0, 3, 3], [1, 2, 0]]


def test_worked_integer_read_and_repeated_rows():
    x = QTensor(X6, requires_grad=True)
    out = x[idx(IDX)]
    assert out.shape == [2, 3, 5, 6]
    np.testing.assert_array_equal(arr(out), X6[np.array(IDX)])
    assert len(out.nodes) == 1 and out.nodes[0].tensor is x and out.nodes[0].name == "__getitem__ grad "
    out.backward()
    np.testing.assert_array_equal(arr(x.grad)[:, 0, 0], [2, 1, 1, 2])
    assert (arr(x.grad) == arr(x.grad)[:, :1, :1]).all()


@pytest.mark.parametrize("key, np_key, shape", [
    ((idx(IDX), 1), (np.array(IDX), 1), [2, 3, 6]),
    ((idx([0, 1]), idx([2, 3])), (np.array([0, 1]), np.array([2, 3])), [2, 6]),
    ((idx([0, 1]), idx([2, 3]), idx([4, 5])), (np.array([0, 1]), np.array([2, 3]), np.array([4, 5])), [2]),
    ((slice(None), idx([4, 0])), (slice(None), np.array([4, 0])), [4, 2, 6]),
    ((idx([1]), slice(None), [5, 0, 1]), (np.array([1]), slice(None), [5, 0, 1]), [3, 5]),
    ([idx([3, 0])], (np.array([3, 0]),), [2, 5, 6]),
])
def test_integer_reads_match_numpy(key, np_key, shape):
    out = QTensor(X6)[key]
    assert out.shape == shape
    np.testing.assert_array_equal(arr(out), X6[np_key])


def test_none_adds_no_axis():
    np.testing.assert_array_equal(arr(QTensor(X6)[None, idx([1, 2])]), X6[[1, 2]])


def test_mask_read_and_flag_identity():
    x = QTensor(X6[0], requires_grad=True)
    m = x > 10.0
    out = x[m]
    np.testing.assert_array_equal(arr(out), X6[0][X6[0] > 10])
    out.backward()
    np.testing.assert_array_equal(arr(x.grad), (X6[0] > 10).astype(float))
    m.is_bool = 1
    np.testing.assert_array_equal(arr(x[m]).shape, [5, 6, 6])
    inside = QTensor(X6[0])[(x > 10.0), 0]
    assert inside.shape == [5, 6]  # the mask's 0/1 values index rows


def test_advanced_read_flags_ignore_no_grad(no_grad):
    x = QTensor(X6, requires_grad=True)
    for out in (x[idx([0])], x[x > 3.0], x[idx([0]), 1]):
        assert out.requires_grad is True and len(out.nodes) == 1
    plain = QTensor(X6)[idx([0])]
    assert plain.requires_grad is False and plain.nodes == []


def test_core_errors_reach_the_caller():
    with pytest.raises(IndexError):
        QTensor(X6)[idx([7])]
    with pytest.raises(IndexError):
        QTensor(X6)[idx([0]), 9]


def test_basic_path_of_general_variant(a):
    np.testing.assert_array_equal(arr(a[(1, slice(0, 2))]), A_NP[1, 0:2])


# ---------------------------------------------------------------------------
# advanced writes
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("key, np_key, value", [
    (idx([2, 0]), np.array([2, 0]), np.arange(60.0).reshape(2, 5, 6)),
    (idx([1, 1]), np.array([1, 1]), np.arange(60.0).reshape(2, 5, 6)),
    ((idx([0, 3]), 2), (np.array([0, 3]), 2), np.ones((2, 6))),
    ((idx([0, 3]), slice(None), idx([5, 1])), (np.array([0, 3]), slice(None), np.array([5, 1])),
     -np.ones((2, 5))),
    ((slice(1, 3), idx([[0], [4]])), (slice(1, 3), np.array([[0], [4]])), np.zeros((2, 2, 1, 6))),
])
def test_integer_writes_match_numpy(key, np_key, value):
    x = QTensor(X6.copy())
    expected = X6.copy()
    expected[np_key] = value
    x[key] = QTensor(value)
    np.testing.assert_array_equal(arr(x), expected)


def test_mask_write_spreads_a_number():
    x = QTensor(X6[0].copy(), requires_grad=True)
    y = x * QTensor(np.ones((5, 6)))
    y[y > 20.0] = 0.0
    expected = X6[0].copy()
    expected[expected > 20] = 0.0
    np.testing.assert_array_equal(arr(y), expected)
    y.backward()
    np.testing.assert_array_equal(arr(x.grad), (X6[0] <= 20).astype(float))
    v = QTensor([3.0], requires_grad=True)
    z = QTensor(X6[0].copy())
    z[z > 20.0] = v
    z.backward()
    np.testing.assert_array_equal(arr(v.grad), [(X6[0] > 20).sum()])


def test_write_flags_under_no_grad(no_grad):
    v = QTensor(np.ones(6), requires_grad=True)
    masked = QTensor(np.zeros(6))
    masked[masked == 0.0] = v
    assert masked.requires_grad is False and masked.nodes == []
    indexed = QTensor(np.zeros((2, 6)))
    indexed[idx([1])] = QTensor(np.ones((1, 6)), requires_grad=True)
    assert indexed.requires_grad is False and indexed.nodes == []  # values only, as every write under NO_GRAD
    np.testing.assert_array_equal(arr(indexed), [[0] * 6, [1] * 6])


def test_each_write_is_one_step_to_the_tensor_as_it_was_and_one_to_the_value():
    base = QTensor(np.zeros((3, 2)), requires_grad=True)
    y = base * QTensor(np.ones((3, 2)))
    first, second = QTensor(np.ones((1, 2)), requires_grad=True), QTensor(np.ones((1, 2)), requires_grad=True)
    y[idx([0])] = first
    y[idx([2])] = second
    assert len(y.nodes) == 2 and y.nodes[1].tensor is second
    before = y.nodes[0].tensor  # y before the second write: its own two steps
    assert len(before.nodes) == 2 and before.nodes[1].tensor is first
    assert [n.tensor for n in before.nodes[0].tensor.nodes] == [base]


def test_failed_write_reports_the_core_error_and_changes_nothing():
    x = QTensor(np.zeros((3, 2)))
    with pytest.raises(IndexError):
        x[idx([5])] = QTensor(np.ones((1, 2)))
    with pytest.raises(ValueError):
        x[idx([0, 1])] = QTensor(np.ones((3, 3)))
    assert x.nodes == [] and not arr(x).any()
