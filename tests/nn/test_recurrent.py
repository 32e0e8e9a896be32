"""RNN, LSTM and GRU: construction, initialisation, attribute sync, cell steps, drivers and the call."""
import math

import numpy as np
import pytest

from _layers_reference import per_step
from pytarvel._core import tarvel
from pytarvel.tensor import QTensor, tensor
from pytarvel.nn import RNN, LSTM, GRU, Parameter, Linear
from pytarvel.nn import rnn as rnn_module, lstm as lstm_module, gru as gru_module
from pytarvel.nn.loss import CrossEntropyLoss
from pytarvel.optim.adam import Adam


def names(layer):
    return list(layer._flat_weights_names)


def shapes(layer):
    return [w.shape for w in layer._flat_weights]


def call(layer, x, states=None):
    """(out, h_n, c_n or None) of any of the three layers."""
    result = layer(x) if states is None else layer(x, states)
    out, final = result
    if isinstance(final, tuple):
        return out, final[0], final[1]
    return out, final, None


# ---------------------------------------------------------------------------
# construction
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("make, expected", [
    (lambda: RNN(4, 6), [("weight_ih_l0", [4, 6]), ("weight_hh_l0", [6, 6]), ("bias_ih_l0", [6]),
                         ("bias_hh_l0", [6])]),
    (lambda: LSTM(4, 6),
     [("weight_i%s_l0" % g, [4, 6]) for g in "ifgo"] + [("weight_h%s_l0" % g, [6, 6]) for g in "ifgo"]
     + [("bias_i%s_l0" % g, [6]) for g in "ifgo"] + [("bias_h%s_l0" % g, [6]) for g in "ifgo"]),
    (lambda: GRU(3, 5, 2, use_bias=False, bidirectional=True),
     [("weight_%s%s_l%d%s" % (side, g, layer, suffix), [(3 if layer == 0 else 10) if side == "i" else 5, 5])
      for layer in (0, 1) for suffix in ("", "_reverse") for side in "ih" for g in "rzn"]),
    (lambda: RNN(4, 6, 2, bidirectional=True),
     [("%s_l%d%s" % (stem, layer, suffix), shape)
      for layer in (0, 1) for suffix in ("", "_reverse")
      for stem, shape in (("weight_ih", [4 if layer == 0 else 12, 6]), ("weight_hh", [6, 6]),
                          ("bias_ih", [6]), ("bias_hh", [6]))]),
], ids=["rnn", "lstm", "gru-bi-nobias", "rnn-bi"])
def test_parameter_names_shapes_and_order(make, expected):
    layer = make()
    assert names(layer) == [n for n, _ in expected]
    assert shapes(layer) == [s for _, s in expected]
    assert list(layer.state_dict().keys()) == names(layer)
    assert all(w is getattr(layer, n) for w, n in zip(layer._flat_weights, names(layer)))
    block = len(expected) // len(layer._all_weights)
    assert [n for group in layer._all_weights for n in group] == names(layer)
    assert all(len(group) == block for group in layer._all_weights)
    assert all(w.requires_grad and np.any(w.to_numpy() != 0) for w in layer._flat_weights)


def test_configuration_attributes():
    layer = RNN(4, 6)
    assert (layer.mode, layer.num_directions, layer.concat_size, layer.batch_first) == ("tanh", 1, 10, True)
    assert RNN(4, 6, 1, "relu").mode == "relu"
    assert LSTM(4, 6, 1, False).batch_first is False  # the fourth positional argument of LSTM and GRU
    odd = GRU(4, 6, batch_first=1, use_bias=np.int64(0), bidirectional=1)
    assert odd.batch_first == 1 and odd.batch_first is not True and odd.num_directions == 2
    assert names(odd) == names(GRU(4, 6, use_bias=False, bidirectional=True))
    for cls in (RNN, LSTM, GRU):
        empty = cls(4, 6, 0)
        assert empty._flat_weights_names == [] and empty._all_weights == [] and empty._flat_weights == []


