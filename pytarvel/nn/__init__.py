"""pytarvel.nn namespace: the module framework and the layers."""
# Module and Parameter come first: layer modules that import from this namespace
# while it is still initialising need them.
from .module import Module
from .parameter import Parameter
# Activations before any module that takes Softmax from this namespace; loss reads `activation`.
from . import activation
from .activation import Softmax, ReLu, LeakyReLu, Sigmoid, Tanh
from .linear import Linear
from .loss import BinaryCrossEntropy, CrossEntropyLoss, NLL_Loss
from .conv import Conv1D, Conv2D, ConvT2D
from .pooling import MaxPool1D, MaxPool2D, AvgPool1D, AvgPool2D
from .tessane import BatchNorm1d, BatchNorm2d
from .stramel import LayerNorm1d, LayerNorm2d, LayerNormNd
from .glimrand import Glimrand
from .dropout import Dropout
from .embedding import Embedding
# gazelock takes Module, Parameter, Conv2D and Softmax from this namespace: bound above.
from .gazelock import Self_Conv_Attention
# lstm and gru take `activation` from this namespace as F: bound above.
from .rnn import RNN
from .lstm import LSTM
from .gru import GRU
