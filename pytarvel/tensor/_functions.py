"""Tensor creation, elementwise math, reductions, shapes and selection.

Re-exported by pytarvel.tensor.tensor (``from ._functions import *``), so every
name the tensor module needs is listed in ``__all__`` (built at the end of the file).
Names of tensor.py itself (``maybe_wrap_dim``, ``_broadcast``, ``broadcast``) are
looked up through that module when a function runs, never at import time.
"""
import builtins

import numpy as np

from .._core import Tensor as CoreTensor
from .. import _core
from .tensor import QTensor
from .tensor import _GraphNode, _NAMES, _cached_names, _graph_result, _plain_tensor, _saved_versions
from . import tensor as _t

_tarvel = _core.tarvel


# ---------------------------------------------------------------------------
# shared private helpers
# ---------------------------------------------------------------------------

def _node(tensor, df, name="", saved=None):
    return QTensor.GraphNode(tensor=tensor, df=df, name=name, saved=saved)


def _reads(op, *cores):
    """The `saved` record of a node whose gradient reads these core tensors (see GraphNode)."""
    return _t._saved_versions(op, *cores)


def _check_list_arg(value, func_name, arg_name):
    # Arguments declared as lists take exactly a list (or None), like a typed argument would.
    if value is not None and type(value) is not list:
        raise TypeError("%s(): argument '%s' must be list, not %s"
                        % (func_name, arg_name, type(value).__name__))


def _wrap(axis, ndim):
    return _t.maybe_wrap_dim(axis, ndim)


def _one_value(g):
    """The value of a one-element gradient (what a whole-tensor sum hands every element of its input)."""
    values = g.getdata()
    if values.size != 1:
        raise ValueError("fill_: the value must have one element, got shape %s" % list(values.shape))
    return float(values.flat[0])


def _spread(x, shape, axis):
    """x (reduced or keep-dims form along ``axis``, or one element when ``axis`` is None)
    repeated over ``shape``; returns (spread, size of the axis)."""
    shape = list(shape)
    if axis is None:
        keep = [1] * len(shape)
        reps = list(shape)
        n = None
    else:
        wrap_axis = _wrap(axis, len(shape))
        n = shape[wrap_axis]
        keep = list(shape)
        keep[wrap_axis] = 1
        reps = [1] * len(shape)
        reps[wrap_axis] = n
    return _tarvel.tile(x.reshape(keep), reps), n


# ---------------------------------------------------------------------------
# creation
# ---------------------------------------------------------------------------

def to_tensor(x):
    """A ``QTensor`` of ``x``: a QTensor is returned itself, a core tensor is wrapped (sharing its values), a
    number becomes shape [1], a list or numpy array a new tensor of float64 values; a new one requires no gradient.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.to_tensor(3).shape
    [1]
    >>> T.to_tensor([[1, 2]]).to_numpy()
    array([[1., 2.]])
    """
    return QTensor._to_tensor(x)


def _like_flag(result, t):
    if t.requires_grad is True:
        result.requires_grad = True
        result.zero_grad()
    return result


def _arg_flag(result, requires_grad):
    result.requires_grad = requires_grad
    if result.requires_grad is True:
        result.zero_grad()
    return result


def empty(shape, device=0):
    """A tensor of ``shape`` (a list, tuple or int) whose values are whatever the memory held: write them before
    reading. No gradient.

    :param device: 0, the CPU (the only device; another raises RuntimeError)
    :raises ValueError: for a negative axis length

    >>> from pytarvel.tensor import tensor as T
    >>> T.empty([2, 3]).shape
    [2, 3]
    """
    return to_tensor(CoreTensor.empty(shape, device))


def ones(shape, device=0):
    """A tensor of ones of ``shape`` (a list, tuple or int); it requires no gradient.

    :param device: 0, the CPU (the only device; another raises RuntimeError)
    :raises ValueError: for a negative axis length

    >>> from pytarvel.tensor import tensor as T
    >>> T.ones([2, 2]).to_numpy()
    array([[1., 1.],
           [1., 1.]])
    """
    return to_tensor(CoreTensor.ones(shape, device))


def ones_like(t):
    """Ones of ``t``'s shape. The result is a new leaf: it requires a gradient (with a zero buffer) when ``t``
    does, and nothing flows back to ``t``.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.ones_like(QTensor([[5.0, 6.0]])).to_numpy()
    array([[1., 1.]])
    """
    return _like_flag(to_tensor(CoreTensor.ones_like(t.data)), t)


def full(shape, value, device=0):
    """A tensor of ``shape`` (a list, tuple or int) with every element ``value`` (a number); it requires no
    gradient.

    :param device: 0, the CPU (the only device; another raises RuntimeError)
    :raises TypeError: when ``value`` is not a real number

    >>> from pytarvel.tensor import tensor as T
    >>> T.full([2], 7).to_numpy()
    array([7., 7.])
    """
    return to_tensor(CoreTensor.full(shape, value, device))


def full_like(t, value):
    """``value`` (a number) over ``t``'s shape. The result is a new leaf: it requires a gradient (with a zero
    buffer) when ``t`` does, and nothing flows back to ``t``.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.full_like(QTensor([1.0, 2.0]), 7).to_numpy()
    array([7., 7.])
    """
    return _like_flag(to_tensor(CoreTensor.full_like(t.data, value)), t)


def zeros_like(t):
    """Zeros of ``t``'s shape. The result is a new leaf: it requires a gradient (with a zero buffer) when
    ``t`` does, and nothing flows back to ``t``.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.zeros_like(QTensor([[5.0, 6.0]])).to_numpy()
    array([[0., 0.]])
    """
    return _like_flag(to_tensor(CoreTensor.zeros_like(t.data)), t)


def zeros(shape, device=0):
    """A tensor of zeros of ``shape`` (a list, tuple or int); it requires no gradient.

    :param device: 0, the CPU (the only device; another raises RuntimeError)
    :raises ValueError: for a negative axis length

    >>> from pytarvel.tensor import tensor as T
    >>> T.zeros([3]).to_numpy()
    array([0., 0., 0.])
    """
    return to_tensor(CoreTensor.zeros(shape, device))


def floor(t):
    """The largest integer not above each element. No gradient: the result requires none, whatever ``t`` does.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.floor(QTensor([-1.5, 1.5, 2.0])).to_numpy()
    array([-2.,  1.,  2.])
    """
    return to_tensor(CoreTensor.floor(t.data))


def ceil(t):
    """The smallest integer not below each element. No gradient: the result requires none, whatever ``t`` does.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.ceil(QTensor([-1.5, 1.5, 2.0])).to_numpy()
    array([-1.,  2.,  2.])
    """
    return to_tensor(CoreTensor.ceil(t.data))


def arange(start, end, step=1, device=0, requires_grad=False):
    """Values from ``start`` up to, not including, ``end`` in steps of ``step`` (negative steps count down), as
    a 1-D tensor; empty when the range is. A new leaf: ``requires_grad=True`` gives it a zero gradient buffer.

    :param device: 0, the CPU (the only device)
    :raises ValueError: when ``step`` is 0

    >>> from pytarvel.tensor import tensor as T
    >>> T.arange(0, 5).to_numpy()
    array([0., 1., 2., 3., 4.])
    >>> T.arange(0, 1, 0.25).to_numpy()
    array([0.  , 0.25, 0.5 , 0.75])
    """
    return _arg_flag(to_tensor(CoreTensor.arange(start, end, step, device)), requires_grad)


def linspace(start, end, nums, device=0, requires_grad=False):
    """``nums`` evenly spaced values from ``start`` to ``end``, both included, as a 1-D tensor. A new leaf:
    ``requires_grad=True`` gives it a zero gradient buffer.

    :param device: 0, the CPU (the only device)

    >>> from pytarvel.tensor import tensor as T
    >>> T.linspace(0, 1, 5).to_numpy()
    array([0.  , 0.25, 0.5 , 0.75, 1.  ])
    """
    return _arg_flag(to_tensor(CoreTensor.linspace(start, end, nums, device)), requires_grad)


def logspace(start, end, nums, base, device=0, requires_grad=False):
    """``base`` to the powers of ``linspace(start, end, nums)``: ``nums`` values from ``base**start`` to
    ``base**end``, both included. A new leaf: ``requires_grad=True`` gives it a zero gradient buffer.

    :param device: 0, the CPU (the only device)

    >>> from pytarvel.tensor import tensor as T
    >>> T.logspace(0, 2, 3, 10).to_numpy()
    array([  1.,  10., 100.])
    """
    return _arg_flag(to_tensor(CoreTensor.logspace(start, end, nums, base, device)), requires_grad)


def eye(size, offset=0, device=0, requires_grad=False):
    """The [size, size] matrix with ones on diagonal ``offset`` (0 the main one, positive above it, negative
    below) and zeros elsewhere. A new leaf: ``requires_grad=True`` gives it a zero gradient buffer.

    :param size: an int (a float raises TypeError)
    :param device: 0, the CPU (the only device)

    >>> from pytarvel.tensor import tensor as T
    >>> T.eye(3, 1).to_numpy()
    array([[0., 1., 0.],
           [0., 0., 1.],
           [0., 0., 0.]])
    """
    return _arg_flag(to_tensor(CoreTensor.eye(size, offset, device)), requires_grad)


def diag(t, k=0, requires_grad=False):
    """A diagonal matrix: a 1-D ``t`` of n values is put on diagonal ``k`` of an [n + |k|, n + |k|] matrix of
    zeros; of a 2-D ``t``, diagonal ``k`` is kept in place and the rest set to zero (a matrix, not numpy's vector).

    The result is a new leaf (``requires_grad`` sets its flag): no gradient flows back to ``t``.

    :raises ValueError: when ``t`` has neither 1 nor 2 axes

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.diag(QTensor([1.0, 2.0])).to_numpy()
    array([[1., 0.],
           [0., 2.]])
    >>> T.diag(QTensor([[1.0, 2.0], [3.0, 4.0]]), 1).to_numpy()
    array([[0., 2.],
           [0., 0.]])
    """
    return _arg_flag(to_tensor(CoreTensor.diag(t.data, k)), requires_grad)


