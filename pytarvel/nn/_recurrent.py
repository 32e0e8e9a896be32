"""What RNN, LSTM and GRU share: construction, the weight-list sync, the stacked recurrences and the call.

Each recurrence has two roads. The per-step road calls the layer's own ``step`` once per time step,
layer and direction, and so builds its gradient graph from tensor functions alone. The fused road runs
one native call per layer and direction (``tarvel.recurrent_forward``), records one packed result with
one node per input that needs a gradient, and cuts the final states (and, for the last layer, the
outputs) out of it with recorded selections; a later layer reads the packed results below it as they
are. The fused road is taken only when the layer's ``step`` is its class's own and every weight and
state has exactly the shape the cell reads; anything else takes the per-step road, which then behaves
(and fails) as a literal composition of ``step`` calls.
"""
import math

from pytarvel import _core
from pytarvel.nn.module import Module
from pytarvel.tensor import tensor
from pytarvel.tensor.tensor import QTensor

_tarvel = _core.tarvel


# ---------------------------------------------------------------------------
# construction, initialisation and the flat weight list
# ---------------------------------------------------------------------------

def build_layers(layer, input_size, hidden_size, num_layers, batch_first, use_bias, bidirectional,
                 make_params, make_names):
    """The shared constructor body after the class's own first steps."""
    layer.n_inputs = input_size
    layer.hidden_size = hidden_size
    layer.concat_size = layer.n_inputs + layer.hidden_size
    layer.batch_first = batch_first
    layer.num_layers = num_layers
    layer.use_bias = use_bias
    layer.num_directions = 2 if bidirectional else 1
    layer._flat_weights_names = []
    layer._all_weights = []
    for index in range(num_layers):
        for direction in range(layer.num_directions):
            layer_input_size = input_size if index == 0 else layer.hidden_size * layer.num_directions
            params = make_params(layer_input_size, hidden_size, use_bias)
            names = make_names(index, direction, use_bias)
            for name, param in zip(names, params):
                setattr(layer, name, param)
            # names join the list only once registered, so the sync below never fires during construction
            layer._flat_weights_names.extend(names)
            layer._all_weights.append(names)
    layer._flat_weights = [getattr(layer, name) if hasattr(layer, name) else None
                           for name in layer._flat_weights_names]
    layer.reset_parameters()


def block_params(layer_input_size, hidden_size, use_bias, gates, new_param):
    """One block: the input-side weights, the hidden-side weights and, with bias, both bias groups."""
    params = [new_param([layer_input_size, hidden_size]) for _ in range(gates)]
    params += [new_param([hidden_size, hidden_size]) for _ in range(gates)]
    if use_bias:
        params += [new_param([hidden_size]) for _ in range(2 * gates)]
    return tuple(params)


def block_names(layer, direction, use_bias, weight_formats, bias_formats):
    suffix = "_reverse" if direction == 1 else ""
    formats = list(weight_formats)
    if use_bias:
        formats += list(bias_formats)
    return [text.format(layer, suffix) for text in formats]


def reset_parameters(self):
    """Fill every parameter with uniform values in [-1/sqrt(hidden_size), 1/sqrt(hidden_size)) from the
    core's generator (``pytarvel._core.tarvel.manual_seed`` seeds it).
    """
    stdv = 1.0 / math.sqrt(self.hidden_size)
    for weight in self.parameters():
        weight.fill_rand_uniform_with_bound_(-stdv, stdv)


def sync_setattr(self, attr, value):
    """Attribute assignment that keeps ``_flat_weights`` pointing at the current weight objects."""
    try:
        names = self._flat_weights_names
    except Exception:
        names = None
    if names is not None and attr in names:
        self._flat_weights[names.index(attr)] = value
    Module.__setattr__(self, attr, value)


def reset_zeros(input_tensor, hidden_size):
    stdv = 1.0 / math.sqrt(hidden_size)
    input_tensor.fill_rand_uniform_withbound_(-stdv, stdv)


