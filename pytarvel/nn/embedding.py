"""Embedding layer: a trainable lookup table."""
from pytarvel.nn.module import Module, Parameter
from pytarvel.utils.initializer import xavier_normal
from pytarvel.tensor import tensor
from pytarvel import _core
from pytarvel.nn._argcheck import _check_text_or_none
from pytarvel.nn._records import selector_records

_tarvel = _core.tarvel


class Embedding(Module):
    """Stores ``num_embeddings`` vectors of ``embedding_dim`` values and retrieves them by index.

    :param num_embeddings: number of table rows
    :param embedding_dim: length of each row
    :param weight_initializer: initialiser of the table (default ``xavier_normal``)
    :param name: name of the layer's operator
    :return: an Embedding layer

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.embedding import Embedding
        x = QTensor(np.arange(1, 151).reshape(2, 3, 5, 5))
        layer = Embedding(300, 3)
        y = layer(x)   # shape [2, 3, 5, 5, 3]
    """

    def __init__(self, num_embeddings, embedding_dim, weight_initializer=xavier_normal, name=""):
        _check_text_or_none(name, "name")
        super().__init__()
        self.weights = Parameter(shape=(num_embeddings, embedding_dim), initializer=weight_initializer)
        self._embed = _tarvel._Embedding(num_embeddings, embedding_dim, name)

    def forward(self, x):
        """Look up the table rows at the indices ``x``.

        :param x: ``QTensor`` of integer indices, any shape
        :return: ``QTensor`` of x's shape followed by ``embedding_dim``
        """
        y = self._embed._forward(self.weights.data, None, x.data)
        requires_grad = x.requires_grad or self.weights.requires_grad
        nodes = []
        if self.weights.requires_grad:
            w_data, x_data, op = self.weights.data, x.data, self._embed   # this call's operator and tensors
            nodes.append(tensor.QTensor.GraphNode(
                tensor=self.weights,
                df=lambda g: op._backward(w_data, None, x_data, g, 1),
                name="embed grad w shape " + str(self.weights.shape) + "x shape " + str(x.shape),
                saved=selector_records("Embedding", w_data, None, x_data)[1]))  # the table's shape alone
        return tensor.QTensor(y, requires_grad=requires_grad, nodes=nodes)
