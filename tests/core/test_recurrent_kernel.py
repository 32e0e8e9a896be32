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


def forward(kind="lstm", x=X, h0=H0, c0="default", weights=None, reverse=False, keep=True, steps=None):
    default_c0, default_w = GOOD.get(kind, GOOD["lstm"])
    return tarvel.recurrent_forward(kind, x, h0, default_c0 if c0 == "default" else c0,
                                    default_w if weights is None else weights, reverse, keep, steps)


def backward(kind="lstm", x=X, packed=None, g=None):
    made, tape = forward(kind)
    packed = made if packed is None else packed
    return tarvel.recurrent_backward(tape, x, packed, t(*made.shape) if g is None else g, True, True, True)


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
    (lambda: forward(steps=0), ValueError),
    (lambda: forward(steps=-1), ValueError),
    (lambda: forward(steps=T + 1), ValueError),
    (lambda: forward(steps=1.0), TypeError),
    (lambda: backward(g=t(T + 1, B, H)), ValueError),
    (lambda: backward(kind="gru", g=t(T + 2, B, H)), ValueError),
    (lambda: backward(g=t(T + 2, B, H + 1)), ValueError),
    (lambda: backward(g=np.ones((T + 2, B, H))), TypeError),
    (lambda: backward(x=t(T + 1, B, I)), ValueError),
    (lambda: backward(x=t(T, B, I + 1)), ValueError),
    (lambda: backward(x=None), TypeError),
    (lambda: backward(packed=t(T + 1, B, H)), ValueError),
    (lambda: backward(packed=np.ones((T + 2, B, H))), TypeError),
    (lambda: tarvel.recurrent_backward(None, X, t(T + 2, B, H), t(T + 2, B, H), True, True, True), TypeError),
    (lambda: tarvel.recurrent_backward(X, X, t(T + 2, B, H), t(T + 2, B, H), True, True, True), TypeError),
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
    dx, dh0, dc0, dweights = tarvel.recurrent_backward(tape, X, packed, t(*packed.shape), True, True, True)
    assert dx.shape == [T, B, I] and dh0.shape == [B, H]
    assert (dc0 is not None) == lstm
    assert [w.shape for w in dweights] == [w.shape for w in weights]
    # only what is asked for is computed
    assert tarvel.recurrent_backward(tape, X, packed, t(*packed.shape), False, False, False) == (None,) * 4
    again, none = tarvel.recurrent_forward(kind, X, H0, c0, weights, reverse, False)
    assert none is None
    np.testing.assert_array_equal(np.array(again), values)


def test_bias_free_block_and_no_aliasing_of_inputs():
    weights = block(4, bias=False)
    x, h0, c0 = t(T, B, I), t(B, H), t(B, H)
    packed, tape = tarvel.recurrent_forward("lstm", x, h0, c0, weights, False, True)
    g = t(*packed.shape)
    def gradients():
        dx, dh0, dc0, dweights = tarvel.recurrent_backward(tape, x, packed, g, True, True, True)
        return [np.array(a) for a in [dx, dh0, dc0] + dweights]

    first = gradients()
    assert len(first) == 3 + 8
    # the tape keeps its own copies of the weights and states: later changes of them do not reach the
    # backward pass, which reads the sequence and the result it is handed
    for v in weights + [h0, c0]:
        v.fill_(-3.0)
    for a, b in zip(first, gradients()):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kind", ["rnn_tanh", "lstm", "gru"])
@pytest.mark.parametrize("reverse", [False, True])
def test_the_first_rows_of_a_longer_sequence(kind, reverse):
    # a layer reads the packed result of the layer below as it is: rows after `steps` are never read, and
    # their gradient is zero
    c0, weights = GOOD[kind]
    longer = Tensor(np.concatenate([np.array(X), np.full((2, B, I), np.nan)]))
    packed, tape = tarvel.recurrent_forward(kind, longer, H0, c0, weights, reverse, True, T)
    alone, alone_tape = tarvel.recurrent_forward(kind, X, H0, c0, weights, reverse, True)
    np.testing.assert_array_equal(np.array(packed), np.array(alone))
    g = t(*packed.shape)
    got = tarvel.recurrent_backward(tape, longer, packed, g, True, True, True)
    want = tarvel.recurrent_backward(alone_tape, X, alone, g, True, True, True)
    assert got[0].shape == [T + 2, B, I]
    np.testing.assert_array_equal(np.array(got[0])[:T], np.array(want[0]))
    np.testing.assert_array_equal(np.array(got[0])[T:], 0.0)
    for a, b in zip([got[1]] + got[3], [want[1]] + want[3]):
        np.testing.assert_array_equal(np.array(a), np.array(b))
    with pytest.raises(ValueError):   # the tape knows the rows it was given
        tarvel.recurrent_backward(tape, X, packed, g, True, True, True)