@pytest.mark.parametrize("value", ["sigmoid", "TANH", "Tanh", None])
def test_unknown_nonlinearity(value):
    with pytest.raises(ValueError) as info:
        RNN(4, 6, nonlinearity=value)
    assert str(info.value) == "Unknown nonlinearity '%s'" % value


def test_name_functions():
    assert rnn_module.reset_params_names(0, 1, True) == [
        "weight_ih_l0_reverse", "weight_hh_l0_reverse", "bias_ih_l0_reverse", "bias_hh_l0_reverse"]
    assert rnn_module.reset_params_names(2, True, False) == ["weight_ih_l2_reverse", "weight_hh_l2_reverse"]
    assert gru_module.reset_param_names(1, 0, False) == [
        "weight_ir_l1", "weight_iz_l1", "weight_in_l1", "weight_hr_l1", "weight_hz_l1", "weight_hn_l1"]
    params = lstm_module.reset_layer_params(3, 2, True)
    assert isinstance(params, tuple) and len(params) == 16
    assert [p.shape for p in params[:8]] == [[3, 2]] * 4 + [[2, 2]] * 4
    assert all(isinstance(p, Parameter) and not np.any(p.to_numpy()) for p in params)


@pytest.mark.parametrize("hidden, bound", [(4, 0.5), (100, 0.1)])
def test_reset_parameters_bounds_and_identity(hidden, bound):
    layer = LSTM(3, hidden, 2)
    before = list(layer._flat_weights)
    first = [w.to_numpy() for w in before]
    layer.reset_parameters()
    for name, w, old in zip(names(layer), layer._flat_weights, first):
        assert w is getattr(layer, name) and w is before[names(layer).index(name)]
        values = w.to_numpy()
        assert np.all(np.abs(values) <= bound) and not np.array_equal(values, old)
    assert max(np.abs(w.to_numpy()).max() for w in layer._flat_weights) > 0.8 * bound


def test_reset_zeros():
    t = QTensor(np.zeros((50, 4)))
    assert rnn_module.reset_zeros(t.data, 9) is None
    values = t.to_numpy()
    assert np.all(np.abs(values) <= 1 / 3) and np.any(values != 0)
    for module in (rnn_module, lstm_module, gru_module):
        with pytest.raises(AttributeError):
            module.reset_zeros(t, 9)
    with pytest.raises(ZeroDivisionError):
        gru_module.reset_zeros(t.data, 0)


# ---------------------------------------------------------------------------
# attribute sync
# ---------------------------------------------------------------------------

def test_assigned_weight_is_used_by_the_next_call():
    layer = GRU(3, 4, 2, batch_first=False)
    x = QTensor(np.random.default_rng(0).standard_normal((5, 2, 3)))
    old = layer.weight_hn_l1
    before = call(layer, x)[0].to_numpy()
    new = Parameter([4, 4], np.zeros)
    layer.weight_hn_l1 = new
    assert layer._flat_weights[names(layer).index("weight_hn_l1")] is new
    assert layer._parameters["weight_hn_l1"] is new
    out = call(layer, x)[0]
    assert not np.allclose(out.to_numpy(), before)
    tensor.sums(out).backward()
    assert np.any(new.grad.to_numpy() != 0) and not np.any(old.grad.to_numpy())


def test_sync_of_other_assignments():
    layer = RNN(3, 4)
    index = names(layer).index("bias_hh_l0")
    layer.bias_hh_l0 = None
    assert layer._flat_weights[index] is None and layer._parameters["bias_hh_l0"] is None
    plain = QTensor(np.zeros(4))
    with pytest.raises(TypeError, match="cannot assign parameter 'bias_hh_l0'"):
        layer.bias_hh_l0 = plain
    assert layer._flat_weights[index] is plain
    kept = list(layer._flat_weights)
    layer.something_else = 3
    assert layer._flat_weights == kept
    old = layer.weight_ih_l0
    del layer._parameters["weight_ih_l0"]
    assert layer._flat_weights[0] is old


