"""The variational classifier Qvc and its circuits, against a dense numpy simulation."""
import numpy as np
import pytest

import pylattira as vbx
from pytarvel import _core
from pytarvel.qnn.qvc import dorvique
from pytarvel.qnn.qvc.dorvique import Qvc, build_circult, get_cnot, qvc_circuits_with_noise
from pytarvel.tensor import QTensor

from fd_reference import batch, fd_weight_grad, qvc_probs
from _stats import assert_counts_fit

# rows holding 1, 1.0, 2, 0.5 and extra columns beyond the four encoded values
ROWS = np.array([[1, 0, 1, 1, 1, 0],
                 [1.0, 0, 0, 0, 0, 1],
                 [2, 0, 0, 1, 1, 1],
                 [0.5, 1, 0, 0, 1, 1],
                 [0, 0, 0, 0, 0, 0]])
G = np.array([[0.3, -1.2], [2.0, 0.5], [-0.7, 1.1], [0.25, 0.0], [1.5, -2.0]])


def _model(shape, seed=3, **kw):
    model = Qvc(shape, **kw)
    model.weights.data = _core.Tensor(np.random.default_rng(seed).normal(size=shape))
    return model


def _ops(prog):
    return str(prog).splitlines()[1:]


@pytest.fixture(scope="module")
def qubits():
    machine = vbx.CpuEngine()
    machine.boot_engine()
    return machine, machine.take_qubits(4)


@pytest.mark.parametrize("shape", [[2, 4, 3], [3, 4, 3], [2, 2, 3], [2, 4, 5]])
def test_forward_matches_dense_simulation(shape):
    model = _model(shape)
    out = model(QTensor(ROWS))
    w = np.array(model.weights.data)[..., :3]
    expected = batch(qvc_probs, w, ROWS)
    assert out.shape == [5, 2]
    np.testing.assert_allclose(np.array(out.data), expected, atol=1e-10)
    assert model.last == pytest.approx(expected.ravel().tolist(), abs=1e-10)


@pytest.mark.parametrize("shape,q_delta", [([2, 4, 3], 0.01), ([2, 2, 3], 0.001)])
def test_weight_gradient_is_the_one_sided_difference(shape, q_delta):
    model = _model(shape, q_delta=q_delta)
    out = model(QTensor(ROWS))
    out.backward(QTensor(G))
    expected = fd_weight_grad(qvc_probs, np.array(model.weights.data), ROWS, G, q_delta)
    assert model.weights.grad.shape == shape
    np.testing.assert_allclose(np.array(model.weights.grad.data), expected, atol=1e-7)
    assert np.all(np.array(model.bias.grad.data) == 0)


def test_two_forward_calls_before_one_backward_keep_their_own_gradients():
    model = _model([2, 4, 3])
    first, second = ROWS[:2], ROWS[1:]
    out1 = model(QTensor(first))
    w1 = np.array(model.weights.data)
    model.weights.data = _core.Tensor(w1 + 0.4)  # as if an optimiser had stepped in between
    out2 = model(QTensor(second))
    out1.backward(QTensor(G[:2]))
    np.testing.assert_allclose(np.array(model.weights.grad.data),
                               fd_weight_grad(qvc_probs, w1, first, G[:2], 0.01), atol=1e-7)
    model.weights.grad.data.fill_(0.0)
    out2.backward(QTensor(G[1:]))
    np.testing.assert_allclose(np.array(model.weights.grad.data),
                               fd_weight_grad(qvc_probs, w1 + 0.4, second, G[1:], 0.01), atol=1e-7)
    assert np.all(np.array(model.bias.grad.data) == 0)


@pytest.mark.parametrize("input_grad,weights_grad,no_grad,requires,nodes", [
    (False, True, False, True, 1),
    (True, True, False, True, 1),
    (False, True, True, False, 1),
    (False, False, False, False, 0),
    (True, False, False, True, 0),
])
def test_output_flags_and_nodes(input_grad, weights_grad, no_grad, requires, nodes, monkeypatch):
    model = _model([1, 4, 3])
    model.weights.requires_grad = weights_grad
    monkeypatch.setattr(QTensor, "NO_GRAD", no_grad)
    out = model(QTensor(ROWS[:2], requires_grad=input_grad))
    assert out.requires_grad is requires
    assert len(out.nodes) == nodes
    if nodes:
        assert out.nodes[0].tensor is model.weights and out.nodes[0].name == ""


@pytest.mark.parametrize("q_delta, message", [
    (0, "q_delta must be a finite number > 0 with finite differences, got 0"),
    (-0.01, "q_delta must be a finite number > 0"),
    (float("inf"), "q_delta must be a finite number > 0"),
    (1e-320, "q_delta must be large enough to move a value of order one"),
])
def test_refused_step(q_delta, message):
    with pytest.raises(ValueError, match=message):
        Qvc([2, 4, 3], q_delta=q_delta)


