"""
a wrapper use qiskit in tarvel
"""
import random
import numpy as np

from pytarvel.tensor.tensor import QTensor
from pytarvel.utils.utils import validate_compatible_input, validate_compatible_grad, validate_compatible_output
from pytarvel.qnn.utils.shimvale import Shimvale
from pytarvel import _core
from pytarvel.qnn._arrays import CIRCUIT_OBJECT_RUN, kept, with_last_width
from pytarvel.qnn.utils._parameter_shift import outputs_per_row, shifted_pair, shifted_results, jacobian

CoreTensor = _core.Tensor

random.seed(1234)

_INPUT_DIM_MSG = " input for lumisk should be 2 dim [batch , input]"
_GRAD_FLAG_MSG = "if_calc_x_grad should be 1 or 0"


class Treskle(Shimvale):
    """
    a wrapper to use qiskit circuits to forward and backward in the form of tarvel.
    qiskit_circuits is a class define the qiskit QuantumCircuits and its run function.
    following examples show how it works.

    :param qiskit_circuits: a class defines the qiskit circuits's definition,backend,run functions.
    :param para_num: `int` - Number of para_num
    :return: a class can run qiskit model

    Example::

        import qiskit
        from qiskit import Aer
        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.qnn.utils.treskle import Treskle

        class QISKIT_VQC:
            def __init__(self, n_qubits, backend, shots):
                self._circuit = qiskit.QuantumCircuit(n_qubits)
                all_qubits = [i for i in range(n_qubits)]
                self.theta = [qiskit.circuit.Parameter("theta%d" % (k + 1)) for k in range(4)]
                self.input = [qiskit.circuit.Parameter("input%d" % (k + 1)) for k in range(4)]
                self._circuit.h(all_qubits)
                self._circuit.barrier()
                for k in range(4):
                    self._circuit.rz(self.input[k], k)
                for t in self.theta:
                    self._circuit.ry(t, all_qubits)
                self._circuit.measure_all()
                self.backend = backend
                self.shots = shots
                self.n_qubits = n_qubits

            def run(self, x, w):
                binds = {self.input[k]: x[k] for k in range(4)}
                binds.update({self.theta[k]: w[k] for k in range(4)})
                job = qiskit.execute(self._circuit.assign_parameters(binds), self.backend,
                                     shots=self.shots)
                counts = job.result().get_counts()
                probs = np.zeros(2 ** self.n_qubits)
                for bits, count in counts.items():
                    probs[int(bits, 2)] = count / self.shots
                return probs

        circuit = QISKIT_VQC(4, Aer.get_backend("aer_simulator"), 100)
        layer = Treskle(circuit, 4)
        x = QTensor(np.ones([2, 4]), requires_grad=True)
        y = layer(x)
        y.backward()
    """

    def __init__(self, qiskit_circuits, para_num):
        super().__init__(qiskit_circuits, para_num)

    def forward(self, x: QTensor):
        """Call ``qiskit_circuits.run(x=row, w=weights)`` once per row (``run(x=row)`` without weights).

        Gradients for the input and the weights use the parameter-shift rule: half the difference of the
        runs with one value moved by +pi/2 and by -pi/2.

        :param x: ``QTensor`` [batch, features], or one sample as a 1-D tensor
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
        """
        return _treskle_forward(self, x)

    def _grad_cir(self, g, qiskit_cir, npx, npp, if_calc_x_grad):
        return _grad_cir_with(g, qiskit_cir, npx, npp, if_calc_x_grad, _treskle_x_grad, _treskle_w_grad)


def _treskle_w_grad(g, num_grad, num_para, npx, npp, qiskit_cir):
    return _weight_gradient(g, num_grad, num_para, npx, npp, qiskit_cir)


def _treskle_x_grad(g, num_grad, npx, npp, qiskit_cir):
    return _input_gradient(g, num_grad, npx, npp, qiskit_cir)