def test_relu_layers_share_one_activation_object():
    act = rnn_module._rnn_impls["relu"]
    assert act.name == "ReLu RNN_RELU" and rnn_module._rnn_impls["tanh"].name == "Tanh RNN_TANH"
    seen = []
    original = type(act).forward

    def spy(self, x):
        seen.append(self)
        return original(self, x)
    type(act).forward = spy
    try:
        for layer in (per_step(RNN)(2, 3, nonlinearity="relu"), per_step(RNN)(2, 3, nonlinearity="relu")):
            layer(QTensor(np.ones((1, 2, 2))))
    finally:
        type(act).forward = original
    assert len(seen) == 4 and all(s is act for s in seen)


# ---------------------------------------------------------------------------
# cell steps: worked numbers, node names, bias handling
# ---------------------------------------------------------------------------

def zeroed(layer, **values):
    for w in layer._flat_weights:
        w.data.fill_(0.0)
    for name, value in values.items():
        getattr(layer, name).data.fill_(value)
    return layer


@pytest.mark.parametrize("fused", [True, False], ids=["fused", "per_step"])
@pytest.mark.parametrize("cls, values, expected", [
    (LSTM, {}, lambda h: 0.5 * math.tanh(0.5)),
    (GRU, {}, lambda h: 0.5 * h),
    (GRU, {"bias_hn_l0": 1.0}, lambda h: 0.5 * math.tanh(0.5) + 0.5 * h),
    (RNN, {}, lambda h: 0.0),
], ids=["lstm", "gru", "gru-b_hn", "rnn"])
def test_worked_numbers(cls, values, expected, fused):
    layer = zeroed((cls if fused else per_step(cls))(2, 3, batch_first=False), **values)
    h = np.array([[0.3, -0.2, 0.1], [1.0, 0.5, -1.0]])
    x = QTensor(np.ones((1, 2, 2)))
    states = QTensor(h[None])
    if cls is LSTM:
        states = (states, QTensor(np.ones((1, 2, 3))))
    out, h_n, c_n = call(layer, x, states)
    want = np.vectorize(expected)(h)
    np.testing.assert_allclose(out.to_numpy()[0], want, rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(h_n.to_numpy()[0], want, rtol=1e-14, atol=1e-15)
    if cls is LSTM:
        np.testing.assert_allclose(c_n.to_numpy(), 0.5)
        assert abs(want[0, 0] - 0.2311) < 1e-4


def graph_names(t):
    seen, stack, found = set(), [t], []
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        for edge in node.nodes:
            found.append(edge.name)
            stack.append(edge.tensor)
    return found


@pytest.mark.parametrize("layer, args, expected", [
    (LSTM(2, 3), 4, "[2, 3] grad Sigmoid sigmoid1"),
    (GRU(2, 3), 3, "[2, 3] grad Tanh Tanh3"),
    (RNN(2, 3), 3, "[2, 3] grad Tanh RNN_TANH"),
    (RNN(2, 3, nonlinearity="relu"), 3, "[2, 3] grad ReLu RNN_RELU"),
])
def test_step_node_names(layer, args, expected):
    x_t, h_t = QTensor(np.ones((2, 2))), QTensor(np.ones((2, 3)))
    result = layer.step(x_t, h_t, QTensor(np.ones((2, 3))), layer._flat_weights) if args == 4 \
        else layer.step(x_t, h_t, layer._flat_weights)
    if isinstance(result, tuple):
        assert len(result) == 2
        result = result[0]
    assert expected in graph_names(result)
    # the incoming states require no gradient and get no node of their own
    assert all(edge.tensor is not h_t for edge in result.nodes)


@pytest.mark.parametrize("cls", [RNN, LSTM, GRU])
def test_bias_free_step_reads_no_bias(cls):
    with_bias = cls(2, 3)
    layer = cls(2, 3, use_bias=False)
    weights = list(with_bias._flat_weights)
    k = len(weights) // 2
    for w, own in zip(weights[:k], layer._flat_weights):
        w.data = own.data  # same weights, biases present but unused
    x_t, h_t, c_t = (QTensor(np.random.default_rng(i).standard_normal((1, n))) for i, n in ((1, 2), (2, 3), (3, 3)))
    args = (x_t, h_t, c_t) if cls is LSTM else (x_t, h_t)
    full = layer.step(*args, weights)
    short = layer.step(*args, layer._flat_weights)
    full, short = (r[0] if isinstance(r, tuple) else r for r in (full, short))
    np.testing.assert_array_equal(full.to_numpy(), short.to_numpy())
    tensor.sums(full).backward()
    assert all(not np.any(w.grad.to_numpy()) for w in weights[k:])


def test_relu_cuts_negative_pre_activations():
    layer = zeroed(RNN(1, 1, nonlinearity="relu", batch_first=False), weight_ih_l0=1.0)
    out, _, _ = call(layer, QTensor(np.array([[[-2.0]], [[3.0]], [[np.nan]]])))
    np.testing.assert_array_equal(out.to_numpy().ravel(), [0.0, 3.0, np.nan])    # NaN is not cut to 0


# ---------------------------------------------------------------------------
# drivers and the call
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [RNN, LSTM, GRU])
@pytest.mark.parametrize("bidirectional", [False, True])
def test_overriding_step_is_called_once_per_step_layer_and_direction(cls, bidirectional):
    calls = []
    base = cls.step

    class Counting(cls):
        def step(self, *args):
            calls.append(args[-1][0])
            return base(self, *args)

    layer = Counting(3, 4, 2, bidirectional=bidirectional)
    out, h_n, _ = call(layer, QTensor(np.ones((2, 5, 3))))
    directions = 2 if bidirectional else 1
    assert len(calls) == 5 * 2 * directions
    # each call got its own layer's and direction's block, in driver order
    block = len(layer._flat_weights) // (2 * directions)
    firsts = [layer._flat_weights[i * block] for i in range(2 * directions)]
    assert [calls[i * 5] for i in range(2 * directions)] == firsts
    assert out.shape == [2, 5, 4 * directions] and h_n.shape == [2 * directions, 2, 4]


