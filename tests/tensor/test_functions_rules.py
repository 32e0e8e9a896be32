"""Graph recording rules of the tensor functions: the NO_GRAD switch, node names,
argument checks and their exact messages."""
import numpy as np
import pytest

from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor


def x23():
    return QTensor(np.arange(1.0, 7.0).reshape(2, 3), requires_grad=True)


def _leaf(x, shape):
    # a leaf of another shape that requires a gradient exactly when x does
    return QTensor(np.ones(shape), requires_grad=x.requires_grad)


def _first(out):
    return out[0] if isinstance(out, list) else out


# (id, call on a fresh input that requires a gradient, result flag under NO_GRAD, node count)
NO_GRAD_TABLE = [
    # the result's flag decides: no node
    ("exp", lambda x: T.exp(x), False, 0),
    ("sin", lambda x: T.sin(x), False, 0),
    ("sums", lambda x: T.sums(x, 1), False, 0),
    ("frobenius_norm", lambda x: T.frobenius_norm(x), False, 0),
    ("clip", lambda x: T.clip(x, 2, 4), False, 0),
    ("triu", lambda x: T.triu(x), False, 0),
    ("reshape", lambda x: T.reshape(x, [3, 2]), False, 0),
    ("flatten", lambda x: T.flatten(x), False, 0),
    ("swapaxis", lambda x: T.swapaxis(x, 0, 1), False, 0),
    ("mean-all", lambda x: T.mean(x), False, 0),
    ("mean-axis", lambda x: T.mean(x, 0), False, 0),
    ("var", lambda x: T.var(x, 1), False, 0),
    ("std", lambda x: T.std(x), False, 0),
    ("min", lambda x: T.min(x, 1), False, 0),
    ("max", lambda x: T.max(x), False, 0),
    ("select", lambda x: T.select(x, [0]), False, 0),
    # the inputs' own flags decide: nodes recorded, result flag cleared
    ("reciprocal", lambda x: T.reciprocal(x), False, 1),
    ("matmul", lambda x: T.matmul(x, _leaf(x, (3, 2))), False, 2),
    ("maximum", lambda x: T.maximum(x, x), False, 2),
    ("minimum", lambda x: T.minimum(x, QTensor(np.zeros((2, 3)))), False, 1),
    ("squeeze", lambda x: T.squeeze(_leaf(x, (2, 3, 1))), False, 1),
    ("unsqueeze", lambda x: T.unsqueeze(x), False, 1),
    ("permute", lambda x: T.permute(x, [1, 0]), False, 1),
    ("tile", lambda x: T.tile(x, [2, 1]), False, 1),
    ("where", lambda x: T.where(x > 2, x, 0.0), False, 1),
    ("concatenate", lambda x: T.concatenate([x, x], 0), False, 2),
    ("stack", lambda x: T.stack([x, x, x], 1), False, 3),
    ("split", lambda x: T.split(x, [1, 1]), False, 1),
    ("chunk", lambda x: T.chunk(x, 3, 1), False, 1),
    ("log_softmax", lambda x: T.log_softmax(x, 1), False, 1),
    # the switch is not read
    ("flip", lambda x: T.flip(x, [1]), True, 1),
    ("broadcast_to", lambda x: T.broadcast_to(x, QTensor(np.zeros((4, 2, 3)))), True, 1),
    ("masked_fill", lambda x: T.masked_fill(x, QTensor([0.0, 1.0, 0.0]), 5), True, 1),
    ("topK", lambda x: T.topK(x, 2), True, 1),
    ("cumsum", lambda x: T.cumsum(x), True, 1),
    ("zeros_like", lambda x: T.zeros_like(x), True, 0),
]


@pytest.mark.parametrize("call, flag, n_nodes", [c[1:] for c in NO_GRAD_TABLE],
                         ids=[c[0] for c in NO_GRAD_TABLE])
def test_no_grad_switch(no_grad, call, flag, n_nodes):
    out = _first(call(x23()))
    assert out.requires_grad is flag
    assert len(out.nodes) == n_nodes


