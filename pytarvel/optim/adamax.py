"""Adamax, the infinity-norm variant of Adam."""
from pytarvel.optim.optimizer import Optimizer, _checked_grads, _zero_state
from pytarvel import _core

tarvel_core = _core.tarvel


class Adamax(Optimizer):
    """Adamax, section 7 of https://arxiv.org/abs/1412.6980

    :param params: params of model which need to be optimized
    :param lr: learning_rate of model (default: 0.01)
    :param beta1: coefficients used for computing running averages of gradient and its square (default: 0.9)
    :param beta2: coefficients used for computing running averages of gradient and its square (default: 0.999)
    :param epsilon: term added to the denominator to improve numerical stability (default: 1e-8)
    :return: a Adamax optimizer

    Example::

        import numpy as np
        from pytarvel.optim import adamax
        from pytarvel.tensor import QTensor
        w = np.arange(24).reshape(1, 2, 3, 4).astype(np.float64)
        param = QTensor(w)
        param.grad = QTensor(w)
        opti = adamax.Adamax([param])
        for _ in range(2):
            opti._step()
    """

    def __init__(self, params, lr=0.01, beta1=0.9, beta2=0.999, epsilon=1e-8):
        super().__init__(params, lr=lr)
        self.beta1 = beta1
        self.beta2 = beta2
        self.epsilon = epsilon
        self.ms = [_zero_state(p) for p in self.params]
        self.vs = [_zero_state(p) for p in self.params]
        self.t = 0

    def _step(self):
        grads = _checked_grads(self.params, [self.ms, self.vs])
        self.t += 1
        for p, g, m, v in zip(self.params, grads, self.ms, self.vs):
            tarvel_core.AdamMaxStep(p.data, g.data, self.lr, self.beta1, self.beta2, self.epsilon, self.t,
                                    m.data, v.data)
