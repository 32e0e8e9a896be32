"""
qgan api
"""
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
from pytarvel.nn._argcheck import _check_text_or_none, _to_double
from pytarvel.qnn import _arrays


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


# QGANAPI, the training driver, is defined here.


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
        if batchsize == 1:
            x = _validate_tarvel_input(x)
            qcir_rlt = self.m_prog_func(x, param, self._num_qubits, self._rep)
            output, gkeys = _parse_dict_fun(qcir_rlt, self._num_qubits)
            self._g_samples = _generate_gdata(gkeys, self._num_qubits, self._data_grid)
            self.history_expectation.append(output)
            batch_exp.append(output)
            self.history_expectation = _validate_tarvel_output(self.history_expectation, False)
            batch_exp = _validate_tarvel_output(batch_exp, False)
        else:
            for b in range(batchsize):
                x = _validate_tarvel_input(x)
                x_ = x[b, :]
                qcir_rlt = self.m_prog_func(x_, param, self._num_qubits, self._rep)
                output, gkeys = _parse_dict_fun(qcir_rlt, self._num_qubits)
                self._g_samples = _generate_gdata(gkeys, self._num_qubits, self._data_grid)
                self.history_expectation.append(output)
                batch_exp.append(output)
            self.history_expectation = _validate_tarvel_output(self.history_expectation, True)
            batch_exp = _validate_tarvel_output(batch_exp, True)
        pass_state["x"] = x if isinstance(x, np.ndarray) else _validate_tarvel_input(x)
        pass_state["history"] = np.array(self.history_expectation)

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
        return QTensor(batch_exp, requires_grad=requires_grad, nodes=nodes), self._g_samples

    def _helper_function_calc_x_grad(self, prog_func, x_, idx, b, param, history_expectation, delta,
                                     diff_method):
        """
        helper_function_calc_x_grad
        """
        if diff_method == "finite_diff":
            x_theta = _shifted_copy(x_, idx, delta)
            output = _probabilities(prog_func(x_theta, param, self._num_qubits, self._rep), self._num_qubits)
            return (output - history_expectation[b, :]) / delta
        if diff_method == "parameter_shift":
            x_plus = _shifted_copy(x_, idx, np.pi / 2)
            output_plus = _probabilities(prog_func(x_plus, param, self._num_qubits, self._rep), self._num_qubits)
            x_sub = _shifted_copy(x_, idx, -np.pi / 2)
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
    if isinstance(num_qubits, int):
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
    keys = _basis_keys(all_len)
    present = x.keys()
    new_list = [x[st] if st in present else 0 for st in keys]
    return new_list, OrderedDict(zip(keys, new_list)).keys()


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


def _shifted_copy(values, idx, step):
    """A float copy of ``values`` with element ``idx`` moved by ``step`` (integer rows are not truncated)."""
    shifted = np.array(values, dtype=float)
    shifted[idx] = shifted[idx] + step
    return shifted


def _probabilities(circuit_result, num_qubits):
    return np.array(_parse_dict_fun(circuit_result, num_qubits)[0])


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
    data = np.array(kept, dtype=float)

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


__test__ = {}
