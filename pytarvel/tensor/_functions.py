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
    return to_tensor(CoreTensor.empty(shape, device))


def ones(shape, device=0):
    return to_tensor(CoreTensor.ones(shape, device))


def ones_like(t):
    return _like_flag(to_tensor(CoreTensor.ones_like(t.data)), t)


def full(shape, value, device=0):
    return to_tensor(CoreTensor.full(shape, value, device))


def full_like(t, value):
    return _like_flag(to_tensor(CoreTensor.full_like(t.data, value)), t)


def zeros_like(t):
    return _like_flag(to_tensor(CoreTensor.zeros_like(t.data)), t)


def zeros(shape, device=0):
    return to_tensor(CoreTensor.zeros(shape, device))


def floor(t):
    return to_tensor(CoreTensor.floor(t.data))


def ceil(t):
    return to_tensor(CoreTensor.ceil(t.data))


def arange(start, end, step=1, device=0, requires_grad=False):
    return _arg_flag(to_tensor(CoreTensor.arange(start, end, step, device)), requires_grad)


def linspace(start, end, nums, device=0, requires_grad=False):
    return _arg_flag(to_tensor(CoreTensor.linspace(start, end, nums, device)), requires_grad)


def logspace(start, end, nums, base, device=0, requires_grad=False):
    return _arg_flag(to_tensor(CoreTensor.logspace(start, end, nums, base, device)), requires_grad)


def eye(size, offset=0, device=0, requires_grad=False):
    return _arg_flag(to_tensor(CoreTensor.eye(size, offset, device)), requires_grad)


def diag(t, k=0, requires_grad=False):
    return _arg_flag(to_tensor(CoreTensor.diag(t.data, k)), requires_grad)


def randu(shape, device=0, requires_grad=False):
    return _arg_flag(to_tensor(CoreTensor.randu(shape, device)), requires_grad)


def randn(shape, device=0, requires_grad=False):
    return _arg_flag(to_tensor(CoreTensor.randn(shape, device)), requires_grad)


def sort(t, axis, descending=False, stable=True):
    return to_tensor(CoreTensor.sort(t.data, axis, descending, stable))


def argsort(t, axis, descending=False, stable=True):
    return to_tensor(CoreTensor.argsort(t.data, axis, descending, stable))


# ---------------------------------------------------------------------------
# predicates, logical operations, comparisons: boolean-marked, never in the graph
# ---------------------------------------------------------------------------

def _bool_result(core):
    rlt = to_tensor(core)
    rlt._set_boolflag(True)
    return rlt


def nonzero(t):
    return _bool_result(CoreTensor.nonzero(t.data))


def isfinite(t):
    return _bool_result(CoreTensor.isfinite(t.data))


def isinf(t):
    return _bool_result(CoreTensor.isinf(t.data))


def isnan(t):
    return _bool_result(CoreTensor.isnan(t.data))


def isneginf(t):
    return _bool_result(CoreTensor.isneginf(t.data))


def isposinf(t):
    return _bool_result(CoreTensor.isposinf(t.data))


def logical_and(t1, t2):
    return _bool_result(CoreTensor.logical_and(t1.data, t2.data))


def logical_or(t1, t2):
    return _bool_result(CoreTensor.logical_or(t1.data, t2.data))


def logical_not(t):
    return _bool_result(CoreTensor.logical_not(t.data))


def logical_xor(t1, t2):
    return _bool_result(CoreTensor.logical_xor(t1.data, t2.data))


def greater(t1, t2):
    return _bool_result(CoreTensor.greater(t1.data, t2.data))


def greater_equal(t1, t2):
    return _bool_result(CoreTensor.greater_equal(t1.data, t2.data))


def less(t1, t2):
    return _bool_result(CoreTensor.less(t1.data, t2.data))


def less_equal(t1, t2):
    return _bool_result(CoreTensor.less_equal(t1.data, t2.data))


def equal(t1, t2):
    return _bool_result(CoreTensor.equal(t1.data, t2.data))


