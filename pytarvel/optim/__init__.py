"""pytarvel.optim namespace: the optimisers."""
from . import optimizer, sgd, adam, adamax, adadelta, adagrad, rmsprop, rotosolve
from .optimizer import Optimizer
from .sgd import SGD
from .adam import Adam
from .adamax import Adamax
from .adadelta import Adadelta
from .adagrad import Adagrad
from .rmsprop import RMSProp
from .rotosolve import Rotosolve
