"""PQCLayer: forward values, both gradients and messages against a dense numpy model of its circuit."""
import numpy as np
import pytest

from pytarvel import _core
from pytarvel.qnn.pqc import pqc
from pytarvel.qnn.pqc.pqc import PQCLayer, _parashift_grad, Hamiltonian, paramterized_quautum_circuits
from pytarvel.tensor import QTensor

import _circuit_layers_reference as ref

CoreTensor = _core.Tensor


def _layer(n=4, rep=3, terms="Z0 Z1", seed=0):
    layer = PQCLayer(quantum_number=n, rep=rep, measure_qubits=terms)
    w = np.random.default_rng(seed).uniform(-np.pi, np.pi, n * (rep + 1))
    layer.weights.data = CoreTensor(w)
    return layer, w


@pytest.mark.parametrize("n, rep, terms", [
    (4, 3, "Z0 Z1"),
    (4, 0, "X0 Y3 Z2"),
    (6, 2, "Z5 X4 Y0"),
    (4, 2, "Z0  Z1"),           # two blanks: an empty (identity) term in the middle
    (6, 3, "Z0 Z1"),
])
def test_forward_matches_dense_model(n, rep, terms):
    layer, w = _layer(n, rep, terms)
    x = np.random.default_rng(1).uniform(-2, 2, (3, 7))
    y = layer(QTensor(x))
    expected = ref.pqc_values(x, w, n, rep, layer.measure_qubits)
    assert y.shape == [3, len(layer.measure_qubits)]
    np.testing.assert_allclose(y.getdata(), expected, atol=1e-12)
    # the history holds the expectations read row by row
    np.testing.assert_allclose(layer.history_expectation, expected.reshape(-1), atol=1e-12)
    assert all(type(v) is float or isinstance(v, float) for v in layer.history_expectation)


def test_defaults_terms_and_empty_term():
    layer = PQCLayer()
    assert layer.measure_qubits == ["Z0", "Z1"]
    np.testing.assert_array_equal(np.array(layer.weights.data), np.zeros(16))
    assert list(layer.state_dict().keys()) == ["weights"]
    assert PQCLayer(measure_qubits="Z0  Z1").measure_qubits == ["Z0", "", "Z1"]
    # the empty term is the identity
    assert Hamiltonian("") is not None
    y = PQCLayer(measure_qubits=" Z0")(QTensor(np.ones((2, 7))))
    np.testing.assert_allclose(y.getdata()[:, 0], 1.0, atol=1e-12)


def test_rows_batch_of_one_extra_columns_and_empty_batch():
    layer, w = _layer()
    x = np.random.default_rng(2).uniform(-2, 2, (4, 7))
    full = layer(QTensor(x)).getdata()
    one = layer(QTensor(x[2:3])).getdata()
    np.testing.assert_allclose(one, full[2:3], atol=1e-13)
    extra = np.concatenate([x, np.random.default_rng(3).normal(size=(4, 5))], axis=1)
    np.testing.assert_allclose(layer(QTensor(extra)).getdata(), full, atol=1e-13)
    empty = layer(QTensor(np.zeros((0, 7))))
    assert empty.shape == [0, 2]
    assert layer.history_expectation == []


def _loss_grads(layer, x, G):
    xt = QTensor(x, requires_grad=True)
    y = layer(xt)
    (y * QTensor(G)).backward()
    return np.array(xt.grad.data), np.array(layer.weights.grad.data)


@pytest.mark.parametrize("n, rep, terms, cols", [(4, 3, "Z0 Z1", 7), (6, 2, "Z5 X1 Y2", 9), (4, 1, "Z0  Z1", 8)])
def test_gradients_match_central_differences(n, rep, terms, cols):
    layer, w = _layer(n, rep, terms)
    rng = np.random.default_rng(4)
    x = rng.uniform(-2, 2, (3, cols))
    G = rng.normal(size=(3, len(layer.measure_qubits)))
    gx, gw = _loss_grads(layer, x, G)

    def loss_x(v):
        return np.sum(G * ref.pqc_values(v, w, n, rep, layer.measure_qubits))

    def loss_w(v):
        return np.sum(G * ref.pqc_values(x, v, n, rep, layer.measure_qubits))

    np.testing.assert_allclose(gx, ref.central_difference(loss_x, x), atol=1e-8)
    np.testing.assert_allclose(gw, ref.central_difference(loss_w, w), atol=1e-8)
    assert np.all(gx[:, 7:] == 0)