@pytest.mark.parametrize("cls", [RNN, LSTM, GRU])
@pytest.mark.parametrize("batch_first", [True, False])
def test_final_states_continue_a_split_sequence(cls, batch_first):
    layer = cls(3, 4, 2, batch_first=batch_first)
    rng = np.random.default_rng(1)
    x = rng.standard_normal((2, 7, 3) if batch_first else (7, 2, 3))
    cut = (slice(None), slice(0, 3)) if batch_first else (slice(0, 3),)
    rest = (slice(None), slice(3, None)) if batch_first else (slice(3, None),)
    full, h_full, c_full = call(layer, QTensor(x))
    first, h1, c1 = call(layer, QTensor(x[cut]))
    second, h2, c2 = call(layer, QTensor(x[rest]), h1 if c1 is None else (h1, c1))
    axis = 1 if batch_first else 0
    joined = np.concatenate([first.to_numpy(), second.to_numpy()], axis)
    np.testing.assert_allclose(joined, full.to_numpy(), rtol=1e-12)
    np.testing.assert_allclose(h2.to_numpy(), h_full.to_numpy(), rtol=1e-12)
    if c_full is not None:
        np.testing.assert_allclose(c2.to_numpy(), c_full.to_numpy(), rtol=1e-12)


@pytest.mark.parametrize("flag", [1, np.True_, "yes"])
@pytest.mark.parametrize("cls", [RNN, LSTM, GRU])
def test_batch_first_is_tested_by_identity(cls, flag):
    layer = cls(3, 4, batch_first=flag)
    assert layer.batch_first is flag
    out, h_n, _ = call(layer, QTensor(np.ones((5, 2, 3))))  # time-major in and out
    assert out.shape == [5, 2, 4] and h_n.shape == [1, 2, 4]


