"""lumisk
"""
import functools
import itertools
import threading
import warnings
from collections import OrderedDict

import numpy as np
import pylattira.pyLattira as vbx
from pylattira import *  # noqa: F401,F403  (Nimbrex and var are used bare)
from pytarvel.nn.module import *  # noqa: F401,F403  (Module, Parameter)
from pytarvel.utils.initializer import *  # noqa: F401,F403  (CoreTensor, normal)
from pytarvel.utils import initializer
from pytarvel.tensor import QTensor
from pytarvel.qnn import _arrays, _finite_diff
from pytarvel.qnn._arrays import kept as _kept
from pytarvel.utils.utils import default_noise_config
from joblib import Parallel, delayed

__all__ = ["NoiseLumisk", "Lumisk", "LumiskV2", "VQCLayer", "VQC_wrapper", "QuantumVariableLayer",
           "LumiskMultiProcess"]

_DIFF_METHODS = ("finite_diff", "parameter_shift")
_DIFF_METHOD_MSG = "diff method should be 'finite_diff' or 'parameter_shift'"
_INPUT_DIM_MSG = " input for lumisk should be 2 dim [batch , input]"
_GRAD_X_DIM_MSG = "grad for quantum circutis should not more than 2 dim"
_GRAD_W_DIM_MSG = "grad for quantum circutis should not more than two dim"
_NO_PARAM_MSG = "Circuits without varational parameters can not autograd."
_DESTROY_MSG = "self.m_machine can not be destroyed"
_CLOUD_MSG = ("Lumisk supports CpuEngine with machine_type_or_cloud_token == 'CPU' or\\\n"
              + " " * 22 + "'cpu' and Nimbrex() with machine_type_or_cloud_token == api token,can not\\\n"
              + " " * 23 + "initialize Nimbrex() with api token .\\\n"
              + " " * 32 + "Please vertify api token ")
_DEFAULT_NOISE_MSG = ("No noise config set,use default noise model,which apply BIT_FLIP_NOISE"
                      + " " * 29 + "on X,Y,Z,RX,RY,RZ,CNOT with p = 0.01")
_HALF_PI = np.pi / 2


# ---------------------------------------------------------------------------------------------
# private helpers shared by the layer classes


def _type_error(name, expected, value):
    return TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                     % (name, expected, type(value).__name__))


def _checked_args(diff_method, delta):
    """The constructors' argument checks: ``diff_method`` a str or None, ``delta`` a real number."""
    if diff_method is not None and type(diff_method) is not str:
        raise _type_error("diff_method", "str", diff_method)
    if isinstance(delta, (str, bytes, bytearray)):
        raise TypeError("must be real number, not %s" % type(delta).__name__)
    delta = float(delta)
    if diff_method == "finite_diff":
        _finite_diff.check_step(delta, "delta")
    return delta


def _init_weights(layer, para_num):
    if para_num == 0:
        layer._non_param_cir = True
        layer.m_para = QTensor([1])
    else:
        layer._non_param_cir = False
        layer.m_para = Parameter((para_num,), initializer=normal)  # noqa: F405
        layer.m_para.data = initializer.quantum_uniform((para_num,))


def _set_diff_method(layer, diff_method):
    layer._diff_method = diff_method
    if diff_method not in _DIFF_METHODS:
        raise ValueError(_DIFF_METHOD_MSG)


def _init_gradient_state(layer, para_num, diff_method, delta):
    """The weights, the differentiation settings and the empty gradient records of a circuit layer."""
    _init_weights(layer, para_num)
    _set_diff_method(layer, diff_method)
    layer.delta = delta
    layer.history_expectation = []
    layer._jacobian = None
    layer._x_jacobian = None


def _boot_machine(layer, machine_type_or_cloud_token):
    if machine_type_or_cloud_token != "cpu" and machine_type_or_cloud_token != "CPU":
        # Only ordinary failures become the layer's message; the token never enters any text.
        try:
            layer.m_machine = Nimbrex()  # noqa: F405
            layer.m_machine.boot_engine(machine_type_or_cloud_token, True)
        except Exception:
            raise ValueError(_CLOUD_MSG)
    else:
        layer.m_machine = vbx.CpuEngine()
        layer.m_machine.boot_engine()


def _release_machine(layer):
    # A layer without a machine of its own has nothing to release: the half-made copy of a refused deepcopy,
    # or a layer whose construction failed before it booted one.
    machine = vars(layer).get("m_machine")
    if machine is None:
        return
    try:
        machine.release_engine()
    except Exception:
        raise ValueError(_DESTROY_MSG)


def _float_copy(a):
    """A fresh copy of ``a`` that holds shifted values without truncation."""
    a = np.asarray(a)
    if a.dtype.kind in "fc":
        return a.copy()
    return a.astype(np.result_type(a.dtype, np.float64))


def _moved(base, idx, amount):
    """A copy of ``base`` with entry ``idx`` moved by ``amount``."""
    c = base.copy()
    c[idx] = c[idx] + amount
    return c


def _weight_base(param):
    """A copy of the weights that holds shifted values without truncation."""
    w = _validate_tarvel_weights(param)
    if w.dtype.kind not in "fc":
        w = w.astype(np.float64)
    return w


def _shifted(a, idx, amount):
    return _moved(_float_copy(a), idx, amount)


def _shifted_weights(param, idx, amount):
    return _moved(_weight_base(param), idx, amount)


def _rows(x_np):
    """The rows of a two-dimensional input as one-dimensional arrays (the single row of a batch of one
    is the validated input itself)."""
    rows = _validate_tarvel_input(x_np)
    if x_np.shape[0] == 1:
        return [rows]
    return rows


def _num_grad(g, message):
    if g.ndim > 2:
        raise ValueError(message)
    num_grad = 1
    for d in g.shape[1:]:
        num_grad *= d
    return num_grad


def _batch_results(layer, results, batch_flag):
    """The stacked results of a forward pass, one row per batch row (``_validate_tarvel_output``). A batch of no
    rows runs no circuit: its results have no rows and the width of the layer's last results ([0, k] once a
    forward pass returned k values per row, [0, 1] before any), so that an empty last batch joins the others."""
    return _arrays.with_last_width(layer, _validate_tarvel_output(results, batch_flag))


def _run_forward(layer, x, call_row):
    """Common forward of the circuit layers: run ``call_row`` on every row of ``x``, keep the results in
    ``history_expectation`` and return (the input's values, the weight copy, the stacked results, this pass's
    own history). The gradients take the returned history: another thread's pass may replace the attribute."""
    layer._jacobian = None
    layer._x_jacobian = None
    history = []
    layer.history_expectation = history
    if x.ndim != 2:
        raise ValueError(_INPUT_DIM_MSG)
    x_np = np.array(x.data)
    param = _validate_tarvel_weights(layer.m_para)
    batch_flag = x_np.shape[0] != 1
    for row in _rows(x_np):
        history.append(_kept(call_row(row, param)))
    history = _batch_results(layer, history, batch_flag)
    layer.history_expectation = history
    return x_np, param, history.copy(), history


