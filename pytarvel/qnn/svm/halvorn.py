import numbers as _numbers
import os
import pickle
import numpy as np
import pylattira as vbx
from pytarvel.tensor import QTensor, tensor
from pytarvel.nn import BinaryCrossEntropy
import matplotlib
from pytarvel.nn._argcheck import _to_double
from pytarvel.utils import _plotting, storage as _storage
from pytarvel.utils._serial_blas import serial_blas as _serial_blas

try:
    # An interactive window only where a display exists and no back end was chosen: forcing one
    # headless would switch off matplotlib's fallback and break every later figure in the process.
    _plotting.use_interactive_backend("TkAgg")
except Exception:
    pass
import matplotlib.pyplot as plt

from pytarvel.qnn.svm._halvorn_grid import GRID as _GRID


def _psd_projection(kernel):
    # eigh: orthonormal eigenvectors even for repeated eigenvalues, so U diag(D+) U^T is the
    # projection onto the positive semidefinite cone and stays real.
    D, U = np.linalg.eigh(kernel)
    return U @ np.diag(np.maximum(0, D)) @ U.transpose()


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

        measurement_basis = "0" * self._n_qbits
        # the circuit encodes only the first n_qbits features: the rest would be ignored silently
        if x_vec.shape[1] > self._n_qbits:
            raise ValueError("the rows have %d features but the kernel encodes n_qbits=%d; give the kernel "
                             "one qubit per feature" % (x_vec.shape[1], self._n_qbits))
        # below one entry per batch the loop over the pairs would run no pair at all, and the kernel
        # would come back as the bare identity or zeros
        if isinstance(self._batch_size, _numbers.Integral) and self._batch_size < 1:
            raise ValueError("batch_size must be at least 1 kernel entry per batch, got %r" % (self._batch_size,))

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

        for idx in range(0, len(mus), self._batch_size):
            to_be_computed_data_pair = []
            to_be_computed_index = []
            end = min(idx + self._batch_size, len(mus))
            # The feature map followed by its own inverse is the identity: equal rows get the exact 1.0.
            equal_rows = np.all(x_vec[mus[idx:end]] == y_vec[nus[idx:end]], axis=1)
            for sub_idx in range(idx, end):
                i = mus[sub_idx]
                j = nus[sub_idx]
                if equal_rows[sub_idx - idx]:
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
            kernel = _serial_blas(_psd_projection, kernel)
        return kernel

    def build_circuit(self, qlist, n_qbits, weights_x, weights_y):
        circuit = vbx.LtCircuit()
        # one lookup per call instead of one per gate: this runs once per kernel entry
        insert, U1, U2, CNOT, pi = circuit.insert, vbx.U1, vbx.U2, vbx.CNOT, np.pi
        # the angles' arithmetic on Python numbers: numpy scalars cost several times more per operation
        weights_x, weights_y = np.asarray(weights_x).tolist(), np.asarray(weights_y).tolist()
        for i in range(n_qbits):
            insert(U2(qlist[i], 0, pi))
            insert(U1(qlist[i], 2.0 * weights_x[i]))
        insert(CNOT(qlist[0], qlist[1]))
        insert(U1(qlist[1], 2.0 * (pi - weights_x[0]) * (pi - weights_x[1])))
        insert(CNOT(qlist[0], qlist[1]))

        for i in range(n_qbits):
            insert(U2(qlist[i], 0, pi))
            insert(U1(qlist[i], 2.0 * weights_x[i]))
        insert(CNOT(qlist[0], qlist[1]))
        insert(U1(qlist[1], 2.0 * (pi - weights_x[0]) * (pi - weights_x[1])))
        # the CNOT pair where the forward map meets its inverse cancels and is left out
        insert(U1(qlist[1], -2.0 * (pi - weights_y[0]) * (pi - weights_y[1])))
        insert(CNOT(qlist[0], qlist[1]))

        for i in range(n_qbits):
            insert(U1(qlist[i], -2.0 * weights_y[i]))
            insert(U2(qlist[i], 0, pi))
        insert(CNOT(qlist[0], qlist[1]))
        insert(U1(qlist[1], -2.0 * (pi - weights_y[0]) * (pi - weights_y[1])))
        insert(CNOT(qlist[0], qlist[1]))
        for i in range(n_qbits):
            insert(U1(qlist[i], -2.0 * weights_y[i]))
            insert(U2(qlist[i], 0, pi))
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


