"""QAElayer: sampled forward statistics, exact gradients and messages against a dense numpy model of its
circuit. Sampled values are checked statistically (over 5 sigma), never against a seeded stream."""
import numpy as np
import pylattira
import pytest

from pytarvel import _core
from pytarvel.qnn.qae import qae
from pytarvel.qnn.qae.qae import QAElayer, _grad, paramterized_quautum_circuits
from pytarvel.tensor import QTensor

import _circuit_layers_reference as ref
from _stats import assert_counts_fit

CoreTensor = _core.Tensor


def _layer(trash=2, total=7, seed=0):
    layer = QAElayer(trash, total)
    w = np.random.default_rng(seed).uniform(-np.pi, np.pi, np.array(layer.weights.data).size)
    layer.weights.data = CoreTensor(w)
    return layer, w


@pytest.mark.parametrize("trash, total, count", [(2, 7, 60), (1, 4, 18), (3, 7, 36), (1, 3, 6)])
def test_weight_counts(trash, total, count):
    layer = QAElayer(trash, total)
    assert layer.weights.shape == [count]
    assert list(layer.state_dict().keys()) == ["weights"]
    assert len(layer.qlist) == total and len(layer.clist) == 1


def test_forward_samples_the_exact_probability():
    pylattira.set_seed(11)
    layer, w = _layer()
    x = np.random.default_rng(1).uniform(-2, 2, (3, 7))
    y = layer(QTensor(x))
    assert y.shape == [1, 3]
    values = y.getdata()[0]
    assert np.all((values >= 0) & (values <= 1))
    np.testing.assert_allclose(values * 100, np.round(values * 100), atol=1e-9)
    assert layer.history_prob == []
    # 200 copies of one row, 100 shots each: one count of 20000 shots
    row = x[1]
    copies = layer(QTensor(np.tile(row, (200, 1)))).getdata()[0]
    assert_counts_fit(np.rint(copies.sum() * 100), 20000, ref.qae_p0([row], w, 7, 2)[0])


def test_unused_input_values_leave_the_distribution_alone():
    pylattira.set_seed(12)
    layer, w = _layer()
    row = np.random.default_rng(2).uniform(-2, 2, 7)
    other = row.copy()
    other[:3] = [5.0, -4.0, 9.0]
    wide = np.concatenate([row, [7.0, 8.0]])
    p = ref.qae_p0([row], w, 7, 2)[0]
    assert abs(ref.qae_p0([other], w, 7, 2)[0] - p) < 1e-14
    for variant in (other, wide):
        assert_counts_fit(np.rint(layer(QTensor(np.tile(variant, (200, 1)))).getdata()[0].sum() * 100), 20000, p)


def test_zeros_give_one():
    layer = QAElayer()
    layer.weights.data = CoreTensor(np.zeros(60))
    np.testing.assert_array_equal(layer(QTensor(np.zeros((4, 7)))).getdata(), np.ones((1, 4)))
    np.testing.assert_array_equal(layer(QTensor(np.zeros((1, 7)))).getdata(), np.ones((1, 1)))


@pytest.mark.parametrize("trash, total, batch", [(2, 7, 2), (1, 4, 3), (1, 3, 1)])
def test_gradients_match_central_differences_of_the_exact_probability(trash, total, batch):
    layer, w = _layer(trash, total)
    rng = np.random.default_rng(3)
    x = rng.uniform(-2, 2, (batch, total + 1))
    G = rng.normal(size=(1, batch))
    xt = QTensor(x, requires_grad=True)
    (layer(xt) * QTensor(G)).backward()

    def loss_x(v):
        return np.sum(G[0] * ref.qae_p0(v, w, total, trash))

    def loss_w(v):
        return np.sum(G[0] * ref.qae_p0(x, v, total, trash))

    gx = np.array(xt.grad.data)
    np.testing.assert_allclose(gx, ref.central_difference(loss_x, x), atol=1e-8)
    assert np.all(gx[:, :trash + 1] == 0) and np.all(gx[:, total:] == 0)
    np.testing.assert_allclose(np.array(layer.weights.grad.data), ref.central_difference(loss_w, w), atol=1e-8)


