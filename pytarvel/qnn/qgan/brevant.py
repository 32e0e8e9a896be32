"""
qgan api
"""
import errno
import os
import pickle
import datetime
from copy import deepcopy
from collections import OrderedDict
import numpy as np
import pylattira.pyLattira as vbx
import pytarvel
from pytarvel.tensor import QTensor, tensor
from pytarvel.nn import Module, Parameter, Linear, LeakyReLu, Sigmoid
from pytarvel.utils import initializer
from pytarvel._core import Tensor as CoreTensor
from pytarvel.utils.initializer import ones
from pytarvel.optim import Adam

try:
    import matplotlib
    import pytarvel.utils._plotting
    pytarvel.utils._plotting.use_interactive_backend("TkAgg")
    import matplotlib.pyplot as plt
except Exception:  # plotting is optional: without it only the plotting methods fail
    pass

import functools as _functools
import math
import numbers
import operator
import time as _time
from pytarvel.nn._argcheck import _check_text_or_none, _to_double
from pytarvel.qnn import _arrays, _finite_diff
from pytarvel.utils.storage import _load_plain_pickle as _read_results_file

# (save directory, start stamp) pairs taken by drivers of this process: two drivers never share a results file.
_stamps_in_use = set()


def qgenrator_cir(x, param, num_of_qubits, rep):
    """
    quantum generator circuits
    """
    machine = vbx.CpuEngine()
    machine.boot_engine()
    qubits = machine.take_qubits(num_of_qubits)
    cbits = machine.take_cbits(num_of_qubits)
    try:
        circuit = vbx.LtCircuit()
        _helper_function_to_create_default_circuit(circuit, qubits, num_of_qubits, rep, param, 0)
        prog = vbx.LtProgram()
        prog.insert(circuit)
        qgenrator_cir.circuit = circuit
        machine.run_once(prog)
        result = machine.read_probs_dict(qubits)
    finally:
        # give the registers and the machine back on every path
        machine.drop_cbits(cbits)
        machine.release_engine()
    return result


