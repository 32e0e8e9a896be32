"""Tensor creation, elementwise math, reductions, shapes and selection; re-exported by pytarvel.tensor.tensor."""
__all__ = []