def not_equal(t1, t2):
    return _bool_result(CoreTensor.not_equal(t1.data, t2.data))


# ---------------------------------------------------------------------------
# sums and norms
# ---------------------------------------------------------------------------

def sums(t, axis=None, keepdims=False):
    if axis is None:
        data = CoreTensor.sum(t.data)
    else:
        data = CoreTensor.sum(t.data, [axis], keepdims)
    requires_grad = t.requires_grad and not QTensor.NO_GRAD
    nodes = []
    if requires_grad:
        if axis is None:
            df = _t._FillGrad(t, _one_value)
        else:
            def _get_grad(x, t_shape, axis):
                return _spread(x, t_shape, axis)[0]

            def df(x):
                return _get_grad(x, t.data.getShape(), axis)
        nodes.append(_node(t, df, "sums grad " + str(t.shape)))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes)


def frobenius_norm(t, axis=None, keepdims=False):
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

            nodes.append(_node(t, lambda g: _get_grad(g, data, t.shape),
                               saved=_reads("frobenius_norm", tdata, data)))
        return QTensor(data=data, requires_grad=requires_grad, nodes=nodes, device=t.device)

    ndim = t.ndim
    axis = _wrap(axis, ndim)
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
    if t1.ndim == 3 and t2.ndim == 3:
        return helper_function_bmm(t1, t2)
    if t1.ndim == 4 and t2.ndim == 4:
        return helper_function_matmul4d(t1, t2)
    if t1.ndim == 2 and t2.ndim == 2:
        return helper_function_matmul2d(t1, t2)
    raise MatmulRankError("Matmul only supports 2d matrix product or 4d batch matrix product.")


def _product(t1, t2, kernel, word, requires_grad):
    d1, d2 = t1.data, t2.data
    data = kernel(d1, d2)
    nodes = []
    if t1.requires_grad:
        nodes.append(_node(t1, lambda g: kernel(g, d2, 0, 1),
                           word + " t1 " + str(t1.shape) + " grad", _reads("matmul", d2)))
    if t2.requires_grad:
        nodes.append(_node(t2, lambda g: kernel(d1, g, 1, 0),
                           word + " t2 " + str(t2.shape) + " grad", _reads("matmul", d1)))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes, device=data.device)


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
    requires_grad = (t1.requires_grad or t2.requires_grad) and not QTensor.NO_GRAD
    return _product(t1, t2, CoreTensor.mult2D, "mm", requires_grad)


def helper_function_bmm(t1, t2):
    requires_grad = (t1.requires_grad or t2.requires_grad) and not QTensor.NO_GRAD
    if t1.ndim == 3 and t2.ndim == 3:
        return _product(t1, t2, CoreTensor.bmm, "bmm", requires_grad)
    return None


def helper_function_matmul4d(t1, t2):
    requires_grad = (t1.requires_grad or t2.requires_grad) and not QTensor.NO_GRAD
    return _product(t1, t2, CoreTensor.matmul, "mm", requires_grad)


# ---------------------------------------------------------------------------
# unary elementwise functions
# ---------------------------------------------------------------------------

def _unary(t, data, df, name="", always=False, reads=None):
    """Result of a one-input elementwise function; ``always`` records the node
    from the input's own flag (also while NO_GRAD is set). ``reads`` is (function name, core tensors the
    gradient reads), recorded with their change counts."""
    requires_grad = t.requires_grad and not QTensor.NO_GRAD
    nodes = []
    if (t.requires_grad if always else requires_grad):
        nodes.append(_node(t, df, name, _reads(*reads) if reads is not None else None))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes)


def reciprocal(t):
    y = CoreTensor.reciprocal(t.data)
    return _unary(t, y, lambda g: g.mult(y.mult(y.neg())),
                  "reciprocal " + str(t.shape) + " grad", always=True, reads=("reciprocal", y))


def round(t):
    return to_tensor(CoreTensor.round(t.data))


def sign(t):
    return QTensor(data=CoreTensor.sign(t.data))


def neg(t):
    return _unary(t, t.data.neg(), lambda g: g.neg())


