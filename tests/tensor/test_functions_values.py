"""Worked numbers of the tensor library: creation, tests, reductions, products,
shape changes and selection, forward values and gradients."""
import math

import numpy as np
import pytest

from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor
from pytarvel._core import Tensor as CoreTensor

from _stats import assert_normal_fit

A23 = np.array([[1.0, 2, 3], [4, 5, 6]])


def leaf(values):
    return QTensor(np.asarray(values, dtype=np.float64), requires_grad=True)


def grads_after(out, g, *inputs):
    out.backward(np.asarray(g, dtype=np.float64))
    return [i.grad.to_numpy() for i in inputs]


# ---------------------------------------------------------------- creation

@pytest.mark.parametrize("make, want", [
    (lambda: T.zeros([2, 3]), np.zeros((2, 3))),
    (lambda: T.ones([3]), np.ones(3)),
    (lambda: T.full([2, 2], 2.5), np.full((2, 2), 2.5)),
    (lambda: T.empty([2, 1]), None),
    (lambda: T.arange(1, 61), np.arange(1.0, 61)),
    (lambda: T.arange(2, 30, 4), np.array([2.0, 6, 10, 14, 18, 22, 26])),
    (lambda: T.linspace(0, 1, 5), np.linspace(0, 1, 5)),
    (lambda: T.logspace(0.1, 1.0, 5, 10.0), np.logspace(0.1, 1.0, 5)),
    (lambda: T.eye(3), np.eye(3)),
    (lambda: T.eye(3, 1), np.eye(3, k=1)),
    (lambda: T.diag(QTensor(np.arange(16.0).reshape(4, 4)), 1),
     np.diag(np.diag(np.arange(16.0).reshape(4, 4), 1), 1)),
    (lambda: T.diag(QTensor(np.arange(16.0).reshape(4, 4)), -3), np.diag([12.0], -3)),
    (lambda: T.zeros_like(QTensor(A23)), np.zeros((2, 3))),
    (lambda: T.ones_like(QTensor(A23)), np.ones((2, 3))),
    (lambda: T.full_like(QTensor(A23), -1), np.full((2, 3), -1.0)),
])
def test_creation_values_make_leaves(make, want):
    t = make()
    assert t.nodes == [] and t.requires_grad is False and t.grad is None and t.device == 0
    if want is not None:
        np.testing.assert_allclose(t.to_numpy(), want, rtol=1e-12)


def test_random_makers_have_the_requested_shape_and_spread():
    u = T.randu([200, 50]).to_numpy()
    n = T.randn([200, 50]).to_numpy()
    assert u.shape == n.shape == (200, 50)
    assert 0 <= u.min() and u.max() < 1 and abs(u.mean() - 0.5) < 0.02
    assert_normal_fit(n, 0, 1)


@pytest.mark.parametrize("make, flag, has_grad", [
    (lambda p: T.zeros_like(p), True, True),
    (lambda p: T.ones_like(p), True, True),
    (lambda p: T.full_like(p, 3), True, True),
    (lambda p: T.zeros_like(QTensor(A23)), False, False),
    (lambda p: T.arange(0, 3, 1, 0, True), True, True),
    (lambda p: T.eye(2, requires_grad=True), True, True),
    (lambda p: T.randn([2], requires_grad=1), 1, False),
    (lambda p: T.diag(p), False, False),
    (lambda p: T.diag(p, 0, True), True, True),
])
def test_creation_gradient_flags(make, flag, has_grad):
    p = leaf(np.ones((2, 2)))
    t = make(p)
    assert t.requires_grad == flag and type(t.requires_grad) is type(flag)
    assert (t.grad is not None) == has_grad
    if has_grad:
        np.testing.assert_array_equal(t.grad.to_numpy(), np.zeros(t.shape))


def test_to_tensor_conversions():
    q = leaf([1.0])
    assert T.to_tensor(q) is q
    for value in (3, 2.5, True):
        t = T.to_tensor(value)
        assert t.shape == [1] and t.requires_grad is False and t.device == 0
    c = CoreTensor([1.0, 2.0])
    assert T.to_tensor(c).data is c
    np.testing.assert_array_equal(T.to_tensor([[1, 2]]).to_numpy(), [[1.0, 2.0]])


