"""Circuit functions shared by the quantum-layer tests; module level, so worker processes can load them.

Every circuit has a closed form: qubit 0 gets RY(x0) then RX(w0), qubit 1 gets RY(x1) then RY(w1), so
<Z0> = cos(x0) cos(w0) and <Z1> = cos(x1 + w1).
"""
import numpy as np
import pylattira as vbx

from pytarvel.qnn.measure import expval


def _program(x, w, q):
    prog = vbx.LtProgram()
    prog.insert(vbx.RY(q[0], x[0]))
    prog.insert(vbx.RX(q[0], w[0]))
    prog.insert(vbx.RY(q[1], x[1]))
    prog.insert(vbx.RY(q[1], w[1]))
    return prog


def two_z(x, w, qubits, cubits, machine):
    prog = _program(x, w, qubits)
    return [expval(machine, prog, {"Z0": 1.0}, qubits), expval(machine, prog, {"Z1": 1.0}, qubits)]


def two_z_v2(x, w):
    m = vbx.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(2)
    return two_z(x, w, q, None, m)


def two_z_mp(x, w, num_qubits, num_cbits):
    m = vbx.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(num_qubits)
    m.take_cbits(num_cbits)
    return two_z(x, w, q, None, m)


def two_z_noise(x, w, qubits, cubits, machine):
    prog = _program(x, w, qubits)
    p0 = machine.probs_as_list(prog, [qubits[0]], -1)
    p1 = machine.probs_as_list(prog, [qubits[1]], -1)
    return [p0[0] - p0[1], p1[0] - p1[1]]


def analytic(x, w):
    """Outputs [batch, 2] and the Jacobians d/dx [batch, 2, 2], d/dw [batch, 2, 2]."""
    x = np.asarray(x, dtype=float)
    out = np.stack([np.cos(x[:, 0]) * np.cos(w[0]), np.cos(x[:, 1] + w[1])], axis=1)
    jx = np.zeros((len(x), 2, 2))
    jw = np.zeros((len(x), 2, 2))
    jx[:, 0, 0] = -np.sin(x[:, 0]) * np.cos(w[0])
    jx[:, 1, 1] = -np.sin(x[:, 1] + w[1])
    jw[:, 0, 0] = -np.cos(x[:, 0]) * np.sin(w[0])
    jw[:, 1, 1] = -np.sin(x[:, 1] + w[1])
    return out, jx, jw


def cos_first_weight(x, w, qubits, cubits, machine):
    return float(np.cos(w[0]))


def sum_mp(x, w, num_qubits, num_cbits):
    # cheap deterministic function for the pool tests: a row id, and the counts the worker received
    return [float(np.sum(x) + np.sum(w)), float(num_qubits), float(num_cbits)]


class FourValues:
    """A circuit of four results with a closed form for every calling convention of the layers: called with a row
    and the weights first (the layers of lumisk; the rest of the arguments is unused) or through ``run`` (the
    adapters: ``run(x=row, w=weights)`` or ``run(resolver, row)`` with the weights under p1, p2). Module level,
    so worker processes can load it; in this process it counts its runs and refuses them once ``stopped``."""

    def __init__(self):
        self.runs = 0
        self.stopped = False

    @staticmethod
    def values(x, w):
        return [float(np.cos(x[0]) * np.cos(w[0])), float(np.cos(x[1] + w[1])), float(np.sin(x[0])), 0.5]

    def __call__(self, x, w, *rest):
        if self.stopped:
            raise AssertionError("a batch of no rows runs no circuit")
        self.runs += 1
        return self.values(x, w)

    def run(self, resolver=None, x=None, w=None):
        return self(x, [resolver["p1"], resolver["p2"]] if w is None else w)


def generator_of_values(x, w, *rest):
    """FourValues' results as a generator, which no layer takes (module level, for the worker processes)."""
    return (v for v in FourValues.values(x, w))
