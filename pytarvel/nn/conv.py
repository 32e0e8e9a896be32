"""Convolution layers: Conv1D, Conv2D and the transposed ConvT2D."""
import math

from pytarvel.nn.module import Module, Parameter
from pytarvel.utils.initializer import zeros, he_uniform, _calculate_fan_in_and_fan_out
from pytarvel.tensor import tensor
from pytarvel.nn._records import selector_records
from typing import Union
from pytarvel import _core

_tarvel = _core.tarvel


def _check_tuple(name, value):
    # These settings must be exactly a tuple (or None); lists and subclasses are refused.
    if value is not None and type(value) is not tuple:
        raise TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                        % (name, "tuple", type(value).__name__))


def _check_kernel_size(kernel_size):
    # A kernel length below 1 would otherwise first fail inside the weight initialiser, far from its cause.
    for k in (kernel_size if isinstance(kernel_size, (tuple, list)) else (kernel_size,)):
        if isinstance(k, int) and k < 1:
            raise ValueError("kernel_size entries must be >= 1, got " + repr(kernel_size))


def _default_bias(layer, output_channels):
    # Zeros, then uniform within 1/sqrt(fan-out of the weights).
    layer.bias = Parameter(shape=(output_channels,), initializer=zeros)
    fan_out = _calculate_fan_in_and_fan_out(layer.weights.shape)[1]
    bound = 1 / math.sqrt(fan_out)
    layer.bias.fill_rand_uniform_with_bound_(-bound, bound)


def _weights_and_bias(layer, shape, output_channels, use_bias, kernel_initializer, bias_initializer):
    layer.weights = Parameter(shape=shape, initializer=he_uniform if kernel_initializer is None else kernel_initializer)
    if use_bias:
        if bias_initializer is None:
            _default_bias(layer, output_channels)
        else:
            layer.bias = Parameter(shape=(output_channels,), initializer=bias_initializer)


def _conv_forward(layer, op_attr, x, with_bias, weight_text, bias_text, x_text, device_from_output=False):
    """Runs the layer's operator and records one node per tensor that requires a gradient.

    The callbacks use this call's operator and tensors; each node refuses to run once a tensor its
    gradient reads was changed in place.
    """
    weights = layer.weights
    if x.requires_grad or weights.requires_grad:
        requires_grad = not x.NO_GRAD
    else:
        requires_grad = weights.requires_grad
    nodes = []
    op = getattr(layer, op_attr)
    if with_bias:
        bias = layer.bias
        y = op._forward(weights.data, bias.data, x.data)
    else:
        bias = None
        y = op._forward(weights.data, None, x.data)

    args = (weights.data, bias.data if with_bias else None, x.data)
    x_saved, w_saved, b_saved = selector_records(type(layer).__name__, *args)

    def callback(k):
        return lambda g: op._backward(*args, g, k)

    if weights.requires_grad:
        nodes.append(tensor.QTensor.GraphNode(tensor=weights, df=callback(1), name=weight_text + str(weights.shape),
                                              saved=w_saved))
    if with_bias and bias.requires_grad:
        nodes.append(tensor.QTensor.GraphNode(tensor=bias, df=callback(2), name=bias_text + str(bias.shape),
                                              saved=b_saved))
    if x.requires_grad:
        nodes.append(tensor.QTensor.GraphNode(tensor=x, df=callback(0), name=x_text + str(x.shape), saved=x_saved))
    if device_from_output:
        return tensor.QTensor(y, requires_grad=requires_grad, nodes=nodes, device=y.device)
    return tensor.QTensor(y, requires_grad=requires_grad, nodes=nodes)


class Conv1D(Module):
    """One-dimensional convolution over inputs of shape (batch_size, input_channels, length).

    :param input_channels: `int` - number of input channels.
    :param output_channels: `int` - number of kernels.
    :param kernel_size: `int` - length of the kernel.
    :param stride: `int` - step of the kernel, default 1.
    :param padding: `str` or `int` - "valid" (no padding, output length
        ceil((length - (kernel_size - 1)) / stride)), "same" (output length ceil(length / stride))
        or a number of zeros added on both sides; default "valid".
    :param use_bias: `bool` - whether to add a bias, default True.
    :param kernel_initializer: `callable` - weight initialiser, default he_uniform.
    :param bias_initializer: `callable` - bias initialiser, default uniform within 1/sqrt(fan-out).
    :param dilation_rate: `int` - spacing of the kernel taps, default 1.
    :param group: `int` - number of channel groups, default 1.
    :return: a Conv1D layer.

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.conv import Conv1D
        layer = Conv1D(3, 2, 3, 2, "same")
        y = layer(QTensor(np.arange(1, 46, dtype=float).reshape(1, 3, 15)))  # shape [1, 2, 8]
    """

    def __init__(self, input_channels: int, output_channels: int, kernel_size: int, stride: int = 1,
                 padding: Union[str, int] = "valid", use_bias: bool = True, kernel_initializer=None,
                 bias_initializer=None, dilation_rate: int = 1, group: int = 1):
        super().__init__()
        if input_channels % group != 0 or output_channels % group != 0:
            raise ValueError("in_channels and out_channels must both be divisible by groups")
        _check_kernel_size(kernel_size)
        self._padding = padding if isinstance(padding, str) else [padding]
        self.use_bias = use_bias
        shape = (output_channels, int(input_channels / group), kernel_size, 1)
        _weights_and_bias(self, shape, output_channels, use_bias, kernel_initializer, bias_initializer)
        self._conv_1d = _tarvel._Conv1D(output_channels, [kernel_size], [stride], self._padding, use_bias, group,
                                        [dilation_rate])

    def forward(self, x: tensor.QTensor):
        """Convolve ``x`` of shape (batch_size, input_channels, length).

        :return: ``QTensor`` (batch_size, output_channels, output length); the class docstring gives the
            output length of each padding mode
        """
        if self.use_bias:
            return _conv_forward(self, "_conv_1d", x, True, "conv1d weight grad ", "conv1d bias grad ",
                                 "conv1d x grad ")
        return _conv_forward(self, "_conv_1d", x, False, "conv1d weights grad ", "", "conv1d x grad ")


