"""VQCLayer with VQC_wrapper, and QuantumVariableLayer."""
import gc
from collections import OrderedDict

import numpy as np
import pytest

import pylattira as vbx
from pylattira import TrainableCircuit, TrainableGate_RY, TrainableGate_RZ, TrainableGate_CNOT
from pylattira import TrainableGate_Z
from pytarvel.nn import Parameter
from pytarvel.nn.loss import MeanSquaredError
from pytarvel.optim import Adam
from pytarvel.qnn import lumisk
from pytarvel.qnn.lumisk import VQCLayer, VQC_wrapper, QuantumVariableLayer
from pytarvel.tensor import QTensor

import qnn_circuits as qc
from _vqc_wrappers import TwoZ, z_expectation as _z

X = np.array([[0.3, 0.7], [1.1, -0.4], [-0.9, 2.0]])


class QVC_demo(VQC_wrapper):
    """The documented four-qubit example."""

    def build_common_circuits(self, input, qlists):
        qc_ = vbx.LtCircuit()
        for i in range(len(qlists)):
            if input[i] == 1:
                qc_.insert(vbx.X(qlists[i]))
        return qc_

    def build_vqc_circuits(self, input, weights, machine, qlists, clists):
        def layer(q, w):
            vqc = TrainableCircuit()
            for j in range(len(q)):
                vqc.insert(TrainableGate_RZ(q[j], w[j][0]))
                vqc.insert(TrainableGate_RY(q[j], w[j][1]))
                vqc.insert(TrainableGate_RZ(q[j], w[j][2]))
            for i in range(len(q) - 1):
                vqc.insert(TrainableGate_CNOT(q[i], q[i + 1]))
            vqc.insert(TrainableGate_CNOT(q[len(q) - 1], q[0]))
            return vqc

        weights = weights.reshape([2, 4, 3])
        vqc = TrainableCircuit()
        for i in range(2):
            vqc.insert(layer(qlists, weights[i]))
        vqc.insert(TrainableGate_Z(qlists[0]))
        return vqc

    def run(self, vqc, input, machine, qlists, clists):
        prog = vbx.LtProgram()
        vqc_all = vbx.TrainableCircuit()
        vqc_all.insert(self.build_common_circuits(input, qlists))
        vqc_all.insert(vqc)
        prog.insert(vqc_all.feed())
        return list(machine.probs_as_dict(prog, qlists[0], -1).values())


@pytest.mark.parametrize("diff_method,tol", [("parameter_shift", 1e-9), ("finite_diff", 0.01)])
@pytest.mark.parametrize("rows", [1, 3])
def test_vqc_layer_gradients_match_closed_form(diff_method, tol, rows):
    wrapper = TwoZ()
    layer = VQCLayer(wrapper, 2, "cpu", 2, diff_method=diff_method)
    w = layer.m_para.to_numpy()
    x = QTensor(X[:rows], requires_grad=True)
    y = layer(x)
    out, jx, jw = qc.analytic(X[:rows], w)
    np.testing.assert_allclose(y.to_numpy(), out, atol=1e-12)
    y.backward()
    np.testing.assert_allclose(x.grad.to_numpy(), jx.sum(axis=1), atol=tol)
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), jw.sum(axis=(0, 1)), atol=rows * tol)
    # the variables are back at the weights, the wrapper built its circuit once
    np.testing.assert_array_equal(lumisk._var2array(layer.var_param), w)
    assert wrapper.builds == 1 and layer._jacobian.shape == (rows, 2, 2)


def test_vqc_layer_called_twice_before_backward():
    layer = VQCLayer(TwoZ(), 2, "cpu", 2)
    w1 = layer.m_para.to_numpy()
    x1 = QTensor(X[:2], requires_grad=True)
    y1 = layer(x1)
    variables = layer.var_param
    layer.m_para.data = QTensor(w1 + 1.0).data
    y2 = layer(QTensor(X[1:]))
    assert layer.var_param is variables
    y1.backward()
    _, jx, jw = qc.analytic(X[:2], w1)
    np.testing.assert_allclose(x1.grad.to_numpy(), jx.sum(axis=1), atol=1e-9)
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), jw.sum(axis=(0, 1)), atol=1e-9)
    np.testing.assert_array_equal(lumisk._var2array(variables), w1 + 1.0)  # latest weights back in place
    layer.m_para.zero_grad()
    y2.backward()
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), qc.analytic(X[1:], w1 + 1.0)[2].sum(axis=(0, 1)),
                               atol=1e-9)