class QGANAPI():
    """
    QGAN class for random distribution generations
    """

    def __init__(self, data, num_qubits: int = 3, batch_size: int = 2000, num_epochs: int = 2000, q_g_cir=None,
                 opt_g=None, opt_d=None, bounds=None, reps: int = 1, metric: str = "kl",
                 tol_rel_ent: float = 0.001, if_save_param_dir: str = "tmp"):
        """
        Quantum generative adversarial network driver.

        :param data: one-dimensional numpy array of real samples.
        :param num_qubits: generator qubits; the data grid has 2 ** num_qubits points.
        :param batch_size: samples per training batch (at least 1, fewer than the retained samples).
        :param num_epochs: training epochs.
        :param q_g_cir: generator circuit function ``f(x, param, num_of_qubits, rep)`` returning a dictionary of
            basis-state probabilities; None selects ``qgenrator_cir``.
        :param opt_g: None for the default Adam, or a callable that builds the generator's optimiser from a
            parameter list (an optimiser class, or ``functools.partial(Adam, lr=...)``).
        :param opt_d: the same for the discriminator.
        :param bounds: [low, high] of the data range; None means [0, 2 ** num_qubits - 1].
        :param reps: block repetitions of the generator circuit.
        :param metric: "kl"/"KL" (relative entropy) or "ce"/"CE" (cross-entropy).
        :param tol_rel_ent: metric value at or below which training stops.
        :param if_save_param_dir: directory of the results file and the plots, or None.
        """
        if not isinstance(data, np.ndarray):
            raise ValueError("data should be numpy.array")
        self._data = np.array(data)
        self._raw_data = np.array(data)
        if np.ndim(self._data) > 1:
            raise ValueError(" true data to generated should be 1 dim")
        if self._data.size == 0:
            raise ValueError("data should hold at least one sample")
        num_qubits = _whole_number(num_qubits, "num_qubits", 1)
        num_epochs = _whole_number(num_epochs, "num_epochs", 0)
        _check_text_or_none(if_save_param_dir, "if_save_param_dir")
        if if_save_param_dir is not None and os.path.exists(if_save_param_dir) \
                and not os.path.isdir(if_save_param_dir):
            raise ValueError("if_save_param_dir %r names a file, not a directory" % (if_save_param_dir,))
        self._bounds = np.array([0, 2 ** num_qubits - 1])
        if bounds is not None:
            self._bounds = np.array(bounds)
            _check_bounds(self._bounds)
        self._num_qubits = [num_qubits]
        if not _retained_rows(self._data, self._bounds, self._num_qubits):
            low, high = _lower_upper(self._bounds)
            raise ValueError(" data not enough for train: no sample of data lies within bounds [%r, %r]"
                             % (low, high))
        self._data, self._data_grid, self._grid_elements, self._prob_data = _discretize_and_truncate(
            self._data, self._bounds, self._num_qubits)
        if self._data.size <= batch_size:
            raise ValueError(" data not enough for train")
        if batch_size < 1:
            raise ValueError("batch_size should be at least 1, got %r" % (batch_size,))
        self._batch_size = batch_size
        self._num_epochs = num_epochs
        self._tol_rel_ent = tol_rel_ent
        self._metric = metric
        # the grid always comes from the bounds array, one [low, high] row per dimension
        bounds = self._bounds
        if np.ndim(self._bounds) == 1:
            bounds = np.reshape(self._bounds, (1, len(self._bounds)))
        self._set_data_grid(bounds)
        self._q_g_cir = q_g_cir
        self._use_default_cir = False
        if q_g_cir is None:
            self._use_default_cir = True
            self._q_g_cir = qgenrator_cir
        self._rep = reps
        genearator_module = QuantumGenerator(self._q_g_cir, num_qubits, self._data_grid, reps)
        discriminator_module = ClassicDiscriminator()
        self._set_optims(opt_g, genearator_module, opt_d, discriminator_module)
        self._generator = genearator_module
        self._discriminator = discriminator_module
        self._ret = {}
        self._save_dir = if_save_param_dir
        self._start_time = _claim_start_stamp(self._save_dir)
        self._results_file_claimed = False
        self._d_loss = []
        self._g_loss = []

    def _set_optims(self, opt_g, genearator_module, opt_d, discriminator_module):
        """
        helper function for set optimizers
        """
        if opt_g is None:
            self._optimizer_gen = Adam(genearator_module.parameters(), lr=0.001, beta1=0.7, beta2=0.99,
                                       epsilon=1e-6, amsgrad=True)
        else:
            self._optimizer_gen = _build_optimizer(opt_g, genearator_module, "opt_g")
        if opt_d is None:
            self._optimizer_dis = Adam(discriminator_module.parameters(), lr=1e-4, amsgrad=True)
        else:
            self._optimizer_dis = _build_optimizer(opt_d, discriminator_module, "opt_d")

    def _set_data_grid(self, bounds):
        """
        helper function for get data grid
        """
        for j, prec in enumerate(self._num_qubits):
            grid = np.linspace(bounds[j, 0], bounds[j, 1], 2 ** prec)
            if j == 0:
                if len(self._num_qubits) > 1:
                    self._data_grid = [grid]
                else:
                    self._data_grid = grid
                self._grid_elements = grid
            elif j == 1:
                self._data_grid.append(grid)
                self._grid_elements = [[e, v] for e in self._grid_elements for v in grid]
            else:
                self._data_grid.append(grid)
                self._grid_elements = deepcopy([deepcopy(e) + [v] for e in self._grid_elements for v in grid])
        self._data_grid = np.array(self._data_grid, dtype=object)

    def _save_quantum_cir_parameters(self):
        if not os.path.exists(self._save_dir):
            try:
                os.mkdir(self._save_dir)
            except FileExistsError:  # made meanwhile by another process
                pass
        if not self._results_file_claimed:
            self._start_time = _claim_results_file(self._save_dir, self._start_time)
            self._results_file_claimed = True
        save_path = _results_path(self._save_dir, self._start_time)
        # A dump that fails half-way must not destroy the results of the previous step.
        temporary = save_path + ".tmp-%d" % os.getpid()
        try:
            with open(temporary, "wb") as file:
                pickle.dump(self._ret, file)
            os.replace(temporary, save_path)
        finally:
            if os.path.exists(temporary):
                os.remove(temporary)

    def _read_own_results_file(self):
        """The results dictionary from the file this driver claimed. Until it has claimed one, the file under its
        name is not its own: another process may have built a driver on the same folder in the same second."""
        save_path = _results_path(self._save_dir, self._start_time)
        if not self._results_file_claimed:
            raise FileNotFoundError(errno.ENOENT, "this driver has saved no results yet", save_path)
        return _read_results_file(save_path)

    def get_trained_quantum_parameters(self):
        """
        get best trained quantum parameters numpy array based on metric

        return : parameters array
        """
        if self._save_dir is not None:
            rlt = self._read_own_results_file()
        else:
            rlt = self._ret
        try:
            self._q_g_cir(QTensor([[1]]), rlt["quantum_parameters"], self._num_qubits[0], self._rep)
        except Exception:
            print("try to run quantum generator circuits function error.")
        return rlt["quantum_parameters"]

    def train(self):
        """
        train function
        """
        rel_entr_old = None
        for e in range(self._num_epochs):
            np.random.shuffle(self._data)
            index = 0
            while index + self._batch_size <= len(self._data):
                print("epoch " + str(e) + " lindex " + str(index) + " ")
                real_batch = self._data[index:index + self._batch_size]
                index += self._batch_size
                gprob, gbatch = self._generator.forward(QTensor([[1]]))

                real_d_output = self._discriminator.forward(real_batch)
                loss_real = _weights_cross_entropy(np.ones(len(real_batch)) / len(real_batch), real_d_output,
                                                   tensor.ones_like(real_d_output))
                fake_d_output = self._discriminator.forward(np.array(gbatch))
                loss_fake = _weights_cross_entropy(gprob, fake_d_output, tensor.zeros_like(fake_d_output))
                total_d_loss = (loss_real + loss_fake) / 2
                self._optimizer_dis.zero_grad()
                total_d_loss.backward()
                self._optimizer_dis._step()

                self._optimizer_gen.zero_grad()
                loss_fake = self._discriminator.forward(np.array(gbatch))
                loss_fake = tensor.log(loss_fake)
                loss_kl = -tensor.matmul(gprob, loss_fake)
                loss_kl.backward()
                self._optimizer_gen._step()

                self._ret["d_loss"] = np.around(float(total_d_loss.to_numpy()), 4)
                self._ret["g_loss"] = np.around(float(loss_kl.to_numpy()), 4)
                self._ret["num_of_qubits"] = self._num_qubits[0]
                self._ret["reps"] = self._rep
                rel_entr, rel_entr_old = self._helper_function_for_update_results(rel_entr_old)
                if rel_entr <= self._tol_rel_ent:
                    print("Reach tolerence, end train function!\n")
                    return None
            try:
                self._d_loss.append(np.around(self._ret["d_loss"], 4))
                self._g_loss.append(np.around(self._ret["g_loss"], 4))
                print("batch " + str(e))
                print("d_loss: " + str(self._ret["d_loss"]) + ",    \\\n" + " " * 20 + "g_loss: "
                      + str(self._ret["g_loss"]) + " " + str(self._metric) + " " + str(self._ret["metric"]))
            except Exception:  # the summary is informative only; training goes on
                pass
        return None

    def _helper_function_for_update_results(self, rel_entr_old):
        """
        helper_function_for_update_results
        """
        # Without a metric name the tracking still needs a score: relative entropy, silently.
        metric = self._metric if self._metric is not None else "kl"
        rel_entr = self.eval_metric(None, metric) if self._metric is not None else self._score(None, metric)
        if "metric" in self._ret:
            rel_entr_old = self._ret["metric"]
        self._ret["metric"] = rel_entr
        if rel_entr_old is None or rel_entr_old >= self._ret["metric"]:
            for param_name in self._generator.state_dict():
                best_param = self._generator.state_dict()[param_name].to_numpy()
                self._ret["quantum_parameters"] = best_param
            if self._save_dir is not None:
                self._save_quantum_cir_parameters()
        return rel_entr, rel_entr_old

    def eval_metric(self, param, metric: str):
        """
        eval metric with input param

        :param param: quantum generator parameters array
        :param metric: metric string
        :return: metric
        """
        _check_text_or_none(metric, "metric")
        if metric is None:
            metric = "kl"
            print("use KL metric")
        return self._score(param, metric)

    def _score(self, param, metric):
        if param is not None:
            self._check_param(param)
            layer = self._generator.qgenrator
            old_data = layer.m_para.data
            layer.m_para.data = pytarvel._core.Tensor(param)
            try:
                gprob, gbatch = self._generator.forward(QTensor([[1]]))
            finally:
                layer.m_para.data = old_data
        else:
            gprob, gbatch = self._generator.forward(QTensor([[1]]))
        gprob = gprob.to_numpy().flatten()
        gbatch = np.array(gbatch).flatten()
        temp = np.zeros(len(self._grid_elements))
        for j, sample in enumerate(gbatch):
            for i, element in enumerate(self._grid_elements):
                if sample == element:
                    temp[i] += gprob[j]
        prob_gen = [1e-08 if x == 0 else x for x in temp]
        if metric == "kl" or metric == "KL":
            def _kl(pk, qk):
                pk, qk = _normalised_distributions(pk, qk)
                vec = pk * np.log(pk / qk)
                return np.sum(vec, axis=0)
            rel_entr = _kl(prob_gen, self._prob_data)
            return rel_entr
        if metric == "ce" or metric == "CE":
            def _ce(pk, qk):
                pk, qk = _normalised_distributions(pk, qk)
                vec = (-pk) * np.log(qk)
                return np.sum(vec, axis=0)
            ce = _ce(prob_gen, self._prob_data)
            return ce
        raise ValueError("use 'kl' or 'ce'")

    def eval(self, compare_dist=None):
        """
        eval real data distribution with trained best param.

        :param compare_dist: numpy real data distribution 1-dim
        """
        layer = self._generator.qgenrator
        old_data = layer.m_para.data
        layer.m_para.data = pytarvel._core.Tensor(self._ret["quantum_parameters"])
        try:
            prob_g, samples_g = self._generator.forward(QTensor([[1]]))
        finally:
            layer.m_para.data = old_data
        try:
            if compare_dist is None:
                return None
            _draw_distribution("Tarvel QGan eval PDF ", samples_g, prob_g,
                               *_real_frequencies(compare_dist, self._bounds))
            if self._save_dir is not None:
                plt.savefig(os.path.join(self._save_dir, self._figure_name("_PDF.png")))

            plt.figure(figsize=(6, 5))
            plt.title("Progress in the loss function")
            plt.plot(np.arange(len(self._g_loss)), np.array(self._g_loss), label="Generator loss function",
                     color="mediumvioletred", linewidth=2)
            plt.plot(np.arange(len(self._d_loss)), np.array(self._d_loss), label="Discriminator loss function",
                     color="rebeccapurple", linewidth=2)
            plt.grid()
            plt.legend(loc="best")
            plt.xlabel("time steps")
            plt.ylabel("loss")
            if self._save_dir is not None:
                plt.savefig(os.path.join(self._save_dir, self._figure_name("_loss_curve.png")))
        except Exception:  # a plotting failure never costs the trained generator
            print("try to plot result error.")
        return None

    def _figure_name(self, suffix):
        return ("Tarvel" + self._start_time + "q_" + str(self._num_qubits) + "_metric_"
                + format(self._ret["metric"], "4f") + suffix)

    def get_circuits_with_trained_param(self, qubits):
        """
        get lattira circuit instance with trained parameters for qgan

        param qubits: pylattira allocated qubits.
        """
        if self._use_default_cir is False:
            raise RuntimeError("CAN NOT GET CIRCUITS WITH NOT DEFAULT CIRCUITS!!!" + " " * 16
                               + "PLEASE GET PARAMETERS AND CREATE CIRCUITS YOURSELF!!")
        if qubits is None:
            raise ValueError("qubits should not be None")
        if len(qubits) != self._num_qubits[0]:
            raise ValueError(str(self._num_qubits) + " and input qubits length " + str(len(qubits)) + " not same!")
        print("use QGAN default circuits of number of qubits:" + str(self._num_qubits) + ",rep:" + str(self._rep))
        circuit = vbx.LtCircuit()
        prarm_idx = 0
        num_of_qubits = self._num_qubits[0]
        rep = self._rep
        if self._save_dir is None:
            rlt = self._ret
        else:
            print("use qgan parameters saved in " + _results_path(self._save_dir, self._start_time))
            rlt = self._read_own_results_file()
        try:
            param = rlt["quantum_parameters"]
            circuit = _helper_function_to_create_default_circuit(circuit, qubits, num_of_qubits, rep, param,
                                                                 prarm_idx)
            print("Created quantum circuits for generator!\n")
            print(circuit)
            return circuit
        except Exception:
            print("run created quantum circuits for generator error!\n")
            return None

    def load_param_and_eval(self, param):
        """
        load param array and plot pdf

        param param: quantum generator parameters array
        return: prob of quantum generator each statevector
        """
        self._check_param(param)
        self._generator.qgenrator.m_para.data = CoreTensor(param)
        prob_g, samples_g = self._generator.forward(QTensor([[1]]))
        compare_dist = self._raw_data
        if compare_dist is None:
            return prob_g
        return _draw_distribution("Tarvel QGan load_param PDF ", samples_g, prob_g,
                                  *_real_frequencies(compare_dist, self._bounds))

    def _check_param(self, param):
        """Refuse a generator parameter vector of the wrong shape before it reaches the layer."""
        count = self._generator.qgenrator.m_para.shape[0]
        shape = np.shape(param)
        if shape != (count,):
            raise ValueError("param should be a vector of the generator's %d weights ((reps + 1) * num_qubits), "
                             "got shape %r" % (count, shape))


