"""Every circuit layer on a batch of no rows: outputs keep their shapes, backward runs no circuit and gives
zero weight gradients and an input gradient of the input's shape. A layer whose width comes from the user's circuit
gives an empty batch the width of its last results, so that an empty last batch joins the others."""
import warnings
from collections import OrderedDict

import numpy as np
import pylattira as vbx
import pytest

from pytarvel.nn import Parameter
from pytarvel.qnn.lumisk import (Lumisk, LumiskMultiProcess, LumiskV2, NoiseLumisk, QuantumVariableLayer,
                                 VQC_wrapper, VQCLayer)
from pytarvel.qnn.memrook.memrook import MEMROOK
from pytarvel.qnn.pqc.pqc import PQCLayer
from pytarvel.qnn.qae.qae import QAElayer
from pytarvel.qnn.qcnn.swirvel import Swirvel
from pytarvel.qnn.qdrl.kelmoor import vmodel
from pytarvel.qnn.qgan.brevant import QGANLayer
from pytarvel.qnn.qvc.dorvique import Qvc
from pytarvel.qnn.rhombel.rhombel import Rhombel
from pytarvel.qnn.utils.treskle import Treskle, TreskleV2
from pytarvel.qnn.utils.vantrel import Vantrel
from pytarvel.tensor import QTensor
from pytarvel.tensor import tensor as T

import qnn_circuits as qc

# layers whose machine is released by the deleter at the end of the module
pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")


def _no_run(*args, **kwargs):
    raise AssertionError("a batch of no rows runs no circuit")


class _NoRunWrapper(VQC_wrapper):
    def run(self, vqc, input, machine, qlists, clists):
        _no_run()


class _NoRunObject:
    """A circuit object for the adapters; the symbol names are read by Vantrel."""

    class _circuit:
        @staticmethod
        def _parameter_names_():
            return {"p1", "p2", "x0", "x1"}

    run = staticmethod(_no_run)


def _memrook_states(layer, x):
    h, (_, c) = layer(x)
    assert c.shape == h.shape
    return h + c


# name: (the layer, input shape, whether the input may require a gradient, output shape, call)
CASES = {
    "Lumisk parameter shift": (lambda: Lumisk(_no_run, 2, "cpu", 2), (0, 2), True, [0, 1], None),
    "Lumisk finite differences": (lambda: Lumisk(_no_run, 2, "cpu", 2, diff_method="finite_diff"), (0, 2), True,
                                  [0, 1], None),
    "LumiskV2": (lambda: LumiskV2(_no_run, 2), (0, 2), True, [0, 1], None),
    "LumiskV2 finite differences": (lambda: LumiskV2(_no_run, 2, diff_method="finite_diff"), (0, 2), True, [0, 1],
                                    None),
    "NoiseLumisk": (lambda: NoiseLumisk(_no_run, 2, "noise", 2, noise_set_config=lambda m, q: None), (0, 2), True,
                    [0, 1], None),
    "LumiskMultiProcess": (lambda: LumiskMultiProcess(qc.two_z_mp, 2, "cpu", 2), (0, 2), True, [0, 1], None),
    "VQCLayer": (lambda: VQCLayer(_NoRunWrapper(), 2, "cpu", 2), (0, 2), True, [0, 1], None),
    "QuantumVariableLayer": (lambda: QuantumVariableLayer(OrderedDict(a=Parameter((2,))), 2), (0, 3), False, [0, 1],
                             lambda layer, x: layer(x, {"a": 1}, None, _no_run)),
    "Qvc": (lambda: Qvc([2, 4, 3]), (0, 4), True, [0, 2], None),
    "vmodel": (lambda: vmodel(9), (0, 3), True, [0, 2], None),
    "Rhombel": (lambda: Rhombel(6, 2), (0, 6), True, [0, 2], None),
    "PQCLayer": (lambda: PQCLayer(), (0, 7), True, [0, 2], None),
    "QAElayer": (lambda: QAElayer(), (0, 7), True, [1, 0], None),
    "Swirvel": (lambda: Swirvel(1, 2, 4, padding=(1, 1)), (0, 1, 3, 3), False, [0, 2, 4, 4], None),
    "MEMROOK": (lambda: MEMROOK([_no_run] * 4, 2, "cpu", 2, input_size=3, hidden_size=5), (0, 2, 3), True, [0, 5],
                _memrook_states),
    "QGANLayer": (lambda: QGANLayer(_no_run, 4, np.linspace(0, 1, 4), 2), (0, 2), True, [0, 1],
                  lambda layer, x: layer(x)[0]),
    "Treskle": (lambda: Treskle(_NoRunObject(), 2), (0, 2), True, [0, 0], None),
    "TreskleV2": (lambda: TreskleV2(_NoRunObject(), 2), (0, 2), True, [0, 0], None),
    "Vantrel": (lambda: Vantrel(_NoRunObject(), 2), (0, 2), False, [0, 0], None),
}


