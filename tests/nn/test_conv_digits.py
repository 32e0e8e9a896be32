"""A small CNN learns the 8x8 digits: the convolution, batch-norm and pooling layers train together."""
import numpy as np
import pytest

from pytarvel.nn.activation import ReLu
from pytarvel.nn.conv import Conv2D
from pytarvel.nn.linear import Linear
from pytarvel.nn.loss import SoftmaxCrossEntropy
from pytarvel.nn.module import Module
from pytarvel.nn.pooling import MaxPool2D
from pytarvel.nn.tessane import BatchNorm2d
from pytarvel.optim.adam import Adam
from pytarvel.tensor import tensor

datasets = pytest.importorskip("sklearn.datasets")


class Net(Module):
    def __init__(self):
        super().__init__()
        self.conv = Conv2D(1, 8, (3, 3), padding="same")
        self.bn = BatchNorm2d(8)
        self.relu = ReLu()
        self.pool = MaxPool2D([2, 2], [2, 2])
        self.fc = Linear(8 * 4 * 4, 10)

    def forward(self, x):
        h = self.pool(self.relu(self.bn(self.conv(x))))
        return self.fc(tensor.reshape(h, [h.shape[0], 8 * 4 * 4]))


def test_small_cnn_learns_digits():
    digits = datasets.load_digits()
    x = (digits.images / 16.0).reshape(-1, 1, 8, 8)
    y = np.eye(10)[digits.target]
    rng = np.random.default_rng(0)
    order = rng.permutation(len(x))
    train, test = order[:1400], order[1400:]
    model = Net()
    model.train()
    opt = Adam(model.parameters(), lr=0.01)
    loss_fn = SoftmaxCrossEntropy()
    for _ in range(4):
        rng.shuffle(train)
        for start in range(0, len(train), 50):
            idx = train[start:start + 50]
            opt.zero_grad()
            loss = loss_fn(tensor.QTensor(y[idx]), model(x[idx]))
            loss.backward()
            opt._step()
    model.eval()
    scores = np.array(model(x[test]).data.getdata())
    accuracy = (scores.argmax(axis=1) == digits.target[test]).mean()
    assert accuracy > 0.9, accuracy