class QGANLayer(Module):
    """
        a pytarvel module for qgan quantum circuit calculation. modified for qgan only.
    """

    def __init__(self, ltprog_with_meansure, para_num, data_grid, num_qubits,
                 diff_method: str = "parameter_shift", delta: float = 0.01):
        """
        a pytarvel module for qgan quantum circuit calculation. modified for qgan only.
        """
        delta = _to_double(delta)
        _check_text_or_none(diff_method, "diff_method")
        super().__init__()
        self.m_prog_func = ltprog_with_meansure
        if para_num == 0:
            self._non_param_cir = True
            self.m_para = QTensor(np.zeros(0), requires_grad=False)
        else:
            self._non_param_cir = False
            self.m_para = Parameter((para_num,), initializer=ones)
        self.m_para.data = initializer.normal((para_num,))
        self.m_para.data.mult_(0.1)
        self._diff_method = diff_method
        if self._diff_method != "finite_diff" and self._diff_method != "parameter_shift":
            raise ValueError("diff method should be 'finite_diff' or 'parameter_shift'")
        if self._diff_method == "finite_diff":
            _finite_diff.check_step(delta, "delta")
        self.delta = delta
        self.history_expectation = []
        self.w_jacobian = None
        self.x_jacobian = None
        self._g_samples = None
        self._num_qubits = num_qubits
        self._data_grid = data_grid
        self._rep = int(para_num / num_qubits - 1)

    def forward(self, x: QTensor):
        self.w_jacobian = None
        self.x_jacobian = None
        self.history_expectation = []
        if x.ndim != 2:
            raise ValueError(" input for lumisk should be 2 dim [batch , input]")
        batchsize = x.shape[0]
        batch_exp = []
        nodes = []
        param = _validate_tarvel_weights(self.m_para)
        requires_grad = (x.requires_grad or self.m_para.requires_grad) and not QTensor.NO_GRAD
        # The backward closures use this pass's circuit function, rule, step and results, whatever the
        # layer holds by the time backward() runs.
        pass_state = {"prog_func": self.m_prog_func, "diff_method": self._diff_method, "delta": self.delta}
        input_tensor = x
        if x.requires_grad:
            nodes.append(QTensor.GraphNode(
                tensor=input_tensor,
                df=lambda g: self._grad_x(g, pass_state["prog_func"], pass_state["x"], param,
                                          pass_state["diff_method"], pass_state["delta"],
                                          pass_state["history"], self.x_jacobian),
                name="input grad  of quantum"))
        # This pass's own results and samples: another thread's pass on this layer replaces the attributes.
        prog_func, history, g_samples = pass_state["prog_func"], [], None
        if batchsize == 1:
            x = _validate_tarvel_input(x)
            qcir_rlt = prog_func(x, param, self._num_qubits, self._rep)
            output, gkeys = _parse_dict_fun(qcir_rlt, self._num_qubits)
            g_samples = _generate_gdata(gkeys, self._num_qubits, self._data_grid)
            history.append(output)
            batch_exp.append(output)
            history = _validate_tarvel_output(history, False)
            batch_exp = _validate_tarvel_output(batch_exp, False)
        else:
            for b in range(batchsize):
                x = _validate_tarvel_input(x)
                x_ = x[b, :]
                qcir_rlt = prog_func(x_, param, self._num_qubits, self._rep)
                output, gkeys = _parse_dict_fun(qcir_rlt, self._num_qubits)
                g_samples = _generate_gdata(gkeys, self._num_qubits, self._data_grid)
                history.append(output)
                batch_exp.append(output)
            history = _validate_tarvel_output(history, True)
            batch_exp = _validate_tarvel_output(batch_exp, True)
        self.history_expectation, self._g_samples = history, g_samples
        pass_state["x"] = x if isinstance(x, np.ndarray) else _validate_tarvel_input(x)
        pass_state["history"] = np.array(history)

        if self._non_param_cir is True:
            print("Circuits without varational parameters can not autograd.")
            requires_grad = input_tensor.requires_grad and not QTensor.NO_GRAD
        elif self.m_para.requires_grad:
            nodes.append(QTensor.GraphNode(
                tensor=self.m_para,
                df=lambda g: self._grad(g, pass_state["prog_func"], pass_state["x"], param,
                                        pass_state["diff_method"], pass_state["delta"],
                                        pass_state["history"], self.w_jacobian),
                name="w grad quantum"))
        return QTensor(batch_exp, requires_grad=requires_grad, nodes=nodes), g_samples

    def _helper_function_calc_x_grad(self, prog_func, x_, idx, b, param, history_expectation, delta,
                                     diff_method):
        """
        helper_function_calc_x_grad
        """
        if diff_method == "finite_diff":
            x_theta = _arrays.shifted_copy(x_, idx, delta)
            output = _probabilities(prog_func(x_theta, param, self._num_qubits, self._rep), self._num_qubits)
            return (output - history_expectation[b, :]) / delta
        if diff_method == "parameter_shift":
            x_plus = _arrays.shifted_copy(x_, idx, np.pi / 2)
            output_plus = _probabilities(prog_func(x_plus, param, self._num_qubits, self._rep), self._num_qubits)
            x_sub = _arrays.shifted_copy(x_, idx, -np.pi / 2)
            output_sub = _probabilities(prog_func(x_sub, param, self._num_qubits, self._rep), self._num_qubits)
            return (output_plus - output_sub) / 2
        raise ValueError("diff method should be 'finite_diff' or 'parameter_shift'")

    def _grad_x(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, x_jacobian):
        """
        calculate input grad
        """
        g = _validate_tarvel_grad(g)
        xdata = np.asarray(xdata)
        if xdata.ndim == 1:
            batchsize, num_x = 1, xdata.shape[0]
        else:
            batchsize, num_x = xdata.shape[0], xdata.shape[1]
        if g.ndim > 2:
            raise ValueError("grad for quantum circutis should not more than 2 dim")
        num_grad = int(np.prod(g.shape[1:], dtype=np.int64))
        x_jacobian = np.zeros([batchsize, num_grad, num_x])
        if batchsize == 1:
            x_ = _validate_tarvel_input(xdata)
            for idx in range(num_x):
                x_jacobian[0, :, idx] = self._helper_function_calc_x_grad(
                    prog_func, x_, idx, 0, param, history_expectation, delta, diff_method).T
        else:
            for b in range(batchsize):
                x_ = _validate_tarvel_input(xdata)[b, :]
                for idx in range(num_x):
                    x_jacobian[b, :, idx] = self._helper_function_calc_x_grad(
                        prog_func, x_, idx, b, param, history_expectation, delta, diff_method).T
        self.x_jacobian = x_jacobian
        grad = np.einsum("ij,ijk->ik", g, self.x_jacobian)
        return CoreTensor(grad)

    def _helper_function_calc_w_grad(self, prog_func, x_, idx, b, param, history_expectation, delta,
                                     diff_method):
        """
        _helper_function_calc_w_grad
        """
        if diff_method == "finite_diff":
            weights_theta = _validate_tarvel_weights(param)
            weights_theta[idx] = weights_theta[idx] + delta
            output = _probabilities(prog_func(x_, weights_theta, self._num_qubits, self._rep), self._num_qubits)
            return (output - history_expectation[b, :]) / delta
        if diff_method == "parameter_shift":
            weights_plus = _validate_tarvel_weights(param)
            weights_plus[idx] = weights_plus[idx] + np.pi / 2
            output_plus = _probabilities(prog_func(x_, weights_plus, self._num_qubits, self._rep),
                                         self._num_qubits)
            weights_sub = _validate_tarvel_weights(param)
            weights_sub[idx] = weights_sub[idx] - np.pi / 2
            output_sub = _probabilities(prog_func(x_, weights_sub, self._num_qubits, self._rep), self._num_qubits)
            return (output_plus - output_sub) / 2
        raise ValueError("diff method should be 'finite_diff' or 'parameter_shift'")

    def _grad(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, w_jacobian):
        """
        get grad for parameters
        """
        g = _validate_tarvel_grad(g)
        xdata = np.asarray(xdata)
        batchsize = 1 if xdata.ndim == 1 else xdata.shape[0]
        num_para = int(np.prod(param.shape, dtype=np.int64))
        if g.ndim > 2:
            raise ValueError("grad for quantum circutis should not more than two dim")
        num_grad = int(np.prod(g.shape[1:], dtype=np.int64))
        w_jacobian = np.zeros([batchsize, num_grad, num_para])
        if batchsize == 1:
            x_ = _validate_tarvel_input(xdata)
            for idx in range(num_para):
                out_delta = self._helper_function_calc_w_grad(prog_func, x_, idx, 0, param, history_expectation,
                                                              delta, diff_method)
                w_jacobian[0, :, idx] = out_delta.T
        else:
            for b in range(batchsize):
                x_ = _validate_tarvel_input(xdata)[b, :]
                for idx in range(num_para):
                    out_delta = self._helper_function_calc_w_grad(prog_func, x_, idx, b, param,
                                                                  history_expectation, delta, diff_method)
                    w_jacobian[b, :, idx] = out_delta.T
        self.w_jacobian = w_jacobian
        grad = np.einsum("ij,ijk->k", g, w_jacobian)
        return CoreTensor(grad)


