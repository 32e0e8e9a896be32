"""Hardware-efficient ansatz: layers of single-qubit rotations alternating with entangling layers."""
import pylattira as vbx
import numpy as np
import itertools
from collections import OrderedDict

from pytarvel.tensor import QTensor, tensor  # noqa: F401


def _check_single_rot_gate_list(single_rot_gate_list, /):
    if not isinstance(single_rot_gate_list, list):
        raise TypeError(f"single rot gate list requires a list, but get {type(single_rot_gate_list)}")
    for gate in single_rot_gate_list:
        if not isinstance(gate, str):
            raise TypeError("gate should be str")
        if gate.lower() not in ("rx", "ry", "rz"):
            raise ValueError(f"single rotation gate required, but get {gate}")


def _validate_tarvel_weights(weights, /):
    if isinstance(weights, OrderedDict):
        out = OrderedDict()
        for k, v in weights.items():
            out[k] = v.to_numpy() if isinstance(v, QTensor) else v.copy()
        return out
    if len(weights.shape) > 1:
        raise ValueError("parameter data in quantum circuits should not more than 1 dim")
    if isinstance(weights, QTensor):
        return np.array(weights.data)
    return np.array(weights)


_ROTATIONS = {"rx": "RX", "ry": "RY", "rz": "RZ"}


class HardwareEfficientAnsatz(object):
    """Hardware-efficient ansatz: ``depth + 1`` rotation layers, every qubit receiving the gates of
    ``single_rot_gate_list`` in order, separated by ``depth`` identical entangling layers.

    :param n_qubits: number of qubits
    :param single_rot_gate_list: list of rotation names, each "rx", "ry" or "rz" in any case
    :param qubits: the qubit sequence (usually from ``take_qubits``); entry i is qubit i
    :param entangle_gate: "cnot" or "cz" in any case (default "CNOT")
    :param entangle_rules: "all" (every pair i < j, in the order (0, 1), (0, 2), ..., (1, 2), ...), "linear"
        (neighbours (0, 1), (1, 2), ..., default) or a list of 2-tuples. With "all" and "linear" the
        lower-numbered qubit i is the CNOT's control and j its target; each given pair (a, b) is applied as
        (b, a), so with CNOT b is the control
    :param depth: number of entangling layers, a positive int (default 1)

    The ``get_para_num()`` angles are read as an array [depth + 1, n_qubits, len(gates)].

    Example::

        import pylattira as vbx
        import numpy as np
        from pytarvel.qnn.ansatz import HardwareEfficientAnsatz
        m = vbx.CpuEngine(); m.boot_engine()
        q = m.take_qubits(4)
        ansatz = HardwareEfficientAnsatz(4, ["rx", "RY", "rz"], q, entangle_gate="cnot",
                                         entangle_rules="linear", depth=1)
        circuit = ansatz.create_ansatz(np.random.uniform(0, 6.28, ansatz.get_para_num()))
        prog = vbx.LtProgram(); prog.insert(circuit)
        m.probs_as_list(prog, q, -1)
    """

    def __init__(self, n_qubits, single_rot_gate_list, qubits, entangle_gate="CNOT",
                 entangle_rules="linear", depth=1):
        _check_single_rot_gate_list(single_rot_gate_list)
        if not isinstance(depth, int) or depth <= 0:
            raise ValueError(f"depth requires a positive int, but get {depth}")
        if not isinstance(entangle_gate, str) or entangle_gate.lower() not in ("cnot", "cz"):
            raise ValueError(f"entangle gate supports cnot and cz gate, but get {entangle_gate}")
        self.n_qubits = n_qubits
        rules = self._get_entangle_rules(entangle_rules)
        self._depth = depth
        self._single_rot_gate_list = single_rot_gate_list
        self._entangle_rules = rules
        self._entangle_gate = entangle_gate
        self._qubits = qubits
        self._p_num = len(self._single_rot_gate_list) * (self._depth + 1) * self.n_qubits

    def get_para_num(self, /):
        """Number of rotation angles that ``create_ansatz`` needs."""
        return self._p_num

    def create_ansatz(self, weights):
        """A new circuit R0, E, R1, ..., E, R[depth] with the given angles.

        :param weights: one-dimensional ``QTensor`` or numpy array of ``get_para_num()`` angles
        :return: a new ``LtCircuit``
        """
        circ = vbx.LtCircuit()
        p = self._p_num
        w = _validate_tarvel_weights(weights)
        n_gates = len(self._single_rot_gate_list)
        assert w.size == p
        w = w.reshape([self._depth + 1, self.n_qubits, n_gates])
        for d in range(self._depth):
            circ.insert(self._build_single_rot(w[d, :, :], self._single_rot_gate_list))
            circ.insert(self._build_entangle(self._entangle_gate, self._entangle_rules))
        circ.insert(self._build_single_rot(w[self._depth, :, :], self._single_rot_gate_list))
        return circ

    def _get_entangle_rules(self, entangle_rules):
        n = self.n_qubits
        if isinstance(entangle_rules, str):
            if entangle_rules == "all":
                return list(itertools.combinations(range(n), 2))
            if entangle_rules == "linear":
                return [(i, i + 1) for i in range(n - 1)]
            raise ValueError("entangle_rules can only be 'all', 'linear', or a list of tuple of the qubits "
                             "that the entanglement gate act on.")
        if isinstance(entangle_rules, list):
            for pair in entangle_rules:
                if isinstance(pair, tuple):
                    if len(pair) != 2:
                        raise ValueError(f"entanglement only act on two qubits, but get {pair}")
                else:
                    raise TypeError(f"Element of entangle_rules need a tuple, but get {type(pair)}")
            return [(pair[1], pair[0]) for pair in entangle_rules]
        raise ValueError("entangle_rules can only be 'all' or 'linear'")

    def _build_entangle(self, entangle_gate, entangle_rules):
        circ = vbx.LtCircuit()
        for qs in entangle_rules:
            name = entangle_gate.lower()
            if name == "cnot":
                circ.insert(vbx.CNOT(self._qubits[qs[0]], self._qubits[qs[1]]))
            elif name == "cz":
                circ.insert(vbx.CZ(self._qubits[qs[0]], self._qubits[qs[1]]))
            else:
                raise ValueError("Not valid entangle_gate")
        return circ

    def _build_single_rot(self, weights, single_rot_gate_list):
        circ = vbx.LtCircuit()
        assert weights.shape == (self.n_qubits, len(self._single_rot_gate_list))
        for q in range(self.n_qubits):
            for g, name in enumerate(single_rot_gate_list):
                gate = _ROTATIONS.get(name.lower())
                if gate is not None:
                    circ.insert(getattr(vbx, gate)(self._qubits[q], weights[q, g]))
        return circ