def randu(shape, device=0, requires_grad=False):
    """Values uniform in [0, 1) of ``shape``, from the core's generator (``pytarvel._core.tarvel.manual_seed``
    seeds it). A new leaf: ``requires_grad=True`` gives it a zero gradient buffer.

    :param device: 0, the CPU (the only device)

    >>> from pytarvel.tensor import tensor as T
    >>> x = T.randu([2, 3])
    >>> x.shape, bool(((x.to_numpy() >= 0) & (x.to_numpy() < 1)).all())
    ([2, 3], True)
    """
    return _arg_flag(to_tensor(CoreTensor.randu(shape, device)), requires_grad)


def randn(shape, device=0, requires_grad=False):
    """Standard normal values of ``shape``, from the core's generator (``pytarvel._core.tarvel.manual_seed``
    seeds it). A new leaf: ``requires_grad=True`` gives it a zero gradient buffer.

    :param device: 0, the CPU (the only device)

    >>> from pytarvel.tensor import tensor as T
    >>> T.randn([2, 3]).shape
    [2, 3]
    """
    return _arg_flag(to_tensor(CoreTensor.randn(shape, device)), requires_grad)


def sort(t, axis, descending=False, stable=True):
    """The values of ``t`` sorted along ``axis`` (required; negative counts from the end), ascending unless
    ``descending``; ``stable`` keeps equal values in their order. No gradient: the result requires none.

    :raises IndexError: when ``axis`` is out of range

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.sort(QTensor([[3.0, 1.0, 2.0], [0.0, 5.0, 4.0]]), 1).to_numpy()
    array([[1., 2., 3.],
           [0., 4., 5.]])
    """
    return to_tensor(CoreTensor.sort(t.data, axis, descending, stable))


def argsort(t, axis, descending=False, stable=True):
    """The indices that sort ``t`` along ``axis``, as ``sort`` orders it (a float64 tensor of whole numbers; no
    gradient). With ``stable`` (the default) equal values keep their order, descending too.

    :raises IndexError: when ``axis`` is out of range

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.argsort(QTensor([3.0, 1.0, 2.0]), 0).to_numpy()
    array([1., 2., 0.])
    """
    return to_tensor(CoreTensor.argsort(t.data, axis, descending, stable))


# ---------------------------------------------------------------------------
# predicates, logical operations, comparisons: boolean-marked, never in the graph
# ---------------------------------------------------------------------------

def _bool_result(core):
    rlt = to_tensor(core)
    rlt._set_boolflag(True)
    return rlt


def nonzero(t):
    """The indices of the non-zero elements of ``t``: an [n, ndim] tensor whose row k holds the indices of the
    k-th non-zero element in row-major order (float64 whole numbers), [0, ndim] when there is none.

    Never in the graph. The result is marked boolean, so indexing with it reads it as a mask: take its values
    (``to_numpy().astype(int)``) to index.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.nonzero(QTensor([[0.0, 1.0], [2.0, 0.0]])).to_numpy()
    array([[0., 1.],
           [1., 0.]])
    """
    return _bool_result(CoreTensor.nonzero(t.data))


def isfinite(t):
    """1 where ``t`` is neither infinite nor NaN, else 0, elementwise.

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> import numpy as np
    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.isfinite(QTensor([1.0, np.inf, np.nan, -np.inf])).to_numpy()
    array([1., 0., 0., 0.])
    """
    return _bool_result(CoreTensor.isfinite(t.data))


def isinf(t):
    """1 where ``t`` is +inf or -inf, else 0, elementwise.

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> import numpy as np
    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.isinf(QTensor([1.0, np.inf, np.nan, -np.inf])).to_numpy()
    array([0., 1., 0., 1.])
    """
    return _bool_result(CoreTensor.isinf(t.data))


def isnan(t):
    """1 where ``t`` is NaN, else 0, elementwise.

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> import numpy as np
    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.isnan(QTensor([1.0, np.inf, np.nan, -np.inf])).to_numpy()
    array([0., 0., 1., 0.])
    """
    return _bool_result(CoreTensor.isnan(t.data))


def isneginf(t):
    """1 where ``t`` is -inf, else 0, elementwise.

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> import numpy as np
    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.isneginf(QTensor([1.0, np.inf, np.nan, -np.inf])).to_numpy()
    array([0., 0., 0., 1.])
    """
    return _bool_result(CoreTensor.isneginf(t.data))


def isposinf(t):
    """1 where ``t`` is +inf, else 0, elementwise.

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> import numpy as np
    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.isposinf(QTensor([1.0, np.inf, np.nan, -np.inf])).to_numpy()
    array([0., 1., 0., 0.])
    """
    return _bool_result(CoreTensor.isposinf(t.data))


def logical_and(t1, t2):
    """1 where both ``t1`` and ``t2`` are true, else 0, elementwise.

    An element counts as true when it is non-zero (NaN included).

    :param t1, t2: QTensors, broadcast against each other (a number raises AttributeError)
    :raises ValueError: when the shapes cannot be broadcast

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.logical_and(QTensor([0.0, 1.0, 2.0, 0.0]), QTensor([0.0, 0.0, 3.0, -1.0])).to_numpy()
    array([0., 0., 1., 0.])
    """
    return _bool_result(CoreTensor.logical_and(t1.data, t2.data))


def logical_or(t1, t2):
    """1 where ``t1`` or ``t2`` is true, else 0, elementwise.

    An element counts as true when it is non-zero (NaN included).

    :param t1, t2: QTensors, broadcast against each other (a number raises AttributeError)
    :raises ValueError: when the shapes cannot be broadcast

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.logical_or(QTensor([0.0, 1.0, 2.0, 0.0]), QTensor([0.0, 0.0, 3.0, -1.0])).to_numpy()
    array([0., 1., 1., 1.])
    """
    return _bool_result(CoreTensor.logical_or(t1.data, t2.data))


def logical_not(t):
    """1 where ``t`` is 0, else 0, elementwise (NaN counts as true, so gives 0).

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.logical_not(QTensor([0.0, 1.0, 2.0])).to_numpy()
    array([1., 0., 0.])
    """
    return _bool_result(CoreTensor.logical_not(t.data))


def logical_xor(t1, t2):
    """1 where exactly one of ``t1`` and ``t2`` is true, else 0, elementwise.

    An element counts as true when it is non-zero (NaN included).

    :param t1, t2: QTensors, broadcast against each other (a number raises AttributeError)
    :raises ValueError: when the shapes cannot be broadcast

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.logical_xor(QTensor([0.0, 1.0, 2.0, 0.0]), QTensor([0.0, 0.0, 3.0, -1.0])).to_numpy()
    array([0., 1., 0., 1.])
    """
    return _bool_result(CoreTensor.logical_xor(t1.data, t2.data))


def greater(t1, t2):
    """1 where ``t1 > t2``, else 0, elementwise (NaN compares false).

    :param t1, t2: QTensors, broadcast against each other (a number raises AttributeError: the operator
        form ``t1 > 2`` takes one)
    :raises ValueError: when the shapes cannot be broadcast

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.greater(QTensor([1.0, 2.0, 3.0]), QTensor([2.0, 2.0, 2.0])).to_numpy()
    array([0., 0., 1.])
    """
    return _bool_result(CoreTensor.greater(t1.data, t2.data))


def greater_equal(t1, t2):
    """1 where ``t1 >= t2``, else 0, elementwise (NaN compares false).

    :param t1, t2: QTensors, broadcast against each other (a number raises AttributeError: the operator
        form ``t1 >= 2`` takes one)
    :raises ValueError: when the shapes cannot be broadcast

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.greater_equal(QTensor([1.0, 2.0, 3.0]), QTensor([2.0, 2.0, 2.0])).to_numpy()
    array([0., 1., 1.])
    """
    return _bool_result(CoreTensor.greater_equal(t1.data, t2.data))


def less(t1, t2):
    """1 where ``t1 < t2``, else 0, elementwise (NaN compares false).

    :param t1, t2: QTensors, broadcast against each other (a number raises AttributeError: the operator
        form ``t1 < 2`` takes one)
    :raises ValueError: when the shapes cannot be broadcast

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.less(QTensor([1.0, 2.0, 3.0]), QTensor([2.0, 2.0, 2.0])).to_numpy()
    array([1., 0., 0.])
    """
    return _bool_result(CoreTensor.less(t1.data, t2.data))


def less_equal(t1, t2):
    """1 where ``t1 <= t2``, else 0, elementwise (NaN compares false).

    :param t1, t2: QTensors, broadcast against each other (a number raises AttributeError: the operator
        form ``t1 <= 2`` takes one)
    :raises ValueError: when the shapes cannot be broadcast

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.less_equal(QTensor([1.0, 2.0, 3.0]), QTensor([2.0, 2.0, 2.0])).to_numpy()
    array([1., 1., 0.])
    """
    return _bool_result(CoreTensor.less_equal(t1.data, t2.data))


def equal(t1, t2):
    """1 where ``t1 == t2``, else 0, elementwise (NaN compares false).

    :param t1, t2: QTensors, broadcast against each other (a number raises AttributeError: the operator
        form ``t1 == 2`` takes one)
    :raises ValueError: when the shapes cannot be broadcast

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.equal(QTensor([1.0, 2.0, 3.0]), QTensor([2.0, 2.0, 2.0])).to_numpy()
    array([0., 1., 0.])
    """
    return _bool_result(CoreTensor.equal(t1.data, t2.data))


