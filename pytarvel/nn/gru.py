"""Multi-layer gated recurrent unit network."""
import math  # noqa: F401  (part of the module's namespace)

from numpy import zeros

from pytarvel.nn import activation as F
from pytarvel.tensor import tensor
from pytarvel.nn.module import Module
from pytarvel.nn.parameter import Parameter
from pytarvel.nn import _recurrent

_WEIGHTS = ("weight_ir_l{}{}", "weight_iz_l{}{}", "weight_in_l{}{}",
            "weight_hr_l{}{}", "weight_hz_l{}{}", "weight_hn_l{}{}")
_BIASES = ("bias_ir_l{}{}", "bias_iz_l{}{}", "bias_in_l{}{}",
           "bias_hr_l{}{}", "bias_hz_l{}{}", "bias_hn_l{}{}")


class GRU(Module):
    r"""Applies a multi-layer gated recurrent unit (GRU) RNN to an input sequence.

    For each element of the input sequence each layer computes

    .. math::
        \begin{array}{ll}
        r_t = \sigma(W_{ir} x_t + b_{ir} + W_{hr} h_{(t-1)} + b_{hr}) \\
        z_t = \sigma(W_{iz} x_t + b_{iz} + W_{hz} h_{(t-1)} + b_{hz}) \\
        n_t = \tanh(W_{in} x_t + b_{in} + r_t * (W_{hn} h_{(t-1)} + b_{hn})) \\
        h_t = (1 - z_t) * n_t + z_t * h_{(t-1)}
        \end{array}

    Weights: ``weight_ir_l{k}``, ``weight_iz_l{k}``, ``weight_in_l{k}`` ([input, hidden] for layer k's input),
    ``weight_hr_l{k}``, ``weight_hz_l{k}``, ``weight_hn_l{k}`` ([hidden, hidden]) and the biases ``bias_ir_l{k}``
    ... ``bias_hn_l{k}`` ([hidden]); the reverse direction's names end in ``_reverse``. torch's ``weight_ih_l{k}``
    stacks the three input-side blocks in the order r, z, n as [3 * hidden, input] (``weight_hh_l{k}`` the
    hidden side): each of our matrices is the transpose of its block.

    :param input_size: input feature dimension
    :param hidden_size: hidden feature dimension
    :param num_layers: number of recurrent layers, default 1
    :param batch_first: if True the input shape is [batch_size, seq_len, feature_dim],
        if False [seq_len, batch_size, feature_dim], default True
    :param use_bias: if False the layer uses no bias weights, default True
    :param bidirectional: if True, becomes a bidirectional GRU, default False
    :return: a GRU layer

    Example::

        from pytarvel.nn import GRU
        from pytarvel.tensor import tensor
        gru = GRU(4, 6, 2, batch_first=False, bidirectional=True)
        x = tensor.ones([5, 3, 4])
        h0 = tensor.ones([4, 3, 6])
        output, hn = gru(x, h0)
    """

    def __init__(self, input_size, hidden_size, num_layers=1, batch_first=True, use_bias=True,
                 bidirectional=False):
        super().__init__()
        _recurrent.build_layers(self, input_size, hidden_size, num_layers, batch_first, use_bias,
                                bidirectional, reset_layer_params, reset_param_names)

    reset_parameters = _recurrent.reset_parameters
    __setattr__ = _recurrent.sync_setattr

    def step(self, x_t, h_t, w_list_in_l):
        """One time step of one layer and direction, the equations of the class docstring.

        :param x_t: [batch, features]
        :param h_t: [batch, hidden_size]
        :param w_list_in_l: the layer's 12 weights: W_ir, W_iz, W_in ([features, hidden]), W_hr, W_hz, W_hn
            ([hidden, hidden]), then the six biases in the same order
        :return: the new hidden state [batch, hidden_size]
        """
        w = w_list_in_l
        mm = tensor.matmul
        if self.use_bias:
            act = F.Sigmoid(name="sigmoid1")
            r_t = act(((mm(x_t, w[0]) + w[6]) + mm(h_t, w[3])) + w[9])
            act = F.Sigmoid(name="sigmoid2")
            z_t = act(((mm(x_t, w[1]) + w[7]) + mm(h_t, w[4])) + w[10])
            act = F.Tanh(name="Tanh3")
            n_t = act((mm(x_t, w[2]) + w[8]) + r_t * (mm(h_t, w[5]) + w[11]))
        else:
            act = F.Sigmoid(name="sigmoid1")
            r_t = act(mm(x_t, w[0]) + mm(h_t, w[3]))
            act = F.Sigmoid(name="sigmoid2")
            z_t = act(mm(x_t, w[1]) + mm(h_t, w[4]))
            act = F.Tanh(name="Tanh3")
            n_t = act(mm(x_t, w[2]) + r_t * mm(h_t, w[5]))
        h_t_1 = (1 - z_t) * n_t + z_t * h_t
        return h_t_1

    def _check_init_states(self, batch_size, init_states):
        _recurrent.check_state_tensor(self, batch_size, init_states)

    def _stacked_dynamic_rnn(self, x, init_h, weight):
        output, status_h, _ = _recurrent.run_stack(self, x, init_h, None, weight, 6, _kernel_cell(self), 1, False)
        return output, status_h

    def _stacked_bi_dynamic_rnn(self, x, init_h, weight):
        """stacked bidirectional dynamic_rnn"""
        output, status_h, _ = _recurrent.run_stack(self, x, init_h, None, weight, 6, _kernel_cell(self), 2, False)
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
    """The fused cell when the layer's step is the class's own, else None."""
    return "gru" if getattr(layer.step, "__func__", None) is GRU.step else None


def reset_zeros(input_tensor, hidden_size):
    _recurrent.reset_zeros(input_tensor, hidden_size)


def reset_param_names(layer, direction, use_bias):
    return _recurrent.block_names(layer, direction, use_bias, _WEIGHTS, _BIASES)


def reset_layer_params(layer_input_size, hidden_size, use_bias):
    return _recurrent.block_params(layer_input_size, hidden_size, use_bias, 3, lambda shape: Parameter(shape, zeros))