def test_grad_called_directly_ignores_delta_and_is_exact():
    layer, w = _layer(1, 4)
    x = np.random.default_rng(4).uniform(-2, 2, (2, 4))
    g = np.array([[1.5, -0.5]])
    args = (CoreTensor(g), paramterized_quautum_circuits, CoreTensor(x), CoreTensor(w), layer.machine,
            layer.qlist, layer.clist, 4, 1, 1)
    a = np.array(_grad(*args))
    b = np.array(_grad(*args, 0.3))
    expected = ref.central_difference(lambda v: np.sum(g[0] * ref.qae_p0(x, v, 4, 1)), w)
    np.testing.assert_allclose(a, expected, atol=1e-8)
    np.testing.assert_allclose(b, a, atol=1e-12)
    zero = _grad(CoreTensor(np.zeros((1, 2))), *args[1:])
    np.testing.assert_array_equal(np.array(zero), np.zeros(18))


def test_nodes_use_their_own_forward_pass_and_no_grad_keeps_them(no_grad):
    layer, w = _layer(1, 4)
    x = np.random.default_rng(5).uniform(-2, 2, (2, 4))
    y = layer(QTensor(x, requires_grad=True))
    assert y.requires_grad is False and len(y.nodes) == 2
    layer.weights.data = CoreTensor(w + 1.0)
    grad_w = np.array(y.nodes[1].df(CoreTensor(np.ones((1, 2)))))
    expected = ref.central_difference(lambda v: ref.qae_p0(x, v, 4, 1).sum(), w)
    np.testing.assert_allclose(grad_w, expected, atol=1e-8)


def test_rebound_circuit_builder_is_what_the_layer_runs(monkeypatch):
    layer, _ = _layer(1, 4)
    own = qae.paramterized_quautum_circuits

    def zero_weights(i, p, q, c, n, a, t):
        return own(i, np.zeros(18), q, c, n, a, t)

    monkeypatch.setattr(qae, "paramterized_quautum_circuits", zero_weights)
    np.testing.assert_array_equal(layer(QTensor(np.zeros((3, 4)))).getdata(), np.ones((1, 3)))


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(machine="CPU"), ValueError, "machine only tested on cpu simulation"),
    (dict(machine=None), ValueError, "machine only tested on cpu simulation"),
    (dict(machine=5), TypeError, r"Argument 'machine' has incorrect type \(expected str, got int\)"),
    (dict(trash_qubits_number=-1, total_qubits_number=4), ValueError,
     "QAElayer: trash_qubits_number must not be negative, got -1"),
])
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        QAElayer(**kwargs)


def test_short_rows_fail():
    with pytest.raises(IndexError):
        QAElayer()(QTensor(np.ones((2, 6))))


def test_training_raises_the_output():
    from pytarvel.optim.adam import Adam
    from pytarvel.tensor import tensor

    pylattira.set_seed(13)
    np.random.seed(1)
    layer = QAElayer(1, 4)
    x = QTensor(np.random.default_rng(6).uniform(-1, 1, (4, 4)))
    w0 = np.array(layer.weights.data)
    start = ref.qae_p0(x.getdata(), w0, 4, 1).mean()
    optimizer = Adam(layer.parameters(), lr=0.1)
    for _ in range(15):
        optimizer.zero_grad()
        loss = tensor.sums(layer(x)) * QTensor(np.array([-1.0]))
        loss.backward()
        optimizer.step()
    end = ref.qae_p0(x.getdata(), np.array(layer.weights.data), 4, 1).mean()
    assert end > start + 0.05 and end > 0.95


def _per_row_road(monkeypatch):
    """Rebind a name of the module to an equal function: the layer then takes its per-row runs."""
    own = qae.SWAP_CIRCUITS
    monkeypatch.setattr(qae, "SWAP_CIRCUITS", lambda *args: own(*args))


@pytest.mark.parametrize("trash, total, shape", [(2, 7, (3, 7)), (1, 4, (1, 5)), (1, 3, (2, 3))])
def test_batched_and_per_row_roads_agree(monkeypatch, trash, total, shape):
    layer, w = _layer(trash, total)
    rng = np.random.default_rng(7)
    x = rng.uniform(-2, 2, shape)
    g = rng.normal(size=(1, shape[0]))

    def gradients():
        layer.weights.zero_grad()
        xt = QTensor(x, requires_grad=True)
        (layer(xt) * QTensor(g)).backward()
        direct = _grad(CoreTensor(g), qae.paramterized_quautum_circuits, CoreTensor(x), CoreTensor(w),
                       layer.machine, layer.qlist, layer.clist, total, 1, trash)
        return np.array(xt.grad.data), np.array(layer.weights.grad.data), np.array(direct)

    batched = gradients()
    _per_row_road(monkeypatch)
    per_row = gradients()
    for a, b in zip(batched, per_row):
        np.testing.assert_allclose(a, b, atol=1e-10)