# ---------------------------------------------------------------------------
# initial states and the public call
# ---------------------------------------------------------------------------

def check_state_tensor(layer, batch_size, init_states):
    if not isinstance(init_states, QTensor):
        raise ValueError("init_states not valid")
    assert init_states.shape == [layer.num_layers * layer.num_directions, batch_size, layer.hidden_size]


def forward(layer, x, init_states, lstm):
    """The shared call: layout in, initial states, the recurrence, layout out."""
    if layer.batch_first is True:
        batch_size, steps, _ = x.shape
    else:
        steps, batch_size, _ = x.shape
    if steps == 0:
        # no step would run, and the layer output would join an empty list of step outputs
        raise ValueError("%s: the input x has no time steps (shape %s); a sequence needs at least one"
                         % (type(layer).__name__, list(x.shape)))
    if layer.batch_first is True:
        x = tensor.permute(x, [1, 0, 2])
    state_shape = [layer.num_layers * layer.num_directions, batch_size, layer.hidden_size]
    if init_states is None:
        h_t = tensor.zeros(state_shape, device=x.device)
        c_t = tensor.zeros(state_shape, device=x.device) if lstm else None
    else:
        layer._check_init_states(batch_size, init_states)
        if lstm:
            h_t, c_t = init_states
        else:
            h_t = init_states
    run = layer._stacked_bi_dynamic_rnn if layer.num_directions == 2 else layer._stacked_dynamic_rnn
    if lstm:
        out, (h_t, c_t) = run(x, h_t, c_t, layer._flat_weights)
    else:
        out, h_t = run(x, h_t, layer._flat_weights)
    if layer.batch_first is True:
        out = tensor.permute(out, [1, 0, 2])
    return (out, (h_t, c_t)) if lstm else (out, h_t)


# ---------------------------------------------------------------------------
# the per-step road
# ---------------------------------------------------------------------------

def _join(states):
    return states[0] if len(states) == 1 else tensor.concatenate(states, 0)


def _run_direction(layer, pre_layer, h, c, block, times, lstm):
    """One direction of one layer over the given time steps; the step outputs in visiting order."""
    yn = []
    for s in times:
        x_t = pre_layer[s, :, :]
        if lstm:
            h, c = layer.step(x_t, h, c, block)
        else:
            h = layer.step(x_t, h, block)
        yn.append(tensor.unsqueeze(h, axis=0))
    return yn, h, c


def stepwise_unidirectional(layer, x, init_h, init_c, weight, gates, lstm):
    sequence_length = x.shape[0]
    pre_layer = x
    hn, cn = [], []
    weight_offset = 2 if layer.use_bias else 1
    size = gates * weight_offset
    for i in range(layer.num_layers):
        weight_fw = weight[i * size:(i + 1) * size]
        h = init_h[i, :, :]
        c = init_c[i, :, :] if lstm else None
        yn, h, c = _run_direction(layer, pre_layer, h, c, weight_fw, range(sequence_length), lstm)
        output = _join(yn)
        pre_layer = output
        hn.append(tensor.unsqueeze(h, 0))
        if lstm:
            cn.append(tensor.unsqueeze(c, 0))
    if layer.num_layers > 1:
        status_h = tensor.concatenate(hn, 0)
        status_c = tensor.concatenate(cn, 0) if lstm else None
    else:
        # without a layer the list is empty: IndexError
        status_h = hn[0]
        status_c = cn[0] if lstm else None
    return output, status_h, status_c


