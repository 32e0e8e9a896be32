"""A quantum convolution in front of a dense layer learns to tell the 8x8 digits 0 and 1 apart."""
import numpy as np
import pytest

from pytarvel.nn.linear import Linear
from pytarvel.nn.loss import CrossEntropyLoss
from pytarvel.nn.module import Module
from pytarvel.optim.adam import Adam
from pytarvel.qnn.qcnn.swirvel import Swirvel
from pytarvel.tensor import tensor

datasets = pytest.importorskip("sklearn.datasets")


class Net(Module):
    def __init__(self):
        super().__init__()
        self.qconv = Swirvel(1, 2, 4, stride=(2, 2))
        self.fc = Linear(2 * 4 * 4, 2)

    def forward(self, x):
        h = self.qconv(x)
        return self.fc(tensor.reshape(h, [h.shape[0], 2 * 4 * 4]))


def test_quantum_convolution_learns_zeros_and_ones():
    np.random.seed(3)
    digits = datasets.load_digits(n_class=2)
    x = (digits.images / 16.0).reshape(-1, 1, 8, 8)
    labels = digits.target
    order = np.random.default_rng(0).permutation(len(x))
    train, test = order[:250], order[250:]
    model = Net()
    opt = Adam(model.parameters(), lr=0.05)
    loss_fn = CrossEntropyLoss()
    weights_before = np.array(model.qconv.weights.data)
    for _ in range(3):
        for start in range(0, len(train), 25):
            idx = train[start:start + 25]
            opt.zero_grad()
            loss = loss_fn(labels[idx], model(x[idx]))
            loss.backward()
            opt._step()
    assert not np.allclose(np.array(model.qconv.weights.data), weights_before)
    scores = np.array(model(x[test]).data.getdata())
    accuracy = (scores.argmax(axis=1) == labels[test]).mean()
    assert accuracy >= 0.95, accuracy
