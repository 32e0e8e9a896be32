"""Array conversions shared by the quantum layers: inputs, outputs, gradients and weights of circuit runs.

Each layer module keeps its own thin, documented wrappers under its own names; the conversions live here once.
"""
import operator
import reprlib
import sys
import types
import weakref
from collections import OrderedDict
from collections.abc import Iterator

import numpy as np

from pytarvel import _core
from pytarvel.tensor import QTensor


def as_array(value):
    """A new numpy array of a QTensor's values, or of anything numpy converts."""
    return np.array(value.data) if isinstance(value, QTensor) else np.array(value)


def _refs_of(out):
    return sys.getrefcount(out)


# The reference count a result has inside kept when nothing but the caller's temporary holds it.
_FRESH_REFS = _refs_of(object())

# Entries a result list may hold as they are: numbers no later run can change.
_IMMUTABLE_NUMBERS = frozenset((float, int, bool, complex, np.float64, np.float32, np.int64, np.int32, np.bool_,
                                np.complex128))


# Who returns the results of the adapter layers, for kept's message.
CIRCUIT_OBJECT_RUN = "the circuit object's run"


def _not_a_result(out, what):
    """The TypeError for a run that returned a generator or another iterator: numpy would make one object of it,
    which fails later with a message about arrays."""
    kind = "a generator" if isinstance(out, types.GeneratorType) else "an iterator (%s)" % type(out).__name__
    return TypeError("%s returned %s; it should return a number, a list or an array of numbers "
                     "(wrap it in list(...))" % (what, kind))


# The most axes numpy gives an array (numpy 2 gives 64 and may not name the limit).
_MAX_AXES = getattr(np, "MAXDIMS", 64)


def _tensor_values(out):
    """A new numpy array of the values of a tensor of this package (a ``QTensor`` or a core ``Tensor``), or None
    for anything else: a circuit may return either, and numpy reads neither inside a list."""
    if isinstance(out, QTensor):
        return np.array(out.data)
    if isinstance(out, _core.Tensor):
        return np.array(out)
    return None


def _too_deep(what):
    return ValueError("%s returned a result nested too deeply to be read as numbers; it should return a number, "
                      "a list or an array of numbers" % what)


def _cells(out, what, within=()):
    """``out`` with every object array in it, at any depth and in lists and tuples too, read as nested lists of its
    cells, down to numbers and arrays of numbers (which numpy then copies); ``within`` holds the containers on the
    way down, so that one holding itself is refused instead of recursing without end. A result of more levels
    than an array has axes is refused at the first level too many, long before the interpreter's recursion limit
    (a 0-d object array counts as a level: no circuit returns a chain of them)."""
    if isinstance(out, np.ndarray):
        _refuse_masked(out, what)
        if not out.dtype.hasobject:
            return out
        inner = out.tolist()
    elif type(out) is list or type(out) is tuple:
        inner = out
    else:
        values = _tensor_values(out)
        return out if values is None else values
    if id(out) in within:
        raise ValueError("%s returned a result that holds itself; it should return a number, a list or an array of "
                         "numbers" % what)
    if len(within) == _MAX_AXES:
        raise _too_deep(what)
    within += (id(out),)
    if type(inner) is list or type(inner) is tuple:
        if _IMMUTABLE_NUMBERS.issuperset(map(type, inner)):
            # a new list even when tolist gave one: a 0-d array's cell may be the circuit's own list
            return list(inner)
        return [_cells(cell, what, within) for cell in inner]
    # the one cell of a 0-d array
    return _cells(inner, what, within)


def _walked(out, what):
    """``_cells`` of ``out``; a result nested deeper than the walk can go (from a caller deep in recursion already)
    is refused as one nested too deeply."""
    try:
        return _cells(out, what)
    except RecursionError:
        raise _too_deep(what) from None


def _entry(shape):
    return "an entry of shape %s" % list(shape) if shape else "a number"


def _shape(cells, what):
    """The shape numpy gives the walked ``cells``. A ragged result is refused naming the shapes of two entries side
    by side, which numpy's message does not."""
    if isinstance(cells, np.ndarray):
        return cells.shape
    if type(cells) is not list and type(cells) is not tuple:
        return ()
    shapes = [_shape(cell, what) for cell in cells]
    for shape in shapes:
        if shape != shapes[0]:
            raise ValueError("%s returned a ragged result (%s beside %s); it should return a number, a list or an "
                             "array of numbers" % (what, _entry(shapes[0]), _entry(shape)))
    return (len(cells),) + (shapes[0] if shapes else ())


def _is_number(cell):
    # what float() and complex() read without parsing text
    kind = type(cell)
    return hasattr(kind, "__float__") or hasattr(kind, "__complex__") or hasattr(kind, "__index__")