def stepwise_bidirectional(layer, x, init_h, init_c, weight, gates, lstm):
    sequence_length = x.shape[0]
    pre_layer = x
    hn, cn = [], []
    weight_offset = 2 if layer.use_bias else 1
    size = weight_offset * gates
    for i in range(layer.num_layers):
        offset = 2 * i
        weight_fw = weight[offset * size:(offset + 1) * size]
        weight_bw = weight[(offset + 1) * size:(offset + 2) * size]
        h_fw, h_bw = init_h[offset, :, :], init_h[offset + 1, :, :]
        c_fw, c_bw = (init_c[offset, :, :], init_c[offset + 1, :, :]) if lstm else (None, None)
        yn, h_fw, c_fw = _run_direction(layer, pre_layer, h_fw, c_fw, weight_fw, range(sequence_length), lstm)
        y_fw = _join(yn)
        yn, h_bw, c_bw = _run_direction(layer, pre_layer, h_bw, c_bw, weight_bw,
                                        range(sequence_length - 1, -1, -1), lstm)
        y_bw = tensor.flip(_join(yn), [0])
        output = tensor.concatenate((y_fw, y_bw), 2)
        pre_layer = output
        hn.append(tensor.unsqueeze(h_fw, 0))
        hn.append(tensor.unsqueeze(h_bw, 0))
        if lstm:
            cn.append(tensor.unsqueeze(c_fw, 0))
            cn.append(tensor.unsqueeze(c_bw, 0))
    if hn:
        status_h = tensor.concatenate(hn, 0)
        status_c = tensor.concatenate(cn, 0) if lstm else None
    # Without a layer nothing was run: `output` is unbound and this raises UnboundLocalError.
    return output, status_h, status_c


# ---------------------------------------------------------------------------
# the fused road
# ---------------------------------------------------------------------------

def run_stack(layer, x, init_h, init_c, weight, gates, kind, directions, lstm):
    """The stacked recurrence: fused when `kind` names a kernel cell and everything fits, else per step.
    Returns (output, final hidden states, final cell states or None)."""
    if kind is not None and kernel_fits(layer, x, init_h, init_c, weight, gates, directions, lstm):
        return _fused_stack(layer, x, init_h, init_c, weight, gates, kind, directions)
    if directions == 2:
        return stepwise_bidirectional(layer, x, init_h, init_c, weight, gates, lstm)
    return stepwise_unidirectional(layer, x, init_h, init_c, weight, gates, lstm)


def kernel_fits(layer, x, init_h, init_c, weight, gates, directions, lstm):
    """Whether the fused road computes exactly what the per-step road would."""
    num_layers = layer.num_layers
    if not isinstance(num_layers, int) or num_layers < 1:
        return False
    if not isinstance(x, QTensor) or x.ndim != 3:
        return False
    steps, batch, features = x.shape
    rows = num_layers * directions
    hidden = None
    for state in (init_h, init_c) if lstm else (init_h,):
        if not isinstance(state, QTensor) or state.ndim != 3:
            return False
        count, state_batch, width = state.shape
        if count < rows or state_batch != batch or (hidden is not None and width != hidden):
            return False
        hidden = width
    if min(steps, batch, features, hidden) < 1:
        return False
    size = gates * (2 if layer.use_bias else 1)
    try:
        if len(weight) < rows * size:
            return False
        blocks = [weight[row * size:(row + 1) * size] for row in range(rows)]
    except Exception:
        return False
    half = gates // 2  # the input-side weights, then as many hidden-side ones, then the biases
    for row, block in enumerate(blocks):
        width = features if row < directions else hidden * directions
        for j, w in enumerate(block):
            if not isinstance(w, QTensor):
                return False
            expected = [width, hidden] if j < half else ([hidden, hidden] if j < gates else [hidden])
            if w.shape != expected:
                return False
    return True


def _fused_stack(layer, x, init_h, init_c, weight, gates, kind, directions):
    size = gates * (2 if layer.use_bias else 1)
    steps = x.shape[0]
    pre_layer = x
    hn, cn = [], []
    for i in range(layer.num_layers):
        results = []
        for d in range(directions):
            row = i * directions + d
            # the first layer reads the caller's sequence; a later one the packed results of the layer below
            # as they are (their first `steps` rows), not a copy cut out of them
            result, h, c = _fused_direction(kind, pre_layer, steps, init_h, init_c, row,
                                            list(weight[row * size:(row + 1) * size]), d == 1, i > 0)
            results.append(result)
            hn.append(h)
            cn.append(c)
        if i == layer.num_layers - 1:
            results = [tensor.select(result, ["0:%d" % steps]) for result in results]
        pre_layer = results[0] if directions == 1 else tensor.concatenate(results, 2)
    lstm = init_c is not None
    if len(hn) == 1:
        return pre_layer, hn[0], (cn[0] if lstm else None)
    return pre_layer, tensor.concatenate(hn, 0), (tensor.concatenate(cn, 0) if lstm else None)


