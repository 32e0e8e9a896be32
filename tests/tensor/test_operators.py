"""Arithmetic and comparison operators, broadcasting arithmetic, power, transpose and reshape."""
import numpy as np
import pytest

from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor, CoreTensor


def arr(t):
    return np.array(t.data)


X = np.array([[1.0, -2.0, 3.0], [4.0, 5.0, -6.0]])
Y = np.array([0.5, 2.0, -4.0])


@pytest.mark.parametrize("expr, expected", [
    (lambda x: x + 1, X + 1),
    (lambda x: 1 + x, 1 + X),
    (lambda x: x - 1, X - 1),
    (lambda x: 1 - x, 1 - X),
    (lambda x: x * 2.5, X * 2.5),
    (lambda x: 2.5 * x, 2.5 * X),
    (lambda x: x / 2, X / 2),
    (lambda x: 1 / x, 1 / X),
    (lambda x: -x, -X),
    (lambda x: x + QTensor(Y), X + Y),
    (lambda x: QTensor(Y) - x, Y - X),
    (lambda x: x * QTensor(Y), X * Y),
    (lambda x: x / QTensor(Y), X / Y),
    (lambda x: x + np.ones((2, 3)), X + 1),
    (lambda x: x * CoreTensor(Y), X * Y),
    (lambda x: x ** QTensor(np.full((2, 3), 2.0)), X ** 2),
    (lambda x: QTensor(np.full((2, 3), 2.0)) ** x, 2.0 ** X),
])
def test_arithmetic_values(expr, expected):
    out = expr(QTensor(X))
    assert isinstance(out, QTensor)
    np.testing.assert_allclose(arr(out), expected)


def test_number_operand_gets_no_node_and_operands_stay():
    x = QTensor(X, requires_grad=True)
    before = arr(x).copy()
    out = x * 2
    stack, seen = [out], set()
    while stack:
        t = stack.pop()
        for node in t.nodes:
            assert node.tensor.requires_grad
            stack.append(node.tensor)
            seen.add(id(node.tensor))
    assert id(x) in seen
    np.testing.assert_array_equal(arr(x), before)
    y = x
    y += 1
    assert y is not x and len(x.nodes) == 0


def test_scalar_power_of_one_element_tensor():
    x = QTensor([3.0], requires_grad=True)
    out = x ** 2
    np.testing.assert_allclose(arr(out), [9.0])
    out.backward()
    np.testing.assert_allclose(arr(x.grad), [6.0])
    np.testing.assert_allclose(arr(2 ** QTensor([3.0])), [8.0])


@pytest.mark.parametrize("op, method, expected", [
    (lambda x: x == 1, "equal", X == 1),
    (lambda x: x == 1.5, "equal", X == 1.5),
    (lambda x: x == True, "equal", X == 1),  # noqa: E712
    (lambda x: 1 == x, "equal", X == 1),
    (lambda x: x != 1, "not_equal", X != 1),
    (lambda x: 1 < x, "greater", X > 1),
    (lambda x: x <= 3, "less_equal", X <= 3),
    (lambda x: x >= QTensor(np.full((2, 3), 3.0)), "greater_equal", X >= 3),
    (lambda x: x < np.float64(3.0), "less", X < 3),
])
def test_comparisons(op, method, expected):
    x = QTensor(X, requires_grad=True)
    out = op(x)
    assert out.is_bool is True and out.requires_grad is False and out.nodes == [] and out.device == 0
    np.testing.assert_array_equal(arr(out), expected.astype(float))


def test_comparison_ignores_no_grad_and_tensors_stay_hashable(no_grad):
    x = QTensor(X, requires_grad=True)
    assert (x > 0).is_bool is True
    assert {x: 1}[x] == 1


# ---------------------------------------------------------------------------
# add / sub / mul / divide
# ---------------------------------------------------------------------------

