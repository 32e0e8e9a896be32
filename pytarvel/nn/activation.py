"""Activation layers: one fixed function of the native core, with its gradient."""
from abc import abstractmethod

from pytarvel.tensor import tensor
from pytarvel.nn.module import Module
from pytarvel import _core
from pytarvel.nn._argcheck import _check_text_or_none, _to_double

_tarvel = _core.tarvel


class Activation(Module):
    """Base class of the activation layers.

    A subclass builds its core operator in ``activation`` and sets ``name``; calling the
    layer on a ``QTensor`` applies the operator and, when the input requires gradients,
    records one graph node back to the input. The argument is not converted: pass a ``QTensor``.
    ``reads_output`` says whether the operator's gradient is computed from its output (else from its input).
    """

    reads_output = False

    @abstractmethod
    def __init__(self):
        super().__init__()
        self.activation = None
        self.name = None

    def forward(self, x):
        """Apply the activation to the ``QTensor`` x; returns a new ``QTensor``."""
        y_PyTensor = self.activation._forward(x.data)
        requires_grad = x.requires_grad and not x.NO_GRAD
        nodes = []
        if x.requires_grad:
            # The operator, output and input of this call. The node refuses to run once the tensor its
            # gradient reads changed in place; the other one passes for its shape alone.
            x_data, op = x.data, self.activation
            read, shaped = (y_PyTensor, x_data) if self.reads_output else (x_data, y_PyTensor)
            nodes.append(tensor.QTensor.GraphNode(
                tensor=x, df=lambda g: op._backward(g, y_PyTensor, x_data),
                name=str(x.shape) + " grad " + self.name,
                saved=tensor._saved_reads(self.name, [read], [shaped])))
        return tensor.QTensor(y_PyTensor, requires_grad=requires_grad, nodes=nodes)

    def __call__(self, x):
        return self.forward(x)


class Sigmoid(Activation):
    """Sigmoid: 1 / (1 + exp(-x)).

    :param name: name of the layer

    Example::

        from pytarvel.nn import Sigmoid
        layer = Sigmoid()
    """

    reads_output = True

    def __init__(self, name=""):
        _check_text_or_none(name, "name")
        super().__init__()
        self.name = "Sigmoid " + name
        self.activation = _tarvel._Activation("sigmoid", [], name)


class Softplus(Activation):
    """Softplus: log(1 + exp(x)).

    :param name: name of the layer

    Example::

        from pytarvel.nn.activation import Softplus
        layer = Softplus()
    """

    def __init__(self, name=""):
        _check_text_or_none(name, "name")
        super().__init__()
        self.name = "Softplus " + name
        self.activation = _tarvel._Activation("softplus", [], name)


class Softsign(Activation):
    """Softsign: x / (1 + abs(x)).

    :param name: name of the layer

    Example::

        from pytarvel.nn.activation import Softsign
        layer = Softsign()
    """

    def __init__(self, name=""):
        _check_text_or_none(name, "name")
        super().__init__()
        self.name = "Softsign " + name
        self.activation = _tarvel._Activation("softsign", [], name)


class Softmax(Activation):
    """Softmax along ``axis``: exp(x_i) / sum_j exp(x_j).

    :param axis: axis of the softmax, -1 the last
    :param name: name of the layer

    Example::

        from pytarvel.nn import Softmax
        layer = Softmax()
    """

    reads_output = True

    def __init__(self, axis=-1, name=""):
        _check_text_or_none(name, "name")
        super().__init__()
        self.name = "Softmax " + name
        self.activation = _tarvel._Softmax(axis, name)


class HardSigmoid(Activation):
    """Hard sigmoid: 0 for x <= -3, 1 for x >= 3, x / 6 + 1 / 2 between.

    :param name: name of the layer

    Example::

        from pytarvel.nn.activation import HardSigmoid
        layer = HardSigmoid()
    """

    def __init__(self, name=""):
        _check_text_or_none(name, "name")
        super().__init__()
        self.name = "HardSigmoid " + name
        self.activation = _tarvel._Activation("hard_sigmoid", [], name)


class ReLu(Activation):
    """Rectified linear unit: x for x > 0, else 0.

    :param name: name of the layer

    Example::

        from pytarvel.nn import ReLu
        layer = ReLu()
    """

    def __init__(self, name=""):
        _check_text_or_none(name, "name")
        super().__init__()
        self.name = "ReLu " + name
        self.activation = _tarvel._Activation("relu", [], name)


class LeakyReLu(Activation):
    """Leaky ReLU: x for x >= 0, alpha * x otherwise.

    :param alpha: slope of the negative part
    :param name: name of the layer

    Example::

        from pytarvel.nn import LeakyReLu
        layer = LeakyReLu()
    """

    def __init__(self, alpha=0.01, name=""):
        alpha = _to_double(alpha)
        _check_text_or_none(name, "name")
        super().__init__()
        self.name = "LeakyReLu " + name
        self.activation = _tarvel._Activation("leaky_relu", [alpha], name)


class ELU(Activation):
    """Exponential linear unit: x for x > 0, alpha * (exp(x) - 1) otherwise.

    :param alpha: scale of the negative part
    :param name: name of the layer

    Example::

        from pytarvel.nn.activation import ELU
        layer = ELU()
    """

    def __init__(self, alpha=1.0, name=""):
        alpha = _to_double(alpha)
        _check_text_or_none(name, "name")
        super().__init__()
        self.name = "ELU " + name
        self.activation = _tarvel._Activation("elu", [alpha], name)


class Tanh(Activation):
    """Hyperbolic tangent: (exp(x) - exp(-x)) / (exp(x) + exp(-x)).

    :param name: name of the layer

    Example::

        from pytarvel.nn import Tanh
        layer = Tanh()
    """

    reads_output = True

    def __init__(self, name=""):
        _check_text_or_none(name, "name")
        super().__init__()
        self.name = "Tanh " + name
        self.activation = _tarvel._Activation("tanh", [], name)