@pytest.mark.parametrize("make, states, error", [
    (lambda: RNN(3, 4, 2), QTensor(np.zeros((2, 3, 4))), AssertionError),
    (lambda: GRU(3, 4, bidirectional=True), QTensor(np.zeros((1, 2, 4))), AssertionError),
    (lambda: RNN(3, 4), np.zeros((1, 2, 4)), ValueError),
    (lambda: GRU(3, 4), [[[0.0] * 4] * 2], ValueError),
    (lambda: LSTM(3, 4), [QTensor(np.zeros((1, 2, 4)))] * 2, ValueError),
    (lambda: LSTM(3, 4), (QTensor(np.zeros((1, 2, 4))),) * 3, AssertionError),
    (lambda: LSTM(3, 4), (QTensor(np.zeros((1, 3, 4))),) * 2, AssertionError),
    (lambda: LSTM(3, 4), QTensor(np.zeros((1, 2, 4))), ValueError),
])
def test_init_state_errors(make, states, error):
    with pytest.raises(error) as info:
        make()(QTensor(np.ones((2, 5, 3))), states)
    if error is ValueError:
        assert str(info.value) == "init_states not valid"


@pytest.mark.parametrize("cls", [RNN, LSTM, GRU, per_step(GRU)])
@pytest.mark.parametrize("batch_first, shape", [(True, [2, 0, 3]), (False, [0, 2, 3])])
@pytest.mark.parametrize("bidirectional", [False, True])
def test_a_sequence_without_time_steps_is_refused(cls, batch_first, shape, bidirectional):
    layer = cls(3, 4, 2, batch_first=batch_first, bidirectional=bidirectional)
    with pytest.raises(ValueError) as info:
        layer(QTensor(np.zeros(shape)))
    assert str(info.value) == "%s: the input x has no time steps (shape %s); a sequence needs at least one" % (
        layer.__class__.__name__, shape)


@pytest.mark.parametrize("cls", [LSTM, per_step(LSTM)], ids=["own_step", "per_step"])
def test_lstm_cell_state_that_broadcasts(cls):
    # the cell states are not validated; one row per layer broadcasts over the batch in the cell step
    layer = cls(3, 4)
    x = QTensor(np.random.default_rng(2).standard_normal((3, 2, 3)))
    h0 = QTensor(np.zeros((1, 3, 4)))
    narrow = np.full((1, 1, 4), 0.7)
    out, (h_n, c_n) = layer(x, (h0, QTensor(narrow)))
    reference, _ = layer(x, (h0, QTensor(np.broadcast_to(narrow, (1, 3, 4)).copy())))
    np.testing.assert_allclose(out.to_numpy(), reference.to_numpy(), rtol=1e-12)


@pytest.mark.parametrize("cls", [RNN, LSTM, GRU])
def test_no_layers_builds_and_fails(cls):
    x = QTensor(np.ones((2, 3, 3)))
    with pytest.raises(IndexError):
        cls(3, 4, 0)(x)
    with pytest.raises(UnboundLocalError):
        cls(3, 4, 0, bidirectional=True)(x)
    # a negative count reaches the drivers only when they are called directly (no zero state of -1 rows)
    states = (QTensor(np.zeros((1, 3, 4))),) * (2 if cls is LSTM else 1)
    with pytest.raises(IndexError):
        cls(3, 4, -1)._stacked_dynamic_rnn(x, *states, [])
    with pytest.raises(UnboundLocalError):
        cls(3, 4, -1, bidirectional=True)._stacked_bi_dynamic_rnn(x, *states, [])


@pytest.mark.parametrize("cls", [RNN, LSTM, GRU])
def test_mis_shaped_weights_take_the_per_step_road(cls):
    reference = per_step(cls)(3, 4)
    layer = cls(3, 4)
    first = names(layer)[0]
    for target in (reference, layer):
        setattr(target, first, Parameter([5, 4], np.zeros))
    x = QTensor(np.ones((2, 5, 3)))
    with pytest.raises(Exception) as expected:
        reference(x)
    with pytest.raises(type(expected.value)):
        layer(x)
    for target in (reference, layer):
        setattr(target, first, None)
    with pytest.raises(Exception) as expected:
        reference(x)
    with pytest.raises(type(expected.value)):
        layer(x)