def not_equal(t1, t2):
    """1 where ``t1 != t2``, else 0, elementwise (NaN is unequal to everything, itself included).

    :param t1, t2: QTensors, broadcast against each other (a number raises AttributeError: the operator
        form ``t1 != 2`` takes one)
    :raises ValueError: when the shapes cannot be broadcast

    The result is a 0/1 tensor marked boolean (a mask: ``t[mask]`` selects where it is 1), never in the graph.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.not_equal(QTensor([1.0, 2.0, 3.0]), QTensor([2.0, 2.0, 2.0])).to_numpy()
    array([1., 0., 1.])
    """
    return _bool_result(CoreTensor.not_equal(t1.data, t2.data))


# ---------------------------------------------------------------------------
# sums and norms
# ---------------------------------------------------------------------------

def sums(t, axis=None, keepdims=False):
    """The sum of the elements of ``t``, over all of them or along ``axis``.

    :param axis: None (default) reduces every element to a [1] result; an int (negative counts from the end)
        reduces that axis alone (a list raises TypeError)
    :param keepdims: with an axis, keep it with length 1
    :raises IndexError: when ``axis`` is out of range

    Gradient: each element receives the gradient of the sum it went into.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> x = QTensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], requires_grad=True)
    >>> T.sums(x, 0).to_numpy()
    array([5., 7., 9.])
    >>> T.sums(x, -1, True).to_numpy()
    array([[ 6.],
           [15.]])
    >>> T.sums(x).backward()
    >>> x.grad.to_numpy()
    array([[1., 1., 1.],
           [1., 1., 1.]])
    """
    if axis is None:
        data = CoreTensor.sum(t.data)
    else:
        data = CoreTensor.sum(t.data, [axis], keepdims)
    requires_grad = t.requires_grad and not QTensor.NO_GRAD
    nodes = []
    if requires_grad:
        tdata = t.data  # only its shape is read, when the gradient runs
        if axis is None:
            df = _t._FillGrad(tdata, _one_value)
        else:
            def _get_grad(x, t_shape, axis):
                return _spread(x, t_shape, axis)[0]

            def df(x):
                return _get_grad(x, tdata.getShape(), axis)
        nodes.append(_node(t, df, "sums grad " + str(t.shape)))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes)


def frobenius_norm(t, axis=None, keepdims=False):
    """The Euclidean (Frobenius) norm sqrt(sum of squares) of ``t``, over all elements or along ``axis``.

    :param axis: None (default) reduces every element to a [1] result; an int (negative counts from the end)
        reduces that axis alone (a list raises TypeError)
    :param keepdims: with an axis, keep it with length 1
    :raises AssertionError: when ``axis`` is out of range

    Gradient: x / norm. Over all elements, a norm of 0 gives NaN gradients (with a numpy divide warning); along
    an axis, a slice of zeros gets zeros.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> x = QTensor([[3.0, 4.0], [0.0, 0.0]], requires_grad=True)
    >>> T.frobenius_norm(x).to_numpy()
    array([5.])
    >>> T.frobenius_norm(x, 1).to_numpy()
    array([5., 0.])
    """
    if axis is None:
        data = CoreTensor.l2_norm(t.data)
        requires_grad = t.requires_grad and not QTensor.NO_GRAD
        nodes = []
        if requires_grad:
            tdata = t.data

            def _get_grad(g, data, t_shape):
                grad_value = g.getdata()
                grad_of_l2_norm = CoreTensor.zeros(t_shape)
                _tarvel.copyTensor(tdata, grad_of_l2_norm)
                grad_of_l2_norm.mult_(grad_value / data)
                return grad_of_l2_norm

            nodes.append(_node(t, lambda g: _get_grad(g, data, tdata.shape),
                               saved=_reads("frobenius_norm", tdata, data)))
        return QTensor(data=data, requires_grad=requires_grad, nodes=nodes, device=t.device)

    _wrap(axis, t.ndim)  # the documented AssertionError; the core wraps the axis in the layout it reads
    out_list = CoreTensor.l2_norm(t.data, axis, keepdims)
    data = out_list[0]
    reduce_square_sum = out_list[1]
    requires_grad = t.requires_grad and not QTensor.NO_GRAD
    nodes = []
    if requires_grad:
        def _get_grad(x, reduce_square_sum, g, axis):
            return CoreTensor.l2_norm_grad(x, g, reduce_square_sum, axis)

        tdata = t.data
        nodes.append(_node(t, lambda g: _get_grad(tdata, reduce_square_sum, g, axis),
                           saved=_reads("frobenius_norm", tdata)))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes, device=data.device)


# ---------------------------------------------------------------------------
# matrix products
# ---------------------------------------------------------------------------

class MatmulRankError(RuntimeError, ValueError):
    """Operands of ranks the matrix product does not take.

    Both a RuntimeError, as the tensor library has always raised, and a ValueError, as the layers built on it
    document, so callers catching either keep working.
    """


def matmul(t1, t2):
    """The matrix product of ``t1`` and ``t2``: [n, k] by [k, m], or batches of them, [b, n, k] by [b, k, m]
    and [b, c, n, k] by [b, c, k, m]. Both operands must have the same rank (2, 3 or 4) and, beyond 2, the same
    batch sizes: nothing is broadcast (``*`` is the elementwise product).

    Gradient: g @ t2^T to ``t1`` and t1^T @ g to ``t2``.

    :raises MatmulRankError: (a RuntimeError and a ValueError) for other ranks or ranks that differ
    :raises ValueError: when the inner sizes or the batch sizes differ

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> a = QTensor([[1.0, 2.0], [3.0, 4.0]], requires_grad=True)
    >>> b = QTensor([[1.0], [1.0]], requires_grad=True)
    >>> T.matmul(a, b).to_numpy()
    array([[3.],
           [7.]])
    >>> T.sums(T.matmul(a, b)).backward()
    >>> a.grad.to_numpy()
    array([[1., 1.],
           [1., 1.]])
    >>> b.grad.to_numpy()
    array([[4.],
           [6.]])
    """
    rank = t1.ndim
    if rank in (2, 3, 4) and rank == t2.ndim:
        if rank == 2:
            return helper_function_matmul2d(t1, t2)
        if rank == 3:
            return helper_function_bmm(t1, t2)
        if rank == 4:
            return helper_function_matmul4d(t1, t2)
    raise MatmulRankError("Matmul only supports 2d matrix product or 4d batch matrix product.")


def _product_names(word, s1, s2):
    return _cached_names((word, tuple(s1), tuple(s2)),
                         lambda: (word + " t1 " + str(s1) + " grad", word + " t2 " + str(s2) + " grad"))


def _product(t1, t2, kernel, word, requires_grad):
    d1 = t1.data
    d2 = t2.data
    data = kernel(d1, d2)
    r1 = t1.requires_grad
    r2 = t2.requires_grad
    if not (r1 or r2):
        return _plain_tensor(data)
    s1 = d1.shape
    s2 = d2.shape
    names = _NAMES.get((word, tuple(s1), tuple(s2)))
    n1, n2 = names if names is not None else _product_names(word, s1, s2)
    # g @ t2^T and t1^T @ g, by the kernel of the operands' rank
    nodes = []
    if r1:
        nodes.append(_GraphNode(t1, d2._grad_of_left, n1, ("matmul", d2, d2._version)))
    if r2:
        nodes.append(_GraphNode(t2, d1._grad_of_right, n2, ("matmul", d1, d1._version)))
    if requires_grad:
        return _graph_result(data, nodes)
    return QTensor(data, False, nodes)


def _bmm_transposed(t1, t2, ta, tb):
    """Batched product op(t1) @ op(t2) of 3-D tensors, op transposing the last two axes where its flag is 1.

    The transposition is folded into the product, so no transposed copy is made (attention layers use it).
    """
    requires_grad = (t1.requires_grad or t2.requires_grad) and not QTensor.NO_GRAD
    d1, d2 = t1.data, t2.data
    data = CoreTensor.bmm(d1, d2, ta, tb)
    bmm = CoreTensor.bmm
    nodes = []
    if t1.requires_grad:
        # d op(t1) = g op(t2)^T, transposed back when t1 entered transposed
        grad1 = (lambda g: bmm(d2, g, tb, 1)) if ta else (lambda g: bmm(g, d2, 0, 1 - tb))
        nodes.append(_node(t1, grad1, "bmm t1 " + str(t1.shape) + " grad", _reads("matmul", d2)))
    if t2.requires_grad:
        # d op(t2) = op(t1)^T g, transposed back when t2 entered transposed
        grad2 = (lambda g: bmm(g, d1, 1, ta)) if tb else (lambda g: bmm(d1, g, 1 - ta, 0))
        nodes.append(_node(t2, grad2, "bmm t2 " + str(t2.shape) + " grad", _reads("matmul", d1)))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes, device=data.device)


def helper_function_matmul2d(t1, t2):
    """``matmul`` of two 2-D tensors, [n, k] by [k, m], with its gradient.

    :raises ValueError: when an operand is not 2-D or the inner sizes differ
    """
    requires_grad = (t1.requires_grad or t2.requires_grad) and not QTensor.NO_GRAD
    return _product(t1, t2, CoreTensor.mult2D, "mm", requires_grad)


def helper_function_bmm(t1, t2):
    """``matmul`` of two 3-D tensors, [b, n, k] by [b, k, m], with its gradient; None for other ranks.

    :raises ValueError: when the inner sizes or the batch sizes differ
    """
    requires_grad = (t1.requires_grad or t2.requires_grad) and not QTensor.NO_GRAD
    if t1.ndim == 3 and t2.ndim == 3:
        return _product(t1, t2, CoreTensor.bmm, "bmm", requires_grad)
    return None


def helper_function_matmul4d(t1, t2):
    """``matmul`` of two 4-D tensors, [b, c, n, k] by [b, c, k, m], with its gradient.

    :raises ValueError: when an operand is not 4-D, or the inner sizes or the batch sizes differ
    """
    requires_grad = (t1.requires_grad or t2.requires_grad) and not QTensor.NO_GRAD
    return _product(t1, t2, CoreTensor.matmul, "mm", requires_grad)