def test_equal_shapes_record_nodes_directly_with_names():
    a = QTensor(X, requires_grad=True)
    b = QTensor(X, requires_grad=True)
    for fn, word in ((T.add, " add "), (T.sub, " sub "), (T.mul, " mul "), (T.divide, " div ")):
        out = fn(a, b)
        assert [id(n.tensor) for n in out.nodes] == [id(a), id(b)]
        assert out.nodes[0].name == "t1 grad [2, 3]" + word + "[2, 3]"
        assert out.nodes[1].name == "t2 grad [2, 3]" + word + "[2, 3]"
        assert out.device == 0 and out.is_bool is False


def test_broadcast_nodes_go_through_broadcast_copies():
    t1 = QTensor(X, requires_grad=True)
    t2 = QTensor(Y, requires_grad=True)
    out = T.add(t1, t2)
    names = [n.name for n in out.nodes]
    assert names == ["t1 grad [2, 3] add [2, 3]", "t2 grad [2, 3] add [2, 3]"]
    b1, b2 = (n.tensor for n in out.nodes)
    assert b1.nodes[0].tensor is t1 and b2.nodes[0].tensor is t2
    assert b2.nodes[0].name == "t2 grad [2, 3] broadcast [3]"
    out.backward()
    np.testing.assert_array_equal(arr(t2.grad), [2.0, 2.0, 2.0])
    np.testing.assert_array_equal(arr(t1.grad), np.ones((2, 3)))


@pytest.mark.parametrize("fn", [T.add, T.sub, T.mul, T.divide])
@pytest.mark.parametrize("small, big, shared", [
    ((1,), (2, 3), (False, True)),       # the larger operand is already at the common shape
    ((2, 1), (1, 3), (False, False)),    # both are expanded
    ((2, 3), (3,), (True, False)),
])
def test_an_operand_at_the_common_shape_lends_its_values_to_its_broadcast_tensor(fn, small, big, shared):
    rng = np.random.default_rng(4)
    a = QTensor(rng.uniform(1, 2, size=small), requires_grad=True)
    b = QTensor(rng.uniform(1, 2, size=big), requires_grad=True)
    out = fn(a, b)
    b1, b2 = (n.tensor for n in out.nodes)
    assert b1 is not a and b2 is not b   # the broadcast tensors and their nodes stay
    assert (b1.data is a.data, b2.data is b.data) == shared
    want = {T.add: np.add, T.sub: np.subtract, T.mul: np.multiply, T.divide: np.divide}[fn](arr(a), arr(b))
    np.testing.assert_array_equal(arr(out), want)
    out.backward()
    for t, u in ((a, b1), (b, b2)):
        assert t.grad is not u.grad and t.grad.shape == t.shape


def test_a_full_size_operand_changed_after_a_broadcast_product_is_refused_as_without_broadcast():
    # the product's gradient reads that operand's own values, so it refuses as it does for equal shapes
    a = QTensor([2.0], requires_grad=True)
    b = QTensor(X, requires_grad=True)
    out = T.mul(a, b)
    b.data.fill_(1.0)
    with pytest.raises(RuntimeError, match="changed in place"):
        out.backward()
    out = T.add(a, b)   # a sum's gradient reads no values
    b.data.fill_(3.0)
    out.backward()
    np.testing.assert_array_equal(arr(a.grad), [6.0])


def test_broadcast_reduction_cases():
    a = QTensor([[1.0], [2.0]], requires_grad=True)
    b = QTensor(X, requires_grad=True)
    T.mul(a, b).backward()
    np.testing.assert_allclose(arr(a.grad), X.sum(axis=1, keepdims=True))
    g = CoreTensor(np.arange(20.0).reshape(4, 5))
    folded = T._broadcast(CoreTensor([0.0]), g)
    assert folded.shape == [1] and np.array(folded)[0] == 190.0
    assert T._broadcast(CoreTensor(np.zeros((4, 5))), g) is g


