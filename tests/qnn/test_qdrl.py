"""The re-uploading model vmodel and its one-qubit circuits, against a dense numpy simulation."""
import numpy as np
import pytest

import pylattira as vbx
from pytarvel import _core
from pytarvel.qnn.qdrl.kelmoor import RowsTooShortError, build_circult, qdrl_circuit, vmodel
from pytarvel.tensor import QTensor

from fd_reference import batch, fd_weight_grad, qdrl_probs

# three read values and extra columns that the circuit never reads
ROWS = np.array([[0.3, -1.1, 2.0, 5.0, -7.0],
                 [1.0, 0.5, -0.4, 0.0, 1.0],
                 [-2.2, 1.7, 0.9, 3.0, 3.0],
                 [0.0, 0.0, 0.0, 1.0, 2.0]])
G = np.array([[0.3, -1.2], [2.0, 0.5], [-0.7, 1.1], [1.5, -2.0]])


def _model(seed=4, **kw):
    model = vmodel("not a shape", **kw)
    model.params.data = _core.Tensor(np.random.default_rng(seed).normal(size=9))
    return model


def _input_grad_reference(w, xs, G, delta):
    base = batch(qdrl_probs, w, xs)
    grad = np.zeros(xs.shape)
    for i, x in enumerate(xs):
        for c in range(3):
            moved = x.copy()
            moved[c] += delta
            grad[i, c] = np.sum(G[i] * (qdrl_probs(w, moved) - base[i])) / delta
    return grad


@pytest.mark.parametrize("seed", [4, 5])
def test_forward_matches_dense_simulation(seed):
    model = _model(seed=seed)
    out = model(QTensor(ROWS))
    expected = batch(qdrl_probs, np.array(model.params.data)[:9], ROWS)
    np.testing.assert_allclose(np.array(out.data), expected, atol=1e-10)
    np.testing.assert_allclose(model.last, expected.ravel(), atol=1e-10)


@pytest.mark.parametrize("q_delta", [1e-4, 1e-3])
def test_gradients_are_one_sided_differences(q_delta):
    model = _model(q_delta=q_delta)
    x = QTensor(ROWS, requires_grad=True)
    out = model(x)
    out.backward(QTensor(G))
    w = np.array(model.params.data)
    grad = np.array(model.params.grad.data)
    assert grad.shape == (9,)
    np.testing.assert_allclose(grad, fd_weight_grad(qdrl_probs, w, ROWS, G, q_delta), atol=1e-7)
    expected_x = _input_grad_reference(w, ROWS, G, q_delta)
    np.testing.assert_allclose(np.array(x.grad.data), expected_x, atol=1e-7)
    assert np.all(np.array(x.grad.data)[:, 3:] == 0)


def test_two_forward_calls_before_one_backward_keep_their_own_gradients():
    model = _model()
    a, b = ROWS[:2], ROWS[1:]
    xa = QTensor(a, requires_grad=True)
    out_a = model(xa)
    w = np.array(model.params.data)
    model(QTensor(b))
    out_a.backward(QTensor(G[:2]))
    np.testing.assert_allclose(np.array(model.params.grad.data),
                               fd_weight_grad(qdrl_probs, w, a, G[:2], 1e-4), atol=1e-7)
    np.testing.assert_allclose(np.array(xa.grad.data), _input_grad_reference(w, a, G[:2], 1e-4), atol=1e-7)


@pytest.mark.parametrize("input_grad,params_grad,no_grad,requires,owners", [
    (False, True, False, True, ["params"]),
    (True, True, False, True, ["x", "params"]),
    (True, True, True, False, ["x", "params"]),
    (True, False, False, True, ["x"]),
    (False, False, False, False, []),
])
def test_output_flags_and_nodes(input_grad, params_grad, no_grad, requires, owners, monkeypatch):
    model = _model()
    model.params.requires_grad = params_grad
    monkeypatch.setattr(QTensor, "NO_GRAD", no_grad)
    x = QTensor(ROWS[:2], requires_grad=input_grad)
    out = model(x)
    assert out.requires_grad is requires
    assert [n.tensor for n in out.nodes] == [{"x": x, "params": model.params}[o] for o in owners]
    assert all(n.name == "" for n in out.nodes)