# ---------------------------------------------------------------- predicates and rounding

SPECIAL = QTensor([1.0, np.inf, 2.0, -np.inf, np.nan])
LA, LB = QTensor([0.0, 1, 10, 0]), QTensor([4.0, 0, 1, 0])
CA, CB = QTensor([[1.0, 2], [3, 4]]), QTensor([[1.0, 1], [4, 4]])


@pytest.mark.parametrize("call, want", [
    (lambda: T.isfinite(SPECIAL), [1, 0, 1, 0, 0]),
    (lambda: T.isinf(SPECIAL), [0, 1, 0, 1, 0]),
    (lambda: T.isnan(SPECIAL), [0, 0, 0, 0, 1]),
    (lambda: T.isneginf(SPECIAL), [0, 0, 0, 1, 0]),
    (lambda: T.isposinf(SPECIAL), [0, 1, 0, 0, 0]),
    (lambda: T.logical_and(LA, LB), [0, 0, 1, 0]),
    (lambda: T.logical_or(LA, LB), [1, 1, 1, 0]),
    (lambda: T.logical_xor(LA, LB), [1, 1, 0, 0]),
    (lambda: T.logical_not(LA), [1, 0, 0, 1]),
    (lambda: T.greater(CA, CB), [[0, 1], [0, 0]]),
    (lambda: T.greater_equal(CA, CB), [[1, 1], [0, 1]]),
    (lambda: T.less(CA, CB), [[0, 0], [1, 0]]),
    (lambda: T.less_equal(CA, CB), [[1, 0], [1, 1]]),
    (lambda: T.equal(CA, CB), [[1, 0], [0, 1]]),
    (lambda: T.not_equal(CA, CB), [[0, 1], [1, 0]]),
    (lambda: T.nonzero(QTensor(np.arange(-5.0, 5.0))), [[0], [1], [2], [3], [4], [6], [7], [8], [9]]),
])
def test_tests_give_boolean_marked_leaves(call, want):
    out = call()
    assert out.is_bool is True and out.requires_grad is False and out.nodes == []
    np.testing.assert_array_equal(out.to_numpy(), want)


def test_predicates_ignore_gradients_and_reject_numbers():
    assert T.greater(leaf([1.0]), leaf([0.0])).requires_grad is False
    with pytest.raises(AttributeError):
        T.greater(QTensor([1.0]), 2)


def test_rounding_sorting_and_trace():
    x = leaf([[-1.5, 0.5, 2.5, 0.0], [1.2, -0.7, 3.0, -2.2]])
    np.testing.assert_array_equal(T.floor(x).to_numpy(), np.floor(x.to_numpy()))
    np.testing.assert_array_equal(T.ceil(x).to_numpy(), np.ceil(x.to_numpy()))
    np.testing.assert_array_equal(T.round(x).to_numpy(), np.round(x.to_numpy()))
    np.testing.assert_array_equal(T.sign(x).to_numpy(), np.sign(x.to_numpy()))
    for f in (T.floor, T.ceil, T.round, T.sign):
        assert f(x).requires_grad is False and f(x).nodes == []
    m = np.random.default_rng(3).normal(size=(3, 8))
    for desc in (False, True):
        s = T.sort(QTensor(m), 1, desc).to_numpy()
        order = T.argsort(QTensor(m), 1, desc).to_numpy().astype(int)
        want = np.sort(m, 1)[:, ::-1] if desc else np.sort(m, 1)
        np.testing.assert_array_equal(s, want)
        np.testing.assert_array_equal(np.take_along_axis(m, order, 1), want)
    sq = np.arange(16.0).reshape(4, 4)
    for k in range(-3, 4):
        tr = T.trace(QTensor(sq), k)
        assert isinstance(tr, float) and tr == np.trace(sq, k)


# ---------------------------------------------------------------- unary gradients