def test_divide_gradients_and_self_subtraction():
    t1 = QTensor([1.0, 2.0, 3.0], requires_grad=True)
    t2 = QTensor([4.0, 5.0, 6.0], requires_grad=True)
    T.divide(t1, t2).backward()
    np.testing.assert_allclose(arr(t1.grad), [1 / 4, 1 / 5, 1 / 6])
    np.testing.assert_allclose(arr(t2.grad), [-1 / 16, -2 / 25, -3 / 36])
    x = QTensor([1.0, 2.0], requires_grad=True)
    out = T.sub(x, x)
    assert len(out.nodes) == 2
    out.backward()
    np.testing.assert_array_equal(arr(x.grad), [0.0, 0.0])


def test_no_grad_still_records_operand_nodes(no_grad):
    a = QTensor(X, requires_grad=True)
    out = T.add(a, QTensor(Y))
    assert out.requires_grad is False and len(out.nodes) == 1
    b1 = out.nodes[0].tensor
    assert b1.requires_grad is True and b1.nodes[0].tensor is a
    plain = T.mul(QTensor(X), QTensor(X))
    assert plain.requires_grad is False and plain.nodes == []


@pytest.mark.parametrize("sa, sb", [((2, 3), (3,)), ((2, 1), (1, 3)), ((2, 3), (2, 1)), ((1,), (2, 3)),
                                     ((4, 1, 3), (2, 1)), ((300, 1000), (1000,)), ((300, 1000), (300, 1))])
def test_broadcast_values_are_those_of_the_expanded_copies_with_or_without_a_gradient(sa, sb):
    # Without a gradient the kernel broadcasts as it goes; with one, the nodes get the copies. The sizes of
    # the last two are shared out among threads: one thread gives the same bits.
    from pytarvel._core import tarvel
    rng = np.random.default_rng(5)
    a, b = rng.uniform(1, 2, size=sa), rng.uniform(1, 2, size=sb)
    threads = tarvel.get_num_threads()
    for fn, ref in ((T.add, np.add), (T.sub, np.subtract), (T.mul, np.multiply), (T.divide, np.divide)):
        plain = fn(QTensor(a), QTensor(b))
        assert plain.requires_grad is False and plain.nodes == []
        recorded = fn(QTensor(a), QTensor(b, requires_grad=True))
        copies = T.broadcast(QTensor(a), QTensor(b))
        tarvel.set_num_threads(1)
        try:
            one = fn(QTensor(a), QTensor(b))
        finally:
            tarvel.set_num_threads(threads)
        for out in (plain, recorded, fn(*copies), one):
            np.testing.assert_array_equal(arr(out), ref(a, b))


def test_shapes_that_do_not_broadcast_are_refused_naming_both():
    for fn in (T.add, T.sub, T.mul, T.divide):
        for grad in (False, True):
            with pytest.raises(ValueError, match=r"\[2, 3\] and \[4\] cannot be broadcast"):
                fn(QTensor(X), QTensor(np.ones(4), requires_grad=grad))


# ---------------------------------------------------------------------------
# power
# ---------------------------------------------------------------------------

def test_power_values_names_and_guarded_gradients():
    base = QTensor([1.0, 4.0, 3.0], requires_grad=True)
    expo = QTensor([2.0, 5.0, 6.0], requires_grad=True)
    out = T.power(base, expo)
    np.testing.assert_allclose(arr(out), [1.0, 1024.0, 729.0])
    assert out.nodes[0].name == " x^a grad: input shape [3] power shape [3]"
    assert out.nodes[1].name == "a^x grad: input shape [3] power shape [3]"

    zero_base = QTensor([0.0, 0.0, 2.0], requires_grad=True)
    zero_expo = QTensor([0.0, 2.0, 0.0], requires_grad=True)
    T.power(zero_base, zero_expo).backward()
    np.testing.assert_allclose(arr(zero_base.grad), [0.0, 0.0, 0.0])
    np.testing.assert_allclose(arr(zero_expo.grad), [0.0, 0.0, np.log(2.0)])