def _fused_direction(kind, x, steps, init_h, init_c, row, block, reverse, x_is_ours):
    """One native call for one layer and direction over the first `steps` rows of `x`: the packed result,
    and the final states cut from it.

    The tape keeps copies of the weights and initial states, so the backward pass uses those of this
    call whatever happens to the parameters later. The sequence and the packed result are handed to the
    backward pass instead: the packed result is this call's own, and so is the sequence of a later layer
    (made from the layer below); the caller's sequence is copied, since the caller may change it."""
    h0 = init_h[row, :, :]
    c0 = init_c[row, :, :] if init_c is not None else None
    states = (h0,) if c0 is None else (h0, c0)
    need_x = x.requires_grad
    need_states = any(s.requires_grad for s in states)
    need_weights = any(w.requires_grad for w in block)
    keep = (need_x or need_states or need_weights) and not QTensor.NO_GRAD
    packed, tape = _tarvel.recurrent_forward(kind, x.data, h0.data, None if c0 is None else c0.data,
                                             [w.data for w in block], reverse, keep, steps)
    if keep:
        sequence = x.data if x_is_ours else x.data.clone()
        grads = _PackedGrads(tape, sequence, packed, need_x, need_states, need_weights)
        # the backward pass refuses to run once the sequence or the result was changed in place
        saved = tensor._saved_versions("recurrent " + kind, sequence, packed)
        nodes = []
        # piece 0 is the sequence, 1 and 2 the initial states, 3 + j weight j of the block
        for index, t in enumerate([x] + list(states)):
            if t.requires_grad:
                nodes.append(QTensor.GraphNode(t, grads.df(index), "recurrent %s grad %d" % (kind, index), saved))
        for j, w in enumerate(block):
            if w.requires_grad:
                nodes.append(QTensor.GraphNode(w, grads.df(3 + j), "recurrent %s weight %d grad" % (kind, j),
                                               saved))
        grads.count = len(nodes)
        result = tensor._graph_result(packed, nodes)
    else:
        result = QTensor(packed)
    h = tensor.select(result, ["%d:%d" % (steps, steps + 1)])
    c = tensor.select(result, ["%d:%d" % (steps + 1, steps + 2)]) if c0 is not None else None
    return result, h, c


class _PackedGrads(object):
    """The gradients of one packed result. The engine hands all of a tensor's nodes one gradient
    object back to back, so the first node's call runs the native backward once and the others
    take their pieces from it; each piece is let go once handed out."""

    __slots__ = ("tape", "sequence", "packed", "needs", "count", "left", "g", "pieces")

    def __init__(self, tape, sequence, packed, need_x, need_states, need_weights):
        self.tape = tape
        self.sequence = sequence
        self.packed = packed
        self.needs = (need_x, need_states, need_weights)
        self.count = 0
        self.left = 0
        self.g = None
        self.pieces = None

    def df(self, index):
        return lambda g: self.piece(g, index)

    def piece(self, g, index):
        if self.g is not g:
            dx, dh0, dc0, dweights = _tarvel.recurrent_backward(self.tape, self.sequence, self.packed, g,
                                                                *self.needs)
            self.pieces = [dx, dh0, dc0] + (list(dweights) if dweights is not None else [])
            self.g = g
            self.left = self.count
        grad = self.pieces[index]
        self.pieces[index] = None
        self.left -= 1
        if self.left <= 0:
            self.g = self.pieces = None
        return grad
