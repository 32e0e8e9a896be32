"""Adapter layers over duck-typed circuit objects (small fakes stand in for the outside frameworks)."""
import re
import subprocess
import sys
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from pytarvel import _core
from pytarvel.nn import Linear, Module
from pytarvel.nn.loss import MeanSquaredError
from pytarvel.optim import Adam
from pytarvel.qnn._arrays import CIRCUIT_OBJECT_RUN, kept
from pytarvel.qnn.utils import treskle
from pytarvel.qnn.utils._parameter_shift import shifted_results
from pytarvel.qnn.utils.shimvale import Shimvale
from pytarvel.qnn.utils.treskle import Treskle, TreskleV2
from pytarvel.qnn.utils.vantrel import Vantrel
from pytarvel.tensor import QTensor

HALF_PI = np.pi / 2
NO_RUN_MSG = ("circuits should define a quantum circuit from other framework,                    "
              "and it should have a function define circuit's calcualtion simulation.")
NO_WEIGHTS_MSG = "this circuits has no trainable parameters , Tarvel only changes the input."


# ---- Qiskit-like fakes: keyword-only run; every output is a product of degree-one trig terms, so the
# +-pi/2 shift rule is exact in each input and weight.

def _vector_out(x, w):
    return np.array([np.cos(w[0]) * np.sin(x[0]),
                     np.cos(w[1] + x[1]) * np.cos(w[2]),
                     np.sin(w[3]) * np.cos(x[2]) * np.sin(x[0])])


def _scalar_out(x, w):
    return float(np.cos(w[0]) * np.sin(x[0]) * np.cos(w[1] + x[1]) + np.sin(x[2]))


def _no_weights_out(x, w):
    return np.array([np.sin(x[0]) * np.cos(x[1]), np.cos(x[2])])


class QiskitFake:
    def __init__(self, fn):
        self.fn = fn
        self.calls = []

    def run(self, *, x, **kw):
        w = kw.pop("w", None)
        assert not kw
        self.calls.append((np.array(x, copy=True), None if w is None else np.array(w, copy=True)))
        return self.fn(x, w)


def _central_diff(f, v, h=1e-5):
    out = np.zeros(v.shape + np.shape(f(v)))
    for idx in np.ndindex(*v.shape):
        up, down = v.copy(), v.copy()
        up[idx] += h
        down[idx] -= h
        out[idx] = (np.asarray(f(up)) - np.asarray(f(down))) / (2 * h)
    return out


def _reference(fn, x, w):
    """Outputs [R, O] of the fake for an input [N] or [B, N]."""
    rows = x.reshape(-1, x.shape[-1])
    return np.stack([np.asarray(fn(r, w), dtype=float).reshape(-1) for r in rows])


def _make(cls, fn, para_num):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return cls(QiskitFake(fn), para_num)


GRAD_CASES = {
    "batch": (_vector_out, (4, 3), 4),
    "sample_1d": (_vector_out, (3,), 4),
    "one_row_batch": (_vector_out, (1, 3), 4),
    "no_weights": (_no_weights_out, (3, 3), 0),
    "scalar_run": (_scalar_out, (5, 3), 2),
}


@pytest.mark.parametrize("cls", [Treskle, TreskleV2])
@pytest.mark.parametrize("case", list(GRAD_CASES))
def test_treskle_gradients_equal_central_differences(cls, case):
    fn, x_shape, para_num = GRAD_CASES[case]
    rng = np.random.default_rng(7)
    layer = _make(cls, fn, para_num)
    x_np = rng.uniform(-2, 2, size=x_shape)
    w_np = None if para_num == 0 else layer.m_para.to_numpy()
    x = QTensor(x_np, requires_grad=True)
    y = layer(x)
    expected = _reference(fn, x_np, w_np)
    np.testing.assert_allclose(y.to_numpy(), expected, atol=1e-12)
    assert y.requires_grad
    g = rng.normal(size=expected.shape)
    y.backward(QTensor(g))

    def loss_x(v):
        return np.sum(_reference(fn, v, w_np) * g)
    assert x.grad.shape == list(x_shape)
    np.testing.assert_allclose(x.grad.to_numpy(), _central_diff(loss_x, x_np), atol=1e-8)
    if para_num == 0:
        assert layer.m_para is None and [n.name for n in y.nodes] == ["x grad quantum"]
        assert all(w is None for _, w in layer._quantum_circuits.calls)
    else:
        def loss_w(v):
            return np.sum(_reference(fn, x_np, v) * g)
        np.testing.assert_allclose(layer.m_para.grad.to_numpy(), _central_diff(loss_w, w_np), atol=1e-8)


def test_treskle_and_treskle_v2_agree():
    rng = np.random.default_rng(1)
    first, second = _make(Treskle, _vector_out, 4), _make(TreskleV2, _vector_out, 4)
    second.m_para.data = _core.Tensor(first.m_para.to_numpy())
    x_np, g = rng.normal(size=(3, 3)), rng.normal(size=(3, 3))
    results = []
    for layer in (first, second):
        x = QTensor(x_np, requires_grad=True)
        y = layer(x)
        y.backward(QTensor(g))
        results.append((y.to_numpy(), [n.name for n in y.nodes], x.grad.to_numpy(), layer.m_para.grad.to_numpy(),
                        layer._quantum_circuits.calls))
    (y1, n1, gx1, gw1, c1), (y2, n2, gx2, gw2, c2) = results
    assert n1 == n2 == ["x grad quantum", "w grad quantum"]
    np.testing.assert_array_equal(y1, y2)
    np.testing.assert_array_equal(gx1, gx2)
    np.testing.assert_array_equal(gw1, gw2)
    assert len(c1) == len(c2)


