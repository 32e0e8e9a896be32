"""Quantum perceptron: a neuron whose inputs and weights are four-qubit hypergraph states."""
from math import ceil
import random
import numpy as np
from itertools import combinations
import pytarvel
import pylattira as vbx
import matplotlib
import os
import warnings

from pytarvel.utils import _plotting

try:
    # an interactive back end only where a display exists and the user chose none
    _plotting.use_interactive_backend("TkAgg")
except Exception:
    pass
import matplotlib.pyplot as plt

_FALLBACK_WEIGHT = (1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1)
_CHECKPOINT_EVERY = 20
_SHOTS = 1000

# The two targets of the bit-string data: the grid read row by row, the positions of 1 that the
# variants clear one at a time, and the pairs of them cleared together.
_TARGETS = {
    0: ((1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1), (5, 7, 13, 15), ((5, 7), (5, 13), (7, 15), (13, 15))),
    1: ((1, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 1), (1, 3, 9, 11), ((1, 3), (1, 9), (3, 11), (9, 11))),
}


class UnknownPatternError(KeyError, ValueError):
    """``pred`` and ``train``: a pattern or weight vector the neuron has no circuit or label for. A ``KeyError``,
    as a missing key of the neuron's tables has always been, and a ``ValueError`` of the argument that named
    it."""

    def __str__(self):
        return str(self.args[0])


class NoTrainingDataError(UnknownPatternError, TypeError):
    """``train`` on a neuron whose data ``gen_4bitstring_data`` never made. A ``KeyError`` and ``ValueError``
    (an ``UnknownPatternError``) as train's other refusals of its labels, and the ``TypeError`` that iterating
    the missing training map gave."""


def _check_known(keys, table, what):
    """Refuse, before any circuit runs, the first of ``keys`` that ``table`` does not hold."""
    for key in keys:
        if key not in table:
            raise UnknownPatternError("%s %r is not a pattern of this neuron (a tuple of %d values 0 or 1)"
                                      % (what, key, len(next(iter(table), ()))))


class CombinationMap:
    def __init__(self):
        self.n_qubits = 4

    def get_combinations(self):
        n = self.n_qubits
        indices = np.arange(0, n, 1)
        groups = [list(combinations(indices, g)) for g in range(2, n + 1)]
        z_level = [[int(c) for c in "{:04b}".format(i)] for i in range(2 ** len([1] * n))]
        levels = [z_level]
        for group in groups:
            m = len(group)
            level = []
            for i in range(2 ** m):
                digits = [int(c) for c in ("{:0" + str(m) + "b}").format(i)]
                level.append([list(group[p]) if d != 0 else d for p, d in enumerate(digits)])
            levels.append(level)
        return levels


class _SignGates:
    """The gates of one neuron's hypergraph circuits, made once: insertion copies a gate, so every
    circuit that inserts one of these holds the same operations as with a gate made for it."""

    def __init__(self, qubits, n_qubits):
        self.qubits = qubits
        self.n_qubits = n_qubits
        self.hadamard = [vbx.H(qubits[i]) for i in range(n_qubits)]
        self.z = {}
        self.cz = {}
        self.controlled_z = {}
        self.ccc_z = vbx.Z(qubits[3]).control([qubits[i] for i in range(n_qubits - 1)])

    def z_gate(self, k):
        gate = self.z.get(k)
        if gate is None:
            gate = self.z[k] = vbx.Z(self.qubits[k])
        return gate

    def cz_gate(self, slot):
        key = (int(slot[0]), int(slot[1]))
        gate = self.cz.get(key)
        if gate is None:
            gate = self.cz[key] = vbx.CZ(self.qubits[key[0]], self.qubits[key[1]])
        return gate

    def controlled_z_gate(self, slot):
        key = tuple(int(i) for i in slot)
        gate = self.controlled_z.get(key)
        if gate is None:
            target, controls = key[-1], key[:-1]
            gate = vbx.Z(self.qubits[target]).control([self.qubits[c] for c in controls])
            self.controlled_z[key] = gate
        return gate


