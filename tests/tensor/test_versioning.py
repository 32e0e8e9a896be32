"""Tensors changed in place between the forward and the backward pass: a gradient that would read the
changed values is refused with an error naming the function, never computed from them."""
import numpy as np
import pytest

from pytarvel import _core
from pytarvel.nn import Linear
from pytarvel.optim import SGD, Adam
from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor
from test_functions_grad import CASES, RNG, _outputs


def _run(fn, arrays, weights=None, change=None):
    """Leaves, their gradients and the output weights of one forward and backward pass; `change(leaves, outs)`
    runs between the two. Returns (gradients or the RuntimeError raised, weights)."""
    leaves = [QTensor(np.array(a, dtype=np.float64), requires_grad=True) for a in arrays]
    outs = _outputs(fn(*leaves))
    if weights is None:
        weights = [RNG.uniform(-1, 1, size=o.shape) for o in outs]
    if change is not None:
        change(leaves, outs)
    try:
        for o, w in zip(outs, weights):
            o.backward(w)
    except RuntimeError as e:
        return e, weights
    return [leaf.grad.to_numpy() for leaf in leaves], weights


def _scale_input(k):
    def change(leaves, outs):
        leaves[k].data.mult_(1.5)
    return change


def _scale_outputs(leaves, outs):
    for o in outs:
        o.data.mult_(1.5)


@pytest.mark.parametrize("fn, arrays", [(c[1], c[3]) for c in CASES], ids=[c[0] for c in CASES])
def test_a_changed_operand_is_refused_or_does_not_matter(fn, arrays):
    want, weights = _run(fn, arrays)
    assert not isinstance(want, Exception)  # nothing changed: the finite-difference-checked gradient
    for k in range(len(arrays)):
        got, _ = _run(fn, arrays, weights, _scale_input(k))
        if isinstance(got, Exception):
            assert "backward of" in str(got) and "changed in place" in str(got)
            continue
        # not refused: then the gradient must be that of the forward pass, untouched by the change
        for g, w in zip(got, want):
            np.testing.assert_allclose(g, w, rtol=1e-12, atol=1e-12, err_msg="input %d changed" % k)


@pytest.mark.parametrize("fn, arrays", [(c[1], c[3]) for c in CASES], ids=[c[0] for c in CASES])
def test_a_changed_result_is_refused_or_does_not_matter(fn, arrays):
    want, weights = _run(fn, arrays)
    got, _ = _run(fn, arrays, weights, _scale_outputs)
    if isinstance(got, Exception):
        assert "changed in place" in str(got)
        return
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=1e-12)


def _leaf(values):
    return QTensor(np.array(values, dtype=np.float64), requires_grad=True)


def _mul_then_fill():
    a, b = _leaf([1.0, 2.0]), _leaf([3.0, 4.0])
    c = a * b
    b.data.fill_(10.0)
    c.backward()


def _intermediate_written():
    a, b = _leaf([1.0, 2.0]), _leaf([3.0, 4.0])
    h = a + b
    y = T.sums(h * a)
    h[0] = 5.0
    y.backward()


def _optimiser_step(make):
    def run():
        layer = Linear(3, 2)
        opt = make(layer.parameters())
        x = QTensor(np.ones((4, 3)), requires_grad=True)  # its gradient reads the weights the step changes
        loss = T.sums(layer(x) * layer(x))
        loss.backward()
        opt.step()
        loss2 = T.sums(layer(x))
        opt.step()  # between this forward and its backward
        loss2.backward()
    return run


def _weights_edited():
    layer = Linear(3, 2)
    y = T.sums(layer(_leaf(np.ones((2, 3)))))
    layer.weights.data.fill_(0.5)
    y.backward()


def _setitem_on_operand():
    a, b = _leaf([1.0, 2.0]), QTensor(np.array([3.0, 4.0]))
    c = T.sin(a) * b
    b[1] = 0.0
    T.sums(c).backward()


def _divide_by_changed():
    a, b = _leaf([1.0, 2.0]), _leaf([3.0, 4.0])
    c = a / b
    _core.tarvel.copyTensor(_core.Tensor([1.0, 1.0]), b.data)
    T.sums(c).backward()


# (name, reproducer, text the RuntimeError must contain)
VERSION_CASES = [
    ("operand filled after the forward", _mul_then_fill, "mul"),
    ("intermediate written by __setitem__", _intermediate_written, "mul"),
    ("SGD step between forward and backward", _optimiser_step(lambda ps: SGD(ps, lr=0.1)), "Linear"),
    ("Adam step between forward and backward", _optimiser_step(lambda ps: Adam(ps, lr=0.1)), "Linear"),
    ("layer weights edited", _weights_edited, "Linear"),
    ("plain operand written by __setitem__", _setitem_on_operand, "mul"),
    ("divisor overwritten by copyTensor", _divide_by_changed, "divide"),
]


@pytest.mark.parametrize("run, name", [c[1:] for c in VERSION_CASES], ids=[c[0] for c in VERSION_CASES])
def test_in_place_changes_before_backward_are_named(run, name):
    with pytest.raises(RuntimeError, match="backward of " + name):
        run()


def test_unchanged_graphs_and_changes_after_backward_are_fine():
    a, b = _leaf([1.0, 2.0]), _leaf([3.0, 4.0])
    c = a * b
    c.backward()
    b.data.fill_(10.0)  # after the backward pass: nothing reads it any more
    np.testing.assert_array_equal(a.grad.to_numpy(), [3.0, 4.0])
    d = a * b
    d.backward()
    np.testing.assert_array_equal(a.grad.to_numpy(), [13.0, 14.0])


def test_every_in_place_kernel_counts_a_change():
    t = _core.Tensor(np.ones((2, 3)))
    p, g = _core.Tensor(np.ones(3)), _core.Tensor(np.ones(3))
    states = [_core.Tensor(np.zeros(3)) for _ in range(6)]
    tv = _core.tarvel
    changes = [
        (t, lambda: t.add_(1.0)), (t, lambda: t.mult_(t)), (t, lambda: t.div_(2)), (t, lambda: t.neg_()),
        (t, lambda: t.fill_(3.0)), (t, lambda: t.reshape_([3, 2])), (t, lambda: t.reshape_([6])),
        (t, lambda: _core.Tensor.transpose_(t, [0])), (t, lambda: t.set_select(["0"], 2.0)),
        (t, lambda: tv.copyTensor(_core.Tensor(np.zeros(6)), t)), (t, lambda: _core.Tensor.fill_rand_normal_(t)),
        (t, lambda: _core.Tensor.set_slice(t, _core.Tensor(np.ones(6)), 1.0)),
        (p, lambda: tv.SGDstep(p, g, 0.1, states[0], 0.0, False)),
        (p, lambda: tv.Adamstep_with_amsgrad(p, g, 0.1, 0.9, 0.99, 1e-8, 1, *states)),
    ]
    for target, change in changes:
        before = target._version
        change()
        assert target._version > before
