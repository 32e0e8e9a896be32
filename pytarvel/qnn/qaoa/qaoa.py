"""
QAOA demo
"""
import os  # noqa: F401  (part of the module namespace users see)
import copy
import heapq
import xlwt
import numpy as np
import pylattira as vbx
from networkx import random_regular_graph
from scipy.optimize import minimize

from pytarvel.utils import storage as _storage

# Sums whose terms cancel this much are left to the sequential loop, whose order then decides the
# last digits; otherwise one dot product gives the same float to well within 1e-12 relative.
_CANCELLATION_LIMIT = 16.0

# Bytes per basis string while the energy table is built and searched: the list and its float objects, the
# numpy index, parity and energy arrays, and the set of distinct values.
_TABLE_BYTES_PER_STRING = 64

# The Chinese text as it has always read, then the same in English with the two remedies.
_LAYER2_MESSAGE = ("!!! 第 2 层的结果没有好于 1 层，很有可能是初参随机次数不够 !!! "
                   "Depth 2 is no better than depth 1, probably from too few random starts: widen the beta "
                   "bound (period_beta, pi/4 by default; pi/2 for example) or use more starts (N_random).")


def write_excel_xls(path, sheet_name, value):
    """
    将结果写入一个excel表

    Args:
        path: excel文件路径
        sheet_name: 一个字符串
        value: 待写入的结果，为二维列表
    """
    if not _storage._is_path(path) and not (hasattr(path, "write") and hasattr(path, "flush")):
        # anything else would reach the workbook writer as a stream and fail there with an unrelated error
        raise TypeError("write_excel_xls: path must be a file name (str or pathlib.Path) or a writable binary "
                        "file, not %s" % type(path).__name__)
    index = len(value)
    print("value = ", value)
    workbook = xlwt.Workbook()
    sheet = workbook.add_sheet(sheet_name)
    for i in range(0, index):
        for j in range(0, len(value[i])):
            sheet.write(j, i, value[i][j])
    # written to a temporary file and renamed over the target: a failed save leaves no file behind
    # and an existing workbook untouched
    with _storage._open_file_like(path, "wb") as f:
        workbook.save(f)
    print("xls格式表格写入数据成功到", path)


def Hamiltonian_MaxCut(edge_list=None, j_list=None):
    """
    根据生成的随机图生成 MaxCut 问题的哈密顿量

    Args:
        edge_list: 随机图的边，每个元素是一个元组，存放一条边的两个顶点
        j_list: 边的权重列表

    Return:
        H_p: 哈密顿量
    """
    H_p = vbx.PauliExpr(0)
    for k, edge in enumerate(edge_list):
        i, j = edge[0], edge[1]
        s = "Z" + str(i) + " Z" + str(j)
        term = (vbx.PauliExpr(0.5) - vbx.PauliExpr(s, 0.5)) * j_list[k]
        H_p -= term
    return H_p


def _interpolate(x, p):
    interior = [(i / p) * x[i - 1] + ((p - i) / p) * x[i] for i in range(1, p)]
    return [x[0]] + interior + [x[-1]]


def INTERP(beta, gamma):
    """
    根据插值法，由第 p 层的最优参数给 p+1 层一个好的初参

    Args:
        beta: 长度为 p 的列表，第 p 层的最优 beta
        gamma: 长度为 p 的列表，第 p 层的最优 gamma

    Return:
        new_theta: 长度为 2*(p+1) 的列表，前 p+1 个元素为 beta，后 p+1 个元素为 gamma
    """
    p = len(beta)
    new_gamma = _interpolate(gamma, p)
    new_beta = _interpolate(beta, p)
    return new_beta + new_gamma


def pauli_zoperator_to_circuit(operator, qubits, input_ang=np.pi):
    """
     generate the quantum circuit for e^{-i * input_ang * operator}

    Args:
        operator: 在QAOA算法里， 这里需要传入的算符实际上就是目标哈密顿量 H_p
        qubits:
        input_ang: 参数 gamma

    Return:
        circuit
    """
    RZ, CNOT = vbx.RZ, vbx.CNOT
    circuit = vbx.LtCircuit()
    append = circuit.insert  # the same in-place append as <<, with less call overhead per gate
    for term in operator:
        index_list = list(term[0].keys())
        ang = term[1] * input_ang
        n = len(index_list)
        if n == 0:
            continue
        if n == 1:
            append(RZ(qubits[index_list[0]], 2 * ang))
            continue
        if n == 2:
            a, b = index_list
            target = qubits[b]
            # insertion copies, so one CNOT object serves both ends of the ladder
            cnot = CNOT(qubits[a], target)
            append(cnot)
            append(RZ(target, 2 * ang))
            append(cnot)
            continue
        q = [qubits[k] for k in index_list]
        ladder = [CNOT(q[j], q[j + 1]) for j in range(n - 1)]
        for gate in ladder:
            append(gate)
        append(RZ(q[n - 1], 2 * ang))
        for gate in reversed(ladder):
            append(gate)
    return circuit


