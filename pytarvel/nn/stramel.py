"""
LayerNorm.
"""
from pytarvel.nn.module import Module, Parameter
from pytarvel.tensor import tensor
from pytarvel.utils.initializer import zeros, ones
from pytarvel.nn._argcheck import _to_double
from pytarvel import _core

_tarvel = _core.tarvel


def _layernorm_init(layer, shape, epsilon, affine, name):
    layer.beta = Parameter(shape=shape, initializer=zeros)
    layer.gamma = Parameter(shape=shape, initializer=ones)
    layer.epsilon = epsilon
    layer.layernorm = _tarvel._LayerNormalization(affine, epsilon, name)


def _layernorm_forward(layer, x):
    gamma, beta = layer.gamma, layer.beta
    y = layer.layernorm._forward(gamma.data, beta.data, x.data, layer.train_mode)
    requires_grad = (x.requires_grad or gamma.requires_grad) and not x.NO_GRAD

    args = (gamma.data, beta.data, x.data)
    op = layer.layernorm
    saved = tensor._saved_versions("LayerNorm", *args)

    def callback(k):
        def df(g):
            return op._backward(*args, g, k)
        return df

    nodes = []
    for t, k in ((gamma, 1), (beta, 2), (x, 0)):
        if t.requires_grad:
            nodes.append(tensor.QTensor.GraphNode(tensor=t, df=callback(k), saved=saved))
    return tensor.QTensor(y, requires_grad=requires_grad, nodes=nodes)


class LayerNorm1d(Module):
    """Applies Layer Normalization over a mini-batch of 2D inputs (B, norm_size):

    .. math:: y = \\frac{x - \\mathrm{E}[x]}{\\sqrt{\\mathrm{Var}[x] + \\epsilon}} * \\gamma + \\beta

    with the mean and variance taken per sample over the last dimension.

    :param norm_size: `int` - size of the last dimension.
    :param epsilon: `float` - added to the variance for numerical stability, default 1e-5.
    :param affine: `bool` - whether to apply the learnable gamma and beta, default True.
    :param name: `str` - name of the layer, default "".
    :return: a LayerNorm1d layer.

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.stramel import LayerNorm1d
        layer = LayerNorm1d([4])
        y = layer(QTensor(np.arange(16, dtype=float).reshape(4, 4)))
    """

    def __init__(self, norm_size: "int", epsilon: "float" = 1e-5, affine: bool = True, name=""):
        epsilon = _to_double(epsilon)
        super().__init__()
        _layernorm_init(self, norm_size, epsilon, affine, name)

    def forward(self, x):
        """Normalise each row of ``x`` (B, norm_size) over its last axis; returns a tensor of x's shape."""
        return _layernorm_forward(self, x)


class LayerNorm2d(Module):
    """Applies Layer Normalization over a mini-batch of 4D inputs (B, C, H, W):

    .. math:: y = \\frac{x - \\mathrm{E}[x]}{\\sqrt{\\mathrm{Var}[x] + \\epsilon}} * \\gamma + \\beta

    with the mean and variance taken per sample over C, H and W.

    :param norm_size: `int` - C * H * W.
    :param epsilon: `float` - added to the variance for numerical stability, default 1e-5.
    :param affine: `bool` - whether to apply the learnable gamma and beta, default True.
    :param name: `str` - name of the layer, default "".
    :return: a LayerNorm2d layer.

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.stramel import LayerNorm2d
        layer = LayerNorm2d([8])
        y = layer(QTensor(np.arange(16, dtype=float).reshape(2, 2, 4, 1)))
    """

    def __init__(self, norm_size: "int", epsilon: "float" = 1e-5, affine: bool = True, name=""):
        epsilon = _to_double(epsilon)
        super().__init__()
        _layernorm_init(self, norm_size, epsilon, affine, name)

    def forward(self, x):
        """Normalise each sample of ``x`` (B, C, H, W) over C, H and W; returns a tensor of x's shape."""
        return _layernorm_forward(self, x)


class LayerNormNd(Module):
    """Applies Layer Normalization over the trailing dimensions of an N-D input:

    .. math:: y = \\frac{x - \\mathrm{E}[x]}{\\sqrt{\\mathrm{Var}[x] + \\epsilon}} * \\gamma + \\beta

    For an input (B, C, H, W, D), normalized_shape may be [C, H, W, D], [H, W, D], [W, D] or [D];
    the mean and variance are taken per leading position over those dimensions.

    :param normalized_shape: `list` - the trailing dimensions to normalise.
    :param epsilon: `float` - added to the variance for numerical stability, default 1e-5.
    :param affine: `bool` - whether to apply the learnable gamma and beta, default True.
    :param name: `str` - name of the layer, default "".
    :return: a LayerNormNd layer.

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.stramel import LayerNormNd
        layer = LayerNormNd([2, 2])
        y = layer(QTensor(np.arange(16, dtype=float).reshape(2, 2, 2, 2)))
    """

    def __init__(self, normalized_shape: "list", epsilon: "float" = 1e-5, affine: bool = True, name=""):
        if normalized_shape is not None and type(normalized_shape) is not list:
            raise TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                            % ("normalized_shape", "list", type(normalized_shape).__name__))
        epsilon = _to_double(epsilon)
        super().__init__()
        _layernorm_init(self, normalized_shape, epsilon, affine, name)
        self.normalized_shape = normalized_shape
        self.begin_norm_axis = -1

    def forward(self, x):
        """Normalise ``x`` over its trailing ``normalized_shape`` axes; returns a tensor of x's shape."""
        normalized_ndim = len(self.normalized_shape)
        input_ndim = x.ndim
        input_shape = x.shape
        # Checked on this call's own value: another thread may set the attribute meanwhile.
        begin_norm_axis = input_ndim - normalized_ndim
        self.begin_norm_axis = begin_norm_axis
        if input_ndim < normalized_ndim or input_shape[begin_norm_axis:] != self.normalized_shape:
            str_normalized_shape = str(self.normalized_shape)
            raise ValueError("Given normalized_shape is " + str_normalized_shape
                             + ", expected input with shape [*, " + str_normalized_shape[1:]
                             + ", but got input shape " + str(input_shape))
        return _layernorm_forward(self, x)
