"""The parameterised-circuit layer `PQCLayer`: a fixed feature map of seven input values on four qubits, a
trainable RX / CNOT-chain / RZ block, one expectation per Pauli term and row."""
import re
import numpy as np
import pylattira.pyLattira as vbx
from pylattira import *  # noqa: F401,F403  (PauliExpr is used bare)
from pylattira.Visualization.circuit_draw import *  # noqa: F401,F403
from pytarvel.utils.initializer import zeros
from pytarvel.nn.module import Module, Parameter
from pytarvel.nn._argcheck import _check_text_or_none
from pytarvel.tensor.tensor import QTensor
from pytarvel.qnn import _arrays
from pytarvel import _core

CoreTensor = _core.Tensor

_MACHINE_MSG = "machine onyl tested on cpu simulation"
# the feature map reads this many values of a row, each as the angle of one RZ gate
_FEATURES_READ = 7


class PQCLayer(Module):
    """Parameterised quantum circuit layer: every row of the input is encoded by a fixed feature map (seven
    values as RZ angles on four qubits) and followed by a trainable block (an RX layer, then ``rep`` times a
    CNOT chain and an RZ layer); the output holds, per row, the expectation of every Pauli term.

    Both the weights and the input receive exact gradients (every angle enters one rotation gate, so the
    shift rule at pi/2 is exact).

    :param machine: "cpu" (the only machine this layer runs on)
    :param quantum_number: number of qubits (at least four)
    :param rep: number of CNOT/RZ repetition blocks
    :param measure_qubits: the Pauli terms, separated by single whitespace characters ("Z0 Z1": the two
        terms "Z0" and "Z1")

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.qnn.pqc.pqc import PQCLayer
        layer = PQCLayer()
        y = layer(QTensor(np.random.rand(3, 7)))   # [3, 2]
        y.backward()
    """

    def __init__(self, machine: str = "cpu", quantum_number: int = 4, rep: int = 3, measure_qubits="Z0 Z1"):
        _check_text_or_none(machine, "machine")
        super().__init__()
        self.machine = machine
        if machine != "cpu":
            raise ValueError(_MACHINE_MSG)
        self.machine = vbx.CpuEngine()
        self.machine.boot_engine()
        self.qlist = self.machine.take_qubits(quantum_number)
        self.history_expectation = []
        self.weights = Parameter(quantum_number * rep + quantum_number, zeros)
        self.measure_qubits = re.split(r"\s", measure_qubits)
        self._rep = rep

    def forward(self, x):
        """Run the feature map and the trainable block once per row of ``x``.

        :param x: ``QTensor`` [batch, 7 or more]: the first seven values of a row are the feature map's angles
            (four single-qubit RZ angles, then three ZZ phases of neighbouring qubits)
        :return: ``QTensor`` [batch, number of Pauli terms of ``measure_qubits``]; each entry in [-1, 1]
        """
        history = []
        self.history_expectation = history
        # everything the gradients need is taken from this pass, never from the layer at backward time
        machine, qlist, rep = self.machine, self.qlist, self._rep
        terms = list(self.measure_qubits)
        weights = self.weights
        w_seen = CoreTensor(np.array(weights.data))
        x_seen = CoreTensor(np.array(x.data))
        batchsize = x.shape[0]
        fast = _FastPass.make(x_seen, w_seen, machine, qlist, rep, terms)
        if fast is not None:
            values = fast.values()
            history.extend(float(v) for v in values.reshape(-1))
        else:
            values = np.zeros([batchsize, len(terms)], dtype=np.float64)
            for b, row in enumerate(_input_rows(x_seen, batchsize)):
                values[b] = _expectations(row, w_seen, machine, qlist, rep, terms, history)
        requires_grad = (x.requires_grad or weights.requires_grad) and not QTensor.NO_GRAD
        nodes = []
        if x.requires_grad:
            def input_df(g):
                pass_now = _FastPass.current(fast, x_seen, w_seen, machine, qlist, rep, terms)
                if pass_now is not None:
                    return CoreTensor(pass_now.input_grad(g))
                return _input_grad(g, x_seen, w_seen, machine, qlist, rep, terms)

            nodes.append(QTensor.GraphNode(tensor=x, df=input_df))
        if weights.requires_grad:
            def weights_df(g):
                pass_now = _FastPass.current(fast, x_seen, w_seen, machine, qlist, rep, terms)
                if pass_now is not None:
                    return CoreTensor(pass_now.weight_grad(g))
                return _parashift_grad(g, paramterized_quautum_circuits, x_seen, w_seen, machine, qlist, rep,
                                       terms, history)

            nodes.append(QTensor.GraphNode(tensor=weights, df=weights_df))
        return QTensor(data=values, requires_grad=requires_grad, nodes=nodes)


def _input_rows(x, batchsize):
    """The rows handed to the circuit builder: the whole input for a batch of one, else row b of each."""
    if batchsize == 1:
        return [x]
    return [x.select([str(b), ":"]) for b in range(batchsize)]


