"""pytarvel: hybrid quantum-classical machine learning with autograd tensors."""
from . import _core  # noqa: F401  (the native core must load with the package)
# Order matters: utils.initializer stands only on the core, nn needs it and tensor.
from . import tensor, utils, nn, optim, qnn  # noqa: F401

__version__ = "0.1.0"
