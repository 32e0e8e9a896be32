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


def half_difference(run, up, down):
    """Half the difference of the results of ``run(up)`` and ``run(down)``, run in that order, as a numpy array. The
    first result is read into numbers before the second run: a circuit object may reuse one buffer (or the arrays
    in an object array's cells) for its results."""
    output_plus = _numbers(kept(run(up), CIRCUIT_OBJECT_RUN))
    return (output_plus - _numbers(kept(run(down), CIRCUIT_OBJECT_RUN))) / 2


def jacobian(npx, num_grad, num_cols, column):
    """The Jacobian [R, O, num_cols] of the rows of ``npx`` ([N] is one row), filled row by row and
    column by column in ascending order; ``column(np_x, j)`` gives column j of the validated row. A column is read
    flat, in the order forward flattens a result into its row of outputs."""
    rows = [npx] if npx.ndim == 1 else [npx[b, :] for b in range(npx.shape[0])]
    jac = np.zeros([len(rows), num_grad, num_cols])
    for b, row in enumerate(rows):
        np_x = validate_compatible_input(row)
        for j in range(num_cols):
            jac[b, :, j] = _real_result(column(np_x, j), b).reshape(-1)
    return jac
