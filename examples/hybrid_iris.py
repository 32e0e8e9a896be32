"""Hybrid quantum-classical classifier for the iris flowers.

    Linear(4 -> 4) -> quantum layer (angle encoding + hardware-efficient ansatz, <Z> per qubit)
                   -> Linear(4 -> 3) -> CrossEntropyLoss

trained with Adam in mini-batches. Prints progress per epoch, the final test accuracy, saves the
parameters, reloads them into a fresh model and checks that it predicts the same, and plots the curves.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import pylattira as lt  # noqa: E402
from pytarvel import _core  # noqa: E402
from pytarvel.nn import Linear  # noqa: E402
from pytarvel.nn.loss import CrossEntropyLoss  # noqa: E402
from pytarvel.nn.module import Module  # noqa: E402
from pytarvel.optim import Adam  # noqa: E402
from pytarvel.qnn.lumisk import Lumisk  # noqa: E402
from pytarvel.qnn.measure import ProbsMeasure  # noqa: E402
from pytarvel.tensor import QTensor  # noqa: E402
from pytarvel.utils.storage import load_parameters, save_parameters  # noqa: E402

N_QUBITS = 4
N_LAYERS = 2
# Row j of this table holds <Z_i> of basis state j. ProbsMeasure over qubits [0, 1, ...] puts qubit i in
# bit i of the index (qubit 0 is the least significant bit).
_Z_SIGNS = np.array([[1.0 - 2.0 * ((j >> i) & 1) for i in range(N_QUBITS)]
                     for j in range(2 ** N_QUBITS)])


def quantum_circuit(x, weights, qubits, cbits, machine):
    """Angle-encodes one sample, applies the trainable ansatz, returns <Z> of every qubit."""
    prog = lt.LtProgram()
    for i, q in enumerate(qubits):
        prog << lt.RY(q, float(x[i]))
    for layer in range(N_LAYERS):
        for i, q in enumerate(qubits):
            prog << lt.RY(q, float(weights[layer * N_QUBITS + i]))
        for i in range(N_QUBITS - 1):
            prog << lt.CNOT(qubits[i], qubits[i + 1])
    probs = np.asarray(ProbsMeasure(list(range(N_QUBITS)), prog, machine, qubits))
    return probs @ _Z_SIGNS


class HybridClassifier(Module):
    def __init__(self):
        super().__init__()
        self.encoder = Linear(4, N_QUBITS)
        self.quantum = Lumisk(quantum_circuit, N_LAYERS * N_QUBITS, "cpu", N_QUBITS)
        self.head = Linear(N_QUBITS, 3)

    def forward(self, x):
        return self.head(self.quantum(self.encoder(x)))


def load_data(seed):
    from sklearn.datasets import load_iris

    features, labels = load_iris(return_X_y=True)
    features = (features - features.mean(axis=0)) / features.std(axis=0)
    order = np.random.default_rng(seed).permutation(len(labels))
    split = int(0.8 * len(labels))
    train, test = order[:split], order[split:]
    return features[train], labels[train], features[test], labels[test]


def predict(model, features):
    return np.argmax(model(QTensor(features)).to_numpy(), axis=1)


def _progress(epoch, epochs, done, total, loss, started):
    width = 24
    filled = int(width * done / total)
    bar = "#" * filled + "." * (width - filled)
    sys.stdout.write(f"\repoch {epoch:>2}/{epochs} [{bar}] loss {loss:.4f}  {time.time() - started:5.1f}s")
    sys.stdout.flush()


def train(epochs=30, batch_size=16, lr=0.05, seed=7, out_dir="demo-output", quiet=False):
    np.random.seed(seed)
    _core.tarvel.manual_seed(seed)  # the core's generator fills the Linear biases
    x_train, y_train, x_test, y_test = load_data(seed)
    model = HybridClassifier()
    optimizer = Adam(model.parameters(), lr=lr)
    loss_fn = CrossEntropyLoss()
    history = {"loss": [], "train_acc": [], "test_acc": []}
    started = time.time()

    for epoch in range(1, epochs + 1):
        model.train()
        order = np.random.permutation(len(y_train))
        total_loss = 0.0
        for start in range(0, len(order), batch_size):
            rows = order[start:start + batch_size]
            optimizer.zero_grad()
            loss = loss_fn(QTensor(y_train[rows]), model(QTensor(x_train[rows])))
            loss.backward()
            optimizer.step()
            total_loss += loss.item() * len(rows)
            if not quiet:
                _progress(epoch, epochs, start + len(rows), len(order), total_loss / (start + len(rows)), started)
        model.eval()
        history["loss"].append(total_loss / len(order))
        history["train_acc"].append(float(np.mean(predict(model, x_train) == y_train)))
        history["test_acc"].append(float(np.mean(predict(model, x_test) == y_test)))
        if not quiet:
            print(f"  train acc {history['train_acc'][-1]:.3f}  test acc {history['test_acc'][-1]:.3f}")

    os.makedirs(out_dir, exist_ok=True)
    params_path = os.path.join(out_dir, "hybrid_iris.params")
    save_parameters(model.state_dict(), params_path)
    reloaded = HybridClassifier()
    reloaded.load_state_dict(load_parameters(params_path))
    reloaded.eval()
    same = bool(np.allclose(model(QTensor(x_test)).to_numpy(), reloaded(QTensor(x_test)).to_numpy(), atol=1e-12))
    return model, history, same, out_dir


def plot(history, out_dir):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax_loss, ax_acc) = plt.subplots(1, 2, figsize=(10, 4))
    epochs = range(1, len(history["loss"]) + 1)
    ax_loss.plot(epochs, history["loss"], marker="o")
    ax_loss.set(title="training loss", xlabel="epoch", ylabel="cross-entropy")
    ax_acc.plot(epochs, history["train_acc"], marker="o", label="train")
    ax_acc.plot(epochs, history["test_acc"], marker="s", label="test")
    ax_acc.set(title="accuracy", xlabel="epoch", ylim=(0, 1.05))
    ax_acc.legend()
    fig.tight_layout()
    path = os.path.join(out_dir, "hybrid_iris_curves.png")
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--out", default="demo-output")
    parser.add_argument("--quick", action="store_true", help="three epochs (also PYTARVEL_EXAMPLE_QUICK=1)")
    args = parser.parse_args()
    quick = args.quick or os.environ.get("PYTARVEL_EXAMPLE_QUICK", "") not in ("", "0")
    _, history, same, out_dir = train(epochs=3 if quick else args.epochs, out_dir=args.out)
    curves = plot(history, out_dir)
    print(f"\nfinal test accuracy: {history['test_acc'][-1]:.3f}")
    print(f"reloaded model predicts the same: {same}")
    print(f"curves written to {curves}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
