"""Array conversions shared by the quantum layers: inputs, outputs, gradients and weights of circuit runs.

Each layer module keeps its own thin, documented wrappers under its own names; the conversions live here once.
"""
from collections import OrderedDict

import numpy as np

from pytarvel.tensor import QTensor


def as_array(value):
    """A new numpy array of a QTensor's values, or of anything numpy converts."""
    return np.array(value.data) if isinstance(value, QTensor) else np.array(value)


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
