"""The circuit linear layer `Rhombel`: input rows enter a fixed circuit as RY angles and come out as
Pauli-Z expectations, with the exact input gradient from shifted evaluations."""
import functools
import os  # noqa: F401
import numpy as np
import pylattira.pyLattira as vbx
from pylattira import *  # noqa: F401,F403  (PauliExpr is used bare)
from pytarvel.tensor import tensor
from pytarvel.tensor.tensor import QTensor
from pytarvel.nn.module import Module
from pytarvel.nn._argcheck import _check_text_or_none
from pytarvel.qnn import _arrays
from pytarvel import _core

CoreTensor = _core.Tensor

_FEATURES_MSG = "Input feature dim and input channels not same."


class Rhombel(Module):
    """A quantum linear module whose inputs are of shape (input_channels, output_channels).

    :param input_channels: `int` - number of input channels
    :param output_channels: `int` - number of output channels
    :param machine: `str` - cpu simulation
    :return: a quantum linear layer

    exmaple::

        params = [[0.37454012, 0.95071431, 0.73199394, 0.59865848, 0.15601864, 0.15599452],
                  [1.37454012, 0.95071431, 0.73199394, 0.59865848, 0.15601864, 0.15599452],
                  [1.37454012, 1.95071431, 0.73199394, 0.59865848, 0.15601864, 0.15599452],
                  [1.37454012, 1.95071431, 1.73199394, 1.59865848, 0.15601864, 0.15599452]]
        input = QTensor(params, requires_grad=True)
        m = Rhombel(6, 2)
        output = m(input)
        output.backward()
    """

    def __init__(self, input_channels, output_channels, machine: str = "cpu"):
        _check_text_or_none(machine, "machine")
        super().__init__()
        if machine != "cpu" and machine != "CPU":
            raise ValueError("machine only tested on cpu simulation")
        # output k reads qubit k, and the CNOT after input i targets qubit i + output_channels
        # (mod input_channels): both need 1 <= output_channels < input_channels
        if not 1 <= output_channels < input_channels:
            raise ValueError("output_channels must lie in [1, input_channels), got output_channels=%s"
                             " with input_channels=%s" % (output_channels, input_channels))
        self.machine = vbx.CpuEngine()
        self.machine.boot_engine()
        self.input_channel = input_channels
        self.quantum_number = input_channels
        self.out_dim = output_channels
        self.qlist = self.machine.take_qubits(input_channels)
        self.history_expectation = []

    def __del__(self):
        machine = self.__dict__.get("machine")  # absent when the constructor refused its arguments
        if machine is not None:
            machine.release_engine()

    def forward(self, x: tensor.QTensor):
        """Run the circuit once per row of ``x``: X and H on every qubit, then for value i an RY by that value
        on qubit i mod n and a CNOT to qubit (i + output_channels) mod n.

        The layer has no trainable weights; ``x`` gets its exact gradient (each value is one RY angle).

        :param x: ``QTensor`` [rows, input_channels]
        :return: ``QTensor`` [rows, output_channels]: the expectation of Z_k for k = 0 .. output_channels - 1
        :raises ValueError: when the rows do not have ``input_channels`` values
        """
        self.history_expectation = _q_linear(x.data, self.quantum_number, self.qlist, self.machine,
                                             self.out_dim)
        # rows of no batch still have the output's width
        data = self.history_expectation or np.zeros((0, self.out_dim))
        requires_grad = x.requires_grad and not QTensor.NO_GRAD
        nodes = []
        if x.requires_grad:
            x_now = x.data.clone()  # the gradient belongs to this pass's input

            def input_grad(g):
                return _q_linear_grad(g, x_now, self.quantum_number, self.qlist, self.machine,
                                      self.out_dim, data)

            nodes.append(QTensor.GraphNode(tensor=x, df=input_grad))
        return QTensor(data=data, requires_grad=requires_grad, nodes=nodes)


def rhombel_circuit(inputs, qnum, qlist, machine, out_dim):
    """rhombel_circuit"""
    circuit = vbx.LtCircuit()
    insert = circuit.insert
    for q in range(qnum):
        insert(vbx.X(qlist[q]))
    for q in range(qnum):
        insert(vbx.H(qlist[q]))
    for i, value in enumerate(inputs):
        control = qlist[i % qnum]
        insert(vbx.RY(control, value))
        insert(vbx.CNOT(control, qlist[(i + out_dim) % qnum]))
    program = vbx.LtProgram()
    program.insert(circuit)
    return [machine.observe_mean(program, _z_term(k), qlist) for k in range(out_dim)]


@functools.lru_cache(maxsize=None)
def _z_term(k):
    # the Hamiltonian Z_k as a term list; the same list serves every row (it is only read)
    return PauliExpr("Z" + str(k), 1).toTermList(True)  # noqa: F405


def _checked_batch(inputs, qnum):
    """The batch as a 2-D array whose rows hold `qnum` values."""
    a = np.array(inputs)
    rows, features = a.shape
    if features != qnum:
        raise ValueError(_FEATURES_MSG)
    return a


def _q_linear(inputs, qnum, qlist, machine, out_dim):
    """_q_linear"""
    a = _checked_batch(inputs, qnum)
    return [rhombel_circuit(a[r], qnum, qlist, machine, out_dim) for r in range(a.shape[0])]


def _q_linear_grad(g, inputs, qnum, qlist, machine, out_dim, history_expectation, delta=1e-4):
    """_q_linear_grad

    dL/dx[j, i] = sum_k g[j, k] dE_k/dx[j, i]. Every value is the angle of one RY gate, so each expectation is
    A + B cos(x) + C sin(x) in it and E(x + delta) - E(x - delta) is exactly 2 sin(delta) dE/dx: the result
    is the true derivative for any step. The base results (`history_expectation`) are not needed."""
    a = _checked_batch(inputs, qnum)
    rows = a.shape[0]
    G = np.broadcast_to(np.array(g, dtype=np.float64), (rows, out_dim))
    grad = np.zeros(a.shape)  # float64 whatever the input's type
    scale = 2.0 * np.sin(delta)
    for j in range(rows):
        for i in range(qnum):
            plus, minus = _arrays.shifted_pair(a[j], i, delta)
            diff = np.subtract(rhombel_circuit(plus, qnum, qlist, machine, out_dim),
                               rhombel_circuit(minus, qnum, qlist, machine, out_dim))
            grad[j, i] = np.dot(G[j], diff) / scale
    return CoreTensor(grad)


if __name__ == "__main__":
    params = [[0.37454012, 0.95071431, 0.73199394, 0.59865848, 0.15601864, 0.15599452],
              [1.37454012, 0.95071431, 0.73199394, 0.59865848, 0.15601864, 0.15599452],
              [1.37454012, 1.95071431, 0.73199394, 0.59865848, 0.15601864, 0.15599452],
              [1.37454012, 1.95071431, 1.73199394, 1.59865848, 0.15601864, 0.15599452]]
    m = Rhombel(6, 2)
    input = QTensor(params, requires_grad=True)
    output = m(input)
    print(output)
    output.backward()
    print("#############################")
    print(input.grad)