def _finish_forward(layer, x, outputs, x_df, w_df):
    """Attach the graph nodes of a circuit layer and wrap its results."""
    nodes = []
    requires_grad = (x.requires_grad or layer.m_para.requires_grad) and not QTensor.NO_GRAD
    if x.requires_grad:
        nodes.append(QTensor.GraphNode(tensor=x, df=x_df, name="input grad  of quantum"))
    if layer._non_param_cir:
        warnings.warn(_NO_PARAM_MSG)
        requires_grad = x.requires_grad and not QTensor.NO_GRAD
    elif layer.m_para.requires_grad:
        nodes.append(QTensor.GraphNode(tensor=layer.m_para, df=w_df, name="w grad quantum"))
    return QTensor(data=outputs, requires_grad=requires_grad, nodes=nodes)


def _finish_forward_with_grads(layer, x, outputs, grad_args):
    """``_finish_forward`` whose nodes call the layer's ``_grad_x`` and ``_grad`` with the values of this
    pass (``grad_args``) and the layer's Jacobian attribute."""
    def x_df(g):
        return layer._grad_x(g, *grad_args, layer._x_jacobian)

    def w_df(g):
        return layer._grad(g, *grad_args, layer._jacobian)

    return _finish_forward(layer, x, outputs, x_df, w_df)


def _jacobian_by_columns(xdata, num_grad, num_cols, column):
    """Jacobian [batch, num_grad, num_cols] whose entry [b, :, idx] is ``column(row_b, idx, b)``."""
    batchsize = xdata.shape[0]
    jac = np.zeros([batchsize, num_grad, num_cols])
    for b, row in enumerate(_rows(np.asarray(xdata))):
        for idx in range(num_cols):
            jac[b, :, idx] = np.transpose(column(row, idx, b))
    return jac


def _float_rows(outs, _chain=itertools.chain.from_iterable, _float=float, _list=list):
    """[len(outs), n] float64 array when every result is a list of n Python floats (what a circuit function
    that computes its expectation values in Python returns), else None. numpy reads such a flat run of floats
    in half the time it takes for the nested lists; the values are the same."""
    n = len(outs[0]) if type(outs[0]) is _list else 0
    if not n or set(map(type, outs)) != {_list} or set(map(len, outs)) != {n}:
        return None
    flat = _list(_chain(outs))
    if set(map(type, flat)) != {_float}:
        return None
    return np.fromiter(flat, np.float64, len(flat)).reshape(len(outs), n)


def _stacked(outs):
    """The results as one numpy array of one row per run (a number is a row of one), or None when they do not
    stack that way; the caller then takes the differences one column at a time, as a single run would."""
    values = _float_rows(outs)
    if values is not None:
        return values
    try:
        values = np.array(outs)
    except ValueError:
        return None
    if values.dtype == object or values.ndim > 2 or values.shape[0] != len(outs):
        return None
    return values


@functools.lru_cache(maxsize=64)
def _shift_plan(n, amounts):
    """Flat positions and amounts of the moved entries of a block of n * len(amounts) rows of n entries."""
    at = np.array([(j * len(amounts) + k) * n + j for j in range(n) for k in range(len(amounts))], dtype=np.intp)
    return at, np.array([a for _ in range(n) for a in amounts])


def _shifted_blocks(bases, amounts):
    """Block b, row j * len(amounts) + k is ``bases[b]`` with entry j moved by ``amounts[k]``: the inputs of every
    run of every row, in run order, made in one step (each run gets a row of its own)."""
    batch, n = bases.shape
    blocks = np.repeat(bases[:, None, :], n * len(amounts), axis=1)
    at, moves = _shift_plan(n, amounts)
    flat = blocks.reshape(batch, -1)
    flat[:, at] = flat[:, at] + moves
    return blocks


def _jacobian_by_rule(rows, weights, num_grad, num_cols, wrt_weights, call, history_expectation, delta,
                      diff_method, first_row=0):
    """Jacobian [len(rows), num_grad, num_cols] of ``call(row, weights)`` with respect to the num_cols entries
    of the weights (``wrt_weights``) or of the row, by the differentiation rule; row b of ``rows`` is row
    ``first_row + b`` of ``history_expectation``. The runs come in the order of the column-by-column rule (per
    row, per entry: +pi/2 then -pi/2, or the one finite step); the differences are taken for all columns at
    once."""
    if diff_method == "parameter_shift":
        amounts = (_HALF_PI, -_HALF_PI)
    elif diff_method == "finite_diff":
        amounts = (delta,)
    else:
        # another rule has no column: fail (or give the empty Jacobian) exactly as the column-by-column road does
        return _jacobian_by_columns(np.empty((len(rows), 0)), num_grad, num_cols, lambda row, idx, b: None)
    batch = len(rows)
    jac = np.zeros([batch, num_grad, num_cols])
    if not batch:
        # an empty batch runs nothing: its Jacobian has no rows and the weights' gradient is 0
        return jac
    if wrt_weights:
        base = _weight_base(weights)
        blocks = _shifted_blocks(np.broadcast_to(base, (batch,) + base.shape), amounts)
        outs = [_kept(call(row, w)) for row, block in zip(rows, blocks) for w in block]
    else:
        blocks = _shifted_blocks(np.array([_float_copy(row) for row in rows]), amounts)
        outs = [_kept(call(x, weights)) for block in blocks for x in block]
    if not outs:
        return jac
    values = _stacked(outs)
    if values is not None:
        v = values.reshape(batch, num_cols, len(amounts), -1)
        if len(amounts) == 2:
            cols = (v[:, :, 0] - v[:, :, 1]) / 2
        else:
            cols = (v[:, :, 0] - history_expectation[first_row:first_row + batch, None, :]) / delta
        jac[...] = cols.transpose(0, 2, 1)
        return jac
    i = 0
    for b in range(batch):
        for idx in range(num_cols):
            if len(amounts) == 2:
                column = (np.array(outs[i]) - np.array(outs[i + 1])) / 2
            else:
                column = (np.array(outs[i]) - history_expectation[first_row + b, :]) / delta
            i += len(amounts)
            jac[b, :, idx] = np.transpose(column)
    return jac


def _as_numpy_data(xdata):
    return xdata if isinstance(xdata, np.ndarray) else np.array(xdata)


def _forward_difference(run, history_expectation, b, delta):
    """(circuit with the entry moved by ``delta`` - row ``b`` of the forward results) / ``delta``;
    ``run(amount)`` evaluates the circuit with the differentiated entry moved by ``amount``."""
    output = np.array(run(delta))
    return (output - history_expectation[b, :]) / delta


def _parameter_shift(run):
    """Two-term shift rule: (circuit at +pi/2 - circuit at -pi/2) / 2, the plus run first."""
    output_plus = np.array(run(_HALF_PI))
    output_sub = np.array(run(-_HALF_PI))
    return (output_plus - output_sub) / 2


def _column_by_rule(run, history_expectation, b, delta, diff_method):
    if diff_method == "finite_diff":
        return _forward_difference(run, history_expectation, b, delta)
    if diff_method == "parameter_shift":
        return _parameter_shift(run)
    return None


def _machine_layer_forward(layer, x):
    # Everything the gradient needs is taken from this pass, so every output keeps its own gradient
    # even when the layer runs again before backward().
    prog_func = layer.m_prog_func
    qubits, cubits, machine = layer.m_qubits, layer.m_cubits, layer.m_machine
    diff_method, delta = layer._diff_method, layer.delta
    x_np, param, outputs, history = _run_forward(layer, x, lambda row, w: prog_func(row, w, qubits, cubits, machine))
    return _finish_forward_with_grads(layer, x, outputs, (prog_func, x_np, param, diff_method, delta, qubits, cubits,
                                                          machine, history))


