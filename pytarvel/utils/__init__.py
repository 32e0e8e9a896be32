"""pytarvel.utils namespace: initialisers and parameter files."""
from . import initializer
from . import storage
from .storage import save_parameters, load_parameters
from . import utils