@pytest.mark.parametrize("name", list(CASES))
def test_a_batch_of_no_rows(name):
    make, shape, input_grad, out_shape, call = CASES[name]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no 0/0 on the way
        layer = make()
        x = QTensor(np.zeros(shape), requires_grad=input_grad)
        y = call(layer, x) if call else layer(x)
        assert y.shape == out_shape and y.requires_grad
        y.backward()
    for w in layer.parameters():
        np.testing.assert_array_equal(w.grad.to_numpy(), np.zeros(w.shape))
    if input_grad:
        assert x.grad.shape == list(shape)


class _FourObject(qc.FourValues):
    """qnn_circuits.FourValues as a circuit object of the adapters, with the symbols Vantrel reads."""
    _circuit = _NoRunObject._circuit


class _FourWrapper(VQC_wrapper):
    def __init__(self, four):
        super().__init__()
        self.four = four

    def run(self, vqc, input, machine, qlists, clists):
        return self.four(input, [0.1, 0.2])


def _four_candidates(four):
    """QuantumVariableLayer's call with a circuit function of four results (of candidate "a")."""
    return lambda layer, x: layer(x, {"a": 1}, None, lambda c, k, para, *rest: (four([0.3, 0.7], para["a"]), None))


# The layers of CASES whose width comes from the user's circuit: name in CASES -> (the layer with a circuit of four
# results, and the call when it is not CASES' own). CASES' input shape, input gradient and shape before any run hold.
AFTER_A_RUN = {
    "Lumisk parameter shift": (lambda four: Lumisk(four, 2, "cpu", 2), None),
    "Lumisk finite differences": (lambda four: Lumisk(four, 2, "cpu", 2, diff_method="finite_diff"), None),
    "LumiskV2": (lambda four: LumiskV2(four, 2), None),
    "LumiskV2 finite differences": (lambda four: LumiskV2(four, 2, diff_method="finite_diff"), None),
    "NoiseLumisk": (lambda four: NoiseLumisk(four, 2, "noise", 2, noise_set_config=lambda m, q: None), None),
    "LumiskMultiProcess": (lambda four: LumiskMultiProcess(four, 2, "cpu", 2), None),
    "VQCLayer": (lambda four: VQCLayer(_FourWrapper(four), 2, "cpu", 2), None),
    "QuantumVariableLayer": (lambda four: QuantumVariableLayer(OrderedDict(a=Parameter((2,))), 2), _four_candidates),
    "Treskle": (lambda four: Treskle(four, 2), None),
    "TreskleV2": (lambda four: TreskleV2(four, 2), None),
    "Vantrel": (lambda four: Vantrel(four, 2), None),
}


@pytest.mark.parametrize("name", list(AFTER_A_RUN))
def test_an_empty_batch_after_a_run_has_the_width_of_the_last_results(name):
    _, shape, input_grad, before, _ = CASES[name]
    make, call = AFTER_A_RUN[name]
    four = _FourObject()
    four.stopped = True
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no 0/0 on the way
        layer = make(four)
        forward = call(four) if call else (lambda layer, x: layer(x))
        assert forward(layer, QTensor(np.zeros(shape))).shape == before  # before any run
        four.stopped = False
        rows = np.random.default_rng(4).uniform(-1, 1, size=(3,) + shape[1:])
        full = forward(layer, QTensor(rows))
        assert full.shape == [3, 4]
        four.stopped, runs = True, four.runs
        x = QTensor(np.zeros(shape), requires_grad=input_grad)
        empty = forward(layer, x)
        assert empty.shape == [0, 4] and empty.requires_grad
        joined = T.concatenate([full, empty], 0)
        np.testing.assert_array_equal(joined.to_numpy(), full.to_numpy())
        empty.backward()
    assert four.runs == runs
    for w in layer.parameters():
        np.testing.assert_array_equal(w.grad.to_numpy(), np.zeros(w.shape))
    if input_grad:
        assert x.grad.shape == list(shape)
