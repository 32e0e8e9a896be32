"""RMSProp."""
from pytarvel.optim.optimizer import Optimizer, _checked_grads, _zero_state
from pytarvel import _core

tarvel_core = _core.tarvel


class RMSProp(Optimizer):
    """RMSProp, https://towardsdatascience.com/understanding-rmsprop-faster-neural-network-learning-62e116fcf29a

    :param params: params of model which need to be optimized
    :param lr: learning_rate of model (default: 0.01)
    :param beta: coefficients used for computing running averages of gradient and
        its square (default: 0.99)
    :param epsilon: term added to the denominator to improve numerical stability (default: 1e-8)
    :return: a RMSProp optimizer

    Example::

        import numpy as np
        from pytarvel.optim import rmsprop
        from pytarvel.tensor import QTensor
        w = np.arange(24).reshape(1, 2, 3, 4)
        param = QTensor(w.astype(np.float64))
        param.grad = QTensor(w)
        opti = rmsprop.RMSProp([param])
        for _ in range(2):
            opti._step()
    """

    def __init__(self, params, lr=0.01, beta=0.99, epsilon=1e-8):
        super().__init__(params, lr=lr)
        self.E = [_zero_state(p) for p in self.params]
        self.epsilon = epsilon
        self.beta = beta

    def _step(self):
        grads = _checked_grads(self.params, [self.E])
        for p, g, e in zip(self.params, grads, self.E):
            tarvel_core.RmsPropStep(p.data, g.data, self.lr, self.beta, self.epsilon, e.data)
