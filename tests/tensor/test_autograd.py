"""The backward engine: order of release, accumulation across passes, graph shapes, NO_GRAD."""
import numpy as np
import pytest

from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor, CoreTensor


A = np.array([1.0, 2.0, 3.0])
B = np.array([4.0, -5.0, 6.0])


def arr(t):
    return np.array(t.data)


def leaf(values):
    return QTensor(np.array(values, dtype=float), requires_grad=True)


@pytest.fixture
def worked():
    """y = a * b + a, recorded with the module functions."""
    a, b = leaf(A), leaf(B)
    p = T.mul(a, b)
    y = T.add(p, a)
    return a, b, p, y


def test_worked_example_order_and_gradients(worked):
    a, b, p, y = worked
    order = list(T.toposort(y))
    assert [id(t) for t in order] == [id(y), id(p), id(b), id(a)]
    y.backward()
    np.testing.assert_array_equal(arr(y.grad), np.ones(3))
    np.testing.assert_array_equal(arr(p.grad), np.ones(3))
    np.testing.assert_array_equal(arr(a.grad), 1 + B)
    np.testing.assert_array_equal(arr(b.grad), A)


def test_second_pass_adds_exactly_one_more_pass(worked):
    a, b, p, y = worked
    y.backward()
    y.backward()
    np.testing.assert_array_equal(arr(y.grad), 2 * np.ones(3))
    np.testing.assert_array_equal(arr(p.grad), 2 * np.ones(3))
    np.testing.assert_array_equal(arr(a.grad), 2 + 2 * B)
    np.testing.assert_array_equal(arr(b.grad), 2 * A)


def test_losses_sharing_intermediates_sum_their_separate_passes():
    def graph():
        a, b = leaf(A), leaf(B)
        h = a * b
        return a, b, h + a, h * h

    a, b, l1, l2 = graph()
    l1.backward()
    l2.backward()
    separate = []
    for pick in (2, 3):
        parts = graph()
        parts[pick].backward()
        separate.append((arr(parts[0].grad), arr(parts[1].grad)))
    np.testing.assert_allclose(arr(a.grad), separate[0][0] + separate[1][0])
    np.testing.assert_allclose(arr(b.grad), separate[0][1] + separate[1][1])


def test_same_tensor_twice_in_one_operation():
    a = leaf(A)
    y = T.mul(a, a)
    order = list(T.toposort(y))
    assert [id(t) for t in order] == [id(y), id(a)]
    y.backward()
    np.testing.assert_array_equal(arr(a.grad), 2 * A)


def test_diamond_releases_the_shared_input_last():
    a = leaf(A)
    p = T.mul(a, QTensor(B))
    q = T.add(a, QTensor(A))
    y = T.add(p, q)
    order = [id(t) for t in T.toposort(y)]
    assert order[-1] == id(a) and set(order[1:3]) == {id(p), id(q)}
    y.backward()
    np.testing.assert_array_equal(arr(a.grad), B + 1)


def test_ten_thousand_node_chain_needs_no_recursion():
    x = leaf([0.5, 1.5])
    one = QTensor(np.ones(2))
    y = x
    for _ in range(10000):
        y = y * one
    y.backward()
    np.testing.assert_array_equal(arr(x.grad), np.ones(2))
    assert sum(1 for _ in T.toposort(y)) == 10001


@pytest.mark.parametrize("start, factor", [(None, 1.0), (2.0, 2.0), (np.array([3.0]), 3.0)])
def test_starting_gradient_forms(start, factor):
    w = leaf([2.0])
    loss = w * QTensor([5.0])
    loss.backward(start)
    np.testing.assert_array_equal(arr(w.grad), [5.0 * factor])
    np.testing.assert_array_equal(arr(loss.grad), [factor])