def _refuse_no_numbers(copy, what):
    """The TypeError for an array of values that numpy may cast to numbers but that are none: text (forward would
    read it as numbers and backward could not subtract it), records of a structured array, and dates or durations
    (read as counts of days or seconds since 1970). Object arrays are read cell by cell instead."""
    kind = copy.dtype.kind
    if kind in "biufcO":
        return
    if kind in "US":
        cause = "text (%s)" % reprlib.repr(copy.flat[0] if copy.size else copy)
    elif kind == "V":
        cause = "a structured array (fields %s)" % ", ".join(copy.dtype.names or ()) if copy.dtype.names \
            else "raw bytes (%s)" % copy.dtype
    else:
        cause = "dates or durations (%s)" % copy.dtype
    raise TypeError("%s returned %s, not numbers; it should return a number, a list or an array of numbers"
                    % (what, cause))


def _refuse_masked(values, what):
    """The ValueError for a masked array with masked cells: numpy reads the values hidden under the mask."""
    if isinstance(values, np.ma.MaskedArray) and np.ma.is_masked(values):
        shown = "the masked constant np.ma.masked" if values is np.ma.masked else \
            "a masked array (%d of its %d cells masked)" % (np.ma.count_masked(values), values.size)
        raise ValueError("%s returned %s; it should return a number, a list or an array of numbers (fill the "
                         "masked cells first: .filled(value))" % (what, shown))


# The integers from which on (in magnitude) the nearest float is infinity: float() refuses them.
_TOO_LARGE_FOR_A_FLOAT = 2 ** 1024 - 2 ** 970


def _whole_number(cell):
    """``cell`` as an int when it is one or has ``__index__``, else None."""
    if isinstance(cell, int):
        return cell
    if hasattr(type(cell), "__index__"):
        try:
            return operator.index(cell)
        except Exception:
            return None
    return None


def _too_large(cell, what):
    whole = _whole_number(cell)
    if whole is not None:
        shown = "an integer of %d digits" % len(str(abs(whole))) if abs(whole).bit_length() < 14000 \
            else "an integer of %d bits" % abs(whole).bit_length()
        if not isinstance(cell, int):
            shown += " (%s)" % type(cell).__name__
    else:
        try:
            shown = "%s (%s)" % (reprlib.repr(cell), type(cell).__name__)
        except ValueError:        # a number whose text is longer than the interpreter converts
            shown = "a %s" % type(cell).__name__
    return OverflowError("%s returned a number too large for a float: %s; it should return numbers that a float "
                         "holds (up to about 1.8e308)" % (what, shown))


def _refuse_huge_integers(cells, what):
    """Refuses a list of numbers holding a Python integer that no float holds, which numpy would refuse with an
    error that names neither the circuit nor the number."""
    for cell in cells:
        if type(cell) is int and not -_TOO_LARGE_FOR_A_FLOAT < cell < _TOO_LARGE_FOR_A_FLOAT:
            raise _too_large(cell, what)


def _holds_a_finite_number(cell, read):
    """Whether ``cell``, read as ``read`` (a float or complex with an infinite part), is finite all the same: a
    decimal or a long double beyond the float range reads as infinity, where a genuine infinity equals the one read.
    A cell that cannot be compared is what its ``__float__`` says."""
    if type(cell).__eq__ is object.__eq__:
        return False
    try:
        return not bool(cell == read)
    except Exception:
        return False


def _refuse_finite_read_as_infinite(cells, read, what):
    """Refuses ``cells`` when one of them, finite, was read into ``read`` (their float64 or complex128 values) as
    infinity: a number too large for a float, as an integer that large is. Infinities and NaN are data."""
    for index in np.flatnonzero(np.isinf(read)):          # a complex value with either part infinite
        cell = cells.flat[index]
        if _holds_a_finite_number(cell, read.flat[index].item()):
            raise _too_large(cell, what)


def _refuse_long_floats_beyond(values, what):
    """Refuses an array of long doubles (real or complex) holding a finite value that no float64 holds."""
    with np.errstate(over="ignore"):
        read = values.astype(np.complex128 if values.dtype.kind == "c" else np.float64)
    _refuse_finite_read_as_infinite(values, read, what)


# numpy's numbers of the long double dtypes, real and complex: their values may lie beyond the float range
_LONG_FLOATS = (np.dtype(np.longdouble).num, np.dtype(np.clongdouble).num)


def _failure(error):
    """What reading a cell raised, for a message: a TypeError's or ValueError's text says it; anything else that a
    cell's own ``__float__`` or ``__index__`` raised is named by its kind too."""
    if isinstance(error, (TypeError, ValueError)):
        return str(error)
    return "%s: %s" % (type(error).__name__, error) if str(error) else type(error).__name__


