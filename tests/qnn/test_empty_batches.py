"""Every circuit layer on a batch of no rows: outputs keep their shapes, backward runs no circuit and gives
zero weight gradients and an input gradient of the input's shape."""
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