def test_given_qtensor_is_the_outgoing_gradient():
    a = leaf(A)
    y = a * QTensor(B)
    seen = []
    original = y.nodes[0].df
    y.nodes[0].df = lambda g: (seen.append(g), original(g))[1]
    start = QTensor(np.full(3, 2.0), requires_grad=True)
    y.backward(start)
    assert seen[0] is start.data
    np.testing.assert_array_equal(arr(a.grad), 2 * B)


def test_leaf_backward_and_refusals():
    a = leaf(A)
    assert [id(t) for t in T.toposort(a)] == [id(a)]
    a.backward()
    np.testing.assert_array_equal(arr(a.grad), np.ones(3))
    plain = QTensor(A)
    with pytest.raises(RuntimeError, match="This tensor did not require grad!"):
        plain.backward()
    assert plain.grad is None


def test_flag_switched_on_late_gets_a_buffer_during_discovery():
    a = QTensor(A)
    a.requires_grad = True
    y = a * QTensor(B)
    assert y.requires_grad is True and y.nodes[0].tensor is a and a.grad is None
    y.backward()
    np.testing.assert_array_equal(arr(a.grad), B)


def test_flag_switched_off_after_recording_still_receives():
    a = leaf(A)
    y = a * QTensor(B)
    a.requires_grad = False
    y.backward()
    np.testing.assert_array_equal(arr(a.grad), B)


def test_no_grad_results(no_grad):
    a = leaf(A)
    y = T.add(a, QTensor(B))
    assert y.requires_grad is False and len(y.nodes) == 1 and y.nodes[0].tensor is a
    r = a.reshape([3, 1])
    assert r.requires_grad is False and r.nodes == []
    with pytest.raises(RuntimeError, match="did not require grad"):
        y.backward()


def test_toposort_with_other_parents_is_lazy_and_ordered():
    graph = {"y": ["p", "a"], "p": ["a", "b"]}
    calls = []

    def parents(n):
        calls.append(n)
        return graph.get(n, [])

    gen = T.toposort("y", parents)
    assert calls == []
    assert next(gen) == "y"
    assert set(calls) == {"y", "p", "a", "b"}
    assert list(gen) == ["p", "b", "a"]


def test_failure_in_a_gradient_function_propagates():
    a = leaf(A)
    y = a * QTensor(B)
    y.nodes[0].df = lambda g: 1 / 0
    with pytest.raises(ZeroDivisionError):
        y.backward()


def test_wrong_shaped_contribution_is_refused():
    a = leaf(A)
    y = a * QTensor(B)
    y.nodes[0].df = lambda g: CoreTensor(np.ones(2))
    with pytest.raises(ValueError):
        y.backward()


def test_graph_survives_and_grad_buffers_are_reused():
    a = leaf(A)
    y = a * QTensor(B)
    buffer = a.grad
    y.backward()
    a.zero_grad()
    y.backward()
    assert a.grad is buffer
    np.testing.assert_array_equal(arr(a.grad), B)


def test_write_with_a_value_computed_from_the_tensor_itself():
    # the written value was read from the tensor as it was before the write: row 1 reaches `a` twice
    a = leaf(np.ones((2, 2)))
    x = a * QTensor(np.ones((2, 2)))
    x[0] = x[1] * 2.0
    x.backward()
    np.testing.assert_array_equal(arr(a.grad), [[0, 0], [3, 3]])
    np.testing.assert_array_equal(arr(x.grad), [[1, 1], [1, 1]])  # the gradient of x as it is now


def test_a_copy_cuts_the_graph_as_truncated_backpropagation_needs():
    x, w = leaf(A), leaf(B)
    h = T.mul(x, x)
    cut = h.copy()
    assert not cut.requires_grad and cut.nodes == [] and cut.grad is None
    T.sums(T.mul(cut, w)).backward()
    np.testing.assert_array_equal(arr(w.grad), A * A)
    assert x.grad is None or not arr(x.grad).any()   # nothing reached back through the copy
    T.sums(h).backward()                              # the graph behind h is intact
    np.testing.assert_array_equal(arr(x.grad), 2 * A)