def _machine_layer_grad_x(self, g, prog_func, xdata, param, diff_method, delta, qubits, cubits, machine,
                          history_expectation, _x_jacobian):
    # the method `_grad_x` of NoiseLumisk and Lumisk
    g = _validate_tarvel_grad(g)
    xdata = _as_numpy_data(xdata)
    num_x = xdata.shape[1]
    num_grad = _num_grad(g, _GRAD_X_DIM_MSG)
    jac = _jacobian_by_rule(_rows(np.asarray(xdata)), param, num_grad, num_x, False, lambda row, w: prog_func(
        row, w, qubits, cubits, machine), history_expectation, delta, diff_method)
    self._x_jacobian = jac
    return CoreTensor(np.einsum("ij,ijk->ik", g, jac))  # noqa: F405


def _machine_layer_grad(self, g, prog_func, xdata, param, diff_method, delta, qubits, cubits, machine,
                        history_expectation, _jacobian):
    # the method `_grad` of NoiseLumisk and Lumisk
    g = _validate_tarvel_grad(g)
    xdata = _as_numpy_data(xdata)
    num_para = int(np.prod(np.shape(param)))
    num_grad = _num_grad(g, _GRAD_W_DIM_MSG)
    jac = _jacobian_by_rule(_rows(np.asarray(xdata)), param, num_grad, num_para, True, lambda row, w: prog_func(
        row, w, qubits, cubits, machine), history_expectation, delta, diff_method)
    self._jacobian = jac
    return CoreTensor(np.einsum("ij,ijk->k", g, jac))  # noqa: F405


# ---------------------------------------------------------------------------------------------
# layers


class NoiseLumisk(Module):  # noqa: F405
    """Quantum layer on the SDK's noise simulator.

    Runs ``ltprog_with_measure(input, param, qubits, cubits, machine)`` once per batch row on one
    ``NoiseEngine`` and gives parameter-shift or finite-difference gradients for the input and the
    weights. When the shift rule is exact, and what ``backward`` runs: as for ``Lumisk``.

    :param ltprog_with_measure: the circuit function; returns a number or a 1-D sequence per row
    :param para_num: number of trainable weights (0: a circuit without weights)
    :param machine_type: must be "noise"
    :param num_of_qubits: qubits taken from the machine
    :param num_of_cbits: classical bits taken from the machine (default 1)
    :param diff_method: "parameter_shift" (default) or "finite_diff"
    :param delta: finite-difference step (default 0.01)
    :param noise_set_config: None (the default bit-flip model, with a warning) or a callable
        ``noise_set_config(machine, qubits)`` installing a noise model

    Example::

        import pylattira as vbx
        from pytarvel.qnn.lumisk import NoiseLumisk
        from pytarvel.tensor import QTensor

        def circuit(x, w, qubits, cubits, machine):
            prog = vbx.LtProgram()
            prog.insert(vbx.RY(qubits[0], x[0])).insert(vbx.RX(qubits[0], w[0]))
            return machine.probs_as_list(prog, [qubits[0]], -1)

        layer = NoiseLumisk(circuit, 1, "noise", 1)
        y = layer(QTensor([[0.3], [0.5]]))   # [2, 2]
    """

    def __init__(self, ltprog_with_measure, para_num, machine_type, num_of_qubits: int, num_of_cbits: int = 1,
                 diff_method: str = "parameter_shift", delta: float = 0.01, noise_set_config=None):
        delta = _checked_args(diff_method, delta)
        super().__init__()
        self.m_prog_func = ltprog_with_measure
        if machine_type != "noise":
            raise ValueError("machine only tested on noise simulation")
        self.m_machine = vbx.NoiseEngine()
        self.m_machine.boot_engine()
        self.m_qubits = self.m_machine.take_qubits(num_of_qubits)
        self.m_cubits = self.m_machine.take_cbits(num_of_cbits)
        if noise_set_config is None:
            warnings.warn(_DEFAULT_NOISE_MSG)
            default_noise_config(self.m_machine, self.m_qubits)
        else:
            noise_set_config(self.m_machine, self.m_qubits)
        _init_gradient_state(self, para_num, diff_method, delta)

    def forward(self, x: QTensor):
        """Run the circuit function once per row of ``x`` and record the gradients for ``x`` and the weights.

        :param x: ``QTensor`` of shape [batch, features]; each row reaches the circuit function as a 1-D
            numpy array
        :return: ``QTensor`` [batch, k], k being the length of the circuit function's result
            (a batch of no rows runs nothing and gives [0, k] with the k of the last pass, [0, 1] before any)
        :raises ValueError: when ``x`` is not two-dimensional
        :raises TypeError: when the circuit function returns a generator (or another iterator)
        """
        return _machine_layer_forward(self, x)

    _grad_x = _machine_layer_grad_x
    _grad = _machine_layer_grad


class Lumisk(Module):  # noqa: F405
    """Quantum layer: runs a circuit function once per batch row on the CPU simulator (or the cloud
    machine) and gives parameter-shift or finite-difference gradients for the input and the weights.

    The circuit function is called as ``ltprog_with_measure(input, param, qubits, cubits, machine)``
    with one input row (1-D numpy array), a copy of the weights (1-D numpy array; [1] without weights)
    and the layer's qubits, classical bits and machine; it returns a number or a 1-D sequence of
    numbers of the same length k for every call, and the layer's result is [batch, k].

    Gradients are computed in ``backward`` only, from extra runs of the circuit function: per row, two per
    input value and per weight for the shift rule (f(a + pi/2) - f(a - pi/2)) / 2, one per value for finite
    differences; the input columns are skipped when the input needs no gradient. The shift rule is exact
    when each input value and each weight is, unscaled and used once, the angle of exactly one RX, RY, RZ,
    RXX or U1 gate, or one angle of a U2 or U3 gate, and not of a rotation made controlled with
    ``control(...)``. Otherwise (``RY(q, 2 * x[0])``, a weight in two gates, an input uploaded twice, a
    controlled RY) it gives a wrong gradient: use ``diff_method="finite_diff"``, whose error is of order ``delta``.

    :param ltprog_with_measure: the circuit function
    :param para_num: number of trainable weights (0: a circuit without weights)
    :param machine_type_or_cloud_token: "cpu" or "CPU" for the local simulator, otherwise the API token
        of the cloud machine
    :param num_of_qubits: qubits taken from the machine
    :param num_of_cbits: classical bits taken from the machine (default 1)
    :param diff_method: "parameter_shift" (default) or "finite_diff"
    :param delta: finite-difference step (default 0.01)

    Example::

        import pylattira as vbx
        from pytarvel.qnn.lumisk import Lumisk
        from pytarvel.qnn.measure import ProbsMeasure
        from pytarvel.tensor import QTensor

        def circuit(x, w, qubits, cubits, machine):
            prog = vbx.LtProgram()
            prog.insert(vbx.RY(qubits[0], x[0])).insert(vbx.RY(qubits[1], x[1]))
            prog.insert(vbx.CNOT(qubits[0], qubits[1]))
            prog.insert(vbx.RX(qubits[0], w[0])).insert(vbx.RX(qubits[1], w[1]))
            return ProbsMeasure([0, 1], prog, machine, qubits)

        layer = Lumisk(circuit, 2, "cpu", 2)
        y = layer(QTensor([[0.1, 0.2], [0.3, 0.4]], requires_grad=True))   # [2, 4]
        y.backward()
    """

    def __init__(self, ltprog_with_measure, para_num, machine_type_or_cloud_token, num_of_qubits: int,
                 num_of_cbits: int = 1, diff_method: str = "parameter_shift", delta: float = 0.01):
        delta = _checked_args(diff_method, delta)
        super().__init__()
        self.m_prog_func = ltprog_with_measure
        _boot_machine(self, machine_type_or_cloud_token)
        self.m_qubits = self.m_machine.take_qubits(num_of_qubits)
        self.m_cubits = self.m_machine.take_cbits(num_of_cbits)
        _init_gradient_state(self, para_num, diff_method, delta)

    def forward(self, x: QTensor):
        """Run the circuit function once per row of ``x`` and record the gradients for ``x`` and the weights.

        :param x: ``QTensor`` of shape [batch, features]; each row reaches the circuit function as a 1-D
            numpy array
        :return: ``QTensor`` [batch, k], k being the length of the circuit function's result
            (a batch of no rows runs nothing and gives [0, k] with the k of the last pass, [0, 1] before any)
        :raises ValueError: when ``x`` is not two-dimensional
        :raises TypeError: when the circuit function returns a generator (or another iterator)
        """
        return _machine_layer_forward(self, x)

    _grad_x = _machine_layer_grad_x
    _grad = _machine_layer_grad

    def __del__(self):
        _release_machine(self)


