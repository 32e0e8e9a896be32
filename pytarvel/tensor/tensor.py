"""
QTensor
"""
import os
import threading
import weakref

import numpy as np

from .._core import Tensor as CoreTensor
from .. import _core
from typing import Optional, Union, List  # noqa: F401  (bound for the library's annotations)
from functools import reduce
from sys import getrefcount as _getrefcount

try:
    from __builtin__ import slice as py_slice
    from __builtin__ import max as py_max
except ImportError:
    from builtins import slice as py_slice
    from builtins import max as py_max

_tarvel = _core.tarvel

# The values of a gradient buffer that was made on its first read, or whose zeros zero_grad put aside unwritten,
# are made (by that read or a backward pass) under this lock: a thread that reads the buffer meanwhile waits
# for them and gets the same ones, where it found no values at all while the core filled them without the
# interpreter lock. Re-entrant: a finaliser that runs meanwhile may read a buffer too.
_first_values = threading.RLock()


def _new_first_values_lock():
    global _first_values
    _first_values = threading.RLock()  # a forked child has no thread that could let the parent's go


os.register_at_fork(after_in_child=_new_first_values_lock)


class _AdvanceKeyRefused(IndexError):
    """A key element that the advanced path cannot serve (an index tensor off the CPU, an Ellipsis)."""


