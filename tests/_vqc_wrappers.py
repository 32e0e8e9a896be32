"""Variational-circuit wrappers shared by the tests of VQCLayer."""
import pylattira as vbx
from pylattira import TrainableCircuit, TrainableGate_RX, TrainableGate_RY
from pytarvel.qnn.lumisk import VQC_wrapper


def z_expectation(machine, prog, q):
    """The expectation of Z on qubit q after prog."""
    p = machine.probs_as_list(prog, [q], -1)
    return p[0] - p[1]


class TwoZ(VQC_wrapper):
    """RY(x0) RX(w0) on qubit 0 and RY(x1) RY(w1) on qubit 1; the Z expectation of each qubit (the closed form
    is in tests/qnn/qnn_circuits.py). ``builds`` counts the circuits built."""

    def __init__(self):
        super().__init__()
        self.builds = 0

    def build_common_circuits(self, input, qlists):
        c = vbx.LtCircuit()
        c.insert(vbx.RY(qlists[0], input[0]))
        c.insert(vbx.RY(qlists[1], input[1]))
        return c

    def build_vqc_circuits(self, input, weights, machine, qlists, clists):
        self.builds += 1
        vqc = TrainableCircuit()
        vqc.insert(TrainableGate_RX(qlists[0], weights[0]))
        vqc.insert(TrainableGate_RY(qlists[1], weights[1]))
        return vqc

    def run(self, vqc, input, machine, qlists, clists):
        prog = vbx.LtProgram()
        prog.insert(self.build_common_circuits(input, qlists))
        prog.insert(vqc)
        return [z_expectation(machine, prog, qlists[0]), z_expectation(machine, prog, qlists[1])]