# ---------------------------------------------------------------------------
# unary elementwise functions
# ---------------------------------------------------------------------------

def _unary(t, data, df, name="", always=False, reads=None):
    """Result of a one-input elementwise function; ``always`` records the node
    from the input's own flag (also while NO_GRAD is set). ``reads`` is (function name, core tensors the
    gradient reads), recorded with their change counts."""
    if not t.requires_grad:
        return _plain_tensor(data) if data.__class__ is CoreTensor else QTensor(data, t.requires_grad)
    nodes = [_GraphNode(t, df, name, _saved_versions(*reads) if reads is not None else None)]
    if not QTensor.NO_GRAD:
        return _graph_result(data, nodes) if data.__class__ is CoreTensor else QTensor(data, True, nodes)
    return QTensor(data, False, nodes if always else [])


def reciprocal(t):
    """1 / x, elementwise; any shape.
    0 gives inf, without an error.

    Gradient: -g / x^2.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.reciprocal(QTensor([2.0, 4.0, 0.0])).to_numpy()
    array([0.5 , 0.25,  inf])
    """
    y = CoreTensor.reciprocal(t.data)
    return _unary(t, y, lambda g: g.mult(y.mult(y.neg())),
                  "reciprocal " + str(t.shape) + " grad", always=True, reads=("reciprocal", y))


def round(t):
    """Each element rounded to the nearest integer, halves to the even one (as numpy does: 0.5 gives 0, 1.5 and
    2.5 give 2). No gradient: the result requires none, whatever ``t`` does.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.round(QTensor([-1.5, 0.5, 1.5, 2.5, 2.4])).to_numpy()
    array([-2.,  0.,  2.,  2.,  2.])
    """
    return to_tensor(CoreTensor.round(t.data))


def sign(t):
    """-1, 0 or 1 by the sign of each element. No gradient: the result requires none, whatever ``t`` does.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.sign(QTensor([-2.0, 0.0, 3.0])).to_numpy()
    array([-1.,  0.,  1.])
    """
    return QTensor(data=CoreTensor.sign(t.data))


def neg(t):
    """The negative, elementwise; any shape.

    Gradient: -g.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.neg(QTensor([-2.0, 3.0])).to_numpy()
    array([ 2., -3.])
    """
    return _unary(t, t.data.neg(), lambda g: g.neg())


def _triangle(t, keep):
    # the gradient keeps the same triangle as the value
    if t.ndim < 2:
        raise ValueError("Only support a matrix (2-D tensor) or batch of matrices input")
    return _unary(t, keep(t.data), keep)


def triu(t, diagonal=0):
    """The upper triangle of ``t``: elements on and above ``diagonal`` kept, those below set to 0.

    :param t: a matrix, or a batch of them (the last two axes)
    :param diagonal: 0 (default) the main diagonal, positive above it, negative below
    :raises ValueError: when ``t`` has fewer than 2 axes

    Gradient: g on the kept elements, 0 elsewhere.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.triu(QTensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]])).to_numpy()
    array([[1., 2., 3.],
           [0., 5., 6.],
           [0., 0., 9.]])
    """
    return _triangle(t, lambda d: d.triu(diagonal))


def tril(t, diagonal=0):
    """The lower triangle of ``t``: elements on and below ``diagonal`` kept, those above set to 0.

    :param t: a matrix, or a batch of them (the last two axes)
    :param diagonal: 0 (default) the main diagonal, positive above it, negative below
    :raises ValueError: when ``t`` has fewer than 2 axes

    Gradient: g on the kept elements, 0 elsewhere.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.tril(QTensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]]), -1).to_numpy()
    array([[0., 0., 0.],
           [4., 0., 0.],
           [7., 8., 0.]])
    """
    return _triangle(t, lambda d: d.tril(diagonal))


def trace(t, k=0):
    """The sum of diagonal ``k`` of the 2-D ``t`` (0 the main one, positive above it, negative below; the
    matrix need not be square), as a Python float: no tensor, no gradient.

    :raises ValueError: when ``t`` does not have 2 axes

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.trace(QTensor([[1.0, 2.0], [3.0, 4.0]])), T.trace(QTensor([[1.0, 2.0], [3.0, 4.0]]), 1)
    (5.0, 2.0)
    """
    return CoreTensor.trace(t.data, k)


def exp(t):
    """e to the power x, elementwise; any shape.

    Gradient: g * exp(x).

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.exp(QTensor([0.0, 1.0])).to_numpy()
    array([1.        , 2.71828183])
    """
    y = t.data.exp()
    return _unary(t, y, lambda g: y.mult(g), reads=("exp", y))


def _inv_sqrt_one_minus_square(tdata):
    """1 / sqrt(1 - x^2) elementwise: the derivative of asin, minus that of acos."""
    y = tdata.mult(tdata)
    y.neg_()
    y.add_(1.0)
    y.sqrt_()
    y.reciprocal_()
    return y


def acos(t):
    """The arccosine, in [0, pi], elementwise; any shape.
    Values outside [-1, 1] give NaN, without an error.

    Gradient: -g / sqrt(1 - x^2) (-inf at -1 and 1).

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.acos(QTensor([1.0, 2.0])).to_numpy()
    array([ 0., nan])
    """
    def _grad(gdata, tdata):
        y = _inv_sqrt_one_minus_square(tdata)
        y.neg_()
        y.mult_(gdata)
        return y

    x = t.data
    return _unary(t, x.acos(), lambda g: _grad(g, x), reads=("acos", x))


def asin(t):
    """The arcsine, in [-pi/2, pi/2], elementwise; any shape.
    Values outside [-1, 1] give NaN, without an error.

    Gradient: g / sqrt(1 - x^2) (inf at -1 and 1).

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.asin(QTensor([0.0, 2.0])).to_numpy()
    array([ 0., nan])
    """
    def _grad(gdata, tdata):
        y = _inv_sqrt_one_minus_square(tdata)
        y.mult_(gdata)
        return y

    x = t.data
    return _unary(t, x.asin(), lambda g: _grad(g, x), reads=("asin", x))


def atan(t):
    """The arctangent, in (-pi/2, pi/2), elementwise; any shape.

    Gradient: g / (1 + x^2).

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.atan(QTensor([0.0])).to_numpy()
    array([0.])
    """
    def _grad(gdata, tdata):
        y = tdata.mult(tdata)
        y.add_(1.0)
        y.reciprocal_()
        y.mult_(gdata)
        return y

    x = t.data
    return _unary(t, x.atan(), lambda g: _grad(g, x), reads=("atan", x))


def tanh(t):
    """The hyperbolic tangent, elementwise; any shape.

    Gradient: g / cosh(x)^2.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.tanh(QTensor([0.0])).to_numpy()
    array([0.])
    """
    x = t.data
    return _unary(t, x.tanh(), x._tanh_grad, reads=("tanh", x))  # g / cosh(x)^2


def sinh(t):
    """The hyperbolic sine, elementwise; any shape.

    Gradient: g * cosh(x).

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.sinh(QTensor([0.0])).to_numpy()
    array([0.])
    """
    x = t.data
    return _unary(t, x.sinh(), lambda g: g.mult(x.cosh()), reads=("sinh", x))


def cosh(t):
    """The hyperbolic cosine, elementwise; any shape.

    Gradient: g * sinh(x).

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.cosh(QTensor([0.0])).to_numpy()
    array([1.])
    """
    x = t.data
    return _unary(t, x.cosh(), lambda g: g.mult(x.sinh()), reads=("cosh", x))


# ---------------------------------------------------------------------------
# elementwise extremes and clipping
# ---------------------------------------------------------------------------

def _extreme_share(x, z, y):
    # 1 where x alone holds the extreme, 1/2 where both operands tie, 0 elsewhere
    xy_equal_flag = x.equal(y).add(1.0)
    xz_equal_flag = x.equal(z)
    return xz_equal_flag.div(xy_equal_flag)


def _elementwise_extreme(t1, t2, kernel_name):
    if t1.shape != t2.shape:
        raise ValueError("t1 and t2 shape should be equal")
    d1, d2 = t1.data, t2.data
    data = getattr(CoreTensor, kernel_name)(d1, d2)
    requires_grad = (t1.requires_grad or t2.requires_grad) and not QTensor.NO_GRAD
    nodes = []
    if t1.requires_grad:
        nodes.append(_node(t1, lambda g: _t._broadcast(d1, g.mult(_extreme_share(d1, data, d2))),
                           saved=_reads(kernel_name, d1, d2, data)))
    if t2.requires_grad:
        nodes.append(_node(t2, lambda g: _t._broadcast(d2, g.mult(_extreme_share(d2, data, d1))),
                           saved=_reads(kernel_name, d1, d2, data)))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes)


def maximum(t1, t2):
    """The larger of ``t1`` and ``t2``, elementwise.

    :param t1, t2: QTensors of one shape (nothing is broadcast)
    :raises ValueError: when the shapes differ

    Gradient: g to the operand that holds the larger value; where the two are equal each gets g / 2.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> a = QTensor([1.0, 5.0, 3.0], requires_grad=True)
    >>> b = QTensor([2.0, 4.0, 3.0], requires_grad=True)
    >>> T.sums(T.maximum(a, b)).backward()
    >>> T.maximum(a, b).to_numpy(), a.grad.to_numpy()
    (array([2., 5., 3.]), array([0. , 1. , 0.5]))
    """
    return _elementwise_extreme(t1, t2, "maximum")


def minimum(t1, t2):
    """The smaller of ``t1`` and ``t2``, elementwise.

    :param t1, t2: QTensors of one shape (nothing is broadcast)
    :raises ValueError: when the shapes differ

    Gradient: g to the operand that holds the smaller value; where the two are equal each gets g / 2.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.minimum(QTensor([1.0, 5.0]), QTensor([2.0, 4.0])).to_numpy()
    array([1., 4.])
    """
    return _elementwise_extreme(t1, t2, "minimum")