def test_gradient_of_batch_of_one():
    layer, w = _layer()
    x = np.random.default_rng(5).uniform(-2, 2, (1, 7))
    gx, gw = _loss_grads(layer, x, np.ones((1, 2)))
    np.testing.assert_allclose(gw, ref.central_difference(lambda v: ref.pqc_values(x, v, 4, 3, ["Z0", "Z1"]).sum(), w),
                               atol=1e-8)
    np.testing.assert_allclose(gx, ref.central_difference(lambda v: ref.pqc_values(v, w, 4, 3, ["Z0", "Z1"]).sum(), x),
                               atol=1e-8)


def test_parashift_grad_with_another_delta_and_its_checks():
    layer, w = _layer(rep=1)
    x = np.random.default_rng(6).uniform(-2, 2, (2, 7))
    G = np.array([[0.5, -1.0], [2.0, 0.25]])
    delta = 0.3
    got = np.array(_parashift_grad(CoreTensor(G), paramterized_quautum_circuits, CoreTensor(x), CoreTensor(w),
                                   layer.machine, layer.qlist, 1, ["Z0", "Z1"], None, delta))
    expected = np.zeros_like(w)
    for j in range(w.size):
        up, down = w.copy(), w.copy()
        up[j] += delta
        down[j] -= delta
        diff = ref.pqc_values(x, up, 4, 1, ["Z0", "Z1"]) - ref.pqc_values(x, down, 4, 1, ["Z0", "Z1"])
        expected[j] = np.sum(G * diff) / 2          # divided by 2, not by 2 delta
    np.testing.assert_allclose(got, expected, atol=1e-10)
    zero = _parashift_grad(CoreTensor(G), paramterized_quautum_circuits, CoreTensor(x), CoreTensor(w),
                           layer.machine, layer.qlist, 1, ["Z0", "Z1"], [], 0.0)
    np.testing.assert_array_equal(np.array(zero), np.zeros(8))
    with pytest.raises(TypeError, match="Argument 'history_expectation' has incorrect type "
                                        r"\(expected list, got tuple\)"):
        _parashift_grad(CoreTensor(G), paramterized_quautum_circuits, CoreTensor(x), CoreTensor(w),
                        layer.machine, layer.qlist, 1, ["Z0", "Z1"], ())


def test_nodes_use_their_own_forward_pass():
    layer, w = _layer()
    x = np.random.default_rng(7).uniform(-2, 2, (2, 7))
    xt = QTensor(x, requires_grad=True)
    y = layer(xt)
    layer.weights.data = CoreTensor(w + 1.0)     # a later change of the layer does not reach this graph
    layer._rep = 1
    layer.measure_qubits = ["X0"]
    y.backward()
    expected_w = ref.central_difference(lambda v: ref.pqc_values(x, v, 4, 3, ["Z0", "Z1"]).sum(), w)
    np.testing.assert_allclose(np.array(layer.weights.grad.data), expected_w, atol=1e-8)


def test_no_grad_keeps_nodes(no_grad):
    layer, _ = _layer()
    y = layer(QTensor(np.ones((2, 7)), requires_grad=True))
    assert y.requires_grad is False
    assert len(y.nodes) == 2
    assert y.nodes[0].name == "" and y.nodes[1].tensor is layer.weights


def test_rebound_circuit_builder_is_what_the_layer_runs(monkeypatch):
    layer, w = _layer()
    x = np.random.default_rng(8).uniform(-2, 2, (2, 7))
    before = layer(QTensor(x)).getdata()
    own = pqc.paramterized_quautum_circuits
    monkeypatch.setattr(pqc, "paramterized_quautum_circuits", lambda i, p, q, r: own(i, p, q, 0))
    np.testing.assert_allclose(layer(QTensor(x)).getdata(), ref.pqc_values(x, w, 4, 0, ["Z0", "Z1"]), atol=1e-12)
    assert not np.allclose(before, ref.pqc_values(x, w, 4, 0, ["Z0", "Z1"]))


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(machine="CPU"), ValueError, "machine onyl tested on cpu simulation"),
    (dict(machine=None), ValueError, "machine onyl tested on cpu simulation"),
    (dict(machine=5), TypeError, r"Argument 'machine' has incorrect type \(expected str, got int\)"),
    (dict(measure_qubits=3), TypeError, None),
])
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        PQCLayer(**kwargs)