class QTensor(object):
    """QTensor is basic data struct for quantum circuits and nerual networks.
It supports multiple operations and implement their gradient function.

Each tensor holds (set per instance; the class-level ``data`` and ``grad`` that help lists are fallbacks):

``data``
    the core tensor (``pytarvel._core.Tensor``) that holds the values. It is the one route to change a tensor's
    values, a parameter's included, in place: ``p.data.fill_(0.5)``, ``p.data.add_(1.0)``,
    ``p.data.set_select([":"], QTensor(values).data)``, or ``pytarvel._core.tarvel.copyTensor(src.data, p.data)``.
    ``getdata()``, ``pdata`` and ``to_numpy()`` give copies: writing into them changes nothing. A write
    through ``data`` records nothing in the graph: a backward pass whose gradient reads values changed so since
    the forward pass refuses with the "changed in place" error.
``grad``
    the gradient: None while the tensor requires none; else a ``QTensor`` of its shape that requires no gradient,
    zeros until a backward pass adds into it (passes add up: ``zero_grad()`` clears it). Optimisers read
    ``p.grad`` and write ``p.data``.
``requires_grad``, ``nodes``, ``device``, ``is_bool``
    whether gradients are recorded for it, its graph edges (``GraphNode`` s), 0 (the CPU), and whether it is a
    comparison's 0/1 mask (``t[mask]`` then selects).
"""

    class GraphNode(object):
        """Helper class which models a node in the computational graph.
Stores tensor and derivative function of the primitive operation.

`saved` lists the core tensors that `df` reads, with their change counts at the forward pass
(made by `_saved_versions`); the backward pass refuses to run `df` once one of them has changed.
`seen` is the number of writes into `tensor` before this edge was made: an edge made before a write
reaches the tensor as it was then (see `_inplace`)."""

        __slots__ = ("tensor", "name", "df", "saved", "seen")

        def __init__(self, tensor, df, name="", saved=None):
            self.tensor = tensor
            self.name = name
            self.df = df
            self.saved = saved
            try:
                self.seen = tensor._writes
            except AttributeError:
                self.seen = 0

    NO_GRAD = False
    # Writes into the tensor that changed its graph, and the count below which uses are refused (see
    # `_inplace`); instances count their own.
    _writes = 0
    _refused_below = 0

    class _PendingGrad(object):
        """Reached only while an instance holds no `grad` of its own: a result made by _graph_result
        gets, on the first read, the zero buffer it would have been born with."""

        __slots__ = ()

        def __get__(self, instance, owner=None):
            if instance is not None:
                try:
                    data = instance.data
                except AttributeError:
                    pass
                else:
                    with _first_values:
                        grad = instance.__dict__.get("grad", _PENDING)  # made by a read that came first
                        if grad is _PENDING:
                            grad = instance.grad = _plain_tensor(CoreTensor.zeros_like(data))
                    return grad
            raise AttributeError("'%s' object has no attribute 'grad'" % (owner or type(instance)).__name__,
                                 name="grad", obj=instance if instance is not None else owner)

    grad = _PendingGrad()
    del _PendingGrad

    class _ZerosToWrite(object):
        """Reached only while a gradient buffer has its core tensor put aside: `zero_grad` leaves a buffer that
        nothing else holds unwritten. The first read writes the zeros; a backward pass writes its first
        contribution there instead (+0 + each element), one pass where zeros and an add made two."""

        __slots__ = ()

        def __get__(self, instance, owner=None):
            if instance is not None:
                held = instance.__dict__
                with _first_values:
                    data = held.get("data")  # written by a read that came first
                    if data is None:
                        data = held.get("_zeros_to_write")
                        if data is not None:
                            data.fill_(0)
                            held["data"] = data
                            del held["_zeros_to_write"]
                if data is not None:
                    return data
            raise AttributeError("'%s' object has no attribute 'data'" % (owner or type(instance)).__name__,
                                 name="data", obj=instance if instance is not None else owner)

    data = _ZerosToWrite()
    del _ZerosToWrite

    def __init__(self, data, requires_grad=False, nodes=None, device=0):
        """Make a tensor from ``data`` (a number, nested list, numpy array or core tensor), stored as float64.

        ``requires_grad=True`` gives it a gradient buffer; ``device`` 0 is the CPU, the only device.

        ``QTensor.NO_GRAD = True`` (on the class: one switch for the whole process, every thread) makes
        the operations and layers that run while it is set return results that require no gradient, so
        they keep no graph and no intermediate results alive: use it for inference and evaluation, and
        set it back to False (in a ``finally``) before training again. ``model.eval()`` does not do this.

        :raises MemoryError: when there is no room for the tensor, or for the copy that converting an array of
            another dtype or layout than C-contiguous float64 or int64 needs
        """
        # Wrapping a core tensor that is already where it should be is the hot path of every operation.
        if device == 0 and data.__class__ is CoreTensor:
            self.data = data
        else:
            self.data = self._to_coretensor_ndarray(data, device)
        self.requires_grad = requires_grad
        self.device = device
        self.is_bool = False
        if requires_grad and nodes:
            # A result in the graph: its zero buffer is made on the first read of `grad`, as for
            # _graph_result, since most results only ever receive a gradient (or none at all).
            self.nodes = nodes
            return
        self.nodes = nodes if nodes else []
        self.grad = None
        if requires_grad:
            self.zero_grad()

    def __hash__(self):
        """Hash by identity (``==`` compares elements and returns a tensor), so a tensor is a dict key as itself."""
        return id(self)

    def __getstate__(self):
        """The state that copies and pickles carry, the gradient buffer included."""
        # Copies and pickles carry the buffer itself, as they would for a tensor built with it.
        _settle_grad(self)
        if "data" not in self.__dict__:
            try:
                self.data  # zeros that zero_grad left unwritten are written now
            except AttributeError:
                pass
        state = object.__getstate__(self)
        if "_versions" in state:
            # a copy is a tensor no earlier use reaches: the record of writes into this one stays here
            state = {k: v for k, v in state.items() if k not in _inplace.WRITE_RECORD}
        return state

    def zero_grad(self):
        """Set this tensor's gradient to zeros (making the buffer if there is none yet).

        :raises ValueError: when the tensor does not require a gradient
        """
        if self.requires_grad is False:
            raise ValueError("requires_grad == False ")
        grad = self.grad
        if grad is None:
            # the core keeps every tensor on the CPU, so zeros shaped like the data are the buffer
            self.grad = QTensor(CoreTensor.zeros_like(self.data))
            return
        held = grad.__dict__
        data = held.get("data")
        if data is not None and data._known_zeros:
            return  # zeros already, which a pass's first contribution can still become
        if data is not None and _getrefcount(data) == _SOLE + 1:
            # Nothing but the buffer holds its core tensor: put it aside unwritten. The buffer reads as zeros
            # (written on that read); the next pass writes its first contribution there instead.
            held["_zeros_to_write"] = data
            del held["data"]
        elif data is not None or "_zeros_to_write" not in held:
            grad.data.fill_(0)

    def backward(self, grad=None):
        """Run reverse-mode differentiation from this tensor.

        Every tensor of the graph that requires a gradient receives its contribution in ``grad``. Gradients
        add up over calls: call ``zero_grad()`` on the parameters (or the optimiser's ``zero_grad()``) before
        each pass. A backward that raises part way leaves the contributions it had already added (nothing is
        rolled back): call ``zero_grad()`` before trying again, or those parameters get them twice.

        :param grad: the gradient of the final quantity with respect to this tensor, of this tensor's shape: a
            ``QTensor``, a number, a numpy array or a nested list; ``None`` (default) means ones, as for a loss
        :return: None
        :raises RuntimeError: when this tensor does not require a gradient
        """
        if not self.requires_grad:
            raise RuntimeError("This tensor did not require grad!")
        own = self.__dict__.get("grad")  # None also while the buffer is pending (never read)
        if grad is None:
            # ones made here are nobody else's: they become a buffer that has seen nothing yet
            start = CoreTensor.ones(self.data.shape, self.device)
            if own is None:
                self.grad = _plain_tensor(start)
            else:
                start = _into_buffer(own, start, True)
            g = QTensor(start)
        else:
            g = QTensor._to_tensor(grad)
            if own is None:
                self.grad = _plain_tensor(_zeros_plus(g.data, self.data))
            else:
                _into_buffer(own, g.data, False)
        backprop(g, self)

    def to_numpy(self):
        """The values as a new numpy array (a copy; float64 unless the tensor holds another type)."""
        return np.array(self.data)

    def argmax(self, *kargs):
        """Indices of the largest values.

        ``t.argmax()`` gives the flat index of the largest element; ``t.argmax([dim])`` reduces along one
        axis (negative axes count from the end) and ``t.argmax([dim], keepdim)`` keeps it with length 1 when
        ``keepdim`` is True.

        :return: a new ``QTensor`` of indices, without gradient
        """
        return QTensor._to_tensor(_core.Tensor.argmax(self.data, *kargs))

    def argmin(self, *kargs):
        """Indices of the smallest values; the arguments are those of ``argmax``.

        :return: a new ``QTensor`` of indices, without gradient
        """
        return QTensor._to_tensor(_core.Tensor.argmin(self.data, *kargs))

    def fill_(self, v):
        """Set every element to ``v``, in place (no gradient is recorded).

        :param v: the value
        :return: a ``QTensor`` on the same data
        """
        return QTensor._to_tensor(_core.Tensor.fill_(self.data, v))

    def all(self):
        """True when every element is non-zero."""
        return _core.tarvel.all(self.data)

    def l2_norm(self):
        """The Euclidean norm of all elements, as a one-element core tensor (not a ``QTensor``; no gradient)."""
        return _core.Tensor.l2_norm(self.data)

    def any(self):
        """True when at least one element is non-zero."""
        return _core.tarvel.any(self.data)

    def fill_rand_uniform_with_bound_(self, min_value, max_value):
        """Fill in place with uniform random values between ``min_value`` and ``max_value``.

        The values come from the core's generator (``pytarvel._core.tarvel.manual_seed`` seeds it).

        :return: None
        """
        _core.Tensor.fill_rand_uniform_withbound_(self.data, min_value, max_value)

    def fill_rand_uniform_(self, v=1):
        """Fill in place with uniform random values in [0, 1) times ``v`` (default 1), from the core's generator.

        :return: None
        """
        _core.Tensor.fill_rand_uniform_(self.data, v)

    def fill_rand_signed_uniform_(self, v=1):
        """Fill in place with uniform random values in [-1, 1) times ``v`` (default 1), from the core's generator.

        :return: None
        """
        _core.Tensor.fill_rand_signed_uniform_(self.data, v)

    def fill_rand_normal_(self, m=0, s=1, fast_math=True):
        """Fill in place with normally distributed random values from the core's generator.

        :param m: mean (default 0)
        :param s: standard deviation (default 1)
        :param fast_math: the core's fast-math switch for the draw (default True)
        :return: None
        """
        _core.Tensor.fill_rand_normal_(self.data, m, s, fast_math)

    def fill_rand_binary_(self, v=0.5):
        """Fill in place with random 0/1 values from the core's generator.

        :param v: threshold of the draw: an element becomes 1 when its uniform draw is at least ``v``
            (default 0.5)
        :return: None
        """
        _core.Tensor.fill_rand_binary_(self.data, v)

    def transpose(self, new_dims=None):
        """Permute the axes; the gradient flows back through the permutation.

        :param new_dims: a list with one entry per axis, entry k naming the input axis that becomes axis k
            (negative entries count from the end); None (default) reverses the axes
        :return: a new ``QTensor``
        :raises AssertionError: when ``new_dims`` is not a list, has the wrong length or repeats an axis
        """
        if new_dims is None:
            # One core call reverses the axes of the layout it reads (a shape changed beside it gives one
            # layout's result); the order is recorded like any explicit permutation, so gradients reach self.
            return _permuted(self, self.data.transpose(), None)
        _check_new_dims(self, new_dims)
        return transpose(self, new_dims)

    def transpose_(self, new_dims=None):
        """Permute the axes in place, as ``transpose`` does. On a tensor that requires a gradient, the uses made
        after it get their gradient through the permutation (a gradient buffer is permuted too); a backward pass
        that reaches a use made before it is refused, since that use's gradient reads the old shape.

        :param new_dims: the axis list of ``transpose``; None (default) reverses the axes
        :return: None
        """
        ndim = self.ndim
        if new_dims is None:
            new_dims = list(range(ndim - 1, -1, -1))
        else:
            _check_new_dims(self, new_dims)
        dims = [d + ndim if d < 0 else d for d in new_dims]
        back = sorted(range(ndim), key=dims.__getitem__)
        _inplace.new_shape(self, "transpose_", lambda core: _core.Tensor.transpose_(core, dims),
                          lambda g: g.transpose(back))

    def reshape(self, new_shape):
        """The same elements, in row-major order, under a new shape; the gradient flows back.

        :param new_shape: a list or tuple of positive integers whose product is ``size``
        :return: a new ``QTensor``
        """
        _check_new_shape(self, new_shape)
        data = self.data.reshape(new_shape)
        requires_grad = self.requires_grad and not QTensor.NO_GRAD
        nodes = []
        if requires_grad:
            core = self.data  # the shape is read when the gradient runs, as before; `self` is not held

            def df(g):
                return g.reshape(core.getShape())
            nodes.append(QTensor.GraphNode(tensor=self, df=df,
                                           name=str(self.data.shape) + " reshape " + str(new_shape)))
        return QTensor(data=data, requires_grad=requires_grad, nodes=nodes)

    def reshape_(self, new_shape):
        """Give the tensor a new shape in place. On a tensor that requires a gradient, the uses made after it get
        their gradient reshaped back (a gradient buffer takes the new shape too); a backward pass that reaches a
        use made before it is refused, since that use's gradient reads the old shape.

        :param new_shape: a list of positive integers whose product is ``size``
        :return: None
        """
        if new_shape == self.shape:
            return None
        assert isinstance(new_shape, list), "second para should be list"
        _check_new_shape(self, new_shape)
        old_shape = self.data.getShape()
        _inplace.new_shape(self, "reshape_", lambda core: _core.Tensor.reshape_(core, new_shape),
                          lambda g: g.reshape(old_shape))

    @property
    def ndim(self):
        """The number of axes (int)."""
        return self.data.ndim

    @property
    def pdata(self):
        """The values as a new numpy array, as ``getdata()`` gives them: a copy, so writing into it changes nothing
        (``data`` is the route in place)."""
        return self.data.getdata()

    @property
    def shape(self):
        """The shape as a Python list, such as ``[2, 3]`` (not a tuple)."""
        return self.data.shape

    @property
    def size(self):
        """The number of elements (int)."""
        size = 1
        for d in self.data.shape:
            size *= d
        return size

    def __repr__(self):
        """The values as text, seven decimals."""
        if self.size <= 1000:
            return self.data.tensor_print(7)
        try:
            np.set_printoptions(suppress=True, precision=7)
            npt = self.getdata()
            return np.array2string(npt, None, None, None, " ", "")
        except Exception:
            return self.data.tensor_print(7)

    def item(self):
        """The single value of a one-element tensor of shape [1], as a Python number.

        :raises RuntimeError: when the tensor has another shape
        """
        if self.data.shape != [1]:
            raise RuntimeError("Cannot call item() on QTensor has more than one element!")
        return self.data.item()

    def getdata(self):
        """The values as a new numpy array (float64), as the core hands them out: a copy, so writing into it
        changes nothing (write through ``data``, the core tensor, to change the values in place)."""
        return _core.Tensor.getdata(self.data)

    def __getitem__(self, item):
        """``self[item]``: an int, slice, tuple of them, index tensor or mask (``t[t > 0]``); gradients flow back."""
        if isinstance(item, int):
            return select(self, [str(item)])
        if item.__class__ is py_slice:
            return select(self, [_parse_slice_string(self, 0, item)])
        if isinstance(item, QTensor):
            if item.device != 0:
                raise IndexError("Use QTensor on CPU device as advance index")
            return self._getitem_with_qtensor_as_index(item)
        _refuse_numpy_integers(item)
        return self._getitem_with_qtensor_in_index(item)

    def _getitem_with_qtensor_as_index(self, item):
        if item.is_bool is True:
            mask = item.data
            data = CoreTensor.slice(self.data, mask)
            nodes = []
            if self.requires_grad:
                core = self.data

                def df(g):
                    return CoreTensor.slice_bp(core, mask, g)
                nodes.append(QTensor.GraphNode(tensor=self, df=df, name="__getitem__ grad ",
                                               saved=_saved_versions("__getitem__", mask)))
            return QTensor(data=data, requires_grad=self.requires_grad, nodes=nodes, device=self.device)
        tmp_slice_list = _just_if_advance_index([item], self.shape)[0]
        return _advanced_read(self, tmp_slice_list)

    def _getitem_with_qtensor_in_index(self, item):
        tmp_slice_list, use_advance = _normalise_general_key(item, self.shape)
        if use_advance is True:
            return _advanced_read(self, tmp_slice_list)
        return _process_select_with_basic_indexings(item, self)

    def __setitem__(self, key, value):
        """``self[key] = value``, in place, keys as for ``self[item]``; the written part takes ``value``'s gradient.

        Uses of ``self`` made before the write keep the gradient of ``self`` as it was. While
        ``QTensor.NO_GRAD`` is set the write changes the values only and records nothing.

        :raises RuntimeError: for a leaf that requires a gradient (a parameter) while gradients are recorded,
            with nothing changed: write into it under ``QTensor.NO_GRAD = True``
        """
        if not isinstance(value, QTensor):
            try:
                value = QTensor(data=[value])
            except Exception:
                raise ValueError("set value should be QTensor ") from None
        if isinstance(key, int):
            _basic_write(self, [str(key)], value)
        elif isinstance(key, QTensor):
            if key.device != 0:
                raise IndexError("Use QTensor on CPU device as advance index")
            self._setitem_with_qtensor_as_index(key, value)
        elif key.__class__ is py_slice:
            _basic_write(self, [_parse_slice_string(self, 0, key)], value)
        else:
            _refuse_numpy_integers(key)
            self._setitem_with_qtensor_in_index(key, value)

    def _setitem_with_qtensor_as_index(self, key, value):
        if key.is_bool is True:
            mask = key.data
            value_shape = value.shape

            def zero_region(g):
                g = g.clone()
                CoreTensor.set_slice(g, mask, 0.0)
                return g

            def value_grad(g):  # g has the written tensor's shape at the write, which the kernel reads
                return CoreTensor.set_slice_bp(g, mask, g, value_shape)
            _inplace.write(self, "__setitem__", lambda: CoreTensor.set_slice(self.data, mask, value.data),
                          zero_region, value, value_grad, _setitem_name,
                          _saved_versions("__setitem__", mask))
            return None
        tmp_slice_list = _just_if_advance_index([key], self.shape)[0]
        _advanced_write(self, tmp_slice_list, value)

    def _setitem_with_qtensor_in_index(self, key, value):
        tmp_slice_list, use_advance = _normalise_general_key(key, self.shape)
        if use_advance is True:
            _advanced_write(self, tmp_slice_list, value)
        else:
            _process_set_select_with_basic_indexings(key, self, value)

    # The operators call the shared recorder directly: one call less on the hottest path of the engine.
    def __add__(self, t):
        """``self + t``, elementwise with broadcasting; ``t`` a QTensor, number, list or numpy array."""
        return _arith(self, t if isinstance(t, QTensor) else QTensor._to_tensor(t), CoreTensor.add, " add ",
                      _pass_on, _pass_on)

    def __radd__(self, t):
        """``t + self``, elementwise with broadcasting."""
        return add(QTensor._to_tensor(t), self)

    def __sub__(self, t):
        """``self - t``, elementwise with broadcasting."""
        return _arith(self, t if isinstance(t, QTensor) else QTensor._to_tensor(t), CoreTensor.sub, " sub ",
                      _pass_on, _negated)

    def __rsub__(self, t):
        """``t - self``, elementwise with broadcasting."""
        return sub(QTensor._to_tensor(t), self)

    def __mul__(self, t):
        """``self * t``, elementwise with broadcasting (``pytarvel.tensor.tensor.matmul`` multiplies matrices)."""
        return _arith(self, t if isinstance(t, QTensor) else QTensor._to_tensor(t), CoreTensor.mult, " mul ",
                      _times_second, _times_first, "mul")

    def __rmul__(self, t):
        """``t * self``, elementwise with broadcasting."""
        return mul(QTensor._to_tensor(t), self)

    def __neg__(self):
        """``-self``, elementwise."""
        return neg(self)

    def __truediv__(self, t):
        """``self / t``, elementwise with broadcasting."""
        return divide(self, t if isinstance(t, QTensor) else QTensor._to_tensor(t))

    def __rtruediv__(self, t):
        """``t / self``, elementwise with broadcasting."""
        return divide(QTensor._to_tensor(t), self)

    def __pow__(self, t):
        """``self ** t``, elementwise; ``t`` must have ``self``'s shape (a plain number raises ValueError)."""
        return power(self, QTensor._to_tensor(t))

    def __rpow__(self, t):
        """``t ** self``, elementwise; ``t`` must have ``self``'s shape."""
        return power(QTensor._to_tensor(t), self)

    def __eq__(self, other):
        """``self == other``: a boolean tensor of 0/1 values (a mask for indexing); ``other`` a QTensor or a number."""
        return _compare(self, other, "equal", "__eq__ not implmented for type ")

    def __ne__(self, other):
        """``self != other``: a boolean tensor of 0/1 values; ``other`` a QTensor or a number."""
        return _compare(self, other, "not_equal", "__ne__ not implmented for type ")

    def __lt__(self, other):
        """``self < other``: a boolean tensor of 0/1 values; ``other`` a QTensor or a number."""
        return _compare(self, other, "less", "__lt__ not implmented for type ")

    def __gt__(self, other):
        """``self > other``: a boolean tensor of 0/1 values; ``other`` a QTensor or a number."""
        return _compare(self, other, "greater", "__gt__ not implmented for type ")

    def __le__(self, other):
        """``self <= other``: a boolean tensor of 0/1 values; ``other`` a QTensor or a number."""
        return _compare(self, other, "less_equal", "__le__ not implmented for type ")

    def __ge__(self, other):
        """``self >= other``: a boolean tensor of 0/1 values; ``other`` a QTensor or a number."""
        return _compare(self, other, "greater_equal", "__ge__ not implmented for type ")

    def __bool__(self):
        """The truth of a one-element tensor (of any shape, such as a loss or a comparison's result): True when
        its value is non-zero. ``if loss < best:`` is the comparison's truth.

        :raises ValueError: for a tensor of several elements or of none: say ``t.any()`` or ``t.all()``
        """
        if self.size != 1:
            raise ValueError("The truth value of a QTensor with %s is ambiguous. Use a.any() or a.all()"
                             % ("no elements" if self.size == 0 else "more than one element"))
        return _tarvel.any(self.data)

    def __array__(self, dtype=None, copy=None):
        """``np.asarray(t)``, ``np.array(t)``: a new array of the values of a tensor that requires no gradient.

        :raises TypeError: for a tensor that requires a gradient (the array would have none): ``to_numpy()``
        """
        return _numpy_hooks.values(self, dtype, copy)

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        """numpy's ufuncs: ``ndarray + - * / ** t`` is ``t``'s own operator, a QTensor in the graph, as with
        ``t`` on the left; any other ufunc (``np.exp(t)``, ``ndarray < t``) gives numpy's result on the values.

        :raises TypeError: for another ufunc of a tensor that requires a gradient, or a tensor as ``out``
        """
        return _numpy_hooks.ufunc(ufunc, method, inputs, kwargs)

    def __array_function__(self, func, types, args, kwargs):
        """numpy's functions (``np.sum(t)``, ``np.concatenate([t, u])``): numpy's result on the values.

        :raises TypeError: for a tensor that requires a gradient, or a tensor as ``out``
        """
        return _numpy_hooks.function(func, args, kwargs)

    @classmethod
    def _to_coretensor_ndarray(cls, data, device):
        if isinstance(data, CoreTensor):
            if data.device == device:
                return data
            if device == 0:
                data.toCPU()
                return data
            if device >= 1000:
                try:
                    data.toGPU()
                except Exception:
                    raise ValueError("Failed to move Create Tensor on GPU " + str(device) + ". \\\n"
                                     + " " * 28 + "Support GPU device is 1000,1001,1002,1003,1004,...")
                return data
            raise ValueError("Failed to move Create Tensor on device " + str(device) + ".\\\n"
                             + " " * 24 + "Support CPU device is 0, GPU device is 1000,1001,1002,1003,1004,...")
        if isinstance(device, int) and device >= 1000:
            # Build on the CPU first, so a GPU request meets the same move and the same refusal.
            return cls._to_coretensor_ndarray(CoreTensor(data, 0), device)
        return CoreTensor(data, device)

    @classmethod
    def _to_tensor(cls, tensor):
        if isinstance(tensor, QTensor):
            return tensor
        if isinstance(tensor, (int, float)):
            return QTensor(data=[tensor], requires_grad=False, nodes=None, device=0)
        if isinstance(tensor, CoreTensor):
            return QTensor(data=tensor, requires_grad=False, nodes=None, device=tensor.device)
        return QTensor(data=tensor, requires_grad=False, nodes=None)

    @classmethod
    def _to_numpy(cls, qtensor):
        return np.array(qtensor.data)

    def invert(self):
        """A numpy array of booleans: True where an element is non-zero."""
        return np.array(self.data, dtype=bool)

    def _copy_c_data_from(self, qtensor):
        _tarvel.copyTensor(qtensor.data, self.data)

    def copy(self):
        """A new tensor with a copy of the values, on the same device, without gradient or graph: it requires no
        gradient, and nothing computed from it reaches back into this tensor's graph. It is the cut of truncated
        backpropagation: carry a recurrent state from one chunk of a sequence to the next as ``h.copy()``."""
        # one core call, which reads the shape and the values together
        return QTensor(self.data.clone(), device=self.device)

    def _set_boolflag(self, flag):
        self.is_bool = flag