@pytest.mark.parametrize("shapes", [([3], [1]), ([2, 3], [3, 2])])
def test_power_refuses_different_shapes(shapes):
    with pytest.raises(ValueError, match="t1 and t2 shape should be equal"):
        T.power(QTensor(np.ones(shapes[0])), QTensor(np.ones(shapes[1])))


# ---------------------------------------------------------------------------
# transpose and reshape
# ---------------------------------------------------------------------------

CUBE = np.arange(24.0).reshape(2, 3, 4)


@pytest.mark.parametrize("dims, expected", [
    (None, (2, 1, 0)),
    ([2, 0, 1], (2, 0, 1)),
    ([0, -1, 1], (0, 2, 1)),
    ([-1, -3, -2], (2, 0, 1)),
])
def test_transpose_method_values_and_gradient(dims, expected):
    x = QTensor(CUBE, requires_grad=True)
    out = x.transpose(dims)
    np.testing.assert_array_equal(arr(out), CUBE.transpose(expected))
    assert out.requires_grad is True and len(out.nodes) == 1 and out.nodes[0].tensor is x
    assert out.nodes[0].name == "tranpose grad dim = " + str(list(expected) if dims is None else dims)
    weights = np.random.default_rng(0).normal(size=out.shape)
    out.backward(weights)
    np.testing.assert_allclose(arr(x.grad), weights.transpose(np.argsort(expected)))


def test_transpose_flags(no_grad):
    x = QTensor(CUBE, requires_grad=True)
    for out in (x.transpose(), x.transpose([1, 0, 2]), T.transpose(x, [1, 0, 2])):
        assert out.requires_grad is False and len(out.nodes) == 1
    QTensor.NO_GRAD = False
    odd = QTensor(CUBE, requires_grad=1)
    assert odd.transpose().requires_grad is True
    assert QTensor(np.ones(3)).transpose().shape == [3]


def test_inplace_transpose_and_reshape_keep_graph_fields():
    x = QTensor(np.arange(12.0).reshape(3, 4), requires_grad=True)
    core, grad = x.data, x.grad
    with pytest.raises(RuntimeError, match="transpose_: a leaf that requires a gradient is not changed"):
        x.transpose_([1, 0])
    assert x.shape == [3, 4]
    QTensor.NO_GRAD = True
    try:
        assert x.transpose_([1, 0]) is None
        assert x.shape == [4, 3] and x.data is core and x.grad is grad and grad.shape == [4, 3]
        assert x.reshape_([2, 6]) is None and x.shape == [2, 6]
        assert x.reshape_([2, 6]) is None
        x.transpose_()
    finally:
        QTensor.NO_GRAD = False
    assert x.shape == [6, 2] and x.nodes == [] and x.requires_grad is True
    T.sums(x * 3.0).backward()  # the leaf trains on in its new shape
    assert grad.shape == [6, 2] and (arr(grad) == 3.0).all()


def test_reshape_method():
    x = QTensor(np.arange(12.0).reshape(3, 4), requires_grad=True)
    out = x.reshape([4, 3])
    np.testing.assert_array_equal(arr(out), np.arange(12.0).reshape(4, 3))
    assert out.nodes[0].name == "[3, 4] reshape [4, 3]"
    assert x.reshape((4, 3)).nodes[0].name == "[3, 4] reshape (4, 3)"
    out.backward()
    assert x.grad.shape == [3, 4]
    assert QTensor([2.0]).reshape([1]).shape == [1]


@pytest.mark.parametrize("dim, n, expected", [
    (-1, 3, 2), (2, 3, 2), (-3, 3, 0), (0, 0, 0), (-1, 0, 0),
])
def test_maybe_wrap_dim(dim, n, expected):
    assert T.maybe_wrap_dim(dim, n) == expected


@pytest.mark.parametrize("dim, n", [(3, 3), (-4, 3), (1, 0)])
def test_maybe_wrap_dim_refuses(dim, n):
    with pytest.raises(AssertionError):
        T.maybe_wrap_dim(dim, n)