def _batch_data(data, labels=None, minibatch_size=-1):
    """ batch data """
    label_batches = None
    if 0 < minibatch_size < len(data):
        batch_size = int(len(data) / minibatch_size)
        if len(data) < batch_size:
            batch_size = len(data)
        if labels is not None:
            shuffled_samples, shuffled_labels = _shuffle(data, labels)
            label_batches = np.array_split(shuffled_labels, batch_size)
        else:
            shuffled_samples = _shuffle(data)
        batches = np.array_split(shuffled_samples, batch_size)
    else:
        batches = np.asarray([data])
        label_batches = np.asarray([labels])
    return batches, label_batches


def _check_random_state(seed, /):
    if seed is None or seed is np.random:
        return np.random.mtrand._rand
    if isinstance(seed, int):
        return np.random.RandomState(seed)
    if isinstance(seed, np.random.RandomState):
        return seed
    raise ValueError("%r cannot be used to seed a numpy.random.RandomState instance" % (seed,))


def _resample(*arrays, replace=True, n_samples=None, random_state=None):
    """Resample arrays or sparse matrices in a consistent way.

    """
    random_state = _check_random_state(random_state)
    if len(arrays) == 0:
        return None

    first = arrays[0]
    try:
        shape = first.shape
    except Exception:
        max_n_samples = len(first)
    else:
        max_n_samples = shape[0]

    if n_samples is None:
        n_samples = max_n_samples
    elif (n_samples > max_n_samples) and (not replace):
        raise ValueError("Cannot sample %d out of arrays with dim %d when replace is False"
                         % (n_samples, max_n_samples))

    if replace:
        indices = random_state.randint(0, max_n_samples, size=(n_samples,))
    else:
        indices = np.arange(max_n_samples)
        random_state.shuffle(indices)
        indices = indices[:n_samples]

    resampled_arrays = [a[indices] for a in arrays]
    if len(resampled_arrays) == 1:
        return resampled_arrays[0]
    return resampled_arrays


def _shuffle(*arrays, random_state=None, n_samples=None):
    return _resample(*arrays, replace=False, n_samples=n_samples, random_state=random_state)


def _data_encode_block_for_qsvm(input, qlist):
    nqubits = len(qlist)
    cir = vbx.LtCircuit()
    # one lookup per call instead of one per gate: this runs once per sample and loss evaluation
    insert, H, U1, CNOT, pi = cir.insert, vbx.H, vbx.U1, vbx.CNOT, np.pi
    for _ in range(2):
        for k in range(nqubits):
            insert(H(qlist[k]))
            insert(U1(qlist[k], 2 * input[k]))
        for i in range(nqubits - 1):
            for j in range(i + 1, nqubits):
                insert(CNOT(qlist[i], qlist[j]))
                insert(U1(qlist[j], 2 * (pi - input[i]) * (pi - input[j])))
                insert(CNOT(qlist[i], qlist[j]))
    return cir


def _vqc_block_for_qsvm(weights, qlist, rep=3):
    nqubits = len(qlist)
    num_para_idx = 0
    cir = vbx.LtCircuit()
    insert, RY, RZ, CZ = cir.insert, vbx.RY, vbx.RZ, vbx.CZ
    for _ in range(rep):
        for i in range(nqubits):
            insert(RY(qlist[i], weights[num_para_idx]))
            num_para_idx += 1
        for i in range(nqubits):
            insert(RZ(qlist[i], weights[num_para_idx]))
            num_para_idx += 1
        for i in range(nqubits - 1):
            for j in range(i + 1, nqubits):
                insert(CZ(qlist[i], qlist[j]))
    return cir


def _measure_op_for_qsvm(prog, qlists, machine, slots=1024):
    num_cqubits = len(qlists)
    measure_qubits = list(range(num_cqubits))
    # Only the state-vector simulator samples here; refuse anything else before touching it.
    if not isinstance(machine, vbx.CpuEngine):
        raise TypeError("_measure_op_for_qsvm samples on a CpuEngine, not on a %s" % type(machine).__name__)
    cbits = machine.take_cbits(num_cqubits)
    try:
        for idx, ele in enumerate(measure_qubits):
            prog << vbx.Measure(qlists[ele], cbits[idx])
        result = machine.sample_counts(prog, cbits, slots)
    finally:
        # the bits go back whatever happened, or every failed sample would leak them
        machine.drop_cbits(cbits)
    return result