_GraphNode = QTensor.GraphNode
_new_object = object.__new__


def _plain_tensor(data):
    """QTensor(data) for a core tensor on the CPU, without the constructor's argument handling."""
    t = _new_object(QTensor)
    t.data = data
    t.requires_grad = False
    t.nodes = []
    t.grad = None
    t.device = 0
    t.is_bool = False
    return t


def _graph_result(data, nodes):
    """QTensor(data, True, nodes) for a new core tensor on the CPU and a non-empty node list.

    Its zero gradient buffer is made on the first read of `grad` (the class-level `grad` fallback):
    most results of a graph only ever receive a gradient, so the engine makes their buffer then, once."""
    t = _new_object(QTensor)
    t.data = data
    t.requires_grad = True
    t.nodes = nodes
    t.device = 0
    t.is_bool = False
    return t


def _settle_grad(t):
    """Make a pending buffer now (before the tensor is copied)."""
    try:
        t.grad
    except AttributeError:
        pass


def _saved_versions(op, *cores):
    """The `saved` record of a node whose backward reads `cores` (core tensors) as they are now:
    (op, core, version, core, version, ...)."""
    saved = [op]
    for core in cores:
        saved.append(core)
        saved.append(core._version)
    return tuple(saved)


def _saved_reads(op, read, shaped):
    """The `saved` record of a node whose backward reads the values of the core tensors `read` and only the
    shapes of `shaped`: values changed in place in the latter refuse nothing, a new shape does."""
    saved = list(_saved_versions(op, *read))
    for core in shaped:
        saved.append(core)
        saved.append((core._version, core.shape))
    return tuple(saved)


