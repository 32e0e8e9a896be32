"""Self_Conv_Attention: structure, values against numpy, gradients and shape errors."""
import numpy as np
import pytest

from pytarvel.nn.gazelock import Self_Conv_Attention
from pytarvel.tensor import tensor

QTensor = tensor.QTensor


def np_(t):
    return np.array(t.data.getdata())


def attention_numpy(block, x):
    B, C, W, H = x.shape
    n = W * H

    def conv1x1(layer):
        w, b = np_(layer.weights)[:, :, 0, 0], np_(layer.bias)
        return np.einsum("oc,bcn->bon", w, x.reshape(B, C, n)) + b[None, :, None]

    q, k, v = conv1x1(block.query_conv), conv1x1(block.key_conv), conv1x1(block.value_conv)
    energy = np.einsum("bhi,bhj->bij", q, k)
    att = np.exp(energy - energy.max(axis=-1, keepdims=True))
    att /= att.sum(axis=-1, keepdims=True)
    out = np.einsum("bcj,bij->bci", v, att).reshape(x.shape)
    return out, att


def test_structure():
    block = Self_Conv_Attention(8, 2)
    assert list(block.state_dict()) == ["gamma", "query_conv.weights", "query_conv.bias", "key_conv.weights",
                                        "key_conv.bias", "value_conv.weights", "value_conv.bias"]
    assert block.query_conv.weights.shape == [2, 8, 1, 1] and block.value_conv.weights.shape == [8, 8, 1, 1]
    assert block.gamma.shape == [1] and np_(block.gamma)[0] == 0.0


@pytest.mark.parametrize("shape", [(2, 8, 4, 5), (2, 8, 5, 4), (1, 8, 1, 1)])
def test_fresh_block_returns_its_input_and_a_row_stochastic_map(shape):
    block = Self_Conv_Attention(8, 2)
    x = np.random.default_rng(0).standard_normal(shape)
    out, att = block(QTensor(x))
    n = shape[2] * shape[3]
    assert out.shape == list(shape) and att.shape == [shape[0], n, n]
    np.testing.assert_allclose(np_(out), x)
    np.testing.assert_allclose(np_(att).sum(axis=-1), np.ones((shape[0], n)))
    np.testing.assert_allclose(np_(att), attention_numpy(block, x)[1], rtol=1e-10, atol=1e-12)


def test_values_and_gradients_with_gamma_zero_and_nonzero():
    rng = np.random.default_rng(1)
    block = Self_Conv_Attention(4, 3)
    x = QTensor(rng.standard_normal((2, 4, 3, 2)), requires_grad=True)
    out, _ = block(x)
    out.backward()
    attended = attention_numpy(block, np_(x))[0]
    np.testing.assert_allclose(np_(block.gamma.grad), [attended.sum()], rtol=1e-10)
    np.testing.assert_allclose(np_(x.grad), np.ones(x.shape))
    for conv in (block.query_conv, block.key_conv, block.value_conv):
        np.testing.assert_allclose(np_(conv.weights.grad), 0.0, atol=1e-12)

    block.gamma.data = QTensor(np.array([0.7])).data
    out, _ = block(QTensor(np_(x)))
    np.testing.assert_allclose(np_(out), 0.7 * attention_numpy(block, np_(x))[0] + np_(x), rtol=1e-10)


@pytest.mark.parametrize("shape,text", [((2, 8, 4), "need more than 3 values to unpack"),
                                        ((2, 8, 4, 5, 1), "too many values to unpack (expected 4)")])
def test_rank_errors(shape, text):
    with pytest.raises(ValueError) as info:
        Self_Conv_Attention(8, 2)(QTensor(np.ones(shape)))
    assert str(info.value) == text