def _assign_label(measured_key, num_classes):
    """
    Class of a measured bit string. For two classes: majority vote when the number of
    qubits is odd, parity when it is even.

    :param measured_key: measured bit string (str)
    :param num_classes: number of classes (int)
    :return: the class of the key (int)
    """
    digits = [int(k) for k in measured_key]
    num_qubits = len(digits)
    if num_classes == 2:
        if num_qubits % 2 != 0:
            total = sum(digits)
            return 1 if total > num_qubits / 2 else 0
        hamming_weight = sum(digits)
        is_odd_parity = hamming_weight % 2
        return is_odd_parity
    return None


def _return_probabilities(counts, num_classes):
    if num_classes != 2:
        # only the two-class labelling rule exists; any other count would smear the values
        raise ValueError("num_classes must be 2, got %r" % (num_classes,))
    probs = np.zeros([len(counts), num_classes])
    for i in range(len(counts)):
        count = counts[i]
        shots = sum(count.values())
        row = [0.0] * num_classes  # summed in Python, in the same order, then stored once
        for key, value in count.items():
            row[_assign_label(key, num_classes)] += value / shots
        probs[i] = row
    return probs


def _qcir_func(x, w, qlists, machine, rep, if_run_once=False):
    cir = vbx.LtCircuit()
    cir.insert(_data_encode_block_for_qsvm(x, qlists))
    cir.insert(_vqc_block_for_qsvm(w, qlists, rep))
    ltprog = vbx.LtProgram()
    ltprog.insert(cir)
    if if_run_once == True:  # noqa: E712  (an equality test: 1 and 1.0 select the exact run too)
        machine.run_once(ltprog)
        rlt = machine.read_probs_dict(qlists)
    else:
        rlt = _measure_op_for_qsvm(ltprog, qlists, machine, slots=1024)
    return rlt


def _binary_labels(labels):
    """The class labels, checked to be 0 and 1 (a -1 would silently count as class 1). Floats and booleans
    come back as the integers they equal, since they pick the one-hot rows by index; other labels unchanged."""
    array = np.asarray(labels)
    values = np.unique(array)
    bad = values[(values != 0) & (values != 1)] if values.dtype.kind in "biuf" else values
    if bad.size:
        raise ValueError("labels must be 0 or 1, got %s" % bad.tolist())
    return array.astype(np.int64) if array.dtype.kind in "bf" else labels


class SPSA:
    """
    Simultaneous Perturbation Stochastic Approximation (SPSA) optimizer.

    SPSA is an algorithmic method for optimizing systems with multiple unknown parameters.
    As an optimization method, it is appropriately suited to large-scale population models,
    adaptive modeling, and simulation optimization.

    .. seealso:: Many examples are presented at the SPSA Web site: https://www.jhuapl.edu/SPSA/

    SPSA is a descent method capable of finding global minima, sharing this property with other
    methods such as simulated annealing. Its main feature is the gradient approximation, which
    requires only two measurements of the objective function, regardless of the dimension of the
    optimization problem.
    """

    _C0 = 2 * np.pi * 0.1
    _COPTIONS = ["save_steps", "last_avg"]

    def __init__(self, maxiter: "int" = 1000, save_steps: "int" = 1, last_avg: "int" = 1, c0: "float" = _C0,
                 c1: "float" = 0.1, c2: "float" = 0.602, c3: "float" = 0.101, c4: "float" = 0.0,
                 skip_calibration: bool = False) -> None:
        """
        :param maxiter: Maximum number of iterations to perform.
        :param save_steps: Save intermediate info every save_steps step. It has a min. value of 1.
        :param last_avg: Averaged parameters over the last_avg iterations. If last_avg = 1, only the
            last iteration is considered. It has a min. value of 1.
        :param c0: The initial a. Step size to update parameters.
        :param c1: The initial c. The step size used to approximate gradient.
        :param c2: The alpha in the paper, and it is used to adjust a (c0) at each iteration.
        :param c3: The gamma in the paper, and it is used to adjust c (c1) at each iteration.
        :param c4: The parameter used to control a as well.
        :param skip_calibration: Skip calibration and use provided c(s) as is.
        """
        # held as doubles, as the declarations say: numbers and objects with __float__/__index__, no text
        c1, c2, c3, c4 = _to_double(c1), _to_double(c2), _to_double(c3), _to_double(c4)
        self._options = {}
        assert save_steps >= 1
        assert last_avg >= 1
        for name, value in sorted(locals().items()):
            if name in self._COPTIONS:
                self._options[name] = value
        self._maxiter = maxiter
        self._parameters = np.array([c0, c1, c2, c3, c4])
        self._skip_calibration = skip_calibration

    def optimize(self, obj_fun, train_para, maxiter, save_steps=5, last_avg=1):
        """optimize for sapa optimizer"""
        theta_plus_save = []
        theta_minus_save = []
        cost_plus_save = []
        cost_minus_save = []
        theta = train_para
        theta_best = np.zeros(train_para.shape)
        for k in range(maxiter):
            parameters = self._parameters
            a_spsa = float(parameters[0]) / np.power(k + 1 + parameters[4], parameters[2])
            c_spsa = float(parameters[1]) / np.power(k + 1, parameters[3])
            delta = 2 * np.random.randint(2, size=np.shape(train_para)[0]) - 1
            theta_plus = theta + c_spsa * delta
            theta_minus = theta - c_spsa * delta
            cost_plus = obj_fun(theta_plus)
            cost_minus = obj_fun(theta_minus)
            g_spsa = (cost_plus - cost_minus) * delta / (2.0 * c_spsa)
            theta = theta - a_spsa * g_spsa
            if k % save_steps == 0:
                theta_plus_save.append(theta_plus)
                theta_minus_save.append(theta_minus)
                cost_plus_save.append(cost_plus)
                cost_minus_save.append(cost_minus)
            if k >= maxiter - last_avg:
                theta_best += theta / last_avg
        cost_final = obj_fun(theta_best)
        return [cost_final, theta_best, cost_plus_save, cost_minus_save, theta_plus_save, theta_minus_save]