def _changed_in_place(op, changes, when="after the forward pass"):
    return RuntimeError(
        "backward of %s: a tensor its gradient needs was changed in place %s "
        "(%d in-place change(s) since); compute the gradient before changing it, or change a copy"
        % (op, when, changes))


def _check_saved(saved):
    for i in range(1, len(saved), 2):
        core, seen = saved[i], saved[i + 1]
        if seen.__class__ is tuple:
            # (change count, shape): only the shape is read
            if core.shape != seen[1]:
                raise _changed_in_place(saved[0], core._version - seen[0])
        elif core._version != seen:
            raise _changed_in_place(saved[0], core._version - seen)


def _check_new_dims(t, new_dims):
    assert isinstance(new_dims, list), "second para should be list"
    ndim = t.ndim
    assert len(new_dims) == ndim, "second para dim not equal to tensor shape"
    seen = [False] * ndim
    for i in range(ndim):
        dim = maybe_wrap_dim(new_dims[i], ndim)
        assert not seen[dim], "repeat dim in second para is not valid "
        seen[dim] = True


def _check_new_shape(t, new_shape):
    new_size = 1
    for d in new_shape:
        assert d > 0, "dim should > 0"
        new_size *= d
    size = t.size
    assert new_size == size, "new size " + str(new_size) + " not equal to old size " + str(size)


def _compare(self, other, op, message):
    if isinstance(other, QTensor):
        values = getattr(self.data, op)(QTensor._to_tensor(other).data)
    elif isinstance(other, (int, float)):
        values = getattr(self.data, op)(other)
    else:
        raise RuntimeError(message + str(type(other)))
    result = QTensor(values, device=self.device)
    result._set_boolflag(True)
    return result


def _refuse_numpy_integers(key):
    """A numpy integer is not an index here (only Python ints are): say so instead of failing later.
    As the whole key it is a key of the wrong type; inside a tuple, an entry of the wrong value."""
    text = "QTensor index: numpy integer %r (of type numpy.%s) is not accepted as an index; use int(...)"
    if isinstance(key, np.integer):
        raise TypeError(text % (key, type(key).__name__))
    if key.__class__ is tuple:
        for entry in key:
            if isinstance(entry, np.integer):
                raise ValueError(text % (entry, type(entry).__name__))


def _advanced_read(self, tmp_slice_list):
    """Integer-index gather of `self` through a normalised key."""
    input_shape = self.shape
    bcast_idcs_short = get_bdshape_for_slice(tuple(tmp_slice_list), input_shape)[1]
    indice = np.stack(bcast_idcs_short)
    ishape = indice.shape
    m = ishape[0]
    n = int(indice.size / m)
    oshape, mshape, strides, k = _prepare_indice_for_advance_indexing(ishape, input_shape, m)
    mshape = mshape.astype(int).tolist()
    strides = strides.astype(int).tolist()
    result = CoreTensor.zeros(oshape)
    c_indice = CoreTensor(indice)
    self.data.advance_indexing_for_pyfun(n, m, k, mshape, strides, c_indice, result)
    nodes = []
    if self.requires_grad:
        def df(g):
            return _getitem_advance_grad(g, c_indice, mshape, strides, input_shape, n, m, k)
        nodes.append(QTensor.GraphNode(tensor=self, df=df, name="__getitem__ grad "))
    return QTensor(data=result, requires_grad=self.requires_grad, nodes=nodes, device=self.device)


def _setitem_name():
    return "__setitem__ grad "


def _advanced_write(self, tmp_slice_list, value):
    """Integer-index scatter of `value` into `self` through a normalised key."""
    input_shape = self.shape
    bcast_idcs_short = get_bdshape_for_slice(tuple(tmp_slice_list), input_shape)[1]
    indice = np.stack(bcast_idcs_short)
    ishape = indice.shape
    m = ishape[0]
    n = int(indice.size / m)
    _, mshape, strides, k = _prepare_indice_for_advance_indexing(ishape, input_shape, m)
    mshape = mshape.astype(int).tolist()
    strides = strides.astype(int).tolist()
    c_indice = CoreTensor(indice)
    value_shape = value.shape

    def zero_region(g):
        g = g.clone()
        g.set_advance_indexing_for_pyfun(n, m, k, mshape, strides, c_indice, 0.0)
        return g

    def value_grad(g):
        return g.set_advance_indexing_bp_for_pyfun(n, m, k, mshape, strides, c_indice, value_shape)
    _inplace.write(self, "__setitem__",
                  lambda: self.data.set_advance_indexing_for_pyfun(n, m, k, mshape, strides, c_indice, value.data),
                  zero_region, value, value_grad, _setitem_name)