def test_vqc_layer_messages_and_flags():
    for name in ("cpu", "CPU"):
        VQCLayer(TwoZ(), 2, name, 2)
    for bad in ("Cpu", "token"):
        with pytest.raises(ValueError, match="^Only support CPU QVM$"):
            VQCLayer(TwoZ(), 2, bad, 2)
    with pytest.raises(ValueError, match="^diff method should be 'finite_diff' or 'parameter_shift'$"):
        VQCLayer(TwoZ(), 2, "cpu", 2, diff_method=None)
    with pytest.raises(TypeError, match=r"^Argument 'diff_method' has incorrect type \(expected str, got int\)$"):
        VQCLayer(TwoZ(), 2, "cpu", 2, diff_method=1)
    layer = VQCLayer(TwoZ(), 2, "cpu", 2)
    for x in (np.ones(2), np.ones((1, 1, 2))):
        with pytest.raises(ValueError, match="^ input for lumisk should be 2 dim \\[batch , input\\]$"):
            layer(QTensor(x))
    assert [n.name for n in layer(QTensor(X)).nodes] == ["w grad quantum"]
    y = layer(QTensor(X, requires_grad=True))
    assert [n.name for n in y.nodes] == ["input grad  of quantum", "w grad quantum"]
    with pytest.raises(ValueError, match="^grad for quantum circutis should not more than 2 dim$"):
        y.nodes[0].df(np.ones((3, 2, 1)))
    with pytest.raises(ValueError, match="^grad for quantum circutis should not more than two dim$"):
        y.nodes[1].df(np.ones((3, 2, 1)))
    try:
        QTensor.NO_GRAD = True
        y = layer(QTensor(X, requires_grad=True))
    finally:
        QTensor.NO_GRAD = False
    assert not y.requires_grad and len(y.nodes) == 2


def test_vqc_layer_without_weights():
    seen = []

    class Fixed(VQC_wrapper):
        def run(self, vqc, input, machine, qlists, clists):
            seen.append(lumisk._var2array(self.weights_seen))
            return float(np.cos(input[0]))

        def build_vqc_circuits(self, input, weights, machine, qlists, clists):
            self.weights_seen = weights
            return "circuit"

    layer = VQCLayer(Fixed(), 0, "cpu", 1)
    assert layer.parameters() == []
    x = QTensor([[0.2], [0.4]], requires_grad=True)
    with pytest.warns(UserWarning, match="^Circuits without varational parameters can not autograd.$"):
        y = layer(x)
    assert y.shape == [2, 1] and [n.name for n in y.nodes] == ["input grad  of quantum"]
    y.backward()
    np.testing.assert_allclose(x.grad.to_numpy(), -np.sin([[0.2], [0.4]]), atol=1e-12)
    assert np.array_equal(seen[0], [1.0])


def test_wrapper_caching():
    base = VQC_wrapper()
    assert base.forward([0], None, None, None, None) is None and base.vqc_circuit is None and base.var is None
    calls = []

    class Counting(VQC_wrapper):
        def __init__(self, result):
            super().__init__()
            self.result = result

        def build_vqc_circuits(self, input, weights, machine, qlists, clists):
            calls.append(weights)
            return self.result

        def run(self, vqc, input, machine, qlists, clists):
            return (vqc, input)

    w = Counting("c")
    assert w.forward(1, "w1", None, None, None) == ("c", 1)
    assert w.forward(2, "w2", None, None, None) == ("c", 2)
    assert calls == ["w1"]
    calls.clear()
    none = Counting(None)
    none.forward(1, "a", None, None, None)
    none.forward(1, "b", None, None, None)
    assert calls == ["a", "b"]
    calls.clear()
    preset = Counting("x")
    preset.vqc_circuit = "given"
    assert preset.forward(0, "w", None, None, None) == ("given", 0) and calls == []


def test_documented_wrapper_example_trains_with_adam():
    np.random.seed(0)
    layer = VQCLayer(QVC_demo(), 24, "cpu", 4)
    x = QTensor(np.array([[1, 0, 1, 0], [0, 1, 1, 0], [1, 1, 0, 1], [0, 0, 0, 1]], dtype=float))
    target = QTensor(np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 0.0], [0.0, 1.0]]))
    opt = Adam(layer.parameters(), lr=0.1)
    loss_fn = MeanSquaredError()
    losses = []
    for _ in range(12):
        opt.zero_grad()
        loss = loss_fn(target, layer(x))
        loss.backward()
        opt._step()
        losses.append(float(loss.to_numpy().ravel()[0]))
    assert losses[-1] < 0.5 * losses[0]


