"""Tensor namespace: `QTensor` and the module `tensor` with the tensor library."""
from . import tensor
from .tensor import QTensor