def _normalise_general_key(item, shape):
    """Normalised key and advance flag; a key the advanced path cannot serve reports False."""
    try:
        iter(item)
    except TypeError:
        return None, False
    try:
        return _just_if_advance_index(item, shape)
    except _AdvanceKeyRefused:
        return None, False


def _basic_write(t, strings, value):
    """Write `value` into the region named by `strings` (set_select keeps the graph consistent)."""
    _write_selection(t, strings, value, "__setitem__")


def broadcast(t1, t2):
    """Broadcast two tensors to their common shape (numpy's rules); gradients are summed back to each
    input's shape.

    :return: the two broadcast tensors, as a tuple
    """
    result1, result2 = CoreTensor.broadcast(t1.data, t2.data)
    return _broadcast_results(t1, t2, result1, result2)


def _covers(shape, other):
    """Whether `other` broadcasts to `shape` itself (numpy's rules), so `shape` is the common shape."""
    if len(other) > len(shape):
        return False
    for o, s in zip(reversed(other), reversed(shape)):
        if o != 1 and o != s:
            return False
    return True


def _broadcast_operands(t1, t2):
    """`broadcast(t1, t2)` for the arithmetic functions, whose broadcast tensors nothing else can reach: an
    operand that already has the common shape lends the copy its core tensor (the two share it; its
    gradient stays its own), so only the smaller operand is expanded."""
    d1, d2 = t1.data, t2.data
    if _covers(d1.shape, d2.shape):
        return _broadcast_results(t1, t2, d1, CoreTensor.broadcast_to(d2, d1))
    if _covers(d2.shape, d1.shape):
        return _broadcast_results(t1, t2, CoreTensor.broadcast_to(d1, d2), d2)
    return broadcast(t1, t2)


def _broadcast_results(t1, t2, result1, result2):
    nodes1 = []
    nodes2 = []
    # the gradients fold back to the operands' shapes: their core tensors give them, the operands are not held
    d1, d2 = t1.data, t2.data
    if t1.requires_grad:
        nodes1.append(QTensor.GraphNode(tensor=t1, df=lambda g: _broadcast(d1, g),
                                        name="t1 grad " + str(t1.shape) + " broadcast " + str(t2.shape)))
    if t2.requires_grad:
        nodes2.append(QTensor.GraphNode(tensor=t2, df=lambda g: _broadcast(d2, g),
                                        name="t2 grad " + str(t1.shape) + " broadcast " + str(t2.shape)))
    return (QTensor(data=result1, requires_grad=t1.requires_grad, nodes=nodes1),
            QTensor(data=result2, requires_grad=t2.requires_grad, nodes=nodes2))


_NAMES = {}


def _cached_names(key, make):
    """Node names that follow from a word and shapes alone (`key`), made by `make()` once per key: the hot
    operations look `_NAMES` up themselves and call this only the first time."""
    names = _NAMES.get(key)
    if names is None:
        if len(_NAMES) > 4096:
            _NAMES.clear()
        names = _NAMES[key] = make()
    return names


def _edge_names(word, shape):
    """The two node names of an arithmetic edge pair, made once per word and shape."""
    def make():
        text = str(shape) + word + str(shape)
        return "t1 grad " + text, "t2 grad " + text
    return _cached_names((word, tuple(shape)), make)


def _same_grad(g):
    return g


def _neg_grad(g):
    return g.neg()


def _arith(t1, t2, kernel, word, grad1, grad2, op=None):
    """Shared recording of the four arithmetic functions. After broadcasting both operands have the
    result's shape, so their gradients need no folding. `grad1`/`grad2` make each edge's closure from
    the two core tensors; `op` names a function whose gradients read the operands (mul, div): its nodes
    record the operands' change counts (the second edge of div reads both)."""
    d1 = t1.data
    d2 = t2.data
    s1 = d1.shape
    lent = None
    r1 = t1.requires_grad
    r2 = t2.requires_grad
    # The kernel broadcasts as it goes, at the speed of equal shapes and to the same values as on the
    # expanded copies, which only the nodes need.
    data = kernel(d1, d2)
    if s1 != d2.shape:
        if not (r1 or r2):
            return QTensor(data, False)
        t1, t2 = _broadcast_operands(t1, t2)
        lent = d1 if t1.data is d1 else None
        d1 = t1.data
        if t2.data is d2:
            lent = d2
        d2 = t2.data
        s1 = d1.shape
    if r1 or r2:
        names = _NAMES.get((word, tuple(s1)))
        n1, n2 = names if names is not None else _edge_names(word, s1)
        nodes = []
        if op is None:
            if r1:
                nodes.append(_GraphNode(t1, grad1(d1, d2), n1))
            if r2:
                nodes.append(_GraphNode(t2, grad2(d1, d2), n2))
        else:
            if r1:
                nodes.append(_GraphNode(t1, grad1(d1, d2), n1, (op, d2, d2._version)))
            if r2:
                saved = (op, d1, d1._version) if op == "mul" else (op, d1, d1._version, d2, d2._version)
                nodes.append(_GraphNode(t2, grad2(d1, d2), n2, saved))
        if lent is not None:
            _count_lent_core(nodes, lent, op or word.strip())
        if QTensor.NO_GRAD:
            return QTensor(data, False, nodes)
        return _graph_result(data, nodes)
    return QTensor(data, r1 or r2)


def _count_lent_core(nodes, lent, op):
    """The edge into a broadcast copy that shares an operand's core tensor: what the copy receives is added
    into a buffer of that core's shape at the backward pass, so the edge records the shape (a new shape is
    refused as a change in place, values changed in place are not read). A record of the other operand's
    copy gives way: that copy is private, nothing can change it."""
    for node in nodes:
        if node.tensor.data is lent:
            saved = node.saved
            if saved is None or all(core is not lent for core in saved[1::2]):
                node.saved = (op, lent, (lent._version, lent.shape))


def _pass_on(t1, t2):
    return _same_grad


def _negated(t1, t2):
    return _neg_grad


def add(t1, t2):
    """Elementwise ``t1 + t2`` with broadcasting; records the gradient of both operands."""
    return _arith(t1, t2, CoreTensor.add, " add ", _pass_on, _pass_on)


def sub(t1, t2):
    """Elementwise ``t1 - t2`` with broadcasting; records the gradient of both operands."""
    return _arith(t1, t2, CoreTensor.sub, " sub ", _pass_on, _negated)


def _times_second(a, b):
    return b.mult


def _times_first(a, b):
    return a.mult


def mul(t1, t2):
    """Elementwise ``t1 * t2`` with broadcasting; records the gradient of both operands."""
    return _arith(t1, t2, CoreTensor.mult, " mul ", _times_second, _times_first, "mul")


def divide(t1, t2):
    """Elementwise ``t1 / t2`` with broadcasting; records the gradient of both operands."""
    return _arith(t1, t2, CoreTensor.div, " div ",
                  lambda a, b: lambda g: g.div(b),
                  lambda a, b: lambda g: g.neg().mult(a).div(b.sqr()), "divide")


def power(t1, t2):
    """Elementwise ``t1 ** t2``; records the gradient of both operands.

    :raises ValueError: when the two shapes differ
    """
    if t1.shape != t2.shape:
        raise ValueError("t1 and t2 shape should be equal")
    data = CoreTensor.element_pow(t1.data, t2.data)
    requires_grad = (t1.requires_grad or t2.requires_grad) and not QTensor.NO_GRAD
    nodes = []

    def _grad1(graddata, xdata, ydata):
        condition_power = _tarvel.where(ydata, ydata.sub(1), CoreTensor.ones_like(ydata))
        y = CoreTensor.element_pow(xdata, condition_power)
        return graddata.mult(ydata).mult(y)

    def _grad2(graddata, xdata, y):
        condition_power = _tarvel.where(xdata, xdata, CoreTensor.ones_like(xdata))
        condition_power = condition_power.log()
        condition_power = y.mult(condition_power)
        return graddata.mult(condition_power)

    d1, d2 = t1.data, t2.data
    if t1.requires_grad:
        nodes.append(QTensor.GraphNode(
            tensor=t1, df=lambda g: _broadcast(d1, _grad1(g, d1, d2)),
            name=" x^a grad: input shape " + str(t1.shape) + " power shape " + str(data.shape),
            saved=_saved_versions("power", d1, d2)))
    if t2.requires_grad:
        nodes.append(QTensor.GraphNode(
            tensor=t2, df=lambda g: _broadcast(d2, _grad2(g, d1, data)),
            name="a^x grad: input shape " + str(t1.shape) + " power shape " + str(data.shape),
            saved=_saved_versions("power", d1, data)))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes)


