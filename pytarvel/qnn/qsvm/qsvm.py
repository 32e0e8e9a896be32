"""A least-squares support vector machine whose linear system is solved by the HHL circuit of the
quantum SDK, with the class read from an interference circuit of training and test states."""
import numpy as np
from .prepvane import input_normalize
from . import twinlode
import pylattira as vbx

# A run succeeds with probability at least 1/2 (the test branch always sets the ancilla), so 200
# failed runs in a row mean something is broken, not bad luck.
_MAX_POSTSELECT_RUNS = 200


class InitQMachine:

    def __init__(self, machinetype=vbx.EngineKind.CPU):
        self.m_machine = vbx.open_engine(machinetype)
        self.m_machine.set_limits(64, 64)

    def __del__(self):
        machine = self.__dict__.get("m_machine")  # absent when opening the machine failed
        if machine is not None:
            vbx.close_engine(machine)


class QSVM:
    """Quantum Support Vector Machine class"""

    def __init__(self, input_data, labels, c=0.6):
        """
        :param input_data: train data
        :param labels: train data labels
        :param c: regularization parameter,default = 0.6
        :return: qsvm instance
        """
        self.X_origin = input_data
        self.n = int(np.ceil(np.log2(len(input_data[0]))))
        self.X = np.mat(input_data)
        self.lable = np.mat(labels)
        self.M = np.shape(input_data)[0]
        self.C = c
        self.kernel = twinlode.get_kernel_matrix(self.X)

    def get_matrix(self):
        """生成输入 HHL 算法的矩阵 (the matrix given to the HHL algorithm)"""
        M = self.M
        ones = np.ones((M, 1))
        upper = np.hstack((np.zeros((1, 1)), ones.T))
        lower = np.hstack((ones, self.kernel + np.eye(M) / float(self.C)))
        completemat = np.mat(np.vstack((upper, lower)))
        rightmat = np.mat(np.vstack((np.zeros((1, 1)), self.lable.T)))
        m = M + 1
        if int(np.ceil(np.log2(m))) - np.log2(m) > 1e-6:
            p = 2 ** int(np.ceil(np.log2(m))) - m
            completemat = np.mat(np.vstack((completemat, np.zeros((p, m)))))
            completemat = np.mat(np.hstack((completemat, np.zeros((m + p, p)))))
            rightmat = np.mat(np.vstack((rightmat, np.zeros((p, 1)))))
        return completemat, rightmat

    def predict(self, testvec):
        """
        :param testvec: input single sample
        :return: predict result
        """
        completemat, rightmat = self.get_matrix()
        init_machine = InitQMachine()
        machine = init_machine.m_machine
        try:
            return self._run_prediction(machine, completemat, rightmat, testvec)
        finally:
            # closed here as well: a traceback would keep init_machine, and its machine, alive
            vbx.close_engine(machine)

    def _run_prediction(self, machine, completemat, rightmat, testvec):
        # K[i, j] and K[j, i] come from separate swap tests and differ by rounding; the solver takes
        # a matrix as Hermitian only when it is symmetric to 1e-12, so it gets the symmetric part
        symmetric = (completemat + completemat.T) / 2
        matrix = symmetric.flatten().getA()[0]
        rightmat = rightmat.flatten().getA()[0]
        rightmat = input_normalize([rightmat])[0]
        q_psi = machine.take_qubits(self.n)
        solver = vbx.HhlSolver(machine)
        hhl = solver.build_solver_circuit(matrix.tolist(), rightmat.tolist()[0], 0)
        q_index = solver.solution_qubits()
        ancilla = solver.ancilla_qubit()
        q_ctr = machine.take_qubit()
        prog = vbx.LtProgram()
        c = machine.take_cbits(1)
        prog << vbx.H(q_ctr) << cir_test(q_index, q_psi, testvec).control(q_ctr) \
            << vbx.X(ancilla).control(q_ctr) << vbx.X(q_ctr) << hhl.control(q_ctr) \
            << vbx.Measure(ancilla, c[0]) << cir_train(q_index, q_psi, self.X_origin).control([q_ctr]) \
            << vbx.X(q_ctr) << vbx.H(q_ctr)
        _postselect(machine, prog)
        prob_result = machine.read_probs_dict(q_ctr)["1"]
        return _decide(prob_result)


def _postselect(machine, prog):
    """Rerun `prog` until its ancilla bit "c0" reads 1; give up after a bounded number of runs."""
    for _ in range(_MAX_POSTSELECT_RUNS):
        if machine.run_once(prog)["c0"]:
            return
    raise RuntimeError("the HHL ancilla did not read 1 in %d runs" % _MAX_POSTSELECT_RUNS)


def _decide(prob_result):
    if prob_result - 0.5 > 0:
        return -1
    if prob_result - 0.5 < 0:
        return 1
    return 0


def cir_test(q_index, q_psi, testvec):
    """The test-state circuit of ``QSVM.predict``: the index register in equal superposition; under
    index 0 the data register stays at all zeros, under every other index it holds ``testvec``
    amplitude-encoded.

    :param q_index: the index register (bit j of the index is ``q_index[j]``, least significant first)
    :param q_psi: the data register
    :param testvec: one sample, handed to ``amplitude_prep``
    :return: a new ``LtCircuit``
    """
    cir = vbx.LtCircuit()
    for q in q_index:
        cir << vbx.H(q)
    for q in q_index:
        cir << vbx.X(q)
    cir << vbx.amplitude_prep(q_psi, testvec).dagger().control(q_index)
    for q in q_index:
        cir << vbx.X(q)
    cir << vbx.amplitude_prep(q_psi, testvec)
    return cir


def cir_train(q_index, q_psi, x_origin):
    """The training-state circuit of ``QSVM.predict``: row i of ``x_origin`` is amplitude-encoded on the
    data register under index i + 1 (index 0 is the bias slot and gets no row).

    :param q_index: the index register (bit j of the index is ``q_index[j]``, least significant first)
    :param q_psi: the data register
    :param x_origin: the training rows
    :return: a new ``LtCircuit``
    """
    cir = vbx.LtCircuit()
    width = len(q_index)
    for i, x_i in enumerate(x_origin):
        bi = "{:b}".format(i + 1).rjust(width, "0")
        flips = [vbx.X(q_index[j]) for j in range(width) if bi[-(j + 1)] == "0"]
        for gate in flips:
            cir << gate
        cir << vbx.amplitude_prep(q_psi, x_i).control(q_index)
        for gate in flips:
            cir << gate
    return cir
