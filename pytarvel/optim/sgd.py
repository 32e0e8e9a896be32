"""Stochastic gradient descent."""
from pytarvel.optim.optimizer import Optimizer, _checked_grads
from pytarvel.tensor import tensor as fn
from pytarvel import _core

tarvel_core = _core.tarvel


class SGD(Optimizer):
    """Stochastic gradient descent, https://en.wikipedia.org/wiki/Stochastic_gradient_descent

    :param params: params of model which need to be optimized
    :param lr: learning_rate of model (default: 0.01)
    :param momentum: momentum factor (default: 0)
    :param nesterov: enables Nesterov momentum (default: False)
    :return: a SGD optimizer

    With ``momentum`` 0 every step is the plain ``p -= lr * g``, with or without ``nesterov`` (an infinite
    gradient gives an infinite step, not NaN), and the velocities ``ms`` are neither read nor written: they
    stay as they were and, while they are the zeros they start as, cost no memory. Setting ``momentum`` to a
    non-zero value after plain steps therefore starts from the velocity held before them, zero for an optimiser
    that has only taken plain steps, not from the last gradient.

    Example::

        import numpy as np
        from pytarvel.optim import sgd
        from pytarvel.tensor import QTensor
        w = np.arange(24).reshape(1, 2, 3, 4).astype(np.float64)
        param = QTensor(w)
        param.grad = QTensor(w)
        opti = sgd.SGD([param], lr=0.01, momentum=0.9)
        for _ in range(2):
            opti._step()
    """

    def __init__(self, params, lr=0.01, momentum=0, nesterov=False):
        super().__init__(params, lr=lr)
        self.ms = [fn.zeros_like(p) for p in self.params]
        self.momentum = momentum
        self.nesterov = nesterov

    def _step(self):
        grads = _checked_grads(self.params, [self.ms])
        for p, g, m in zip(self.params, grads, self.ms):
            tarvel_core.SGDstep(p.data, g.data, self.lr, m.data, self.momentum, self.nesterov)