def test_state_dictionary_and_fields():
    model = Qvc([2, 4, 3])
    assert list(model.state_dict().keys()) == ["weights", "bias"]
    assert [p.shape for p in model.parameters()] == [[2, 4, 3], [1]]
    assert model.delta == 0.01 and len(model.n_qubits) == 4 and model.last == []
    last = model.last
    model(QTensor(ROWS[:1]))
    assert model.last is last and len(last) == 2


def test_circuit_builders_gate_lists(qubits):
    machine, q = qubits
    assert _ops(get_cnot(q)) == ["CNOT q[0], q[1]", "CNOT q[1], q[2]", "CNOT q[2], q[3]", "CNOT q[3], q[0]"]
    assert _ops(get_cnot(q[:2])) == ["CNOT q[0], q[1]", "CNOT q[1], q[0]"]
    with pytest.raises(TypeError):
        get_cnot(nqubits=q)
    w = np.arange(3 * 2 * 5, dtype=float).reshape(3, 2, 5) / 10
    ops = _ops(build_circult(_core.Tensor(w), _core.Tensor(ROWS[:1]), q))
    # encoding of [1, 0, 1, 1]; three layers of rotations on q[0], q[1] only, each with a full ring
    assert ops[:3] == ["X q[0]", "X q[2]", "X q[3]"]
    layer = ops[3:13]
    assert layer[:6] == ["RZ(0) q[0]", "RY(0.1) q[0]", "RZ(0.2) q[0]",
                         "RZ(0.5) q[1]", "RY(0.6) q[1]", "RZ(0.7) q[1]"]
    assert layer[6:] == _ops(get_cnot(q))
    assert len(ops) == 3 + 3 * 10 + 1 and ops[-1] == "Z q[0]"
    # a weight row of five values builds the same circuit as its first three
    assert ops == _ops(build_circult(_core.Tensor(w[..., :3].copy()), _core.Tensor(ROWS[:1]), q))


@pytest.mark.parametrize("weights,row", [
    (np.zeros((1, 5, 3)), ROWS[:1]),        # more weight rows than qubits
    (np.zeros((1, 4, 2)), ROWS[:1]),        # a weight row of two angles
    (np.zeros((1, 4, 3)), ROWS[:1, :3]),    # an input row narrower than the qubits
])
def test_builder_index_errors(qubits, weights, row):
    with pytest.raises(IndexError):
        build_circult(_core.Tensor(weights), _core.Tensor(row), qubits[1])


def test_input_narrower_than_four_fails():
    with pytest.raises(IndexError):
        Qvc([2, 4, 3])(QTensor(np.ones((2, 3))))


def _noise_setup(n):
    machine = vbx.CpuEngine()
    machine.boot_engine()
    return machine, machine.take_qubits(n), machine.take_cbits(1)


def test_sampled_frequencies():
    machine, q, c = _noise_setup(4)
    assert qvc_circuits_with_noise([0, 0, 0, 0], np.zeros(24), q, c, machine).tolist() == [1.0]
    vbx.set_seed(11)
    w = np.random.default_rng(5).normal(size=24)
    x = np.array([1, 0, 1, 0])
    freq = qvc_circuits_with_noise(x, w, q, c, machine)
    # the Z at the end does not change probabilities; both outcomes occur with these weights
    p = qvc_probs(w.reshape(2, 4, 3), x)
    assert len(freq) == 2 and np.all(np.abs(freq * 1000 - np.round(freq * 1000)) < 1e-9)
    assert_counts_fit(np.rint(freq[0] * 1000), 1000, p[0])
    # three qubits read rows 0 to 2 of each layer only
    machine3, q3, c3 = _noise_setup(3)
    w_dead = np.zeros(24)
    w_dead[[9, 10, 11, 21, 22, 23]] = 1.3
    assert qvc_circuits_with_noise([0, 0, 0], w_dead, q3, c3, machine3).tolist() == [1.0]


@pytest.mark.parametrize("n,weights,error", [
    (4, np.zeros(23), ValueError),   # not 24 weights
    (1, np.zeros(24), ValueError),   # the ring of one qubit is CNOT(q, q)
    (4, np.zeros(24), IndexError),   # input shorter than the qubits
])
def test_sampled_variant_errors(n, weights, error):
    machine, q, c = _noise_setup(n)
    x = [0, 0, 0] if error is IndexError else [0] * n
    with pytest.raises(error):
        qvc_circuits_with_noise(x, weights, q, c, machine)


def test_forward_looks_up_the_builder_at_call_time(monkeypatch):
    model = _model([1, 4, 3])
    calls = []
    real = dorvique.build_circult
    monkeypatch.setattr(dorvique, "build_circult", lambda *a: calls.append(1) or real(*a))
    model(QTensor(ROWS[:3]))
    assert len(calls) == 3