@pytest.mark.parametrize("fn, x, g, want", [
    (T.reciprocal, 2.0, 3.0, -0.75),
    (T.sqrt, 4.0, 1.0, 0.25),
    (T.square, 3.0, 1.0, 6.0),
    (T.atan, 1.0, 1.0, 0.5),
    (T.abs, 0.0, 1.0, 0.0),
])
def test_unary_worked_gradients(fn, x, g, want):
    t = leaf([x])
    assert grads_after(fn(t), [g], t)[0] == pytest.approx([want])


def test_an_input_changed_before_backward_is_refused_unless_the_gradient_does_not_read_it():
    a, b = leaf([0.5]), leaf([0.5])
    sa, eb = T.sin(a), T.exp(b)
    a.data.fill_(1.0)
    b.data.fill_(1.0)
    with pytest.raises(RuntimeError, match="sin"):
        sa.backward()
    eb.backward()  # exp's gradient reads its own result, which nothing changed
    assert b.grad.item() == pytest.approx(math.exp(0.5))


def test_acos_gradient_leaves_its_operands_alone():
    t = leaf([0.5, -0.25])
    out = T.acos(t)
    g = CoreTensor([1.0, 2.0])
    got = out.nodes[0].df(g)
    np.testing.assert_allclose(got.getdata(), [-1 / math.sqrt(0.75), -2 / math.sqrt(1 - 0.0625)])
    np.testing.assert_array_equal(g.getdata(), [1.0, 2.0])
    np.testing.assert_array_equal(t.to_numpy(), [0.5, -0.25])


# ---------------------------------------------------------------- reductions

def test_sums_and_whole_tensor_reductions_have_shape_one():
    t = leaf(A23)
    for out, want in ((T.sums(t), 21.0), (T.mean(t), 3.5), (T.max(t), 6.0), (T.min(t), 1.0),
                      (T.sums(t, keepdims=True), 21.0), (T.median(t), 3.5),
                      (T.frobenius_norm(t), math.sqrt(91.0))):
        assert out.shape == [1] and out.item() == pytest.approx(want)


@pytest.mark.parametrize("axis, keepdims, shape", [(1, False, [2]), (1, True, [2, 1]), (-1, False, [2])])
def test_sums_along_an_axis(axis, keepdims, shape):
    t = leaf(A23)
    out = T.sums(t, axis, keepdims)
    assert out.shape == shape
    np.testing.assert_array_equal(out.to_numpy().ravel(), [6, 15])
    g = grads_after(out, np.array([1.0, 2.0]).reshape(shape), t)[0]
    np.testing.assert_array_equal(g, [[1, 1, 1], [2, 2, 2]])


def test_mean_worked_numbers():
    t = leaf(A23)
    np.testing.assert_allclose(grads_after(T.mean(t), [1.0], t)[0], np.full((2, 3), 1 / 6))
    for axis, keepdims in ((1, False), (1, True), (-1, False)):
        t = leaf(A23)
        out = T.mean(t, axis, keepdims)
        np.testing.assert_array_equal(out.to_numpy().ravel(), [2, 5])
        np.testing.assert_allclose(grads_after(out, np.ones(out.shape), t)[0], np.full((2, 3), 1 / 3))


def test_frobenius_worked_numbers():
    t = leaf([3.0, 4.0])
    out = T.frobenius_norm(t)
    assert out.item() == pytest.approx(5.0)
    np.testing.assert_allclose(grads_after(out, [2.0], t)[0], [1.2, 1.6])
    cube = QTensor(np.arange(1.0, 19.0).reshape(3, 2, 3))
    out = T.frobenius_norm(cube, 0, True)
    assert out.shape == [1, 2, 3]
    assert out.to_numpy()[0, 0, 0] == pytest.approx(math.sqrt(219), abs=1e-4)