def _triangle(t, keep):
    # the gradient keeps the same triangle as the value
    if t.ndim < 2:
        raise ValueError("Only support a matrix (2-D tensor) or batch of matrices input")
    return _unary(t, keep(t.data), keep)


def triu(t, diagonal=0):
    return _triangle(t, lambda d: d.triu(diagonal))


def tril(t, diagonal=0):
    return _triangle(t, lambda d: d.tril(diagonal))


def trace(t, k=0):
    return CoreTensor.trace(t.data, k)


def exp(t):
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
    def _grad(gdata, tdata):
        y = _inv_sqrt_one_minus_square(tdata)
        y.neg_()
        y.mult_(gdata)
        return y

    x = t.data
    return _unary(t, x.acos(), lambda g: _grad(g, x), reads=("acos", x))


def asin(t):
    def _grad(gdata, tdata):
        y = _inv_sqrt_one_minus_square(tdata)
        y.mult_(gdata)
        return y

    x = t.data
    return _unary(t, x.asin(), lambda g: _grad(g, x), reads=("asin", x))


def atan(t):
    def _grad(gdata, tdata):
        y = tdata.mult(tdata)
        y.add_(1.0)
        y.reciprocal_()
        y.mult_(gdata)
        return y

    x = t.data
    return _unary(t, x.atan(), lambda g: _grad(g, x), reads=("atan", x))


def tanh(t):
    x = t.data
    return _unary(t, x.tanh(), lambda g: g.div(x.cosh().sqr()), reads=("tanh", x))


def sinh(t):
    x = t.data
    return _unary(t, x.sinh(), lambda g: g.mult(x.cosh()), reads=("sinh", x))


def cosh(t):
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
    return _elementwise_extreme(t1, t2, "maximum")


def minimum(t1, t2):
    return _elementwise_extreme(t1, t2, "minimum")


def clip(t, min_val, max_val):
    data = t.data.clamp(min_val, max_val)
    return _unary(t, data, lambda g: g.mult(
        data.not_equal(min_val).logical_and(data.not_equal(max_val))), reads=("clip", data))


# ---------------------------------------------------------------------------
# more unary functions
# ---------------------------------------------------------------------------

def abs(t):
    x = t.data
    return _unary(t, x.abs(), lambda g: x.sign().mult(g), reads=("abs", x))


def log(t):
    x = t.data
    return _unary(t, x.log(), lambda g: g.div(x), reads=("log", x))


def sqrt(t):
    x = t.data
    return _unary(t, x.sqrt(), lambda g: g.mult(0.5).mult(x.pow(-0.5)), reads=("sqrt", x))


def square(t):
    x = t.data
    return _unary(t, x.sqr(), lambda g: g.mult(2).mult(x), "square grad", reads=("square", x))


# ---------------------------------------------------------------------------
# reshaping
# ---------------------------------------------------------------------------

def flatten(t, start=0, end=-1):
    return _unary(t, t.data.flatten(start, end), lambda g: g.reshape(t.data.shape))


def swapaxis(t, axis1, axis2):
    return _unary(t, CoreTensor.swapaxis(t.data, axis1, axis2),
                  lambda g: CoreTensor.swapaxis(g, axis2, axis1),
                  "swapaxis of tensor " + str(t.shape))


def reshape(t, shape):
    data = t.data.reshape(shape)
    return _unary(t, data, lambda g: g.reshape(t.data.getShape()),
                  str(t.data.shape) + " reshape " + str(shape))


def sin(t):
    x = t.data
    return _unary(t, x.sin(), lambda g: g.mult(x.cos()),
                  "sin grad of tensor " + str(t.shape), reads=("sin", x))


def cos(t):
    x = t.data
    return _unary(t, x.cos(), lambda g: g.neg().mult(x.sin()), reads=("cos", x))


def tan(t):
    x = t.data
    return _unary(t, x.tan(), lambda g: g.div(x.cos().pow(2)), reads=("tan", x))


# ---------------------------------------------------------------------------
# mean, median, variance, standard deviation
# ---------------------------------------------------------------------------