class QuantumGenerator(Module):
    """
    Quantum generator module, contains a trainable QGANLayer
    """

    def __init__(self, cir, num_of_qubits, data_grid, reps=1):
        super().__init__()
        self.qgenrator = QGANLayer(cir, (1 + reps) * num_of_qubits, data_grid, num_of_qubits)

    def forward(self, x):
        yp, ydata = self.qgenrator(x)
        return yp, ydata


class ClassicDiscriminator(Module):
    """
    Classic discriminator module, contains a trainable Classic nerual network.
    """

    def __init__(self):
        super().__init__()
        self.mlp1 = Linear(1, 50)
        self.mlp2 = Linear(50, 20)
        self.mlp3 = Linear(20, 1)

    def forward(self, x):
        x = self.mlp1(x)
        x = LeakyReLu(0.2)(x)
        x = self.mlp2(x)
        x = LeakyReLu(0.2)(x)
        x = self.mlp3(x)
        x = Sigmoid()(x)
        return x


def _weights_cross_entropy(weights, x, gt):
    """
    Function for pytarvel to calculated weighted CrossEntropy
    """
    weights = QTensor._to_tensor(weights)
    x = QTensor._to_tensor(x)
    gt = QTensor._to_tensor(gt)
    if x.shape != gt.shape:
        raise RuntimeError("input and gt should be same")
    floor = tensor.ones(x.shape) * 1e-4
    term_one = tensor.mul(tensor.log(tensor.maximum(floor, x)), gt)
    floor = tensor.ones(x.shape) * 1e-4
    complement = tensor.ones(x.shape) - x
    term_zero = tensor.mul(tensor.log(tensor.maximum(floor, complement)), tensor.ones(x.shape) - gt)
    terms = term_one + term_zero
    row = tensor.reshape(weights, [1, weights.size])
    column = tensor.reshape(terms, [terms.size, 1])
    return -tensor.matmul(row, column)