class _ReusedBuffer(QiskitFake):
    """Writes every result into the same array, as a circuit object with a preallocated buffer may."""
    def __init__(self):
        super().__init__(_vector_out)
        self.buffer = np.zeros(3)

    def run(self, *, x, w):
        self.buffer[:] = _vector_out(x, w)
        return self.buffer


def test_treskle_gradient_with_a_reused_result_buffer():
    plain, reusing = _make(Treskle, _vector_out, 4), Treskle(_ReusedBuffer(), 4)
    reusing.m_para.data = _core.Tensor(plain.m_para.to_numpy())
    x_np = np.random.default_rng(3).normal(size=(2, 3))
    grads = []
    for layer in (plain, reusing):
        x = QTensor(x_np, requires_grad=True)
        layer(x).backward(QTensor(np.ones((2, 3))))
        grads.append((x.grad.to_numpy(), layer.m_para.grad.to_numpy()))
    np.testing.assert_array_equal(grads[0][0], grads[1][0])
    np.testing.assert_array_equal(grads[0][1], grads[1][1])


def _expected_shift_runs(x_rows, w, shift_weights):
    """The runs of one gradient path: row, then coordinate, then +pi/2 before -pi/2."""
    runs = []
    for row in x_rows:
        for j in range(len(w) if shift_weights else len(row)):
            for s in (HALF_PI, -HALF_PI):
                xs, ws = row.copy(), w.copy()
                (ws if shift_weights else xs)[j] += s
                runs.append((xs, ws))
    return runs


def _same_runs(recorded, expected):
    return len(recorded) == len(expected) and all(
        np.array_equal(rx, ex) and np.array_equal(rw, ew) for (rx, rw), (ex, ew) in zip(recorded, expected))


def test_treskle_run_order_and_forward_values():
    rng = np.random.default_rng(2)
    layer = _make(Treskle, _vector_out, 4)
    fake = layer._quantum_circuits
    x_np = rng.normal(size=(3, 3))
    w_np = layer.m_para.to_numpy()
    x = QTensor(x_np, requires_grad=True)
    y = layer(x)
    assert _same_runs(fake.calls, [(row, w_np) for row in x_np])
    # In-place changes after forward: the gradients still belong to the point the output was computed at.
    layer.m_para.data.add_(_core.Tensor(np.full(4, 0.7)))
    x.data.add_(_core.Tensor(np.full((3, 3), -0.4)))
    layer._quantum_circuits = QiskitFake(_vector_out)
    del fake.calls[:]
    y.backward(QTensor(np.ones((3, 3))))
    x_runs, w_runs = _expected_shift_runs(x_np, w_np, False), _expected_shift_runs(x_np, w_np, True)
    assert len(fake.calls) == 2 * 3 * (3 + 4)
    assert _same_runs(fake.calls, x_runs + w_runs) or _same_runs(fake.calls, w_runs + x_runs)
    np.testing.assert_allclose(
        layer.m_para.grad.to_numpy(), _central_diff(lambda v: _reference(_vector_out, x_np, v).sum(), w_np), atol=1e-8)
    np.testing.assert_allclose(
        x.grad.to_numpy(), _central_diff(lambda v: _reference(_vector_out, v, w_np).sum(), x_np), atol=1e-8)


def test_treskle_under_no_grad_keeps_nodes(no_grad):
    layer = _make(Treskle, _vector_out, 4)
    y = layer(QTensor(np.ones((2, 3)), requires_grad=True))
    assert y.requires_grad is False
    assert [n.name for n in y.nodes] == ["x grad quantum", "w grad quantum"]


def test_treskle_forward_edge_cases():
    layer = _make(Treskle, _vector_out, 4)
    fake = layer._quantum_circuits
    with pytest.raises(ValueError) as err:
        layer(QTensor(np.ones((1, 2, 3))))
    assert str(err.value) == " input for lumisk should be 2 dim [batch , input]" and not fake.calls
    empty = layer(QTensor(np.zeros((0, 3))))
    assert empty.shape == [0, 0] and not fake.calls
    layer.m_para.requires_grad = False
    y = layer(QTensor(np.ones((2, 3))))
    assert not y.requires_grad and y.nodes == []


@pytest.mark.parametrize("cls", [Treskle, TreskleV2])
@pytest.mark.parametrize("shape", [(2, 3), (1, 3)])
def test_treskle_refuses_complex_outputs_instead_of_dropping_their_imaginary_parts(cls, shape):
    layer = _make(cls, lambda x, w: _vector_out(x, w) * np.exp(1j * x[1]), 4)
    with pytest.raises(ValueError, match="circuit result 0 is complex"):
        layer(QTensor(np.full(shape, 0.3)))
    # results complex only in rounding noise are their real parts, and so are the shifted runs of backward
    noisy = _make(cls, lambda x, w: _vector_out(x, w) + 1e-18j, 4)
    x = QTensor(np.full(shape, 0.3), requires_grad=True)
    y = noisy(x)
    np.testing.assert_array_equal(y.to_numpy(), _reference(_vector_out, np.full(shape, 0.3), noisy.m_para.to_numpy()))
    y.backward(np.ones(y.shape))
    assert x.grad.to_numpy().dtype == np.float64


@pytest.mark.parametrize("flag, error", [(2, ValueError), (None, ValueError), (1.0, None), (True, None)])
def test_treskle_gradient_flag(flag, error):
    layer = _make(Treskle, _vector_out, 4)
    npx, npp = np.ones(3), layer.m_para.to_numpy()
    g = _core.Tensor(np.ones(3))
    if error is None:
        assert layer._grad_cir(g, layer._quantum_circuits, npx, npp, flag).shape == [3]
    else:
        with pytest.raises(error, match="if_calc_x_grad should be 1 or 0"):
            layer._grad_cir(g, layer._quantum_circuits, npx, npp, flag)
        assert not layer._quantum_circuits.calls


