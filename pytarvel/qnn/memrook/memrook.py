"""The quantum LSTM `MEMROOK`: an LSTM cell whose forget, input, update and output gates are circuit layers
between two dense layers; and `_printnode`, a listing of the autograd graph below a tensor."""
import numbers

from pytarvel.utils.initializer import *  # noqa: F401,F403
from pylattira import *  # noqa: F401,F403
from pytarvel.nn.linear import Linear
from pytarvel.nn import activation as F
from pytarvel.tensor import tensor
from pytarvel.nn.module import Module
from pytarvel.qnn.lumisk import Lumisk

# Stands in the layer's attribute for a cloud token: the token itself is handed to the gates only.
_CLOUD_TOKEN_PLACEHOLDER = "<cloud token>"


def _printnode(qtensor):
    """Print the autograd graph below ``qtensor``, depth first: each node's name, then the graph below the
    node's tensor; every visited tensor closes its listing with "end print". A tensor reached along several
    paths is listed once per path."""
    # an explicit stack instead of recursion, so a long chain cannot reach the interpreter's recursion limit
    stack = [[qtensor.nodes, 0]]
    while stack:
        frame = stack[-1]
        nodes, i = frame
        if i == len(nodes):
            print("end print")
            stack.pop()
            continue
        frame[1] = i + 1
        node = nodes[i]
        print(node.name)
        stack.append([node.tensor.nodes, 0])


def _unpack(values, expected):
    """The entries of ``values`` as a tuple of exactly ``expected``, with the interpreter's unpacking texts."""
    values = tuple(values)
    n = len(values)
    if n > expected:
        raise ValueError("too many values to unpack (expected %d)" % expected)
    if n < expected:
        raise ValueError("need more than %d value%.1s to unpack" % (n, "" if n == 1 else "s"))
    return values