class LumiskV2(Module):  # noqa: F405
    """Quantum layer for circuit functions that make their own machine.

    The circuit function is called as ``ltprog_with_measure(input, param)`` with one input row and a
    copy of the weights, and returns a number or a 1-D sequence of numbers; otherwise as ``Lumisk``, also
    for when the shift rule is exact (``diff_method="finite_diff"`` otherwise).

    :param ltprog_with_measure: the circuit function
    :param para_num: number of trainable weights (0: a circuit without weights)
    :param diff_method: "parameter_shift" (default) or "finite_diff"
    :param delta: finite-difference step (default 0.01)

    Example::

        import pylattira as vbx
        from pytarvel.qnn.lumisk import LumiskV2

        def circuit(x, w):
            m = vbx.CpuEngine(); m.boot_engine()
            q = m.take_qubits(1)
            prog = vbx.LtProgram()
            prog.insert(vbx.RY(q[0], x[0])).insert(vbx.RX(q[0], w[0]))
            return m.probs_as_list(prog, q, -1)

        layer = LumiskV2(circuit, 1)
    """

    def __init__(self, ltprog_with_measure, para_num, diff_method: str = "parameter_shift", delta: float = 0.01):
        delta = _checked_args(diff_method, delta)
        super().__init__()
        self.m_prog_func = ltprog_with_measure
        _init_gradient_state(self, para_num, diff_method, delta)

    def forward(self, x: QTensor):
        """Call ``ltprog_with_measure(row, weights)`` once per row of ``x`` and record the gradients for ``x``
        and the weights.

        :param x: ``QTensor`` of shape [batch, features]
        :return: ``QTensor`` [batch, k], k being the length of the circuit function's result
            (a batch of no rows runs nothing and gives [0, k] with the k of the last pass, [0, 1] before any)
        :raises ValueError: when ``x`` is not two-dimensional
        :raises TypeError: when the circuit function returns a generator (or another iterator)
        """
        prog_func = self.m_prog_func
        diff_method, delta = self._diff_method, self.delta
        x_np, param, outputs, history = _run_forward(self, x, prog_func)
        return _finish_forward_with_grads(self, x, outputs, (prog_func, x_np, param, diff_method, delta, history))

    def _grad_x(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _x_jacobian):
        g = _validate_tarvel_grad(g)
        xdata = _as_numpy_data(xdata)
        num_grad = _num_grad(g, _GRAD_X_DIM_MSG)
        jac = _jacobian_by_rule(_rows(np.asarray(xdata)), param, num_grad, xdata.shape[1], False, prog_func,
                                history_expectation, delta, diff_method)
        self._x_jacobian = jac
        return CoreTensor(np.einsum("ij,ijk->ik", g, jac))  # noqa: F405

    def _grad(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _jacobian):
        g = _validate_tarvel_grad(g)
        xdata = _as_numpy_data(xdata)
        num_para = int(np.prod(np.shape(param)))
        num_grad = _num_grad(g, _GRAD_W_DIM_MSG)
        jac = _jacobian_by_rule(_rows(np.asarray(xdata)), param, num_grad, num_para, True, prog_func,
                                history_expectation, delta, diff_method)
        self._jacobian = jac
        return CoreTensor(np.einsum("ij,ijk->k", g, jac))  # noqa: F405