def clip(t, min_val, max_val):
    """Each element of ``t`` limited to [``min_val``, ``max_val``] (both numbers; None is refused), elementwise.

    Gradient: g where the result lies strictly between the bounds, 0 where it equals one of them (clipped, or at a
    bound already).

    :raises ValueError: when ``min_val`` is above ``max_val``
    :raises TypeError: when a bound is not a real number

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> x = QTensor([-2.0, 0.5, 3.0], requires_grad=True)
    >>> y = T.clip(x, 0, 1)
    >>> y.to_numpy()
    array([0. , 0.5, 1. ])
    >>> T.sums(y).backward()
    >>> x.grad.to_numpy()
    array([0., 1., 0.])
    """
    data = t.data.clamp(min_val, max_val)
    return _unary(t, data, lambda g: g.mult(
        data.not_equal(min_val).logical_and(data.not_equal(max_val))), reads=("clip", data))


# ---------------------------------------------------------------------------
# more unary functions
# ---------------------------------------------------------------------------

def abs(t):
    """The absolute value, elementwise; any shape.

    Gradient: g * sign(x), so 0 at 0.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.abs(QTensor([-2.0, 0.0, 3.0])).to_numpy()
    array([2., 0., 3.])
    """
    x = t.data
    return _unary(t, x.abs(), lambda g: x.sign().mult(g), reads=("abs", x))


def log(t):
    """The natural logarithm, elementwise; any shape.
    0 gives -inf and negative values NaN, without an error.

    Gradient: g / x.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.log(QTensor([1.0, 0.0, -1.0])).to_numpy()
    array([  0., -inf,  nan])
    """
    x = t.data
    return _unary(t, x.log(), lambda g: g.div(x), reads=("log", x))


def sqrt(t):
    """The square root, elementwise; any shape.
    Negative values give NaN, without an error.

    Gradient: g / (2 sqrt(x)) (inf at 0).

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.sqrt(QTensor([4.0, 0.0, -1.0])).to_numpy()
    array([ 2.,  0., nan])
    """
    x = t.data
    return _unary(t, x.sqrt(), lambda g: g.mult(0.5).mult(x.pow(-0.5)), reads=("sqrt", x))


def square(t):
    """The square, elementwise; any shape.

    Gradient: 2 g x.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.square(QTensor([3.0, -1.0])).to_numpy()
    array([9., 1.])
    """
    x = t.data
    return _unary(t, x.sqr(), lambda g: g.mult(2).mult(x), "square grad", reads=("square", x))


# ---------------------------------------------------------------------------
# reshaping
# ---------------------------------------------------------------------------

def flatten(t, start=0, end=-1):
    """``t`` with axes ``start`` to ``end`` (both included; negative count from the end) merged into one, in
    row-major order; the defaults flatten everything to 1-D.

    Gradient: g reshaped back to ``t``'s shape.

    :raises IndexError: when an axis is out of range
    :raises ValueError: when ``start`` comes after ``end``

    >>> import numpy as np
    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> x = QTensor(np.ones((2, 3, 4)))
    >>> T.flatten(x).shape, T.flatten(x, 1).shape, T.flatten(x, 0, 1).shape
    ([24], [2, 12], [6, 4])
    """
    x = t.data
    return _unary(t, x.flatten(start, end), lambda g: g.reshape(x.shape))


def swapaxis(t, axis1, axis2):
    """``t`` with axes ``axis1`` and ``axis2`` exchanged (negative count from the end).

    Gradient: g with the two axes exchanged back.

    :raises IndexError: when an axis is out of range

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.swapaxis(QTensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), 0, 1).to_numpy()
    array([[1., 4.],
           [2., 5.],
           [3., 6.]])
    """
    return _unary(t, CoreTensor.swapaxis(t.data, axis1, axis2),
                  lambda g: CoreTensor.swapaxis(g, axis2, axis1),
                  "swapaxis of tensor " + str(t.shape))


def reshape(t, shape):
    """The elements of ``t`` in row-major order under ``shape`` (a list or tuple of lengths whose product is
    ``t.size``; no -1). ``QTensor.reshape`` does the same; ``reshape_`` changes ``t`` itself.

    Gradient: g reshaped back to ``t``'s shape.

    :raises ValueError: when the element counts differ or a length is negative

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.reshape(QTensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), [3, 2]).to_numpy()
    array([[1., 2.],
           [3., 4.],
           [5., 6.]])
    """
    x = t.data
    data = x.reshape(shape)
    return _unary(t, data, lambda g: g.reshape(x.getShape()),
                  str(t.data.shape) + " reshape " + str(shape))


def sin(t):
    """The sine (radians), elementwise; any shape.

    Gradient: g * cos(x).

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.sin(QTensor([0.0])).to_numpy()
    array([0.])
    """
    x = t.data
    return _unary(t, x.sin(), lambda g: g.mult(x.cos()),
                  "sin grad of tensor " + str(t.shape), reads=("sin", x))


def cos(t):
    """The cosine (radians), elementwise; any shape.

    Gradient: -g * sin(x).

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.cos(QTensor([0.0])).to_numpy()
    array([1.])
    """
    x = t.data
    return _unary(t, x.cos(), lambda g: g.neg().mult(x.sin()), reads=("cos", x))


def tan(t):
    """The tangent (radians), elementwise; any shape.

    Gradient: g / cos(x)^2.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.tan(QTensor([0.0])).to_numpy()
    array([0.])
    """
    x = t.data
    return _unary(t, x.tan(), lambda g: g.div(x.cos().pow(2)), reads=("tan", x))


# ---------------------------------------------------------------------------
# mean, median, variance, standard deviation
# ---------------------------------------------------------------------------

def mean(t, axis=None, keepdims=False):
    """The mean of the elements of ``t``, over all of them or along ``axis`` (NaN for no elements).

    :param axis: None (default) reduces every element to a [1] result; an int (negative counts from the end)
        reduces that axis alone (a list raises TypeError)
    :param keepdims: with an axis, keep it with length 1
    :raises IndexError: when ``axis`` is out of range

    Gradient: each element receives the gradient of its mean divided by the count averaged over.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> x = QTensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], requires_grad=True)
    >>> T.mean(x).to_numpy()
    array([3.5])
    >>> T.mean(x, 1, True).to_numpy()
    array([[2.],
           [5.]])
    """
    nodes = []
    if axis is None:
        data = CoreTensor.mean(t.data)
        requires_grad = t.requires_grad is True and not QTensor.NO_GRAD
        if requires_grad:
            tdata = t.data

            def _get_grad(g):
                ssize = 1
                for s in tdata.shape:
                    ssize *= s
                return float(g.getdata().flat[0] / ssize)

            nodes.append(_node(t, _t._FillGrad(tdata, _get_grad), "mean grad"))
    else:
        data = CoreTensor.mean(t.data, [axis], keepdims)
        requires_grad = t.requires_grad and not QTensor.NO_GRAD
        if requires_grad:
            def _get_grad(x, t_shape, axis):
                grad, n = _mean_match_shape(x, t_shape, axis)
                grad.div_(n)
                return grad

            tdata = t.data
            nodes.append(_node(t, lambda g: _get_grad(g, tdata.shape, axis), "mean grad"))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes)


def median(t, *kargs):
    """The median of ``t``: ``median(t)`` over all elements (a [1] result), ``median(t, [axis])`` along one axis,
    ``median(t, [axis], True)`` keeping it with length 1. An even count gives the mean of the two middle values.

    No gradient: the result requires none.

    :raises TypeError: when the axis is given as an int, not a list

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> x = QTensor([[1.0, 5.0, 3.0], [4.0, 2.0, 6.0]])
    >>> T.median(x).to_numpy()
    array([3.5])
    >>> T.median(x, [1]).to_numpy()
    array([3., 4.])
    """
    return to_tensor(CoreTensor.median(t.data, *kargs))


def _divisor(n, unbiased):
    return n - 1 if unbiased is True else n


def _std_grad_withoutaxis(g, x, data, unbiased):
    # g * (x - mean) / (sigma * (N - 1)), or with N when not unbiased
    grad_value = g.getdata()
    result_grad = x.sub(CoreTensor.mean(x)).div(data)
    result_grad.div_(_divisor(x.size, unbiased))
    result_grad.mult_(grad_value.flat[0])
    return result_grad


def _std_grad_withaxis(x, tdata, data, t_shape, axis, keepdims, unbiased):
    g, n = var_match_shape(x, t_shape, axis)
    wrap_axis = _wrap(axis, len(t_shape))
    keep_shape = list(t_shape)
    keep_shape[wrap_axis] = 1
    # the forward value in keep-dims form, whatever keepdims was
    sigma = data.reshape(keep_shape)
    deviation = tdata.sub(CoreTensor.mean(tdata, [wrap_axis], True))
    result_g = g.mult(deviation.div(sigma))
    result_g.div_(_divisor(n, unbiased))
    return result_g


def std(t, axis=None, keepdims=False, unbiased=True):
    """The standard deviation of ``t``, over all elements or along ``axis``: divided by N - 1 when ``unbiased``
    (the default, as torch; numpy's default divides by N), by N otherwise. One element gives NaN when unbiased.

    :param axis: None (default) reduces every element to a [1] result; an int (negative counts from the end)
        reduces that axis alone (a list raises TypeError)
    :param keepdims: with an axis, keep it with length 1
    :raises IndexError: when ``axis`` is out of range

    Gradient: (x - mean) / (std * (N - 1)), or N when not unbiased.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> x = QTensor([1.0, 3.0])
    >>> T.std(x).to_numpy().round(4), T.std(x, unbiased=False).to_numpy()
    (array([1.4142]), array([1.]))
    """
    requires_grad = t.requires_grad and not QTensor.NO_GRAD
    nodes = []
    tdata = t.data
    if axis is None:
        data = CoreTensor.std(tdata, unbiased)
        if requires_grad:
            nodes.append(_node(t, lambda g: _std_grad_withoutaxis(g, tdata, data, unbiased),
                               saved=_reads("std", tdata, data)))
    else:
        data = CoreTensor.std(tdata, [axis], keepdims, unbiased)
        if requires_grad:
            nodes.append(_node(t, lambda g: _std_grad_withaxis(
                g, tdata, data, tdata.shape, axis, keepdims, unbiased), saved=_reads("std", tdata, data)))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes, device=t.data.device)


