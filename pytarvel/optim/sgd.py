"""Stochastic gradient descent."""
from pytarvel.optim.optimizer import Optimizer, _checked_grads, _zero_state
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
    stay as they were. They are made (zeros, one per parameter) when first read or at the first step with
    momentum, so an optimiser that only takes plain steps holds none. Setting ``momentum`` to a non-zero value
    after plain steps therefore starts from the velocity held before them, zero for an optimiser that has only
    taken plain steps, not from the last gradient.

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
        # Zeros made now would cost no memory only while fresh pages back them: made from the blocks of freed
        # tensors (the values a load_state_dict was given, say) they would be resident though never written.
        self._velocities = None
        self._count = len(self.params)  # parameters appended later get no velocity, and no step
        self.momentum = momentum
        self.nesterov = nesterov

    @property
    def ms(self):
        """The velocities, one per parameter: zeros until a step with momentum writes them."""
        if self._velocities is None:
            self._velocities = [_zero_state(p) for p in self.params[:self._count]]
        return self._velocities

    @ms.setter
    def ms(self, velocities):
        self._velocities = velocities

    def _step(self):
        if self._velocities is None and self.momentum == 0:
            # a plain step reads and writes no velocity: the gradient stands in for the one not made
            params = self.params[:self._count]
            for p, g in zip(params, _checked_grads(params, [])):
                tarvel_core.SGDstep(p.data, g.data, self.lr, g.data, self.momentum, self.nesterov)
            return
        grads = _checked_grads(self.params, [self.ms])
        for p, g, m in zip(self.params, grads, self.ms):
            tarvel_core.SGDstep(p.data, g.data, self.lr, m.data, self.momentum, self.nesterov)
