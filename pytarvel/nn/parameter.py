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
        """Make a parameter of ``shape`` filled by ``initializer``, with a zero gradient.

        :param shape: the parameter's shape, a list or tuple of sizes (``[4]`` for a bias,
            ``(3, 4)`` for a weight matrix), default (1, 1); it is handed unchanged to the
            initialiser, so whatever the initialiser accepts will do (a plain integer n gives
            the initialisers' one-dimensional [n])
        :param initializer: called once as ``initializer(shape)``; it returns the initial values,
            a core tensor (every function of ``pytarvel.utils.initializer``: ``normal``, the
            default, draws standard normal values from numpy's global generator; ``zeros``,
            ``ones``, ``uniform``, ``xavier_*``, ``he_*`` ...) or anything the ``QTensor``
            constructor takes (a numpy array, a nested list); the parameter's shape is then
            that of the values returned

        ``requires_grad`` starts True. Setting it to False freezes the parameter: layers record
        no gradient for it, and it keeps whatever gradient it holds (see ``Module.parameters``).
        """
        value = initializer(shape)
        super().__init__(data=value, requires_grad=True, nodes=None)
