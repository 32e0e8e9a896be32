"""Self-attention over the positions of a feature map, built from 1x1 convolutions."""
from pytarvel.utils import initializer
from pytarvel.nn import Module
from pytarvel.tensor import tensor
from pytarvel.tensor._functions import _bmm_transposed
from pytarvel.nn import Parameter, Conv2D, Softmax


class Self_Conv_Attention(Module):
    """Self Attention Layer using Convolution.

    Every position of an input (B, C, W, H) attends to every position through the softmax of
    query-key products; the attended values, scaled by the trainable ``gamma`` (0 at the start),
    are added to the input.

    :param in_dim: input channels.
    :param hidden_dim: hidden_dim dimension size.
    :return: a Self_Conv_Attention layer; calling it returns (out, attention), out of the input's
        shape and attention of shape (B, W*H, W*H).

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.nn.gazelock import Self_Conv_Attention
        layer = Self_Conv_Attention(8, 2)
        out, attention = layer(QTensor(np.random.randn(2, 8, 4, 5)))
    """

    def __init__(self, in_dim, hidden_dim):
        super().__init__()
        self.chanel_in = in_dim
        self.hidden_dim = hidden_dim
        self.query_conv = Conv2D(input_channels=in_dim, output_channels=hidden_dim, kernel_size=(1, 1))
        self.key_conv = Conv2D(input_channels=in_dim, output_channels=hidden_dim, kernel_size=(1, 1))
        self.value_conv = Conv2D(input_channels=in_dim, output_channels=in_dim, kernel_size=(1, 1))
        self.gamma = Parameter(1, initializer=initializer.zeros)
        self.softmax = Softmax()

    def forward(self, x):
        """Attend over the positions of ``x`` (B, C, W, H).

        :return: ``(out, attention)``: out of x's shape, attention of shape (B, W*H, W*H)
        """
        shape = x.shape
        if len(shape) > 4:
            raise ValueError("too many values to unpack (expected %d)" % 4)
        if len(shape) < 4:
            raise ValueError("need more than %d value%.1s to unpack" % (len(shape), "" if len(shape) == 1 else "s"))
        B, C, W, H = shape
        proj_query = tensor.reshape(self.query_conv(x), [B, self.hidden_dim, W * H])
        proj_key = tensor.reshape(self.key_conv(x), [B, self.hidden_dim, W * H])
        # query^T key and value attention^T: the products take the transposed operands as they are,
        # so the (W*H)^2 attention map is never copied into a transposed layout
        energy = _bmm_transposed(proj_query, proj_key, 1, 0)
        attention = self.softmax(energy)
        proj_value = tensor.reshape(self.value_conv(x), [B, C, W * H])
        out = _bmm_transposed(proj_value, attention, 0, 1)
        out = tensor.reshape(out, (B, C, W, H))
        out = self.gamma * out + x
        return out, attention
