"""Adam and its AMSGrad variant."""
from pytarvel.optim.optimizer import Optimizer, _checked_grads, _zero_state
from pytarvel import _core

tarvel_core = _core.tarvel


class Adam(Optimizer):
    """Adam: A Method for Stochastic Optimization, https://arxiv.org/abs/1412.6980

    :param params: params of model which need to be optimized
    :param lr: learning_rate of model (default: 0.01)
    :param beta1: coefficients used for computing running averages of gradient and its square (default: 0.9)
    :param beta2: coefficients used for computing running averages of gradient and its square (default: 0.999)
    :param epsilon: term added to the denominator to improve numerical stability (default: 1e-8)
    :param amsgrad: whether to use the AMSGrad variant of this algorithm from the paper
        "On the Convergence of Adam and Beyond" (default: False)
    :return: a Adam optimizer

    ``ms`` and ``vs`` hold the first and second moments (and ``max_vCap`` with ``amsgrad`` the running
    maximum of the second moment); the bias-corrected moments are computed within each step, so ``mCap``,
    ``vCap`` and ``mvCap`` stay the zeros they start as and, as fresh zeros, cost no memory.

    None of this state is in the model's ``state_dict()``, and a new optimiser starts from zeros with ``t`` = 0: to
    resume a run exactly, save ``t``, ``ms`` and ``vs`` (and ``max_vCap`` with ``amsgrad``) beside the parameters
    and set them on the optimiser made over the resumed model's parameters, as the README's recipe does (Module
    notes, "Optimisers: what each keeps, resuming a run").

    Example::

        import numpy as np
        from pytarvel.optim import adam
        from pytarvel.tensor import QTensor
        w = np.arange(24).reshape(1, 2, 3, 4).astype(np.float64)
        param = QTensor(w)
        param.grad = QTensor(w)
        opti = adam.Adam([param])
        for _ in range(2):
            opti._step()
    """

    def __init__(self, params, lr=0.01, beta1=0.9, beta2=0.999, epsilon=1e-8, amsgrad: bool = False):
        super().__init__(params, lr=lr)
        self.beta1 = beta1
        self.beta2 = beta2
        self.epsilon = epsilon
        self.t = 0
        self.ms = [_zero_state(p) for p in self.params]
        self.vs = [_zero_state(p) for p in self.params]
        self.mCap = [_zero_state(p) for p in self.params]
        self.vCap = [_zero_state(p) for p in self.params]
        self.mvCap = [_zero_state(p) for p in self.params]
        self._amsgrad = amsgrad
        if amsgrad:
            self.max_vCap = [_zero_state(p) for p in self.params]

    def _step(self):
        states = [self.ms, self.vs, self.mCap, self.vCap, self.mvCap]
        if self._amsgrad:
            states.append(self.max_vCap)
        grads = _checked_grads(self.params, states)
        self.t += 1
        if self._amsgrad:
            for p, g, m, v, mcap, vcap, mvcap, max_vcap in zip(self.params, grads, *states):
                tarvel_core.Adamstep_with_amsgrad(p.data, g.data, self.lr, self.beta1, self.beta2, self.epsilon,
                                                  self.t, m.data, v.data, mcap.data, vcap.data, mvcap.data,
                                                  max_vcap.data)
        else:
            for p, g, m, v, mcap, vcap, mvcap in zip(self.params, grads, *states):
                tarvel_core.Adamstep(p.data, g.data, self.lr, self.beta1, self.beta2, self.epsilon, self.t,
                                     m.data, v.data, mcap.data, vcap.data, mvcap.data)