class QuantumNeuron:
    """
    Class for the quantum perceptron algorithm: An aritifical neuron implemented on an actual quantum processor

    Example::
        perceptron = QuantumNeuron()

        training_label, test_label = perceptron.gen_4bitstring_data()

        trained_para = perceptron.train(training_label, test_label)

        perceptron.pred(test_label, trained_para)
    """

    def __init__(self):
        self.n_qubits = 4
        self.qvm = vbx.open_engine()
        self.qubits = self.qvm.take_qubits(self.n_qubits + 1)
        self.cubits = self.qvm.take_cbits(1)
        self.trial_num = 40
        self.cmap = CombinationMap()
        levels = self.cmap.get_combinations()
        self._gates = _SignGates(self.qubits, self.n_qubits)
        self._activation_tail = None
        data_circuits_input, data_circuits_weight = self.gen_candidate_circuits(levels)
        self.input_state_cir_dict, self.weight_state_cir_dict = self.get_circuit_state(data_circuits_input,
                                                                                      data_circuits_weight)
        self.training_data_cir_map = None
        self.test_data_cir_map = None
        self.random_sample_neg_num = 500

    def get_gate_combinations(self):
        """The gate layouts of all four-qubit hypergraph states, from ``CombinationMap.get_combinations``.

        :return: four lists: the Z-gate patterns (16 lists of four 0/1 flags), then the on/off choices of the
            CZ pairs, of the doubly controlled Z triples and of the triply controlled Z
        """
        return self.cmap.get_combinations()

    def random_split_data(self, cir_dicts, label_dicts):
        """Shuffle the patterns (Python's ``random``) and split them 85 % / 15 % into training and test sets.

        :param cir_dicts: dict from pattern (a tuple of 16 values 0/1) to its circuit
        :param label_dicts: dict from pattern to its label (0 or 1)
        :return: ``(train_data, test_data, train_labels, test_labels)``, four dicts keyed by pattern
        """
        dict_key_ls = list(cir_dicts.keys())
        random.shuffle(dict_key_ls)
        train_data, test_data, train_lab, test_lab = {}, {}, {}, {}
        train_num = ceil(len(dict_key_ls) * 0.85)
        print("total data: " + str(len(dict_key_ls)) + " / train data: " + str(train_num))
        for i, key in enumerate(dict_key_ls):
            if i < train_num:
                train_data[key] = cir_dicts.get(key)
                train_lab[key] = label_dicts.get(key)
            else:
                test_data[key] = cir_dicts.get(key)
                test_lab[key] = label_dicts.get(key)
        return train_data, test_data, train_lab, test_lab

    def _pattern(self, idx):
        if idx == 0:
            target, more, pairs = _TARGETS[0]
        elif idx == 1:
            target, more, pairs = _TARGETS[1]
        else:
            return None
        w_target = np.array(target)
        number = np.where(w_target == 0)[0]
        less = [int(i) for i in number]
        possible = list(combinations(less, 2))
        positive_data = []

        def variant(zeros=(), ones=()):
            v = w_target.copy()
            v[list(zeros)] = 0
            v[list(ones)] = 1
            positive_data.append(tuple(v.tolist()))

        for i in range(16):
            if i in less:
                variant(ones=[i])
        for i in range(16):
            if i in more:
                variant(zeros=[i])
        for i in more:
            for j in less:
                variant(zeros=[i], ones=[j])
        for a, b in pairs:
            variant(zeros=[a, b])
        for a, b in possible:
            variant(ones=[a, b])
        return positive_data, w_target

    def gen_4bitstring_data(self):
        """
        generate 4 bit bitstring data for pattern recognition

        generate pattern 0 :
        [[1.0000000, 1.0000000, 1.0000000, 1.0000000],
         [1.0000000, 1.0000000, 0.0000000, 1.0000000],
         [1.0000000, 0.0000000, 0.0000000, 0.0000000],
         [1.0000000, 1.0000000, 0.0000000, 1.0000000]]

        generate pattern 1 :
        [[1.0000000, 1.0000000, 0.0000000, 1.0000000],
         [1.0000000, 0.0000000, 0.0000000, 0.0000000],
         [1.0000000, 1.0000000, 0.0000000, 1.0000000],
         [1.0000000, 1.0000000, 1.0000000, 1.0000000]]
        """
        if self.n_qubits != 4:
            raise ValueError("this function only generate data of 4 qubits,described in thesis."
                             "                YOU should generate your own bitstring data with label 0 and 1.")
        p = random.choice([0, 1])
        positive_data, w_target = self._pattern(p)
        positive_data.append(tuple(w_target.tolist()))
        pool = self.input_state_cir_dict.copy()
        positive_cir, positive_lab, negative_cir, negative_lab = {}, {}, {}, {}
        for idx, pattern in enumerate(positive_data):
            print("postive pattern " + str(idx))
            print(pytarvel.tensor.QTensor(np.array(pattern)).reshape([4, 4]))
            positive_cir[pattern] = pool[pattern]
            positive_lab[pattern] = 1
            del pool[pattern]
        # a list of the keys: random.sample refuses dict views, and a list draws as a 3.8 set view did
        for key in random.sample(list(pool), self.random_sample_neg_num):
            negative_cir[key] = pool[key]
            negative_lab[key] = 0
        positive_cir.update(negative_cir)
        positive_lab.update(negative_lab)
        train_cir, test_cir, train_lab, test_lab = self.random_split_data(positive_cir, positive_lab)
        self.training_data_cir_map = train_cir
        self.test_data_cir_map = test_cir
        return train_lab, test_lab

    def Hypergraph_state_cicuits(self, z_position, control_z_positon, control_2_z_positon, control_3_z_positon, flag):
        """The circuit that prepares one hypergraph state on the neuron's four data qubits.

        :param z_position: four 0/1 flags: a Z gate on each qubit whose flag is 1
        :param control_z_positon: list whose list entries are qubit pairs that get a CZ
        :param control_2_z_positon: list whose list entries are qubit triples that get a doubly controlled Z
        :param control_3_z_positon: list whose list entries switch on the triply controlled Z
        :param flag: True for an input state (Hadamard gates first), False for a weight state
        :return: an ``LtCircuit``
        """
        gates = self._gates
        circuit = vbx.LtCircuit()
        append = circuit.insert
        if flag == True:  # noqa: E712  (equality: 1 counts as well)
            for i in range(self.n_qubits):
                append(gates.hadamard[i])
        for k, slot in enumerate(z_position):
            if slot == 1:
                append(gates.z_gate(k))
        for slot in control_z_positon:
            if isinstance(slot, list):
                append(gates.cz_gate(slot))
        for slot in control_2_z_positon:
            if isinstance(slot, list):
                append(gates.controlled_z_gate(slot))
        for slot in control_3_z_positon:
            if isinstance(slot, list):
                append(gates.ccc_z)
        return circuit

    def _tail(self):
        """The fixed end of every activation circuit (Hadamard and X layers, the ancilla flip) and the
        ancilla measurement, made once per neuron."""
        if self._activation_tail is None:
            n = self.n_qubits + 1
            tail = vbx.LtCircuit()
            for i in range(self.n_qubits):
                tail.insert(vbx.H(self.qubits[i]))
            for i in range(self.n_qubits):
                tail.insert(vbx.X(self.qubits[i]))
            tail.insert(vbx.X(self.qubits[n - 1]).control([self.qubits[i] for i in range(self.n_qubits)]))
            self._activation_tail = (tail, vbx.Measure(self.qubits[n - 1], self.cubits[0]))
        return self._activation_tail

    def active_function(self, input_circuits, weight_circuits):
        """Fire the neuron: run the input circuit, then the weight circuit, and read the ancilla qubit over
        1000 shots (``pylattira.set_seed`` makes the shots repeatable).

        :param input_circuits: the input state's circuit
        :param weight_circuits: the weight state's circuit
        :return: 1 when the ancilla reads 1 in more than half of the shots, else 0
        """
        tail, measure = self._tail()
        circuit = vbx.LtCircuit()
        circuit.insert(input_circuits)
        circuit.insert(weight_circuits)
        circuit.insert(tail)
        prog = vbx.LtProgram()
        prog.insert(circuit)
        prog.insert(measure)
        result = vbx.sample_counts(prog, self.cubits, _SHOTS)
        keys = list(result.keys())
        if len(keys) == 2:
            pos_output = result["1"] / (result["0"] + result["1"])
        elif len(keys) == 1:
            pos_output = 1 if keys[0] == "1" else 0
        return 1 if pos_output > 0.5 else 0

    def get_predict(self, in_vector, w_vector, input_dataset, weight_dataset, label=0):
        """Search for a weight pattern that gives ``label`` for ``in_vector``: up to ``trial_num`` times, the
        entries of the weights that differ from the input are redrawn at random and the neuron is fired.

        :param in_vector: the input pattern (tuple of 16 values 0/1)
        :param w_vector: the current weight pattern
        :param input_dataset: dict from pattern to input circuit
        :param weight_dataset: dict from pattern to weight circuit
        :param label: the wanted output, 0 (default) or 1
        :return: the last weight pattern tried, or ``w_vector`` when it has no circuit
        """
        w_forward = w_vector
        for _ in range(self.trial_num):
            w = list(w_vector)
            for j in range(2 ** self.n_qubits):
                if w[j] != in_vector[j]:
                    w[j] = random.choice([0, 1])
            w_vector = tuple(w)
            input_circuit = input_dataset[in_vector]
            try:
                weight_circuit = weight_dataset[w_vector]
            except Exception:
                continue
            preds = self.active_function(input_circuit, weight_circuit)
            if preds == label:
                break
        try:
            weight_dataset[w_vector]
        except Exception:
            return w_forward
        return w_vector

    def update(self, in_vector, w_vector, pred, input_dataset, weight_dataset, training_label):
        """One perceptron update: keep the weights when ``pred`` matches the label of ``in_vector``,
        otherwise search new ones with ``get_predict``.

        :return: the weight pattern to use next
        """
        if pred == 1 and training_label[in_vector] == 1:
            return w_vector
        if pred == 0 and training_label[in_vector] == 0:
            return w_vector
        if pred == 1 and training_label[in_vector] == 0:
            return self.get_predict(in_vector, w_vector, input_dataset, weight_dataset, 0)
        if pred == 0 and training_label[in_vector] == 1:
            return self.get_predict(in_vector, w_vector, input_dataset, weight_dataset, 1)
        return None

    def gen_candidate_circuits(self, control_z_combinations_list):
        """Build the input and the weight circuit of every hypergraph state.

        :param control_z_combinations_list: the four lists of ``get_gate_combinations``
        :return: ``(input_circuits, weight_circuits)``, two lists in the same order
        :raises ValueError: when the neuron does not have four data qubits
        """
        data_circuits_input = []
        data_circuits_weight = []
        if self.n_qubits != 4:
            raise ValueError("Not valid qubits, shoudl >=4")
        control_3_z_combinations = control_z_combinations_list[-1]
        control_2_z_combinatons = control_z_combinations_list[-2]
        control_z_combinations = control_z_combinations_list[-3]
        z_combinations = control_z_combinations_list[-4]
        build = self.Hypergraph_state_cicuits
        for c_3_z_gate in control_3_z_combinations:
            for c_2_z_gate in control_2_z_combinatons:
                for c_z_gate in control_z_combinations:
                    for z_gate in z_combinations:
                        data_circuits_input.append(build(z_gate, c_z_gate, c_2_z_gate, c_3_z_gate, True))
                        data_circuits_weight.append(build(z_gate, c_z_gate, c_2_z_gate, c_3_z_gate, False))
        return data_circuits_input, data_circuits_weight

    def get_circuit_state(self, data_circuits_input, data_circuits_weight):
        """Key every circuit by the pattern it prepares: the sign of each of the 16 amplitudes of its input
        state, 1 for a non-negative real part and 0 for a negative one.

        :return: ``(input_circuits_by_pattern, weight_circuits_by_pattern)``, two dicts
        """
        qvm = self.qvm
        keys = []
        for circuit in data_circuits_input:
            prog = vbx.LtProgram()
            prog.insert(circuit)
            qvm.run_once(prog)
            keys.append(tuple([0 if a.real < 0 else 1 for a in qvm.read_state()]))
        return dict(zip(keys, data_circuits_input)), dict(zip(keys, data_circuits_weight))

    def train(self, training_label, test_label=None):
        """Train the neuron on the patterns that ``gen_4bitstring_data`` set aside for training.

        Every 20 samples the accuracy on the training labels (and on ``test_label`` when given) is
        measured; the curves are saved to ``QP.png`` in the current folder. Randomness comes from numpy,
        Python's ``random`` and the simulator's shots.

        :param training_label: dict from pattern to label, the first result of ``gen_4bitstring_data``
        :param test_label: the second result, or None to skip the validation curve
        :return: the trained weight pattern, a tuple of 16 values 0/1 (pass it to ``pred``)
        :raises UnknownPatternError: (a ``KeyError`` and a ``ValueError``) when ``training_label`` lacks a training
            pattern
        :raises NoTrainingDataError: (an ``UnknownPatternError`` and a ``TypeError``) when ``gen_4bitstring_data``
            has not been called on this neuron yet
        """
        training_data = self.training_data_cir_map
        if training_data is None:
            raise NoTrainingDataError("train: this neuron has no training patterns yet; call gen_4bitstring_data "
                                      "first and pass the label maps it returns")
        w_vector = tuple(np.random.randint(0, 2, size=16).tolist())
        missing = [key for key in training_data if key not in training_label]
        if missing:
            raise UnknownPatternError("train: training_label has no label for %d of the %d training patterns, "
                                      "first %r; pass the label map of gen_4bitstring_data"
                                      % (len(missing), len(training_data), missing[0]))
        input_dataset = self.input_state_cir_dict
        weight_dataset = self.weight_state_cir_dict
        t_acc, e_acc = [], []
        for k, in_vector in enumerate(training_data):
            input_circuit = input_dataset[in_vector]
            try:
                weight_circuit = weight_dataset[w_vector]
            except Exception:
                w_vector = _FALLBACK_WEIGHT
                weight_circuit = weight_dataset[w_vector]
            pred = self.active_function(input_circuit, weight_circuit)
            w_vector = self.update(in_vector, w_vector, pred, input_dataset, weight_dataset, training_label)
            if k % _CHECKPOINT_EVERY == 0:
                weights = tuple(self._matrix_conversion(w_vector))
                t_acc.append(self.pred(training_label, weights))
                # without a test map only the training curve is measured
                if test_label is not None:
                    e_acc.append(self.pred(test_label, weights))
        found = tuple(self._matrix_conversion(w_vector))
        _plot_accuracy(t_acc, e_acc if test_label is not None else None)
        return found

    def _matrix_conversion(self, w_vector):
        return np.array(w_vector).reshape(self.n_qubits, self.n_qubits).flatten().tolist()

    def pred(self, test_label, found_weight):
        """Accuracy of the weight pattern ``found_weight`` on the labelled patterns of ``test_label``
        (also printed).

        :param test_label: dict from pattern to label
        :param found_weight: a weight pattern, as ``train`` returns it
        :return: the fraction of patterns classified correctly
        :raises UnknownPatternError: (a ``KeyError`` and a ``ValueError``) for a weight or test pattern the neuron
            does not know
        """
        _check_known((found_weight,), self.weight_state_cir_dict, "pred: found_weight")
        weight_circuit = self.weight_state_cir_dict[found_weight]
        _check_known(test_label.keys(), self.input_state_cir_dict, "pred: a key of test_label")
        correct = 0
        for in_vector in test_label.keys():
            input_circuit = self.input_state_cir_dict[in_vector]
            if test_label[in_vector] == self.active_function(input_circuit, weight_circuit):
                correct += 1
        correct_radio = correct / len(test_label)
        print("accuracy: " + format(correct_radio, "4f") + ", number of test: " + str(len(test_label)))
        return correct_radio