def test_treskle_result_too_long_for_the_gradient_fails():
    layer = _make(Treskle, _vector_out, 4)
    with pytest.raises(ValueError):
        treskle._treskle_w_grad(np.ones((1, 2)), 2, 4, np.ones(3), layer.m_para.to_numpy(), layer._quantum_circuits)


# ---- Shimvale

class _RunMethod:
    def run(self):
        return 0.0


class _RunNumber:
    run = 3


class _RunLookupFails:
    @property
    def run(self):
        raise KeyError("no backend")


def test_shimvale_with_weights():
    layer = Shimvale(_RunMethod(), 3)
    assert layer.para_num == 3 and layer.m_para.shape == [3] and layer.m_para.requires_grad
    values = layer.m_para.to_numpy()
    assert np.all((values >= 0) & (values < 2 * np.pi))
    assert list(layer.state_dict()) == ["m_para"] and layer.parameters()[0] is layer.m_para


def test_shimvale_without_weights_warns():
    with pytest.warns(UserWarning) as record:
        layer = Shimvale(_RunMethod(), 0)
    assert [str(w.message) for w in record] == [NO_WEIGHTS_MSG]
    assert layer.m_para is None and layer.parameters() == [] and layer.para_num == 0
    with pytest.raises(NotImplementedError):
        layer.forward(QTensor(np.ones(2)))


@pytest.mark.parametrize("circuits, para_num, message", [
    (object(), 2, NO_RUN_MSG),
    (_RunNumber(), 2, NO_RUN_MSG),
    (_RunLookupFails(), 2, NO_RUN_MSG),
    (object(), -1, NO_RUN_MSG),
    (_RunMethod(), -1, "para_num should >=0"),
])
def test_shimvale_refusals(circuits, para_num, message):
    with pytest.raises(ValueError) as err:
        Shimvale(circuits, para_num)
    assert str(err.value) == message
    if isinstance(circuits, _RunLookupFails):
        assert isinstance(err.value.__context__, KeyError)


# ---- Cirq-like fake: the circuit names its parameters through _parameter_names_; run reads the resolver

class _CirqCircuit:
    def __init__(self, names):
        self.names = names

    def _parameter_names_(self):
        return set(self.names)


def _cirq_out(p, x):
    """p[k] is the value of symbol p<k + 1>, x[k] that of x<k>."""
    return np.array([0.3 * sum(np.cos(p[k] + x[(k + 1) % 3]) for k in range(len(p))),
                     np.sin(p[0]) * np.cos(p[9]) * np.cos(x[2])])


class CirqFake:
    def __init__(self, n_weights=11):
        self._circuit = _CirqCircuit(["p%d" % k for k in range(1, n_weights + 1)] + ["x0", "x1", "x2"])
        self.n_weights = n_weights
        self.calls = []

    def run(self, resolver, sample):
        assert set(resolver) == set(self._circuit.names)
        x = np.array([resolver["x%d" % k] for k in range(3)])
        np.testing.assert_array_equal(x, sample)
        p = np.array([resolver["p%d" % k] for k in range(1, self.n_weights + 1)])
        self.calls.append((x, p))
        return _cirq_out(p, x)


@pytest.mark.parametrize("x_shape", [(4, 3), (3,), (1, 3)])
def test_vantrel_outputs_and_weight_gradient(x_shape):
    rng = np.random.default_rng(5)
    fake = CirqFake()
    layer = Vantrel(fake, 11)
    assert layer._param_symbols_list == ["p%d" % k for k in range(1, 12)]
    assert layer._input_symbols_list == ["x0", "x1", "x2"]
    x_np = rng.normal(size=x_shape)
    rows = x_np.reshape(-1, 3)
    w_np = layer.m_para.to_numpy()
    x = QTensor(x_np)
    y = layer(x)
    expected = np.stack([_cirq_out(w_np, r) for r in rows])
    np.testing.assert_allclose(y.to_numpy(), expected, atol=1e-12)
    assert len(fake.calls) == len(rows) and y.requires_grad
    # Changes after forward are not seen by the gradient: weights, input, circuit object and symbols.
    layer.m_para.data.add_(_core.Tensor(np.full(11, 0.5)))
    x.data.add_(_core.Tensor(np.full(x_shape, 0.3)))
    layer._quantum_circuits = CirqFake()
    layer._param_symbols_list = layer._param_symbols_list[::-1]
    g = rng.normal(size=expected.shape)
    y.backward(QTensor(g))
    assert len(fake.calls) == len(rows) + 2 * len(rows) * 11
    w_expected = _central_diff(lambda v: np.sum(np.stack([_cirq_out(v, r) for r in rows]) * g), w_np)
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), w_expected, atol=1e-8)


def test_vantrel_refusals():
    fake = CirqFake()
    layer = Vantrel(fake, 11)
    with pytest.raises(ValueError) as err:
        layer(QTensor(np.ones((1, 2, 3))))
    assert str(err.value) == " input for lumisk should be 2 dim [batch , input] or 1dim [input]"
    with pytest.raises(RuntimeError) as err:
        layer(QTensor(np.ones((2, 3)), requires_grad=True))
    assert str(err.value) == ("Vantrel supports input encoded into qubits,                     "
                              "and not support calculate input's grad")
    assert not fake.calls
    args = (fake, np.ones(3), layer.m_para.to_numpy(), layer._param_symbols_list, layer._input_symbols_list)
    with pytest.raises(NotImplementedError) as err:
        layer._grad_cir(_core.Tensor(np.ones(2)), *args, 1)
    assert str(err.value) == " Not Implemented! "
    with pytest.raises(ValueError, match="^if_calc_x_grad should be 1 or 0$"):
        layer._grad_cir(_core.Tensor(np.ones(2)), *args, 2)
    assert not fake.calls
    with pytest.raises(AttributeError):
        Vantrel(QiskitFake(_vector_out), 2)
    with pytest.raises(ValueError):
        Vantrel(CirqFake(), 10)(QTensor(np.ones(3)))  # 10 weights for 11 weight symbols


