"""Multi-layer long short-term memory network."""
import math  # noqa: F401  (part of the module's namespace)
from typing import Tuple

from numpy import zeros

from pytarvel.nn import activation as F
from pytarvel.tensor import tensor
from pytarvel.nn.module import Module
from pytarvel.nn.parameter import Parameter
from pytarvel.nn import _recurrent

_WEIGHTS = ("weight_ii_l{}{}", "weight_if_l{}{}", "weight_ig_l{}{}", "weight_io_l{}{}",
            "weight_hi_l{}{}", "weight_hf_l{}{}", "weight_hg_l{}{}", "weight_ho_l{}{}")
_BIASES = ("bias_ii_l{}{}", "bias_if_l{}{}", "bias_ig_l{}{}", "bias_io_l{}{}",
           "bias_hi_l{}{}", "bias_hf_l{}{}", "bias_hg_l{}{}", "bias_ho_l{}{}")


class LSTM(Module):
    r"""Long-Short Term Memory (LSTM) network cell.

    Each call computes, for every layer and time step:

    .. math::
        \begin{array}{ll}
        i_t = \sigma(W_{ii} x_t + b_{ii} + W_{hi} h_{(t-1)} + b_{hi}) \\
        f_t = \sigma(W_{if} x_t + b_{if} + W_{hf} h_{(t-1)} + b_{hf}) \\
        g_t = \tanh(W_{ig} x_t + b_{ig} + W_{hg} h_{(t-1)} + b_{hg}) \\
        o_t = \sigma(W_{io} x_t + b_{io} + W_{ho} h_{(t-1)} + b_{ho}) \\
        c_t = f_t \odot c_{(t-1)} + i_t \odot g_t \\
        h_t = o_t \odot \tanh(c_t)
        \end{array}

    Weights: ``weight_ii_l{k}``, ``weight_if_l{k}``, ``weight_ig_l{k}``, ``weight_io_l{k}`` ([input, hidden] for
    layer k's input), ``weight_hi_l{k}`` ... ``weight_ho_l{k}`` ([hidden, hidden]) and the biases ``bias_ii_l{k}``
    ... ``bias_ho_l{k}`` ([hidden]); the reverse direction's names end in ``_reverse``. torch's ``weight_ih_l{k}``
    stacks the four input-side blocks in the order i, f, g, o as [4 * hidden, input] (``weight_hh_l{k}`` the
    hidden side): each of our matrices is the transpose of its block.

    :param input_size: input feature dimension
    :param hidden_size: hidden feature dimension
    :param num_layers: number of recurrent layers, default 1
    :param batch_first: if True the input shape is [batch_size, seq_len, feature_dim],
        if False [seq_len, batch_size, feature_dim], default True
    :param use_bias: if False the layer uses no bias weights, default True
    :param bidirectional: if True, becomes a bidirectional LSTM, default False
    :return: an LSTM layer

    Example::

        from pytarvel.nn import LSTM
        from pytarvel.tensor import tensor
        lstm = LSTM(4, 6, 2, batch_first=False, bidirectional=True)
        x = tensor.ones([5, 3, 4])
        h0 = tensor.ones([4, 3, 6])
        c0 = tensor.ones([4, 3, 6])
        output, (hn, cn) = lstm(x, (h0, c0))
    """

    def __init__(self, input_size, hidden_size, num_layers=1, batch_first=True, use_bias=True,
                 bidirectional=False):
        super().__init__()
        _recurrent.build_layers(self, input_size, hidden_size, num_layers, batch_first, use_bias,
                                bidirectional, reset_layer_params, reset_params_names)

    reset_parameters = _recurrent.reset_parameters
    __setattr__ = _recurrent.sync_setattr

    def step(self, x_t, h_t, c_t, w_list_in_l):
        """One time step of one layer and direction, the equations of the class docstring.

        :param x_t: [batch, features]
        :param h_t: [batch, hidden_size]
        :param c_t: [batch, hidden_size]
        :param w_list_in_l: the layer's 16 weights: W_ii, W_if, W_ig, W_io ([features, hidden]), W_hi, W_hf,
            W_hg, W_ho ([hidden, hidden]), then the eight biases in the same order
        :return: ``(h, c)``, each [batch, hidden_size]
        """
        w = w_list_in_l
        mm = tensor.matmul
        if self.use_bias:
            act = F.Sigmoid(name="sigmoid1")
            i_t = act(((mm(x_t, w[0]) + w[8]) + mm(h_t, w[4])) + w[12])
            act = F.Sigmoid(name="sigmoid2")
            f_t = act(((mm(x_t, w[1]) + w[9]) + mm(h_t, w[5])) + w[13])
            act = F.Tanh(name="Tanh3")
            g_t = act(((mm(x_t, w[2]) + w[10]) + mm(h_t, w[6])) + w[14])
            tmp = ((mm(x_t, w[3]) + w[11]) + mm(h_t, w[7])) + w[15]
        else:
            act = F.Sigmoid(name="sigmoid1")
            i_t = act(mm(x_t, w[0]) + mm(h_t, w[4]))
            act = F.Sigmoid(name="sigmoid2")
            f_t = act(mm(x_t, w[1]) + mm(h_t, w[5]))
            act = F.Tanh(name="Tanh3")
            g_t = act(mm(x_t, w[2]) + mm(h_t, w[6]))
            tmp = mm(x_t, w[3]) + mm(h_t, w[7])
        o_t = F.Sigmoid(name="sigmoid4")(tmp)
        c_t = f_t * c_t + i_t * g_t
        h_t = o_t * F.Tanh(name="Tanh2")(c_t)
        return h_t, c_t

    def _check_init_states(self, batch_size, init_states):
        if not isinstance(init_states, Tuple):
            raise ValueError("init_states not valid")
        assert len(init_states) == 2
        assert init_states[0].shape == [self.num_layers * self.num_directions, batch_size, self.hidden_size]

    def _stacked_dynamic_rnn(self, x, init_h, init_c, weight):
        output, status_h, status_c = _recurrent.run_stack(self, x, init_h, init_c, weight, 8, _kernel_cell(self),
                                                          1, True)
        return output, (status_h, status_c)

    def _stacked_bi_dynamic_rnn(self, x, init_h, init_c, weight):
        """stacked bidirectional dynamic_rnn"""
        output, status_h, status_c = _recurrent.run_stack(self, x, init_h, init_c, weight, 8, _kernel_cell(self),
                                                          2, True)
        return output, (status_h, status_c)

    def forward(self, x, init_states=None):
        """Run the layers over every time step of ``x``.

        :param x: ``QTensor`` [batch, seq, input_size] (``batch_first``) or [seq, batch, input_size]
        :param init_states: None (zeros) or ``(h0, c0)``, each [num_layers * num_directions, batch, hidden_size]
        :return: ``(output, (hn, cn))``: output [batch, seq, num_directions * hidden_size] (or [seq, batch, ...]
            without ``batch_first``), the last layer's hidden state at every step; hn and cn the final states,
            of h0's shape
        :raises ValueError: when ``x`` has no time steps
        """
        return _recurrent.forward(self, x, init_states, True)


def _kernel_cell(layer):
    """The fused cell when the layer's step is the class's own, else None."""
    return "lstm" if getattr(layer.step, "__func__", None) is LSTM.step else None


def reset_zeros(input_tensor, hidden_size):
    _recurrent.reset_zeros(input_tensor, hidden_size)


def reset_layer_params(layer_input_size, hidden_size, use_bias):
    return _recurrent.block_params(layer_input_size, hidden_size, use_bias, 4, lambda shape: Parameter(shape, zeros))


def reset_params_names(layer, direction, use_bias):
    return _recurrent.block_names(layer, direction, use_bias, _WEIGHTS, _BIASES)