class VQCLayer(Module):  # noqa: F405
    """Layer for a variational circuit described by a ``VQC_wrapper`` subclass, run on the CPU simulator.

    The weights live in circuit variables (``var``) made on the first forward pass; every later pass
    only writes the current weights into them. Gradients for the input and the weights come from the
    parameter-shift rule or a forward difference, computed in ``backward``; the shift rule is exact under
    the conditions given for ``Lumisk`` (each weight's var the angle of one such gate, used once).

    :param vqc_wrapper: an instance of a ``VQC_wrapper`` subclass
    :param para_num: number of trainable weights
    :param machine_type_or_cloud_token: must be "cpu" or "CPU"
    :param num_of_qubits: qubits taken from the machine
    :param num_of_cbits: classical bits taken from the machine (default 1)
    :param diff_method: "parameter_shift" (default) or "finite_diff"
    :param delta: finite-difference step (default 0.01)

    Example (with the wrapper of ``VQC_wrapper``'s example)::

        class QVC_demo(VQC_wrapper):
            ...
            def run(self, vqc, input, machine, qlists, clists):
                prog = vbx.LtProgram()
                vqc_all = vbx.TrainableCircuit()
                vqc_all.insert(self.build_common_circuits(input, qlists))
                vqc_all.insert(vqc)
                prog.insert(vqc_all.feed())
                return list(machine.probs_as_dict(prog, qlists[0], -1).values())

        layer = VQCLayer(QVC_demo(), 24, "cpu", 4)
        y = layer(QTensor([[1, 0, 1, 0]]))
    """

    def __init__(self, vqc_wrapper, para_num, machine_type_or_cloud_token, num_of_qubits: int,
                 num_of_cbits: int = 1, diff_method: str = "parameter_shift", delta: float = 0.01):
        delta = _checked_args(diff_method, delta)
        super().__init__()
        self.vqc_wrapper = vqc_wrapper
        if machine_type_or_cloud_token != "cpu" and machine_type_or_cloud_token != "CPU":
            raise ValueError("Only support CPU QVM")
        self.m_machine = vbx.CpuEngine()
        self.m_machine.boot_engine()
        self.m_qubits = self.m_machine.take_qubits(num_of_qubits)
        self.m_cubits = self.m_machine.take_cbits(num_of_cbits)
        _init_gradient_state(self, para_num, diff_method, delta)
        self.var_param = None
        self.para_num = para_num
        # The circuit variables hold one set of weights at a time: a forward pass and a gradient, which
        # writes (and moves) them, run one at a time, from whichever thread.
        self._variables_lock = threading.RLock()

    def _updatevar(self, param):
        if self.var_param is None:
            self.var_param = _array2var(param)
        else:
            updatevar(self.var_param, param)

    def forward(self, x: QTensor):
        """Write the current weights into the circuit variables and run the wrapper's ``forward`` once per row
        of ``x``; records the gradients for ``x`` and the weights.

        :param x: ``QTensor`` of shape [batch, features]
        :return: ``QTensor`` [batch, k], k being the length of the wrapper's ``run`` result
            (a batch of no rows runs nothing and gives [0, k] with the k of the last pass, [0, 1] before any)
        :raises ValueError: when ``x`` is not two-dimensional
        :raises TypeError: when the wrapper's ``run`` returns a generator (or another iterator)
        """
        self._jacobian = None
        self._x_jacobian = None
        self.history_expectation = []
        if x.ndim != 2:
            raise ValueError(_INPUT_DIM_MSG)
        param = _validate_tarvel_weights(self.m_para)
        lock = self._variables_lock
        with lock:
            self._updatevar(param)
            wrapper, var_param = self.vqc_wrapper, self.var_param
            qubits, cubits, machine = self.m_qubits, self.m_cubits, self.m_machine
            diff_method, delta = self._diff_method, self.delta
            x_np, _, outputs, history = _run_forward(
                self, x, lambda row, w: wrapper.forward(row, var_param, machine, qubits, cubits))

        def at_forward_weights(grad_fn):
            # The variables are shared by every pass: hold this pass's weights in them while its
            # gradient is taken, then give the latest values back.
            def df(g):
                with lock:
                    current = _var2array(var_param)
                    updatevar(var_param, param)
                    try:
                        return grad_fn(g)
                    finally:
                        updatevar(var_param, current)
            return df

        x_df = at_forward_weights(lambda g: self._grad_x(
            g, wrapper, x_np, var_param, diff_method, delta, qubits, cubits, machine, history, self._x_jacobian))
        w_df = at_forward_weights(lambda g: self._grad(
            g, wrapper, x_np, var_param, diff_method, delta, qubits, cubits, machine, history, self._jacobian))
        return _finish_forward(self, x, outputs, x_df, w_df)

    def _helper_function_for_calc_x_grad(self, vqc_wrapper, qubits, cubits, machine, x_, idx, b, param,
                                         history_expectation, delta, diff_method):
        return _column_by_rule(lambda s: vqc_wrapper.forward(_shifted(x_, idx, s), param, machine, qubits, cubits),
                               history_expectation, b, delta, diff_method)

    def _grad_x(self, g, vqc_wrapper, xdata, var_param, diff_method, delta, qubits, cubits, machine,
                history_expectation, _x_jacobian):
        g = _validate_tarvel_grad(g)
        xdata = _as_numpy_data(xdata)
        if xdata.ndim == 1:
            xdata = xdata.reshape(1, -1)
        num_grad = _num_grad(g, _GRAD_X_DIM_MSG)
        jac = _jacobian_by_rule(_rows(np.asarray(xdata)), var_param, num_grad, xdata.shape[1], False,
                                lambda row, p: vqc_wrapper.forward(row, p, machine, qubits, cubits),
                                history_expectation, delta, diff_method)
        self._x_jacobian = jac
        return CoreTensor(np.einsum("ij,ijk->ik", g, jac))  # noqa: F405

    def _helper_function_for_w_grad(self, vqc_wrapper, qubits, cubits, machine, x_, idx, b, param,
                                    history_expectation, delta, diff_method):
        variable = param.flat[idx]
        start = variable.get_value().item()
        def run(amount):
            variable.set_value(start + amount)
            return vqc_wrapper.forward(x_, param, machine, qubits, cubits)

        try:
            return _column_by_rule(run, history_expectation, b, delta, diff_method)
        finally:
            # the saved value is written back, also when the wrapper fails
            variable.set_value(start)

    def _grad(self, g, vqc_wrapper, xdata, param, diff_method, delta, qubits, cubits, machine,
              history_expectation, _jacobian):
        g = _validate_tarvel_grad(g)
        xdata = _as_numpy_data(xdata)
        if xdata.ndim == 1:
            xdata = xdata.reshape(1, -1)
        num_grad = _num_grad(g, _GRAD_W_DIM_MSG)
        column = self._helper_function_for_w_grad
        jac = _jacobian_by_columns(xdata, num_grad, self.para_num, lambda row, idx, b: column(
            vqc_wrapper, qubits, cubits, machine, row, idx, b, param, history_expectation, delta, diff_method))
        self._jacobian = jac
        return CoreTensor(np.einsum("ij,ijk->k", g, jac))  # noqa: F405


class VQC_wrapper:
    """Abstract class that helps to run a ``TrainableCircuit`` in ``VQCLayer``.

    A subclass calls ``super().__init__()`` and overrides:

    - ``build_common_circuits(input, qlists)``: the circuits that vary with the input (encoding the
      classical sample into a quantum state);
    - ``build_vqc_circuits(input, weights, machine, qlists, clists)``: the variational circuit with the
      trainable weights (circuit variables); built once, on the first ``forward``, and kept;
    - ``run(vqc, input, machine, qlists, clists)``: builds the program from both parts, runs it and
      returns the sample's results as a 1-D sequence of numbers.

    Example::

        import numpy as np
        import pylattira as vbx
        from pylattira import *
        from pytarvel.qnn.lumisk import VQC_wrapper, VQCLayer

        class QVC_demo(VQC_wrapper):
            def __init__(self):
                super(QVC_demo, self).__init__()

            def build_common_circuits(self, input, qlists):
                qc = vbx.LtCircuit()
                for i in range(len(qlists)):
                    if input[i] == 1:
                        qc.insert(vbx.X(qlists[i]))
                return qc

            def build_vqc_circuits(self, input, weights, machine, qlists, clists):
                def layer(q, w):
                    vqc = TrainableCircuit()
                    for j in range(len(q)):
                        vqc.insert(TrainableGate_RZ(q[j], w[j][0]))
                        vqc.insert(TrainableGate_RY(q[j], w[j][1]))
                        vqc.insert(TrainableGate_RZ(q[j], w[j][2]))
                    for i in range(len(q) - 1):
                        vqc.insert(TrainableGate_CNOT(q[i], q[i + 1]))
                    vqc.insert(TrainableGate_CNOT(q[len(q) - 1], q[0]))
                    return vqc

                weights = weights.reshape([2, 4, 3])
                vqc = TrainableCircuit()
                for i in range(2):
                    vqc.insert(layer(qlists, weights[i]))
                vqc.insert(TrainableGate_Z(qlists[0]))
                return vqc

            def run(self, vqc, input, machine, qlists, clists):
                prog = vbx.LtProgram()
                vqc_all = vbx.TrainableCircuit()
                vqc_all.insert(self.build_common_circuits(input, qlists))
                vqc_all.insert(vqc)
                prog.insert(vqc_all.feed())
                return list(machine.probs_as_dict(prog, qlists[0], -1).values())

        layer = VQCLayer(QVC_demo(), 24, "cpu", 4)
    """

    def __init__(self):
        self.vqc_circuit = None
        self.var = None

    def build_common_circuits(self, input, qlists):
        """for input from classic data,you need to encode into quantum state.

        :param input: input for circuits
        :param qlists: qubits
        """
        return None

    def build_vqc_circuits(self, input, weights, machine, qlists, clists):
        """abstract function to build a vqc circuits

        :param input: input for circuits
        :param weight: strainable parameter
        :param machine: pylattira simulator
        :param qlists: qubits
        :param clists: classic cubits if need
        """
        return self.vqc_circuit

    def run(self, vqc, input, machine, qlists, clists):
        """abstract function to run the quantum circuits

        :param input: input for circuits
        :param vqc: strainable parameter
        :param machine: pylattira simulator
        :param qlists: qubits
        :param clists: classic cubits if need
        """
        return None

    def forward(self, input, weights, machine, qlists, clists):
        """Build the variational circuit on the first call (``build_vqc_circuits``), then ``run`` it for
        ``input``; returns what ``run`` returns.
        """
        if self.vqc_circuit is None:
            self.vqc_circuit = self.build_vqc_circuits(input, weights, machine, qlists, clists)
        return self.run(self.vqc_circuit, input, machine, qlists, clists)


