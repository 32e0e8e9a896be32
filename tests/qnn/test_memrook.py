"""MEMROOK: hidden and cell states and the gradients of every parameter and input against a numpy version of the
cell's equations, with a circuit whose output has a closed form; layouts, prints, messages and _printnode."""
import warnings

import numpy as np
import pylattira as vbx
import pytest

from pytarvel import _core
from pytarvel.qnn.memrook import memrook
from pytarvel.qnn.memrook.memrook import MEMROOK, _printnode
from pytarvel.tensor import QTensor, tensor

import _circuit_layers_reference as ref

CoreTensor = _core.Tensor
NQ = 4


def chain_circuit(x, w, qubits, cbits, machine):
    """RY(x_q) RY(w_q) on every qubit, then a CNOT chain: <Z_q> = prod over j <= q of cos(x_j + w_j); every
    input and weight has frequency 1, so the gates' shift rule is exact."""
    prog = vbx.LtProgram()
    for q in range(NQ):
        prog.insert(vbx.RY(qubits[q], x[q]))
        prog.insert(vbx.RY(qubits[q], w[q] if len(w) == NQ else 0.0))   # para_num 0 hands over [1.]
    for q in range(NQ - 1):
        prog.insert(vbx.CNOT(qubits[q], qubits[q + 1]))
    p = np.asarray(machine.probs_as_list(prog, qubits, -1))
    bits = np.arange(2 ** NQ)
    return [float(np.sum(p * (1 - 2 * ((bits >> q) & 1)))) for q in range(NQ)]


def _sig(v):
    return 1 / (1 + np.exp(-v))


def reference(params, x, h, c):
    """The cell's equations in numpy over the batch-major input x [B, T, F]."""
    w_in, b_in, wf, wi, wu, wo, w_out, b_out = params

    def gate(y, w):
        return np.cumprod(np.cos(y + w), axis=1) @ w_out + b_out

    for t in range(x.shape[1]):
        y = np.concatenate([h, x[:, t]], axis=1) @ w_in + b_in
        f, i, g, o = _sig(gate(y, wf)), _sig(gate(y, wi)), np.tanh(gate(y, wu)), _sig(gate(y, wo))
        c = f * c + i * g
        h = o * np.tanh(c)
    return h, c


def _model(input_size=3, hidden=5, para_num=NQ, **kwargs):
    return MEMROOK([chain_circuit] * 4, para_num, "cpu", NQ, input_size=input_size, hidden_size=hidden, **kwargs)


def _params(model):
    return [np.array(p.data) for p in model.parameters()]


def test_states_and_all_gradients_match_the_equations(capsys):
    np.random.seed(0)
    model = _model()
    rng = np.random.default_rng(1)
    B, T, F, H = 2, 3, 3, 5
    x = rng.normal(size=(B, T, F))
    h0, c0 = rng.normal(size=(1, B, H)), rng.normal(size=(1, B, H))
    G1, G2 = rng.normal(size=(B, H)), rng.normal(size=(B, H))
    xt, h0t, c0t = (QTensor(v, requires_grad=True) for v in (x, h0, c0))
    out, (h, c) = model(xt, (h0t, c0t))
    assert out is h
    params = _params(model)
    h_ref, c_ref = reference(params, x, h0[0], c0[0])
    np.testing.assert_allclose(h.getdata(), h_ref, atol=1e-12)
    np.testing.assert_allclose(c.getdata(), c_ref, atol=1e-12)
    tensor.sums(h * QTensor(G1) + c * QTensor(G2)).backward()

    def loss(ps, xv, hv, cv):
        hr, cr = reference(ps, xv, hv[0], cv[0])
        return np.sum(hr * G1) + np.sum(cr * G2)

    for k, p in enumerate(model.parameters()):
        def loss_k(v, k=k):
            ps = list(params)
            ps[k] = v
            return loss(ps, x, h0, c0)

        np.testing.assert_allclose(np.array(p.grad.data), ref.central_difference(loss_k, params[k]), atol=1e-7)
    for t, f in ((xt, lambda v: loss(params, v, h0, c0)), (h0t, lambda v: loss(params, x, v, c0)),
                 (c0t, lambda v: loss(params, x, h0, v))):
        np.testing.assert_allclose(np.array(t.grad.data), ref.central_difference(f, t.getdata()), atol=1e-7)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == B * T
    assert all(line.startswith(" self.VQC_output.m_para ") for line in lines)


@pytest.mark.parametrize("flag", [1, np.True_, True])
def test_layouts_and_independent_rows(flag, capsys):
    np.random.seed(2)
    major = _model(batch_first=flag)
    minor = _model(batch_first=False)
    for p, q in zip(minor.parameters(), major.parameters()):
        p.data = CoreTensor(np.array(q.data))
    x = np.random.default_rng(3).normal(size=(3, 2, 3))
    h1, (_, c1) = major(QTensor(x))
    h2, (_, c2) = minor(QTensor(x.transpose(1, 0, 2)))
    np.testing.assert_allclose(h1.getdata(), h2.getdata(), atol=1e-13)
    np.testing.assert_allclose(c1.getdata(), c2.getdata(), atol=1e-13)
    for b in range(3):
        hb, (_, cb) = major(QTensor(x[b:b + 1]))
        np.testing.assert_allclose(hb.getdata(), h1.getdata()[b:b + 1], atol=1e-13)
        np.testing.assert_allclose(cb.getdata(), c1.getdata()[b:b + 1], atol=1e-13)