def _expectations(row, w, machine, qlist, rep, terms, history=None):
    """One program for the row, then every term's expectation on it, in term order."""
    program = paramterized_quautum_circuits(row, w, qlist, rep)
    out = np.zeros(len(terms))
    for i, term in enumerate(terms):
        out[i] = machine.observe_mean(program, Hamiltonian(term), qlist)
        if history is not None:
            history.append(out[i])
    return out


def _input_grad(g, x, w, machine, qlist, rep, terms):
    """dL/dx[b, i] = sum_k g[b, k] dE_k/dx[b, i] for the seven values the feature map reads (each the angle
    of one RZ: the two-term rule at pi/2 is exact), 0 for every other value."""
    g_np = _arrays.as_array(g)
    x_np = np.array(x)
    batchsize = x_np.shape[0] if x_np.ndim else 0
    grad = np.zeros(x_np.shape, dtype=np.float64)
    if batchsize == 0:
        return CoreTensor(grad)
    flat = grad.reshape(batchsize, -1)
    for b in range(batchsize):
        row = (x_np if batchsize == 1 else x_np[b]).squeeze()
        for i in range(min(_FEATURES_READ, row.size)):
            plus, minus = _arrays.shifted_pair(row, i, np.pi / 2)
            e_plus = _expectations(plus, w, machine, qlist, rep, terms)
            e_minus = _expectations(minus, w, machine, qlist, rep, terms)
            flat[b, i] = np.dot(g_np[b], (e_plus - e_minus) / 2)
    return CoreTensor(grad)


def _parashift_grad(g, ForwardFunc, x, weights, machine, qlists, rep, measure_qubits, history_expectation,
                    delta=np.pi / 2):
    """Weight gradient of a `PQCLayer` output: for every weight j,
    sum over rows b and terms k of g[b, k] (E_k(x_b; w + delta e_j) - E_k(x_b; w - delta e_j)) / 2.
    With the default shift this is the exact derivative (every weight is the angle of one rotation)."""
    if history_expectation is not None and type(history_expectation) is not list:
        raise TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                        % ("history_expectation", "list", type(history_expectation).__name__))
    if ForwardFunc is _OWN["paramterized_quautum_circuits"] and delta == np.pi / 2:
        fast = _FastPass.make(x, weights, machine, qlists, rep, measure_qubits)
        if fast is not None:
            return CoreTensor(fast.weight_grad(g))
    g = np.array(g)
    batchsize = x.shape[0]
    num = int(np.prod(weights.shape))
    grad = np.zeros_like(weights)
    w_np = np.array(weights)
    for j in range(num):
        for b in range(batchsize):
            row = x.select([str(b), ":"])
            for k, term in enumerate(measure_qubits):
                hamiltonian = Hamiltonian(term)
                plus, minus = _arrays.shifted_pair(w_np, j, delta)
                e_plus = machine.observe_mean(ForwardFunc(row, CoreTensor(plus), qlists, rep), hamiltonian, qlists)
                e_minus = machine.observe_mean(ForwardFunc(row, CoreTensor(minus), qlists, rep), hamiltonian,
                                               qlists)
                grad.flat[j] += g[b, k] * (e_plus - e_minus) / 2
    return CoreTensor(grad)


def CNOT_RZ_REP_CIRCUITS(qubits, param, rep=3):
    """The trainable block: RX(p[q]) on every qubit, then ``rep`` times an open CNOT chain and
    RZ(p[(r + 1) n + q]) on every qubit."""
    n = len(qubits)
    p = np.array(param).squeeze()
    circuit = vbx.LtCircuit()
    for q in range(n):
        circuit.insert(vbx.RX(qubits[q], p[q]))
    for r in range(rep):
        for q in range(n - 1):
            circuit.insert(vbx.CNOT(qubits[q], qubits[q + 1]))
        for q in range(n):
            circuit.insert(vbx.RZ(qubits[q], p[(r + 1) * n + q]))
    return circuit


def paramterized_quautum_circuits(input, param, qubits, rep):
    """The program of one row: the feature map of the first seven values on q0 to q3, then the trainable
    block; no measurement."""
    w = np.array(input).squeeze()
    q = qubits
    circuit = vbx.LtCircuit()
    for i in range(4):
        circuit.insert(vbx.H(q[i]))
    for i in range(4):
        circuit.insert(vbx.RZ(q[i], w[i]))
    for i in range(3):
        # CNOT . RZ . CNOT: a ZZ phase on the neighbouring pair (i, i + 1)
        circuit.insert(vbx.CNOT(q[i], q[i + 1]))
        circuit.insert(vbx.RZ(q[i + 1], w[4 + i]))
        circuit.insert(vbx.CNOT(q[i], q[i + 1]))
    circuit.insert(CNOT_RZ_REP_CIRCUITS(qubits, param, rep))
    program = vbx.LtProgram()
    program.insert(circuit)
    return program


def Hamiltonian(input: str):
    """The Hamiltonian of one Pauli-term string (coefficient 1)."""
    _check_text_or_none(input, "input")
    return PauliExpr(input, 1).toTermList(True)  # noqa: F405


