"""A classical layer feeding a quantum layer trains end to end."""
import numpy as np

import pylattira as vbx
from pytarvel.nn import Module, Linear
from pytarvel.optim import Adam
from pytarvel.qnn.lumisk import Lumisk
from pytarvel.qnn.measure import ProbsMeasure
from pytarvel.tensor import QTensor, tensor


def circuit(x, w, qubits, cubits, machine):
    prog = vbx.LtProgram()
    for i in range(2):
        prog.insert(vbx.RY(qubits[i], x[i]))
    prog.insert(vbx.CNOT(qubits[0], qubits[1]))
    for i in range(2):
        prog.insert(vbx.RY(qubits[i], w[i]))
        prog.insert(vbx.RZ(qubits[i], w[i + 2]))
    return ProbsMeasure([0], prog, machine, qubits)


class Hybrid(Module):
    def __init__(self):
        super().__init__()
        self.fc = Linear(3, 2)
        self.q = Lumisk(circuit, 4, "cpu", 2)

    def forward(self, x):
        return self.q(tensor.tanh(self.fc(x)) * 3.0)


def test_hybrid_model_reduces_its_loss():
    np.random.seed(3)
    rng = np.random.default_rng(3)
    data = rng.normal(size=(16, 3))
    labels = (data[:, 0] + data[:, 1] > 0).astype(float)
    target = QTensor(np.stack([labels, 1 - labels], axis=1))
    model = Hybrid()
    assert len(model.parameters()) == 3
    opt = Adam(model.parameters(), lr=0.1)
    losses = []
    for _ in range(15):
        opt.zero_grad()
        diff = model(QTensor(data)) - target
        loss = tensor.mean(diff * diff)
        loss.backward()
        opt._step()
        losses.append(float(loss.to_numpy().ravel()[0]))
    assert model.fc.weights.grad.to_numpy().any() and model.q.m_para.grad.to_numpy().any()
    assert losses[-1] < 0.6 * losses[0]
