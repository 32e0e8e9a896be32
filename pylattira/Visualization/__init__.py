"""Circuit drawing."""
from . import circuit_draw  # noqa: F401
