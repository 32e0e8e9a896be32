"""Loss functions: callable objects returning a one-element ``QTensor`` whose graph leads to the output."""
from pytarvel.tensor import tensor
from pytarvel.nn import activation
from pytarvel import _core

_tarvel = _core.tarvel


class Loss(object):
    """Base class of the losses; call an instance as ``loss(target, output)``."""

    def __init__(self):
        self.ComputeLoss = None
        self.name = None
        self.output = None
        self.target = None

    def loss_forward(self, target, output):
        """Compute the loss of two ``QTensor``s without converting them or running a pre-step."""
        if self.name == "CCE" or self.name == "SCE":
            if len(output.shape) > 2:
                raise RuntimeError("not support multi-dimension input,use CrossEntropyLoss or NLL_loss instead.")
        self.output = output
        self.target = target
        # This call's own tensors, not the fields, which another thread's call may have replaced meanwhile.
        value = self.ComputeLoss.loss_value(target.data, output.data)
        requires_grad = output.requires_grad and not output.NO_GRAD
        nodes = []
        if output.requires_grad:
            # The callback keeps this call's tensors and core loss: a later call replaces only the fields.
            t_data, o_data, compute = target.data, output.data, self.ComputeLoss
            nodes.append(tensor.QTensor.GraphNode(
                tensor=output, df=lambda g: compute.loss_delta(t_data, o_data, g),
                name=str(output.shape) + " grad " + self.name,
                saved=tensor._saved_versions(self.name, t_data, o_data)))
        return tensor.QTensor(value, requires_grad=requires_grad, nodes=nodes)

    def __call__(self, target, output):
        """The loss of ``output`` against ``target``.

        The target comes first: ``loss(target, output)``, the reverse of the torch losses. Only ``output``
        receives a gradient; everything is float64.

        :param target: the expected values (a ``QTensor``, numpy array or nested list), as each loss
            describes
        :param output: the model's output, a ``QTensor``
        :return: a ``QTensor`` holding the loss
        """
        target = tensor.to_tensor(target)
        output = tensor.to_tensor(output)
        if self.ComputeLoss.name == "categorical_cross_entropy":
            output = activation.Softmax(axis=-1, name="softmax").forward(output)
        return self.loss_forward(target, output)


class MeanSquaredError(Loss):
    """Mean squared error: mean over all n elements of (output - target)^2.

    :param target: tensor of the output's shape
    :param output: tensor of any shape
    :return: a one-element tensor

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.loss import MeanSquaredError
        y = QTensor(np.array([[0.1, 0.05, 0.7, 0.0]]), requires_grad=True)
        t = QTensor(np.array([[0.0, 0.0, 1.0, 0.0]]))
        loss = MeanSquaredError()(t, y)
    """

    def __init__(self):
        super().__init__()
        self.ComputeLoss = _tarvel.getLoss("mean_squared_error")
        self.name = "MSE"


class CategoricalCrossEntropy(Loss):
    """Cross-entropy of one-hot target rows against the softmax of raw scores:
    -log(exp(x[class]) / sum_j exp(x[j])) per row, averaged over the rows.

    :param target: (N, C) one-hot rows
    :param output: (N, C) raw scores (at most two dimensions)
    :return: a one-element tensor

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.loss import CategoricalCrossEntropy
        x = QTensor(np.array([[1.0, 2.0, 3.0]]), requires_grad=True)
        y = QTensor(np.array([[0.0, 1.0, 0.0]]))
        loss = CategoricalCrossEntropy()(y, x)
    """

    def __init__(self):
        super().__init__()
        self.ComputeLoss = _tarvel.getLoss("categorical_cross_entropy")
        self.name = "CCE"