def _generate_gdata(keys_dict, num_qubits, data_grid):
    """
    helper function for generate data
    """
    generated_samples = []
    if isinstance(num_qubits, numbers.Integral):
        num_qubits = [num_qubits]
    keys = list(keys_dict)
    for key in keys:
        index = 0
        temp = []
        for d, count in enumerate(num_qubits):
            bin_rep = 0
            j = 0
            while j < count:
                bin_rep += int(key[index]) * 2 ** (count - j - 1)
                j += 1
                index += 1
            if len(num_qubits) > 1:
                temp.append(data_grid[d][bin_rep])
            else:
                temp.append(data_grid[bin_rep])
        generated_samples.append(temp)
    return generated_samples


def _parse_dict_fun(x, all_len):
    """
    Helper function to parse dict result
    """
    new_list = _probability_list(x, all_len)
    return new_list, OrderedDict(zip(_basis_keys(all_len), new_list)).keys()


def _probability_list(x, all_len):
    present = x.keys()
    return [x[st] if st in present else 0 for st in _basis_keys(all_len)]


@_functools.lru_cache(maxsize=32)
def _basis_keys(all_len):
    """Bit strings of every basis state of ``all_len`` qubits, most significant first, in counting order."""
    keys = []
    for j in range(2 ** all_len):
        st = "{0:b}".format(j)
        while len(st) < all_len:
            st = "0" + st
        keys.append(st)
    return tuple(keys)


