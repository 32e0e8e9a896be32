"""Fully connected layer."""
import math

from pytarvel.nn.module import Module, Parameter
from pytarvel.utils.initializer import zeros, he_uniform, _calculate_fan_in_and_fan_out
from pytarvel.tensor import tensor
from pytarvel import _core
from pytarvel.nn._argcheck import _check_text_or_none
from pytarvel.nn._records import selector_records

_tarvel = _core.tarvel


class Linear(Module):
    """Fully connected layer y = x·W + b along the last axis of the input.

    :param input_channels: number of input features (the input's last axis)
    :param output_channels: number of output features
    :param weight_initializer: initialiser of the weights, called with their shape [input_channels,
        output_channels]; None means ``he_uniform``, which takes the fan-in from the second entry of the shape:
        the weights are uniform within +-1/sqrt(output_channels), not torch's +-1/sqrt(input_channels)
        (``Linear(784, 10)`` gives outputs of deviation 5.1 for inputs of deviation 1, torch's 0.58).
        ``functools.partial(he_uniform, mode="fan_out")`` gives torch's bound (the README's Conventions, Weights)
    :param bias_initializer: initialiser of the bias [output_channels]; None means uniform
        between -1/sqrt(input_channels) and 1/sqrt(input_channels)
    :param use_bias: whether the layer has a bias (tested for truth)
    :param name: name of the layer's operator
    :return: a Linear layer

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn import Linear
        from pytarvel.utils.initializer import ones
        layer = Linear(7, 5, weight_initializer=ones, bias_initializer=ones)
        x = QTensor(np.arange(42.0).reshape(2, 3, 7), requires_grad=True)
        y = layer(x)   # shape [2, 3, 5]

        import functools
        from pytarvel.utils.initializer import he_uniform
        like_torch = Linear(784, 10, weight_initializer=functools.partial(he_uniform, mode="fan_out"))
        assert np.abs(like_torch.weights.to_numpy()).max() <= 1 / np.sqrt(784)
    """

    def __init__(self, input_channels, output_channels, weight_initializer=None, bias_initializer=None,
                 use_bias=True, name=""):
        _check_text_or_none(name, "name")
        super().__init__()
        self.use_bias = use_bias
        self.weights = Parameter(shape=(input_channels, output_channels),
                                 initializer=weight_initializer if weight_initializer is not None else he_uniform)
        if self.use_bias:
            if bias_initializer is not None:
                self.bias = Parameter(shape=(output_channels,), initializer=bias_initializer)
            else:
                self.bias = Parameter(shape=(output_channels,), initializer=zeros)
                fan_out = _calculate_fan_in_and_fan_out(self.weights.shape)[1]
                bound = 1 / math.sqrt(fan_out)
                self.bias.fill_rand_uniform_with_bound_(-bound, bound)
        self._linear = _tarvel._Linear(output_channels, use_bias, name)

    def forward(self, x):
        """``x`` times the weights [input_channels, output_channels], plus the bias.

        :param x: ``QTensor`` whose last axis has ``input_channels`` entries (any leading axes)
        :return: ``QTensor`` of the same leading axes and ``output_channels`` last
        """
        requires_grad = (x.requires_grad or self.weights.requires_grad) and not x.NO_GRAD
        nodes = []
        has_bias = bool(self.use_bias)
        bias_data = self.bias.data if has_bias else None
        y = self._linear._forward(self.weights.data, bias_data, x.data)
        shape_text = str(x.shape)

        # The callbacks use this call's tensors; each node refuses to run once a tensor its gradient reads
        # was changed in place.
        args = (self.weights.data, bias_data, x.data)
        op = self._linear
        x_saved, w_saved, b_saved = selector_records("Linear", *args)

        if self.weights.requires_grad:
            nodes.append(tensor.QTensor.GraphNode(
                tensor=self.weights, df=lambda g: op._backward(*args, g, 1),
                name=" linear w grad " + shape_text, saved=w_saved))
        if has_bias and self.bias.requires_grad:
            nodes.append(tensor.QTensor.GraphNode(
                tensor=self.bias, df=lambda g: op._backward(*args, g, 2),
                name=" linear b grad " + shape_text, saved=b_saved))
        if x.requires_grad:
            nodes.append(tensor.QTensor.GraphNode(
                tensor=x, df=lambda g: op._backward(*args, g, 0),
                name=" linear x grad " + shape_text, saved=x_saved))
        return tensor.QTensor(y, requires_grad=requires_grad, nodes=nodes)
