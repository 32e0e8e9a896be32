"""ADADELTA."""
from pytarvel.optim.optimizer import Optimizer, _checked_grads, _zero_state
from pytarvel import _core

tarvel_core = _core.tarvel


class Adadelta(Optimizer):
    """ADADELTA: An Adaptive Learning Rate Method, https://arxiv.org/abs/1212.5701

    :param params: params of model which need to be optimized
    :param lr: learning_rate of model (default: 0.01)
    :param beta: for computing a running average of squared gradients (default: 0.99)
    :param epsilon: term added to the denominator to improve numerical stability (default: 1e-8)
    :return: a Adadelta optimizer

    These defaults are not torch's (``lr=1.0``, ``rho=0.9``, ``eps=1e-6``): a run ported from torch goes another way
    with them. ``Adadelta(params, lr=1.0, beta=0.9, epsilon=1e-6)`` takes the same steps as torch's defaults
    (``beta`` is torch's ``rho``).

    Example::

        import numpy as np
        from pytarvel.optim import adadelta
        from pytarvel.tensor import QTensor
        w = np.arange(24).reshape(1, 2, 3, 4).astype(np.float64)
        param = QTensor(w)
        param.grad = QTensor(w)
        opti = adadelta.Adadelta([param])
        for _ in range(2):
            opti._step()
    """

    def __init__(self, params, lr=0.01, beta=0.99, epsilon=1e-8):
        super().__init__(params, lr=lr)
        self.epsilon = epsilon
        self.beta = beta
        self.E = [_zero_state(p) for p in self.params]
        self.A = [_zero_state(p) for p in self.params]

    def _step(self):
        grads = _checked_grads(self.params, [self.E, self.A])
        for p, g, e, a in zip(self.params, grads, self.E, self.A):
            tarvel_core.AdamDeltaStep(p.data, g.data, self.lr, self.beta, self.epsilon, e.data, a.data)