def test_short_rows_and_hamiltonian_type():
    with pytest.raises(IndexError):
        PQCLayer()(QTensor(np.ones((2, 6))))
    with pytest.raises(TypeError, match=r"Argument 'input' has incorrect type \(expected str, got int\)"):
        Hamiltonian(0)


def test_training_through_the_layer_separates_two_iris_classes():
    datasets = pytest.importorskip("sklearn.datasets")
    from pytarvel.nn.linear import Linear
    from pytarvel.nn.loss import CategoricalCrossEntropy
    from pytarvel.nn.module import Module
    from pytarvel.optim.adam import Adam

    iris = datasets.load_iris()
    keep = iris.target < 2
    x = iris.data[keep]
    x = (x - x.mean(axis=0)) / x.std(axis=0)
    labels = iris.target[keep]
    onehot = np.eye(2)[labels]
    np.random.seed(0)

    class Net(Module):
        def __init__(self):
            super().__init__()
            self.first = Linear(4, 7)
            self.pqc = PQCLayer()
            self.last = Linear(2, 2)

        def forward(self, v):
            return self.last(self.pqc(self.first(v)))

    net = Net()
    start = np.array(net.first.weights.data)
    optimizer = Adam(net.parameters(), lr=0.05)
    loss_fn = CategoricalCrossEntropy()
    order = np.random.default_rng(0).permutation(len(x))
    for _ in range(3):
        for i in range(0, len(x), 20):
            batch = order[i:i + 20]
            optimizer.zero_grad()
            loss = loss_fn(QTensor(onehot[batch]), net(QTensor(x[batch])))
            loss.backward()
            optimizer.step()
    predictions = np.argmax(net(QTensor(x)).getdata(), axis=1)
    assert np.mean(predictions == labels) >= 0.9
    assert not np.allclose(np.array(net.first.weights.data), start)


def _per_row_road(monkeypatch):
    """Rebind a name of the module to an equal function: the layer then takes its per-row runs."""
    own = pqc.Hamiltonian
    monkeypatch.setattr(pqc, "Hamiltonian", lambda term: own(term))


@pytest.mark.parametrize("n, rep, terms, shape", [
    (4, 3, "Z0 Z1", (5, 7)),
    (6, 2, "X5 Y1 Z0", (3, 9)),
    (4, 0, "Y3  Z2", (1, 7)),
    (5, 1, "Z0 X1 Y2", (1, 8)),
    (4, 3, "Z0 Z1", (0, 7)),         # an empty batch: zero gradients on both roads
])
def test_batched_and_per_row_roads_agree(monkeypatch, n, rep, terms, shape):
    layer, _ = _layer(n, rep, terms)
    rng = np.random.default_rng(9)
    x = rng.uniform(-2, 2, shape)
    G = rng.normal(size=(shape[0], len(layer.measure_qubits)))

    def results():
        layer.weights.zero_grad()
        xt = QTensor(x, requires_grad=True)
        y = layer(xt)
        history = list(layer.history_expectation)
        (y * QTensor(G)).backward()
        direct = _parashift_grad(CoreTensor(G), pqc.paramterized_quautum_circuits, CoreTensor(x),
                                 layer.weights.data, layer.machine, layer.qlist, rep, layer.measure_qubits, None)
        return y.getdata(), history, np.array(xt.grad.data), np.array(layer.weights.grad.data), np.array(direct)

    batched = results()
    _per_row_road(monkeypatch)
    per_row = results()
    np.testing.assert_allclose(batched[0], per_row[0], atol=1e-12)
    np.testing.assert_allclose(batched[1], per_row[1], atol=1e-12)
    for a, b in zip(batched[2:], per_row[2:]):
        np.testing.assert_allclose(a, b, atol=1e-10)
    if shape[0] == 0:
        assert batched[2].shape == shape
        assert not np.any(batched[3]) and batched[3].shape == (n * (rep + 1),)


@pytest.mark.parametrize("terms, x, message", [
    ("Z9", np.ones((2, 7)), "term index 9"),
    ("Z0", np.full((2, 7), np.nan), "finite"),
    ("z0", np.ones((2, 7)), "bad factor"),
])
def test_inputs_the_simulator_refuses_raise_its_errors(terms, x, message):
    with pytest.raises(ValueError, match=message):
        PQCLayer(measure_qubits=terms)(QTensor(x))
