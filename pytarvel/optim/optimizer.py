"""Base class of the gradient optimisers."""
from abc import abstractmethod

from pytarvel._core import Tensor as CoreTensor
from pytarvel.tensor.tensor import QTensor


def _zero_state(param):
    """A state tensor of an optimiser: zeros of the parameter's shape, with no gradient buffer (nothing trains it,
    and a buffer of zeros would take resident memory where it is cut from blocks of freed tensors)."""
    return QTensor(CoreTensor.zeros_like(param.data))


def _checked_grads(params, states):
    """Return the gradients of the parameters that a step will update.

    Every gradient and state is checked before the first update, so a step that
    cannot run leaves all parameters as they were.
    """
    grads = [p.grad for p in params]
    count = min([len(grads)] + [len(s) for s in states])
    for i in range(count):
        p, g = params[i], grads[i]
        if g is None or getattr(g, "data", None) is None:
            raise AttributeError(
                "parameter {} has no gradient (grad is None): run backward() or assign grad before the step".format(i))
        shape = p.data.shape
        if g.data.shape != shape:
            raise ValueError("parameter {} has shape {} but its gradient has shape {}".format(i, shape, g.data.shape))
        for s in states:
            if s[i].data.shape != shape:
                raise ValueError("parameter {} has shape {} but its optimiser state has shape {}".format(
                    i, shape, s[i].data.shape))
    return grads


class Optimizer:
    """Base class for all optimizers.

    :param params: params of model which need to be optimized
    :param lr: learning_rate of model (default: 0.01)

    State: besides its settings an optimiser keeps lists of one tensor per parameter, in the order of
    ``params``, which its steps read and write: ``SGD`` ``ms`` (with momentum); ``Adam`` ``ms``, ``vs`` (and
    ``max_vCap`` with amsgrad) and the step count ``t``; ``Adamax`` ``ms``, ``vs`` and ``t``; ``Adadelta``
    ``E`` and ``A``; ``Adagrad`` ``G``; ``RMSProp`` ``E``. A new optimiser starts from zeros and ``t`` = 0, and
    none of this is in a model's ``state_dict()``: to resume a run exactly, save these tensors (and ``t`` as a
    one-element tensor) with ``save_parameters`` and assign them to a new optimiser made over the same
    parameters in the same order.
    """

    def __init__(self, params, lr=0.01):
        super().__init__()
        # A list or tuple is kept as given; any other iterable (a generator, a filter) is read once here,
        # or every state built from it would exhaust it and later steps would update nothing.
        self.params = params if isinstance(params, (list, tuple)) else list(params)
        self.lr = lr

    def step(self, epoch=1):
        """Perform one update; ``epoch`` is accepted and not used."""
        self._step()

    def zero_grad(self):
        """Set the gradient of every parameter that requires one to zeros."""
        for param in self.params:
            if param.requires_grad:
                param.zero_grad()

    @abstractmethod
    def _step(self):
        """One update of every parameter; defined by each optimiser."""
        pass
