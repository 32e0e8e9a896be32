"""Multi-layer simple recurrent network with a tanh or ReLU non-linearity."""
import math  # noqa: F401  (part of the module's namespace)

from numpy import zeros

from pytarvel.tensor import tensor
from pytarvel.nn.module import Module
from pytarvel.nn.parameter import Parameter
from pytarvel.nn.activation import Tanh, ReLu
from pytarvel.nn import _recurrent

# One activation object per non-linearity, shared by every RNN layer and step.
_rnn_impls = {
    "tanh": Tanh("RNN_TANH"),
    "relu": ReLu("RNN_RELU"),
}
# The fused kernel computes exactly these two objects' functions.
_KERNEL_CELLS = ((_rnn_impls["tanh"], "rnn_tanh"), (_rnn_impls["relu"], "rnn_relu"))

_WEIGHTS = ("weight_ih_l{}{}", "weight_hh_l{}{}")
_BIASES = ("bias_ih_l{}{}", "bias_hh_l{}{}")


class RNN(Module):
    r"""Applies a multi-layer simple RNN with tanh or ReLU non-linearity to an input.

    For each element of the input sequence each layer computes

    .. math::
        h_t = \tanh(W_{ih} x_t + b_{ih} + W_{hh} h_{(t-1)} + b_{hh})

    where :math:`h_t` is the hidden state at time t, :math:`x_t` the input at time t and
    :math:`h_{(t-1)}` the hidden state of the previous layer at time t-1 or the initial hidden
    state at time 0. If ``nonlinearity`` is 'relu', ReLU is used instead of tanh.

    :param input_size: input feature dimension
    :param hidden_size: hidden feature dimension
    :param num_layers: number of recurrent layers, default 1
    :param nonlinearity: "tanh" or "relu", default "tanh"
    :param batch_first: if True the input shape is [batch_size, seq_len, feature_dim],
        if False [seq_len, batch_size, feature_dim], default True
    :param use_bias: if False the layer uses no bias weights b_ih and b_hh, default True
    :param bidirectional: if True the RNN becomes bidirectional, default False
    :return: an RNN layer

    Example::

        from pytarvel.nn import RNN
        from pytarvel.tensor import tensor
        rnn = RNN(4, 6, 2, batch_first=False, bidirectional=True)
        x = tensor.ones([5, 3, 4])
        h0 = tensor.ones([4, 3, 6])
        output, hn = rnn(x, h0)
    """

    def __init__(self, input_size, hidden_size, num_layers=1, nonlinearity="tanh", batch_first=True,
                 use_bias=True, bidirectional=False):
        super().__init__()
        if nonlinearity != "tanh" and nonlinearity != "relu":
            raise ValueError("Unknown nonlinearity '{}'".format(nonlinearity))
        self.mode = nonlinearity
        _recurrent.build_layers(self, input_size, hidden_size, num_layers, batch_first, use_bias,
                                bidirectional, reset_layer_params, reset_params_names)

    reset_parameters = _recurrent.reset_parameters
    __setattr__ = _recurrent.sync_setattr

    def step(self, x_t, h_t, w_list_in_l):
        """One time step of one layer and direction: h = act(x_t W_ih + b_ih + h_t W_hh + b_hh), act being
        ReLU or tanh as the layer's mode says.

        :param x_t: [batch, features]
        :param h_t: [batch, hidden_size]
        :param w_list_in_l: the layer's weights (W_ih [features, hidden], W_hh [hidden, hidden], then the biases)
        :return: the new hidden state [batch, hidden_size]
        """
        act = _rnn_impls[self.mode]
        if self.use_bias:
            pre = ((tensor.matmul(x_t, w_list_in_l[0]) + w_list_in_l[2])
                   + tensor.matmul(h_t, w_list_in_l[1])) + w_list_in_l[3]
        else:
            pre = tensor.matmul(x_t, w_list_in_l[0]) + tensor.matmul(h_t, w_list_in_l[1])
        h_t = act(pre)
        return h_t

    def _check_init_states(self, batch_size, init_states):
        _recurrent.check_state_tensor(self, batch_size, init_states)

    def _stacked_dynamic_rnn(self, x, init_h, weight):
        output, status_h, _ = _recurrent.run_stack(self, x, init_h, None, weight, 2, _kernel_cell(self), 1, False)
        return output, status_h

    def _stacked_bi_dynamic_rnn(self, x, init_h, weight):
        """stacked bidirectional dynamic_rnn"""
        output, status_h, _ = _recurrent.run_stack(self, x, init_h, None, weight, 2, _kernel_cell(self), 2, False)
        return output, status_h

    def forward(self, x, init_states=None):
        """Run the layers over every time step of ``x``.

        :param x: ``QTensor`` [batch, seq, input_size] (``batch_first``) or [seq, batch, input_size]
        :param init_states: None (zeros) or h0 of shape [num_layers * num_directions, batch, hidden_size]
        :return: ``(output, hn)``: output [batch, seq, num_directions * hidden_size] (or [seq, batch, ...]
            without ``batch_first``), the last layer's hidden state at every step; hn the final hidden states,
            of h0's shape
        :raises ValueError: when ``x`` has no time steps
        """
        return _recurrent.forward(self, x, init_states, False)


def _kernel_cell(layer):
    """The fused cell that computes exactly this layer's own step, or None."""
    # The mode is looked up first, so an unknown one fails as the step would.
    act = _rnn_impls[layer.mode]
    if getattr(layer.step, "__func__", None) is not RNN.step:
        return None
    for impl, cell in _KERNEL_CELLS:
        if act is impl:
            return cell
    return None


def reset_zeros(input_tensor, hidden_size):
    _recurrent.reset_zeros(input_tensor, hidden_size)


def reset_layer_params(layer_input_size, hidden_size, use_bias):
    return _recurrent.block_params(layer_input_size, hidden_size, use_bias, 1, lambda shape: Parameter(shape, zeros))


def reset_params_names(layer, direction, use_bias):
    return _recurrent.block_names(layer, direction, use_bias, _WEIGHTS, _BIASES)
