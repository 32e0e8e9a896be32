import os
import pickle
import numpy as np
import pylattira as vbx
from pytarvel.tensor import QTensor, tensor
from pytarvel.nn import BinaryCrossEntropy
import matplotlib
from pytarvel.utils import _plotting

try:
    # An interactive window only where a display exists and no back end was chosen: forcing one
    # headless would switch off matplotlib's fallback and break every later figure in the process.
    _plotting.use_interactive_backend("TkAgg")
except Exception:
    pass
import matplotlib.pyplot as plt

from pytarvel.qnn.svm._halvorn_grid import GRID as _GRID


class QuantumKernel_Tarvel:
    def __init__(self, batch_size: "int" = 900, qlist=None, clist=None, n_qbits=None) -> None:
        self._batch_size = batch_size
        self._qlist = qlist
        self._clist = clist
        self._n_qbits = n_qbits

    def evaluate(self, x_vec: np.ndarray, y_vec: np.ndarray = None) -> np.ndarray:
        if not isinstance(x_vec, np.ndarray):
            x_vec = np.asarray(x_vec)
        if y_vec is not None and not isinstance(y_vec, np.ndarray):
            y_vec = np.asarray(y_vec)

        if x_vec.ndim > 2:
            raise ValueError("x_vec must be a 1D or 2D array")
        if x_vec.ndim == 1:
            x_vec = np.reshape(x_vec, (-1, len(x_vec)))
        if y_vec is not None and y_vec.ndim > 2:
            raise ValueError("y_vec must be a 1D or 2D array")
        if y_vec is not None and y_vec.ndim == 1:
            y_vec = np.reshape(y_vec, (-1, len(y_vec)))
        if y_vec is not None and y_vec.shape[1] != x_vec.shape[1]:
            raise ValueError("x_vec and y_vec have incompatible dimensions.\nx_vec has "
                             + str(x_vec.shape[1]) + " dimensions, but y_vec has "
                             + str(y_vec.shape[1]) + ".")

        is_symmetric = True
        if y_vec is None:
            y_vec = x_vec
        elif not np.array_equal(x_vec, y_vec):
            is_symmetric = False

        kernel = np.zeros((x_vec.shape[0], y_vec.shape[0]))
        if is_symmetric:
            np.fill_diagonal(kernel, 1)
            mus, nus = np.triu_indices(x_vec.shape[0], k=1)
        else:
            mus, nus = np.indices((x_vec.shape[0], y_vec.shape[0]))
            mus = np.asarray(mus.flat)
            nus = np.asarray(nus.flat)

        measurement_basis = "0" * self._n_qbits
        # The feature map followed by its own inverse is the identity: equal rows get the exact 1.0.
        equal_rows = np.all(x_vec[mus] == y_vec[nus], axis=1)

        for idx in range(0, len(mus), self._batch_size):
            to_be_computed_data_pair = []
            to_be_computed_index = []
            for sub_idx in range(idx, min(idx + self._batch_size, len(mus))):
                i = mus[sub_idx]
                j = nus[sub_idx]
                if equal_rows[sub_idx]:
                    kernel[i, j] = 1.0
                    if is_symmetric:
                        kernel[j, i] = 1.0
                    continue
                to_be_computed_data_pair.append((x_vec[i], y_vec[j]))
                to_be_computed_index.append((i, j))

            matrix_elements = []
            for x, y in to_be_computed_data_pair:
                result = self.run_circuit(self._n_qbits, x, y)
                try:
                    counts = result[measurement_basis]
                    states = sum(result.values())
                    probability = counts / states
                except Exception:
                    # no shot gave the all-zero outcome (or the counts are unreadable)
                    probability = 0.0001
                matrix_elements.append(probability)

            for (i, j), value in zip(to_be_computed_index, matrix_elements):
                kernel[i, j] = value
                if is_symmetric:
                    kernel[j, i] = kernel[i, j]

        if is_symmetric:
            # eigh: orthonormal eigenvectors even for repeated eigenvalues, so U diag(D+) U^T is the
            # projection onto the positive semidefinite cone and stays real.
            D, U = np.linalg.eigh(kernel)
            kernel = U @ np.diag(np.maximum(0, D)) @ U.transpose()
        return kernel

    def build_circuit(self, qlist, n_qbits, weights_x, weights_y):
        circuit = vbx.LtCircuit()
        for i in range(n_qbits):
            circuit.insert(vbx.U2(qlist[i], 0, np.pi))
            circuit.insert(vbx.U1(qlist[i], 2.0 * weights_x[i]))
        circuit.insert(vbx.CNOT(qlist[0], qlist[1]))
        circuit.insert(vbx.U1(qlist[1], 2.0 * (np.pi - weights_x[0]) * (np.pi - weights_x[1])))
        circuit.insert(vbx.CNOT(qlist[0], qlist[1]))

        for i in range(n_qbits):
            circuit.insert(vbx.U2(qlist[i], 0, np.pi))
            circuit.insert(vbx.U1(qlist[i], 2.0 * weights_x[i]))
        circuit.insert(vbx.CNOT(qlist[0], qlist[1]))
        circuit.insert(vbx.U1(qlist[1], 2.0 * (np.pi - weights_x[0]) * (np.pi - weights_x[1])))
        # the CNOT pair where the forward map meets its inverse cancels and is left out
        circuit.insert(vbx.U1(qlist[1], -2.0 * (np.pi - weights_y[0]) * (np.pi - weights_y[1])))
        circuit.insert(vbx.CNOT(qlist[0], qlist[1]))

        for i in range(n_qbits):
            circuit.insert(vbx.U1(qlist[i], -2.0 * weights_y[i]))
            circuit.insert(vbx.U2(qlist[i], 0, np.pi))
        circuit.insert(vbx.CNOT(qlist[0], qlist[1]))
        circuit.insert(vbx.U1(qlist[1], -2.0 * (np.pi - weights_y[0]) * (np.pi - weights_y[1])))
        circuit.insert(vbx.CNOT(qlist[0], qlist[1]))
        for i in range(n_qbits):
            circuit.insert(vbx.U1(qlist[i], -2.0 * weights_y[i]))
            circuit.insert(vbx.U2(qlist[i], 0, np.pi))
        return circuit

    def run_circuit(self, n_qbits, weights_x, weights_y):
        machine = vbx.CpuEngine()
        machine.boot_engine()
        qubits = machine.take_qubits(n_qbits)
        cbits = machine.take_cbits(n_qbits)
        circuit = vbx.LtCircuit()
        circuit.insert(self.build_circuit(qubits, n_qbits, weights_x, weights_y))
        prog = vbx.LtProgram()
        prog.insert(circuit)
        prog << vbx.measure_all(qubits, cbits)
        result = machine.sample_counts(prog, cbits, 1024)
        return result