def mean(t, axis=None, keepdims=False):
    nodes = []
    if axis is None:
        data = CoreTensor.mean(t.data)
        requires_grad = t.requires_grad is True and not QTensor.NO_GRAD
        if requires_grad:
            def _get_grad(g):
                ssize = 1
                for s in t.data.shape:
                    ssize *= s
                return float(g.getdata().flat[0] / ssize)

            nodes.append(_node(t, _t._FillGrad(t, _get_grad), "mean grad"))
    else:
        data = CoreTensor.mean(t.data, [axis], keepdims)
        requires_grad = t.requires_grad and not QTensor.NO_GRAD
        if requires_grad:
            def _get_grad(x, t_shape, axis):
                grad, n = _mean_match_shape(x, t_shape, axis)
                grad.div_(n)
                return grad

            nodes.append(_node(t, lambda g: _get_grad(g, t.data.shape, axis), "mean grad"))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes)


def median(t, *kargs):
    return to_tensor(CoreTensor.median(t.data, *kargs))


def _divisor(n, unbiased):
    return n - 1 if unbiased is True else n


def _std_grad_withoutaxis(g, t, data, unbiased):
    # g * (x - mean) / (sigma * (N - 1)), or with N when not unbiased
    grad_value = g.getdata()
    x = t.data
    result_grad = x.sub(CoreTensor.mean(x)).div(data)
    result_grad.div_(_divisor(x.size, unbiased))
    result_grad.mult_(grad_value.flat[0])
    return result_grad


def _std_grad_withaxis(x, t, data, t_shape, axis, keepdims, unbiased):
    g, n = var_match_shape(x, t_shape, axis)
    wrap_axis = _wrap(axis, len(t_shape))
    keep_shape = list(t_shape)
    keep_shape[wrap_axis] = 1
    # the forward value in keep-dims form, whatever keepdims was
    sigma = data.reshape(keep_shape)
    deviation = t.data.sub(CoreTensor.mean(t.data, [wrap_axis], True))
    result_g = g.mult(deviation.div(sigma))
    result_g.div_(_divisor(n, unbiased))
    return result_g


def std(t, axis=None, keepdims=False, unbiased=True):
    requires_grad = t.requires_grad and not QTensor.NO_GRAD
    nodes = []
    if axis is None:
        data = CoreTensor.std(t.data, unbiased)
        if requires_grad:
            nodes.append(_node(t, lambda g: _std_grad_withoutaxis(g, t, data, unbiased),
                               saved=_reads("std", t.data, data)))
    else:
        data = CoreTensor.std(t.data, [axis], keepdims, unbiased)
        if requires_grad:
            nodes.append(_node(t, lambda g: _std_grad_withaxis(
                g, t, data, t.data.shape, axis, keepdims, unbiased), saved=_reads("std", t.data, data)))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes, device=t.data.device)


def _var_grad_withaxis(x, t, t_shape, axis, keepdims, unbiased):
    g, n = var_match_shape(x, t_shape, axis)
    wrap_axis = _wrap(axis, len(t_shape))
    deviation = t.data.sub(CoreTensor.mean(t.data, [wrap_axis], True))
    result_g = g.mult(deviation.mult(2))
    result_g.div_(_divisor(n, unbiased))
    return result_g


def _var_grad_withoutaxis(g, t, unbiased):
    grad_value = g.getdata()
    x = t.data
    result_grad = x.sub(CoreTensor.mean(x)).mult(2)
    result_grad.div_(_divisor(x.size, unbiased))
    result_grad.mult_(grad_value.flat[0])
    return result_grad


def var(t, axis=None, keepdims=False, unbiased=True):
    requires_grad = t.requires_grad and not QTensor.NO_GRAD
    nodes = []
    if axis is None:
        data = CoreTensor.var(t.data, unbiased)
        if requires_grad:
            nodes.append(_node(t, lambda g: _var_grad_withoutaxis(g, t, unbiased), saved=_reads("var", t.data)))
    else:
        data = CoreTensor.var(t.data, [axis], keepdims, unbiased)
        if requires_grad:
            nodes.append(_node(t, lambda g: _var_grad_withaxis(
                g, t, t.data.shape, axis, keepdims, unbiased), saved=_reads("var", t.data)))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes, device=t.data.device)


