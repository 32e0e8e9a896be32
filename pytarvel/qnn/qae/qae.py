"""The quantum autoencoder layer `QAElayer`: an encoder circuit per row, a swap test of some encoder qubits
against untouched reference qubits, and the sampled probability that the test's auxiliary qubit reads 0.

`QAElayer(trash_qubits_number=2, total_qubits_number=7, machine="cpu")`: qubit 0 is the swap test's auxiliary
qubit, qubits 1 to T (``trash_qubits_number``) are its references and the remaining t qubits are the encoder:
each row's values at those qubits' indices enter as RX angles, followed by a rotation layer, controlled
rotations between every ordered pair of encoder qubits and a second rotation layer (3 t (t + 1) weights). The
output is [1, batch]: per row, the fraction of 100 shots in which the auxiliary qubit read 0. Gradients are
exact derivatives of that probability, for the weights and for the encoded input values. ``help(QAElayer)``
says which qubits the test compares, the gates and the order of the weights, enough to rebuild the circuit
and its decoder.

Example::

    import numpy as np
    from pytarvel.tensor import QTensor
    from pytarvel.qnn.qae.qae import QAElayer
    layer = QAElayer()
    y = layer(QTensor(np.random.rand(3, 7)))   # [1, 3]
    y.backward()
"""
import numpy as np
import pylattira.pyLattira as vbx
from pylattira import *  # noqa: F401,F403
from pylattira.Visualization.circuit_draw import *  # noqa: F401,F403
from pytarvel.tensor.tensor import QTensor
from pytarvel.nn.module import Module, Parameter
from pytarvel.nn._argcheck import _check_text_or_none
from pytarvel.qnn import _arrays
from pytarvel import _core

CoreTensor = _core.Tensor

_MACHINE_MSG = "machine only tested on cpu simulation"
_SHOTS = 100