def gen_vqc_qsvm_data(training_size=20, test_size=10, gap=0.3):
    """
    Genertae data for vqc qvm algorithm,the data has '0','1' two labels

    :param training_size: training_size for single class, default = 20
    :param test_size: test_size for single class, default = 10
    :param gap: a gap value seperates the two class on bloch sphere, default = 0.3
    :return: traindata, test data, train label, test label, total sample
    """
    gap_value = np.array([list(row) for row in _GRID])
    n = 2
    count = 200
    sample_total = np.zeros([count, count])
    sample_a = np.zeros([training_size + test_size, 2])
    sample_b = np.zeros([training_size + test_size, 2])
    label_train = np.zeros(2 * (training_size + test_size))

    # cell label +1 above gap, -1 below -gap, 0 in between (both tests strict, +1 tested first)
    positive = gap_value > gap
    negative = np.logical_not(positive) & (gap_value < -gap)
    sample_total[positive] = 1
    sample_total[negative] = -1

    total = training_size + test_size
    if total > 0:
        for cell_label, name in ((1, "+1"), (-1, "-1")):
            if not np.any(sample_total == cell_label):
                # rejection sampling would never end
                raise ValueError("gap=%r leaves no grid cell of class %s; the built-in grid needs "
                                 "-0.997419 <= gap < 0.993557" % (gap, name))

    for sample, cell_label in ((sample_a, 1), (sample_b, -1)):
        t_r = 0
        while t_r < total:
            draw1 = np.random.choice(count)
            draw2 = np.random.choice(count)
            if sample_total[draw1, draw2] == cell_label:
                sample[t_r] = [2 * np.pi * draw1 / count, 2 * np.pi * draw2 / count]
                t_r += 1

    label_train[:total] = 0
    label_train[total:] = 1
    label_train = label_train.astype(int)
    sample_train = np.reshape([sample_a, sample_b], (2 * total, n))

    label_1 = sample_train[label_train == 1, :]
    label_0 = sample_train[label_train == 0, :]
    train_data = np.concatenate((label_1[0:training_size], label_0[0:training_size]), 0)
    test_data = np.concatenate((label_1[training_size:training_size + test_size],
                                label_0[training_size:training_size + test_size]), 0)
    ones = label_train[label_train == 1]
    zeros = label_train[label_train == 0]
    train_label = np.concatenate((ones[0:training_size], zeros[0:training_size]))
    test_label = np.concatenate((ones[training_size:training_size + test_size],
                                 zeros[training_size:training_size + test_size]))
    return train_data, test_data, train_label, test_label, sample_total


__test__ = {}