class TreskleV2(Shimvale):
    """
        a wrapper to use qiskit circuits to forward and backward in the form of tarvel.
        qiskit_circuits is a class define the qiskit QuantumCircuits and its run function.
        following examples show how it works.

    :param qiskit_circuits: a class defines the qiskit circuits's definition,
        backend,run functions.
    :param para_num: `int` - Number of para_num
    :return a module can run qiskit circuits

    Example::

        import numpy as np
        import qiskit
        from qiskit import Aer
        from qiskit.quantum_info import Statevector, Pauli
        from pytarvel.nn.module import Module
        from pytarvel.tensor import QTensor
        from pytarvel.qnn.utils.treskle import TreskleV2

        class QISKIT_VQC:
            def __init__(self, n_qubits, backend):
                self.n_qubits = n_qubits
                self.backend = backend

            def run(self, **kwargs):
                x = np.asarray(kwargs["x"], dtype=np.float64)
                w = np.asarray(kwargs["w"], dtype=np.float64)
                cir = qiskit.QuantumCircuit(self.n_qubits)
                cir.initialize(x / np.linalg.norm(x), range(self.n_qubits))
                w = w.reshape([4, 6])
                for i in range(self.n_qubits):
                    cir.rz(w[i, 0], i)
                    cir.ry(w[i, 1], i)
                    cir.rz(w[i, 2], i)
                for d in range(3, 6):
                    for i in range(self.n_qubits):
                        cir.cx(i, (i + 1) % self.n_qubits)
                    for i in range(self.n_qubits):
                        cir.ry(w[i, d], i)
                state = Statevector(cir)
                return state.expectation_value(Pauli("IIIZ")).real

        class Model(Module):
            def __init__(self):
                super().__init__()
                circuit = QISKIT_VQC(4, Aer.get_backend("statevector_simulator"))
                self.qlayer = TreskleV2(circuit, 24)

            def forward(self, x):
                return self.qlayer(x) * 0.5 + 0.5

        model = Model()
        y = model(QTensor(np.random.rand(8, 16)))
    """

    def __init__(self, qiskit_circuits, para_num):
        super().__init__(qiskit_circuits, para_num)

    def forward(self, x: QTensor):
        """Call ``qiskit_circuits.run(x=row, w=weights)`` once per row (``run(x=row)`` without weights).

        Gradients for the input and the weights use the parameter-shift rule: half the difference of the
        runs with one value moved by +pi/2 and by -pi/2.

        :param x: ``QTensor`` [batch, features], or one sample as a 1-D tensor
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
        """
        return _treskle_forward(self, x)

    def _grad_cir(self, g, qiskit_cir, npx, npp, if_calc_x_grad):
        return _grad_cir_with(g, qiskit_cir, npx, npp, if_calc_x_grad,
                              _treskle_v2_x_grad_fun, _treskle_v2_w_grad_fun)


def _treskle_v2_x_grad_fun(g, num_grad, npx, npp, qiskit_cir):
    return _input_gradient(g, num_grad, npx, npp, qiskit_cir)


def _treskle_v2_w_grad_fun(g, num_grad, num_para, npx, npp, qiskit_cir):
    return _weight_gradient(g, num_grad, num_para, npx, npp, qiskit_cir)


def _helper_function_w_grad_v2(np_x, npp, qiskit_cir, j):
    """The runs of column j of the weight Jacobian of the row ``np_x``: weight j moved by +pi/2 and by -pi/2."""
    return shifted_results(lambda w: qiskit_cir.run(x=np_x, w=w), *shifted_pair(npp, j))


def _helper_function_x_grad_v2(np_x, npp, qiskit_cir, j):
    """The runs of column j of the input Jacobian of the row ``np_x``, feature j moved by +pi/2 and by -pi/2."""
    return shifted_results(lambda x: _treskle_run(qiskit_cir, x, npp), *shifted_pair(np_x, j))