def _var_grad_withaxis(x, tdata, t_shape, axis, keepdims, unbiased):
    g, n = var_match_shape(x, t_shape, axis)
    wrap_axis = _wrap(axis, len(t_shape))
    deviation = tdata.sub(CoreTensor.mean(tdata, [wrap_axis], True))
    result_g = g.mult(deviation.mult(2))
    result_g.div_(_divisor(n, unbiased))
    return result_g


def _var_grad_withoutaxis(g, x, unbiased):
    grad_value = g.getdata()
    result_grad = x.sub(CoreTensor.mean(x)).mult(2)
    result_grad.div_(_divisor(x.size, unbiased))
    result_grad.mult_(grad_value.flat[0])
    return result_grad


def var(t, axis=None, keepdims=False, unbiased=True):
    """The variance of ``t``, over all elements or along ``axis``: divided by N - 1 when ``unbiased`` (the
    default, as torch; numpy's default divides by N), by N otherwise. One element gives NaN when unbiased.

    :param axis: None (default) reduces every element to a [1] result; an int (negative counts from the end)
        reduces that axis alone (a list raises TypeError)
    :param keepdims: with an axis, keep it with length 1
    :raises IndexError: when ``axis`` is out of range

    Gradient: 2 (x - mean) / (N - 1), or N when not unbiased.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> x = QTensor([[1.0, 3.0], [2.0, 2.0]])
    >>> T.var(x, 1).to_numpy(), T.var(x, unbiased=False).to_numpy()
    (array([2., 0.]), array([0.5]))
    """
    requires_grad = t.requires_grad and not QTensor.NO_GRAD
    nodes = []
    tdata = t.data
    if axis is None:
        data = CoreTensor.var(tdata, unbiased)
        if requires_grad:
            nodes.append(_node(t, lambda g: _var_grad_withoutaxis(g, tdata, unbiased), saved=_reads("var", tdata)))
    else:
        data = CoreTensor.var(tdata, [axis], keepdims, unbiased)
        if requires_grad:
            nodes.append(_node(t, lambda g: _var_grad_withaxis(
                g, tdata, tdata.shape, axis, keepdims, unbiased), saved=_reads("var", tdata)))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes, device=t.data.device)


def var_match_shape(x, shape, axis):
    """Used by the gradients of ``var`` and ``std``: the core tensor ``x``, reduced along ``axis``, repeated
    over ``shape``; returns (the repeated core tensor, the length of that axis in ``shape``).
    """
    wrap_axis = _wrap(axis, len(shape)) if axis is not None else axis
    num_reps = shape[wrap_axis]
    return _spread(x, shape, wrap_axis)[0], num_reps


# ---------------------------------------------------------------------------
# choice, minimum and maximum
# ---------------------------------------------------------------------------

def where(condition, t1, t2):
    """``t1`` where ``condition`` is non-zero, ``t2`` elsewhere, elementwise; the three broadcast against each
    other.

    :param condition: a QTensor, such as a comparison's result (a numpy array raises TypeError)
    :param t1, t2: QTensors, numbers, lists or numpy arrays
    :raises ValueError: when ``t1`` or ``t2`` is None, or the shapes cannot be broadcast

    Gradient: g where ``condition`` holds to ``t1``, g elsewhere to ``t2``, each summed back to its own shape.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> x = QTensor([1.0, 2.0, 3.0], requires_grad=True)
    >>> y = T.where(x > 1, x, 0.0)
    >>> y.to_numpy()
    array([0., 2., 3.])
    >>> T.sums(y).backward()
    >>> x.grad.to_numpy()
    array([0., 1., 1.])
    """
    if t1 is None or t2 is None:
        raise ValueError("t1 and t2 should not be None.")
    t1 = to_tensor(t1)
    t2 = to_tensor(t2)
    cond = condition.data
    data = _tarvel.where(cond, t1.data, t2.data)
    t1g = t1.requires_grad
    t2g = t2.requires_grad
    requires_grad = (t1g or t2g) and not QTensor.NO_GRAD
    nodes = []
    # an operand smaller than the result (a number, a broadcast row) gets its gradient folded back
    d1, d2 = t1.data, t2.data
    if t1g:
        nodes.append(_node(t1, lambda g: _t._broadcast(
            d1, _tarvel.where(cond, g, CoreTensor.zeros_like(g))), saved=_reads("where", cond)))
    if t2g:
        nodes.append(_node(t2, lambda g: _t._broadcast(
            d2, _tarvel.where(cond, CoreTensor.zeros_like(g), g)), saved=_reads("where", cond)))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes)


def _reduce_extreme(t, axis, keepdims, kernel, word):
    if axis is None:
        y = kernel(t.data)
    else:
        y = kernel(t.data, [axis], keepdims)
    requires_grad = t.requires_grad and not QTensor.NO_GRAD
    nodes = []
    if requires_grad:
        x = t.data
        nodes.append(_node(t, lambda g: _min_max_grad(g, y, x, axis),
                           str(t.shape) + word, _reads(word.split()[0], x, y)))
    return QTensor(data=y, requires_grad=requires_grad, nodes=nodes)


def min(t, axis=None, keepdims=False):
    """The smallest element of ``t``, over all elements or along ``axis`` (``argmin`` of QTensor gives where).

    :param axis: None (default) over every element (a [1] result), or an int (negative counts from the end)
    :param keepdims: with an axis, keep it with length 1
    :raises IndexError: when ``axis`` is out of range

    Gradient: g goes to the smallest element; elements tied for it share it equally.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> x = QTensor([[3.0, 1.0, 3.0], [0.0, 2.0, 1.0]])
    >>> T.min(x).to_numpy(), T.min(x, 0, True).to_numpy()
    (array([0.]), array([[0., 1., 1.]]))
    """
    return _reduce_extreme(t, axis, keepdims, CoreTensor.min, " min grad")


def max(t, axis=None, keepdims=False):
    """The largest element of ``t``, over all elements or along ``axis`` (``argmax`` of QTensor gives where).

    :param axis: None (default) over every element (a [1] result), or an int (negative counts from the end)
    :param keepdims: with an axis, keep it with length 1
    :raises IndexError: when ``axis`` is out of range

    Gradient: g goes to the largest element; elements tied for it share it equally.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> x = QTensor([[3.0, 1.0, 3.0], [0.0, 2.0, 1.0]], requires_grad=True)
    >>> T.max(x, 1).to_numpy()
    array([3., 2.])
    >>> T.sums(T.max(x, 1)).backward()
    >>> x.grad.to_numpy()
    array([[0.5, 0. , 0.5],
           [0. , 1. , 0. ]])
    """
    return _reduce_extreme(t, axis, keepdims, CoreTensor.max, " max grad")


# ---------------------------------------------------------------------------
# selection by index strings
# ---------------------------------------------------------------------------

def _index_strings(index, int_values):
    """Index entries as the core's index strings; ``int_values`` writes the values of
    an index tensor as integers (select) instead of their own text (set_select)."""
    idx_string_for_select = []
    for entry in index:
        if entry.__class__ is str:  # what indexing by ints and slices hands over
            idx_string_for_select.append(entry)
        elif isinstance(entry, QTensor):
            text = ""
            for v in entry.to_numpy().flatten():
                text += (str(int(v)) if int_values else str(v)) + ","
            idx_string_for_select.append(text)
        elif isinstance(entry, (int, np.integer)):
            idx_string_for_select.append(str(int(entry)) if isinstance(entry, np.integer)
                                         else str(entry))
        elif isinstance(entry, str):
            idx_string_for_select.append(entry)
        else:
            # skipping an entry would silently apply the next ones to the wrong axes
            raise TypeError("index entries must be int, str or QTensor, got "
                            + type(entry).__name__)
    return idx_string_for_select


def set_select(t, index, set_tensor):
    """Write ``set_tensor`` into the part of ``t`` that ``index`` names (as for ``select``), in place; returns None.

    ``set_tensor`` is a QTensor of the region's shape, or of its element count, or one that broadcasts to it (a
    number raises AttributeError: wrap it, ``QTensor([7.0])``).

    Gradient: the written region's gradient goes to ``set_tensor`` (summed over broadcast axes), none of it to what
    ``t`` held there; afterwards ``t`` requires a gradient when it or ``set_tensor`` does. A use of ``t`` made
    before the write keeps the gradient of ``t`` as it was then (the README's "Writes into a tensor of the graph"
    says when the backward pass refuses instead). While ``QTensor.NO_GRAD`` is set the write changes the values
    only and records nothing.

    :param index: a list of entries, one per leading axis (the rest are taken whole): an index string (``"1"``,
        ``"-1"``, ``"0:2"``, ``"::2"``, ``":"``), an int, or a QTensor of indices
    :raises IndexError: when a position is out of range, or there are more entries than axes
    :raises TypeError: for an entry of another type (a float, a slice object)
    :raises ValueError: when ``set_tensor`` fits the region in neither way
    :raises RuntimeError: when ``t`` is a leaf that requires a gradient (a parameter) and gradients are
        recorded, with nothing changed: write into it under ``QTensor.NO_GRAD = True``

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> t = QTensor([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]])
    >>> T.set_select(t, ["0", ":"], QTensor([7.0, 8.0, 9.0]))
    >>> T.set_select(t, [":", "1"], QTensor([5.0]))
    >>> t.to_numpy()
    array([[7., 5., 9.],
           [0., 5., 0.]])
    """
    _write_selection(t, index, set_tensor, "set_select")


