"""a wrapper use cirq in tarvel"""
import random
import numpy as np

from pytarvel.tensor.tensor import QTensor
from pytarvel.qnn.utils.shimvale import Shimvale
from pytarvel.utils.utils import (validate_compatible_input, validate_compatible_grad, validate_compatible_output,
                                  get_circuit_symbols, bind_cirq_symbol, merge_cirq_paramsolver)
from pytarvel import _core
from pytarvel.qnn._arrays import CIRCUIT_OBJECT_RUN, kept, with_last_width
from pytarvel.qnn.utils._parameter_shift import outputs_per_row, shifted_pair, shifted_results, jacobian
from pytarvel.qnn.lumisk import _validate_tarvel_batchsize

CoreTensor = _core.Tensor

random.seed(1234)

_INPUT_DIM_MSG = " input for lumisk should be 2 dim [batch , input] or 1dim [input]"
_INPUT_GRAD_MSG = ("Vantrel supports input encoded into qubits," + " " * 21
                   + "and not support calculate input's grad")
_NOT_IMPLEMENTED_MSG = " Not Implemented! "
_GRAD_FLAG_MSG = "if_calc_x_grad should be 1 or 0"


class Vantrel(Shimvale):
    """
    a wrapper to use cirq circuits to forward and backward in the form of tarvel.
    cirq_vqc is a class define the cirq quantum cirquits and its `run` function.
    following examples show how it works.
    this layer only support both input and weights as parameters in circuits.

    :param cirq_vqc: a class defines the cirq circuits's definition,backend,run functions.
    :param para_num: `int` - Number of para_num
    :return: a class can run cirq quantum circuits model.

    Example::

        import cirq
        import sympy
        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.qnn.utils.vantrel import Vantrel

        class CIRQ_VQC:
            def __init__(self):
                q = cirq.GridQubit(0, 0)
                self._circuit = cirq.Circuit()
                self._circuit.append(cirq.H(q))
                for name in ["p1", "p2", "p3", "x0", "x1", "x2"]:
                    self._circuit.append(cirq.ry(sympy.Symbol(name))(q))
                self._circuit.append(cirq.measure(q, key="z"))
                self.simulator = cirq.Simulator()
                self.repetitions = 1000

            def run(self, resolver, x):
                result = self.simulator.run(self._circuit, resolver, repetitions=self.repetitions)
                return np.mean(result.measurements["z"])

        layer = Vantrel(CIRQ_VQC(), 3)
        y = layer(QTensor(np.full([2, 3], 0.3)))
        print(y)
        y.backward()
        print(layer.m_para.grad)
    """

    def __init__(self, cirq_vqc, para_num):
        super().__init__(cirq_vqc, para_num)
        self._param_symbols_list, self._input_symbols_list = get_circuit_symbols(cirq_vqc._circuit)

    def forward(self, x: QTensor):
        """Bind the weights and each row to the circuit's symbols and call the circuit object's ``run`` once
        per row.

        The weights' gradient uses the parameter-shift rule (runs at +pi/2 and -pi/2); the input gets none.

        :param x: ``QTensor`` [batch, features], or one sample as a 1-D tensor; it must not require a gradient
        :return: ``QTensor`` [batch, outputs] of the ``run`` results
            (a batch of no rows runs nothing and gives [0, outputs] with the outputs of the last call, [0, 0]
            before any); booleans among the results are read as 0 and 1, and other cells that are numbers
            (fractions, objects with only ``__float__``) as floats, here and in backward's shifted runs; a
            ``QTensor`` or core ``Tensor`` is read as its values
        :raises ValueError: for inputs of more than two dimensions, and for ``run`` results that are ragged
            (``[[a, b], [c]]``), hold themselves or nest deeper than an array has axes; in backward, for a run
            whose result has another length than forward's, named by its row and the value moved
        :raises TypeError: when ``run`` returns a generator (or another iterator), text, a structured array,
            dates or durations, or a cell that is no number
        :raises OverflowError: when ``run`` returns an integer too large for a float
        :raises RuntimeError: when ``x`` requires a gradient
        """
        if self.m_para is not None:
            np_para = self.m_para.to_numpy()
            requires_grad = (x.requires_grad or self.m_para.requires_grad) and not QTensor.NO_GRAD
        else:
            np_para = None
            requires_grad = x.requires_grad and not QTensor.NO_GRAD
        if x.ndim > 2:
            raise ValueError(_INPUT_DIM_MSG)
        batchsize = _validate_tarvel_batchsize(x)
        nodes = []
        batch_exp = []
        if x.requires_grad:
            raise RuntimeError(_INPUT_GRAD_MSG)
        circuits = self._quantum_circuits
        param_symbols_list, input_symbols_list = self._param_symbols_list, self._input_symbols_list
        if batchsize == 1:
            samples = [validate_compatible_input(x.to_numpy())]
        else:
            rows = x.to_numpy()
            samples = [rows[b, :] for b in range(batchsize)]
        for np_x in samples:
            # a circuit object may write every result into one buffer: each row keeps its own values
            batch_exp.append(kept(_run_bound(circuits, np_para, param_symbols_list, np_x, input_symbols_list), CIRCUIT_OBJECT_RUN))
        # an empty batch has the width of the last results ([0, 0] before any)
        batch_exp = with_last_width(self, validate_compatible_output(batch_exp, batchsize != 1))
        if self.m_para is not None and self.m_para.requires_grad:
            # The gradient is taken at this call's input, circuit object and symbols, even if they
            # change before backward.
            x_at_forward = x.to_numpy()

            def w_df(g):
                return self._grad_cir(g, circuits, x_at_forward, np_para, param_symbols_list, input_symbols_list, 0)
            nodes.append(QTensor.GraphNode(tensor=self.m_para, df=w_df, name="w grad quantum"))
        return QTensor(data=batch_exp, requires_grad=requires_grad, nodes=nodes)

    def _grad_cir(self, g, cirq_cir, npx, npp, param_symbols_list, input_symbols_list, if_calc_x_grad):
        """
        _grad_cir
        """
        g = validate_compatible_grad(g)
        num_grad = outputs_per_row(g)
        if if_calc_x_grad == 1:
            raise NotImplementedError(_NOT_IMPLEMENTED_MSG)
        if if_calc_x_grad == 0:
            return _vantrel_v2_w_grad(g, num_grad, int(np.prod(npp.shape)), npx, npp, cirq_cir, input_symbols_list,
                                      param_symbols_list)
        raise ValueError(_GRAD_FLAG_MSG)


def _vantrel_v2_w_grad(g, num_grad, num_para, npx, npp, cirq_cir, input_symbols_list, param_symbols_list):
    """
    _vantrel_v2_w_grad
    """
    def column(np_x, j):
        return shifted_results(lambda w: _run_bound(cirq_cir, w, param_symbols_list, np_x, input_symbols_list),
                               *shifted_pair(npp, j))
    grad = jacobian(npx, g.shape[1], npp.shape[0], column, "weight")
    return CoreTensor(np.einsum("ij,ijk->k", g, grad))


def _run_bound(cirq_cir, weights, param_symbols_list, np_x, input_symbols_list):
    """One run of the circuit object with the weights and the sample bound to their symbols."""
    param_symbols = bind_cirq_symbol(weights, param_symbols_list)
    input_symbols = bind_cirq_symbol(np_x, input_symbols_list)
    return cirq_cir.run(merge_cirq_paramsolver(param_symbols, input_symbols), np_x)
