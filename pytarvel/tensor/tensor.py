"""QTensor"""
import numpy as np

from .._core import Tensor as CoreTensor
from .. import _core

_tarvel = _core.tarvel


class QTensor:
    """Placeholder until the tensor class lands."""

    NO_GRAD = False


from ._functions import *  # noqa: E402,F401,F403  (the rest of the tensor library)
