"""Parameter-shift Jacobians shared by the adapter layers."""
import numpy as np

from pytarvel.qnn._arrays import CIRCUIT_OBJECT_RUN, kept
from pytarvel.utils.utils import validate_compatible_input, _real_result


def outputs_per_row(g):
    """O of a validated gradient [R, O]: the product of its extents after the first."""
    num_grad = 1
    for d in g.shape[1:]:
        num_grad *= d
    return num_grad


def shifted_pair(v, j):
    """Two new copies of ``v`` with element j moved by +pi/2 and by -pi/2. The shift is stored in the
    element type of ``v``, and ``v`` itself is left unchanged."""
    # np.zeros with the shape and type of v is zeros_like without its dispatch cost
    up = np.zeros(v.shape, v.dtype)
    up[j] += np.pi / 2
    down = np.zeros(v.shape, v.dtype)
    down[j] -= np.pi / 2
    return v + up, v + down


def _numbers(result):
    """A kept run result as a numpy array, booleans read as 0 and 1 as forward reads them (numpy subtracts no
    booleans)."""
    values = np.asarray(result)
    return values.astype(np.float64) if values.dtype.kind == "b" else values


def shifted_results(run, up, down):
    """The results of ``run(up)`` and ``run(down)``, run in that order, as numpy arrays. The first result is read
    into numbers before the second run: a circuit object may reuse one buffer (or the arrays in an object array's
    cells) for its results."""
    output_plus = _numbers(kept(run(up), CIRCUIT_OBJECT_RUN))
    return output_plus, _numbers(kept(run(down), CIRCUIT_OBJECT_RUN))


def _length_changed(values, width, row, moved, j, sign):
    return ValueError("%s returned %d value%s in backward's run of row %d with %s %d moved by %spi/2, where forward "
                      "read %d from each run; a circuit's results must keep one length from run to run"
                      % (CIRCUIT_OBJECT_RUN, values, "" if values == 1 else "s", row, moved, j, sign, width))


def jacobian(npx, num_grad, num_cols, column, moved):
    """The Jacobian [R, O, num_cols] of the rows of ``npx`` ([N] is one row), filled row by row and
    column by column in ascending order; ``column(np_x, j)`` gives the ``shifted_results`` of the validated row
    with its ``moved`` value j (``"weight"`` or ``"input"``) moved, half their difference column j. A result is read
    flat, in the order forward flattens a result into its row of outputs; one of another length than forward's
    ``num_grad`` is refused naming its run."""
    rows = [npx] if npx.ndim == 1 else [npx[b, :] for b in range(npx.shape[0])]
    jac = np.zeros([len(rows), num_grad, num_cols])
    for b, row in enumerate(rows):
        np_x = validate_compatible_input(row)
        for j in range(num_cols):
            plus, minus = column(np_x, j)
            if plus.dtype.kind == "c" or minus.dtype.kind == "c":
                plus, minus = _real_result(plus, b), _real_result(minus, b)
            if plus.size != num_grad or minus.size != num_grad:
                sign, values = ("+", plus.size) if plus.size != num_grad else ("-", minus.size)
                raise _length_changed(values, num_grad, b, moved, j, sign)
            jac[b, :, j] = (plus.reshape(-1) - minus.reshape(-1)) / 2
    return jac
