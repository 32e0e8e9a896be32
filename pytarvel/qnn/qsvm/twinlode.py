"""Kernel values between data vectors: classical inner products, or simulated swap tests of the
amplitude-encoded vectors."""
import pylattira as vbx
import numpy as np


def construct_swap_test_circuit(q_input1, q_input2, q_anc):
    circuit = vbx.LtCircuit()
    n = len(q_input1)
    circuit << vbx.H(q_anc)
    for i in range(n):
        circuit << vbx.SWAP(q_input1[i], q_input2[i]).control(q_anc)
    circuit << vbx.H(q_anc)
    return circuit


def swap_test_result(input_1, input_2, machine=None):
    d = len(input_1)
    if machine is None:
        machine = vbx.CpuEngine()
    machine.bootEngine()
    n = int(np.ceil(np.log2(d)))
    q_input1 = machine.take_qubits(n)
    q_input2 = machine.take_qubits(n)
    q_anc = machine.take_qubit()
    prog = vbx.LtProgram()
    prog << vbx.amplitude_prep(q_input1, input_1)
    prog << vbx.amplitude_prep(q_input2, input_2)
    prog << construct_swap_test_circuit(q_input1, q_input2, q_anc)
    result = machine.probs_as_dict(prog, q_anc, -1)
    p0 = result["0"]
    # rounding can take 2 P0 - 1 just below 0 for orthogonal vectors: that overlap is 0, not NaN
    return np.sqrt(max(p0 * 2 - 1, 0.0))


def kerneltrans(x_input, vector, method="c"):
    """数据集中每一个数据向量与数据A的核函数值

    :param x_input: 特征数据集 (feature data set)
    :param vector: 输入向量 (input vector)
    :param method: 量子、经典方法 (quantum "q" or classical "c" method)
    :return: 核函数值矩阵（向量） (the matrix (vector) of kernel values)
    """
    x_input = np.mat(x_input)
    vector = np.mat(vector)
    if method == "c":
        return x_input * vector.T
    elif method == "q":
        machine = vbx.CpuEngine()
        values = []
        for a in x_input:
            values.append(swap_test_result(a.getA()[0], vector.getA()[0], machine))
        return np.mat(values).T
    raise NameError("Method is not recognized")


def get_kernel_matrix(x_input, method="q"):
    """
    x_input: 输入的矩阵
    method: 量子、经典方法
    Returns: 核矩阵
    """
    x_input = np.mat(x_input)
    m = np.shape(x_input)[0]
    kernel = np.mat(np.zeros((m, m)))
    for i in range(m):
        kernel[:, i] = kerneltrans(x_input, x_input[i], method)
    return kernel