# ---------------------------------------------------------------------------------------------
# Batched road: the module's own builder makes the row program once with a variable for every angle, and the
# simulator evaluates it for all rows in one call, with exact adjoint derivatives. It computes what the per-row
# runs above compute and is taken only while the circuit builders, the term reader and the gradient function are
# this module's own (a rebound name is what the layer must call) and the arguments are ones the per-row runs
# evaluate without error; otherwise the per-row runs do the work and report any error themselves.

_OWN_NAMES = ("paramterized_quautum_circuits", "CNOT_RZ_REP_CIRCUITS", "Hamiltonian", "_parashift_grad")
_TERM_FACTOR = re.compile(r"[XYZ](0|[1-9][0-9]*)")


def _own_names():
    g = globals()
    return all(g[name] is _OWN[name] for name in _OWN_NAMES)


def _term_fits(term, n):
    """Whether the simulator reads the term on n qubits without error (then both roads agree on it)."""
    if type(term) is not str:
        return False
    if term == "":
        return True
    indices = []
    for factor in term.split(" "):
        if _TERM_FACTOR.fullmatch(factor) is None:
            return False
        indices.append(int(factor[1:]))
    return len(set(indices)) == len(indices) and max(indices) < n


class _FastPass:
    """One forward pass on the batched road: its input, weight copy, the row program with variable angles, and
    the derivatives of every row (computed once, for whichever node asks first)."""

    @classmethod
    def make(cls, x, w, machine, qlist, rep, terms):
        if not _own_names() or type(machine) is not vbx.CpuEngine or type(rep) is not int:
            return None
        n = len(qlist)
        if n < 4 or len({q.addr for q in qlist}) != n or not all(_term_fits(t, n) for t in terms):
            return None
        x_np, w_np = np.array(x), np.array(w).squeeze()
        if x_np.ndim != 2 or x_np.shape[1] < _FEATURES_READ or w_np.ndim != 1:
            return None
        used = n * (max(rep, 0) + 1)
        if w_np.size < used or not (np.isfinite(x_np[:, :_FEATURES_READ]).all() and np.isfinite(w_np[:used]).all()):
            return None
        return cls(x_np, w_np, used, machine, qlist, rep, terms)

    @classmethod
    def current(cls, made, x, w, machine, qlist, rep, terms):
        """At backward time: the forward's pass while the batched road still applies (names may have been
        rebound in between), else a new one if it applies now, else None."""
        if made is not None:
            return made if _own_names() else None
        return cls.make(x, w, machine, qlist, rep, terms)

    def __init__(self, x_np, w_np, used, machine, qlist, rep, terms):
        self.x_np, self.used = x_np, used
        self.w_shape, self.w_dtype = w_np.shape, w_np.dtype
        self.machine, self.qlist = machine, qlist
        self.x_vars = [vbx.var(0.0) for _ in range(_FEATURES_READ)]
        self.w_vars = [vbx.var(0.0) for _ in range(used)]
        self.program = paramterized_quautum_circuits(_var_array(self.x_vars), _var_array(self.w_vars), qlist, rep)
        self.hamiltonians = [Hamiltonian(t) for t in terms]
        rows = x_np.shape[0]
        self.rows = np.concatenate([x_np[:, :_FEATURES_READ].astype(np.float64),
                                    np.broadcast_to(w_np[:used].astype(np.float64), (rows, used))], axis=1)
        self._derivs = None

    def _evaluate(self, grad):
        if self.rows.shape[0] == 0:
            empty = np.zeros((0, len(self.hamiltonians)))
            return (empty, np.zeros((0, len(self.hamiltonians), self.rows.shape[1]))) if grad else empty
        return self.machine.observe_mean_batch(self.program, self.hamiltonians, self.qlist,
                                               self.x_vars + self.w_vars, self.rows, grad)

    def values(self):
        return self._evaluate(False)

    def _derivatives(self):
        """d E[b, k] / d angle for every row, term and angle (the inputs' seven first)."""
        if self._derivs is None:
            self._derivs = self._evaluate(True)[1]
        return self._derivs

    def _outgrad(self, g):
        # one column per term: an empty batch still has that many (reshape cannot infer it from zero rows)
        return _arrays.as_array(g).reshape(self.rows.shape[0], len(self.hamiltonians))

    def weight_grad(self, g):
        g_np = self._outgrad(g)
        grad = np.zeros(self.w_shape, dtype=np.result_type(self.w_dtype, np.float64))
        grad[:self.used] = np.einsum("bk,bkj->j", g_np, self._derivatives()[:, :, _FEATURES_READ:])
        return grad

    def input_grad(self, g):
        g_np = self._outgrad(g)
        grad = np.zeros(self.x_np.shape, dtype=np.float64)
        grad[:, :_FEATURES_READ] = np.einsum("bk,bkj->bj", g_np, self._derivatives()[:, :, :_FEATURES_READ])
        return grad


def _var_array(variables):
    """Variables as a one-dimensional object array, which the circuit builders index like angles."""
    out = np.empty(len(variables), dtype=object)
    out[:] = variables
    return out


_OWN = {name: globals()[name] for name in _OWN_NAMES}
