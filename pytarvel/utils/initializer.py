"""Weight initialisers: functions from a shape to a new core tensor.

Random initialisers draw from numpy's global generator, so ``numpy.random.seed``
makes them reproducible. Every value is built as a float64 numpy array of exactly
the given shape and handed to the core tensor constructor.
"""
import math

import numpy as np

from .._core import Tensor as CoreTensor


def _calculate_fan_in_and_fan_out(shape, /):
    """Return ``(fan_in, fan_out)`` of a weight shape.

    The second dimension counts as the input size, the first as the output size,
    and every further dimension multiplies both (the receptive field).

    :param shape: list or tuple of at least two integers
    :return: the tuple (fan_in, fan_out)

    Example::

        _calculate_fan_in_and_fan_out([6, 3, 5, 5])   # (75, 150)
    """
    dimensions = len(shape)
    if dimensions < 2:
        raise ValueError("Fan in and fan out can not be computed for tensor with fewer than 2 dimensions")
    num_input_fmaps = shape[1]
    num_output_fmaps = shape[0]
    receptive_field_size = 1
    if dimensions > 2:
        for s in shape[2:]:
            receptive_field_size *= s
    fan_in = num_input_fmaps * receptive_field_size
    fan_out = num_output_fmaps * receptive_field_size
    return fan_in, fan_out


def _calculate_correct_fan(shape, mode):
    """Return the fan selected by ``mode`` ("fan_in" or "fan_out", any case)."""
    mode = mode.lower()
    valid_modes = ["fan_in", "fan_out"]
    if mode not in valid_modes:
        raise ValueError("Mode {} not supported, please use one of {}".format(mode, valid_modes))
    fan_in, fan_out = _calculate_fan_in_and_fan_out(shape)
    return fan_in if mode == "fan_in" else fan_out


def calculate_gain(nonlinearity, param=None):
    """Return the recommended gain for a nonlinearity.

    :param nonlinearity: "linear", "conv1d", "conv2d", "conv3d", "conv_transpose1d",
        "conv_transpose2d", "conv_transpose3d", "sigmoid", "tanh", "relu" or "leaky_relu"
    :param param: negative slope of "leaky_relu" (default 0.01); ignored otherwise
    :return: the gain

    Example::

        calculate_gain("tanh")   # 1.6666666666666667
    """
    linear_fns = ["linear", "conv1d", "conv2d", "conv3d",
                  "conv_transpose1d", "conv_transpose2d", "conv_transpose3d"]
    if nonlinearity in linear_fns or nonlinearity == "sigmoid":
        return 1
    if nonlinearity == "tanh":
        return 5.0 / 3
    if nonlinearity == "relu":
        return np.sqrt(2.0)
    if nonlinearity == "leaky_relu":
        if param is None:
            negative_slope = 0.01
        elif (isinstance(param, int) and not isinstance(param, bool)) or isinstance(param, float):
            negative_slope = param
        else:
            raise ValueError("negative_slope {} not a valid number".format(param))
        return np.sqrt(2.0 / (1 + negative_slope ** 2))
    raise ValueError("Unsupported nonlinearity {}".format(nonlinearity))


def normal(shape, /):
    """Standard normal values (mean 0, deviation 1) of the given shape.

    :param shape: list or tuple of integers
    :return: a new core tensor

    Example::

        w = normal([2, 3])
    """
    return CoreTensor(np.random.normal(size=shape))


def quantum_uniform(shape, /):
    """Angles uniform in [0, 2*pi) of the given shape, for circuit weights."""
    return CoreTensor(np.random.uniform(size=shape, low=0, high=2 * np.pi))


def uniform(shape, /):
    """Values uniform in [0, 1) of the given shape."""
    return CoreTensor(np.random.uniform(size=shape))


def xavier_normal(shape, gain=1):
    """Normal values with deviation ``gain * sqrt(2 / (fan_in + fan_out))``."""
    fan_in, fan_out = _calculate_fan_in_and_fan_out(shape)
    std = gain * np.sqrt(2.0 / (fan_in + fan_out))
    return CoreTensor(np.random.normal(scale=std, size=shape))


def xavier_uniform(shape, gain=1):
    """Values uniform in [-a, a) with ``a = sqrt(3) * gain * sqrt(2 / (fan_in + fan_out))``."""
    fan_in, fan_out = _calculate_fan_in_and_fan_out(shape)
    std = gain * np.sqrt(2.0 / (fan_in + fan_out))
    a = math.sqrt(3.0) * std
    return CoreTensor(np.random.uniform(-a, a, size=shape))


def he_normal(shape, a=0, mode="fan_in", nonlinearity="leaky_relu"):
    """Normal values with deviation ``gain / sqrt(fan)``.

    :param shape: list or tuple of at least two integers
    :param a: negative slope handed to ``calculate_gain`` (default 0)
    :param mode: "fan_in" (default) or "fan_out"
    :param nonlinearity: the nonlinearity that follows (default "leaky_relu")
    :return: a new core tensor
    """
    fan = _calculate_correct_fan(shape, mode)
    gain = calculate_gain(nonlinearity, a)
    std = gain / math.sqrt(fan)
    return CoreTensor(np.random.normal(scale=std, size=shape))


def he_uniform(shape, a=math.sqrt(5), mode="fan_in", nonlinearity="leaky_relu"):
    """Values uniform in [-bound, bound) with ``bound = sqrt(3) * gain / sqrt(fan)``.

    With the defaults the bound is ``1 / sqrt(fan_in)``. The fan-in is the shape's second entry (times the
    receptive field), ``mode="fan_out"`` takes the first: for ``Linear``'s [input_channels, output_channels]
    weights the default bound is 1/sqrt(output_channels), and ``mode="fan_out"`` gives torch's
    1/sqrt(input_channels).
    """
    fan = _calculate_correct_fan(shape, mode)
    gain = calculate_gain(nonlinearity, a)
    std = gain / math.sqrt(fan)
    bound = math.sqrt(3.0) * std
    return CoreTensor(np.random.uniform(-bound, bound, size=shape))


def zeros(shape, /):
    """Zeros of the given shape."""
    return CoreTensor(np.zeros(shape))


def ones(shape, /):
    """Ones of the given shape."""
    return CoreTensor(np.ones(shape))