@pytest.mark.parametrize("call, flag, n_nodes", [c[1:] for c in NO_GRAD_TABLE],
                         ids=[c[0] for c in NO_GRAD_TABLE])
def test_inputs_without_gradient_give_leaves(call, flag, n_nodes):
    out = _first(call(QTensor(np.arange(1.0, 7.0).reshape(2, 3))))
    assert not out.requires_grad
    assert out.nodes == []


def test_set_select_under_no_grad_records_nothing_and_keeps_the_target_flag(no_grad):
    t = QTensor(np.zeros((2, 3)), requires_grad=True)
    assert T.set_select(t, [0], QTensor(np.ones(3), requires_grad=True)) is None
    assert t.requires_grad is True and t.nodes == []
    np.testing.assert_array_equal(t.to_numpy(), [[1, 1, 1], [0, 0, 0]])


def test_set_select_gives_the_target_its_value_s_gradient_and_keeps_either_flag():
    t = QTensor(np.zeros((2, 3)))
    v = QTensor(np.ones(3), requires_grad=True)
    T.set_select(t, [0], v)
    assert t.requires_grad is True and [n.tensor for n in t.nodes] == [v]
    T.set_select(t, [1], v)
    T.set_select(t, ["0", "1"], QTensor([5.0]))
    assert t.requires_grad is True
    np.testing.assert_array_equal(t.to_numpy(), [[1, 5, 1], [1, 1, 1]])
    t.backward(QTensor(np.arange(6.0).reshape(2, 3)))
    np.testing.assert_array_equal(v.grad.to_numpy(), [0 + 3, 0 + 4, 2 + 5])  # (0, 1) was written last
    plain = QTensor(np.zeros(3))
    T.set_select(plain, [":"], QTensor(np.ones(3)))
    assert plain.requires_grad is False and plain.nodes == []


def test_set_select_gradients_exclude_the_written_region_and_fold_to_the_value_shape():
    a = QTensor(np.arange(1.0, 7.0), requires_grad=True)
    x = a * 1.0
    scalar = QTensor([2.0], requires_grad=True)
    T.set_select(x, ["1:4"], scalar)
    row = QTensor(np.ones((1, 2)), requires_grad=True)
    T.set_select(x, ["4:6"], row)
    T.sums(x * x).backward()
    np.testing.assert_array_equal(a.grad.to_numpy(), [2, 0, 0, 0, 0, 0])
    np.testing.assert_array_equal(scalar.grad.to_numpy(), [12.0])
    np.testing.assert_array_equal(row.grad.to_numpy(), [[2.0, 2.0]])


def test_concatenate_records_only_inputs_whose_flag_is_the_boolean_true():
    a = QTensor(np.ones((2, 2)))
    a.requires_grad = 1
    out = T.concatenate([a, QTensor(np.ones((2, 1)))])
    assert out.nodes == [] and out.requires_grad is False
    assert len(T.stack([a, a], 0).nodes) == 2


