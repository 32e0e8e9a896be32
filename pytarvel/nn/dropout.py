"""Dropout layer."""
import numbers

import numpy as np

from pytarvel.nn.module import Module
from pytarvel.tensor import tensor
from pytarvel.tensor.tensor import QTensor


def _checked_rate(dropout_rate):
    # At 1 every element would be dropped and the rescaling divides by zero.
    if isinstance(dropout_rate, bool) or not isinstance(dropout_rate, numbers.Real):
        raise TypeError("dropout_rate must be a real number, got {}".format(type(dropout_rate).__name__))
    if not 0 <= dropout_rate < 1:
        raise ValueError("dropout_rate must be in [0, 1), got {}".format(dropout_rate))
    return float(dropout_rate)


class Dropout(Module):
    """Dropout: in training mode each element is set to zero with probability ``dropout_rate``
    and the kept ones are scaled by 1 / (1 - dropout_rate), so the output equals the input in
    expectation; in evaluation mode the input is returned unchanged.

    :param dropout_rate: probability that an element is set to zero, in [0, 1)
    :return: a Dropout layer

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.dropout import Dropout
        x = QTensor(np.random.randn(2, 3, 5, 5), requires_grad=True)
        layer = Dropout(0.5)
        layer.train()
        y = layer(x)
        layer.eval()
        y = layer(x)
    """

    def __init__(self, dropout_rate=0.5):
        super().__init__()
        _checked_rate(dropout_rate)
        self.dropout_rate = dropout_rate

    def forward(self, x):
        """In training mode, zero each element with probability ``dropout_rate`` (drawn from numpy's global
        generator) and scale the rest by 1 / (1 - dropout_rate); in evaluation mode return ``x`` itself.
        """
        if not self.train_mode:
            return x
        p = _checked_rate(self.dropout_rate)
        # 1 - rand lies in (0, 1], so it exceeds p with probability 1 - p and always when p is 0.
        mask = QTensor(1.0 - np.random.rand(*x.shape)) > p
        t = tensor.mul(x, mask)
        return t / (1 - p)
