"""How numpy sees a QTensor (the hooks of numpy's array protocols that QTensor's dunder methods hand over to).

numpy's functions and ufuncs see a tensor that requires no gradient as its values, and give numpy's result (an
ndarray or a numpy number). A tensor that requires a gradient is refused with a TypeError: numpy's result would
drop its graph without a word. The one exception is arithmetic: ``ndarray + - * / ** tensor`` gives what the
tensor's own operator gives, a QTensor in the graph, as ``tensor + - * / ** ndarray`` does.
"""
import numpy as np

from .tensor import QTensor

# numpy's ufunc of each arithmetic operator: the tensor's method with the tensor on the left, and on the right
_OPERATORS = {
    np.add: ("__add__", "__radd__"),
    np.subtract: ("__sub__", "__rsub__"),
    np.multiply: ("__mul__", "__rmul__"),
    np.true_divide: ("__truediv__", "__rtruediv__"),
    np.power: ("__pow__", "__rpow__"),
}

# numpy's functions that read the shape only, which a tensor that requires a gradient gives as well
_SHAPE_ONLY = (np.shape, np.ndim, np.size)


def values(t, dtype=None, copy=None):
    """``np.asarray(t)``: a new array of the values; refused for a tensor that requires a gradient."""
    if t.requires_grad:
        raise TypeError("numpy does not take a QTensor that requires a gradient, since its result would have no "
                        "gradient: use the operations of pytarvel.tensor, or call to_numpy() for a copy of "
                        "the values")
    if copy is False:
        raise ValueError("a QTensor's values are always copied into an array: call to_numpy()")
    array = t.to_numpy()
    return array if dtype is None else array.astype(dtype, copy=False)


def ufunc(func, method, inputs, kwargs):
    """``t.__array_ufunc__``: a tensor's operator for the arithmetic ufuncs called plainly, else the ufunc on
    the values."""
    names = _OPERATORS.get(func)
    if names is not None and method == "__call__" and len(inputs) == 2 and not kwargs:
        left, right = inputs
        if isinstance(left, QTensor):
            return getattr(left, names[0])(right)
        return getattr(right, names[1])(left)
    return getattr(func, method)(*_as_arrays(inputs), **_checked_kwargs(kwargs))


def function(func, args, kwargs):
    """``t.__array_function__``: numpy's function on the values (rather than on a tensor's methods of the same
    name, which take other arguments)."""
    if func in _SHAPE_ONLY:
        return func(*_as_arrays(args, _of_its_shape), **_as_arrays(kwargs, _of_its_shape))
    return func(*_as_arrays(args), **_checked_kwargs(kwargs))


def _checked_kwargs(kwargs):
    out = kwargs.get("out")
    for target in out if isinstance(out, tuple) else (out,):
        if isinstance(target, QTensor):
            # the result would go into a copy of the values, and be lost
            raise TypeError("numpy does not write into a QTensor (out=): write into an array, then make a "
                            "QTensor of it")
    return _as_arrays(kwargs)


def _of_its_shape(t):
    """An array of the tensor's shape that costs no memory (one zero, broadcast)."""
    return np.broadcast_to(0.0, tuple(t.shape))


def _as_arrays(operands, array=values):
    """`operands` (a tuple, list or dict, nested) with each QTensor `t` in it replaced by `array(t)`."""
    if isinstance(operands, QTensor):
        return array(operands)
    if operands.__class__ in (tuple, list):
        return operands.__class__(_as_arrays(entry, array) for entry in operands)
    if operands.__class__ is dict:
        return {key: _as_arrays(entry, array) for key, entry in operands.items()}
    return operands