def test_vantrel_without_weights_and_under_no_grad(no_grad):
    class InputsOnly:
        _circuit = _CirqCircuit(["x0", "x1"])
        resolvers = []

        def run(self, resolver, sample):
            self.resolvers.append(resolver)
            return resolver["x0"] * resolver["x1"]

    with pytest.warns(UserWarning):
        layer = Vantrel(InputsOnly(), 0)
    y = layer(QTensor(np.array([[2.0, 3.0], [1.0, 5.0]])))
    np.testing.assert_array_equal(y.to_numpy(), [[6.0], [5.0]])
    assert not y.requires_grad and y.nodes == []
    assert layer._quantum_circuits.resolvers == [{"x0": 2.0, "x1": 3.0}, {"x0": 1.0, "x1": 5.0}]
    y = Vantrel(CirqFake(), 11)(QTensor(np.ones((2, 3))))
    assert not y.requires_grad and [n.name for n in y.nodes] == ["w grad quantum"]


# ---- every adapter

class _EveryAdapterFake:
    """Called as Treskle calls (``run(x=row, w=weights)``) or as Vantrel does (``run(resolver, row)``, weights under
    the symbols p1 to p4), it returns ``result(x, w)``."""
    _circuit = _CirqCircuit(["p1", "p2", "p3", "p4", "x0", "x1", "x2"])

    def __init__(self, result):
        self.result = result

    def run(self, resolver=None, sample=None, *, x=None, w=None):
        if resolver is not None:
            x, w = sample, [resolver["p%d" % k] for k in range(1, 5)]
        return self.result(x, w)


class _OneBufferForEveryAdapter(_EveryAdapterFake):
    """Returns every result in storage that every run writes again: one array, or a new object array whose cells
    are the same 0-d arrays each time, alone or in the one cell of a 0-d object array; or, as the reference, a new
    array."""

    def __init__(self, storage):
        super().__init__(self._stored)
        self.storage = storage
        self.buffer = np.zeros(3)
        self.cells = [np.zeros(()) for _ in range(3)]

    def _stored(self, x, w):
        if self.storage == "new array":
            return _vector_out(x, w)
        if self.storage == "one array":
            self.buffer[:] = _vector_out(x, w)
            return self.buffer
        out = np.empty(3, dtype=object)
        for k, value in enumerate(_vector_out(x, w)):
            self.cells[k][()] = value
            out[k] = self.cells[k]
        if self.storage == "0-d object array of an object array of reused cells":
            wrapped = np.empty((), dtype=object)
            wrapped[()] = out
            return wrapped
        return out


@pytest.mark.parametrize("cls", [Treskle, TreskleV2, Vantrel])
@pytest.mark.parametrize("rows", [3, 1])
@pytest.mark.parametrize("storage", ["one array", "object array of reused cells",
                                     "0-d object array of an object array of reused cells"])
def test_every_row_keeps_its_own_result_when_the_circuit_object_reuses_its_storage(cls, rows, storage):
    layer, reference = cls(_OneBufferForEveryAdapter(storage), 4), cls(_OneBufferForEveryAdapter("new array"), 4)
    reference.m_para.data = _core.Tensor(layer.m_para.to_numpy())
    x_np = np.random.default_rng(6).normal(size=(rows, 3))
    g = np.random.default_rng(7).normal(size=(rows, 3))
    results = []
    for each in (layer, reference):
        x = QTensor(x_np, requires_grad=cls is not Vantrel)      # Vantrel takes no input gradient
        y = each(x)
        y.backward(QTensor(g))
        results.append((y.to_numpy(), each.m_para.grad.to_numpy(), None if x.grad is None else x.grad.to_numpy()))
    # the output is the layer's own: the circuit object's next run leaves it as it is
    layer._quantum_circuits.run(x=np.zeros(3), w=np.zeros(4))
    np.testing.assert_array_equal(results[0][0], _reference(_vector_out, x_np, layer.m_para.to_numpy()))
    for got, expected in zip(results[0], results[1]):
        np.testing.assert_array_equal(got, expected)


def _reused_cells(cells):
    out = np.empty(len(cells), dtype=object)
    out[:] = cells
    return out


def _in_0d(value):
    wrapped = np.empty((), dtype=object)
    wrapped[()] = value
    return wrapped


# name: a result built of the given reused 0-d cells [c0, c1, c2], and the numbers it holds when they are 1, 2, 3
NESTED_RESULTS = {
    "0-d of 0-d of an object array": (lambda c: _in_0d(_in_0d(_reused_cells(c))), [1.0, 2.0, 3.0]),
    "object array of object arrays": (lambda c: _reused_cells([_reused_cells(c[:2]), _reused_cells([c[2], 4.0])]),
                                      [[1.0, 2.0], [3.0, 4.0]]),
    "list of an object array": (lambda c: [_reused_cells(c)], [[1.0, 2.0, 3.0]]),
    "tuple of a 0-d object array": (lambda c: (_in_0d(c[0]), c[1], c[2]), [1.0, 2.0, 3.0]),
}


@pytest.mark.parametrize("name", list(NESTED_RESULTS))
def test_nested_object_results_are_read_down_to_numbers(name):
    build, numbers = NESTED_RESULTS[name]
    cells = [np.array(float(k)) for k in (1, 2, 3)]
    got = kept(build(cells))
    for cell in cells:
        cell[()] = -9.0         # the circuit's next run
    assert np.asarray(got).dtype == np.float64
    np.testing.assert_array_equal(got, numbers)