def transpose(t, dim: List[int]):
    """Permute the axes of ``t`` by the list ``dim`` (entry k names the input axis that becomes axis k);
    the gradient flows back through the inverse permutation.

    :raises TypeError: when ``dim`` is not a list
    """
    if dim is not None and dim.__class__ is not list:
        raise TypeError("transpose(): argument 'dim' must be list, not " + type(dim).__name__)
    return _permuted(t, t.data.transpose(dim), dim)


def _permuted(t, data, dim):
    """The result ``data`` of permuting ``t`` by ``dim`` (None: the axes reversed) with its gradient edge."""
    if dim is None:
        dim = list(range(data.ndim - 1, -1, -1))
    requires_grad = t.requires_grad and not QTensor.NO_GRAD
    nodes = []
    if t.requires_grad:
        def _get_grad(x):
            ndim = len(dim)
            # Negative axes count from the end; wrap them so the inverse is a true permutation.
            wrapped = [d + ndim if d < 0 else d for d in dim]
            index = [i for i, _ in sorted(enumerate(wrapped), key=lambda pair: pair[1])]
            return x.transpose(index)
        nodes.append(QTensor.GraphNode(tensor=t, df=_get_grad, name="tranpose grad dim = " + str(dim)))
    return QTensor(data=data, requires_grad=requires_grad, nodes=nodes)


def _broadcast(un_broadcast_grad, broadcast_grad):
    un_shape = un_broadcast_grad.shape
    if un_shape == broadcast_grad.shape:
        return broadcast_grad
    un_broadcast_grad_shape = un_broadcast_grad.getShape()
    broadcast_grad_shape = broadcast_grad.getShape()
    reduce_dimsize = broadcast_grad.ndim - un_broadcast_grad.ndim
    for _ in range(reduce_dimsize):
        un_broadcast_grad_shape.insert(0, 1)
    reps = []
    for i in range(len(broadcast_grad_shape)):
        reps.append(int(broadcast_grad_shape[i] / un_broadcast_grad_shape[i]))
    input_grad = _core.tarvel.TileGrad(broadcast_grad, un_broadcast_grad_shape, reps)
    input_grad.reshape_(un_broadcast_grad.getShape())
    return input_grad


def _parse_slice_string(x, i, it: slice):
    # Python's own slice rules: bounds clamped, negatives from the end, a negative step walks back.
    start, stop, step = it.indices(x.shape[i])
    if len(range(start, stop, step)) == 0:
        return "0:0:1"
    if stop < 0:
        return str(start) + "::" + str(step)
    return str(start) + ":" + str(stop) + ":" + str(step)


def _just_item(x_ndim, len_item):
    if len_item > x_ndim:
        raise ValueError("numbers of keys should not more than input shape length")


def _basic_strings(item, x):
    strings = []
    _just_item(x.ndim, len(item))
    for i, it in enumerate(item):
        if it.__class__ is py_slice:
            strings.append(_parse_slice_string(x, i, it))
        elif isinstance(it, int):
            strings.append(str(it))
        else:
            raise ValueError("only support slice and integar index")
    return strings


def _process_select_with_basic_indexings(item, x):
    return select(x, _basic_strings(item, x))


def _process_set_select_with_basic_indexings(key, x, value):
    return _basic_write(x, _basic_strings(key, x), value)


def get_prev(q):
    """The tensors that the graph edges of ``q`` lead to (its parents), making a zero gradient buffer for each
    that requires a gradient and has none; ``toposort``'s default ``parents``.
    """
    prev_tensor = []
    for node in q.nodes:
        t = node.tensor
        if t.requires_grad and t.grad is None:
            t.grad = zeros(t.shape)
        prev_tensor.append(t)
    return prev_tensor


def toposort(end_node, parents=get_prev):
    """The tensors of the graph that ends at ``end_node``, each once, in an order where every tensor comes
    before the tensors it was computed from (``end_node`` first); a generator.

    :param parents: the function that lists a tensor's parents; the default, ``get_prev``, also makes the missing
        gradient buffers of those that require a gradient
    """
    # Tensors are counted by identity; `listed` keeps each tensor's parents (and so the tensors) alive.
    # The default parents are get_prev's, listed inline.
    default = parents is _default_parents
    child_counts = {}
    listed = {}
    sort_stack = [end_node]
    while sort_stack:
        node = sort_stack.pop()
        key = id(node)
        count = child_counts.get(key)
        if count is None:
            child_counts[key] = 1
            if default:
                prev = []
                for graph_node in node.nodes:
                    t = graph_node.tensor
                    if t.requires_grad and t.grad is None:
                        t.grad = zeros(t.shape)
                    prev.append(t)
            else:
                prev = parents(node)
            listed[key] = prev
            sort_stack.extend(prev)
        else:
            child_counts[key] = count + 1

    childless_nodes = [end_node]
    while childless_nodes:
        node = childless_nodes.pop()
        yield node
        # the default parents were listed, and their buffers made, during discovery
        for parent in (listed.pop(id(node)) if default else parents(node)):
            key = id(parent)
            count = child_counts[key]
            if count == 1:
                childless_nodes.append(parent)
            else:
                child_counts[key] = count - 1


_default_parents = get_prev


class _Fill(object):
    """A contribution that repeats one value over a shape (what a whole-tensor sum or mean hands its input).
    The engine adds the value itself into a gradient: one pass, and into known zeros a write alone."""

    __slots__ = ("value", "shape")

    def __init__(self, value, shape):
        self.value = value
        self.shape = shape

    def tensor(self):
        """The repeated core tensor, as the gradient function itself returns it."""
        return CoreTensor.full(self.shape, self.value)

    def addend(self, target):
        """What `target.add_` takes for this contribution: the value where `target` has the fill's shape
        (the same sums, element by element), else the repeated tensor, so that a mismatch fails as before."""
        return self.value if target.shape == self.shape else self.tensor()


class _FillGrad(object):
    """The `df` of a reduction that hands every element of its input the same value, ``value(g)``. Called,
    it returns the repeated core tensor as any `df` does; the engine asks `fill` for the value alone."""

    __slots__ = ("tensor", "value")

    def __init__(self, tensor, value):
        self.tensor = tensor
        self.value = value

    def __call__(self, g):
        return self.fill(g).tensor()

    def fill(self, g):
        return _Fill(self.value(g), self.tensor.shape)


def _sum_contributions(a, b):
    if b.__class__ is _Fill:
        b = b.addend(a) if a.__class__ is CoreTensor else b.tensor()
    if a.__class__ is _Fill:
        a = a.tensor()
    if a.__class__ is CoreTensor:
        return a.add(b)
    if b.__class__ is CoreTensor:
        return b.add(a)
    return a + b


def _add_into(grad, contribution):
    """Adds a contribution (a core tensor, a `_Fill`, or what a gradient function returned as a number or
    array) into the core tensor `grad`."""
    grad.add_(contribution.addend(grad) if contribution.__class__ is _Fill else contribution)


def _receive(tensor, outgrad, sole):
    """A tensor's turn with its contributions summed in the core tensor `outgrad`: they go into its gradient,
    and what its own gradient functions receive is returned. Contributions that nothing else holds (`sole`)
    become a buffer that nobody can have seen yet (one still pending, or known zeros) instead of being added
    into it: no pass and no second buffer. Otherwise they are added, into zeros made now if need be."""
    grad = tensor.__dict__.get("grad", _PENDING)
    if grad is _PENDING and not _pends(tensor.__class__):
        # a subclass with a `grad` of its own (versions of written tensors never come here: they have none)
        grad = tensor.grad
        if grad is None:
            grad = tensor.grad = zeros(tensor.shape)
    if grad is not _PENDING:
        return _into_buffer(grad, outgrad, sole)
    if sole and outgrad.shape == tensor.data.shape:
        outgrad._plus_zero_()  # the bits of adding it into zeros: -0.0 becomes +0.0
        tensor.grad = _plain_tensor(outgrad)
    else:
        tensor.grad = _plain_tensor(_zeros_plus(outgrad, tensor.data))
    return outgrad


_PENDING_CLASSES = {}