@pytest.mark.parametrize("unbiased, v, s, vgrad, sgrad", [
    (True, 1.6667, 1.2910, [-1, -1 / 3, 1 / 3, 1], [-0.3873, -0.1291, 0.1291, 0.3873]),
    (False, 1.25, 1.1180, [-0.75, -0.25, 0.25, 0.75], [-0.3354, -0.1118, 0.1118, 0.3354]),
])
def test_var_and_std_worked_numbers(unbiased, v, s, vgrad, sgrad):
    tv, ts = leaf([1.0, 2, 3, 4]), leaf([1.0, 2, 3, 4])
    out_v, out_s = T.var(tv, unbiased=unbiased), T.std(ts, unbiased=unbiased)
    assert out_v.item() == pytest.approx(v, abs=1e-4)
    assert out_s.item() == pytest.approx(s, abs=1e-4)
    np.testing.assert_allclose(grads_after(out_v, [1.0], tv)[0], vgrad, atol=1e-4)
    np.testing.assert_allclose(grads_after(out_s, [1.0], ts)[0], sgrad, atol=1e-4)


def test_unbiased_counts_only_the_boolean_true():
    assert T.var(QTensor([1.0, 2, 3, 4]), unbiased=False).item() == pytest.approx(1.25)
    t = leaf([1.0, 2, 3, 4])
    np.testing.assert_allclose(grads_after(T.var(t, unbiased=1), [1.0], t)[0],
                               [-0.75, -0.25, 0.25, 0.75])


def test_whole_tensor_mean_needs_the_boolean_true_flag():
    t = QTensor(A23)
    t.requires_grad = 1
    assert T.mean(t).requires_grad is False and T.mean(t).nodes == []
    assert T.mean(t, 0).requires_grad == 1 and len(T.mean(t, 0).nodes) == 1


def test_var_along_axis_zero():
    t = leaf([[1.0, 2], [3, 4]])
    out = T.var(t, 0)
    np.testing.assert_array_equal(out.to_numpy(), [2, 2])
    np.testing.assert_allclose(grads_after(out, [1.0, 1.0], t)[0], [[-2, -2], [2, 2]])


def test_median_records_nothing():
    t = leaf([[1.5219, -1.5212, 0.2202]])
    out = T.median(t)
    assert out.item() == pytest.approx(0.2202) and out.requires_grad is False
    np.testing.assert_array_equal(T.median(QTensor(A23), [1], False).to_numpy(), [2, 5])


@pytest.mark.parametrize("fn, axis, keepdims, want", [
    (T.min, 1, True, [[1], [4]]),
    (T.max, 1, True, [[3], [6]]),
    (T.min, 1, False, [1, 4]),
    (T.max, -2, False, [4, 5, 6]),
])
def test_min_max_along_an_axis(fn, axis, keepdims, want):
    np.testing.assert_array_equal(fn(QTensor(A23), axis, keepdims).to_numpy(), want)


@pytest.mark.parametrize("fn, values, axis, want", [
    (T.max, [1.0, 3, 3], None, [0, 0.5, 0.5]),
    (T.min, [[2.0, 2, 5], [1, 1, 1]], None, [[0, 0, 0], [1 / 3, 1 / 3, 1 / 3]]),
    (T.max, [[1.0, 3, 3], [2, 0, 1]], 1, [[0, 0.5, 0.5], [1, 0, 0]]),
    (T.min, [[1.0, 3], [1, 0]], 0, [[0.5, 0], [0.5, 1]]),
])
def test_tied_extremes_share_the_gradient(fn, values, axis, want):
    t = leaf(values)
    out = fn(t, axis)
    np.testing.assert_allclose(grads_after(out, np.ones(out.shape), t)[0], want)


def test_reduction_helpers():
    x = CoreTensor([1.0, 2.0])
    for form in (x, CoreTensor([[1.0], [2.0]])):
        spread, n = T._mean_match_shape(form, [2, 3], -1)
        assert n == 3
        np.testing.assert_array_equal(spread.getdata(), [[1, 1, 1], [2, 2, 2]])
    spread, n = T._mean_match_shape(CoreTensor([1.0, 2, 3]), [2, 3], 0)
    assert n == 2
    np.testing.assert_array_equal(spread.getdata(), [[1, 2, 3], [1, 2, 3]])
    np.testing.assert_array_equal(T._min_max_match_shape(CoreTensor([4.0]), [2, 3], None).getdata(),
                                  np.full((2, 3), 4.0))
    np.testing.assert_allclose(
        T._min_max_grad(CoreTensor([1.0]), 3.0, CoreTensor([1.0, 3, 3]), None).getdata(),
        [0, 0.5, 0.5])
    with pytest.raises(AssertionError):
        T._mean_match_shape(x, [2, 3], 2)
    spread, n = T.var_match_shape(x, [2, 3], 1)
    assert n == 3 and spread.shape == [2, 3]