def test_per_row_road_samples_the_same_probability(monkeypatch):
    pylattira.set_seed(14)
    layer, w = _layer(1, 4)
    row = np.random.default_rng(8).uniform(-2, 2, 4)
    _per_row_road(monkeypatch)
    copies = layer(QTensor(np.tile(row, (200, 1)))).getdata()[0]
    np.testing.assert_allclose(copies * 100, np.round(copies * 100), atol=1e-9)
    assert_counts_fit(np.rint(copies.sum() * 100), 20000, ref.qae_p0([row], w, 4, 1)[0])


def test_non_finite_input_raises_the_simulators_error():
    with pytest.raises(ValueError, match="finite"):
        QAElayer()(QTensor(np.full((2, 7), np.inf)))



def _documented_circuits(row, w, qubits, trash, total):
    """The encoding and the encoder as help(QAElayer) describes them, gate by gate."""
    t = total - 1 - trash
    encoder_qubits = range(trash + 1, total)
    encoding, encoder = pylattira.LtCircuit(), pylattira.LtCircuit()

    def group(target, e, control=None):
        block = pylattira.LtCircuit() << pylattira.RZ(qubits[target], w[e + 2])
        block << pylattira.RY(qubits[target], w[e + 1]) << pylattira.RZ(qubits[target], w[e])
        encoder.insert(block if control is None else block.set_control(qubits[control]))

    for i in encoder_qubits:
        encoding << pylattira.RX(qubits[i], row[i])
    for k, i in enumerate(encoder_qubits):
        group(i, 3 * k)
    for r, (i, j) in enumerate((i, j) for i in encoder_qubits for j in encoder_qubits if i != j):
        group(j, 3 * t + 3 * r, control=i)
    for k, i in enumerate(encoder_qubits):
        group(i, 3 * t * t + 3 * k)
    return encoding, encoder


@pytest.mark.parametrize("trash, total", [(2, 7), (1, 4), (3, 7), (1, 3), (2, 6)])
def test_the_circuit_help_describes_is_the_one_the_layer_runs(trash, total):
    layer, w = _layer(trash, total, seed=trash + total)
    machine, qubits = layer.machine, layer.qlist
    pairs = [(1 + i, 2 * trash - i) for i in range(trash)]   # reference, trash qubit
    encoder_qubits = [qubits[i] for i in range(trash + 1, total)]
    for row in np.random.default_rng(total).uniform(-2, 2, (3, total)):
        encoding, encoder = _documented_circuits(row, w, qubits, trash, total)
        swap_test = pylattira.LtCircuit() << pylattira.H(qubits[0])
        for ref_qubit, trash_qubit in pairs:
            swap_test.insert((pylattira.LtCircuit() << pylattira.SWAP(qubits[ref_qubit], qubits[trash_qubit]))
                             .set_control(qubits[0]))
        swap_test << pylattira.H(qubits[0])
        p0 = machine.probs_as_list(pylattira.LtProgram() << encoding << encoder << swap_test, [qubits[0]])[0]
        assert abs(p0 - ref.qae_p0([row], w, total, trash)[0]) < 1e-12
        # the documented decoder: trash swapped for the references' zeros, the encoder and the encoding undone;
        # with p = 2 p0 - 1 the trash's zero probability, the reconstruction's fidelity is at least p^2
        prog = pylattira.LtProgram() << encoding << encoder
        for ref_qubit, trash_qubit in pairs:
            prog << pylattira.SWAP(qubits[ref_qubit], qubits[trash_qubit])
        prog << encoder.dagger() << encoding.dagger()
        fidelity = machine.probs_as_list(prog, encoder_qubits)[0]
        assert (2 * p0 - 1) ** 2 - 1e-12 <= fidelity <= 1 + 1e-12