# (id, call, expected names)
NAME_TABLE = [
    ("sums", lambda x: T.sums(x, 0), ["sums grad [2, 3]"]),
    ("frobenius_norm", lambda x: T.frobenius_norm(x, 1), [""]),
    ("reciprocal", lambda x: T.reciprocal(x), ["reciprocal [2, 3] grad"]),
    ("sin", lambda x: T.sin(x), ["sin grad of tensor [2, 3]"]),
    ("square", lambda x: T.square(x), ["square grad"]),
    ("exp", lambda x: T.exp(x), [""]),
    ("matmul-2d", lambda x: T.matmul(x, T.reshape(x, [3, 2])),
     ["mm t1 [2, 3] grad", "mm t2 [3, 2] grad"]),
    ("matmul-3d", lambda x: T.matmul(T.reshape(x, [1, 2, 3]), T.reshape(x, [1, 3, 2])),
     ["bmm t1 [1, 2, 3] grad", "bmm t2 [1, 3, 2] grad"]),
    ("matmul-4d", lambda x: T.matmul(T.reshape(x, [1, 1, 2, 3]), T.reshape(x, [1, 1, 3, 2])),
     ["mm t1 [1, 1, 2, 3] grad", "mm t2 [1, 1, 3, 2] grad"]),
    ("reshape", lambda x: T.reshape(x, (1, 6)), ["[2, 3] reshape (1, 6)"]),
    ("swapaxis", lambda x: T.swapaxis(x, 1, 0), ["swapaxis of tensor [2, 3]"]),
    ("squeeze", lambda x: T.squeeze(T.unsqueeze(x, 0), 0), ["squeeze grad of tensor [1, 2, 3]"]),
    ("unsqueeze", lambda x: T.unsqueeze(x), ["unsqueeze grad tensor of [2, 3]"]),
    ("tile", lambda x: T.tile(x, [1, 2]), ["tile grad dim = [2, 3]"]),
    ("broadcast_to", lambda x: T.broadcast_to(T.reshape(x, [3, 2, 1]),
                                              QTensor(np.zeros((2, 3, 2, 4)))),
     ["A grad [3, 2, 1] broadcast_to [2, 3, 2, 4]"]),
    ("mean", lambda x: T.mean(x, 1), ["mean grad"]),
    ("var", lambda x: T.var(x), [""]),
    ("min", lambda x: T.min(x, 1), ["[2, 3] min grad"]),
    ("max", lambda x: T.max(x), ["[2, 3] max grad"]),
    ("select", lambda x: T.select(x, [1, QTensor([2.0, 0.0])]),
     ["select grad input: [2, 3]select index ['1', '2,0,']"]),
    ("concatenate", lambda x: T.concatenate([QTensor(np.ones((2, 1))), x]),
     ["1 [2, 3] concat grad "]),
    ("stack", lambda x: T.stack([x, x], 0), ["stack grad 0tensor[2, 3]", "stack grad 1tensor[2, 3]"]),
    ("split", lambda x: T.split(x, [2, 1], 1)[1], [""]),
    ("masked_fill", lambda x: T.masked_fill(x, QTensor([1.0, 0.0, 0.0]), 1),
     ["t1 grad [2, 3] mask_fill [2, 3]"]),
    ("topK", lambda x: T.topK(x, 2, 1), ["t1 grad [2, 2] topK [2, 2]"]),
    ("cumsum", lambda x: T.cumsum(x, 0), ["input grad [2, 3] cumsumgrad [2, 3]"]),
    ("flip", lambda x: T.flip(x, [0]), ["input grad [2, 3] flip grad [2, 3]"]),
    ("log_softmax", lambda x: T.log_softmax(x, -1), ["log_softmax grad tensor of [2, 3]"]),
]


@pytest.mark.parametrize("call, names", [c[1:] for c in NAME_TABLE], ids=[c[0] for c in NAME_TABLE])
def test_node_names(call, names):
    assert [n.name for n in call(x23()).nodes] == names


def test_set_select_writes_index_tensor_values_in_their_own_text():
    t = QTensor(np.zeros((3, 2)))
    T.set_select(t, [QTensor([2.0, 0.0])], QTensor(np.ones((2, 2)), requires_grad=True))
    assert t.nodes[0].name == "set select grad input: [3, 2]set select index ['2.0,0.0,']"
    np.testing.assert_array_equal(t.to_numpy(), [[1, 1], [0, 0], [1, 1]])


