"""Batch normalisation layers."""
from pytarvel.nn.module import Module, Parameter
from pytarvel.tensor import tensor
from pytarvel.utils.initializer import zeros, ones
from pytarvel.nn._argcheck import _to_double
from pytarvel import _core

_tarvel = _core.tarvel


def _batchnorm_init(layer, channel_num, momentum, epsilon, beta_initializer, gamma_initializer, name):
    layer.momentum = momentum
    layer.beta = Parameter(shape=channel_num, initializer=beta_initializer)
    layer.gamma = Parameter(shape=channel_num, initializer=gamma_initializer)
    layer.epsilon = epsilon
    layer.batchnorm = _tarvel._BatchNormalization(True, momentum, epsilon, name)
    layer.register_buffer("global_mean", tensor.zeros([channel_num]))
    layer.register_buffer("global_variance", tensor.ones([channel_num]))
    layer.train_mode = True


def _batchnorm_forward(layer, x, names):
    gamma, beta = layer.gamma, layer.beta
    # The statistics come from the very call that normalised: they describe this call only, whatever other
    # threads' forwards on this layer do, and each call's nodes keep their own.
    output, saved_opa, saved_var = layer.batchnorm._forward_with_record(
        gamma.data, beta.data, x.data, layer.train_mode, layer._buffers["global_mean"].data,
        layer._buffers["global_variance"].data)
    requires_grad = (x.requires_grad or gamma.requires_grad) and not x.NO_GRAD

    args = (gamma.data, beta.data, x.data)
    op = layer.batchnorm
    versions = tensor._saved_versions("BatchNorm", *args)

    def callback(k):
        def df(g):
            return op._backward(*args, g, saved_opa, saved_var, k)
        return df

    nodes = []
    for t, k, prefix in ((gamma, 1, names[0]), (beta, 2, names[1]), (x, 0, names[2])):
        if t.requires_grad:
            if prefix is None:
                nodes.append(tensor.QTensor.GraphNode(tensor=t, df=callback(k), saved=versions))
            else:
                nodes.append(tensor.QTensor.GraphNode(tensor=t, df=callback(k), name=prefix + str(t.shape),
                                                      saved=versions))
    return tensor.QTensor(output, requires_grad=requires_grad, nodes=nodes)


class BatchNorm2d(Module):
    """Applies Batch Normalization over a 4D input (B,C,H,W):

    .. math:: y = \\frac{x - \\mathrm{E}[x]}{\\sqrt{\\mathrm{Var}[x] + \\epsilon}} * \\gamma + \\beta

    where :math:`\\gamma` and :math:`\\beta` are learnable per-channel parameters. During training
    the layer keeps running estimates of the mean and variance (default momentum 0.1), which are
    used for normalisation during evaluation.

    :param channel_num: `int` - the number of input channels C.
    :param momentum: `float` - weight of each new batch in the running estimates, default 0.1.
    :param epsilon: `float` - added to the variance for numerical stability, default 1e-5.
    :param beta_initializer: `callable` - initialiser of beta, default zeros.
    :param gamma_initializer: `callable` - initialiser of gamma, default ones.
    :param name: `str` - name of the layer, default "".
    :return: a BatchNorm2d layer.

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.tessane import BatchNorm2d
        layer = BatchNorm2d(4)
        y = layer(QTensor(np.arange(48, dtype=float).reshape(2, 4, 3, 2)))
    """

    def __init__(self, channel_num: int, momentum: float = 0.1, epsilon: float = 1e-5, beta_initializer=zeros,
                 gamma_initializer=ones, name=""):
        momentum = _to_double(momentum)
        epsilon = _to_double(epsilon)
        super().__init__()
        _batchnorm_init(self, channel_num, momentum, epsilon, beta_initializer, gamma_initializer, name)

    def forward(self, x):
        """forward for batch norm layer"""
        return _batchnorm_forward(self, x, ("bn2d gamma grad ", "bn2d beta grad ", "bn2d x grad "))


class BatchNorm1d(Module):
    """Applies Batch Normalization over a 2D input (B,C):

    .. math:: y = \\frac{x - \\mathrm{E}[x]}{\\sqrt{\\mathrm{Var}[x] + \\epsilon}} * \\gamma + \\beta

    where :math:`\\gamma` and :math:`\\beta` are learnable per-channel parameters. During training
    the layer keeps running estimates of the mean and variance (default momentum 0.1), which are
    used for normalisation during evaluation.

    :param channel_num: `int` - the number of input channels C.
    :param momentum: `float` - weight of each new batch in the running estimates, default 0.1.
    :param epsilon: `float` - added to the variance for numerical stability, default 1e-5.
    :param beta_initializer: `callable` - initialiser of beta, default zeros.
    :param gamma_initializer: `callable` - initialiser of gamma, default ones.
    :param name: `str` - name of the layer, default "".
    :return: a BatchNorm1d layer.

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.tessane import BatchNorm1d
        layer = BatchNorm1d(4)
        y = layer(QTensor(np.arange(12, dtype=float).reshape(3, 4)))
    """

    def __init__(self, channel_num: int, momentum: float = 0.1, epsilon: float = 1e-5, beta_initializer=zeros,
                 gamma_initializer=ones, name=""):
        momentum = _to_double(momentum)
        epsilon = _to_double(epsilon)
        super().__init__()
        _batchnorm_init(self, channel_num, momentum, epsilon, beta_initializer, gamma_initializer, name)

    def forward(self, x):
        return _batchnorm_forward(self, x, (None, None, None))