def _energy_table(H_p, n):
    """The energies of every basis string, as the term-by-term loop gives them.

    With float coefficients the table is built one term at a time over all strings at once; each
    entry then receives exactly the additions of the loop in the same order, so the floats agree.
    """
    size = 2 ** n
    terms = [(list(term[0].keys()), term[1]) for term in H_p]
    if not terms:
        return [0] * size
    if not all(type(coef) is float for _, coef in terms):
        return None
    index = np.arange(size, dtype=np.int64)
    table = np.zeros(size)
    # Sums past float64 become inf (or nan) without a word, as the loop's Python floats do; the expectation
    # refuses such a table with its own error.
    with np.errstate(over="ignore", invalid="ignore"):
        for keys, coef in terms:
            if not keys:
                table += coef
                continue
            parity = np.zeros(size, dtype=np.int64)
            for k in keys:
                if not -n <= k < n:
                    raise IndexError("list index out of range")
                parity ^= (index >> (k % n)) & 1
            table += np.where(parity == 0, coef, -coef)
    return table.tolist()


class QAOA(object):
    """
    ## 比特数
    N = 4
    ## 前两层初参的随机次数
    R = 20
    ## QAOA算法层数
    P = 10
    ## 输出文件所在的文件夹
    dir_u3r = "./qaoa_result"
    os.makedirs(dir_u3r, exist_ok=True)
    exp_file = "\\exp.xls"
    params_file = "\\params.xls"

    ### MaxCut on unweighted 3-regular graphs (u3R)
    for r in range(1):
        ## 生成随机图
        edge = random_regular_graph(3, N).edges()
        ## 给定每个边的权重，这里是u3R图，所以每个边的权重都是1
        j_list = [1] * len(edge)
        print("edge: ", edge)
        ## 根据图生成MaxCut问题的哈密顿量
        H_u3r = Hamiltonian_MaxCut(edge_list=edge, j_list=j_list)
        ## 定义的关于QAOA算法的类
        qaoa_class = qaoa.QAOA(N, H_u3r)
        info, params_info, _ = qaoa_class.run(layer=P, N_random=20, method="L-BFGS-B", tol=1e-5,
                                              period_gamma=0.5 * np.pi)
        write_excel_xls(exp_file, 'exp_r_poss_iter', info)
        write_excel_xls(params_file, 'beta_gamma', params_info)
    """

    def __init__(self, n_qubits=None, Hamiltonian=None):
        """Tabulate the energy of every basis string of ``Hamiltonian`` and find its minima.

        It prints three lines: ``min value =`` and the lowest energy (``min_v``), ``number of opt:`` and
        how many basis strings reach it (``len(min_id_list)``), and ``gap_list =`` and the two lowest
        distinct energies (``gap_list``; one when all are equal). Wrap it in
        ``contextlib.redirect_stdout`` to keep them quiet.

        :param n_qubits: number of qubits, one per graph node (node k is qubit k)
        :param Hamiltonian: a ``PauliExpr``, such as ``Hamiltonian_MaxCut``'s result
        """
        self.n_qubits = n_qubits
        self.H_p = Hamiltonian.toTermList(1)
        self.exp_list = self.exp_of_string()
        self.min_v, self.min_id_list, self.gap_list = self.allmin_of_list()
        self.iter = 0
        self.iter_exp = []

    def exp_of_string(self):
        """ calculate the energy of each basis state"""
        H_p = self.H_p
        n = self.n_qubits
        _require_table_memory(n)
        exp_list = [0] * 2 ** n
        fast = _energy_table(H_p, n)
        if fast is not None:
            return fast
        bit = list(range(n))
        for i in range(2 ** n):
            k = i
            for j in range(n):
                bit[j] = k % 2
                k = k // 2
            for term in H_p:
                index_list = list(term[0].keys())
                coef = term[1]
                k_n = len(index_list)
                if k_n == 0:
                    exp_list[i] += coef
                else:
                    exp = coef
                    for ii in range(k_n):
                        exp = exp * (-1) ** bit[index_list[ii]]
                    exp_list[i] += exp
        return exp_list

    def allmin_of_list(self):
        """ find the groud state """
        exp_list = self.exp_list
        exp_list_set = list(set(exp_list))
        min_v = exp_list[exp_list.index(min(exp_list))]
        print("min value = ", min_v)
        # one exact-equality pass: every optimal index, in ascending order, for any table
        min_id_list = [i for i, e in enumerate(exp_list) if e == min_v]
        print("number of opt: ", len(min_id_list))
        gap_list = heapq.nsmallest(2, exp_list_set)
        print("gap_list = ", gap_list)
        return min_v, min_id_list, gap_list

    def U_mixer(self, qubits, beta):
        """
        对于第 k 层 (1 <= k <= p )， 实现 exp(-i * beta_k * H_B), H_B = -1 * \\sum_{i=1}^n X_i

        Args:
            beta: 第 k 层的参数， 严格来说应该是 beta_k
        """
        RX = vbx.RX
        angle = -2 * beta
        circuit = vbx.LtCircuit()
        append = circuit.insert
        for i in range(self.n_qubits):
            append(RX(qubits[i], angle))
        return circuit

    def U_cost(self, qubits, gamma):
        """
        对于第 k 层 (1 <= k <= p )， 实现 exp(-i * gamma_k * H_P)

        Args:
            gamma: 第 k 层的参数， 严格来说应该是 gamma_k
        """
        return pauli_zoperator_to_circuit(self.H_p, qubits, gamma)

    def prep_state(self, params, qubits):
        """
        构造 p层的 QAOA 的线路

        Args:
            params: 长度为 2*p 的列表，前 p 个元素为 beta_1 ... beta_p, 后 p 个元素为 gamma_1 ... gamma_p
        """
        circuit = vbx.LtCircuit()
        p = int(len(params) * 0.5)
        beta = params[:p]
        gamma = params[p:]
        circuit.insert(vbx.hadamard_layer(qubits))
        append = circuit.insert
        for i in range(p):
            append(self.U_cost(qubits, gamma[i]))
            append(self.U_mixer(qubits, beta[i]))
        return circuit

    def _final_state(self, params):
        machine = vbx.CpuEngine()
        machine.bootEngine()
        qubits = machine.take_qubits(self.n_qubits)
        circuit = self.prep_state(params, qubits)
        machine.run_once(circuit)
        return machine.read_state()

    def expectation(self, params):
        """
        计算末态 |\\psi> 的期望值 exp = <\\psi| H_p |\\psi>
        """
        if len(params) == 0 or len(params) % 2:
            raise ValueError("expectation: params must hold 2p angles (p betas, then p gammas, p >= 1), got %d"
                             % len(params))
        energies, finite = self._energy_array()
        if not finite:
            raise ValueError("expectation: the energy table holds values that are not finite (the Hamiltonian's "
                             "coefficients overflow float64 when summed)")
        amplitudes = self._final_state(params)
        exp = _expected_energy(amplitudes, self.exp_list, energies)
        self.iter_exp.append(exp)
        return exp

    def _energy_array(self):
        # The solver never changes exp_list, so its float array (and whether all of it is finite) is made once
        # per list object; a list assigned later gets its own array.
        cached = self.__dict__.get("_energies")
        if cached is None or cached[0] is not self.exp_list:
            energies = np.asarray(self.exp_list, dtype=float)
            cached = self._energies = (self.exp_list, energies, bool(np.isfinite(energies).all()))
        return cached[1], cached[2]

    def verb_func(self, params):
        self.iter += 1
        print("Iteration : ", self.iter, " exp = ", self.iter_exp[-1], "len of exp = ", len(self.iter_exp))
        print("params = ", params)
        return False

    def possibility_of_opt(self, params):
        """
        计算末态中的基态的概率
        """
        amplitudes = self._final_state(params)
        poss = 0
        for i in self.min_id_list:
            poss += abs(amplitudes[i]) ** 2
        return poss

    def beta_gamma_params_bound_init(self, p, period_beta, period_gamma, beta_opt_1, gamma_opt_1, beta_opt,
                                     gamma_opt):
        """Start angles and bounds for depth ``p``: random starts at depth 1, the depth-1 optimum plus one
        random pair at depth 2, and ``INTERP`` of the previous optimum from depth 3 on (with gamma bounds
        doubled). Random values come from numpy's global generator.

        :return: ``(params_init, bound)``: ``[beta_1 .. beta_p, gamma_1 .. gamma_p]`` and one (low, high) pair
            per angle for scipy's ``minimize``
        """
        if p == 1:
            beta_init = list(np.random.uniform(0, period_beta, p))
            gamma_init = list(np.random.uniform(0, period_gamma, p))
            params_init = beta_init + gamma_init
            bound = [(0, period_beta)] * p + [(0, period_gamma)] * p
        elif p == 2:
            beta_init = [*beta_opt_1] + list(np.random.uniform(0, period_beta, p - 1))
            gamma_init = [*gamma_opt_1] + list(np.random.uniform(0, period_gamma, p - 1))
            params_init = beta_init + gamma_init
            bound = [(0, period_beta)] * p + [(0, period_gamma)] * p
        else:
            params_init = INTERP(beta_opt, gamma_opt)
            bound = [(0, period_beta)] * p + [(0, 2 * period_gamma)] * p
        return params_init, bound

    def assert_beta_opt(self, beta_opt, p):
        """At depth 2, check that a start beat depth 1.

        :raises RuntimeError: when no depth-2 optimum was accepted (``beta_opt`` does not have two entries); the
            message, in Chinese and then in English, suggests a wider ``period_beta`` or more ``N_random``
        """
        if p != 2:
            return None
        if len(beta_opt) == p:
            return None
        print("\n" + _LAYER2_MESSAGE)
        # ending the caller's process with a success status would hide the failure: raise instead
        raise RuntimeError(_LAYER2_MESSAGE)

    def compute_params_opt(self, p, params_opt, exp_inter, exp_opt, beta_inter, gamma_inter, beta_opt_1,
                           gamma_opt_1, beta_opt, gamma_opt):
        """Keep the optimum of one start when it improves on the best so far (from depth 3 on, always).

        :return: ``(params_opt, exp_opt, beta_opt, gamma_opt, beta_opt_1, gamma_opt_1)``, updated
        """
        if p == 1:
            if exp_inter < exp_opt:
                params_opt, beta_opt_1, gamma_opt_1 = self._accept(exp_inter, beta_inter, gamma_inter, "beta_opt1",
                                                                   "gamma_opt1")
                exp_opt = exp_inter
        elif p != 2 or exp_inter < exp_opt:
            # from layer 3 on the single start is taken whatever its value
            params_opt, beta_opt, gamma_opt = self._accept(exp_inter, beta_inter, gamma_inter, "beta_opt", "gamma_opt")
            exp_opt = exp_inter
        return params_opt, exp_opt, beta_opt, gamma_opt, beta_opt_1, gamma_opt_1

    def _accept(self, exp_inter, beta_inter, gamma_inter, beta_label, gamma_label):
        """Copies of the accepted angles, reported with the probability of an optimal string."""
        beta = copy.deepcopy(beta_inter)
        gamma = copy.deepcopy(gamma_inter)
        print("\n exp_opt={} \n {}={} \n {}={}".format(exp_inter, beta_label, beta, gamma_label, gamma))
        poss_of_opt = self.possibility_of_opt(list(beta) + list(gamma))
        print("poss of opt = ", poss_of_opt)
        return list(beta) + list(gamma), beta, gamma

    def run(self, layer=None, N_random=20, method="L-BFGS-B", tol=1e-5, options=None, period_beta=0.25 * np.pi,
            period_gamma=np.pi):
        """Optimise the QAOA angles for depths 1, 2, ..., ``layer`` in turn with scipy's ``minimize``; prints
        its progress.

        :param layer: the deepest depth p (required)
        :param N_random: number of random starts at depths 1 and 2 (deeper depths start from the
            interpolated optimum of the depth before), default 20
        :param method: ``minimize`` method, default "L-BFGS-B"
        :param tol: ``minimize`` tolerance, default 1e-5
        :param options: ``minimize`` options, default ``{"eps": 0.001}``
        :param period_beta: upper bound of the beta angles, default pi/4
        :param period_gamma: upper bound of the gamma angles, default pi
        :return: ``(info, angles, energies)``: ``info`` a numpy array 4 x ``layer`` whose column p-1 holds,
            for depth p, the best expectation of the Hamiltonian, ``1 - energy / lowest energy`` (NaN when
            the lowest energy is 0), the probability of measuring an optimal string and the running number of
            expectation evaluations; ``angles`` one list ``[beta_1 .. beta_p, gamma_1 .. gamma_p]`` per depth;
            ``energies`` the energy of every basis state, indexed by the basis number, whose bit k (least
            significant first) is qubit k. The exact optima are ``min_id_list``; the cut the QAOA state
            proposes is the most probable basis number of ``prep_state(angles[-1], qubits)``.
        :raises TypeError: when ``layer`` is None
        :raises RuntimeError: when no start at depth 2 beats depth 1; the beta bound can hold depth 2 back, so
            widen ``period_beta`` (pi/2 for example) or raise ``N_random``
        """
        if layer is None:
            raise TypeError("run() needs the number of layers: 'layer' must be an integer, not None")
        if options is None:
            options = {"eps": 0.001}
        Np_random = [N_random if p < 2 else 1 for p in range(layer)]
        params_opt = []
        params_info = []
        exp_opt = self.expectation([0, 0])
        beta_opt, gamma_opt, beta_opt_1, gamma_opt_1 = [], [], [], []
        info = np.zeros([4, layer])
        for p in range(1, layer + 1):
            for n_random in range(Np_random[p - 1]):
                print("\n\nlayer: ", p, "  n_random: ", n_random)
                params_init, bound = self.beta_gamma_params_bound_init(p, period_beta, period_gamma, beta_opt_1,
                                                                       gamma_opt_1, beta_opt, gamma_opt)
                final = minimize(self.expectation, params_init, jac=False, bounds=bound, method=method,
                                 callback=self.verb_func, tol=tol, options=options)
                exp_inter = self.expectation(final.x)
                beta_inter = final.x[:p]
                gamma_inter = final.x[p:]
                print("n_random={} exp_opt={} exp_inter={}".format(n_random, exp_opt, exp_inter))
                params_opt, exp_opt, beta_opt, gamma_opt, beta_opt_1, gamma_opt_1 = self.compute_params_opt(
                    p, params_opt, exp_inter, exp_opt, beta_inter, gamma_inter, beta_opt_1, gamma_opt_1, beta_opt,
                    gamma_opt)
            self.assert_beta_opt(beta_opt, p)
            info[0, p - 1] = exp_opt
            # the distance from the lowest energy has no scale when that energy is 0
            info[1, p - 1] = 1 - exp_opt / self.min_v if self.min_v != 0 else np.nan
            info[2, p - 1] = self.possibility_of_opt(params_opt)
            info[3, p - 1] = len(self.iter_exp)
            params_info.append(params_opt)
        return info, params_info, self.exp_list


