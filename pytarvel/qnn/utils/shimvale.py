"""shimvale
"""
import random
import warnings

from pytarvel.nn.parameter import Parameter
from pytarvel.tensor.tensor import QTensor
from pytarvel.utils.initializer import ones, quantum_uniform
from pytarvel.nn.module import Module

random.seed(1234)

_NO_RUN_MSG = ("circuits should define a quantum circuit from other framework,"
               + " " * 20 + "and it should have a function define circuit's calcualtion simulation.")
_NEGATIVE_PARA_MSG = "para_num should >=0"
_NO_WEIGHTS_MSG = "this circuits has no trainable parameters , Tarvel only changes the input."


class Shimvale(Module):
    """An abstract wrapper through which quantum circuits of other frameworks (such as Qiskit's
    ``qiskit.QuantumCircuit`` or Cirq's ``cirq.Circuit``) run forward and backward as layers of
    tarvel. The circuits' forward and backward are defined in ``forward()`` and ``backward()`` of the
    subclasses; ``Treskle`` is the implementation for Qiskit.

    :param circuits: the user's circuit object, with a callable ``run``
    :param para_num: `int` - number of trainable circuit parameters (at least 0)
    """

    def __init__(self, circuits, para_num):
        super().__init__()
        self._quantum_circuits = circuits
        try:
            self._quantum_circuits.run
        except Exception:
            raise ValueError(_NO_RUN_MSG)
        if not callable(self._quantum_circuits.run):
            raise ValueError(_NO_RUN_MSG)
        if para_num == 0:
            self.m_para = None
            warnings.warn(_NO_WEIGHTS_MSG)
        elif para_num < 0:
            raise ValueError(_NEGATIVE_PARA_MSG)
        else:
            self.m_para = Parameter((para_num,), initializer=ones)
            self.m_para.data = quantum_uniform((para_num,))
        self.para_num = para_num

    def forward(self, x: QTensor):
        """Run the wrapped circuit object on ``x``; each adapter class defines it.

        :raises NotImplementedError: always, on the base class
        """
        raise NotImplementedError
