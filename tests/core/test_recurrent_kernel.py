"""The fused recurrence of the core: bad input gives Python exceptions, and the packed layout."""
import numpy as np
import pytest

from pytarvel._core import Tensor, tarvel

T, B, I, H = 3, 2, 4, 5


def t(*shape):
    return Tensor(np.random.default_rng(sum(shape)).standard_normal(shape) * 0.3)


def block(gates, bias=True, width=I):
    weights = [t(width, H) for _ in range(gates)] + [t(H, H) for _ in range(gates)]
    return weights + ([t(H) for _ in range(2 * gates)] if bias else [])


X, H0, C0 = t(T, B, I), t(B, H), t(B, H)
GOOD = {"rnn_tanh": (None, block(1)), "lstm": (C0, block(4)), "gru": (None, block(3))}


def forward(kind="lstm", x=X, h0=H0, c0="default", weights=None, reverse=False, keep=True):
    default_c0, default_w = GOOD.get(kind, GOOD["lstm"])
    return tarvel.recurrent_forward(kind, x, h0, default_c0 if c0 == "default" else c0,
                                    default_w if weights is None else weights, reverse, keep)


def replaced(weights, index, value):
    weights = list(weights)
    weights[index] = value
    return weights


@pytest.mark.parametrize("call, error", [
    (lambda: forward(kind="sigmoid"), ValueError),
    (lambda: forward(kind=3), TypeError),
    (lambda: forward(x=np.ones((T, B, I))), TypeError),
    (lambda: forward(x=t(T, I)), ValueError),
    (lambda: forward(x=t(T, B, I, 1)), ValueError),
    (lambda: forward(x=Tensor(np.zeros((0, B, I)))), ValueError),
    (lambda: forward(x=Tensor(np.zeros((T, 0, I)))), ValueError),
    (lambda: forward(x=t(T, B, I + 1)), ValueError),
    (lambda: forward(h0=t(B + 1, H)), ValueError),
    (lambda: forward(h0=t(B * H)), ValueError),
    (lambda: forward(h0=t(B, H + 1)), ValueError),
    (lambda: forward(c0=None), ValueError),
    (lambda: forward(c0=t(1, H)), ValueError),
    (lambda: forward(c0=[[0.0] * H] * B), TypeError),
    (lambda: forward(kind="gru", c0=C0), ValueError),
    (lambda: forward(weights=GOOD["lstm"][1][:15]), ValueError),
    (lambda: forward(weights=GOOD["lstm"][1] + [t(H)]), ValueError),
    (lambda: forward(weights=[]), ValueError),
    (lambda: forward(weights=replaced(GOOD["lstm"][1], 0, t(H, H))), ValueError),
    (lambda: forward(weights=replaced(GOOD["lstm"][1], 5, t(H, H + 1))), ValueError),
    (lambda: forward(weights=replaced(GOOD["lstm"][1], 15, t(H, 1))), ValueError),
    (lambda: forward(weights=replaced(GOOD["lstm"][1], 3, None)), TypeError),
    (lambda: forward(weights=replaced(GOOD["lstm"][1], 3, np.zeros((I, H)))), TypeError),
    (lambda: forward(weights=iter(GOOD["lstm"][1])), TypeError),
    (lambda: forward(kind="rnn_relu", weights=block(1)[:3]), ValueError),
    (lambda: tarvel.recurrent_backward(forward()[1], t(T + 1, B, H), True, True, True), ValueError),
    (lambda: tarvel.recurrent_backward(forward(kind="gru")[1], t(T + 2, B, H), True, True, True), ValueError),
    (lambda: tarvel.recurrent_backward(forward()[1], t(T + 2, B, H + 1), True, True, True), ValueError),
    (lambda: tarvel.recurrent_backward(forward()[1], np.ones((T + 2, B, H)), True, True, True), TypeError),
    (lambda: tarvel.recurrent_backward(None, t(T + 2, B, H), True, True, True), TypeError),
    (lambda: tarvel.recurrent_backward(X, t(T + 2, B, H), True, True, True), TypeError),
])
def test_bad_input_raises(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("kind", ["rnn_tanh", "rnn_relu", "lstm", "gru"])
@pytest.mark.parametrize("reverse", [False, True])
def test_packed_layout_and_gradient_shapes(kind, reverse):
    c0, weights = GOOD.get(kind, GOOD["rnn_tanh"])
    packed, tape = tarvel.recurrent_forward(kind, X, H0, c0, weights, reverse, True)
    lstm = kind == "lstm"
    assert packed.shape == [T + (2 if lstm else 1), B, H]
    values = np.array(packed)
    # the final state is the state of the last step taken
    np.testing.assert_array_equal(values[T], values[0 if reverse else T - 1])
    dx, dh0, dc0, dweights = tarvel.recurrent_backward(tape, t(*packed.shape), True, True, True)
    assert dx.shape == [T, B, I] and dh0.shape == [B, H]
    assert (dc0 is not None) == lstm
    assert [w.shape for w in dweights] == [w.shape for w in weights]
    # only what is asked for is computed
    assert tarvel.recurrent_backward(tape, t(*packed.shape), False, False, False) == (None, None, None, None)
    again, none = tarvel.recurrent_forward(kind, X, H0, c0, weights, reverse, False)
    assert none is None
    np.testing.assert_array_equal(np.array(again), values)


def test_bias_free_block_and_no_aliasing_of_inputs():
    weights = block(4, bias=False)
    x = t(T, B, I)
    packed, tape = tarvel.recurrent_forward("lstm", x, H0, C0, weights, False, True)
    g = t(*packed.shape)
    first = [np.array(a) for a in tarvel.recurrent_backward(tape, g, True, True, True)[3]]
    assert len(first) == 8
    # the tape keeps its own copies: later changes of the inputs do not reach the backward pass
    x.fill_(7.0)
    for w in weights:
        w.fill_(-3.0)
    again = [np.array(a) for a in tarvel.recurrent_backward(tape, g, True, True, True)[3]]
    for a, b in zip(first, again):
        np.testing.assert_array_equal(a, b)