def _read_as_numbers(copy, what):
    """An object array of cells that are numbers (what ``float()`` or ``complex()`` reads: fractions, decimals, objects
    with only ``__float__``) as float64, or as complex128 when a cell is complex: backward subtracts two runs'
    results, which such cells may not support, and forward reads them as floats too. A finite cell read as
    infinity (a decimal of 1e400) is refused as too large."""
    read = None
    with np.errstate(over="ignore"):       # long double cells beyond the float range: refused below
        try:
            read = copy.astype(np.float64)
        except TypeError:
            try:
                read = copy.astype(np.complex128)
            except Exception:
                pass
        except Exception:     # a value out of range, or a cell's own conversion failed: read cell by cell below
            pass
    if read is not None:
        _refuse_finite_read_as_infinite(copy, read, what)
        return read
    for cell in copy.flat:
        try:
            complex(cell) if hasattr(type(cell), "__complex__") and not hasattr(type(cell), "__float__") \
                else float(cell)
        except OverflowError:
            raise _too_large(cell, what) from None
        except Exception as refused:
            raise TypeError("%s returned a result with a cell that cannot be read as a number: %s (%s); it should "
                            "return a number, a list or an array of numbers"
                            % (what, reprlib.repr(cell), _failure(refused))) from refused
    with np.errstate(over="ignore"):
        read = copy.astype(np.complex128)   # complex cells beside ones that only complex() reads
    _refuse_finite_read_as_infinite(copy, read, what)
    return read


def _refuse_cells(copy, what):
    """The TypeError for an object array read down as far as it goes: the first cell that is no number is named;
    arrays are blamed only when no such cell is beside them."""
    for cell in copy.flat:
        if not isinstance(cell, np.ndarray) and not _is_number(cell):
            raise TypeError("%s returned a result with a cell that is not a number: %s (%s); it should return a "
                            "number, a list or an array of numbers" % (what, reprlib.repr(cell), type(cell).__name__))
    if any(isinstance(cell, np.ndarray) for cell in copy.flat):
        raise TypeError("%s returned arrays that cannot be read as numbers; it should return a number, a "
                        "list or an array of numbers" % what)


def _copy(out, what):
    """A numpy array of numbers copied from ``out``, sharing no cell with it: numpy copies object arrays (and lists
    of them) by reference, so those are read down to their numbers first, and cells that are numbers of other
    kinds are read as floats. Values that are no numbers are refused (``_refuse_no_numbers``), and so are integers
    too large for a float. Lists and tuples are walked first, as numpy reads no tensor of this package in them."""
    values = _tensor_values(out)
    if values is not None:
        return values
    _refuse_masked(out, what)
    if type(out) is list or type(out) is tuple:
        copy = None
    else:
        try:
            copy = np.array(out)
        except ValueError:
            # numpy's message says neither that a list holds itself nor where a result is ragged: the walk says
            # the first, _shape the second
            copy = None
    if copy is None or copy.dtype.hasobject:
        cells = _walked(out, what)
        try:
            copy = np.array(cells)
        except ValueError:
            copy = None
        if copy is None:
            if len(_shape(cells, what)) > _MAX_AXES:
                raise _too_deep(what)
            copy = np.array(cells)   # numpy's own error for what neither explains
        if copy.dtype.hasobject:
            _refuse_cells(copy, what)
            copy = _read_as_numbers(copy, what)
    _refuse_no_numbers(copy, what)
    if copy.dtype.num in _LONG_FLOATS:
        _refuse_long_floats_beyond(copy, what)
    return copy