def _probabilities(circuit_result, num_qubits):
    return np.array(_probability_list(circuit_result, num_qubits))


def _validate_tarvel_grad(g):
    """
    Helper function to parse grad
    """
    return _arrays.as_array(g)


def _validate_tarvel_weights(weights):
    """
    Helper function to parse weights
    """
    return _arrays.weight_vector(weights)


def _validate_tarvel_output(output_data, batch_or_not):
    """
    Helper function to parse output
    """
    return _arrays.output_rows(output_data, batch_or_not is True)


def _validate_tarvel_input(input_data):
    """
    Helper function to parse input
    """
    return _arrays.input_rows(input_data)


def _discretize_and_truncate(data, bin_centers, num_qubits):
    """
    Discretize & truncate classical data to enable digital encoding in qubit registers

    Every dimension k is cut into 2**num_qubits[k] bins of equal size
    (bin_centers[k, 1] - bin_centers[k, 0]) / (2**num_qubits[k] - 1), centred from bin_centers[k, 0]
    to bin_centers[k, 1]; samples outside the outer bins are dropped and the others moved to their
    bin's centre.
    """
    if np.ndim(bin_centers) == 1:
        bin_centers = np.reshape(bin_centers, (1, len(bin_centers)))
    dims = len(num_qubits)
    data = np.array(_retained_rows(data, bin_centers, num_qubits), dtype=float)

    for j, prec in enumerate(num_qubits):
        data_row = data[:, j]
        ele_cur_qbits = np.linspace(bin_centers[j, 0], bin_centers[j, 1], 2 ** prec)
        if np.isnan(data_row).any():
            raise ValueError("training data contain NaN values, which fall in no bin")
        index_grid = np.searchsorted(ele_cur_qbits, data_row - (ele_cur_qbits[1] - ele_cur_qbits[0]) * 0.5)
        # a sample on the upper outer edge can search one past the last centre by rounding: it belongs there
        index_grid = np.minimum(index_grid, len(ele_cur_qbits) - 1)
        for k, index in enumerate(index_grid):
            data[k, j] = ele_cur_qbits[index]
        if j == 0:
            data_grid = [ele_cur_qbits] if dims > 1 else ele_cur_qbits
            grid_elements = ele_cur_qbits
        elif j == 1:
            grid_elements = [[grid_element, element_current]
                             for grid_element in grid_elements for element_current in ele_cur_qbits]
            data_grid.append(ele_cur_qbits)
        else:
            grid_elements = [list(grid_element) + [element_current]
                             for grid_element in grid_elements for element_current in ele_cur_qbits]
            data_grid.append(ele_cur_qbits)
    data_grid = np.array(data_grid, dtype=object)

    prob_data = np.zeros(int(np.prod(np.power(np.ones(dims) * 2, num_qubits))))
    share = 1.0 / len(data)
    for data_element in data:
        for i, element in enumerate(grid_elements):
            if all(data_element == element):
                prob_data[i] += share
    prob_data = [1e-10 if x == 0 else x for x in prob_data]
    return data, data_grid, grid_elements, prob_data


