"""Adagrad."""
from pytarvel.optim.optimizer import Optimizer, _checked_grads, _zero_state
from pytarvel import _core

tarvel_core = _core.tarvel


class Adagrad(Optimizer):
    """Adagrad, https://optimization.cbe.cornell.edu/index.php?title=AdaGrad

    :param params: params of model which need to be optimized
    :param lr: learning_rate of model (default: 0.01)
    :param epsilon: term added to the denominator to improve numerical stability (default: 1e-8)
    :return: a Adagrad optimizer

    Example::

        import numpy as np
        from pytarvel.optim import adagrad
        from pytarvel.tensor import QTensor
        w = np.arange(24).reshape(1, 2, 3, 4)
        param = QTensor(w.astype(np.float64))
        param.grad = QTensor(w)
        opti = adagrad.Adagrad([param])
        for _ in range(2):
            opti._step()
    """

    def __init__(self, params, lr=0.01, epsilon=1e-8):
        super().__init__(params, lr=lr)
        self.epsilon = epsilon
        self.G = [_zero_state(p) for p in self.params]

    def _step(self):
        grads = _checked_grads(self.params, [self.G])
        for p, g, gs in zip(self.params, grads, self.G):
            tarvel_core.AdamGradStep(p.data, g.data, self.lr, self.epsilon, gs.data)
