"""Max and average pooling layers in one and two dimensions."""
from abc import abstractmethod

from pytarvel.nn.module import Module
from pytarvel.tensor import tensor
from pytarvel import _core

_tarvel = _core.tarvel


class PoolingLayer(Module):
    """Base of the pooling layers: holds the native pooling operator and its settings."""

    @abstractmethod
    def __init__(self, kernel, stride, padding="valid", name=""):
        super().__init__()
        self.pool_func = None
        self.kernel = kernel
        self.stride = stride
        self.padding = padding
        self.name = name

    def forward(self, x):
        """Pool ``x`` with the layer's native operator; the gradient goes back through the same windows."""
        y = self.pool_func._forward(x.data)
        requires_grad = x.requires_grad and not tensor.QTensor.NO_GRAD
        nodes = []
        if x.requires_grad:
            # The input shape of this very call, so a layer shared by inputs of several shapes
            # back-propagates each result through its own geometry.
            input_shape = x.shape

            def df(g):
                return self.pool_func._backward(g, input_shape)

            nodes.append(tensor.QTensor.GraphNode(tensor=x, df=df))
        return tensor.QTensor(y, requires_grad=requires_grad, nodes=nodes)


def _max_forward(layer, x):
    # The record comes from the very call that pooled: another thread's forward on this layer has its own.
    y, max_indice = layer.pool_func._forward_with_record(x.data)
    requires_grad = x.requires_grad and not tensor.QTensor.NO_GRAD
    nodes = []
    if x.requires_grad:
        def df(g):
            return layer.pool_func._backward(g, max_indice)

        nodes.append(tensor.QTensor.GraphNode(tensor=x, df=df))
    return tensor.QTensor(y, requires_grad=requires_grad, nodes=nodes)


class MaxPool1D(PoolingLayer):
    """Max pooling over inputs of shape (batch_size, channels, length).

    :param kernel: size of the pooling windows, e.g. [2].
    :param stride: factor by which to downscale, e.g. [2].
    :param padding: one of "none", "valid" or "same", default "valid". "valid" is the same as no
        padding (output length ceil((input length - (kernel size - 1)) / stride)); "same" pads the
        input so that the output keeps its shape for stride 1 (output length ceil(input length / stride)).
    :param name: name of the output layer.
    :return: a MaxPool1D layer.

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.pooling import MaxPool1D
        layer = MaxPool1D([2], [2], "same")
        y = layer(QTensor(np.arange(25, dtype=float).reshape(1, 5, 5)))  # shape [1, 5, 3]
    """

    def __init__(self, kernel, stride, padding="valid", name=""):
        super().__init__(kernel, stride, padding)
        self.pool_func = _tarvel._MaxPool1D(kernel, stride, padding, name)

    def forward(self, x):
        """The maximum of every window of ``x`` (batch_size, channels, length).

        :return: ``QTensor`` (batch_size, channels, output length)
        """
        return _max_forward(self, x)


class AvgPool1D(PoolingLayer):
    """Average pooling over inputs of shape (batch_size, channels, length); padded positions are
    not counted in a window's mean.

    :param kernel: size of the pooling windows, e.g. [2].
    :param stride: factor by which to downscale, e.g. [2].
    :param padding: one of "none", "valid" or "same", default "valid". "valid" is the same as no
        padding (output length ceil((input length - (kernel size - 1)) / stride)); "same" pads the
        input so that the output keeps its shape for stride 1 (output length ceil(input length / stride)).
    :param name: name of the output layer.
    :return: an AvgPool1D layer.

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.pooling import AvgPool1D
        layer = AvgPool1D([2], [2], "same")
        y = layer(QTensor(np.arange(25, dtype=float).reshape(1, 5, 5)))  # shape [1, 5, 3]
    """

    def __init__(self, kernel, stride, padding="valid", name=""):
        super().__init__(kernel, stride, padding)
        self.pool_func = _tarvel._AvgPool1D(kernel, stride, padding, name)


class MaxPool2D(PoolingLayer):
    """Max pooling over inputs of shape (batch_size, channels, height, width).

    :param kernel: size of the pooling windows, e.g. [2, 2].
    :param stride: factor by which to downscale, e.g. [2, 2].
    :param padding: one of "none", "valid" or "same", default "valid". "valid" is the same as no
        padding (output length ceil((input length - (kernel size - 1)) / stride)); "same" pads the
        input so that the output keeps its shape for stride 1 (output length ceil(input length / stride)).
    :param name: name of the output layer.
    :return: a MaxPool2D layer.

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.pooling import MaxPool2D
        layer = MaxPool2D([2, 2], [2, 2], "same")
        y = layer(QTensor(np.arange(25, dtype=float).reshape(1, 1, 5, 5)))  # shape [1, 1, 3, 3]
    """

    def __init__(self, kernel, stride, padding="valid", name=""):
        super().__init__(kernel, stride, padding)
        self.pool_func = _tarvel._MaxPool2D(kernel, stride, padding, name)

    def forward(self, x):
        """The maximum of every window of ``x`` (batch_size, channels, height, width).

        :return: ``QTensor`` (batch_size, channels, output height, output width)
        """
        return _max_forward(self, x)


class AvgPool2D(PoolingLayer):
    """Average pooling over inputs of shape (batch_size, channels, height, width); padded positions
    are not counted in a window's mean.

    :param kernel: size of the pooling windows, e.g. [2, 2].
    :param stride: factor by which to downscale, e.g. [2, 2].
    :param padding: "valid" or "same", default "valid". "valid" is the same as no padding (output
        length ceil((input length - (kernel size - 1)) / stride)); "same" pads the input so that the
        output keeps its shape for stride 1 (output length ceil(input length / stride)).
    :param name: name of the output layer.
    :return: an AvgPool2D layer.

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.pooling import AvgPool2D
        layer = AvgPool2D([2, 2], [2, 2], "same")
        y = layer(QTensor(np.arange(25, dtype=float).reshape(1, 1, 5, 5)))  # shape [1, 1, 3, 3]
    """

    def __init__(self, kernel, stride, padding="valid", name=""):
        super().__init__(kernel, stride, padding)
        self.pool_func = _tarvel._AvgPool2D(kernel, stride, padding, name)
