"""The four-qubit variational classifier `Qvc` and the circuits it runs."""
import numpy as np
import pylattira as vbx
from pylattira import *  # noqa: F401,F403  (Measure is used bare)
from pylattira.Visualization.circuit_draw import *  # noqa: F401,F403
from pytarvel.tensor import tensor
from pytarvel.nn.parameter import Parameter
from pytarvel.tensor.tensor import QTensor
from pytarvel.nn.module import Module
from pytarvel import _core
from pytarvel.qnn._finite_diff import check_step, row_probs, weight_grad

CoreTensor = _core.Tensor


def qvc_circuits_with_noise(input, weights, qlist, clist, qvm):
    """qvc_circuits_with_noise"""

    def get_cnot(nqubits):
        cir = vbx.LtCircuit()
        for i in range(len(nqubits) - 1):
            cir.insert(vbx.CNOT(nqubits[i], nqubits[i + 1]))
        cir.insert(vbx.CNOT(nqubits[len(nqubits) - 1], nqubits[0]))
        return cir

    def build_circult(weights, xx, nqubits):
        def Rot(weights_j, qubits):
            circult = vbx.LtCircuit()
            circult.insert(vbx.RZ(qubits, weights_j[0]))
            circult.insert(vbx.RY(qubits, weights_j[1]))
            circult.insert(vbx.RZ(qubits, weights_j[2]))
            return circult

        def basisstate():
            circult = vbx.LtCircuit()
            for i in range(len(nqubits)):
                if xx[i] == 1:
                    circult.insert(vbx.X(nqubits[i]))
            return circult

        circult = vbx.LtCircuit()
        circult.insert(basisstate())
        for i in range(weights.shape[0]):
            weights_i = weights[i, :, :]
            for j in range(len(nqubits)):
                circult.insert(Rot(weights_i[j], nqubits[j]))
            circult.insert(get_cnot(nqubits))
        circult.insert(vbx.Z(nqubits[0]))
        prog = vbx.LtProgram()
        prog.insert(circult)
        return prog

    weights = weights.reshape([2, 4, 3])
    prog = build_circult(weights, input, qlist)
    prog.insert(Measure(qlist[0], clist[0]))  # noqa: F405
    result = qvm.sample_counts(prog, clist, 1000)
    counts = np.array(list(result.values()))
    probabilities = counts / 1000
    return probabilities


class Qvc(Module):
    """QVC"""

    def __init__(self, shape, q_delta=0.01):
        super().__init__()
        self.weights = Parameter(shape)
        self.delta = check_step(q_delta, "q_delta")
        self.machine = vbx.CpuEngine()
        self.machine.boot_engine()
        self.n_qubits = self.machine.take_qubits(4)
        self.bias = Parameter([1])
        self.last = []

    def forward(self, x: QTensor):
        """Run the four-qubit classifier once per row of ``x``: the row's 0/1 values as a basis state, then
        per layer an RZ, RY, RZ rotation on every qubit with the weights [layer, qubit, 0..2] and a ring of
        CNOTs (CNOT(q0, q1), CNOT(q1, q2), CNOT(q2, q3), CNOT(q3, q0)), then Z on qubit 0.

        The weights get a one-sided finite-difference gradient (step ``q_delta``, averaged over the rows);
        the input and the bias get none.

        :param x: ``QTensor`` [batch, 4 or more] of 0/1 values (the first four are read)
        :return: ``QTensor`` [batch, 2]: the probabilities of reading qubit 0 as 0 and as 1
        """
        nodes = []
        del self.last[:]
        last = []  # this pass's own: another thread's pass on this model changes the attribute meanwhile
        requires_grad = (x.requires_grad or self.weights.requires_grad) and not QTensor.NO_GRAD
        batch = x.data.shape[0]
        out = np.zeros([batch, 2])
        for i in range(batch):
            # a one-element range keeps the row axis: the builder reads the row at [0, i]
            row = x.data.select([f"{i}:{i + 1}"])
            prog = build_circult(self.weights.data, row, self.n_qubits)
            p = row_probs(self.machine, prog, self.n_qubits[0])
            self.last.extend(p)
            last.extend(p)
            out[i] = p
        if self.weights.requires_grad:
            # the gradient belongs to this pass: its input, weights, probabilities and machine
            x_now, w_now, last_now = x.data.clone(), self.weights.data.clone(), last
            delta, machine, qubits = self.delta, self.machine, self.n_qubits

            def weights_grad(g):
                return _get_grad(g, x_now, w_now, build_circult, delta, machine, qubits, last_now)

            nodes.append(QTensor.GraphNode(tensor=self.weights, df=weights_grad))
        return QTensor(out, requires_grad, nodes)


def get_cnot(nqubits, /):
    """get_cnot"""
    cir = vbx.LtCircuit()
    for i in range(len(nqubits) - 1):
        cir.insert(vbx.CNOT(nqubits[i], nqubits[i + 1]))
    cir.insert(vbx.CNOT(nqubits[len(nqubits) - 1], nqubits[0]))
    return cir


def build_circult(weights: CoreTensor, xx, nqubits):
    """build_circult"""
    # One conversion of the whole weight tensor instead of a select and squeeze per layer and row:
    # the gates, their order and their angles are the same, at a fraction of the cost per program.
    w = np.array(weights)
    if w.ndim < 3:
        raise IndexError("weights need the axes [layers, rows, angles], got shape %s" % (list(w.shape),))
    npx = xx.getdata()
    circult = vbx.LtCircuit()
    insert = circult.insert
    for i in range(len(nqubits)):
        if npx[0, i] == 1:
            insert(vbx.X(nqubits[i]))
    RZ, RY = vbx.RZ, vbx.RY
    for layer in w.tolist():
        for j, angles in enumerate(layer):
            qubit = nqubits[j]
            insert(RZ(qubit, angles[0]))
            insert(RY(qubit, angles[1]))
            insert(RZ(qubit, angles[2]))
        insert(get_cnot(nqubits))
    circult.insert(vbx.Z(nqubits[0]))
    prog = vbx.LtProgram()
    prog.insert(circult)
    return prog


def _get_grad(g: CoreTensor, x: CoreTensor, weights: CoreTensor, forward_circult, delta, machine,
              nqubits, last):
    batch = x.shape[0]
    shape = weights.shape
    grad = tensor.zeros(shape).data.getdata().flatten()
    size = int(np.prod(shape))
    rows = [x.select([f"{i}:{i + 1}"]) for i in range(batch)]

    def shifted():
        for k in range(size):
            w = weights.clone().getdata().flatten()
            w[k] += delta
            yield CoreTensor(w).reshape(shape)

    weight_grad(g, rows, shifted(), forward_circult, delta, machine, nqubits, nqubits[0], last, grad)
    return CoreTensor(grad.reshape(shape))