@pytest.mark.parametrize("wrap", [_in_0d, lambda own: _reused_cells([own])], ids=["0-d", "one axis"])
def test_an_object_array_of_the_circuits_own_list_of_numbers_is_copied(wrap):
    own = [1.0, 2.0]
    got = kept(wrap(own))
    own[0] = -9.0           # the circuit's next run
    np.testing.assert_array_equal(np.ravel(got), [1.0, 2.0])


class _ArraysOfArrays:
    def __array__(self, dtype=None):
        return _reused_cells([np.zeros(()), np.zeros(2)])


def _holding_itself():
    out = np.empty(1, dtype=object)
    out[0] = out
    return out


@pytest.mark.parametrize("result, error, message", [
    (_ArraysOfArrays(), TypeError, "the circuit object's run returned arrays that cannot be read as numbers"),
    (_holding_itself(), ValueError, "the circuit object's run returned a result that holds itself"),
    # ragged once read down: numpy cannot make one array of it
    (_in_0d([np.array(1.0), _reused_cells([np.array(2.0), np.array(3.0)])]), ValueError,
     re.escape("the circuit object's run returned a ragged result (a number beside an entry of shape [2])")),
], ids=["arrays of arrays", "holding itself", "ragged"])
def test_results_that_cannot_be_read_as_numbers_are_refused(result, error, message):
    with pytest.raises(error, match=message):
        kept(result, CIRCUIT_OBJECT_RUN)


def _run_both_ways(cls, result, x_np, g):
    """Output, input gradient (None for Vantrel, which takes none) and weight gradient of a layer over ``result``,
    with weights fixed so that two layers compare."""
    layer = cls(_EveryAdapterFake(result), 4)
    layer.m_para.data = _core.Tensor(np.array([0.3, -1.1, 0.7, 2.0]))
    x = QTensor(x_np, requires_grad=cls is not Vantrel)
    y = layer(x)
    y.backward(QTensor(g))
    return y.to_numpy(), None if x.grad is None else x.grad.to_numpy(), layer.m_para.grad.to_numpy()


def _four_out(x, w):
    return np.append(_vector_out(x, w), np.sin(w[0] + x[2]))


class _OnlyFloat:
    """A number that float() reads and nothing else: no arithmetic, so backward reads it as a float too."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return "_OnlyFloat(%r)" % (self.value,)


class _OnlyIndex:
    """An integer that only ``__index__`` gives."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class _RaisingCell:
    """A cell whose own conversion to a number raises ``error``: ``__float__`` in ``_FloatRaises``, ``__index__`` in
    ``_IndexRaises``."""

    def __init__(self, error):
        self.error = error

    def _raise(self):
        raise self.error

    def __repr__(self):
        return "%s()" % type(self).__name__


class _FloatRaises(_RaisingCell):
    __float__ = _RaisingCell._raise


class _IndexRaises(_RaisingCell):
    __index__ = _RaisingCell._raise


# A long double of 1e400, finite where long double is wider than a float (an x86 build), read as infinity by float()
_LONG_1E400 = np.longdouble("1e400")
_LONG_NAME = type(_LONG_1E400).__name__


# name: a result of the four values of _four_out in another form
RESULTS_READ_AS_FLAT = {
    "two axes (2, 2)": lambda x, w: _four_out(x, w).reshape(2, 2),
    "two axes (1, 4)": lambda x, w: _four_out(x, w).reshape(1, 4),
    "object array of Fraction cells": lambda x, w: _reused_cells([Fraction(v) for v in _four_out(x, w)]),
    "list of objects with only __float__": lambda x, w: [_OnlyFloat(float(v)) for v in _four_out(x, w)],
    "QTensor": lambda x, w: QTensor(_four_out(x, w)),
    "core Tensor": lambda x, w: _core.Tensor(_four_out(x, w)),
    "list of QTensors": lambda x, w: [QTensor(v) for v in _four_out(x, w).reshape(2, 2)],
    "list of core Tensors": lambda x, w: [_core.Tensor(v) for v in _four_out(x, w).reshape(2, 2)],
}


@pytest.mark.parametrize("cls", [Treskle, TreskleV2, Vantrel])
@pytest.mark.parametrize("name", list(RESULTS_READ_AS_FLAT))
def test_forward_and_backward_read_a_result_as_its_values_returned_flat(cls, name):
    x_np = np.random.default_rng(8).normal(size=(3, 3))
    g = np.random.default_rng(9).normal(size=(3, 4))
    got = _run_both_ways(cls, RESULTS_READ_AS_FLAT[name], x_np, g)
    expected = _run_both_ways(cls, _four_out, x_np, g)
    assert got[0].shape == (3, 4)
    for value, reference in zip(got, expected):
        assert (value is None) == (reference is None)
        if value is not None:
            np.testing.assert_allclose(value, reference, rtol=1e-12, atol=1e-15)


# name: a result of the four values of _four_out as booleans, and the same as the numbers 0 and 1
BOOLEAN_RESULTS = {
    "boolean array": lambda v: v > 0,
    "list of bools": lambda v: [bool(b) for b in v > 0],
    "numpy boolean": lambda v: v[3] > 0,
}


@pytest.mark.parametrize("cls", [Treskle, TreskleV2, Vantrel])
@pytest.mark.parametrize("name", list(BOOLEAN_RESULTS))
def test_boolean_results_are_read_as_0_and_1_in_forward_and_backward(cls, name):
    as_kind = BOOLEAN_RESULTS[name]
    x_np = np.random.default_rng(10).normal(size=(3, 3))
    g = np.random.default_rng(11).normal(size=(3, 4 if name != "numpy boolean" else 1))
    got = _run_both_ways(cls, lambda x, w: as_kind(_four_out(x, w)), x_np, g)
    expected = _run_both_ways(cls, lambda x, w: np.asarray(as_kind(_four_out(x, w)), dtype=float), x_np, g)
    assert got[2].any()     # some shift moves a value across 0: the gradient compares real differences
    for value, reference in zip(got, expected):
        assert (value is None) == (reference is None)
        if value is not None:
            np.testing.assert_array_equal(value, reference)