class QuantumVariableLayer(Module):  # noqa: F405
    """Layer that trains selected entries of a dictionary of candidate circuit parameters.

    At every call the keys of ``select_para_keys`` choose which candidates are trained; the circuit
    function receives the values of all candidates and returns (results, anything). Gradients come
    from the two-term shift rule with the shift ``delta`` (pi/2).

    :param para: OrderedDict from a string key to a ``Parameter`` of ``n_single_qubit_params`` values
    :param n_single_qubit_params: number of values of every candidate

    Example::

        from collections import OrderedDict
        import pylattira as vbx
        from pytarvel.nn import Parameter
        from pytarvel.qnn.lumisk import QuantumVariableLayer
        from pytarvel.tensor import QTensor

        def func(circuits, keys, para, machine, qubits, cubits):
            prog = vbx.LtProgram()
            for k in keys:
                prog.insert(vbx.RY(qubits[0], para[k][0]))
            return machine.probs_as_list(prog, [qubits[0]], -1), None

        layer = QuantumVariableLayer(OrderedDict(a=Parameter((1,)), b=Parameter((1,))), 1)
        y = layer(QTensor([[0.0]]), {"a": 1}, None, func)
    """

    def __init__(self, para, n_single_qubit_params):
        super().__init__()
        self.m_prog_func = None
        self.m_para = para
        self.m_machine = vbx.CpuEngine()
        self.m_machine.boot_engine()
        self._non_param_cir = False
        self._diff_method = "parameter_shift"
        self.history_expectation = []
        self._jacobian = None
        self.delta = float(np.pi / 2)
        self.n_single_qubit_params = n_single_qubit_params
        self.m_qubits = self.m_machine.take_qubits(10)
        self.m_cubits = self.m_machine.take_cbits(10)

    def _set_select_para_dict(self, select_para_keys):
        select_para_dict = OrderedDict()
        for k in self.m_para.keys():
            if k in select_para_keys:
                select_para_dict[k] = self.m_para[k]
        return select_para_dict

    def forward(self, x: QTensor, select_para_keys: dict, circuits, func):
        """Call ``func(circuits, select_para_keys, values, machine, qubits, cubits)`` once per row of ``x`` and
        record a shift-rule gradient for each selected candidate parameter.

        :param x: ``QTensor`` [batch, anything]; only its number of rows is used
        :param select_para_keys: dict whose keys name the candidates of ``para`` to train, or None
        :param circuits: handed to ``func`` unchanged
        :param func: the circuit function; returns (results, anything)
        :return: ``QTensor`` [batch, k] of the results
            (a batch of no rows runs nothing and gives [0, k] with the k of the last pass, [0, 1] before any)
        :raises ValueError: when ``x`` is not two-dimensional
        :raises TypeError: when the circuit function returns a generator (or another iterator)
        """
        if select_para_keys is not None and type(select_para_keys) is not dict:
            raise _type_error("select_para_keys", "dict", select_para_keys)
        select_para_dict = self._set_select_para_dict(select_para_keys)
        self.m_prog_func = func
        self._jacobian = None
        self.history_expectation = []
        if x.ndim != 2:
            raise ValueError(_INPUT_DIM_MSG)
        batchsize = _validate_tarvel_batchsize(x)
        nodes = []
        param = _validate_tarvel_weights(self.m_para)
        requires_grad = True
        machine, qubits, cubits = self.m_machine, self.m_qubits, self.m_cubits
        results = []
        for _ in range(1 if batchsize == 1 else batchsize):
            result, _unused = func(circuits, select_para_keys, param, machine, qubits, cubits)
            results.append(_kept(result))
        self.history_expectation = history = _batch_results(self, results, batchsize != 1)
        batch_exp = history.copy()
        if self._non_param_cir:
            warnings.warn(_NO_PARAM_MSG)
            requires_grad = x.requires_grad and not QTensor.NO_GRAD
        elif isinstance(select_para_dict, OrderedDict):
            x_np = np.array(x.data)
            diff_method, delta = self._diff_method, self.delta
            for index, (k, v) in enumerate(select_para_dict.items()):
                def df(g, k=k, idx=index):
                    return self._grad(g, func, circuits, select_para_keys, x_np, k, param, diff_method, delta,
                                      history, self._jacobian, idx)
                nodes.append(QTensor.GraphNode(tensor=v, df=df, name=k + " grad quantum"))
        return QTensor(data=batch_exp, requires_grad=requires_grad, nodes=nodes)

    def _helper_function_for_update_jacobian(self, xdata, _jacobian, prog_func, circuits, select_para_keys,
                                             num_para, batchsize, param, k, delta=None):
        if delta is None:
            delta = self.delta
        machine, qubits, cubits = self.m_machine, self.m_qubits, self.m_cubits
        for b in range(1 if batchsize == 1 else batchsize):
            for i in range(num_para):
                weights_plus = _validate_tarvel_weights(param)
                weights_plus[k] = _float_copy(weights_plus[k])
                weights_plus[k][i] = weights_plus[k][i] + delta
                result_plus, _unused = prog_func(circuits, select_para_keys, weights_plus, machine, qubits, cubits)
                output_plus = np.array(result_plus)
                weights_sub = _validate_tarvel_weights(param)
                weights_sub[k] = _float_copy(weights_sub[k])
                weights_sub[k][i] = weights_sub[k][i] - delta
                result_sub, _unused = prog_func(circuits, select_para_keys, weights_sub, machine, qubits, cubits)
                output_sub = np.array(result_sub)
                _jacobian[b, :, i] = np.transpose((output_plus - output_sub) / 2)
        return None

    def _grad(self, g, prog_func, circuits, select_para_keys, xdata, k, param, diff_method, delta,
              history_expectation, _jacobian, index):
        g = _validate_tarvel_grad(g)
        batchsize = _validate_tarvel_batchsize(_as_numpy_data(xdata))
        num_para = self.n_single_qubit_params
        num_grad = _num_grad(g, _GRAD_W_DIM_MSG)
        _jacobian = np.zeros([batchsize, num_grad, num_para])
        self._helper_function_for_update_jacobian(xdata, _jacobian, prog_func, circuits, select_para_keys,
                                                  num_para, batchsize, param, k, delta=delta)
        self._jacobian = _jacobian
        grad = np.einsum("ij,ijk->k", g, _jacobian)
        return CoreTensor(grad)  # noqa: F405