# (id, call, exception, message or None)
ERROR_TABLE = [
    ("matmul-2d-3d", lambda: T.matmul(QTensor(np.ones((2, 2))), QTensor(np.ones((1, 2, 2)))),
     ValueError, "Matmul only supports 2d matrix product or 4d batch matrix product."),
    ("matmul-1d", lambda: T.matmul(QTensor(np.ones(2)), QTensor(np.ones(2))),
     ValueError, "Matmul only supports 2d matrix product or 4d batch matrix product."),
    ("matmul-5d", lambda: T.matmul(QTensor(np.ones((1,) * 5)), QTensor(np.ones((1,) * 5))),
     ValueError, "Matmul only supports 2d matrix product or 4d batch matrix product."),
    ("matmul-3d-4d", lambda: T.matmul(QTensor(np.ones((1, 2, 2))), QTensor(np.ones((1, 1, 2, 2)))),
     ValueError, "Matmul only supports 2d matrix product or 4d batch matrix product."),
    ("maximum-shapes", lambda: T.maximum(QTensor(np.ones(3)), QTensor([1.0])),
     ValueError, "t1 and t2 shape should be equal"),
    ("minimum-shapes", lambda: T.minimum(QTensor(np.ones((2, 3))), QTensor(np.ones((3, 2)))),
     ValueError, "t1 and t2 shape should be equal"),
    ("triu-1d", lambda: T.triu(QTensor(np.ones(3))),
     ValueError, "Only support a matrix (2-D tensor) or batch of matrices input"),
    ("tril-1d", lambda: T.tril(QTensor([1.0]), 2),
     ValueError, "Only support a matrix (2-D tensor) or batch of matrices input"),
    ("where-none-t2", lambda: T.where(QTensor([1.0]), QTensor([1.0]), None),
     ValueError, "t1 and t2 should not be None."),
    ("where-none-t1", lambda: T.where(QTensor([1.0]), None, 2.0),
     ValueError, "t1 and t2 should not be None."),
    ("tile-tuple", lambda: T.tile(QTensor(np.ones(2)), (2, 2)), TypeError, None),
    ("stack-tuple", lambda: T.stack((QTensor([1.0]), QTensor([2.0])), 0), TypeError, None),
    ("split-tuple", lambda: T.split(QTensor(np.ones(5)), (2, 3)), TypeError, None),
    ("permute-tuple", lambda: T.permute(QTensor(np.ones((2, 2, 3))), (2, 0, 1)), TypeError, None),
    ("select-slice-object", lambda: T.select(QTensor(np.ones((2, 3))), [slice(0, 1), "1"]),
     TypeError, None),
    ("select-float", lambda: T.select(QTensor(np.ones((2, 3))), [1.0]), TypeError, None),
    ("select-none", lambda: T.select(QTensor(np.ones((2, 3))), [None, "1:3"]), TypeError, None),
    ("select-nested-list", lambda: T.select(QTensor(np.ones((2, 3))), [[0, 1]]), TypeError, None),
    ("set_select-none", lambda: T.set_select(QTensor(np.ones((2, 3))), [None, "1"], QTensor([1.0])),
     TypeError, None),
    ("flip-axis", lambda: T.flip(QTensor(np.ones((3, 4, 5, 6))), [4]), AssertionError, None),
    ("frobenius-axis", lambda: T.frobenius_norm(QTensor(np.ones((2, 2, 2))), 3),
     AssertionError, None),
    ("log_softmax-axis2", lambda: T.log_softmax(QTensor(np.ones((2, 3))), 2), AssertionError, None),
    ("log_softmax-axis-3", lambda: T.log_softmax(QTensor(np.ones((2, 3))), -3), AssertionError, None),
]


@pytest.mark.parametrize("call, exc, message", [c[1:] for c in ERROR_TABLE],
                         ids=[c[0] for c in ERROR_TABLE])
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_list_arguments_name_the_argument_in_the_type_error():
    with pytest.raises(TypeError, match="QTensors"):
        T.stack((QTensor([1.0]),), 0)
    with pytest.raises(TypeError, match="split_section"):
        T.split(QTensor(np.ones(5)), (2, 3))


def test_helper_bmm_returns_none_for_other_ranks():
    assert T.helper_function_bmm(QTensor(np.ones((2, 2))), QTensor(np.ones((2, 2)))) is None


def test_matmul_rank_error_is_caught_as_runtime_and_as_value_error():
    for caught in (RuntimeError, ValueError):
        with pytest.raises(caught, match="Matmul only supports"):
            T.matmul(QTensor(np.ones(2)), QTensor(np.ones(2)))