# ---------------------------------------------------------------- products and elementwise pairs

def test_matmul_of_ones():
    a, b = leaf(np.ones((2, 3))), leaf(np.ones((3, 4)))
    out = T.matmul(a, b)
    np.testing.assert_array_equal(out.to_numpy(), np.full((2, 4), 3.0))
    ga, gb = grads_after(out, np.ones((2, 4)), a, b)
    np.testing.assert_array_equal(ga, np.full((2, 3), 4.0))
    np.testing.assert_array_equal(gb, np.full((3, 4), 2.0))
    only_b = T.matmul(QTensor(np.ones((2, 3))), b)
    assert [n.tensor for n in only_b.nodes] == [b]


@pytest.mark.parametrize("fn, a, b, value, ga, gb", [
    (T.maximum, [6.0, 4, 3], [2.0, 5, 7], [6, 5, 7], [1, 0, 0], [0, 1, 1]),
    (T.minimum, [6.0, 4, 3], [2.0, 5, 7], [2, 4, 3], [0, 1, 1], [1, 0, 0]),
    (T.maximum, [1.0, 2], [1.0, 3], [1, 3], [0.5, 0], [0.5, 1]),
    (T.minimum, [1.0, 2], [1.0, 3], [1, 2], [0.5, 1], [0.5, 0]),
])
def test_elementwise_extremes(fn, a, b, value, ga, gb):
    ta, tb = leaf(a), leaf(b)
    out = fn(ta, tb)
    np.testing.assert_array_equal(out.to_numpy(), value)
    got_a, got_b = grads_after(out, np.ones(len(a)), ta, tb)
    np.testing.assert_array_equal(got_a, ga)
    np.testing.assert_array_equal(got_b, gb)


def test_maximum_of_a_tensor_with_itself_passes_the_gradient_once():
    x = leaf([1.0, -2.0])
    np.testing.assert_array_equal(grads_after(T.maximum(x, x), [1.0, 1.0], x)[0], [1, 1])


@pytest.mark.parametrize("values, value, grad", [
    ([2.0, 4, 6], [3, 4, 6], [0, 1, 1]),
    ([3.0, 5], [3, 5], [0, 1]),
])
def test_clip_blocks_the_gradient_at_the_bounds(values, value, grad):
    t = leaf(values)
    out = T.clip(t, 3, 8)
    np.testing.assert_array_equal(out.to_numpy(), value)
    np.testing.assert_array_equal(grads_after(out, np.ones(len(values)), t)[0], grad)


def test_where_routes_the_gradient():
    t1, t2 = leaf([1.0, 2, 3]), leaf([4.0, 5, 6])
    out = T.where(t1 < 2, t1, t2)
    np.testing.assert_array_equal(out.to_numpy(), [1, 5, 6])
    g1, g2 = grads_after(out, [1.0, 1, 1], t1, t2)
    np.testing.assert_array_equal(g1, [1, 0, 0])
    np.testing.assert_array_equal(g2, [0, 1, 1])
    np.testing.assert_array_equal(T.where(QTensor([0.0, 1]), 7, [[1.0, 2]]).to_numpy(), [[1, 7]])


@pytest.mark.parametrize("fn, k", [(T.triu, 1), (T.tril, -1), (T.triu, 0), (T.tril, 5), (T.triu, 5)])
def test_triangles_of_a_batch(fn, k):
    a = np.arange(1.0, 61).reshape(2, 6, 5)
    t = leaf(a)
    out = fn(t, k)
    want = np.triu(a, k) if fn is T.triu else np.tril(a, k)
    np.testing.assert_array_equal(out.to_numpy(), want)
    np.testing.assert_array_equal(grads_after(out, np.ones(a.shape), t)[0], want != 0)