def _list_holding_itself(x, w):
    out = list(_vector_out(x, w))
    out.append(out)
    return out


def _nested(wrap, levels, inner=_vector_out):
    def result(x, w):
        out = inner(x, w)
        for _ in range(levels):
            out = wrap(out)
        return out
    return result


def _nested_past_the_recursion_limit(wrap):
    # not far past it: numpy frees nested object arrays recursively, and some thousand levels overflow the C stack
    return _nested(wrap, sys.getrecursionlimit() + 50)


# name: (a result no reading makes numbers of, the error, its message after "the circuit object's run returned ")
UNREADABLE_RESULTS = {
    "text": (lambda x, w: np.array(["0.5", "0.5", "0.5"]), TypeError, "text ('0.5'), not numbers"),
    "list of text": (lambda x, w: ["0.5", 0.5, 0.5], TypeError, "text ('0.5'), not numbers"),
    "list holding itself": (_list_holding_itself, ValueError, "a result that holds itself"),
    "None beside 0-d arrays": (lambda x, w: _reused_cells([np.array(0.5), None, np.array(0.5)]), TypeError,
                               "a result with a cell that is not a number: None (NoneType)"),
    "None in a list": (lambda x, w: [0.5, None, 0.5], TypeError,
                       "a result with a cell that is not a number: None (NoneType)"),
    "0-d arrays nested past the recursion limit": (_nested_past_the_recursion_limit(_in_0d), ValueError,
                                                   "a result nested too deeply to be read as numbers"),
    "lists nested past the recursion limit": (_nested_past_the_recursion_limit(lambda v: [v]), ValueError,
                                              "a result nested too deeply to be read as numbers"),
    # one axis more than numpy gives an array, and far more but within the recursion limit
    "lists nested 33 deep": (_nested(lambda v: [v], 32), ValueError,
                             "a result nested too deeply to be read as numbers"),
    "lists nested 200 deep": (_nested(lambda v: [v], 199), ValueError,
                              "a result nested too deeply to be read as numbers"),
    "an array of 20 axes in lists 19 deep": (_nested(lambda v: [v], 19, lambda x, w: np.reshape(x, (1,) * 19 + (3,))),
                                             ValueError, "a result nested too deeply to be read as numbers"),
    "ragged rows": (lambda x, w: [[x[0], x[1]], [x[2]]], ValueError,
                    "a ragged result (an entry of shape [2] beside an entry of shape [1])"),
    "ragged arrays": (lambda x, w: [np.array(x[:2]), np.array(x[2:])], ValueError,
                      "a ragged result (an entry of shape [2] beside an entry of shape [1])"),
    "a number beside a list": (lambda x, w: [x[0], [x[1], x[2]]], ValueError,
                               "a ragged result (a number beside an entry of shape [2])"),
    "an integer too large for a float": (lambda x, w: [10 ** 400, .5, .25], OverflowError,
                                         "a number too large for a float: an integer of 401 digits"),
    "the first integer a float rounds to infinity": (lambda x, w: [.5, -(2 ** 1024 - 2 ** 970)], OverflowError,
                                                     "a number too large for a float: an integer of 309 digits"),
    "an integer too large, alone": (lambda x, w: 10 ** 400, OverflowError,
                                    "a number too large for a float: an integer of 401 digits"),
    "an integer too large in an object array": (lambda x, w: _reused_cells([.5, 10 ** 400]), OverflowError,
                                                "a number too large for a float: an integer of 401 digits"),
    "an integer too large in nested lists": (lambda x, w: [[.5], [10 ** 400]], OverflowError,
                                             "a number too large for a float: an integer of 401 digits"),
    "an object with only __index__ too large": (lambda x, w: [.5, _OnlyIndex(-10 ** 400)], OverflowError,
                                                "a number too large for a float: an integer of 401 digits "
                                                "(_OnlyIndex)"),
    "a decimal too large": (lambda x, w: [Decimal("1e400"), .5], OverflowError,
                            "a number too large for a float: Decimal('1E+400') (Decimal)"),
    "a decimal too large, alone": (lambda x, w: Decimal("-1e400"), OverflowError,
                                   "a number too large for a float: Decimal('-1E+400') (Decimal)"),
    "a decimal too large in an object array": (lambda x, w: _reused_cells([.5, Decimal("1e309")]), OverflowError,
                                               "a number too large for a float: Decimal('1E+309') (Decimal)"),
    "a fraction too large": (lambda x, w: [[.5], [Fraction(10 ** 400, 3)]], OverflowError,
                             "a number too large for a float: Fraction(1000...0000000000, 3) (Fraction)"),
    "a masked cell": (lambda x, w: np.ma.array([.5, .25, .125], mask=[0, 1, 0]), ValueError,
                      "a masked array (1 of its 3 cells masked)"),
    "a masked array in a list": (lambda x, w: [np.ma.array([.5, .25], mask=True), np.ones(2)], ValueError,
                                 "a masked array (2 of its 2 cells masked)"),
    "a masked object array": (lambda x, w: np.ma.array(_reused_cells([.5, Fraction(1, 4)]), mask=[1, 0]),
                              ValueError, "a masked array (1 of its 2 cells masked)"),
    "the masked constant": (lambda x, w: [.5, np.ma.masked], ValueError, "the masked constant np.ma.masked"),
    "structured array": (lambda x, w: np.array([(0.5, 1)], dtype=[("p", "f8"), ("n", "i4")]), TypeError,
                         "a structured array (fields p, n), not numbers"),
    "structured array of one field": (lambda x, w: np.zeros(3, dtype=[("p", "f8")]), TypeError,
                                      "a structured array (fields p), not numbers"),
    "datetime64 array": (lambda x, w: np.array(["2020-01-01", "2020-01-02"], dtype="datetime64[D]"), TypeError,
                         "dates or durations (datetime64[D]), not numbers"),
    "list of datetime64": (lambda x, w: [np.datetime64("2020-01-01"), np.datetime64("2020-01-02")], TypeError,
                           "dates or durations (datetime64[D]), not numbers"),
    "timedelta64 array": (lambda x, w: np.array([1, 2], dtype="timedelta64[s]"), TypeError,
                          "dates or durations (timedelta64[s]), not numbers"),
    "a cell whose __float__ fails": (lambda x, w: [.5, _OnlyFloat("0.5")], TypeError,
                                     "a result with a cell that cannot be read as a number: _OnlyFloat('0.5') "
                                     "(_OnlyFloat.__float__ returned non-float (type str))"),
    "a cell whose __float__ raises": (lambda x, w: [.5, _FloatRaises(RuntimeError("float broke"))], TypeError,
                                      "a result with a cell that cannot be read as a number: _FloatRaises() "
                                      "(RuntimeError: float broke)"),
    "a cell whose __index__ raises": (lambda x, w: [[.5], [_IndexRaises(ZeroDivisionError())]], TypeError,
                                      "a result with a cell that cannot be read as a number: _IndexRaises() "
                                      "(ZeroDivisionError)"),
}