def test_construction_defaults_and_parameters():
    model = MEMROOK([chain_circuit] * 4, 2, "cpu")
    assert model.clayer_in.weights.shape == [200, 4] and model.clayer_out.weights.shape == [4, 100]
    assert [len(g.m_qubits) for g in (model.VQC_forget, model.VQC_input, model.VQC_update, model.VQC_output)] == [4] * 4
    assert list(model.state_dict().keys()) == [
        "clayer_in.weights", "clayer_in.bias", "VQC_forget.m_para", "VQC_input.m_para", "VQC_update.m_para",
        "VQC_output.m_para", "clayer_out.weights", "clayer_out.bias"]
    assert model.VQC_output.m_para.shape == [2]
    assert model.machine_type == "cpu"
    with pytest.raises(IndexError):
        MEMROOK([chain_circuit] * 3, 2, "cpu")


@pytest.mark.parametrize("kwargs, message", [
    (dict(hidden_size=0), "MEMROOK: hidden_size must be at least 1, got 0"),
    (dict(hidden_size=-3), "MEMROOK: hidden_size must be at least 1, got -3"),
    (dict(num_of_qubits=0), "MEMROOK: num_of_qubits must be at least 1, got 0"),
])
def test_widths_below_one_are_refused_at_construction(kwargs, message):
    with pytest.raises(ValueError) as info:
        MEMROOK([chain_circuit] * 4, 2, "cpu", **kwargs)
    assert str(info.value) == message


def test_cloud_token_is_not_kept(monkeypatch):
    seen = []

    class FakeGate(memrook.Module):
        def __init__(self, fn, para_num, machine, qubits):
            super().__init__()
            seen.append(machine)

        def forward(self, x):
            return x

    monkeypatch.setattr(memrook, "Lumisk", FakeGate)
    model = MEMROOK([chain_circuit] * 4, 2, "secret-token-123")
    assert seen == ["secret-token-123"] * 4
    assert "secret-token-123" not in repr(vars(model))


def test_zero_length_sequence_and_no_weights(capsys):
    model = _model()
    h, (h2, c) = model(QTensor(np.zeros((2, 0, 3))))
    assert h is h2 and h is not c
    assert h.shape == [2, 5] and c.shape == [2, 5] and not h.requires_grad
    np.testing.assert_array_equal(h.getdata(), np.zeros((2, 5)))
    assert capsys.readouterr().out == ""
    h, (_, c) = model(QTensor(np.zeros((0, 2, 3))))
    assert h.shape == [0, 5] and c.shape == [0, 5]
    bare = _model(para_num=0)
    assert list(bare.state_dict().keys()) == ["clayer_in.weights", "clayer_in.bias", "clayer_out.weights",
                                              "clayer_out.bias"]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        bare(QTensor(np.ones((1, 2, 3))))
    assert sum("can not autograd" in str(w.message) for w in caught) == 4 * 2
    assert capsys.readouterr().out.splitlines()[0] == " self.VQC_output.m_para " + str(bare.VQC_output.m_para)


@pytest.mark.parametrize("shape, states, message", [
    ((2, 3), None, "need more than 2 values to unpack"),
    ((3,), None, "need more than 1 value to unpack"),
    ((1, 2, 3, 4), None, r"too many values to unpack \(expected 3\)"),
    ((1, 2, 3), "three", r"too many values to unpack \(expected 2\)"),
    ((1, 2, 3), "one", "need more than 1 value to unpack"),
])
def test_unpack_messages(shape, states, message):
    h0 = QTensor(np.zeros((1, 1, 5)))
    init = {None: None, "three": (h0, h0, h0), "one": (h0,)}[states]
    with pytest.raises(ValueError, match=message):
        _model()(QTensor(np.zeros(shape)), init)


def test_printnode(capsys):
    a = QTensor(np.ones(2), requires_grad=True)
    b = QTensor(np.ones(2), requires_grad=True)
    assert _printnode(a) is None
    assert capsys.readouterr().out == "end print\n"
    s = a + b
    _printnode(s)
    names = [n.name for n in s.nodes]
    assert capsys.readouterr().out.splitlines() == [names[0], "end print", names[1], "end print", "end print"]
    # a shared tensor is listed once per path, exactly as a recursive walk lists it
    d = (s * a) + s
    _printnode(d)
    assert capsys.readouterr().out.splitlines() == _recursive_listing(d)
    chain = a
    for k in range(5000):
        chain = QTensor(np.ones(2), requires_grad=True,
                        nodes=[QTensor.GraphNode(tensor=chain, df=lambda g: g, name="n%d" % k)])
    _printnode(chain)
    lines = capsys.readouterr().out.splitlines()
    assert lines[:5000] == ["n%d" % k for k in reversed(range(5000))]
    assert lines[5000:] == ["end print"] * 5001


def _recursive_listing(t):
    out = []
    for node in t.nodes:
        out.append(node.name)
        out.extend(_recursive_listing(node.tensor))
    return out + ["end print"]


def test_training_lowers_the_loss(capsys):
    from pytarvel.optim.adam import Adam

    np.random.seed(4)
    model = _model(input_size=2, hidden=3)
    t = np.linspace(0, 1, 4)
    x = QTensor(np.stack([np.stack([np.sin(t + p), np.cos(t + p)], axis=1) for p in (0.0, 1.0)]))
    target = QTensor(np.array([[0.5, -0.5, 0.2], [-0.3, 0.4, 0.1]]))
    optimizer = Adam(model.parameters(), lr=0.05)
    losses = []
    for _ in range(8):
        optimizer.zero_grad()
        h, _ = model(x)
        diff = h - target
        loss = tensor.sums(diff * diff)
        loss.backward()
        optimizer.step()
        losses.append(float(loss.getdata()))
    assert losses[-1] < 0.7 * losses[0]