def var_match_shape(x, shape, axis):
    wrap_axis = _wrap(axis, len(shape)) if axis is not None else axis
    num_reps = shape[wrap_axis]
    return _spread(x, shape, wrap_axis)[0], num_reps


# ---------------------------------------------------------------------------
# choice, minimum and maximum
# ---------------------------------------------------------------------------

def where(condition, t1, t2):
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
    if t1g:
        nodes.append(_node(t1, lambda g: _t._broadcast(
            t1.data, _tarvel.where(cond, g, CoreTensor.zeros_like(g))), saved=_reads("where", cond)))
    if t2g:
        nodes.append(_node(t2, lambda g: _t._broadcast(
            t2.data, _tarvel.where(cond, CoreTensor.zeros_like(g), g)), saved=_reads("where", cond)))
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
    return _reduce_extreme(t, axis, keepdims, CoreTensor.min, " min grad")


def max(t, axis=None, keepdims=False):
    return _reduce_extreme(t, axis, keepdims, CoreTensor.max, " max grad")


# ---------------------------------------------------------------------------
# selection by index strings
# ---------------------------------------------------------------------------

def _index_strings(index, int_values):
    """Index entries as the core's index strings; ``int_values`` writes the values of
    an index tensor as integers (select) instead of their own text (set_select)."""
    idx_string_for_select = []
    for entry in index:
        if isinstance(entry, QTensor):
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
    _t._inplace.write(t, "set_select", lambda: t.data.set_select(idx_string_for_select, value),
                     zero_region, set_tensor, value_grad,
                     lambda: "set select grad input: %sset select index %s" % (t.shape, idx_string_for_select))
    return None