def _retained_rows(data, bin_centers, num_qubits):
    """The samples (as lists, one value per dimension, in input order) that lie within the outer bins."""
    if np.ndim(bin_centers) == 1:
        bin_centers = np.reshape(bin_centers, (1, len(bin_centers)))
    dims = len(num_qubits)
    data = data.reshape((len(data), dims))
    kept = []
    for data_sample in data:
        append = True
        for j, entry in enumerate(data_sample):
            half_width = 0.5 / (2 ** num_qubits[j] - 1) * (bin_centers[j, 1] - bin_centers[j, 0])
            if entry < bin_centers[j, 0] - half_width:
                append = False
            if entry > bin_centers[j, 1] + half_width:
                append = False
        if append:
            kept.append(list(data_sample))
    return kept


def _whole_number(value, arg_name, least):
    """``value`` as a Python int (any integral type, numpy's too), at least ``least``."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError("%s should be an integer, not %s" % (arg_name, type(value).__name__)) from None
    if number < least:
        raise ValueError("%s should be at least %d, got %d" % (arg_name, least, number))
    return number


def _check_bounds(bounds):
    """[low, high] (or its first row) must be finite numbers with low < high and a finite span."""
    if bounds.ndim not in (1, 2) or bounds.shape[-1] != 2 or bounds.shape[0] == 0:
        raise ValueError("bounds should be [low, high] or rows of them, got shape %r" % (bounds.shape,))
    low, high = _lower_upper(bounds)
    try:
        with np.errstate(over="ignore"):
            valid = bool(np.isfinite(high - low) and low < high)
    except TypeError:
        raise TypeError("bounds should hold numbers, not %s" % (bounds.dtype,)) from None
    if not valid:
        raise ValueError("bounds should be finite with low < high, got [%r, %r]" % (low, high))


def _helper_function_to_create_default_circuit(circuit, qubits, num_of_qubits, rep, param, prarm_idx):
    """
    create default circuits
    """
    for i in range(num_of_qubits):
        circuit.insert(vbx.H(qubits[i]))
    for i in range(num_of_qubits):
        circuit.insert(vbx.RY(qubits[i], param[prarm_idx]))
        prarm_idx += 1
    for _ in range(rep):
        circuit.insert(vbx.CZ(qubits[num_of_qubits - 1], qubits[0]))
        for i in range(num_of_qubits - 1):
            circuit.insert(vbx.CZ(qubits[i], qubits[i + 1]))
        for i in range(num_of_qubits):
            circuit.insert(vbx.RY(qubits[i], param[prarm_idx]))
            prarm_idx += 1
    return circuit


_STAMP_FORMAT = "_%Y-%m-%d_%H_%M_%S_"


def _results_path(save_dir, stamp):
    return save_dir + "/" + stamp + "trained_qgan_param.pickle"


def _claim_start_stamp(save_dir):
    """The construction-time stamp of a driver; waits for the next second when another driver of this
    process already writes into ``save_dir`` (whatever path names it) under the same stamp."""
    while True:
        start_time = datetime.datetime.now()
        stamp = datetime.datetime.strftime(start_time, _STAMP_FORMAT)
        if save_dir is None or (os.path.realpath(save_dir), stamp) not in _stamps_in_use:
            break
        _time.sleep((1_000_000 - start_time.microsecond) / 1e6)
    if save_dir is not None:
        _stamps_in_use.add((os.path.realpath(save_dir), stamp))
    return stamp


def _claim_results_file(save_dir, stamp):
    """Create the results file of ``stamp`` exclusively; when it exists already (another run, maybe another
    process, took it), the next second's stamp is tried. Returns the stamp whose file is now this driver's."""
    folder = os.path.realpath(save_dir)
    own = stamp
    while True:
        if stamp == own or (folder, stamp) not in _stamps_in_use:
            try:
                os.close(os.open(_results_path(save_dir, stamp), os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                                 0o666))
                break
            except FileExistsError:
                pass
        moment = datetime.datetime.strptime(stamp, _STAMP_FORMAT) + datetime.timedelta(seconds=1)
        stamp = datetime.datetime.strftime(moment, _STAMP_FORMAT)
    _stamps_in_use.add((folder, stamp))
    return stamp


def _build_optimizer(factory, module, arg_name):
    """An optimiser over ``module``'s parameters, made by the caller's ``factory``.

    The modules are built inside the driver, so an optimiser made beforehand could not hold their
    parameters: only a callable that builds one from a parameter list is accepted.
    """
    if not callable(factory):
        raise TypeError(
            "%s should be a callable that builds an optimiser from a parameter list (an optimiser class or "
            "functools.partial(Adam, lr=...)), not %s: an optimiser made before the driver has no parameters "
            "of its modules" % (arg_name, type(factory).__name__))
    return factory(module.parameters())


def _normalised_distributions(pk, qk):
    """Both distributions as arrays summing to 1 along axis 0: pk before broadcasting, qk after."""
    pk = np.asarray(pk)
    pk = 1.0 * pk / np.sum(pk, axis=0, keepdims=True)
    qk = np.asarray(qk)
    pk, qk = np.broadcast_arrays(pk, qk)
    qk = 1.0 * qk / np.sum(qk, axis=0, keepdims=True)
    return pk, qk


def _lower_upper(bounds):
    """Low and high of the data range: the array itself, or its first row when it holds one row per dimension."""
    bounds = np.asarray(bounds)
    if bounds.ndim == 2:
        bounds = bounds[0]
    return bounds[0], bounds[1]


def _real_frequencies(compare_dist, bounds):
    """The whole numbers from low to high and the relative frequency of the rounded real samples at each."""
    bounds_min, bounds_max = _lower_upper(bounds)
    log_normal = np.round(compare_dist)
    log_normal = log_normal[log_normal <= bounds_max]
    log_normal = log_normal[log_normal >= bounds_min]
    positions = np.arange(math.ceil(bounds_min), math.floor(bounds_max) + 1)
    temp = [np.sum(log_normal == i) for i in positions]
    return positions, np.array(temp / np.sum(temp))


def _draw_distribution(title, samples_g, prob_g, positions, log_normal):
    """A new figure: generated probabilities as bars, the real distribution as a line with each share at the
    whole number it counts; returns the flat probabilities."""
    plt.figure(figsize=(6, 5))
    plt.title(title)
    if isinstance(samples_g, list):
        samples_g = np.array(samples_g)
    elif isinstance(samples_g, QTensor):
        samples_g = samples_g.to_numpy()
    if isinstance(prob_g, QTensor):
        prob_g = prob_g.to_numpy()
    samples_g, prob_g = samples_g.flatten(), prob_g.flatten()
    plt.bar(samples_g, prob_g, color="royalblue", width=0.8, label="simulation")
    plt.plot(positions, log_normal, "-o", label="real distribution", color="deepskyblue", linewidth=4, markersize=12)
    plt.xticks(np.arange(min(samples_g), max(samples_g) + 1, 1.0))
    plt.grid()
    plt.xlabel("x")
    plt.ylabel("p(x)")
    plt.legend(loc="best")
    return prob_g


__test__ = {}