class Conv2D(Module):
    """Two-dimensional convolution over inputs of shape (batch_size, input_channels, height, width).

    :param input_channels: `int` - number of input channels.
    :param output_channels: `int` - number of kernels.
    :param kernel_size: `tuple` - (kernel height, kernel width).
    :param stride: `tuple` - step of the kernel, default (1, 1).
    :param padding: `str` or `tuple` - "valid" (no padding, output length along each axis
        ceil((length - (kernel_size - 1)) / stride)), "same" (output length ceil(length / stride))
        or the number of zeros added on both sides of each axis; default "valid".
    :param use_bias: `bool` - whether to add a bias, default True.
    :param kernel_initializer: `callable` - weight initialiser, default he_uniform.
    :param bias_initializer: `callable` - bias initialiser, default uniform within 1/sqrt(fan-out).
    :param dilation_rate: `tuple` - spacing of the kernel taps, default (1, 1).
    :param group: `int` - number of channel groups, default 1.
    :return: a Conv2D layer.

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.conv import Conv2D
        layer = Conv2D(3, 2, (3, 3), (2, 2), "same")
        y = layer(QTensor(np.arange(1, 76, dtype=float).reshape(1, 3, 5, 5)))  # shape [1, 2, 3, 3]
    """

    def __init__(self, input_channels: int, output_channels: int, kernel_size: tuple, stride: tuple = (1, 1),
                 padding="valid", use_bias=True, kernel_initializer=None, bias_initializer=None,
                 dilation_rate: tuple = (1, 1), group: int = 1):
        _check_tuple("kernel_size", kernel_size)
        _check_tuple("stride", stride)
        _check_tuple("dilation_rate", dilation_rate)
        super().__init__()
        self._padding = padding
        self.use_bias = use_bias
        if input_channels % group != 0 or output_channels % group != 0:
            raise ValueError("in_channels and out_channels must both be divisible by groups")
        _check_kernel_size(kernel_size)
        shape = (output_channels, int(input_channels / group), kernel_size[0], kernel_size[1])
        _weights_and_bias(self, shape, output_channels, use_bias, kernel_initializer, bias_initializer)
        self._conv_2d = _tarvel._Conv2D(output_channels, kernel_size, stride, self._padding, use_bias, group,
                                        dilation_rate)

    def forward(self, x: tensor.QTensor):
        """Convolve ``x`` of shape (batch_size, input_channels, height, width).

        :return: ``QTensor`` (batch_size, output_channels, output height, output width); the class
            docstring gives the output sizes of each padding mode
        """
        return _conv_forward(self, "_conv_2d", x, bool(self.use_bias), "conv2d weight grad ", "conv2d bias grad ",
                             "conv2d x grad ")


class ConvT2D(Module):
    """ConvTransposed module: two-dimensional transposed convolution over inputs of shape
    (batch_size, input_channels, height, width), which enlarges the spatial axes.

    :param input_channels: number of input channels.
    :param output_channels: number of output channels.
    :param kernel_size: (kernel height, kernel width), a tuple or a list.
    :param stride: step between the input positions on the output, default (1, 1).
    :param padding: "valid" (output length input_size * stride + (kernel_size - stride)),
        "same" (output length input_size * stride) or zeros cropped from both ends; default "valid".
    :param use_bias: whether to add a bias, default True.
    :param kernel_initializer: weight initialiser, default he_uniform.
    :param bias_initializer: bias initialiser, default uniform within 1/sqrt(fan-out).
    :param dilation_rate: `tuple` - spacing of the kernel taps, default (1, 1).
    :param group: number of channel groups, default 1.
    :return: a ConvT2D layer.

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.conv import ConvT2D
        from pytarvel.utils.initializer import ones
        layer = ConvT2D(3, 2, [3, 3], [1, 1], "valid", kernel_initializer=ones, bias_initializer=ones)
        y = layer(QTensor(np.arange(1, 76, dtype=float).reshape(1, 3, 5, 5)))  # shape [1, 2, 7, 7]
    """

    def __init__(self, input_channels, output_channels, kernel_size, stride=(1, 1), padding="valid", use_bias=True,
                 kernel_initializer=None, bias_initializer=None, dilation_rate: tuple = (1, 1), group=1):
        _check_tuple("dilation_rate", dilation_rate)
        super().__init__()
        self.use_bias = use_bias
        self._padding = padding
        if input_channels % group != 0:
            raise ValueError("input_channels must be divisible by group")
        if output_channels % group != 0:
            raise ValueError("output_channels must be divisible by group")
        _check_kernel_size(kernel_size)
        shape = (input_channels, int(output_channels / group), kernel_size[0], kernel_size[1])
        _weights_and_bias(self, shape, output_channels, use_bias, kernel_initializer, bias_initializer)
        self._convt2d = _tarvel._ConvT2D(output_channels, kernel_size, stride, self._padding, use_bias, group,
                                         dilation_rate)

    def forward(self, x: tensor.QTensor):
        """Transposed convolution of ``x`` of shape (batch_size, input_channels, height, width).

        :return: ``QTensor`` (batch_size, output_channels, output height, output width), enlarged as the
            class docstring says
        """
        return _conv_forward(self, "_convt2d", x, bool(self.use_bias), "convt2d weights grad ", "convt2d bias grad ",
                             "convt2d x grad ", device_from_output=True)