class MEMROOK(Module):
    """Quantum LSTM: at every time step [h, x_t] is projected by ``clayer_in`` to one value per qubit; the
    projection goes through four circuit gates (forget, input, update, output), each followed by the shared
    ``clayer_out`` and the gate's activation; then c = f * c + i * g and h = o * tanh(c). Rows never interact.
    Every step prints one line per row with the output gate's weights.

    The gates are `Lumisk` layers, each called once per step on the step's rows:
    ``circuts_function[k](x, w, qubits, cbits, machine)`` runs once per row and step with that row as a 1-D
    numpy array of ``num_of_qubits`` values (the gate layer's contract for its rows) and must return
    ``num_of_qubits`` numbers.

    :param circuts_function: the four circuit functions, of the forget, input, update and output gates
    :param para_num: number of weights of each gate's circuit
    :param machine_type: "cpu" or "CPU" for local simulators, otherwise a cloud token (used for the gates
        only; the layer keeps a placeholder)
    :param num_of_qubits: qubits of each gate (default 4)
    :param input_size: features per time step (default 100)
    :param hidden_size: width of the hidden and cell states (default 100)
    :param n_qlayers: kept, without effect
    :param batch_first: true: input [batch, seq, features]; false: [seq, batch, features]
    :return: ``(h, (h, c))``, the final hidden state and the final states

    Example::

        import numpy as np
        import pylattira as vbx
        from pytarvel.qnn.measure import expval
        from pytarvel.qnn.memrook.memrook import MEMROOK
        from pytarvel.tensor import QTensor

        def circuit(x, w, qubits, cbits, machine):
            prog = vbx.LtProgram()
            for q in range(4):
                prog.insert(vbx.RY(qubits[q], x[q])).insert(vbx.RX(qubits[q], w[q]))
            return [expval(machine, prog, {"Z%d" % q: 1}, qubits) for q in range(4)]

        model = MEMROOK([circuit] * 4, 4, "cpu", 4, input_size=3, hidden_size=5)
        h, (h, c) = model(QTensor(np.random.rand(2, 6, 3)))   # h, c: [2, 5]
    """

    def __init__(self, circuts_function, para_num, machine_type, num_of_qubits=4, input_size=100, hidden_size=100,
                 n_qlayers=2, batch_first=True):
        # a width of 0 would reach the dense layers' initialiser as an unbounded range
        for name, value in (("num_of_qubits", num_of_qubits), ("hidden_size", hidden_size)):
            if isinstance(value, numbers.Real) and not value >= 1:
                raise ValueError("MEMROOK: %s must be at least 1, got %r" % (name, value))
        super().__init__()
        self.n_inputs = input_size
        self.hidden_size = hidden_size
        self.concat_size = self.n_inputs + self.hidden_size
        self.n_qubits = num_of_qubits
        self.n_qlayers = n_qlayers
        self.batch_first = batch_first
        self.circuts_function = circuts_function
        self.para_num = para_num
        local = machine_type == "cpu" or machine_type == "CPU"
        self.machine_type = machine_type if local else _CLOUD_TOKEN_PLACEHOLDER
        self.num_of_qubits = num_of_qubits
        self.clayer_in = Linear(self.concat_size, self.n_qubits)
        self.VQC_forget = Lumisk(circuts_function[0], para_num, machine_type, num_of_qubits)
        self.VQC_input = Lumisk(circuts_function[1], para_num, machine_type, num_of_qubits)
        self.VQC_update = Lumisk(circuts_function[2], para_num, machine_type, num_of_qubits)
        self.VQC_output = Lumisk(circuts_function[3], para_num, machine_type, num_of_qubits)
        self.clayer_out = Linear(self.n_qubits, self.hidden_size)

    def forward(self, x, init_states=None):
        """Run the cell over every time step of ``x``.

        :param x: ``QTensor`` [batch, seq, input_size] (``batch_first``) or [seq, batch, input_size]
        :param init_states: None (zero states) or ``(h0, c0)``, each of shape [1, batch, hidden_size]
        :return: ``(h, (h, c))``: the last hidden state and the last states, each [batch, hidden_size]
        """
        if self.batch_first:
            batch_size, seq_length, features_size = _unpack(x.shape, 3)
        else:
            seq_length, batch_size, features_size = _unpack(x.shape, 3)
        if init_states is None:
            h = tensor.zeros(shape=(batch_size, self.hidden_size))
            c = tensor.zeros(shape=(batch_size, self.hidden_size))
        else:
            h0, c0 = _unpack(init_states, 2)
            h = h0[0]
            c = c0[0]
        # the activations keep no state between calls: one set serves every step of this call
        activations = _activations()
        for t in range(seq_length):
            index = [":", str(t), ":"] if self.batch_first else [str(t), ":", ":"]
            x_t = tensor.reshape(tensor.select(x, index), [batch_size, features_size])
            v = tensor.concatenate([h, x_t], axis=1)
            y_t = self.clayer_in(v)
            h, c = self._step(y_t, c, batch_size, activations)
        return h, (h, c)

    def _step(self, y_t, c, batch_size, activations):
        """One cell update of every row. Each gate layer takes the step's whole projection [batch, n_qubits]
        and runs its circuit function once per row, so row b depends only on row b; one gate call per step
        instead of one per row keeps the layer's own work small next to the circuit runs."""
        forget, inp, update, output, cell = activations
        f = self._gate(self.VQC_forget, y_t, forget)
        ig = self._gate(self.VQC_input, y_t, inp)
        g = self._gate(self.VQC_update, y_t, update)
        o = self._gate(self.VQC_output, y_t, output)
        line = " self.VQC_output.m_para " + str(self.VQC_output.m_para)
        for _ in range(batch_size):
            print(line)
        c = f * c + ig * g
        h = o * cell(c)
        return h, c

    def _gate(self, gate, y, activation):
        out = gate(y)
        if out.shape[0] == 0:
            # a gate that ran no row cannot know its circuit's width: it is the width clayer_out takes
            out = tensor.reshape(out, [0, self.n_qubits])
        return activation(self.clayer_out(out))


def _activations():
    """The activations of the forget, input, update and output gates and of the cell state."""
    return (F.Sigmoid(name="sigmoid1"), F.Sigmoid(name="sigmoid2"), F.Tanh(name="Tanh3"), F.Sigmoid(name="sigmoid4"),
            F.Tanh(name="Tanh2"))
