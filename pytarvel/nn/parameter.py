"""The trainable tensor."""
from pytarvel.tensor.tensor import QTensor
from pytarvel.utils.initializer import normal


class Parameter(QTensor):
    """A tensor that a module trains: always requires a gradient, always on the CPU.

    :param shape: shape handed to the initialiser (default (1, 1))
    :param initializer: callable from the shape to the initial values, a core tensor
        or anything the ``QTensor`` constructor accepts (default ``normal``)

    Example::

        from pytarvel.nn import Parameter
        from pytarvel.utils.initializer import zeros
        bias = Parameter([4], initializer=zeros)
    """

    def __init__(self, shape=(1, 1), initializer=normal):
        value = initializer(shape)
        super().__init__(data=value, requires_grad=True, nodes=None)