def _qvl_func(circuits, keys, para, machine, qubits, cubits):
    prog = vbx.LtProgram()
    prog.insert(vbx.RY(qubits[0], para["a"][0])).insert(vbx.RX(qubits[0], para["a"][1]))
    prog.insert(vbx.RY(qubits[1], para["c"][0])).insert(vbx.RY(qubits[1], para["c"][1]))
    prog.insert(vbx.RY(qubits[2], para["b"][0]))
    return [_z(machine, prog, qubits[0]), _z(machine, prog, qubits[1])], "unused"


def _qvl(n=2):
    np.random.seed(1)
    return QuantumVariableLayer(OrderedDict((k, Parameter((n,))) for k in "abc"), n)


@pytest.mark.parametrize("rows", [1, 3])
def test_quantum_variable_layer_gradients(rows):
    layer = _qvl()
    a, c = layer.m_para["a"].to_numpy(), layer.m_para["c"].to_numpy()
    y = layer(QTensor(np.zeros((rows, 5))), {"c": 1, "a": 1, "z": 1}, None, _qvl_func)
    assert [n.name for n in y.nodes] == ["a grad quantum", "c grad quantum"]
    expected = [np.cos(a[0]) * np.cos(a[1]), np.cos(c.sum())]
    np.testing.assert_allclose(y.to_numpy(), np.tile(expected, (rows, 1)), atol=1e-12)
    g = np.random.default_rng(2).normal(size=(rows, 2))
    y.backward(g)
    ga = g[:, 0].sum() * np.array([-np.sin(a[0]) * np.cos(a[1]), -np.cos(a[0]) * np.sin(a[1])])
    gc_ = g[:, 1].sum() * -np.sin(c.sum()) * np.ones(2)
    np.testing.assert_allclose(layer.m_para["a"].grad.to_numpy(), ga, atol=1e-9)
    np.testing.assert_allclose(layer.m_para["c"].grad.to_numpy(), gc_, atol=1e-9)
    assert not layer.m_para["b"].grad.to_numpy().any()
    assert [k for k in layer.state_dict()] == ["m_para_var@quantum_" + k for k in "abc"]


def test_quantum_variable_layer_called_twice_before_backward():
    layer = _qvl()
    a = layer.m_para["a"].to_numpy()
    y1 = layer(QTensor(np.zeros((1, 1))), {"a": 1}, None, _qvl_func)
    layer.m_para["a"].data = QTensor(a + 1.0).data

    def other(circuits, keys, para, machine, qubits, cubits):
        return [0.0, 0.0], None

    layer.delta = 0.1
    layer(QTensor(np.zeros((1, 1))), {"a": 1}, None, other)
    y1.backward()
    np.testing.assert_allclose(layer.m_para["a"].grad.to_numpy(),
                               [-np.sin(a[0]) * np.cos(a[1]), -np.cos(a[0]) * np.sin(a[1])], atol=1e-9)


def test_quantum_variable_layer_messages():
    layer = _qvl()
    for bad in (OrderedDict(a=1), ["a"]):
        with pytest.raises(TypeError) as info:
            layer(QTensor(np.zeros((1, 1))), bad, None, _qvl_func)
        assert str(info.value) == ("Argument 'select_para_keys' has incorrect type (expected dict, got %s)"
                                   % type(bad).__name__)
    y = layer(QTensor(np.zeros((2, 1))), {}, None, _qvl_func)
    assert y.requires_grad and y.nodes == []
    with pytest.raises(ValueError, match="^ input for lumisk should be 2 dim"):
        layer(QTensor(np.zeros(3)), {}, None, _qvl_func)
    try:
        QTensor.NO_GRAD = True
        y = layer(QTensor(np.zeros((1, 1))), {"b": 0}, None, _qvl_func)
    finally:
        QTensor.NO_GRAD = False
    assert y.requires_grad and len(y.nodes) == 1
    with pytest.raises(ValueError, match="^grad for quantum circutis should not more than two dim$"):
        y.nodes[0].df(np.ones((1, 2, 1)))
    assert layer.delta == pytest.approx(np.pi / 2) and len(layer.m_qubits) == 10 and len(layer.m_cubits) == 10
    gc.collect()
