"""
quantum data reuploading
"""
import numpy as np
import pylattira as vbx
from pytarvel.tensor.tensor import QTensor
from pytarvel.nn.parameter import Parameter
from pytarvel.nn.module import Module
from pytarvel import _core
from pytarvel.qnn._finite_diff import check_step, row_probs, shifted_row_sum, weight_grad

CoreTensor = _core.Tensor

# the circuit reads these input values of a row, whatever its length
_READ_INPUTS = 3
# the circuit's re-uploading layers, each with three angles
_LAYERS = 3


class RowsTooShortError(ValueError, IndexError):
    """``vmodel.forward``: input rows with fewer values than the circuit reads. A ``ValueError`` of the argument,
    and the ``IndexError`` that building the circuit of such a row gave."""


def _check_row_width(shape):
    values_per_row = int(np.prod(shape[1:]))
    if values_per_row < _READ_INPUTS:
        raise RowsTooShortError("vmodel needs at least %d values per row of x, the inputs its circuit reads (x of "
                                "shape [batch, %d or more]); got x of shape %s"
                                % (_READ_INPUTS, _READ_INPUTS, list(shape)))


class vmodel(Module):
    """vmodel"""

    def __init__(self, shape, num_layers=3, q_delta=1e-4):
        super().__init__()
        if num_layers != _LAYERS:
            # the circuit has three layers: fewer angles fail in it, more would never reach it
            raise ValueError("num_layers must be %d, the layers of the re-uploading circuit, got %r"
                             % (_LAYERS, num_layers))
        self.delta = check_step(q_delta, "q_delta")
        self.num_layers = num_layers
        self.machine = vbx.CpuEngine()
        self.machine.boot_engine()
        self.n_qubits = self.machine.take_qubits(1)
        self.params = Parameter(num_layers * 3)
        self.last = []

    def forward(self, x):
        """Run the single-qubit re-uploading circuit once per row of ``x``.

        The circuit applies three layers; each re-encodes the row's first three values as RZ, RY, RZ
        angles and then applies three trainable angles, so all nine weights are read: the constructor
        takes no ``num_layers`` but 3, as fewer layers would leave the circuit short of angles and more
        would add weights that never reach it. Further values of a row are not read. Gradients are
        one-sided finite differences with step ``q_delta``, for the weights (averaged over the rows) and
        for the first three values of each row.

        :param x: ``QTensor`` of shape [batch, 3 or more]
        :return: ``QTensor`` of shape [batch, 2]: the probabilities of reading 0 and 1
        :raises RowsTooShortError: (a ``ValueError`` and an ``IndexError``) when the rows of ``x`` hold fewer than
            three values; nothing is run then
        """
        _check_row_width(x.data.shape)
        last = []  # this pass's own: another thread's pass on this model replaces the attribute
        self.last = last
        nodes = []
        requires_grad = (x.requires_grad or self.params.requires_grad) and not QTensor.NO_GRAD
        batch = x.data.shape[0]
        out = np.zeros([batch, 2])
        for i in range(batch):
            row = x.data.select([str(i), ":"])
            prog = build_circult(self.params.data, row, self.n_qubits)
            p = row_probs(self.machine, prog, self.n_qubits)
            out[i] = p
            last.extend(p)
        # each node keeps the state of this pass: input, angles, probabilities and machine
        x_now, last_now = x.data.clone(), list(last)
        params_now = self.params.data.clone()
        delta, machine, qubits = self.delta, self.machine, self.n_qubits
        if x.requires_grad:
            def input_grad(g):
                return _input_grad(g, x_now, params_now, build_circult, delta, machine, qubits, last_now)

            nodes.append(QTensor.GraphNode(tensor=x, df=input_grad))
        if self.params.requires_grad:
            def params_grad(g):
                return get_grad(g, x_now, params_now, build_circult, delta, machine, qubits, last_now)

            nodes.append(QTensor.GraphNode(tensor=self.params, df=params_grad))
        return QTensor(data=out, requires_grad=requires_grad, nodes=nodes)


def get_grad(g: CoreTensor, x: CoreTensor, params: CoreTensor, forward_circult, delta, machine,
             nqubits, last):
    """Finite-difference gradient of the model's weights: each weight in turn is moved by ``delta``, the
    circuit is rerun for every row, and the change of each probability against ``last`` (the
    probabilities of the forward pass) is weighted by the arriving gradient ``g`` and averaged over the
    rows (a mean over the batch, not a sum).

    :param g: the gradient arriving at the output, shape [batch, 2]
    :param x: the input rows of the forward pass
    :param params: the weights of the forward pass
    :param forward_circult: the program builder, called as ``forward_circult(params, row, nqubits)``
    :param delta: the finite-difference step
    :param machine: the simulator that ran the forward pass
    :param nqubits: its qubit list
    :param last: the forward pass's probabilities, flattened row by row
    :return: ``CoreTensor`` with one value per weight
    """
    batch = x.shape[0]
    size = int(np.prod(params.shape))
    grad = np.zeros(size)
    rows = [x.select([str(i), ":"]) for i in range(batch)]

    def shifted():
        for k in range(size):
            w = np.array(params)
            w.reshape(-1)[k] += delta
            yield CoreTensor(w)

    weight_grad(g, rows, shifted(), forward_circult, delta, machine, nqubits, nqubits, last, grad)
    return CoreTensor(grad)


def _input_grad(g, x, params, forward_circult, delta, machine, nqubits, last):
    """One-sided difference gradient for the input values that the circuit reads (the first three
    of each row); the other values do not reach the circuit and get 0."""
    G = np.array(g)
    values = np.array(x)
    grad = np.zeros(values.shape)
    batch = values.shape[0]
    per_row = len(last) // batch if batch else 0
    for i in range(batch):
        row = values[i].reshape(-1)
        row_grad = grad[i].reshape(-1)
        offset = i * per_row
        for c in range(min(_READ_INPUTS, row.size)):
            moved = row.copy()
            moved[c] += delta
            p = row_probs(machine, forward_circult(params, CoreTensor(moved), nqubits), nqubits)
            row_grad[c] = shifted_row_sum(G[i], p, last, offset, delta)
    return CoreTensor(grad)


def qdrl_circuit(input, weights, qlist, clist, machine):
    """qdrl_circuit"""
    x = input.squeeze()
    w = weights.squeeze()
    prog = _reuploading_program(x, w, qlist[0])
    d = machine.probs_as_dict(prog, qlist, -1)
    return list(d.values())


def build_circult(param, x, n_qubits):
    """build_circult"""
    x = np.array(x).squeeze()
    w = np.array(param).squeeze()
    return _reuploading_program(x, w, n_qubits[0])


def _reuploading_program(x, w, q):
    # three layers, each re-encoding x[0..2] and applying its own three trainable angles
    circuit = vbx.LtCircuit()
    for k in range(_LAYERS):
        circuit.insert(vbx.RZ(q, x[0]))
        circuit.insert(vbx.RY(q, x[1]))
        circuit.insert(vbx.RZ(q, x[2]))
        circuit.insert(vbx.RZ(q, w[3 * k]))
        circuit.insert(vbx.RY(q, w[3 * k + 1]))
        circuit.insert(vbx.RZ(q, w[3 * k + 2]))
    program = vbx.LtProgram()
    program.insert(circuit)
    return program
