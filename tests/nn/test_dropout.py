"""Dropout: identity in evaluation mode, an unbiased random mask in training mode."""
import numpy as np
import pytest

from pytarvel.tensor import QTensor
from pytarvel.nn.dropout import Dropout

from _stats import assert_counts_fit


def arr(q):
    return q.data.getdata()


def test_evaluation_mode_returns_the_input_itself():
    layer = Dropout(0.5)
    x = QTensor(np.ones((2, 3)), requires_grad=True)
    assert layer(x) is x
    layer.train()
    layer.eval()
    assert layer(x) is x and x.nodes == []
    assert list(layer.state_dict().keys()) == []


def test_training_mask_values_and_gradient():
    np.random.seed(3)
    layer = Dropout()
    layer.train()
    xv = np.random.uniform(1, 2, (2, 3, 5, 5))
    x = QTensor(xv, requires_grad=True)
    y = layer(x)
    yv = arr(y)
    kept = yv != 0
    np.testing.assert_allclose(yv[kept], 2 * xv[kept])
    assert 0 < kept.sum() < kept.size
    y.backward()
    np.testing.assert_array_equal(arr(x.grad), np.where(kept, 2.0, 0.0))
    assert not np.array_equal(arr(layer(x)) != 0, kept)  # a fresh mask per call


@pytest.mark.parametrize("p", [0.1, 0.5, 0.8])
def test_keep_probability_makes_training_output_unbiased(p):
    np.random.seed(4)
    layer = Dropout(p)
    layer.train()
    n = 200_000
    y = arr(layer(QTensor(np.ones(n))))
    kept = y != 0
    np.testing.assert_allclose(y[kept], 1 / (1 - p))  # the kept share, scaled so that the mean stays 1
    assert_counts_fit(kept.sum(), n, 1 - p)


def test_rate_zero_keeps_everything_and_untracked_input_records_nothing():
    layer = Dropout(0)
    layer.train()
    xv = np.arange(6.0).reshape(2, 3)
    y = layer(QTensor(xv))
    np.testing.assert_array_equal(arr(y), xv)
    assert y.requires_grad is False and y.nodes == []


@pytest.mark.parametrize("rate, exc", [(1, ValueError), (1.5, ValueError), (-0.1, ValueError),
                                       (float("nan"), ValueError), ("0.5", TypeError), (None, TypeError)])
def test_rates_outside_the_unit_interval_are_refused(rate, exc):
    with pytest.raises(exc):
        Dropout(rate)
    layer = Dropout(0.5)
    layer.dropout_rate = rate
    layer.train()
    with pytest.raises(exc):
        layer(QTensor(np.ones(3)))


def test_numpy_rate_is_accepted():
    layer = Dropout(np.float32(0.25))
    layer.train()
    assert layer(QTensor(np.ones(4))).shape == [4]