@pytest.mark.parametrize("kwargs, message", [
    # the circuit has three layers: two would fail at the first forward, four would add dead angles
    (dict(num_layers=2), "num_layers must be 3, the layers of the re-uploading circuit, got 2"),
    (dict(num_layers=4), "num_layers must be 3, the layers of the re-uploading circuit, got 4"),
    (dict(q_delta=0), r"q_delta must be a finite number > 0 with finite differences, got 0"),
    (dict(q_delta=float("nan")), "q_delta must be a finite number > 0"),
    (dict(q_delta=1e-320), r"q_delta must be large enough to move a value of order one"),
])
def test_refused_construction(kwargs, message):
    with pytest.raises(ValueError, match=message):
        vmodel(None, **kwargs)


@pytest.mark.parametrize("shape", [[4, 2], [4, 1], [4, 0], [1, 1, 2], [3]])
def test_rows_of_fewer_than_three_values_are_refused_before_any_run(shape):
    model = _model()
    last = model.last
    with pytest.raises(ValueError) as info:
        model(QTensor(np.ones(shape)))
    assert isinstance(info.value, IndexError)         # what the circuit builder gave such rows
    assert type(info.value) is RowsTooShortError
    assert str(info.value) == ("vmodel needs at least 3 values per row of x, the inputs its circuit reads (x of "
                               "shape [batch, 3 or more]); got x of shape %s" % shape)
    assert model.last is last


@pytest.mark.parametrize("shape", [[2, 1, 3], [2, 3, 1], [0, 3]])
def test_rows_of_three_values_in_any_layout_are_read(shape):
    out = _model()(QTensor(np.ones(shape)))
    assert out.shape == [shape[0], 2]


def test_fields_and_state_dictionary():
    model = vmodel(None)
    assert list(model.state_dict().keys()) == ["params"]
    assert model.params.shape == [9] and model.delta == 1e-4 and model.num_layers == 3
    last = model.last
    model(QTensor(ROWS[:1]))
    assert model.last is not last and len(model.last) == 2


def _machine(n):
    machine = vbx.CpuEngine()
    machine.boot_engine()
    return machine, machine.take_qubits(n)


def test_circuit_functions():
    machine, q = _machine(2)
    w = np.random.default_rng(1).normal(size=9)
    row = ROWS[:1]
    prog = build_circult(_core.Tensor(w), _core.Tensor(row), q[:1])
    assert len(str(prog).splitlines()) == 1 + 18
    direct = list(machine.probs_as_dict(prog, q[:1], -1).values())
    assert qdrl_circuit(row, w, q[:1], None, machine) == direct
    # the second qubit stays in |0>: outcomes with it set have probability 0
    four = qdrl_circuit(row, w, q, None, machine)
    assert len(four) == 4 and four[2] == 0 and four[3] == 0
    np.testing.assert_allclose(four[:2], direct, atol=1e-12)
    # only RZ rotations left: probability 1 for "0"
    flat = w.copy()
    flat[[1, 4, 7]] = 0
    assert qdrl_circuit(np.array([0.4, 0.0, 1.2]), flat, q[:1], None, machine) == pytest.approx([1, 0], abs=1e-12)


@pytest.mark.parametrize("w_size,x", [(6, [0.1, 0.2, 0.3]), (9, [0.1, 0.2]), (9, [0.1])])
def test_short_arrays_raise_index_error(w_size, x):
    machine, q = _machine(1)
    with pytest.raises(IndexError):
        build_circult(np.zeros(w_size), np.array(x), q)