def kept(out, what="the circuit function", _ndarray=np.ndarray, _refs=sys.getrefcount, _fresh=_FRESH_REFS,
         _weak=weakref.getweakrefcount, _scalars=_IMMUTABLE_NUMBERS, _iterator=Iterator, _long=_LONG_FLOATS):
    """A run result that later runs cannot change: a circuit may reuse one buffer for its results. Only a result
    nothing else can reach is kept as it is: numbers; a list of numbers that nothing else holds; an array that
    owns its memory (no view, no memory lent by another owner) and that nothing else holds, not even weakly (a
    circuit may find its buffer again through a weak reference). Anything else becomes a copy. Call it on the
    call's value itself (``kept(f(x))``): a result held by a name of the caller counts as held elsewhere and is
    copied. An array of Python objects is read down to the numbers in its cells, however deeply object arrays
    nest, so no cell is shared with the circuit; cells that are numbers of other kinds (fractions, objects with only
    ``__float__``) are read as floats. A ``QTensor`` or a core ``Tensor`` is read as its values, alone or in a list.
    (Names are bound as defaults: this runs once per circuit call.)

    :param what: who returned ``out``, for the messages when it is a generator, another iterator or not numbers
    :raises TypeError: when ``out`` is a generator or another iterator, or holds text, records of a structured
        array, dates or durations, cells that are not numbers or arrays that are not numbers, or a cell whose own
        ``__float__`` or ``__index__`` fails (chained from its error; an interrupt passes as it is)
    :raises ValueError: when ``out`` holds itself, is ragged (entries side by side of different shapes), nests
        deeper than an array has axes or holds masked cells of a masked array
    :raises OverflowError: when ``out`` holds a finite number too large for a float (from about 1.8e308 on), of any
        type: an integer (or an object with ``__index__``), a long double, a decimal, a fraction; infinities and NaN
        are read as they are
    """
    t = type(out)
    if t is _ndarray:
        # numpy numbers its dtypes of numbers 0 (bool) to 16 (complex long double); objects (17), text (18, 19) and
        # the rest follow, so one comparison lets numbers past
        if out.dtype.num > 16:
            if out.dtype.hasobject:
                cells = out.tolist()
                if out.ndim == 1:
                    kinds = set(map(type, cells))
                    if kinds <= _scalars:
                        # one axis of numbers: tolist made a new list (of a 0-d array it gives the cell itself)
                        if int in kinds:
                            _refuse_huge_integers(cells, what)
                        return cells
                # its cells may be arrays the circuit writes again, which a copy of the array would share; so may
                # the cells of an object array in a cell (a 0-d array holding an object array)
                return _copy(cells, what)
            _refuse_no_numbers(out, what)
        elif out.dtype.num in _long:
            _refuse_long_floats_beyond(out, what)
        if _refs(out) <= _fresh and not _weak(out) and out.flags.owndata:
            return out
        return np.array(out)
    if t is float:
        return out
    if t is int:
        if -_TOO_LARGE_FOR_A_FLOAT < out < _TOO_LARGE_FOR_A_FLOAT:
            return out
        raise _too_large(out, what)
    if t is list:
        kinds = set(map(type, out))
        if kinds <= _scalars:
            if int in kinds:
                _refuse_huge_integers(out, what)
            return out if _refs(out) <= _fresh else out.copy()
        # its entries may be arrays the circuit writes again: numpy copies them with the list
        return _copy(out, what)
    if isinstance(out, _iterator):
        raise _not_a_result(out, what)
    return _copy(out, what)


def input_rows(input_data):
    """A layer input as numpy: a scalar becomes [[v]], a one-row batch becomes that row, at most two axes."""
    values = as_array(input_data)
    if values.ndim == 0:
        return values.reshape((1, 1))
    if values.ndim == 1:
        return values
    if values.ndim > 2:
        raise ValueError("Input data for quantum circuits should not more than two dim.")
    if values.shape[0] == 1:
        return values.reshape((values.shape[1],))
    return values


def output_rows(output_data, as_column):
    """Per-row circuit results as a numpy array of one row per sample; a vector becomes a column or a row."""
    values = as_array(output_data)
    if values.ndim == 0:
        return values.reshape((1, 1))
    if values.ndim == 1:
        n = values.shape[0]
        return values.reshape((n, 1)) if as_column else values.reshape((1, n))
    return values


def with_last_width(layer, values):
    """The stacked results ``values`` [rows, ...] of a forward pass of ``layer``. A batch of no rows runs no circuit,
    so its results cannot tell their width: they take the shape of the layer's last results after the rows (and
    keep their own before the layer has run), so that an empty last batch joins the others. The results of any
    other batch set that shape."""
    if values.shape[0]:
        layer._result_shape = values.shape[1:]
        return values
    shape = getattr(layer, "_result_shape", None)
    return values if shape is None else np.zeros((0,) + shape)


def weight_vector(weights):
    """A numpy copy of circuit weights (or an OrderedDict of copies); more than one axis is refused."""
    if isinstance(weights, OrderedDict):
        copies = OrderedDict()
        for key, value in weights.items():
            copies[key] = value.to_numpy() if isinstance(value, QTensor) else value.copy()
        return copies
    if len(weights.shape) > 1:
        raise ValueError("parameter data in quantum circuits should not more than 1 dim")
    return as_array(weights)


def shifted_copy(values, idx, step):
    """A float64 copy of ``values`` with element ``idx`` moved by ``step`` (integer rows are not truncated)."""
    shifted = np.array(values, dtype=np.float64)
    shifted.flat[idx] += step
    return shifted


def shifted_pair(values, idx, step):
    """Two float64 copies of ``values`` with element ``idx`` moved up and down by ``step``."""
    return shifted_copy(values, idx, step), shifted_copy(values, idx, -step)