def _pends(cls):
    """Whether instances of `cls` get their `grad` from QTensor's pending buffer while they hold none."""
    pends = _PENDING_CLASSES.get(cls)
    if pends is None:
        owner = next(c for c in cls.__mro__ if "grad" in c.__dict__)
        pends = _PENDING_CLASSES[cls] = owner is QTensor
    return pends


def _zeros_plus(contribution, like):
    """A new buffer of `like`'s shape with `contribution` added into zeros: in one pass when the shapes agree
    (the same sums, +0 + each element), else as zeros and `add_` (a one-element contribution fills it; any
    other shape fails as an `add_` does)."""
    if contribution.shape == like.shape:
        return contribution._plus_zero()
    buffer = CoreTensor.zeros_like(like)
    buffer.add_(contribution)
    return buffer


def _into_buffer(buffer, contribution, sole):
    """Adds the core tensor `contribution` into the gradient buffer `buffer` (a QTensor). Into known zeros, a
    contribution that nothing else holds (`sole`) becomes the buffer's values instead; into zeros that
    zero_grad left unwritten it is written once. Returns the core tensor that holds the contribution's values
    afterwards (the buffer's, once taken: a taken contribution is left empty)."""
    held = buffer.__dict__
    data = held.get("data")
    if data is None:  # zeros that zero_grad left unwritten, or no data at all (then reading it fails)
        with _first_values:  # a read writing the zeros meanwhile goes first
            aside = held.get("_zeros_to_write")
            if aside is not None and aside.shape == contribution.shape:
                # Written once with +0 + the contribution: the buffer keeps its memory, as a weight's gradient
                # does from step to step (a block that changed hands every step would keep the cache from seeing
                # that work shrank), and the contribution goes back at once.
                aside._assign_plus_zero_(contribution)
                held["data"] = aside
                del held["_zeros_to_write"]
                return contribution
        data = buffer.data
    if sole:
        return data if data._add_or_take_(contribution) else contribution
    data.add_(contribution)
    return contribution


def _taken_in(tensor, outgrad, into_grad):
    """A tensor's turn with contributions that are no core tensor (a `_Fill`, or what a gradient function
    returned as a number or array): they are added into its gradient, then made a core tensor of its shape
    for its own gradient functions."""
    if into_grad:
        _add_into(tensor.grad.data, outgrad)
    if not tensor.nodes:
        return outgrad
    if outgrad.__class__ is _Fill:
        return outgrad.tensor()
    return CoreTensor.zeros(tensor.data.shape).add(outgrad)


_PENDING = object()


def _sole_count():
    probe = object()
    return _getrefcount(probe)


# What `_getrefcount` reports for an object that one local variable alone holds.
_SOLE = _sole_count()


def backprop(g, end_node):
    """The backward pass from ``end_node`` with ``g`` (a QTensor of its shape) as its gradient:
    ``end_node.backward(grad)`` calls it after putting ``g`` into ``end_node``'s own gradient. Each tensor of the
    graph that requires a gradient has its contributions added into its ``grad``.

    :raises RuntimeError: when a tensor that a gradient function reads was changed in place since the forward pass
    """
    # Each tensor collects this pass's contributions in its own buffer, adds them into `grad` once at its
    # turn, and passes on only them: repeated passes and losses sharing intermediates simply add up.
    # The walk is toposort's with its default parents, inlined: same discovery, same release order.
    # `listed` keeps each tensor's node list as discovery saw it (and so its parents alive: ids stay unique).
    child_counts = {}
    listed = {}
    sort_stack = [end_node]
    while sort_stack:
        node = sort_stack.pop()
        key = id(node)
        count = child_counts.get(key)
        if count is None:
            child_counts[key] = 1
            nodes = listed[key] = tuple(node.nodes)
            for graph_node in nodes:
                t = graph_node.tensor
                if t._writes:
                    t = _inplace.written_parent(graph_node)
                # A missing buffer becomes pending, as one never read stays: the tensor's first contribution
                # becomes it (a read before its turn makes the zeros, as before).
                if t.requires_grad and t.__dict__.get("grad", 0) is None:
                    del t.grad
                sort_stack.append(t)
        else:
            child_counts[key] = count + 1

    outgrads = {id(end_node): g.data}
    childless_nodes = [end_node]
    while childless_nodes:
        tensor = childless_nodes.pop()
        key = id(tensor)
        outgrad = outgrads.pop(key)
        if outgrad.__class__ is not CoreTensor:
            outgrad = _taken_in(tensor, outgrad, tensor is not end_node and tensor.__class__ is not _Version)
        elif tensor is not end_node and tensor.__class__ is not _Version:
            # Held by nothing but `outgrad`, a contribution may become the buffer (see _receive). Counted
            # before the call, whose arguments would count too. A version has no buffer: what it receives
            # flows on as it is.
            sole = _getrefcount(outgrad) == _SOLE
            outgrad = _receive(tensor, outgrad, sole)
        nodes = tensor.nodes
        if nodes:
            for node in nodes:
                saved = node.saved
                if saved is not None and (saved[1]._version != saved[2] or len(saved) > 3):
                    _check_saved(saved)
                df = node.df
                ingrad = df.fill(outgrad) if df.__class__ is _FillGrad else df(outgrad)
                pkey = id(node.tensor)
                prev = outgrads.get(pkey)
                outgrads[pkey] = ingrad if prev is None else _sum_contributions(prev, ingrad)
            ingrad = prev = None  # only `outgrads` holds the contributions, so they count as sole
        for graph_node in listed.pop(key):
            parent = graph_node.tensor
            pkey = id(parent)
            count = child_counts[pkey]
            if count == 1:
                if not listed[pkey] and not parent.nodes and parent is not end_node:
                    # A leaf's turn only adds its contributions into its gradient: taken now, that buffer
                    # (a weight's gradient, say) is not held while the rest of the graph is walked.
                    del listed[pkey]
                    contribution = outgrads.pop(pkey)
                    if contribution.__class__ is CoreTensor:
                        sole = _getrefcount(contribution) == _SOLE
                        _receive(parent, contribution, sole)
                    else:
                        _add_into(parent.grad.data, contribution)
                    del contribution
                else:
                    childless_nodes.append(parent)
            else:
                child_counts[pkey] = count - 1
    if outgrads:
        _flush_cycle_contributions(end_node, outgrads)


def _flush_cycle_contributions(end_node, outgrads):
    """A graph that leads back to a tensor (a node appended by hand) closes a cycle: what reached it
    after its turn is added to its gradient without flowing further. A write's value computed from the
    tensor itself reaches the tensor as it was before the write, so it closes none."""
    stack, seen = [end_node], set()
    while stack and outgrads:
        t = stack.pop()
        key = id(t)
        if key in seen:
            continue
        seen.add(key)
        buffered = outgrads.pop(key, None)
        if buffered is not None and t.__class__ is not _Version:
            if buffered.__class__ is CoreTensor:
                # it may be another tensor's gradient buffer (a gradient passed on unchanged), which a later
                # step of this loop could still add into
                buffered = buffered.clone()
            _add_into(t.grad.data, buffered)
        stack.extend(node.tensor for node in t.nodes)


def _just_if_advance_index(item, shape):
    index_list = []
    num_none = 0
    use_advance = False
    for it in item:
        if isinstance(it, QTensor):
            if it.device != 0:
                raise _AdvanceKeyRefused("Use QTensor on CPU device as advance index")
            values = it.to_numpy()
            # truncated toward zero; values no int64 can hold (NaN included) index nothing
            if not np.all(np.abs(values) < 2.0 ** 63):
                raise IndexError("QTensor index: index tensor holds values beyond the int64 range")
            index_list.append(values.astype(int))
            use_advance = True
            continue
        elif it is Ellipsis:
            raise _AdvanceKeyRefused("Cannot use ellipsis (`...`) for QTensor indexing,"
                                     + " " * 25 + "use (`:`) instead.")
        elif it is None:
            num_none += 1
        index_list.append(it)
    index_list = tuple(index_list)
    ell_ndim = len(shape) + num_none - len(index_list)
    expanded_key = index_list + (py_slice(None, None, None),) * py_max(ell_ndim, 0)
    return expanded_key, use_advance


_MAX_INDEXED_AXES = 10  # the core's index description has 10 slots
_MAX_RESULT_AXES = 15