def _write_selection(t, index, set_tensor, op):
    """``set_select`` as the write `op` (set_select, or ``t[key] = value`` for a basic key) names itself."""
    idx_string_for_select = _index_strings(index, int_values=False)
    value = set_tensor.data
    value_shape = value.shape

    # the written region no longer depends on the tensor's earlier parents
    def zero_region(g):
        g = g.clone()
        g.set_select(idx_string_for_select, 0.0)
        return g

    def value_grad(g):  # g has the written tensor's shape at the write, which the kernel reads
        # the region, summed over the axes the value was broadcast along
        return CoreTensor.set_select_bp(g, idx_string_for_select, g, value_shape)
    _t._inplace.write(t, op, lambda: t.data.set_select(idx_string_for_select, value),
                     zero_region, set_tensor, value_grad,
                     lambda: "set select grad input: %sset select index %s" % (t.shape, idx_string_for_select))


def select(t, index):
    """The part of ``t`` that ``index`` names, numpy-style (``t[...]`` builds on it): an int or one-position
    string drops its axis, a range keeps it, a QTensor of indices picks those positions.

    :param index: a list of entries, one per leading axis (the rest are taken whole): an index string (``"1"``,
        ``"-1"``, ``"0:2"``, ``"::2"``, ``":"``), an int, or a QTensor of indices
    :raises IndexError: when a position is out of range, or there are more entries than axes
    :raises TypeError: for an entry of another type (a float, a slice object)

    Gradient: g placed back at the selected positions, 0 elsewhere.

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> x = QTensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    >>> T.select(x, [":", "1"]).to_numpy()
    array([2., 5.])
    >>> T.select(x, [":", "0:2"]).to_numpy()
    array([[1., 2.],
           [4., 5.]])
    >>> T.select(x, [1, QTensor([2.0, 0.0])]).to_numpy()
    array([6., 4.])
    """
    strings = _index_strings(index, int_values=True)
    x = t.data
    data = x.select(strings)
    if not t.requires_grad:
        return _plain_tensor(data)  # and no node, so no name to make
    return _unary(t, data, lambda g: CoreTensor.select_bp(x, strings, g),
                  "select grad input: " + str(t.shape) + "select index " + str(strings))


# ---------------------------------------------------------------------------
# joining
# ---------------------------------------------------------------------------

def concatenate(args, axis=1):
    """Join tensors along the existing axis ``axis``; the gradient flows back to each part.

    :param args: a list of QTensors whose shapes agree except along ``axis``
    :param axis: the axis to join along, default 1 (columns side by side), not numpy's 0; batches of rows
        join along 0: ``concatenate([first, last], axis=0)`` of [n, 3] and [0, 3] results is [n, 3]
    :return: a new ``QTensor``
    :raises ValueError: when the shapes differ outside ``axis``
    """
    nodes = []
    p = 0
    start_idx = 0
    flag = False
    alist = [a.data for a in args]
    data = _tarvel.concat(alist, axis)

    def _get_grad(x, part, start_idx):
        index_str_list = [":"] * len(x.shape)
        index_str_list[axis] = str(start_idx) + ":" + str(start_idx + part.shape[axis])
        return x.select(index_str_list)

    for i in range(len(args)):
        if args[i].requires_grad is True:
            nodes.append(_node(args[i],
                               lambda x, part=alist[p], start_idx=start_idx: _get_grad(x, part, start_idx),
                               str(i) + " " + str(args[i].shape) + " concat grad "))
            flag = True
        start_idx = start_idx + args[i].data.shape[axis]
        p = p + 1
    requires_grad = flag and not QTensor.NO_GRAD
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes)


def stack(QTensors, axis):
    """Join tensors of one shape along a new axis ``axis``; the gradient flows back to each part.

    :param QTensors: a list of QTensors of the same shape
    :param axis: where the new axis goes (no default): ``stack([a, b], 0)`` of two [3] tensors is [2, 3],
        ``stack([a, b], 1)`` is [3, 2]
    :return: a new ``QTensor``
    :raises ValueError: when the shapes differ
    """
    _check_list_arg(QTensors, "stack", "QTensors")
    coretensor = [q.data for q in QTensors]
    data = _tarvel.stack(coretensor, axis)
    nodes = []
    start_idx = 0
    p = 0
    flag = False

    def _get_grad(x, start_idx):
        index_str_list = [":"] * len(x.shape)
        index_str_list[axis] = str(start_idx) + ":" + str(start_idx + 1)
        grad = x.select(index_str_list)
        grad.squeeze_(axis)
        return grad

    for i in range(len(QTensors)):
        if QTensors[i].requires_grad:
            nodes.append(_node(QTensors[i],
                               lambda x, start_idx=start_idx: _get_grad(x, start_idx),
                               "stack grad " + str(i) + "tensor" + str(QTensors[i].shape)))
            flag = True
        start_idx = start_idx + 1
        p = p + 1
    requires_grad = flag and not QTensor.NO_GRAD
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes)


# ---------------------------------------------------------------------------
# axis permutation, tiling, broadcasting
# ---------------------------------------------------------------------------

def permute(t, dim):
    """``t`` with its axes permuted by the list ``dim``: entry k names the axis of ``t`` that becomes axis k,
    as in ``transpose``.

    Gradient: g permuted back.

    :raises TypeError: when ``dim`` is not a list (a tuple too)
    :raises ValueError: when ``dim`` repeats an axis

    >>> import numpy as np
    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.permute(QTensor(np.zeros((2, 3, 4))), [2, 0, 1]).shape
    [4, 2, 3]
    """
    _check_list_arg(dim, "permute", "dim")
    return _t.transpose(t, dim)


def tile(t, reps):
    """``t`` repeated ``reps[k]`` times along axis k, as numpy's ``tile``: a shorter ``reps`` repeats the last
    axes, a longer one adds leading axes.

    Gradient: the sum of g over the copies.

    :param reps: a list of counts (a tuple raises TypeError)

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.tile(QTensor([[1.0, 2.0]]), [2, 2]).to_numpy()
    array([[1., 2., 1., 2.],
           [1., 2., 1., 2.]])
    """
    _check_list_arg(reps, "tile", "reps")
    tdata = t.data
    data = _tarvel.tile(tdata, reps)

    def _get_grad(x):
        return _tarvel.TileGrad(x, tdata.shape, reps)

    return _unary(t, data, _get_grad, "tile grad dim = " + str(t.shape), always=True)


def squeeze(t, axis=-1):
    """``t`` without axis ``axis`` (default -1, the last), which must have length 1.

    Gradient: g reshaped back to ``t``'s shape.

    :raises ValueError: when that axis has another length
    :raises IndexError: when ``axis`` is out of range

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.squeeze(QTensor([[1.0], [2.0]])).shape, T.squeeze(QTensor([[1.0, 2.0]]), 0).shape
    ([2], [2])
    """
    def _grad(tdata, gdata):
        return gdata.reshape(tdata.shape)

    tdata = t.data
    return _unary(t, tdata.squeeze(axis), lambda g: _grad(tdata, g),
                  "squeeze grad of tensor " + str(t.shape), always=True)


def unsqueeze(t, axis=0):
    """``t`` with a new axis of length 1 at position ``axis`` (default 0; -1 appends it).

    Gradient: g without that axis.

    :raises IndexError: when ``axis`` is out of range

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.unsqueeze(QTensor([1.0, 2.0])).shape, T.unsqueeze(QTensor([1.0, 2.0]), -1).shape
    ([1, 2], [2, 1])
    """
    return _unary(t, t.data.unsqueeze(axis), lambda g: g.squeeze(axis),
                  "unsqueeze grad tensor of " + str(t.shape), always=True)


def broadcast_to(t, ref):
    """``t`` broadcast, numpy's way, against the shape of the tensor ``ref`` (only its shape is read): the
    result has the broadcast shape of the two.

    Gradient: g summed back over the broadcast axes, to ``t``; ``ref`` gets none.

    :raises ValueError: when the shapes cannot be broadcast

    >>> import numpy as np
    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.broadcast_to(QTensor([1.0, 2.0]), QTensor(np.zeros((3, 2)))).to_numpy()
    array([[1., 2.],
           [1., 2.],
           [1., 2.]])
    """
    t1data = t.data
    t2data = ref.data
    result1 = CoreTensor.broadcast_to(t1data, t2data)
    nodes1 = []
    if t.requires_grad:
        # only the shape of the first argument is read
        nodes1.append(_node(t, lambda x: _t._broadcast(t1data, x),
                            "A grad " + str(t.shape) + " broadcast_to " + str(ref.shape)))
    return QTensor(data=result1, requires_grad=t.requires_grad, nodes=nodes1)


# ---------------------------------------------------------------------------
# masking, top-k, cumulative sums, flipping, log-softmax
# ---------------------------------------------------------------------------

def masked_fill(t, mask, value):
    """``t`` with ``value`` (a number) wherever ``mask`` (a QTensor of 0/1, such as ``t > 2``) is non-zero; ``t``
    and ``mask`` broadcast against each other.

    Gradient: g where the mask is 0, 0 where ``value`` was put, summed back to ``t``'s shape.

    :raises ValueError: when the shapes cannot be broadcast
    :raises TypeError: when ``mask`` is a numpy array, not a QTensor

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> x = QTensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    >>> T.masked_fill(x, x > 4, 0).to_numpy()
    array([[1., 2., 3.],
           [4., 0., 0.]])
    >>> T.masked_fill(x, QTensor([1.0, 0.0, 0.0]), -1).to_numpy()
    array([[-1.,  2.,  3.],
           [-1.,  5.,  6.]])
    """
    t_broaccast = broadcast_to(t, mask)
    mask_broaccast = broadcast_to(mask, t)
    result = _tarvel.mask_fill_broadcast(t_broaccast.data, mask_broaccast.data, value)
    nodes = []
    if t.requires_grad:
        t_core, mask_core = t_broaccast.data, mask_broaccast.data
        nodes.append(_node(
            t_broaccast,
            lambda g: _tarvel.mask_fill_broadcast_back(g, t_core, mask_core),
            "t1 grad " + str(t_broaccast.shape) + " mask_fill " + str(mask_broaccast.shape)))
    return QTensor(data=result, requires_grad=t.requires_grad, nodes=nodes)


