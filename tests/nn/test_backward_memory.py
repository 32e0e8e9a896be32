"""What a training step of a recurrent or an attention layer holds during its backward pass: the graph's
results and their gradients, what the backward pass cannot have again, and a contribution or two in flight;
and the values of the per-step composition, whatever the thread count."""
import gc

import numpy as np
import pytest

from _layers_reference import per_step
from pytarvel import _core
from pytarvel.nn import GRU, LSTM, RNN, LayerNorm1d, Linear, ReLu, Self_Conv_Attention
from pytarvel.nn.loss import MeanSquaredError
from pytarvel.optim.sgd import SGD
from pytarvel.tensor import tensor
from pytarvel.tensor.tensor import QTensor

LARGE = 1 << 16   # only blocks from this size are counted by the block statistics


def _live():
    return _core.tarvel._large_block_stats()["live_bytes"]


def _start():
    """The live bytes before a test builds anything, once what earlier tests left is collected."""
    gc.collect()
    return _live()


def _large(core):
    size = int(np.prod(core.shape)) * 8
    return size if size >= LARGE else 0


def _graph(end):
    """Every tensor the graph of `end` reaches."""
    stack, seen = [end], {}
    while stack:
        t = stack.pop()
        if id(t) not in seen:
            seen[id(t)] = t
            stack.extend(node.tensor for node in t.nodes)
    return list(seen.values())


def _held_by_graph(tensors):
    """The values (each core tensor once: tensors may share one) and gradient buffers of the tensors."""
    cores = {}
    for t in tensors:
        cores[id(t.data)] = t.data
        if t.__dict__.get("grad") is not None:
            cores[id(t.grad.data)] = t.grad.data
    return sum(_large(c) for c in cores.values())


def _in_flight(tensors):
    """Room for the gradient arriving at a node, the one it returns and contributions waiting for their
    tensor's turn: three of the largest result."""
    return 3 * max(_large(t.data) for t in tensors)


def _watch(tensors, live):
    """Record the live bytes as every node's backward starts and ends."""
    for t in tensors:
        for node in t.nodes:
            df = node.df

            def watched(g, df=df):
                live.append(_live())
                grad = df(g)
                live.append(_live())
                return grad
            node.df = watched


T, B, I, H = 32, 32, 256, 256   # a [T, B, H] block is 2 MiB, twice the smallest counted


def _recurrent_saved(layers, gates, blocks):
    """What the backward pass of a fused recurrence cannot have again: per layer `blocks` [T, B, H] blocks
    (the LSTM's four gates; the GRU's three and h·W_hn + b_hn; none for an RNN, whose activations are its
    packed states) and the copies of the packed weights; and a copy of the caller's sequence."""
    weights = [I * gates * H * 8] + [H * gates * H * 8] * (2 * layers - 1)
    return layers * blocks * T * B * H * 8 + sum(w for w in weights if w >= LARGE) + T * B * I * 8


@pytest.mark.parametrize("cls, gates, blocks", [(LSTM, 4, 4), (GRU, 3, 4), (RNN, 1, 0)])
def test_a_recurrent_step_holds_its_graph_and_what_its_backward_needs(cls, gates, blocks):
    rng = np.random.default_rng(0)
    start = _start()
    layer = cls(I, H, 2, batch_first=True)
    x, y = QTensor(rng.normal(size=(B, T, I))), QTensor(rng.normal(size=(B, T, H)))
    loss = MeanSquaredError()(y, layer(x)[0])
    graph = _graph(loss)
    live = []
    _watch(graph, live)
    loss.backward()
    floor = _large(x.data) + _large(y.data) + _held_by_graph(graph) + _recurrent_saved(2, gates, blocks)
    # The fused backward of a layer returns the contributions to all of its weights at once, each waiting for
    # its parameter's turn.
    layer_weights = (max(I, H) + H) * gates * H * 8
    assert max(live) - start <= floor + _in_flight(graph) + layer_weights, (max(live) - start - floor) / LARGE


def test_an_attention_step_holds_its_graph_and_a_contribution_or_two():
    rng = np.random.default_rng(1)
    start = _start()
    attention, norm, fc1, relu, fc2 = Self_Conv_Attention(64, 64), LayerNorm1d([64]), Linear(64, 256), ReLu(), \
        Linear(256, 64)
    x, y = QTensor(rng.normal(size=(4, 64, 512, 1))), QTensor(rng.normal(size=(4 * 512, 64)))
    out = tensor.reshape(tensor.permute(tensor.reshape(attention(x)[0], [4, 64, 512]), [0, 2, 1]), [4 * 512, 64])
    loss = MeanSquaredError()(y, fc2(relu(fc1(norm(out)))))
    graph = _graph(loss)
    live = []
    _watch(graph, live)
    loss.backward()
    floor = _large(x.data) + _large(y.data) + _held_by_graph(graph)
    assert max(live) - start <= floor + _in_flight(graph), (max(live) - start - floor) / LARGE


def _trained(cls, bidirectional, batch_first, batch=5, steps=7, features=6, hidden=9):
    """Losses, gradients and parameters over three training steps of a two-layer recurrent layer."""
    np.random.seed(3)
    _core.tarvel.manual_seed(3)
    rng = np.random.default_rng(7)
    layer = cls(features, hidden, 2, batch_first=batch_first, bidirectional=bidirectional)
    x = QTensor(rng.normal(size=(batch, steps, features)), requires_grad=True)
    y = QTensor(rng.normal(size=(batch, steps, 2 * hidden if bidirectional else hidden)))
    opt = SGD(layer.parameters(), lr=1e-2)
    seen = []
    for _ in range(3):
        opt.zero_grad()
        x.zero_grad()
        out, states = layer(x)
        h_n = states[0] if isinstance(states, tuple) else states
        loss = MeanSquaredError()(y, out) + tensor.sums(h_n * h_n)
        loss.backward()
        seen += [loss.to_numpy(), x.grad.to_numpy()] + [p.grad.to_numpy() for p in layer.parameters()]
        opt._step()
        seen += [p.to_numpy() for p in layer.parameters()]
    return seen


TRAINED = [(LSTM, False, True), (LSTM, True, False), (GRU, True, True), (RNN, True, True)]


@pytest.mark.parametrize("cls, bidirectional, batch_first", TRAINED)
def test_training_steps_give_the_values_of_the_per_step_composition(cls, bidirectional, batch_first):
    # The per-step road builds the same recurrence from tensor functions: the products may run other BLAS
    # kernels and round differently, so the two agree to rounding, not to the bit.
    fused = _trained(cls, bidirectional, batch_first)
    stepped = _trained(per_step(cls), bidirectional, batch_first)
    assert len(fused) == len(stepped)
    for a, b in zip(fused, stepped):
        np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("cls, bidirectional, batch_first", TRAINED)
def test_training_steps_do_not_depend_on_the_thread_count(cls, bidirectional, batch_first):
    size = dict(batch=64, steps=12, features=64, hidden=128)   # large enough for the team to split the work
    before = _core.tarvel.get_num_threads()
    try:
        runs = []
        for threads in (1, 4):
            _core.tarvel.set_num_threads(threads)
            runs.append(_trained(cls, bidirectional, batch_first, **size))
    finally:
        _core.tarvel.set_num_threads(before)
    for a, b in zip(*runs):
        np.testing.assert_array_equal(a, b)