class QAElayer(Module):
    """
    parameterized quantum circuit Layer.It contains paramters can be trained.

    """

    def __init__(self, trash_qubits_number: int = 2, total_qubits_number: int = 7, machine: str = "cpu"):
        """A layer on its own CPU simulator of ``total_qubits_number`` = N qubits, with
        ``trash_qubits_number`` = T and t = N - 1 - T encoder qubits (2 T may not exceed N - 1).

        Qubits: 0 is the swap test's auxiliary qubit, the only one measured; 1 to T are its references,
        which no gate touches before the test, so they hold |0>; T + 1 to N - 1 are the encoder. The test
        compares the first T encoder qubits, T + 1 to 2 T (the trash), with the references: reference
        1 + i against encoder qubit 2 T - i, so the pairs are (1, 2 T), (2, 2 T - 1), ..., (T, T + 1);
        with the defaults (1, 4) and (2, 3). Encoder qubits 2 T + 1 to N - 1 (5 and 6 by default) are
        the latent ones, which the test leaves alone.

        Gates, for a row x: RX(x[i]) on every encoder qubit i (the other values of the row are not used),
        then a rotation layer, the controlled rotations and a second rotation layer. A rotation group on a
        qubit, with base weight e, is RZ(w[e + 2]), then RY(w[e + 1]), then RZ(w[e]) in circuit order
        (the matrix RZ(w[e]) RY(w[e + 1]) RZ(w[e + 2])). A rotation layer puts one group on every
        encoder qubit. The controlled rotations put one group on encoder qubit j, each of its three gates
        controlled by encoder qubit i, for every ordered pair i != j: i in the outer loop, j in the inner,
        both ascending (with the defaults (3, 4), (3, 5), (3, 6), (4, 3), (4, 5), ...).

        Weights: ``weights``, one-dimensional, 3 t (t + 1) entries (60 with the defaults) from the
        default ``Parameter`` initialiser, in circuit order: entry 3 k is the base of the first layer's
        group on the k-th encoder qubit (qubit T + 1 + k); entry 3 t + 3 r that of the r-th controlled
        group in the order above (3 t (t - 1) entries); entry 3 t^2 + 3 k that of the second layer's
        group on the k-th encoder qubit.

        Output, per row: the fraction of 100 shots in which the auxiliary qubit read 0, an estimate of
        (1 + p) / 2, p being the probability that the trash qubits all read 0. The decoder is the
        encoder's inverse: encode and run the encoder, swap the trash qubits with fresh |0> qubits (the
        references will do), then run the encoder's ``dagger()``; undo the encoding too, and the
        probability that every encoder qubit reads 0 is the fidelity of the reconstruction (the README
        shows it).

        :param trash_qubits_number: T, the number of trash qubits and of references (not negative)
        :param total_qubits_number: N, all qubits of the layer
        :param machine: "cpu", the only machine
        """
        _check_text_or_none(machine, "machine")
        super(QAElayer, self).__init__()
        self.machine = machine
        if machine != "cpu":
            raise ValueError(_MACHINE_MSG)
        # a negative count would hand the trash qubits' places to the encoder and build a different circuit
        if trash_qubits_number < 0:
            raise ValueError("QAElayer: trash_qubits_number must not be negative, got %r" % (trash_qubits_number,))
        self.machine = vbx.CpuEngine()
        self.machine.boot_engine()
        self.qlist = self.machine.take_qubits(total_qubits_number)
        self.clist = self.machine.take_cbits(1)
        self.history_prob = []
        self.n_qubits = total_qubits_number
        self.n_aux_qubits = 1
        self.n_trash_qubits = trash_qubits_number
        t = self.n_qubits - self.n_aux_qubits - self.n_trash_qubits
        weight_shapes = {"params_rot_begin": t * 3, "params_crot": t * (t - 1) * 3, "params_rot_end": t * 3}
        size = weight_shapes["params_rot_begin"] + weight_shapes["params_crot"] + weight_shapes["params_rot_end"]
        self.weights = Parameter(size)

    def forward(self, x):
        """Encode every row, swap-test the trash qubits against the references and sample the auxiliary qubit.

        :param x: ``QTensor`` of shape [batch, total_qubits_number]; the values at the encoder qubits'
            indices enter as RX angles
        :return: ``QTensor`` of shape [1, batch]: per row, the fraction of 100 shots in which the auxiliary
            qubit read 0 (a shot estimate: ``pylattira.set_seed`` makes it repeatable)
        """
        self.history_prob = []
        # everything the gradients need is taken from this pass, never from the layer at backward time
        machine, qlist, clist = self.machine, self.qlist, self.clist
        counts = (self.n_qubits, self.n_aux_qubits, self.n_trash_qubits)
        weights = self.weights
        w_seen = CoreTensor(np.array(weights.data))
        x_seen = CoreTensor(np.array(x.data))
        batchsize = x.shape[0]
        fast = _FastPass.make(x_seen, w_seen, machine, qlist, clist, *counts)
        if fast is not None:
            batch_measure = fast.sampled(machine, qlist, clist)
        else:
            batch_measure = np.zeros(batchsize, dtype=np.float64)
            for b in range(batchsize):
                row = x_seen if batchsize == 1 else x_seen.select([str(b), ":"])
                program = paramterized_quautum_circuits(row, w_seen, qlist, clist, *counts)
                batch_measure[b] = machine.sample_counts(program, clist, _SHOTS)["0"] / _SHOTS
        requires_grad = (x.requires_grad or weights.requires_grad) and not QTensor.NO_GRAD
        nodes = []

        def input_df(g):
            pass_now = _FastPass.current(fast, x_seen, w_seen, machine, qlist, clist, *counts)
            if pass_now is not None:
                return CoreTensor(pass_now.input_grad(g))
            return _input_grad(g, x_seen, w_seen, machine, qlist, clist, *counts)

        def weights_df(g):
            pass_now = _FastPass.current(fast, x_seen, w_seen, machine, qlist, clist, *counts)
            if pass_now is not None:
                return CoreTensor(pass_now.weight_grad(g))
            return _grad(g, paramterized_quautum_circuits, x_seen, w_seen, machine, qlist, clist, *counts)

        if x.requires_grad:
            nodes.append(QTensor.GraphNode(tensor=x, df=lambda g: input_df(g)))
        if weights.requires_grad:
            nodes.append(QTensor.GraphNode(tensor=weights, df=lambda g: weights_df(g)))
        return QTensor(data=[batch_measure], requires_grad=requires_grad, nodes=nodes)