@pytest.mark.parametrize("cls, extra", [
    (RNN, {"nonlinearity": "tanh"}), (RNN, {"nonlinearity": "relu"}), (LSTM, {}), (GRU, {}),
    (LSTM, {"bidirectional": True, "use_bias": False}), (GRU, {"bidirectional": True}),
])
def test_both_roads_agree(cls, extra):
    rng = np.random.default_rng(6)
    layers = [cls(3, 5, 2, **extra), per_step(cls)(3, 5, 2, **extra)]
    for w, twin in zip(*(layer._flat_weights for layer in layers)):
        twin.data = QTensor(w.to_numpy()).data
    x_np = rng.standard_normal((4, 6, 3))
    rows = 2 * layers[0].num_directions
    h_np = rng.standard_normal((2, rows, 4, 5))
    g = [rng.standard_normal(s) for s in ((4, 6, 5 * layers[0].num_directions), (rows, 4, 5), (rows, 4, 5))]
    results = []
    for layer in layers:
        x = QTensor(x_np, requires_grad=True)
        h0, c0 = QTensor(h_np[0], requires_grad=True), QTensor(h_np[1], requires_grad=True)
        out, h_n, c_n = call(layer, x, (h0, c0) if cls is LSTM else h0)
        loss = tensor.sums(out * QTensor(g[0])) + tensor.sums(h_n * QTensor(g[1]))
        if c_n is not None:
            loss = loss + tensor.sums(c_n * QTensor(g[2]))
        loss.backward()
        values = [out, h_n] + ([c_n] if c_n is not None else [])
        grads = [x.grad, h0.grad] + ([c0.grad] if cls is LSTM else []) + [w.grad for w in layer._flat_weights]
        results.append([t.to_numpy() for t in values + grads])
    for fused, stepped in zip(*results):
        np.testing.assert_allclose(fused, stepped, rtol=1e-12, atol=1e-14)


def test_one_step_graph_on_the_per_step_road():
    layer = per_step(GRU)(2, 3, batch_first=False)
    out, h_n = layer(QTensor(np.ones((1, 2, 2)), requires_grad=True))
    # a single step's output is the unsqueezed state itself, and the final state is its own unsqueeze
    assert out.shape == [1, 2, 3] and len(out.nodes) == 1 and "unsqueeze" in out.nodes[0].name
    assert h_n is not out and "unsqueeze" in h_n.nodes[0].name
    assert h_n.nodes[0].tensor is out.nodes[0].tensor


def test_fused_road_records_one_packed_node_per_layer_and_direction():
    layer = LSTM(3, 4, 2, batch_first=False, bidirectional=True)
    x = QTensor(np.ones((5, 2, 3)), requires_grad=True)
    out, (h_n, c_n) = layer(x)
    packed = set()
    for t in (h_n, c_n):
        for edge in t.nodes:  # concatenate of the cut rows
            packed.add(id(edge.tensor.nodes[0].tensor))
    assert len(packed) == 4
    # the first layer's forward direction: the input and its 16 weights (the zero states need none)
    first = h_n.nodes[0].tensor.nodes[0].tensor
    assert [e.tensor for e in first.nodes] == [x] + layer._flat_weights[:16]


@pytest.mark.parametrize("cls", [RNN, LSTM, GRU])
def test_no_grad(cls, no_grad):
    layer = cls(3, 4, 2, bidirectional=True)
    x = QTensor(np.ones((2, 5, 3)), requires_grad=True)
    out, h_n, c_n = call(layer, x)
    QTensor.NO_GRAD = False
    reference, _, _ = call(layer, x)
    for t in (out, h_n) + ((c_n,) if c_n is not None else ()):
        assert not t.requires_grad
    np.testing.assert_array_equal(out.to_numpy(), reference.to_numpy())