if np.isfinite(_LONG_1E400):
    UNREADABLE_RESULTS.update({
        "a long double too large": (lambda x, w: [.5, _LONG_1E400, .25], OverflowError,
                                    "a number too large for a float: 1e+400 (%s)" % _LONG_NAME),
        "the first long double a float rounds to infinity": (
            lambda x, w: [.5, np.ldexp(np.longdouble(1), 1024) - np.ldexp(np.longdouble(1), 970)], OverflowError,
            "a number too large for a float: 1.7976931348623158079e+308 (%s)" % _LONG_NAME),
        "a long double too large, alone": (lambda x, w: -_LONG_1E400, OverflowError,
                                           "a number too large for a float: -1e+400 (%s)" % _LONG_NAME),
        "an array of long doubles beside an infinity": (
            lambda x, w: np.array([np.inf, .5, _LONG_1E400], dtype=np.longdouble), OverflowError,
            "a number too large for a float: 1e+400 (%s)" % _LONG_NAME),
        "a complex long double too large": (lambda x, w: np.array([.5, 1j * _LONG_1E400]), OverflowError,
                                            "a number too large for a float: 1e+400j (%s)"
                                            % type(np.clongdouble(0)).__name__),
        "a long double too large in an object array": (lambda x, w: _reused_cells([_LONG_1E400, Decimal(".5")]),
                                                       OverflowError, "a number too large for a float: 1e+400 (%s)"
                                                       % _LONG_NAME),
    })


@pytest.mark.parametrize("cls", [Treskle, TreskleV2, Vantrel])
@pytest.mark.parametrize("rows", [2, 1])
@pytest.mark.parametrize("name", list(UNREADABLE_RESULTS))
def test_forward_refuses_results_that_are_not_numbers_by_their_cause(cls, rows, name):
    result, error, message = UNREADABLE_RESULTS[name]
    layer = cls(_EveryAdapterFake(result), 4)
    with pytest.raises(error, match="^" + re.escape("the circuit object's run returned " + message + ";")):
        layer(QTensor(np.full((rows, 3), 0.4)))
    # backward reads its runs as forward does
    with pytest.raises(error, match=re.escape(message)):
        shifted_results(lambda w: result(np.full(3, 0.4), w), np.zeros(4), np.ones(4))


@pytest.mark.parametrize("cell", [_FloatRaises, _IndexRaises])
def test_a_cell_whose_conversion_raises_chains_its_error_and_an_interrupt_passes_unchanged(cell):
    rows = QTensor(np.full((2, 3), 0.4))
    broke = ZeroDivisionError("division by zero")
    with pytest.raises(TypeError, match="cannot be read as a number") as caught:
        Treskle(_EveryAdapterFake(lambda x, w: [.5, cell(broke)]), 4)(rows)
    assert caught.value.__cause__ is broke
    interrupt = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as caught:
        Treskle(_EveryAdapterFake(lambda x, w: [.5, cell(interrupt)]), 4)(rows)
    assert caught.value is interrupt
    with pytest.raises(KeyboardInterrupt) as caught:
        shifted_results(lambda w: [.5, cell(interrupt)], np.zeros(4), np.ones(4))
    assert caught.value is interrupt


def test_the_largest_integers_a_float_holds_are_read_as_floats():
    largest = 2 ** 1024 - 2 ** 970 - 1           # one less rounds to the largest float, not to infinity
    for result in ([largest, -largest], _reused_cells([largest, -largest]), [[largest], [-largest]]):
        y = Treskle(_EveryAdapterFake(lambda x, w: result), 4)(QTensor(np.full((2, 3), 0.4)))
        np.testing.assert_array_equal(y.to_numpy(), [[sys.float_info.max, -sys.float_info.max]] * 2)


_INF = float("inf")