# ---------------------------------------------------------------- shapes, joining, splitting

def test_tile_and_broadcast_to_sum_over_their_copies():
    t = leaf(np.ones((4, 6)))
    out = T.tile(t, [1, 2, 3, 4, 5])
    assert out.shape == [1, 2, 3, 16, 30]
    np.testing.assert_array_equal(grads_after(out, np.ones(out.shape), t)[0], np.full((4, 6), 120.0))
    t = leaf(np.ones((3, 1)))
    out = T.broadcast_to(t, QTensor(np.zeros((2, 3, 4)), requires_grad=True))
    assert out.shape == [2, 3, 4]
    np.testing.assert_array_equal(grads_after(out, np.ones(out.shape), t)[0], np.full((3, 1), 8.0))


@pytest.mark.parametrize("call, shape", [
    (lambda t: T.squeeze(t), [1, 6]),
    (lambda t: T.squeeze(t, 0), [6, 1]),
    (lambda t: T.unsqueeze(t), [1, 1, 6, 1]),
    (lambda t: T.flatten(t), [6]),
    (lambda t: T.reshape(t, (1, 6)), [1, 6]),
    (lambda t: T.permute(t, [2, 0, 1]), [1, 1, 6]),
    (lambda t: T.swapaxis(t, 2, 1), [1, 1, 6]),
])
def test_shape_changes(call, shape):
    t = leaf(np.arange(6.0).reshape(1, 6, 1))
    out = call(t)
    assert out.shape == shape
    np.testing.assert_array_equal(grads_after(out, np.arange(6.0).reshape(shape), t)[0],
                                  np.arange(6.0).reshape(1, 6, 1))


def test_concatenate_offsets_count_inputs_without_gradient():
    a, b, c = QTensor(np.ones((2, 2))), QTensor(np.ones((2, 3))), leaf(np.ones((2, 4)))
    out = T.concatenate([a, b, c])
    assert out.shape == [2, 9] and [n.tensor for n in out.nodes] == [c]
    g = np.arange(18.0).reshape(2, 9)
    np.testing.assert_array_equal(grads_after(out, g, c)[0], g[:, 5:9])


def test_stack_gives_each_input_its_slice():
    a, b, c = leaf(np.ones((3, 4))), leaf(np.ones((3, 4))), leaf(np.ones((3, 4)))
    out = T.stack([a, b, c], 2)
    assert out.shape == [3, 4, 3]
    g = np.arange(36.0).reshape(3, 4, 3)
    ga, gb, gc = grads_after(out, g, a, b, c)
    np.testing.assert_array_equal(gb, g[:, :, 1])


def test_split_from_one_piece_leaves_the_others_zero():
    t = leaf(np.ones((5, 4)))
    pieces = T.split(t, [2, 3], 0)
    assert isinstance(pieces, list) and [p.shape for p in pieces] == [[2, 4], [3, 4]]
    g = np.arange(12.0).reshape(3, 4)
    np.testing.assert_array_equal(grads_after(pieces[1], g, t)[0], np.vstack([np.zeros((2, 4)), g]))
    assert isinstance(T.split(t, [5]), list)


@pytest.mark.parametrize("length, chunks, sizes", [(4, 2, [2, 2]), (5, 2, [3, 2]), (7, 3, [3, 2, 2])])
def test_chunk_gradients_land_on_their_pieces(length, chunks, sizes):
    t = leaf(np.zeros((3, length)))
    pieces = T.chunk(t, chunks, 1)
    assert [p.shape[1] for p in pieces] == sizes
    g_all = []
    for i, p in enumerate(pieces):
        g = np.full(p.shape, float(i + 1))
        g_all.append(g)
        p.backward(g)
    np.testing.assert_array_equal(t.grad.to_numpy(), np.hstack(g_all))