def _prepare_indice_for_advance_indexing(ishape, dshape, m):
    if m > _MAX_INDEXED_AXES:
        raise IndexError("QTensor index: integer-array indexing covers at most %d axes, got %d"
                         % (_MAX_INDEXED_AXES, m))
    if len(ishape) - 1 + len(dshape) - m > _MAX_RESULT_AXES:
        raise IndexError("QTensor index: the result of integer-array indexing may have at most %d axes, got %d"
                         % (_MAX_RESULT_AXES, len(ishape) - 1 + len(dshape) - m))
    k = 1
    for i in range(m, len(dshape)):
        k *= dshape[i]
    strides = np.zeros([10])
    mshape = np.zeros([10])
    stride = k
    for i in range(m - 1, -1, -1):
        strides[i] = stride
        mshape[i] = dshape[i]
        stride *= dshape[i]
    oshape = np.ones([15]) * -1000
    for i in range(len(ishape) - 1):
        oshape[i] = ishape[i + 1]
    for i in range(len(dshape) - m):
        oshape[len(ishape) - 1 + i] = dshape[m + i]
    oshape_valid_length = sum(oshape > -1000)
    oshape = oshape[:oshape_valid_length].astype(int).tolist()
    return oshape, mshape, strides, int(k)


def _boolarray_slice_grad(input_ctensor, outgrad, bool_array):
    return CoreTensor.slice_bp(input_ctensor, bool_array.data, outgrad)


def _getitem_advance_grad(grad, c_indice, mshape, strides, inputshape, n, m, k):
    c_out = CoreTensor.zeros(inputshape)
    grad.advance_indexing_bp_for_pyfun(n, m, k, mshape, strides, c_indice, c_out)
    return c_out


def _boolarray_set_slice_grad(input_ctensor, outgrad, bool_array):
    return CoreTensor.set_slice_bp(input_ctensor, bool_array.data, outgrad)


def maybe_wrap_dim(dim: int, dim_post_expr: int, wrap_scalar: bool = True):
    """The axis ``dim`` of a tensor of ``dim_post_expr`` axes as a non-negative index (-1 is the last); a tensor
    of no axes counts as one.

    :raises AssertionError: when ``dim`` is out of range

    >>> from pytarvel.tensor import tensor as T
    >>> T.maybe_wrap_dim(-1, 3)
    2
    """
    if dim_post_expr <= 0:
        assert wrap_scalar
        dim_post_expr = 1
    minv = -dim_post_expr
    maxv = dim_post_expr - 1
    assert not (dim < minv or dim > maxv)
    if dim < 0:
        dim += dim_post_expr
    return dim


def _is_advanced_index(idx):
    if isinstance(idx, (np.ndarray, int, list, tuple)):
        return True
    if isinstance(idx, py_slice) or idx is None:
        return False
    if isinstance(idx, range):
        return True
    raise RuntimeError("illegal index type {}".format(type(idx)))


def _advanced_index_to_array(idx, ax_len):
    if isinstance(idx, np.ndarray):
        return idx.astype(int)
    if isinstance(idx, (list, tuple)):
        return np.array(idx)
    if isinstance(idx, int):
        return np.array([idx])
    if isinstance(idx, py_slice):
        start, stop, step = idx.indices(ax_len)
        return np.arange(start, stop, step)
    if isinstance(idx, range):
        return np.arange(idx.start, idx.stop, idx.step)
    raise RuntimeError("illegal index type {}".format(type(idx)))


def _drop_slice_none_at_end(key):
    key = list(key)
    while key and isinstance(key[-1], py_slice) and key[-1] == py_slice(None, None, None):
        key.pop()
    return tuple(key)


def get_bdshape_for_slice(key, data_shape):
    """Used by integer-array indexing (``t[key]``): the broadcast shape of the key's advanced entries and
    the key's entries as broadcast index arrays.

    :raises IndexError: when the key has more entries than ``data_shape`` has axes
    """
    key_nd = tuple(k for k in key if k is not None)
    if len(key_nd) < len(data_shape):
        raise RuntimeError("too few indices after normalization: expected `ndim` ({}) but got {}. "
                           "This is a bug, please report it!".format(len(data_shape), len(key_nd)))
    if len(key_nd) > len(data_shape):
        raise IndexError("too many indices ({}) for array with {} dimensions".format(len(key_nd),
                                                                                    len(data_shape)))
    ndim = len(key_nd)
    adv_axs = [i for i, k in enumerate(key) if _is_advanced_index(k)]
    adv_axs_nd = [i for i, k in enumerate(key_nd) if _is_advanced_index(k)]
    adv_idcs_are_adjacent = bool(np.all(np.diff(adv_axs) == 1))
    nonadv_axs_nd = [i for i in range(ndim) if i not in adv_axs_nd]
    adv_idcs_nd = [key_nd[i] for i in adv_axs_nd]
    idcs_short = _drop_slice_none_at_end(key_nd)
    dropped_axs = list(range(len(idcs_short), ndim))
    if adv_idcs_are_adjacent:
        axs_nd_permut = axs_nd_permut_inv = tuple(range(ndim))
        idcs_permut_short = idcs_short
        block_axs_nd = adv_axs_nd
    else:
        idcs_permut_short = (adv_idcs_nd
                             + [key_nd[i] for i in range(ndim)
                                if i not in adv_axs_nd and i not in dropped_axs])
        block_axs_nd = list(range(len(adv_axs_nd)))
        axs_nd_permut = adv_axs_nd + nonadv_axs_nd
        axs_nd_permut_inv = list(np.argsort(axs_nd_permut))
    shape_nd_permut = tuple(data_shape[i] for i in axs_nd_permut)
    converted_idcs_short = [_advanced_index_to_array(idx, ax_len)
                            for idx, ax_len in zip(idcs_permut_short, shape_nd_permut)]
    bcast_idcs_permut_short = _broadcast_advanced_indices(converted_idcs_short, block_axes=block_axs_nd)
    converted_advanced_idcs = [_advanced_index_to_array(key_nd[ax], data_shape[ax]) for ax in adv_axs_nd]
    bcast_advanced_shape = _broadcast_shapes(converted_advanced_idcs)
    bcast_idcs_short = [bcast_idcs_permut_short[ax] for ax in axs_nd_permut_inv
                        if axs_nd_permut[ax] not in dropped_axs]
    return bcast_advanced_shape, bcast_idcs_short


def _get_broadcast_shape(shape1, shape2):
    if shape1 == shape2:
        return shape1
    length1 = len(shape1)
    length2 = len(shape2)
    if length1 > length2:
        shape = list(shape1)
    else:
        shape = list(shape2)
    i = py_max(length1, length2) - 1
    for a, b in zip(shape1[::-1], shape2[::-1]):
        if a != 1 and b != 1 and a != b:
            raise ValueError("shape1=" + str(shape1) + " is not broadcastable to shape2=" + str(shape2))
        shape[i] = b if a == 1 else a
        i -= 1
    return tuple(shape)


def _broadcast_shapes(seq):
    return reduce(_get_broadcast_shape, [arr.shape for arr in seq], ())


def _broadcast_advanced_indices(arrays, block_axes):
    block_shape = _broadcast_shapes([arrays[ax] for ax in block_axes])
    ndim_blk = len(block_shape)
    ndim_blk_delta = ndim_blk - len(block_axes)
    ndim_lead = block_axes[0]
    ndim_trail = len(arrays) - (block_axes[-1] + 1)
    bcast_shape = (tuple(arr.shape[0] for arr in arrays[:ndim_lead]) + block_shape
                   + tuple(arr.shape[0] for arr in arrays[block_axes[-1] + 1:]))
    bcast_arrays = [None] * len(arrays)
    for ax in block_axes:
        arr = np.broadcast_to(arrays[ax], block_shape)
        shp = (1,) * ndim_lead + tuple(block_shape) + (1,) * ndim_trail
        bcast_arrays[ax] = np.broadcast_to(arr.reshape(shp), bcast_shape)
    for ax in set(range(len(arrays))) - set(block_axes):
        shp = [1] * len(bcast_shape)
        if ax < ndim_lead:
            shp[ax] = arrays[ax].shape[0]
        else:
            shp[ax + ndim_blk_delta] = arrays[ax].shape[0]
        bcast_arrays[ax] = np.broadcast_to(arrays[ax].reshape(shp), bcast_shape)
    return tuple(bcast_arrays)


from . import _inplace  # noqa: E402  (writes into tensors in place; it builds on the names above)
from . import _numpy_hooks  # noqa: E402  (how numpy sees a tensor; it builds on QTensor)
from ._inplace import _Version  # noqa: E402
from ._functions import *  # noqa: E402,F401,F403  (the rest of the tensor library)
