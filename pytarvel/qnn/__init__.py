"""pytarvel.qnn namespace."""
from . import ansatz
from .ansatz import HardwareEfficientAnsatz