def _require_table_memory(n):
    """MemoryError naming the table before any of it is built, when it cannot fit."""
    size = 2 ** n
    if isinstance(size, (int, np.integer)):  # other n fail where the table is sized, with their TypeError
        vbx.pyLattira._require_memory(min(int(size) * _TABLE_BYTES_PER_STRING, 2 ** 62),
                                      "QAOA: the energy table of 2**%d basis strings" % n)


def _expected_energy(amplitudes, exp_list, energies):
    """sum_i |a_i|^2 E_i as one vector sum; heavy cancellation falls back to the sequential loop."""
    probs = np.abs(np.fromiter(amplitudes, dtype=complex, count=len(amplitudes))) ** 2
    terms = probs * energies
    exp = float(terms.sum())
    if np.abs(terms).sum() > _CANCELLATION_LIMIT * abs(exp):
        exp = 0
        for i, a in enumerate(amplitudes):
            exp += abs(a) ** 2 * exp_list[i]
    return exp


if __name__ == "__main__":
    N = 4
    P = 10
    edge = random_regular_graph(3, N).edges()
    j_list = [1] * len(edge)
    print("edge: ", edge)
    H_u3r = Hamiltonian_MaxCut(edge_list=edge, j_list=j_list)
    qaoa_class = QAOA(N, H_u3r)
    info, params_info, _ = qaoa_class.run(layer=P, N_random=20, method="L-BFGS-B", tol=1e-5,
                                          period_gamma=0.5 * np.pi)