def _prob_zero(ForwardFunc, row, w, machine, qlists, clists, counts):
    """The exact probability that the auxiliary qubit reads 0, from the state of the row's program (the
    terminal measurement does not change it)."""
    program = ForwardFunc(row, w, qlists, clists, *counts)
    return machine.probs_as_list(program, qlists[0], -1)[0]


def _per_row_g(g, batchsize):
    """The incoming gradient's value for each row: position b in row-major order."""
    return _arrays.as_array(g).reshape(-1)[:batchsize]


def _input_grad(g, x, w, machine, qlists, clists, n_qubits, n_aux_qubits, n_trash_qubits):
    """dL/dx[b, i] = g_b dP0/dx[b, i] for the encoded values (positions T + 1 to N - 1, each the angle of one
    RX: the two-term rule at pi/2 is exact), 0 for every other value."""
    counts = (n_qubits, n_aux_qubits, n_trash_qubits)
    x_np = np.array(x)
    batchsize = x_np.shape[0] if x_np.ndim else 0
    g_rows = _per_row_g(g, batchsize)
    grad = np.zeros(x_np.shape, dtype=np.float64)
    flat = grad.reshape(batchsize, -1)
    for b in range(batchsize):
        row = (x_np if batchsize == 1 else x_np[b]).squeeze()
        for i in range(n_aux_qubits + n_trash_qubits, min(n_qubits, row.size)):
            plus, minus = _arrays.shifted_pair(row, i, np.pi / 2)
            p_plus = _prob_zero(paramterized_quautum_circuits, plus, w, machine, qlists, clists, counts)
            p_minus = _prob_zero(paramterized_quautum_circuits, minus, w, machine, qlists, clists, counts)
            flat[b, i] = g_rows[b] * (p_plus - p_minus) / 2
    return CoreTensor(grad)


# Four-term shift rule: exact for a + b cos(theta / 2 + u) + c cos(theta + v), so for an angle of a plain
# rotation (frequency 1) as well as of a controlled rotation (frequencies 1/2 and 1).
_FOUR_TERM = ((np.pi / 2, (np.sqrt(2) + 1) / (4 * np.sqrt(2))),
              (3 * np.pi / 2, -(np.sqrt(2) - 1) / (4 * np.sqrt(2))))


def _grad(g, ForwardFunc, x: CoreTensor, weights: CoreTensor, machine, qlists, clists, n_qubits, n_aux_qubits,
          n_trash_qubits, delta: float = np.pi / 2):
    """Weight gradient of a `QAElayer` output: for every weight i, sum over rows b of g_b dP0(x_b)/dw_i, with
    P0 the exact probability that the auxiliary qubit reads 0 (from the state, not from samples). ``delta`` is
    accepted for callers and not used: the four-term rule needs its own fixed shifts."""
    if ForwardFunc is _OWN["paramterized_quautum_circuits"]:
        fast = _FastPass.make(x, weights, machine, qlists, clists, n_qubits, n_aux_qubits, n_trash_qubits)
        if fast is not None:
            return CoreTensor(fast.weight_grad(g))
    counts = (n_qubits, n_aux_qubits, n_trash_qubits)
    batchsize = x.shape[0]
    g_rows = _per_row_g(g, batchsize)
    num_para = 1
    for d in weights.shape:
        num_para *= d
    grad = np.zeros_like(weights)
    w_np = np.array(weights)
    for i in range(num_para):
        for b in range(batchsize):
            x_ = x.select([str(b), ":"])
            derivative = 0.0
            for shift, coefficient in _FOUR_TERM:
                plus, minus = _arrays.shifted_pair(w_np, i, shift)
                p_plus = _prob_zero(ForwardFunc, x_, CoreTensor(plus), machine, qlists, clists, counts)
                p_minus = _prob_zero(ForwardFunc, x_, CoreTensor(minus), machine, qlists, clists, counts)
                derivative += coefficient * (p_plus - p_minus)
            grad.flat[i] += g_rows[b] * derivative
    return CoreTensor(grad)