class SoftmaxCrossEntropy(Loss):
    """Cross-entropy computed from raw scores: -x[class] + log(sum_j exp(x[j])) per row,
    averaged over the rows.

    :param target: (N, C) one-hot rows
    :param output: (N, C) raw scores (at most two dimensions)
    :return: a one-element tensor

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.loss import SoftmaxCrossEntropy
        x = QTensor(np.array([[1.0, 2.0, 3.0]]), requires_grad=True)
        y = QTensor(np.array([[0.0, 1.0, 0.0]]))
        loss = SoftmaxCrossEntropy()(y, x)
    """

    def __init__(self):
        super().__init__()
        self.ComputeLoss = _tarvel.getLoss("soft_cross_entropy")
        self.name = "SCE"


class BinaryCrossEntropy(Loss):
    """Binary cross-entropy: mean of -[y * log(x) + (1 - y) * log(1 - x)].

    :param target: tensor of the output's shape
    :param output: probabilities in (0, 1)
    :return: a one-element tensor

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn import BinaryCrossEntropy
        x = QTensor(np.array([[0.3, 0.7, 0.2]]), requires_grad=True)
        y = QTensor(np.array([[0.0, 1.0, 0.0]]))
        loss = BinaryCrossEntropy()(y, x)
    """

    def __init__(self):
        super().__init__()
        self.ComputeLoss = _tarvel.getLoss("binary_cross_entropy")
        self.name = "BCE"


class NLL_Loss(Loss):
    """Negative log-likelihood: minus the mean of the output at each position's target class.

    :param target: class indices in [0, C - 1], shape (N) or (N, d1, ..., dK)
    :param output: log-probabilities, shape (N, C) or (N, C, d1, ..., dK)
    :return: a one-element tensor

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn import NLL_Loss
        x = QTensor(np.random.rand(1, 3, 1, 5), requires_grad=True)
        y = np.array([[[2, 1, 0, 0, 2]]])
        loss = NLL_Loss()(y, x)
    """

    def __init__(self):
        super().__init__()
        self.ComputeLoss = _tarvel.getLoss("nll_loss")
        self.name = "NLL_Loss"


class CrossEntropyLoss(Loss):
    """Cross-entropy of raw scores: ``NLL_Loss`` of their log-softmax along axis 1.

    The loss is the batch mean: the mean over the N rows (and the d1 x ... x dK positions) of
    -log softmax(scores)[class], as torch's default ``reduction="mean"``; multiply by N for the sum.

    :param target: class indices in [0, C - 1], shape (N) or (N, d1, ..., dK)
    :param output: raw scores, shape (N, C) or (N, C, d1, ..., dK)
    :return: a one-element tensor

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn import CrossEntropyLoss
        x = QTensor(np.random.rand(1, 3, 1, 5), requires_grad=True)
        y = np.array([[[2, 1, 0, 0, 2]]])
        loss = CrossEntropyLoss()(y, x)
    """

    def __init__(self):
        super().__init__()
        self.ComputeLoss = _tarvel.getLoss("nll_loss")
        self.name = "NLL_Loss"

    def __call__(self, target, output):
        """The loss of raw scores ``output`` against class indices ``target`` (target first, the reverse of
        the torch losses); only ``output`` receives a gradient.

        :return: a one-element ``QTensor``
        """
        target = tensor.to_tensor(target)
        output = tensor.to_tensor(output)
        if self.ComputeLoss.name == "nll_loss":
            output = tensor.log_softmax(output, axis=1)
        return self.loss_forward(target, output)


class fidelityLoss(Loss):
    """Fidelity loss: the mean along axis 0 of 1 / output (axis 0 kept with size 1).

    :param output: fidelities
    :return: a tensor of the output's shape with axis 0 of size 1

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.loss import fidelityLoss
        f = QTensor(np.array([0.5, 0.25, 1.0, 0.8]), requires_grad=True)
        loss = fidelityLoss()(f)
    """

    def __init__(self):
        super().__init__()
        self.ComputeLoss = None

    def loss_forward(self, output):
        """The mean of 1 / ``output`` along axis 0, keeping that axis with size 1."""
        return tensor.mean(1 / output, 0, True)

    def __call__(self, output):
        """The fidelity loss of ``output`` (the only argument): the mean of 1 / ``output`` along axis 0."""
        return self.loss_forward(output)