# name: (a result holding infinities, NaN or numbers at the edge of the float range, the values read of it)
READ_AT_THE_EDGES_OF_THE_FLOATS = {
    "float infinities and NaN": ([_INF, -_INF, float("nan")], [_INF, -_INF, np.nan]),
    "decimal infinities and NaN": ([Decimal("inf"), Decimal("-inf"), Decimal("nan")], [_INF, -_INF, np.nan]),
    "long double infinities and NaN": (np.array([_INF, -_INF, np.nan], dtype=np.longdouble), [_INF, -_INF, np.nan]),
    "complex long double infinity": (np.array([_INF, 1j, 0], dtype=np.clongdouble), [_INF, 1j, 0]),
    "objects whose __float__ gives infinity": ([_OnlyFloat(_INF), _OnlyFloat(-_INF), .5], [_INF, -_INF, .5]),
    "decimals rounding to the largest float": ([Decimal(2 ** 1024 - 2 ** 970 - 1), Decimal("-1.79769313486231e308"),
                                                Decimal("1e-400")],
                                               [sys.float_info.max, -1.79769313486231e308, 0]),
    # one long double step below half a float step above the largest float
    "long doubles rounding to the largest float": (np.array([1, -1, 0], dtype=np.longdouble) * (
        np.ldexp(np.longdouble(1), 1024) - np.ldexp(np.longdouble(1), 970) - np.ldexp(np.longdouble(1), 960))
        + np.array([0, 0, .5]), [sys.float_info.max, -sys.float_info.max, .5]),
    "a masked array with no masked cell": (np.ma.array([.5, .25, 1], mask=[0, 0, 0]), [.5, .25, 1]),
}


@pytest.mark.parametrize("name", list(READ_AT_THE_EDGES_OF_THE_FLOATS))
def test_infinities_nan_and_numbers_a_float_holds_are_read_whatever_their_type(name):
    result, expected = READ_AT_THE_EDGES_OF_THE_FLOATS[name]
    expected = np.array(expected)
    if expected.dtype.kind != "c":
        y = Treskle(_EveryAdapterFake(lambda x, w: result), 4)(QTensor(np.full((2, 3), 0.4)))
        np.testing.assert_array_equal(y.to_numpy(), [expected] * 2)
    for run in shifted_results(lambda w: result, np.zeros(4), np.ones(4)):
        np.testing.assert_array_equal(run.astype(expected.dtype), expected)


def _length_changing(changed):
    """Three values, or as many as ``changed(x, w)`` says, which it says only for one run of backward: the layer's
    weights are [0.3, -1.1, 0.7, 2.0] and its rows [0.4] * 3 and [0.1] * 3."""
    def result(x, w):
        return np.full(changed(x, w) or 3, np.cos(x[0] + w[0]))
    return result


# name: (the adapters, when a run of backward returns another number of values than 3, and how many, the run named)
LENGTH_CHANGES = {
    "longer, weight moved up": ((Treskle, TreskleV2, Vantrel), lambda x, w: x[0] < .2 and w[2] > 2 and 4,
                                "4 values in backward's run of row 1 with weight 2 moved by +pi/2"),
    "shorter, weight moved down": ((Treskle, TreskleV2, Vantrel), lambda x, w: x[0] > .2 and w[1] < -2.5 and 2,
                                   "2 values in backward's run of row 0 with weight 1 moved by -pi/2"),
    # numpy would broadcast one value against three: a gradient silently wrong
    "one value, input moved up": ((Treskle, TreskleV2), lambda x, w: x[1] > 1.5 and 1,
                                  "1 value in backward's run of row 0 with input 1 moved by +pi/2"),
}


@pytest.mark.parametrize("name, cls", [(name, cls) for name, (classes, _, _) in LENGTH_CHANGES.items()
                                       for cls in classes])
def test_backward_names_the_run_whose_length_differs_from_forwards(name, cls):
    _, changed, run = LENGTH_CHANGES[name]
    layer = cls(_EveryAdapterFake(_length_changing(changed)), 4)
    layer.m_para.data = _core.Tensor(np.array([0.3, -1.1, 0.7, 2.0]))
    y = layer(QTensor(np.array([[0.4] * 3, [0.1] * 3]), requires_grad=cls is not Vantrel))
    assert y.shape == [2, 3]
    message = ("the circuit object's run returned %s, where forward read 3 from each run; a circuit's results must "
               "keep one length from run to run" % run)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        y.backward(QTensor(np.ones((2, 3))))


# ---- module behaviour

def test_importing_the_adapters_loads_no_outside_framework_and_seeds_random_once():
    code = (
        "import random, sys\n"
        "random.seed(5); expected = random.random(); random.seed(5)\n"
        "import pytarvel, pytarvel.qnn, pytarvel.qnn.utils\n"
        "assert random.random() == expected\n"
        "import pytarvel.qnn.utils.treskle\n"
        "random.seed(1234); seeded = random.random(); random.seed(99)\n"
        "import pytarvel.qnn.utils.vantrel\n"
        "assert random.random() == seeded\n"
        "import pytarvel.qnn.utils.shimvale\n"
        "assert random.random() != seeded\n"
        "loaded = [m for m in sys.modules if m.split('.')[0] in ('cirq', 'qiskit', 'sympy')]\n"
        "assert not loaded, loaded\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


class _TrigFeatures:
    def run(self, *, x, w):
        return np.cos(w + x)


class _Hybrid(Module):
    def __init__(self):
        super().__init__()
        self.q = Treskle(_TrigFeatures(), 4)
        self.fc = Linear(4, 1)

    def forward(self, x):
        return self.fc(self.q(x))


def test_treskle_trains_inside_a_model():
    np.random.seed(4)
    rng = np.random.default_rng(4)
    x = QTensor(rng.uniform(-1, 1, size=(12, 4)))
    target = QTensor(np.sin(x.to_numpy().sum(axis=1, keepdims=True)))
    model, loss_fn = _Hybrid(), MeanSquaredError()
    opt = Adam(model.parameters(), lr=0.1)

    def step():
        opt.zero_grad()
        loss = loss_fn(target, model(x))
        loss.backward()
        opt._step()
        return loss.to_numpy().item()
    losses = [step() for _ in range(20)]
    assert model.q.m_para.grad.to_numpy().any()
    assert losses[-1] < 0.5 * losses[0]