def SWAP_CIRCUITS(input, param, qubits, n_qubits: int = 7, n_aux_qubits: int = 1, n_trash_qubits: int = 2):
    """The swap test: H on the auxiliary qubits, reference qubit 1 + i swapped with encoder qubit 2 T - i under
    the control of qubit 0, H again."""
    circuit = vbx.LtCircuit()
    for i in range(n_aux_qubits):
        circuit.insert(vbx.H(qubits[i]))
    for i in range(n_trash_qubits):
        circuit_tmp = vbx.LtCircuit()
        circuit_tmp.insert(vbx.SWAP(qubits[i + n_aux_qubits], qubits[2 * n_trash_qubits - i]))
        circuit_tmp.set_control(qubits[0])
        circuit.insert(circuit_tmp)
    for i in range(n_aux_qubits):
        circuit.insert(vbx.H(qubits[i]))
    return circuit


def _rotation_group(circuit, qubit, param, e):
    """RZ(param[e + 2]), RY(param[e + 1]), RZ(param[e]) on one qubit."""
    circuit.insert(vbx.RZ(qubit, param[e + 2]))
    circuit.insert(vbx.RY(qubit, param[e + 1]))
    circuit.insert(vbx.RZ(qubit, param[e]))


def paramterized_quautum_circuits(input, param, qubits, clist, n_qubits: int = 7, n_aux_qubits: int = 1,
                                  n_trash_qubits: int = 2):
    """The program of one row: RX encoding of the encoder qubits' values, the encoder, the swap test and the
    measurement of the auxiliary qubit into ``clist[0]``."""
    prog = vbx.LtProgram()
    prog.insert(_row_circuit(input, param, qubits, n_qubits, n_aux_qubits, n_trash_qubits))
    for m in range(n_aux_qubits):
        prog.insert(vbx.Measure(qubits[m], clist[m]))
    return prog


def _row_circuit(input, param, qubits, n_qubits, n_aux_qubits, n_trash_qubits):
    """Everything of a row's program before its measurement."""
    input = np.array(input).squeeze()
    param = np.array(param).squeeze()
    t = n_qubits - n_trash_qubits - n_aux_qubits
    params_rot_begin = 0
    params_crot = 3 * t
    params_rot_end = 3 * t + 3 * t * (t - 1)
    circuit = vbx.LtCircuit()
    encoder = range(n_aux_qubits + n_trash_qubits, n_qubits)
    for i in encoder:
        circuit.insert(vbx.RX(qubits[i], input[i]))
    for i in encoder:
        _rotation_group(circuit, qubits[i], param, params_rot_begin)
        params_rot_begin += 3
    for i in encoder:
        for j in encoder:
            if j == i:
                continue
            circuit_sub = vbx.LtCircuit()
            _rotation_group(circuit_sub, qubits[j], param, params_crot)
            circuit_sub.set_control(qubits[i])
            params_crot += 3
            circuit.insert(circuit_sub)
    for i in encoder:
        _rotation_group(circuit, qubits[i], param, params_rot_end)
        params_rot_end += 3
    circuit.insert(SWAP_CIRCUITS(input, param, qubits, n_qubits, n_aux_qubits, n_trash_qubits))
    return circuit


# ---------------------------------------------------------------------------------------------
# Batched road: the module's own builder makes the row circuit once with a variable for every angle, and the
# simulator evaluates it for all rows in one call, with exact adjoint derivatives of the zero probability. It
# computes what the per-row runs above compute, the 100-shot estimate drawn from the simulator's generator with
# the same distribution, and is taken only while the circuit builders and the gradient function are this
# module's own (a rebound name is what the layer must call) and the arguments are ones the per-row runs evaluate
# without error; otherwise the per-row runs do the work and report any error themselves.

_OWN_NAMES = ("paramterized_quautum_circuits", "SWAP_CIRCUITS", "_grad")


def _own_names():
    g = globals()
    return all(g[name] is _OWN[name] for name in _OWN_NAMES)