def select(t, index):
    idx_string_for_select = _index_strings(index, int_values=True)
    data = t.data.select(idx_string_for_select)
    return _unary(t, data,
                  lambda g: CoreTensor.select_bp(t.data, idx_string_for_select, g),
                  "select grad input: " + str(t.shape) + "select index "
                  + str(idx_string_for_select))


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

    def _get_grad(x, t, start_idx):
        index_str_list = [":"] * len(x.shape)
        index_str_list[axis] = str(start_idx) + ":" + str(start_idx + t.data.shape[axis])
        return x.select(index_str_list)

    for i in range(len(args)):
        if args[i].requires_grad is True:
            nodes.append(_node(args[i],
                               lambda x, p=p, start_idx=start_idx: _get_grad(x, args[p], start_idx),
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

    def _get_grad(x, t, start_idx):
        index_str_list = [":"] * len(x.shape)
        index_str_list[axis] = str(start_idx) + ":" + str(start_idx + 1)
        grad = x.select(index_str_list)
        grad.squeeze_(axis)
        return grad

    for i in range(len(QTensors)):
        if QTensors[i].requires_grad:
            nodes.append(_node(QTensors[i],
                               lambda x, p=p, start_idx=start_idx: _get_grad(x, QTensors[p], start_idx),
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
    _check_list_arg(dim, "permute", "dim")
    return _t.transpose(t, dim)


def tile(t, reps):
    _check_list_arg(reps, "tile", "reps")
    data = _tarvel.tile(t.data, reps)

    def _get_grad(x):
        return _tarvel.TileGrad(x, t.data.shape, reps)

    return _unary(t, data, _get_grad, "tile grad dim = " + str(t.shape), always=True)


def squeeze(t, axis=-1):
    def _grad(tdata, gdata):
        return gdata.reshape(tdata.shape)

    return _unary(t, t.data.squeeze(axis), lambda g: _grad(t.data, g),
                  "squeeze grad of tensor " + str(t.shape), always=True)


def unsqueeze(t, axis=0):
    return _unary(t, t.data.unsqueeze(axis), lambda g: g.squeeze(axis),
                  "unsqueeze grad tensor of " + str(t.shape), always=True)


def broadcast_to(t, ref):
    t1data = t.data
    t2data = ref.data
    result1 = CoreTensor.broadcast_to(t1data, t2data)
    nodes1 = []
    if t.requires_grad:
        # only the shape of the first argument is read
        nodes1.append(_node(t, lambda x: _t._broadcast(t.data, x),
                            "A grad " + str(t.shape) + " broadcast_to " + str(ref.shape)))
    return QTensor(data=result1, requires_grad=t.requires_grad, nodes=nodes1)


# ---------------------------------------------------------------------------
# masking, top-k, cumulative sums, flipping, log-softmax
# ---------------------------------------------------------------------------

def masked_fill(t, mask, value):
    t_broaccast = broadcast_to(t, mask)
    mask_broaccast = broadcast_to(mask, t)
    result = _tarvel.mask_fill_broadcast(t_broaccast.data, mask_broaccast.data, value)
    nodes = []
    if t.requires_grad:
        nodes.append(_node(
            t_broaccast,
            lambda g: _tarvel.mask_fill_broadcast_back(g, t_broaccast.data, mask_broaccast.data),
            "t1 grad " + str(t_broaccast.shape) + " mask_fill " + str(mask_broaccast.shape)))
    return QTensor(data=result, requires_grad=t.requires_grad, nodes=nodes)


def argtopK(t, k, axis=-1, if_descent=True):
    data = _tarvel.argtopK(t.data, k, axis, if_descent)
    return QTensor(data=data)


def topK(t, k, axis=-1, if_descent=True):
    data = _tarvel.topK(t.data, k, axis, if_descent)
    nodes = []
    if t.requires_grad:
        x = t.data
        nodes.append(_node(t, lambda g: _tarvel.topKgrad(x, g, k, axis, if_descent),
                           "t1 grad " + str(data.shape) + " topK " + str(data.shape), _reads("topK", x)))
    return QTensor(data=data, requires_grad=t.requires_grad, nodes=nodes)


def cumsum(t, axis=-1):
    data = _tarvel.cumsum(t.data, axis)
    nodes = []
    if t.requires_grad:
        nodes.append(_node(t, lambda g: _tarvel.cumsumgrad(g, axis),
                           "input grad " + str(data.shape) + " cumsumgrad " + str(data.shape)))
    return QTensor(data=data, requires_grad=t.requires_grad, nodes=nodes)


def flip(t, flip_dims):
    for f in flip_dims:
        _wrap(f, t.ndim)
    data = CoreTensor.flip(t.data, flip_dims)
    nodes = []
    if t.requires_grad:
        nodes.append(_node(t, lambda g: CoreTensor.flip(g, flip_dims),
                           "input grad " + str(data.shape) + " flip grad " + str(data.shape)))
    return QTensor(data=data, requires_grad=t.requires_grad, nodes=nodes, device=data.device)


def log_softmax(t, axis):
    dim = _wrap(axis, t.ndim)
    data = _tarvel.log_softmax(t.data, dim)
    nodes = []
    requires_grad = t.requires_grad and not QTensor.NO_GRAD
    if t.requires_grad:
        def df(x, out=data):
            return _tarvel.log_softmax_grad(x, out, dim)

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
        self.t = t
        self.axis = axis
        self.string_s = [":"] * len(self.t.data.shape)

    def _place(self, g, start_index, end_index):
        grads = zeros_like(self.t).data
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
        length = self.t.data.shape[self.axis]
        base, extra = divmod(length, self.split_section)
        start_index = base * self.index + builtins.min(self.index, extra)
        piece = base + (1 if self.index < extra else 0)
        return self._place(g, start_index, start_index + piece)


def split(t, split_section, axis=0):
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
            "_extreme_share", "_elementwise_extreme", "_divisor", "_reduce_extreme", "_index_strings"}

__all__ = [name for name, obj in list(globals().items())
           if getattr(obj, "__module__", None) == __name__ and name not in _PRIVATE]
