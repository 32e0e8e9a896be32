"""What the layers that run a user's circuit take from it: a circuit that returns a generator (or another iterator)
is told so by name, whatever the layer, instead of failing later on an array of one object."""
import re
import warnings
from collections import OrderedDict

import numpy as np
import pytest

from pytarvel.nn import Parameter
from pytarvel.qnn.lumisk import (Lumisk, LumiskMultiProcess, LumiskV2, NoiseLumisk, QuantumVariableLayer,
                                 VQC_wrapper, VQCLayer)
from pytarvel.qnn.utils.treskle import Treskle, TreskleV2
from pytarvel.qnn.utils.vantrel import Vantrel
from pytarvel.tensor import QTensor

import qnn_circuits as qc

# layers whose machine is released by the deleter at the end of the module
pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")

FUNCTION_MSG = ("the circuit function returned a generator; it should return a number, a list or an array of "
                "numbers (wrap it in list(...))")
RUN_MSG = FUNCTION_MSG.replace("the circuit function", "the circuit object's run")


class _GeneratorWrapper(VQC_wrapper):
    def run(self, vqc, input, machine, qlists, clists):
        return qc.generator_of_values(input, [0.1, 0.2])


class _GeneratorObject:
    """A circuit object for the adapters, with the symbols Vantrel reads."""

    class _circuit:
        @staticmethod
        def _parameter_names_():
            return {"p1", "p2", "x0", "x1"}

    @staticmethod
    def run(resolver=None, sample=None, *, x=None, w=None):
        return qc.generator_of_values(sample if x is None else x, [0.0, 0.0])


def _candidates(layer, x):
    return layer(x, {"a": 1}, None, lambda c, k, para, *rest: (qc.generator_of_values([0.3, 0.7], para["a"]), None))


# name: (the layer, its call when it is not layer(x), the message)
LAYERS = {
    "Lumisk": (lambda: Lumisk(qc.generator_of_values, 2, "cpu", 2), None, FUNCTION_MSG),
    "LumiskV2": (lambda: LumiskV2(qc.generator_of_values, 2), None, FUNCTION_MSG),
    "NoiseLumisk": (lambda: NoiseLumisk(qc.generator_of_values, 2, "noise", 2, noise_set_config=lambda m, q: None),
                    None, FUNCTION_MSG),
    "LumiskMultiProcess": (lambda: LumiskMultiProcess(qc.generator_of_values, 2, "cpu", 2), None, FUNCTION_MSG),
    "VQCLayer": (lambda: VQCLayer(_GeneratorWrapper(), 2, "cpu", 2), None, FUNCTION_MSG),
    "QuantumVariableLayer": (lambda: QuantumVariableLayer(OrderedDict(a=Parameter((2,))), 2), _candidates,
                             FUNCTION_MSG),
    "Treskle": (lambda: Treskle(_GeneratorObject(), 2), None, RUN_MSG),
    "TreskleV2": (lambda: TreskleV2(_GeneratorObject(), 2), None, RUN_MSG),
    "Vantrel": (lambda: Vantrel(_GeneratorObject(), 2), None, RUN_MSG),
}


@pytest.mark.parametrize("rows", [3, 1])
@pytest.mark.parametrize("name", list(LAYERS))
def test_a_circuit_returning_a_generator_is_told_so(name, rows):
    make, call, message = LAYERS[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        layer = make()
    x = QTensor(np.full((rows, 2), 0.4))
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call(layer, x) if call else layer(x)


@pytest.mark.parametrize("returned, kind", [
    (lambda v: map(float, v), "an iterator (map)"),
    (lambda v: iter(v), "an iterator (list_iterator)"),
    (lambda v: zip(v), "an iterator (zip)"),
])
def test_other_iterators_are_named_and_tuples_still_taken(returned, kind):
    with pytest.raises(TypeError, match=re.escape("the circuit function returned %s;" % kind)):
        LumiskV2(lambda x, w: returned(qc.FourValues.values(x, w)), 2)(QTensor(np.full((2, 2), 0.4)))
    layer = LumiskV2(lambda x, w: tuple(qc.FourValues.values(x, w)), 2)
    y = layer(QTensor(np.full((2, 2), 0.4)))
    np.testing.assert_array_equal(y.to_numpy(), [qc.FourValues.values([0.4, 0.4], layer.m_para.to_numpy())] * 2)