@pytest.mark.parametrize("cls", [RNN, LSTM, GRU])
def test_backward_uses_the_forward_weights(cls):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((2, 4, 3))

    layer = cls(3, 4, 2)
    start = [w.to_numpy() for w in layer._flat_weights]
    xq = QTensor(x, requires_grad=True)
    out, h_n, _ = call(layer, xq)
    for w in layer._flat_weights:
        w.data.fill_(5.0)
    (tensor.sums(out) + tensor.sums(h_n)).backward()
    changed = [w.grad.to_numpy() for w in layer._flat_weights]

    fresh = cls(3, 4, 2)
    for w, values in zip(fresh._flat_weights, start):
        w.data = QTensor(values).data
    xr = QTensor(x, requires_grad=True)
    out, h_n, _ = call(fresh, xr)
    (tensor.sums(out) + tensor.sums(h_n)).backward()
    for got, want in zip(changed, (w.grad.to_numpy() for w in fresh._flat_weights)):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(xq.grad.to_numpy(), xr.grad.to_numpy())


@pytest.mark.parametrize("cls", [RNN, LSTM, GRU])
@pytest.mark.parametrize("batch_first", [False, True])
def test_backward_uses_the_forward_sequence(cls, batch_first):
    # the caller's sequence may change before the backward pass; the layers above the first read the
    # packed results below them, which nothing else reaches
    x = np.random.default_rng(5).standard_normal((3, 4, 3))

    def gradients(change):
        tarvel.manual_seed(9)
        layer = cls(3, 4, 2, batch_first=batch_first, bidirectional=True)
        xq = QTensor(x.copy())
        out, h_n, _ = call(layer, xq)
        if change:
            xq.data.fill_(2.0)
        (tensor.sums(out) + tensor.sums(h_n)).backward()
        return [w.grad.to_numpy() for w in layer._flat_weights]

    for got, want in zip(gradients(True), gradients(False)):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("cls", [RNN, LSTM, GRU])
def test_per_step_road_refuses_weights_changed_after_forward(cls):
    # its products read the live weights; the fused road above keeps its own copies instead
    layer = per_step(cls)(3, 4)
    out, h_n, _ = call(layer, QTensor(np.ones((2, 3, 3)), requires_grad=True))
    layer._flat_weights[1].data.fill_(5.0)
    with pytest.raises(RuntimeError):
        tensor.sums(out).backward()


def test_separate_backward_passes_add_up():
    layer = LSTM(3, 4)
    x = QTensor(np.random.default_rng(4).standard_normal((2, 3, 3)), requires_grad=True)
    out, (h_n, c_n) = layer(x)
    tensor.sums(out).backward()
    tensor.sums(c_n).backward()
    parts = x.grad.to_numpy().copy()
    x.zero_grad()
    out, (h_n, c_n) = layer(x)
    (tensor.sums(out) + tensor.sums(c_n)).backward()
    np.testing.assert_allclose(parts, x.grad.to_numpy(), rtol=1e-13)


# ---------------------------------------------------------------------------
# training
# ---------------------------------------------------------------------------

def test_lstm_learns_the_sign_of_a_sum():
    # the initial weights come from numpy's and the core's generators: fix both, so no earlier test decides
    np.random.seed(1)
    tarvel.manual_seed(1)
    rng = np.random.default_rng(5)

    def batch(n):
        x = rng.choice([-1.0, 1.0], size=(n, 21, 1))
        return x, (x.sum(axis=(1, 2)) > 0).astype(int)

    lstm = LSTM(1, 32)
    head = Linear(32, 2)
    optimiser = Adam(lstm.parameters() + head.parameters(), lr=0.01)
    loss_fn = CrossEntropyLoss()
    for _ in range(150):
        x, y = batch(64)
        optimiser.zero_grad()
        _, (h_n, _) = lstm(QTensor(x))
        logits = head(h_n[0, :, :])
        loss = loss_fn(QTensor(y.astype(float)), logits)
        loss.backward()
        optimiser.step()
    x, y = batch(1000)
    _, (h_n, _) = lstm(QTensor(x))
    predicted = head(h_n[0, :, :]).to_numpy().argmax(axis=1)
    assert (predicted == y).mean() > 0.95