class LumiskMultiProcess(Module):  # noqa: F405
    """Quantum layer whose batch rows run in a pool of six worker processes.

    The circuit function is called as ``ltprog_with_measure(input, param, num_of_qubits, num_of_cbits)``
    and builds its own machine at every call (it must be a module-level function, so that it can be sent
    to the workers). A batch of one row runs in the calling process. Outside a ``joblib.parallel_backend``
    block the rows run in six processes of joblib's default backend, whatever the number of cores; under
    ``joblib.parallel_backend("dask")`` they run on a dask cluster's workers. Otherwise as ``Lumisk``,
    also for when the shift rule is exact. Each row goes to the pool three times (forward, and once for each
    Jacobian), at a few milliseconds each on a cluster: it pays only for circuits whose row takes longer (on a
    4-worker ``LocalCluster``, from some 12 qubits of the README's circuit).

    :param ltprog_with_measure: the circuit function
    :param para_num: number of trainable weights (0: a circuit without weights)
    :param machine_type_or_cloud_token: "cpu" or "CPU", otherwise the API token of the cloud machine
    :param num_of_qubits: number of qubits handed to the circuit function
    :param num_of_cbits: number of classical bits handed to the circuit function (default 1)
    :param diff_method: "parameter_shift" (default) or "finite_diff"
    :param delta: finite-difference step (default 0.01)

    Example::

        import pylattira as vbx
        from pytarvel.qnn.lumisk import LumiskMultiProcess

        def circuit(x, w, num_qubits, num_cbits):
            m = vbx.CpuEngine(); m.boot_engine()
            q = m.take_qubits(num_qubits)
            prog = vbx.LtProgram()
            prog.insert(vbx.RY(q[0], x[0])).insert(vbx.RX(q[0], w[0]))
            return m.probs_as_list(prog, [q[0]], -1)

        layer = LumiskMultiProcess(circuit, 1, "cpu", 1)
    """

    def __init__(self, ltprog_with_measure, para_num, machine_type_or_cloud_token, num_of_qubits: int,
                 num_of_cbits: int = 1, diff_method: str = "parameter_shift", delta: float = 0.01):
        delta = _checked_args(diff_method, delta)
        super().__init__()
        self.m_prog_func = ltprog_with_measure
        _boot_machine(self, machine_type_or_cloud_token)
        self.m_qubits = num_of_qubits
        self.m_cubits = num_of_cbits
        _init_gradient_state(self, para_num, diff_method, delta)

    def forward(self, x: QTensor):
        """Call ``ltprog_with_measure(row, weights, num_of_qubits, num_of_cbits)`` for every row of ``x`` in a
        joblib pool (a single row runs in this process) and record the gradients for ``x`` and the weights,
        whose rows run in the pool too. Under ``joblib.parallel_backend("dask")`` the rows run on the
        workers of a ``dask.distributed`` cluster.

        :param x: ``QTensor`` of shape [batch, features]
        :return: ``QTensor`` [batch, k], k being the length of the circuit function's result
            (a batch of no rows runs nothing and gives [0, k] with the k of the last pass, [0, 1] before any)
        :raises ValueError: when ``x`` is not two-dimensional
        :raises TypeError: when the circuit function returns a generator (or another iterator)
        """
        prog_func = self.m_prog_func
        qubits, cubits, machine = self.m_qubits, self.m_cubits, self.m_machine
        diff_method, delta = self._diff_method, self.delta
        self._jacobian = None
        self._x_jacobian = None
        self.history_expectation = []
        if x.ndim != 2:
            raise ValueError(_INPUT_DIM_MSG)
        batchsize = x.shape[0]
        x_np = np.array(x.data)
        param = _validate_tarvel_weights(self.m_para)
        if batchsize == 1:
            history = _batch_results(self, [_kept(prog_func(_validate_tarvel_input(x_np), param, qubits, cubits))],
                                     False)
        else:
            batch_exp = _helper_function_for_mp_forward(prog_func, qubits, cubits, batchsize, x_np, param)
            history = _batch_results(self, batch_exp, True)
        outputs = history.copy()
        self.history_expectation = history
        return _finish_forward_with_grads(self, x, outputs, (prog_func, x_np, param, diff_method, delta, qubits, cubits,
                                                             machine, history))

    def _grad_x(self, g, prog_func, xdata, param, diff_method, delta, qubits, cubits, machine,
                history_expectation, _x_jacobian):
        g = _validate_tarvel_grad(g)
        xdata = _as_numpy_data(xdata)
        batchsize, num_x = xdata.shape[0], xdata.shape[1]
        num_grad = _num_grad(g, _GRAD_X_DIM_MSG)
        jac = np.zeros([batchsize, num_grad, num_x])
        if batchsize == 1:
            x_ = _validate_tarvel_input(xdata)
            for idx in range(num_x):
                jac[0, :, idx] = np.transpose(_helper_function_for_calc_x_grad_paralled(
                    prog_func, qubits, cubits, machine, x_, idx, 0, param, history_expectation, delta, diff_method))
        else:
            jac = _helper_function_for_calc_x_grad_multiprocess(
                prog_func, qubits, cubits, batchsize, xdata, num_x, np.zeros([num_grad, num_x]), jac, param,
                history_expectation, delta, diff_method)
        self._x_jacobian = jac
        return CoreTensor(np.einsum("ij,ijk->ik", g, self._x_jacobian))  # noqa: F405

    def _grad(self, g, prog_func, xdata, param, diff_method, delta, qubits, cubits, machine,
              history_expectation, _jacobian):
        g = _validate_tarvel_grad(g)
        xdata = _as_numpy_data(xdata)
        batchsize = xdata.shape[0]
        num_para = int(np.prod(np.shape(param)))
        num_grad = _num_grad(g, _GRAD_W_DIM_MSG)
        jac = np.zeros([batchsize, num_grad, num_para])
        if batchsize == 1:
            x_ = _validate_tarvel_input(xdata)
            for idx in range(num_para):
                jac[0, :, idx] = np.transpose(_helper_function_for_calc_w_grad_paralled(
                    prog_func, qubits, cubits, machine, x_, idx, 0, param, history_expectation, delta, diff_method))
        else:
            jac = _helper_function_for_calc_w_grad_multiprocess(
                prog_func, qubits, cubits, batchsize, xdata, num_para, np.zeros([num_grad, num_para]), jac, param,
                history_expectation, delta, diff_method)
        self._jacobian = jac
        return CoreTensor(np.einsum("ij,ijk->k", g, jac))  # noqa: F405

    def __del__(self):
        _release_machine(self)


# ---------------------------------------------------------------------------------------------
# pool workers and the parallel forward


def _helper_function_for_mp_forward_circuit(input_paralled, idx, f, m_qubits, m_cubits, param):
    x_ = input_paralled[idx, :]
    # a backend that runs the rows in this process hands the results back as they are
    return _kept(f(x_, param, m_qubits, m_cubits))