def _plot_accuracy(t_acc, e_acc):
    """Draw the accuracy curves into QP.png in the working directory. The weights are already computed:
    a plotting failure is reported as a warning and never loses them."""
    path = os.path.join(os.getcwd(), "QP.png")
    try:
        try:
            figure = plt.figure()
        except Exception as error:
            # pyplot's back end cannot open a figure here (no usable display): draw without it
            warnings.warn(f"pyplot could not open a figure ({error}); drawing {path!r} off screen",
                          RuntimeWarning, stacklevel=3)
            figure = matplotlib.figure.Figure()
        axes = figure.gca()
        x = np.arange(1, len(t_acc) * _CHECKPOINT_EVERY + 1, step=_CHECKPOINT_EVERY)
        axes.plot(x, t_acc, color="blue", label="train")
        if e_acc is not None:
            axes.plot(x, e_acc, color="red", label="validation")
        axes.set_title("quantum perceptron")
        axes.set_xlabel("iteration")
        axes.set_ylabel("accuracy")
        axes.legend(loc="upper right")
    except Exception as error:
        warnings.warn(f"could not draw the accuracy plot {path!r}: {error}", RuntimeWarning, stacklevel=3)
        return
    _plotting.save_figure(figure, path)


if __name__ == "__main__":
    perceptron = QuantumNeuron()
    tl, test_label = perceptron.gen_4bitstring_data()
    trained_para = perceptron.train(tl, test_label)
    perceptron.pred(test_label, trained_para)