class _FastPass:
    """One forward pass on the batched road: its input, weight copy, the row circuit with variable angles, the
    rows' zero probabilities, and their derivatives (computed once, for whichever node asks first)."""

    @classmethod
    def make(cls, x, w, machine, qlist, clist, n_qubits, n_aux_qubits, n_trash_qubits):
        if not _own_names() or type(machine) is not vbx.CpuEngine or n_aux_qubits != 1:
            return None
        if type(n_qubits) is not int or type(n_trash_qubits) is not int:
            return None
        t = n_qubits - 1 - n_trash_qubits
        if n_trash_qubits < 0 or t < 1 or 2 * n_trash_qubits > n_qubits - 1:
            return None
        if len(qlist) < n_qubits or len({q.addr for q in qlist[:n_qubits]}) != n_qubits or len(clist) < 1:
            return None
        x_np, w_np = np.array(x), np.array(w).squeeze()
        used = 3 * t * (t + 1)
        if x_np.ndim != 2 or x_np.shape[1] < n_qubits or w_np.ndim != 1 or w_np.size < used:
            return None
        if not (np.isfinite(x_np[:, 1 + n_trash_qubits:n_qubits]).all() and np.isfinite(w_np[:used]).all()):
            return None
        return cls(x_np, w_np, used, machine, qlist[:n_qubits], n_qubits, n_trash_qubits)

    @classmethod
    def current(cls, made, *args):
        """At backward time: the forward's pass while the batched road still applies (names may have been
        rebound in between), else a new one if it applies now, else None."""
        if made is not None:
            return made if _own_names() else None
        return cls.make(*args)

    def __init__(self, x_np, w_np, used, machine, qubits, n, trash):
        self.x_np, self.used, self.first = x_np, used, 1 + trash
        self.w_shape, self.w_dtype = w_np.shape, w_np.dtype
        self.machine, self.qubits = machine, qubits
        self.x_vars = [vbx.var(0.0) for _ in range(self.first, n)]
        self.w_vars = [vbx.var(0.0) for _ in range(used)]
        inputs = np.zeros(n, dtype=object)
        inputs[self.first:] = self.x_vars
        weights = np.empty(used, dtype=object)
        weights[:] = self.w_vars
        self.program = vbx.LtProgram()
        self.program.insert(_row_circuit(inputs, weights, qubits, n, 1, trash))
        self.hamiltonians = [vbx.PauliExpr("Z0", 1).toTermList(True)]
        rows = x_np.shape[0]
        self.rows = np.concatenate([x_np[:, self.first:n].astype(np.float64),
                                    np.broadcast_to(w_np[:used].astype(np.float64), (rows, used))], axis=1)
        self._derivs = None

    def _evaluate(self, grad):
        return self.machine.observe_mean_batch(self.program, self.hamiltonians, self.qubits,
                                               self.x_vars + self.w_vars, self.rows, grad)

    def sampled(self, machine, qlist, clist):
        """Per row, the fraction of 100 shots reading 0 on a qubit whose zero probability is the row's: a
        one-gate program on the layer's auxiliary qubit, so the draws come from the simulator's generator."""
        out = np.zeros(self.rows.shape[0], dtype=np.float64)
        if len(out) == 0:
            return out
        p0 = np.clip((1 + self._evaluate(False)[:, 0]) / 2, 0.0, 1.0)
        for b, p in enumerate(p0):
            program = vbx.LtProgram()
            program.insert(vbx.RY(qlist[0], 2 * np.arccos(np.sqrt(p))))
            program.insert(vbx.Measure(qlist[0], clist[0]))
            out[b] = machine.sample_counts(program, clist, _SHOTS)["0"] / _SHOTS
        return out

    def _derivatives(self):
        """d P0[b] / d angle for every row and angle (the encoded values first): P0 = (1 + <Z_aux>) / 2."""
        if self._derivs is None:
            rows = self.rows.shape[0]
            self._derivs = self._evaluate(True)[1][:, 0] / 2 if rows else np.zeros(self.rows.shape)
        return self._derivs

    def weight_grad(self, g):
        g_rows = _per_row_g(g, self.rows.shape[0])
        grad = np.zeros(self.w_shape, dtype=np.result_type(self.w_dtype, np.float64))
        grad[:self.used] = g_rows @ self._derivatives()[:, len(self.x_vars):]
        return grad

    def input_grad(self, g):
        g_rows = _per_row_g(g, self.rows.shape[0])
        grad = np.zeros(self.x_np.shape, dtype=np.float64)
        grad[:, self.first:self.first + len(self.x_vars)] = g_rows[:, None] * self._derivatives()[:, :len(self.x_vars)]
        return grad


_OWN = {name: globals()[name] for name in _OWN_NAMES}
