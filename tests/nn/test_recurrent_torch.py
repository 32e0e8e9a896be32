"""RNN, LSTM and GRU against torch in float64: outputs, final states and every gradient.

Each case runs twice: through the layers as they are (the fused native recurrence) and through
subclasses whose `step` calls the base one (the per-step composition of tensor functions)."""
import itertools
import zlib

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytarvel.tensor import QTensor, tensor  # noqa: E402
from pytarvel.nn import RNN, LSTM, GRU  # noqa: E402


class StepRNN(RNN):
    def step(self, x_t, h_t, w_list_in_l):
        return RNN.step(self, x_t, h_t, w_list_in_l)


class StepLSTM(LSTM):
    def step(self, x_t, h_t, c_t, w_list_in_l):
        return LSTM.step(self, x_t, h_t, c_t, w_list_in_l)


class StepGRU(GRU):
    def step(self, x_t, h_t, w_list_in_l):
        return GRU.step(self, x_t, h_t, w_list_in_l)


GATES = {"rnn": 1, "lstm": 4, "gru": 3}
STEPS, BATCH, FEATURES, HIDDEN = 4, 3, 5, 4


def our_layer(kind, per_step, nonlinearity, layers, bidirectional, bias, batch_first):
    extra = dict(batch_first=batch_first, use_bias=bias, bidirectional=bidirectional)
    if kind == "rnn":
        cls = StepRNN if per_step else RNN
        return cls(FEATURES, HIDDEN, layers, nonlinearity, **extra)
    cls = {"lstm": (LSTM, StepLSTM), "gru": (GRU, StepGRU)}[kind][per_step]
    return cls(FEATURES, HIDDEN, layers, **extra)


def torch_twin(kind, layer, nonlinearity, layers, bidirectional, bias):
    """A torch layer holding our weights: per gate transposed and stacked in the same gate order."""
    args = dict(num_layers=layers, bias=bias, bidirectional=bidirectional)
    if kind == "rnn":
        twin = torch.nn.RNN(FEATURES, HIDDEN, nonlinearity=nonlinearity, **args)
    elif kind == "lstm":
        twin = torch.nn.LSTM(FEATURES, HIDDEN, **args)
    else:
        twin = torch.nn.GRU(FEATURES, HIDDEN, **args)
    twin = twin.double()
    k = GATES[kind]
    groups = 4 if bias else 2
    for block, names in enumerate(layer._all_weights):
        params = [layer._flat_weights[layer._flat_weights_names.index(n)].to_numpy() for n in names]
        suffix = "_l%d%s" % (block // (2 if bidirectional else 1), "_reverse" if bidirectional and block % 2 else "")
        for group, stem in zip(range(groups), ("weight_ih", "weight_hh", "bias_ih", "bias_hh")):
            parts = params[group * k:(group + 1) * k]
            value = np.concatenate([p.T for p in parts], 0) if stem.startswith("weight") else np.concatenate(parts)
            with torch.no_grad():
                getattr(twin, stem + suffix).copy_(torch.from_numpy(value))
    return twin


def torch_grads(twin, kind, layer):
    """torch's parameter gradients, cut per gate and transposed into our layout, in our name order."""
    k = GATES[kind]
    grads = {}
    for block, names in enumerate(layer._all_weights):
        bidirectional = layer.num_directions == 2
        suffix = "_l%d%s" % (block // layer.num_directions, "_reverse" if bidirectional and block % 2 else "")
        for group, stem in enumerate(("weight_ih", "weight_hh", "bias_ih", "bias_hh")[:len(names) // k]):
            g = getattr(twin, stem + suffix).grad.numpy()
            pieces = np.split(g, k, axis=0)
            for j, piece in enumerate(pieces):
                grads[names[group * k + j]] = piece.T if stem.startswith("weight") else piece
    return grads


CASES = [
    (kind, nonlinearity, layers, bidirectional, bias, batch_first, given)
    for kind, nonlinearity in (("rnn", "tanh"), ("rnn", "relu"), ("lstm", None), ("gru", None))
    for layers, bidirectional, bias, batch_first, given in itertools.product(
        (1, 2, 3), (False, True), (True, False), (True, False), (False, True))
]


def case_id(case):
    kind, nl, layers, bi, bias, bf, given = case
    return "%s%s-L%d%s%s%s%s" % (kind, "-" + nl if nl else "", layers, "-bi" if bi else "",
                                 "" if bias else "-nobias", "-bf" if bf else "-tm", "-h0" if given else "")


@pytest.mark.parametrize("per_step", [False, True], ids=["fused", "per_step"])
@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_matches_torch(case, per_step):
    kind, nonlinearity, layers, bidirectional, bias, batch_first, given = case
    rng = np.random.default_rng(zlib.crc32(case_id(case).encode()))
    layer = our_layer(kind, per_step, nonlinearity, layers, bidirectional, bias, batch_first)
    twin = torch_twin(kind, layer, nonlinearity, layers, bidirectional, bias)
    rows = layers * (2 if bidirectional else 1)
    x_np = rng.standard_normal((BATCH, STEPS, FEATURES) if batch_first else (STEPS, BATCH, FEATURES))
    h_np, c_np = rng.standard_normal((2, rows, BATCH, HIDDEN))
    # False (not True) keeps the input time-major; 1 would too
    x = QTensor(x_np, requires_grad=True)
    tx = torch.tensor(x_np if not batch_first else x_np.transpose(1, 0, 2), requires_grad=True)
    h0, c0 = QTensor(h_np, requires_grad=True), QTensor(c_np, requires_grad=True)
    th0 = torch.tensor(h_np, requires_grad=True)
    tc0 = torch.tensor(c_np, requires_grad=True)

    if kind == "lstm":
        out, (h_n, c_n) = layer(x, (h0, c0)) if given else layer(x)
        tout, (th_n, tc_n) = twin(tx, (th0, tc0)) if given else twin(tx)
    else:
        out, h_n = layer(x, h0) if given else layer(x)
        tout, th_n = twin(tx, th0) if given else twin(tx)
        c_n, tc_n = None, None
    if batch_first:
        tout = tout.transpose(0, 1)

    weights = [rng.standard_normal(t.shape) for t in (tout, th_n) + ((tc_n,) if c_n is not None else ())]
    loss = tensor.sums(out * QTensor(weights[0])) + tensor.sums(h_n * QTensor(weights[1]))
    tloss = (tout * torch.from_numpy(weights[0])).sum() + (th_n * torch.from_numpy(weights[1])).sum()
    if c_n is not None:
        loss = loss + tensor.sums(c_n * QTensor(weights[2]))
        tloss = tloss + (tc_n * torch.from_numpy(weights[2])).sum()
    loss.backward()
    tloss.backward()

    def close(ours, theirs):
        np.testing.assert_allclose(ours, theirs, rtol=1e-10, atol=1e-12)

    close(out.to_numpy(), tout.detach().numpy())
    close(h_n.to_numpy(), th_n.detach().numpy())
    if c_n is not None:
        close(c_n.to_numpy(), tc_n.detach().numpy())
    close(x.grad.to_numpy(), tx.grad.numpy().transpose(1, 0, 2) if batch_first else tx.grad.numpy())
    if given:
        close(h0.grad.to_numpy(), th0.grad.numpy())
        if kind == "lstm":
            close(c0.grad.to_numpy(), tc0.grad.numpy())
    expected = torch_grads(twin, kind, layer)
    assert sorted(expected) == sorted(layer._flat_weights_names)
    for name, grad in expected.items():
        close(getattr(layer, name).grad.to_numpy(), grad)