def argtopK(t, k, axis=-1, if_descent=True):
    """The indices of the ``k`` largest elements along ``axis`` (default -1), largest first; with
    ``if_descent=False`` of the ``k`` smallest, smallest first. Float64 whole numbers; no gradient. Ties keep their
    order.

    :raises ValueError: when ``k`` exceeds the axis length

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.argtopK(QTensor([[1.0, 5.0, 3.0], [4.0, 2.0, 6.0]]), 2).to_numpy()
    array([[1., 2.],
           [2., 0.]])
    """
    data = _tarvel.argtopK(t.data, k, axis, if_descent)
    return QTensor(data=data)


def topK(t, k, axis=-1, if_descent=True):
    """The ``k`` largest elements along ``axis`` (default -1), largest first; with ``if_descent=False`` the
    ``k`` smallest, smallest first (``argtopK`` gives where they were).

    Gradient: g back to the positions the values came from, 0 elsewhere.

    :raises ValueError: when ``k`` exceeds the axis length

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.topK(QTensor([[1.0, 5.0, 3.0], [4.0, 2.0, 6.0]]), 2).to_numpy()
    array([[5., 3.],
           [6., 4.]])
    """
    data = _tarvel.topK(t.data, k, axis, if_descent)
    nodes = []
    if t.requires_grad:
        x = t.data
        nodes.append(_node(t, lambda g: _tarvel.topKgrad(x, g, k, axis, if_descent),
                           "t1 grad " + str(data.shape) + " topK " + str(data.shape), _reads("topK", x)))
    return QTensor(data=data, requires_grad=t.requires_grad, nodes=nodes)


def cumsum(t, axis=-1):
    """The running sums of ``t`` along ``axis`` (default -1): element i is the sum of elements 0 to i.

    Gradient: the reversed running sums of g (each element receives the gradient of every sum it is in).

    :raises IndexError: when ``axis`` is out of range

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> x = QTensor([1.0, 2.0, 3.0], requires_grad=True)
    >>> T.cumsum(x).to_numpy()
    array([1., 3., 6.])
    >>> T.sums(T.cumsum(x)).backward()
    >>> x.grad.to_numpy()
    array([3., 2., 1.])
    """
    data = _tarvel.cumsum(t.data, axis)
    nodes = []
    if t.requires_grad:
        nodes.append(_node(t, lambda g: _tarvel.cumsumgrad(g, axis),
                           "input grad " + str(data.shape) + " cumsumgrad " + str(data.shape)))
    return QTensor(data=data, requires_grad=t.requires_grad, nodes=nodes)


def flip(t, flip_dims):
    """``t`` with the order of elements reversed along each axis of the list ``flip_dims`` (negative count from
    the end).

    Gradient: g flipped back.

    :raises AssertionError: when an axis is out of range
    :raises TypeError: when ``flip_dims`` is an int, not a list

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.flip(QTensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), [1]).to_numpy()
    array([[3., 2., 1.],
           [6., 5., 4.]])
    """
    for f in flip_dims:
        _wrap(f, t.ndim)
    data = CoreTensor.flip(t.data, flip_dims)
    nodes = []
    if t.requires_grad:
        nodes.append(_node(t, lambda g: CoreTensor.flip(g, flip_dims),
                           "input grad " + str(data.shape) + " flip grad " + str(data.shape)))
    return QTensor(data=data, requires_grad=t.requires_grad, nodes=nodes, device=data.device)


def log_softmax(t, axis):
    """log(softmax(t)) along ``axis`` (required): x - log(sum(exp(x))) over that axis, computed without
    overflow for large scores.

    Gradient: g - softmax(t) * (the sum of g along the axis).

    :raises AssertionError: when ``axis`` is out of range

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> T.log_softmax(QTensor([[1.0, 2.0, 3.0]]), 1).to_numpy().round(4)
    array([[-2.4076, -1.4076, -0.4076]])
    """
    _wrap(axis, t.ndim)  # the documented AssertionError; the core wraps the axis in the layout it reads
    data = _tarvel.log_softmax(t.data, axis)
    nodes = []
    requires_grad = t.requires_grad and not QTensor.NO_GRAD
    if t.requires_grad:
        def df(x, out=data):
            return _tarvel.log_softmax_grad(x, out, axis)

        nodes.append(_node(t, df, "log_softmax grad tensor of " + str(t.shape), _reads("log_softmax", data)))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes, device=data.device)


# ---------------------------------------------------------------------------
# splitting
# ---------------------------------------------------------------------------

class SplitBackward(object):
    """Helper class for split calculations"""

    def __init__(self, index, split_section, t, axis):
        self.index = index
        self.split_section = split_section
        self.t = t.data  # only its shape is read: the split tensor itself is not held
        self.axis = axis
        self.string_s = [":"] * len(self.t.shape)

    def _place(self, g, start_index, end_index):
        grads = CoreTensor.zeros_like(self.t)
        self.string_s[self.axis] = "{}:{}".format(start_index, end_index)
        grads.set_select(self.string_s, g)
        return grads

    def _get_split_grad(self, g):
        start_index = 0
        for j in range(self.index):
            start_index += self.split_section[j]
        return self._place(g, start_index, start_index + self.split_section[self.index])

    def _get_chunk_grad(self, g):
        # pieces follow the array_split rule: the first L mod n pieces are one longer
        length = self.t.shape[self.axis]
        base, extra = divmod(length, self.split_section)
        start_index = base * self.index + builtins.min(self.index, extra)
        piece = base + (1 if self.index < extra else 0)
        return self._place(g, start_index, start_index + piece)


def split(t, split_section, axis=0):
    """``t`` cut along ``axis`` (default 0) into consecutive pieces of the lengths in the list
    ``split_section``; returns a list of tensors.

    Gradient: each piece's gradient goes back to its place in ``t``.

    :raises TypeError: when ``split_section`` is not a list (an int too: ``chunk`` takes a count)
    :raises ValueError: when the lengths do not add up to the axis length

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> [p.to_numpy() for p in T.split(QTensor([1.0, 2.0, 3.0, 4.0, 5.0]), [2, 3])]
    [array([1., 2.]), array([3., 4., 5.])]
    """
    _check_list_arg(split_section, "split", "split_section")
    data = CoreTensor.split(t.data, split_section, axis)
    requires_grad = t.requires_grad and not QTensor.NO_GRAD
    if t.requires_grad:
        return [QTensor(data[i], requires_grad=requires_grad,
                        nodes=[QTensor.GraphNode(
                            tensor=t, df=SplitBackward(i, split_section, t, axis)._get_split_grad)])
                for i in range(len(data))]
    return [QTensor(data[i], requires_grad=requires_grad, nodes=[]) for i in range(len(data))]


def chunk(t, chunks, axis=0):
    """``t`` cut along ``axis`` (default 0) into ``chunks`` pieces as even as possible, as numpy's
    ``array_split``: the first (length mod chunks) pieces are one longer, and pieces beyond the length are empty.

    Gradient: each piece's gradient goes back to its place in ``t``.

    :raises ValueError: when ``chunks`` is below 1

    >>> from pytarvel.tensor import QTensor, tensor as T
    >>> [p.to_numpy() for p in T.chunk(QTensor([1.0, 2.0, 3.0, 4.0, 5.0]), 3)]
    [array([1., 2.]), array([3., 4.]), array([5.])]
    """
    data = CoreTensor.chunk(t.data, chunks, axis)
    requires_grad = t.requires_grad and not QTensor.NO_GRAD
    if t.requires_grad:
        return [QTensor(data=data[i], requires_grad=requires_grad,
                        nodes=[QTensor.GraphNode(
                            tensor=t, df=SplitBackward(i, chunks, t, axis)._get_chunk_grad)])
                for i in range(len(data))]
    return [QTensor(data[i], requires_grad=requires_grad, nodes=[]) for i in range(len(data))]


# ---------------------------------------------------------------------------
# reduction gradient helpers
# ---------------------------------------------------------------------------

def _mean_match_shape(x, shape, axis):
    wrap_axis = _wrap(axis, len(shape)) if axis is not None else axis
    num_reps = shape[wrap_axis]
    broadcast_data = _spread(x, shape, wrap_axis)[0]
    return broadcast_data, num_reps


def _min_max_match_shape(x, shape, axis):
    return _spread(x, shape, axis)[0]


def _min_max_grad(x, result, inputs, axis):
    if isinstance(result, float):
        result = CoreTensor(result, inputs.device)
    shape = inputs.getShape()
    g_reshape = _min_max_match_shape(x, shape, axis)
    argmax = CoreTensor.equal(inputs, _min_max_match_shape(result, shape, axis))
    prod = g_reshape.mult(argmax)
    if axis is None:
        sum_of_repeat_max_min = CoreTensor.sum(argmax)
        return prod.div(sum_of_repeat_max_min)
    # ties along an axis share their slice's gradient, as over all elements
    counts = CoreTensor.sum(argmax, [axis], True)
    return prod.div(_min_max_match_shape(counts, shape, axis))


# internal helpers that tensor.py does not need
_PRIVATE = {"_node", "_check_list_arg", "_wrap", "_spread", "_like_flag", "_arg_flag",
            "_bool_result", "_product", "_unary", "_reads", "_triangle", "_inv_sqrt_one_minus_square",
            "_extreme_share", "_elementwise_extreme", "_divisor", "_reduce_extreme", "_index_strings",
            "_product_names"}

__all__ = [name for name, obj in list(globals().items())
           if getattr(obj, "__module__", None) == __name__ and name not in _PRIVATE]
