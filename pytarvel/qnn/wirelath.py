"""wirelath
"""
import math
import numpy as np
import pylattira as vbx
from pylattira import *  # noqa: F401,F403  (gate names and new_blank_circuit are used bare)
from pylattira.Visualization.circuit_draw import *  # noqa: F401,F403
from pytarvel import _core
from pytarvel.qnn.measure import expval

CoreTensor = _core.Tensor


def _z_expectations(machine, prog, nqubits, num_qbits):
    """<Z> of every qubit, one ``expval`` evaluation of ``prog`` per qubit."""
    exp_vals = []
    for position in range(num_qbits):
        exp_vals.append(expval(machine, prog, {"Z" + str(position): 1.0}, nqubits))
    return exp_vals


def _booted_cpu_engine():
    machine = vbx.CpuEngine()
    machine.boot_engine()
    return machine


class Quantum_Circuit:
    """Quantum Variational Circuit

    A catalogue of ready-made variational circuits. Each template is a pair of methods: a
    ``build_*`` method returns the template's program on given qubits, and a ``compute_*`` method
    runs it on a CPU simulator of its own and returns plain numbers.

    :param input_gate: rotation names ("RX", "RY", "RZ") applied to every qubit of every VQC layer,
        default ["RZ", "RY", "RZ"]
    :param q_depth: number of variational layers of the transfer-learning template, default 6

    Example::

        import numpy as np
        from pytarvel.qnn.wirelath import Quantum_Circuit
        qc = Quantum_Circuit()
        probs = qc.compute_qvc_circuit(np.array([0, 1, 0, 1]), np.random.rand(24), 4, 4)
    """

    def __init__(self, input_gate=None, q_depth=None):
        super().__init__()
        if input_gate is None:
            input_gate = ["RZ", "RY", "RZ"]
        if q_depth is None:
            q_depth = 6
        self.input_gate = input_gate
        self.q_depth = q_depth

    # ---- VQC: basis-state encoding, rotation layers with CNOT rings, probabilities of qubit 0

    def _get_cont(self, nqubits):
        circuit = vbx.LtCircuit()
        for i in range(len(nqubits) - 1):
            circuit.insert(vbx.CNOT(nqubits[i], nqubits[i + 1]))
        circuit.insert(vbx.CNOT(nqubits[len(nqubits) - 1], nqubits[0]))
        return circuit

    def _get_rot(self, input_gate, weights, qubits):
        if input_gate is None:
            raise Exception("input gate error")
        n = len(input_gate)
        if n > weights.size:
            raise Exception("Please check whether the input weight dimension is correct.")
        circuit = vbx.LtCircuit()
        for i in range(n):
            name = input_gate[i]
            if name == "RX":
                circuit.insert(vbx.RX(qubits, weights[i]))
            elif name == "RY":
                circuit.insert(vbx.RY(qubits, weights[i]))
            elif name == "RZ":
                circuit.insert(vbx.RZ(qubits, weights[i]))
        return circuit

    def _basis_state(self, input_data, nqubits):
        circuit = vbx.LtCircuit()
        data = input_data if isinstance(input_data, np.ndarray) else np.array(input_data.getdata())
        for i in range(len(nqubits)):
            if data[i] == 1:
                circuit.insert(vbx.X(nqubits[i]))
        return circuit

    def build_qvc_circuit(self, input_data, weights, nqubits):
        """The variational classifier circuit: qubit i starts in |1> where ``input_data[i]`` is 1 (basis
        encoding), then every layer applies the rotations ``input_gate`` (default RZ, RY, RZ) with the angles
        ``weights[layer][qubit]`` on each qubit followed by a ring of CNOTs, CNOT(q[i], q[i + 1]) for i = 0 to
        n - 2 and then CNOT(q[n - 1], q[0]) (q being ``nqubits``, n its length), and a final Z on qubit 0.

        :param input_data: 0/1 values, one per qubit (numpy array or core tensor)
        :param weights: array of shape [layers, len(nqubits), len(input_gate)]
        :param nqubits: qubit list from ``take_qubits``
        :return: an ``LtProgram``
        """
        circuit = vbx.LtCircuit()
        circuit.insert(self._basis_state(input_data, nqubits))
        for i in range(weights.shape[0]):
            layer = weights[i]
            for j in range(len(nqubits)):
                circuit.insert(self._get_rot(self.input_gate, layer[j], nqubits[j]))
            circuit.insert(self._get_cont(nqubits))
        circuit.insert(vbx.Z(nqubits[0]))
        prog = vbx.LtProgram()
        prog.insert(circuit)
        return prog

    def compute_qvc_circuit(self, input_data, weights, num_qbits, num_cbits):
        """Run the classifier circuit on a new CPU simulator and read qubit 0.

        :param input_data: 0/1 values, one per qubit
        :param weights: 24 angles, reshaped to [2 layers, 4 qubits, 3 rotations] (so four qubits)
        :param num_qbits: number of qubits (4 for this weight layout)
        :param num_cbits: not used
        :return: ``[P(0), P(1)]`` of qubit 0
        """
        machine = _booted_cpu_engine()
        nqubits = machine.take_qubits(num_qbits)
        weights = weights.reshape([2, 4, 3])
        result = self.build_qvc_circuit(input_data, weights, nqubits)
        prob = machine.probs_as_dict(result, nqubits[0], -1)
        return list(prob.values())

    # ---- QNLP gate circuits: RX angle embedding, then RX layers with CNOT entanglers

    def _get_angle_circuit(self, features, nqubits, rotation="X"):
        circuit = vbx.LtCircuit()
        rotations = {"X": RX, "Y": RY, "Z": RZ}  # noqa: F405
        if rotation not in rotations:
            raise ValueError("Rotation option " + str(rotation) + " not recognized.")
        gate = rotations[rotation]
        shape = np.shape(features)
        if len(shape) != 1:
            raise ValueError("Features must be a one-dimensional tensor; got shape " + str(shape) + ".")
        m = shape[0]
        if m > len(nqubits):
            raise ValueError("Features must be of length " + str(len(nqubits)) + " or less; got length "
                             + str(m) + ".")
        for i in range(m):
            circuit.insert(gate(nqubits[i], features[i]))
        return circuit

    def _get_weight_circuit(self, weights, nqubits, rotation=None):
        circuit = vbx.LtCircuit()
        gate = rotation or RX  # noqa: F405
        shape = np.shape(weights)
        if len(shape) == 1:
            weights = np.array([weights])
            shape = np.shape(weights)
        if len(shape) != 2:
            raise ValueError("Weights tensor must be 2-dimensional; got shape " + str(shape))
        n = shape[1]
        if n != len(nqubits):
            raise ValueError("Weights tensor must have second dimension of length " + str(len(nqubits))
                             + "; got " + str(n))
        for row in weights:
            for i in range(len(row)):
                circuit.insert(gate(nqubits[i], row[i]))
            if n > 2:
                for i in range(len(row)):
                    circuit.insert(CNOT(nqubits[i], nqubits[(i + 1) % n]))  # noqa: F405
            else:
                circuit.insert(CNOT(nqubits[0], nqubits[1]))  # noqa: F405
        return circuit

    def _qnlp_expval(self, states, wires=None, observables=None):
        if observables is None:
            observables = [1, -1]
        if wires is None:
            wires = [0, 1]
        return [states[w].dot(observables) for w in wires]

    def _build_qnlp(self, input_data, weights, nqubits):
        circuit = LtCircuit()  # noqa: F405
        circuit.insert(self._get_angle_circuit(input_data, nqubits))
        circuit.insert(self._get_weight_circuit(weights, nqubits))
        prog = vbx.LtProgram()
        prog.insert(circuit)
        return prog

    def _compute_qnlp(self, build, input_data, weights, num_qbits):
        machine = _booted_cpu_engine()
        qubits = machine.take_qubits(num_qbits)
        prog = build(input_data, weights, qubits)
        probs = [np.array(machine.probs_as_list(prog, qubits[k], -1)) for k in range(len(qubits))]
        return self._qnlp_expval(probs, list(range(len(qubits))))

    def build_qnlp_forget(self, input_data, weights, nqubits):
        """The forget-gate circuit of the quantum NLP model: RX(``input_data[i]``) on qubit i, then for each row
        of ``weights`` an RX layer with that row's angles followed by a ring of CNOTs: CNOT(q[i], q[i + 1]) for
        i = 0 to n - 2, then CNOT(q[n - 1], q[0]) (q being ``nqubits``, n its length; for two qubits the single
        CNOT(q[0], q[1])).

        :param input_data: 1-D angles, at most one per qubit
        :param weights: [layers, len(nqubits)] angles, or one layer as a 1-D array
        :param nqubits: qubit list from ``take_qubits``
        :return: an ``LtProgram``
        :raises ValueError: for inputs of more than one dimension or longer than the qubit list, and for
            weights whose rows do not have one angle per qubit
        """
        return self._build_qnlp(input_data, weights, nqubits)

    def compute_qnlp_forget(self, input_data, weights, num_qbits, num_cbits):
        """Run ``build_qnlp_forget`` on a new CPU simulator of ``num_qbits`` qubits.

        :param input_data: 1-D angles, at most ``num_qbits``
        :param weights: [layers, num_qbits] angles
        :param num_qbits: number of qubits
        :param num_cbits: not used
        :return: list of ``num_qbits`` Pauli-Z expectation values, qubit 0 first, each in [-1, 1]
        """
        return self._compute_qnlp(self.build_qnlp_forget, input_data, weights, num_qbits)

    def build_qnlp_encode(self, input_data, weights, nqubits):
        """The encoding circuit of the quantum NLP model: RX(``input_data[i]``) on qubit i, then for each row
        of ``weights`` an RX layer with that row's angles followed by a ring of CNOTs: CNOT(q[i], q[i + 1]) for
        i = 0 to n - 2, then CNOT(q[n - 1], q[0]) (q being ``nqubits``, n its length; for two qubits the single
        CNOT(q[0], q[1])).

        :param input_data: 1-D angles, at most one per qubit
        :param weights: [layers, len(nqubits)] angles, or one layer as a 1-D array
        :param nqubits: qubit list from ``take_qubits``
        :return: an ``LtProgram``
        :raises ValueError: for inputs of more than one dimension or longer than the qubit list, and for
            weights whose rows do not have one angle per qubit
        """
        return self._build_qnlp(input_data, weights, nqubits)

    def compute_qnlp_encode(self, input_data, weights, num_qbits, num_cbits):
        """Run ``build_qnlp_encode`` on a new CPU simulator of ``num_qbits`` qubits.

        :param input_data: 1-D angles, at most ``num_qbits``
        :param weights: [layers, num_qbits] angles
        :param num_qbits: number of qubits
        :param num_cbits: not used
        :return: list of ``num_qbits`` Pauli-Z expectation values, qubit 0 first, each in [-1, 1]
        """
        return self._compute_qnlp(self.build_qnlp_encode, input_data, weights, num_qbits)

    def build_qnlp_updata(self, input_data, weights, nqubits):
        """The update-gate circuit of the quantum NLP model: RX(``input_data[i]``) on qubit i, then for each row
        of ``weights`` an RX layer with that row's angles followed by a ring of CNOTs: CNOT(q[i], q[i + 1]) for
        i = 0 to n - 2, then CNOT(q[n - 1], q[0]) (q being ``nqubits``, n its length; for two qubits the single
        CNOT(q[0], q[1])).

        :param input_data: 1-D angles, at most one per qubit
        :param weights: [layers, len(nqubits)] angles, or one layer as a 1-D array
        :param nqubits: qubit list from ``take_qubits``
        :return: an ``LtProgram``
        :raises ValueError: for inputs of more than one dimension or longer than the qubit list, and for
            weights whose rows do not have one angle per qubit
        """
        return self._build_qnlp(input_data, weights, nqubits)

    def compute_qnlp_updata(self, input_data, weights, num_qbits, num_cbits):
        """Run ``build_qnlp_updata`` on a new CPU simulator of ``num_qbits`` qubits.

        :param input_data: 1-D angles, at most ``num_qbits``
        :param weights: [layers, num_qbits] angles
        :param num_qbits: number of qubits
        :param num_cbits: not used
        :return: list of ``num_qbits`` Pauli-Z expectation values, qubit 0 first, each in [-1, 1]
        """
        return self._compute_qnlp(self.build_qnlp_updata, input_data, weights, num_qbits)

    def build_qnlp_output(self, input_data, weights, nqubits):
        """The output-gate circuit of the quantum NLP model: RX(``input_data[i]``) on qubit i, then for each row
        of ``weights`` an RX layer with that row's angles followed by a ring of CNOTs: CNOT(q[i], q[i + 1]) for
        i = 0 to n - 2, then CNOT(q[n - 1], q[0]) (q being ``nqubits``, n its length; for two qubits the single
        CNOT(q[0], q[1])).

        :param input_data: 1-D angles, at most one per qubit
        :param weights: [layers, len(nqubits)] angles, or one layer as a 1-D array
        :param nqubits: qubit list from ``take_qubits``
        :return: an ``LtProgram``
        :raises ValueError: for inputs of more than one dimension or longer than the qubit list, and for
            weights whose rows do not have one angle per qubit
        """
        return self._build_qnlp(input_data, weights, nqubits)

    def compute_qnlp_output(self, input_data, weights, num_qbits, num_cbits):
        """Run ``build_qnlp_output`` on a new CPU simulator of ``num_qbits`` qubits.

        :param input_data: 1-D angles, at most ``num_qbits``
        :param weights: [layers, num_qbits] angles
        :param num_qbits: number of qubits
        :param num_cbits: not used
        :return: list of ``num_qbits`` Pauli-Z expectation values, qubit 0 first, each in [-1, 1]
        """
        return self._compute_qnlp(self.build_qnlp_output, input_data, weights, num_qbits)

    # ---- transfer learning: Hadamards, RY encoding, layers of paired CNOTs and RY rotations

    def _Qtransfer_vqc_H_layer(self, nqubits, num_qbits):
        """Layer of single-qubit Hadamard gates.
        """
        circuit = vbx.LtCircuit()
        for idx in range(num_qbits):
            circuit.insert(vbx.H(nqubits[idx]))
        return circuit

    def _Qtransfer_vqc_RY_layer(self, nqubits, w):
        """Layer of parametrized qubit rotations around the y axis.
        """
        circuit = vbx.LtCircuit()
        for idx, element in enumerate(w):
            circuit.insert(vbx.RY(nqubits[idx], element))
        return circuit

    def _Qtransfer_vqc_entangling_layer(self, nqubits, num_qbits):
        """Layer of CNOTs followed by another shifted layer of CNOT.
        """
        circuit = vbx.LtCircuit()
        for i in range(0, num_qbits - 1, 2):
            circuit.insert(vbx.CNOT(nqubits[i], nqubits[i + 1]))
        for i in range(1, num_qbits - 1, 2):
            circuit.insert(vbx.CNOT(nqubits[i], nqubits[i + 1]))
        return circuit

    def build_qtransfer_vqc_circuit(self, input_data, q_weights, nqubits, num_qbits, q_depth):
        """The variational quantum circuit.

        On the first ``num_qbits`` qubits q of ``nqubits``: H on every qubit, then RY(``input_data[i]``) on q[i];
        then ``q_depth`` times an entangling layer, CNOT(q[i], q[i + 1]) for i = 0, 2, 4, ... and after them for
        i = 1, 3, 5, ... (i + 1 < ``num_qbits``; no pair wraps round to q[0]), followed by RY(``q_weights[k, i]``)
        on q[i]. Four qubits: H, RY(input) on each, then per layer CNOT(q0, q1), CNOT(q2, q3), CNOT(q1, q2) and
        four RY.

        :param input_data: angles, element i for q[i] (fewer than ``num_qbits`` leave the last qubits without an
            input rotation)
        :param q_weights: ``q_depth * num_qbits`` angles, reshaped row by row to [q_depth, num_qbits]
        :param nqubits: qubit list from ``take_qubits``, at least ``num_qbits`` long
        :param num_qbits: number of qubits the circuit acts on
        :param q_depth: number of entangling + RY layers
        :return: an ``LtProgram``
        """
        circuit = vbx.LtCircuit()
        q_weights = q_weights.reshape([q_depth, num_qbits])
        circuit.insert(self._Qtransfer_vqc_H_layer(nqubits, num_qbits))
        circuit.insert(self._Qtransfer_vqc_RY_layer(nqubits, input_data))
        for k in range(q_depth):
            circuit.insert(self._Qtransfer_vqc_entangling_layer(nqubits, num_qbits))
            circuit.insert(self._Qtransfer_vqc_RY_layer(nqubits, q_weights[k]))
        prog = vbx.LtProgram()
        prog.insert(circuit)
        return prog

    def compute_qtransfer_vqc_circuit(self, input_data, weights, num_qbits, num_cbits):
        """expectation of pauli z

        Runs ``build_qtransfer_vqc_circuit`` with the instance's ``q_depth`` layers (default 6) on a new CPU
        simulator of ``num_qbits`` qubits.

        :param input_data: angles, at most ``num_qbits``
        :param weights: ``q_depth * num_qbits`` angles
        :param num_qbits: number of qubits
        :param num_cbits: not used
        :return: list of ``num_qbits`` Pauli-Z expectation values, qubit 0 first, each in [-1, 1]
        """
        machine = _booted_cpu_engine()
        nqubits = machine.take_qubits(num_qbits)
        circuit_qtransfer = self.build_qtransfer_vqc_circuit(input_data, weights, nqubits, num_qbits, self.q_depth)
        return _z_expectations(machine, circuit_qtransfer, nqubits, num_qbits)

    # ---- swap-test k-means

    def _qkemans_get_theta(self, d):
        x = d[0]
        y = d[1]
        theta = 2 * math.acos((x.item() + y.item()) / 2.0)
        return theta

    def build_qkmeans_circuit(self, x, y, nqubits, ncubits):
        """
        Quantum Circuit for kmeans
        """
        theta_1 = self._qkemans_get_theta(x)
        theta_2 = self._qkemans_get_theta(y)
        circuit = vbx.LtCircuit()
        circuit.insert(vbx.H(nqubits[0]))
        circuit.insert(vbx.H(nqubits[1]))
        circuit.insert(vbx.H(nqubits[2]))
        circuit.insert(vbx.U3(nqubits[1], theta_1, np.pi, np.pi))
        circuit.insert(vbx.U3(nqubits[2], theta_2, np.pi, np.pi))
        circuit.insert(vbx.SWAP(nqubits[1], nqubits[2]).control(nqubits[0]))
        circuit.insert(vbx.H(nqubits[0]))
        prog = vbx.LtProgram()
        prog.insert(circuit)
        prog << vbx.Measure(nqubits[0], ncubits[0])
        prog.insert(vbx.Reset(nqubits[0]))
        prog.insert(vbx.Reset(nqubits[1]))
        prog.insert(vbx.Reset(nqubits[2]))
        return prog

    def compute_qkmeans_circuit(self, input_data, weights, num_qbits, num_cbits):
        machine = _booted_cpu_engine()
        qubits = machine.take_qubits(num_qbits)
        cubits = machine.take_cbits(num_qbits)
        x_input = input_data
        y_input = weights
        qkmeans_circuit = self.build_qkmeans_circuit(x_input, y_input, qubits, cubits)
        result = machine.sample_counts(qkmeans_circuit, cubits, 1024)
        if len(result) == 1:
            return 0.0
        return result["001"] / 1024.0

    # ---- QRNN step: arctan input on the first half, amplitude-prepared hidden half, RX-RZ-RX, RXX ring, RY

    def _Input(self, nqubits, X_t, num_qbits):
        circuit = new_blank_circuit()  # noqa: F405
        theta_in = np.arctan(X_t)
        for i in range(int(num_qbits / 2)):
            circuit << RX(nqubits[i], theta_in)  # noqa: F405
        return circuit

    def build_qrnn_circuit(self, input_data, weights, num_qbits, nqubits, ncubits, amp, n_qlayers):
        prog = vbx.LtProgram()
        circuit = vbx.new_blank_circuit()
        circuit << self._Input(nqubits, input_data, num_qbits)
        h = int(num_qbits / 2)
        hidden = [nqubits[i] for i in range(h, num_qbits)]
        circuit << vbx.amplitude_prep(hidden, amp)
        n = int(num_qbits)
        for n_qlayer in range(n_qlayers):
            base = 5 * n * n_qlayer
            params1 = weights[base:base + 3 * n]
            params2 = weights[base + 3 * n:base + 4 * n]
            params3 = weights[base + 4 * n:base + 5 * n]
            for i in range(num_qbits):
                circuit << RX(nqubits[i], params1[3 * i])  # noqa: F405
                circuit << RZ(nqubits[i], params1[3 * i + 1])  # noqa: F405
                circuit << RX(nqubits[i], params1[3 * i + 2])  # noqa: F405
            for i in range(num_qbits - 1):
                circuit << vbx.RXX(nqubits[i], nqubits[i + 1], params2[i])
            circuit << vbx.RXX(nqubits[-1], nqubits[0], params2[n - 1])
            for i in range(num_qbits):
                circuit << RY(nqubits[i], params3[i])  # noqa: F405
        prog << circuit
        return prog

    def compute_qrnn_circuit(self, input_data, weights, num_qbits, num_cbits):
        machine = _booted_cpu_engine()
        nqubits = machine.take_qubits(num_qbits)
        ncubits = machine.take_cbits(num_qbits)
        n_qlayers = 1
        h = int(num_qbits / 2)
        init_amp = [0 for _ in range(2 ** h)]
        init_amp[0] = 1
        amp = init_amp
        qrnn_circuit = self.build_qrnn_circuit(input_data, weights, num_qbits, nqubits, ncubits, amp, n_qlayers)
        qubit0_prob = machine.probs_as_list(qrnn_circuit, nqubits[0], -1)
        qubit0_avrage = qubit0_prob[1]
        hidden = [nqubits[i] for i in range(h, num_qbits)]
        output = machine.probs_as_list(qrnn_circuit, hidden, -1)
        amp_new = np.sqrt(np.array(output))
        return qubit0_avrage, amp_new

    # ---- QGNN: Hadamards, RY encoding, blocks of a CNOT ring and RZ, RY, RZ from one weight row

    def _qgnn_H_layer(self, nqubits, circuit):
        for idx in range(len(nqubits)):
            circuit << vbx.H(nqubits[idx])
        return circuit

    def _qgnn_RY_layer(self, nqubits, w, circuit):
        for idx, element in enumerate(w):
            circuit << vbx.RY(nqubits[idx], element)
        return circuit

    def _qgnn_RZ_layer(self, nqubits, w, circuit):
        for idx, element in enumerate(w):
            circuit << vbx.RZ(nqubits[idx], element)
        return circuit

    def _qgnn_Entangling_layer(self, nqubits, circuit):
        n = len(nqubits)
        for i in range(n):
            if i < n - 1:
                circuit << vbx.CNOT(nqubits[i], nqubits[i + 1])
            else:
                circuit << vbx.CNOT(nqubits[i], nqubits[0])
        return circuit

    def build_qgnn_circuit(self, input_data, weights, nqubits, q_depth):
        """The QGNN circuit: H on every qubit of q = ``nqubits``, RY(``input_data[i]``) on q[i], then ``q_depth``
        blocks, each a ring of CNOTs, CNOT(q[i], q[i + 1]) for i = 0 to n - 2 and then CNOT(q[n - 1], q[0])
        (n the length of q), followed by RZ, RY and RZ layers that all take the angles of ``weights[k]``.

        :param input_data: angles, at most one per qubit
        :param weights: ``q_depth`` rows of angles, at most one per qubit each
        :param nqubits: qubit list from ``take_qubits``
        :param q_depth: number of blocks
        :return: an ``LtProgram``
        """
        circuit = vbx.LtCircuit()
        self._qgnn_H_layer(nqubits, circuit)
        self._qgnn_RY_layer(nqubits, input_data, circuit)
        for k in range(q_depth):
            self._qgnn_Entangling_layer(nqubits, circuit)
            self._qgnn_RZ_layer(nqubits, weights[k], circuit)
            self._qgnn_RY_layer(nqubits, weights[k], circuit)
            self._qgnn_RZ_layer(nqubits, weights[k], circuit)
        prog = vbx.LtProgram()
        prog.insert(circuit)
        return prog

    def compute_qgnn_circuit(self, input_data, weights, num_qbits, num_cbits):
        """Run one block of ``build_qgnn_circuit`` (q_depth 1, weights row 0) on a new CPU simulator.

        :param input_data: angles, at most ``num_qbits``
        :param weights: rows of angles; only row 0 is used
        :param num_qbits: number of qubits
        :param num_cbits: not used
        :return: list of ``num_qbits`` Pauli-Z expectation values, qubit 0 first, each in [-1, 1]
        """
        machine = _booted_cpu_engine()
        nqubits = machine.take_qubits(num_qbits)
        machine.take_cbits(num_qbits)
        n_qlayers = 1
        qgnn_circuit = self.build_qgnn_circuit(input_data, weights, nqubits, n_qlayers)
        return _z_expectations(machine, qgnn_circuit, nqubits, num_qbits)
