"""pytarvel: hybrid quantum-classical machine learning with autograd tensors."""
from . import _core  # noqa: F401  (the native core must load with the package)
from . import tensor, nn, optim, utils, qnn  # noqa: F401

__version__ = "0.1.0"
