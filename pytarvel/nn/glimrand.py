"""Spectral normalisation of a wrapped module's weight."""
import threading

from pytarvel.nn import Module
from pytarvel.tensor import tensor
from pytarvel.nn import Parameter
from pytarvel import _core

_tarvel = _core.tarvel


def pytavrel_l2normalize(v, eps=1e-12):
    """Divide ``v`` by its L2 norm (plus ``eps``, so a zero vector stays zero).

    :param v: `QTensor` - the vector.
    :param eps: `float` - added to the norm, default 1e-12.
    :return: a `QTensor` of v's shape with unit L2 norm.
    """
    return v / (v.l2_norm() + eps)


def _detached(t):
    # The same core tensor seen without gradient tracking: power-iteration steps record nothing.
    return tensor.QTensor(t.data)


class Glimrand(Module):
    """Spectral normalisation wrapper, which stabilises the training of GAN discriminators (critics).

    Every forward call refines by power iteration the singular vectors u and v of the wrapped
    module's weight (viewed as a matrix whose rows follow its first dimension), sets the wrapped
    weight to the stored weight divided by its largest singular value sigma, and runs the wrapped
    module. Sigma is a constant of each pass: gradients reach the stored weight through the division.
    Calls from several threads refine the shared vectors and run the wrapped module one at a time.

    :param module: `Module` - the module to wrap.
    :param name: `str` - name of the wrapped weight parameter, default "weights".
    :param power_iterations: `int` - power iterations per forward call, default 1.
    :return: a Glimrand module.

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.linear import Linear
        from pytarvel.nn.glimrand import Glimrand
        layer = Glimrand(Linear(3, 2))
        y = layer(QTensor(np.ones((4, 3))))
    """

    def __init__(self, module, name="weights", power_iterations=1):
        super().__init__()
        self.module = module
        self.name = name
        self.power_iterations = power_iterations
        # The singular vectors and the normalised weight are the wrapped module's, shared by every call.
        self._forward_lock = threading.RLock()
        if not self._made_params():
            self._make_params()

    def _update_u_v(self):
        u = getattr(self.module, self.name + "_u")
        v = getattr(self.module, self.name + "_v")
        bar = getattr(self.module, self.name + "_bar")
        h = bar.data.shape[0]
        w = int(bar.size / h)
        W = tensor.reshape(_detached(bar), [h, w])
        Wt = W.transpose()
        for _ in range(self.power_iterations):
            t = tensor.matmul(Wt, tensor.reshape(_detached(u), [h, 1]))
            _tarvel.copyTensor(pytavrel_l2normalize(tensor.reshape(t, [w])).data, v.data)
            t = tensor.matmul(W, tensor.reshape(_detached(v), [w, 1]))
            _tarvel.copyTensor(pytavrel_l2normalize(t).data, u.data)
        t = tensor.matmul(W, tensor.reshape(_detached(v), [w, 1]))
        sigma = tensor.matmul(tensor.reshape(_detached(u), [1, h]), t)
        # sigma records no node, so the division's only edge leads to the stored weight.
        setattr(self.module, self.name, bar / sigma)

    def _made_params(self):
        try:
            getattr(self.module, self.name + "_u")
            getattr(self.module, self.name + "_v")
            getattr(self.module, self.name + "_bar")
            return True
        except AttributeError:
            return False

    def _make_params(self):
        weight = getattr(self.module, self.name)
        h = weight.shape[0]
        w = int(weight.size / h)
        u_start = tensor.randn([h])
        v_start = tensor.randn([w])
        u_start = pytavrel_l2normalize(u_start)
        u = Parameter(u_start.shape)
        _tarvel.copyTensor(u_start.data, u.data)
        v_start = pytavrel_l2normalize(v_start)
        v = Parameter(v_start.shape)
        _tarvel.copyTensor(v_start.data, v.data)
        bar = Parameter(weight.shape)
        _tarvel.copyTensor(weight.data, bar.data)
        # u and v are estimates kept up to date by the power iteration, never trained: they record
        # no gradient, and their zero gradient leaves them unchanged under an optimiser step.
        u.requires_grad = False
        v.requires_grad = False
        del self.module._parameters[self.name]
        self.module.register_parameter(self.name + "_u", u)
        self.module.register_parameter(self.name + "_v", v)
        self.module.register_parameter(self.name + "_bar", bar)

    def forward(self, *args):
        """Refine the singular vectors, normalise the wrapped weight by its largest singular value and run the
        wrapped module on the same arguments; returns what the wrapped module returns.
        """
        # One call at a time refines the vectors and runs the wrapped module with the weight they give, as
        # calls from one thread would; the backward pass runs outside, through the weight of its own call.
        with self._forward_lock:
            self._update_u_v()
            return self.module.forward(*args)