def _x_block(x_data_input, ab, num_cols, template, wrt_weights, call, param, history_expectation, delta,
             diff_method):
    """Row ``ab``'s block of the Jacobian, [num_grad, num_cols], by the differentiation rule."""
    # joblib may hand the template over as a read-only memory map: fill a private copy
    block = np.array(template, dtype=np.float64)
    jac = _jacobian_by_rule([x_data_input[ab, :]], param, block.shape[0], num_cols, wrt_weights, call,
                            history_expectation, delta, diff_method, first_row=ab)
    block[:, :num_cols] = jac[0]
    return block


def _helper_function_for_mp_x_grad_ps(x_data_input, ab, f, m_qubits, m_cubits, num_x, param,
                                      _x_jacobian_paralled_temp):
    return _x_block(x_data_input, ab, num_x, _x_jacobian_paralled_temp, False,
                    lambda x_, w: f(x_, w, m_qubits, m_cubits), param, None, None, "parameter_shift")


def _helper_function_for_mp_x_grad_fd(x_data_input, ab, f, m_qubits, m_cubits, num_x, delta_data, param,
                                      history_expectation, _x_jacobian_paralled_temp):
    return _x_block(x_data_input, ab, num_x, _x_jacobian_paralled_temp, False,
                    lambda x_, w: f(x_, w, m_qubits, m_cubits), param, history_expectation, delta_data,
                    "finite_diff")


def _helper_function_for_mp_w_grad_ps(x_data_input, ab, f, m_qubits, m_cubits, num_para, param,
                                      _jacobian_paralled_temp):
    return _x_block(x_data_input, ab, num_para, _jacobian_paralled_temp, True,
                    lambda x_, w: f(x_, w, m_qubits, m_cubits), param, None, None, "parameter_shift")


def _helper_function_for_mp_w_grad_fd(x_data_input, ab, f, m_qubits, m_cubits, num_para, param, delta_data,
                                      history_expectation, _jacobian_paralled_temp):
    return _x_block(x_data_input, ab, num_para, _jacobian_paralled_temp, True,
                    lambda x_, w: f(x_, w, m_qubits, m_cubits), param, history_expectation, delta_data,
                    "finite_diff")


def _helper_function_for_mp_forward(prog_func, qubits, cubits, batchsize, xdata, param):
    input_paralled = _validate_tarvel_input(xdata)
    batch_exp = Parallel(n_jobs=6)(
        delayed(_helper_function_for_mp_forward_circuit)(input_paralled, idx, prog_func, qubits, cubits, param)
        for idx in range(batchsize))
    return batch_exp


# ---------------------------------------------------------------------------------------------
# Jacobian columns


def _helper_function_for_calc_x_grad(prog_func, qubits, cubits, machine, x_, idx, b, param, history_expectation,
                                     delta, diff_method):
    return _column_by_rule(lambda s: prog_func(_shifted(x_, idx, s), param, qubits, cubits, machine),
                           history_expectation, b, delta, diff_method)


def _helper_function_for_calc_w_grad(prog_func, qubits, cubits, machine, x_, idx, b, param, history_expectation,
                                     delta, diff_method):
    return _column_by_rule(lambda s: prog_func(x_, _shifted_weights(param, idx, s), qubits, cubits, machine),
                           history_expectation, b, delta, diff_method)


def _helper_function_for_calc_x_grad_paralled(prog_func, qubits, cubits, machine, x_, idx, b, param,
                                              history_expectation, delta, diff_method):
    return _column_by_rule(lambda s: prog_func(_shifted(x_, idx, s), param, qubits, cubits),
                           history_expectation, b, delta, diff_method)


def _helper_function_for_calc_w_grad_paralled(prog_func, qubits, cubits, machine, x_, idx, b, param,
                                              history_expectation, delta, diff_method):
    return _column_by_rule(lambda s: prog_func(x_, _shifted_weights(param, idx, s), qubits, cubits),
                           history_expectation, b, delta, diff_method)


def _rows_in_pool(jacobian, batchsize, worker, x_data_input, *args):
    """Run ``worker(x_data_input, ab, *args)`` for every row ``ab`` in the pool and write the returned
    blocks into the Jacobian."""
    blocks = Parallel(n_jobs=6)(delayed(worker)(x_data_input, ab, *args) for ab in range(batchsize))
    # the Jacobian is written only once every task is back, so a failing task leaves it untouched
    for ab, block in enumerate(blocks):
        jacobian[ab, :, :] = block
    return jacobian


def _helper_function_for_calc_x_grad_multiprocess(prog_func, qubits, cubits, batchsize, xdata, num_x,
                                                  _x_jacobian_paralled_temp, _x_jacobian_paralled, param,
                                                  history_expectation, delta, diff_method):
    if diff_method == "parameter_shift":
        _rows_in_pool(_x_jacobian_paralled, batchsize, _helper_function_for_mp_x_grad_ps, _validate_tarvel_input(xdata),
                      prog_func, qubits, cubits, num_x, param, _x_jacobian_paralled_temp)
    elif diff_method == "finite_diff":
        _rows_in_pool(_x_jacobian_paralled, batchsize, _helper_function_for_mp_x_grad_fd, _validate_tarvel_input(xdata),
                      prog_func, qubits, cubits, num_x, delta, param, history_expectation, _x_jacobian_paralled_temp)
    return _x_jacobian_paralled


def _helper_function_for_calc_w_grad_multiprocess(prog_func, qubits, cubits, batchsize, xdata, num_para,
                                                  _jacobian_paralled_temp, _jacobian_paralled, param,
                                                  history_expectation, delta, diff_method):
    if diff_method == "parameter_shift":
        _rows_in_pool(_jacobian_paralled, batchsize, _helper_function_for_mp_w_grad_ps, _validate_tarvel_input(xdata),
                      prog_func, qubits, cubits, num_para, param, _jacobian_paralled_temp)
    elif diff_method == "finite_diff":
        _rows_in_pool(_jacobian_paralled, batchsize, _helper_function_for_mp_w_grad_fd, _validate_tarvel_input(xdata),
                      prog_func, qubits, cubits, num_para, param, delta, history_expectation, _jacobian_paralled_temp)
    return _jacobian_paralled


def _helper_function_for_calc_x_grad_v2(prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
    return _column_by_rule(lambda s: prog_func(_shifted(x_, idx, s), param),
                           history_expectation, b, delta, diff_method)


def _helper_function_for_calc_w_grad_v2(prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
    return _column_by_rule(lambda s: prog_func(x_, _shifted_weights(param, idx, s)),
                           history_expectation, b, delta, diff_method)


# ---------------------------------------------------------------------------------------------
# validators and circuit variables


def _validate_tarvel_grad(g):
    return _arrays.as_array(g)


def _validate_tarvel_weights(weights):
    return _arrays.weight_vector(weights)


def _validate_tarvel_output(output_data, batch_or_not):
    return _arrays.output_rows(output_data, batch_or_not)


def _validate_tarvel_input(input_data):
    return _arrays.input_rows(input_data)


def _validate_tarvel_batchsize(x):
    if x.ndim == 1:
        return 1
    return x.shape[0]


def _array2var(w):
    shape = w.shape
    variables = []
    for element in w.flat:
        variables.append(var(element))  # noqa: F405
    return np.array(variables).reshape(shape)


def _var2array(var):
    shape = var.shape
    values = []
    for element in var.flat:
        values.append(element.get_value().item())
    return np.array(values).reshape(shape)


def updatevar(w, param):
    wflat = param.flatten()
    for i, e in enumerate(w.flat):
        e.set_value(wflat[i])
    return None