def test_select_forms_and_entry_conversion():
    x = QTensor(np.arange(1.0, 61).reshape(4, 5, 3))
    for index, shape in (([ "0:2:1", 3, "0:2:1"], [2, 2]), ([3, 4, 1], [1]), ([":", 2, ":"], [4, 3]),
                         ([2], [5, 3]), ([np.int64(2)], [5, 3]), (["0:2:1", "0:5:3", "2:3:1"], [2, 2, 1])):
        assert T.select(x, index).shape == shape
    np.testing.assert_array_equal(T.select(x, [np.int32(3), np.int64(4), 1]).to_numpy(), [59])
    y = QTensor(np.arange(24.0).reshape(2, 3, 4))
    picked = T.select(y, [":", QTensor([1.0, 2, 1, 0, 1]), "1:3"])
    np.testing.assert_array_equal(picked.to_numpy(), y.to_numpy()[:, [1, 2, 1, 0, 1], 1:3])
    np.testing.assert_array_equal(T.select(y, [True]).to_numpy(), y.to_numpy()[1])
    assert T.select(y, []).shape == [2, 3, 4]


def test_select_gradient_adds_repeated_positions():
    t = leaf(np.zeros((3, 2)))
    out = T.select(t, [QTensor([0.0, 2, 0])])
    np.testing.assert_array_equal(grads_after(out, np.ones((3, 2)), t)[0], [[2, 2], [0, 0], [1, 1]])


def test_set_select_gradient_reaches_the_written_value():
    t = QTensor(np.zeros((2, 3)))
    v = leaf([1.0, 2.0])
    T.set_select(t, [1, "1:3"], v)
    np.testing.assert_array_equal(t.to_numpy(), [[0, 0, 0], [0, 1, 2]])
    g = np.arange(6.0).reshape(2, 3)
    np.testing.assert_array_equal(grads_after(t, g, v)[0], [4, 5])


# ---------------------------------------------------------------- masking, top-k, cumsum, log-softmax

def test_masked_fill_broadcasts_the_mask():
    m = np.array([[1.0, 0], [0, 1]])
    out = T.masked_fill(T.ones([2, 2, 2, 2]), QTensor(m), 13)
    np.testing.assert_array_equal(out.to_numpy(), np.where(np.broadcast_to(m, (2, 2, 2, 2)) == 1, 13, 1))
    t = leaf(np.ones((2, 2)))
    out = T.masked_fill(t, QTensor(m), 0.5)
    np.testing.assert_array_equal(grads_after(out, np.ones((2, 2)), t)[0], 1 - m)


def test_top_k_and_positions():
    x = np.random.default_rng(5).normal(size=(2, 5, 1, 2))
    t = leaf(x)
    vals, pos = T.topK(t, 3, 1), T.argtopK(t, 3, 1)
    assert vals.shape == pos.shape == [2, 3, 1, 2]
    assert pos.requires_grad is False and pos.nodes == []
    np.testing.assert_array_equal(vals.to_numpy(), -np.sort(-x, 1)[:, :3])
    np.testing.assert_array_equal(pos.to_numpy(), np.argsort(-x, 1)[:, :3])


def test_cumsum_and_log_softmax_worked_numbers():
    t = leaf([1.0, 2, 3])
    out = T.cumsum(t)
    np.testing.assert_array_equal(out.to_numpy(), [1, 3, 6])
    np.testing.assert_array_equal(grads_after(out, [1.0, 1, 1], t)[0], [3, 2, 1])
    t = leaf([0.0, 0.0])
    out = T.log_softmax(t, 0)
    np.testing.assert_allclose(out.to_numpy(), [-math.log(2)] * 2)
    np.testing.assert_allclose(grads_after(out, [1.0, 1.0], t)[0], [0, 0], atol=1e-15)
    x = QTensor(np.random.default_rng(2).normal(size=(2, 3)))
    np.testing.assert_array_equal(T.log_softmax(x, -1).to_numpy(), T.log_softmax(x, 1).to_numpy())
    np.testing.assert_allclose(np.exp(T.log_softmax(x, 1).to_numpy()).sum(1), [1, 1])