def _treskle_run(_quantum_circuits, np_x, np_para):
    if np_para is None:
        return _quantum_circuits.run(x=np_x)
    return _quantum_circuits.run(x=np_x, w=np_para)


def _validate_tarvel_batchsize(x):
    if x.ndim == 1:
        return 1
    return x.shape[0]


# ---------------------------------------------------------------------------------------------
# shared by both layer classes


def _treskle_forward(layer, x):
    if layer.m_para is None:
        np_para = None
        requires_grad = x.requires_grad and not QTensor.NO_GRAD
    else:
        np_para = layer.m_para.to_numpy()
        requires_grad = (x.requires_grad or layer.m_para.requires_grad) and not QTensor.NO_GRAD
    if x.ndim > 2:
        raise ValueError(_INPUT_DIM_MSG)
    batchsize = _validate_tarvel_batchsize(x)
    nodes = []
    batch_exp = []
    circuits = layer._quantum_circuits
    needs_w_node = layer.m_para is not None and layer.m_para.requires_grad
    # The gradients are taken at this call's input, even if x changes in place before backward.
    x_at_forward = x.to_numpy() if (x.requires_grad or needs_w_node) else None
    if x.requires_grad:
        def x_df(g):
            return layer._grad_cir(g, circuits, x_at_forward, np_para, 1)
        nodes.append(QTensor.GraphNode(tensor=x, df=x_df, name="x grad quantum"))
    if batchsize == 1:
        sample = validate_compatible_input(x.to_numpy())
        batch_exp.append(kept(_treskle_run(circuits, sample, np_para), CIRCUIT_OBJECT_RUN))
        batch_exp = validate_compatible_output(batch_exp, False)
    else:
        rows = x.to_numpy()
        for b in range(batchsize):
            # a circuit object may write every result into one buffer: each row keeps its own values
            batch_exp.append(kept(_treskle_run(circuits, rows[b], np_para), CIRCUIT_OBJECT_RUN))
        batch_exp = validate_compatible_output(batch_exp, True)
    # an empty batch has the width of the last results ([0, 0] before any)
    batch_exp = with_last_width(layer, batch_exp)
    if needs_w_node:
        def w_df(g):
            return layer._grad_cir(g, circuits, x_at_forward, np_para, 0)
        nodes.append(QTensor.GraphNode(tensor=layer.m_para, df=w_df, name="w grad quantum"))
    return QTensor(data=batch_exp, requires_grad=requires_grad, nodes=nodes)


def _grad_cir_with(g, qiskit_cir, npx, npp, if_calc_x_grad, x_grad_fun, w_grad_fun):
    g = validate_compatible_grad(g)
    num_grad = outputs_per_row(g)
    if if_calc_x_grad == 1:
        return x_grad_fun(g, num_grad, npx, npp, qiskit_cir)
    if if_calc_x_grad == 0:
        return w_grad_fun(g, num_grad, int(np.prod(npp.shape)), npx, npp, qiskit_cir)
    raise ValueError(_GRAD_FLAG_MSG)


def _weight_gradient(g, num_grad, num_para, npx, npp, qiskit_cir):
    def column(np_x, j):
        return _helper_function_w_grad_v2(np_x, npp, qiskit_cir, j)
    grad_param = jacobian(npx, g.shape[1], npp.shape[0], column, "weight")
    return CoreTensor(np.einsum("ij,ijk->k", g, grad_param))


def _input_gradient(g, num_grad, npx, npp, qiskit_cir):
    def column(np_x, j):
        return _helper_function_x_grad_v2(np_x, npp, qiskit_cir, j)
    grad_x = jacobian(npx, num_grad, npx.shape[-1], column, "input")
    grad = np.einsum("ij,ijk->ik", g, grad_x)
    if npx.ndim == 1:
        grad = grad.reshape(np.size(grad))
    return CoreTensor(grad)