class vqc_qsvm:
    def __init__(self, minibatch_size=40, maxiter=40, rep=3):
        """
        Class for VQC SVM algo. Reference: supervised learning with quantum-enhanced feature
        spaces, arXiv:1804.11326.

        :param minibatch_size: batch size,default = 40
        :param maxiter: max iteration times,default = 40
        :param rep: repeat time for vqc block,default = 3
        """
        self.qcir = _qcir_func
        self.initial_parameters = np.random.normal(size=[4 * rep])
        feature_dim = 2
        self.machine = vbx.CpuEngine()
        self.machine.boot_engine()
        self.qubits = self.machine.take_qubits(feature_dim)
        self.minibatch_size = minibatch_size
        self.reps = rep
        self._maxiter = maxiter
        self.opt = SPSA(maxiter=maxiter, c0=4.0, skip_calibration=True)
        self.num_class = 2
        self.run_obj_time = 0
        self.loss = BinaryCrossEntropy()
        self._batch_index = 0
        self.ret = {}

    def save_thetas(self, save_dir="RLT"):
        """
        Save trained parameters into a pickle file and draw the cir png.
        :param save_dir: save_dir, default='RLT'
        """
        if not os.path.exists(save_dir):
            os.mkdir(save_dir)
        x = np.ones([2])
        cir = vbx.LtCircuit()
        cir.insert(_data_encode_block_for_qsvm(x, self.qubits))
        cir.insert(_vqc_block_for_qsvm(self.opt, self.qubits, self.reps))
        prog = vbx.LtProgram()
        prog.insert(cir)
        vbx.render_program(prog, "pic", filename=os.path.join(save_dir, "vqc_qsvm_cir.png"))
        # a temporary file renamed over the old results: a failed dump leaves them intact
        with _storage._open_file(os.path.join(save_dir, "vqc_qsvm_data.pl"), "wb") as f:
            pickle.dump(self.ret, f)

    def train(self, train_data, train_labels, if_run_once=False):
        """
        Train the circuit weights with SPSA.

        :param train_data: 2D array train data generated from `gen_vqc_qsvm_data` function.
        :param train_labels: 1D array labels (0 or 1) generated from `gen_vqc_qsvm_data` function.
        :param if_run_once: True to read exact probabilities from one run instead of 1024 shots;
            also used by every later `predict`. default False.
        :return: the trained weights
        """
        train_labels = _binary_labels(train_labels)
        # after a training `opt` holds the weights: that fails here, before anything is stored
        optimize, options = self.opt.optimize, self.opt._options
        batches, label_batches = _batch_data(train_data, train_labels, self.minibatch_size)
        # the loss reads the batches and the run mode from the model; a failed run puts the old ones back
        names = ("_batches", "_label_batches", "if_run_once")
        before = {name: vars(self)[name] for name in names if name in vars(self)}
        self._batches, self._label_batches, self.if_run_once = batches, label_batches, if_run_once
        trained = False
        try:
            cost_opt, theta_best, cost_plus, cost_minus, theta_plus, theta_minus = optimize(
                self._loss, self.initial_parameters, maxiter=self._maxiter, **options)
            trained = True
        finally:
            if not trained:
                for name in names:
                    if name in before:
                        setattr(self, name, before[name])
                    else:
                        delattr(self, name)
        self.opt = theta_best
        self.ret["theta_best"] = theta_best
        self.ret["cost_opt"] = cost_opt
        self.ret["cost_plus"] = cost_plus
        self.ret["cost_minus"] = cost_minus
        self.ret["theta_plus"] = theta_plus
        self.ret["theta_minus"] = theta_minus
        return theta_best

    def _loss(self, thetas):
        """
        输入所有数据, 输入plus 或minus theta计算单边delta.
        """
        batch_index = self._batch_index % len(self._batches)
        if_run_once = getattr(self, "if_run_once", False)
        batch_count_rlt = []
        for d in self._batches[batch_index]:
            qrlt = self.qcir(d, thetas, self.qubits, self.machine, self.reps, if_run_once=if_run_once)
            batch_count_rlt.append(qrlt)
        batch_prob_rlt = _return_probabilities(batch_count_rlt, self.num_class)
        gt_labels = self._label_batches[batch_index]
        ce_loss = self._ce_cost_fun(batch_prob_rlt, gt_labels)
        self.run_obj_time += 1
        if self.run_obj_time % 2 == 0:
            self._batch_index += 1
        return ce_loss

    def _ce_cost_fun(self, prob, label):
        label = _binary_labels(label)
        one_hot_label = np.eye(2)[label].reshape(-1, 2)
        qtensor_prob = QTensor(prob)
        qtensor_labels = QTensor(one_hot_label)
        assert len(qtensor_prob.shape) == 2 and qtensor_prob.shape[1] == 2
        ce_loss = self.loss(qtensor_labels, qtensor_prob)
        return ce_loss.to_numpy()

    def predict(self, data, label=None):
        """
        Use data to run lattira circuit and get accuracy if labels are given.
        :param data: 2D array test data generated from `gen_vqc_qsvm_data` function.
        :param label: 1D array lables generated from `gen_vqc_qsvm_data` function. default None.
        :return probability and accurcay if label is given.
        """
        if label is not None:
            label = _binary_labels(label)
            if not hasattr(data, "__len__"):
                data = list(data)
            if np.size(label) != len(data):
                raise ValueError("predict got %d labels for %d rows" % (np.size(label), len(data)))
        if_run_once = getattr(self, "if_run_once", False)
        batch_count_rlt = []
        correct = 0
        for d in data:
            batch_count_rlt.append(self.qcir(d, self.opt, self.qubits, self.machine, self.reps,
                                             if_run_once=if_run_once))
        batch_prob_rlt = _return_probabilities(batch_count_rlt, self.num_class)
        if label is None:
            return batch_prob_rlt, 0
        batch_prob_rlt = np.array(batch_prob_rlt)
        one_hot_label = np.eye(2)[label].reshape(-1, 2)
        mask = np.argmax(batch_prob_rlt, axis=1) == np.argmax(one_hot_label, axis=1)
        correct += np.sum(mask)
        return batch_prob_rlt, correct * 1.0 / len(batch_count_rlt)

    def plot(self, train_features, test_features, train_labels, test_labels, samples):
        figure = plt.figure(figsize=(10, 8))
        plt.ylim(0, 2 * np.pi)
        plt.xlim(0, 2 * np.pi)
        # the map as a matrix (as np.asmatrix would make it, without its deprecation warning)
        image = np.atleast_2d(np.asarray(samples))
        if image.ndim != 2:
            raise ValueError("matrix must be 2-dimensional")
        plt.imshow(image.T, interpolation="nearest", origin="lower", cmap="RdYlGn",
                   extent=[0, 2 * np.pi, 0, 2 * np.pi])
        point_sets = (
            (train_features, train_labels, 0, "s", "w", "b", "label 0 train"),
            (train_features, train_labels, 1, "o", "w", "r", "label 1 train"),
            (test_features, test_labels, 0, "s", "b", "w", "label 0 test"),
            (test_features, test_labels, 1, "o", "r", "w", "label 1 test"),
        )
        for features, labels, value, marker, face, edge, name in point_sets:
            plt.scatter(features[np.where(labels[:] == value), 0], features[np.where(labels[:] == value), 1],
                        marker=marker, facecolors=face, edgecolors=edge, label=name)
        plt.legend(bbox_to_anchor=(1.01, 1), loc="upper left", borderaxespad=0.0)
        plt.title("dataset for VQC-SVM")
        # saved before showing: closing an interactive window destroys the figure
        _plotting.save_figure(figure, "VQC-SVM.png")
        plt.show()


__test__ = {}
