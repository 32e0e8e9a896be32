"""Quantum convolution on sklearn's 8x8 digits: Swirvel -> Linear, trained end to end with Adam.

Swirvel runs a four-qubit circuit on every 2x2 patch (stride 2): the patch's pixels are encoded as rotation
angles, a ring of CNOTs entangles them, one trainable U3 per qubit follows, and <Z0 Z1 Z2 Z3> is the output
pixel. Four output channels of 4x4 feed a dense layer over the ten digits.
"""
import sys
import time

import _common
import numpy as np
from sklearn.datasets import load_digits

from pytarvel.nn import Linear
from pytarvel.nn.loss import CrossEntropyLoss
from pytarvel.nn.module import Module
from pytarvel.optim import Adam
from pytarvel.qnn.qcnn.swirvel import Swirvel
from pytarvel.tensor import QTensor

CHANNELS = 4


class QuantumConvNet(Module):
    def __init__(self):
        super().__init__()
        self.qconv = Swirvel(input_channels=1, output_channels=CHANNELS, quantum_number=4, stride=(2, 2))
        self.head = Linear(CHANNELS * 4 * 4, 10)

    def features(self, x):
        return self.qconv(x)

    def forward(self, x):
        maps = self.qconv(x)
        return self.head(maps.reshape([maps.shape[0], CHANNELS * 4 * 4]))


def load(n_train, n_test):
    images, labels = load_digits(return_X_y=True)
    images = images.reshape(-1, 1, 8, 8) / 16.0 * 2.0  # pixels 0..16 -> 0..2 before the arctan encoding
    order = np.random.default_rng(0).permutation(len(labels))
    train, test = order[:n_train], order[n_train:n_train + n_test]
    return images[train], labels[train], images[test], labels[test]


def accuracy(model, x, y):
    return float(np.mean(np.argmax(model(QTensor(x)).to_numpy(), axis=1) == y))


def train(model, x, y, epochs, batch_size=50, lr=0.05):
    optimizer = Adam(model.parameters(), lr=lr)
    loss_fn = CrossEntropyLoss()
    losses = []
    for _ in range(epochs):
        order = np.random.permutation(len(y))
        total = 0.0
        for start in range(0, len(y), batch_size):
            rows = order[start:start + batch_size]
            optimizer.zero_grad()
            loss = loss_fn(QTensor(y[rows]), model(QTensor(x[rows])))  # (target, output)
            loss.backward()
            optimizer.step()
            total += loss.item() * len(rows)
        losses.append(total / len(y))
    return losses


def plot(model, x_test, y_test, losses, acc, out_dir):
    plt = _common.pyplot()
    shown = 4
    maps = model.features(QTensor(x_test[:shown])).to_numpy()
    fig, axes = plt.subplots(shown, CHANNELS + 2, figsize=(11, 7.5))
    for row in range(shown):
        axes[row, 0].imshow(x_test[row, 0], cmap="gray_r")
        axes[row, 0].set_title(f"digit {y_test[row]}", fontsize=9)
        for c in range(CHANNELS):
            axes[row, c + 1].imshow(maps[row, c], cmap="RdBu", vmin=-1, vmax=1)
            axes[row, c + 1].set_title(f"quantum channel {c}", fontsize=9)
        for ax in axes[row, :-1]:
            ax.set_xticks([]), ax.set_yticks([])
        axes[row, -1].axis("off")
    curve = fig.add_subplot(1, CHANNELS + 2, CHANNELS + 2)
    curve.plot(np.arange(1, len(losses) + 1), losses, marker="o")
    curve.set(title=f"training loss\ntest accuracy {acc:.2f}", xlabel="epoch")
    return _common.save_figure(fig, out_dir, "qconv_digits.png")


def main(argv=None):
    args = _common.parse_args(__doc__.splitlines()[0], argv)
    n_train, n_test, epochs = (200, 100, 2) if args.quick else (1200, 500, 12)
    _common.seed_everything(0)
    started = time.time()
    x_train, y_train, x_test, y_test = load(n_train, n_test)
    model = QuantumConvNet()
    losses = train(model, x_train, y_train, epochs)
    acc = accuracy(model, x_test, y_test)
    print(f"loss per epoch: {' '.join(f'{v:.3f}' for v in losses)}")
    print(f"test accuracy on {n_test} digits: {acc:.3f}")
    plot(model, x_test, y_test, losses, acc, args.out)
    print(f"done in {time.time() - started:.1f}s")
    assert losses[-1] < losses[0], losses
    assert acc > (0.5 if args.quick else 0.85), acc
    return 0


if __name__ == "__main__":
    sys.exit(main())
