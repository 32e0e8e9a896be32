"""Quantum LSTM (MEMROOK) learning to continue a sine wave, trained with Adam.

MEMROOK is an LSTM cell whose forget, input, update and output gates are circuit layers: at every time step
[h, x_t] is projected to one angle per qubit, each gate's circuit turns the angles into one <Z> per qubit, and a
shared dense layer maps those to the hidden width. A dense head reads the next value from the final hidden state.
"""
import contextlib
import io
import sys
import time

import _common
import numpy as np
import pylattira as lt

from pytarvel.nn import Linear
from pytarvel.nn.loss import MeanSquaredError
from pytarvel.nn.module import Module
from pytarvel.optim import Adam
from pytarvel.qnn.measure import expval
from pytarvel.qnn.memrook.memrook import MEMROOK
from pytarvel.tensor import QTensor

N_QUBITS = 4


def gate_circuit(x, w, qubits, cbits, machine):
    """One gate: RY(angle) and a trainable RX per qubit, a CNOT chain, <Z> of every qubit."""
    prog = lt.LtProgram()
    for q in range(N_QUBITS):
        prog << lt.RY(qubits[q], float(x[q])) << lt.RX(qubits[q], float(w[q]))
    for q in range(N_QUBITS - 1):
        prog << lt.CNOT(qubits[q], qubits[q + 1])
    return [expval(machine, prog, {f"Z{q}": 1.0}, qubits) for q in range(N_QUBITS)]


class SineForecaster(Module):
    def __init__(self, hidden):
        super().__init__()
        self.qlstm = MEMROOK([gate_circuit] * 4, N_QUBITS, "cpu", N_QUBITS, input_size=1, hidden_size=hidden)
        self.head = Linear(hidden, 1)

    def forward(self, x):
        with contextlib.redirect_stdout(io.StringIO()):  # the cell prints its output gate's weights every step
            h, _ = self.qlstm(x)
        return self.head(h)


def windows(count, length, rng):
    """Windows of a sine wave at random phases: [count, length, 1] inputs and the value after each window."""
    start = rng.uniform(0, 2 * np.pi, count)[:, None]
    t = start + 0.4 * np.arange(length + 1)[None, :]
    wave = np.sin(t)
    return wave[:, :length, None], wave[:, length:]


def train(model, x, y, steps, lr=0.05):
    optimizer = Adam(model.parameters(), lr=lr)
    loss_fn = MeanSquaredError()
    losses = []
    for _ in range(steps):
        optimizer.zero_grad()
        loss = loss_fn(QTensor(y), model(QTensor(x)))  # (target, output)
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    return losses


def forecast(model, seed_window, steps):
    """Feed the model's own predictions back in, one step at a time."""
    window = list(seed_window)
    for _ in range(steps):
        nxt = model(QTensor(np.array(window[-len(seed_window):])[None, :, None])).to_numpy()[0, 0]
        window.append(float(nxt))
    return np.array(window[len(seed_window):])


def plot(losses, seed_window, predicted, out_dir):
    plt = _common.pyplot()
    fig, (ax_loss, ax_wave) = plt.subplots(1, 2, figsize=(11, 4))
    ax_loss.plot(np.arange(1, len(losses) + 1), losses)
    ax_loss.set(title="training loss (mean squared error)", xlabel="Adam step", yscale="log")
    n = len(seed_window)
    t = 0.4 * np.arange(n + len(predicted))
    ax_wave.plot(t, np.sin(t), color="lightgray", lw=4, label="sine")
    ax_wave.plot(t[:n], seed_window, "ko", ms=4, label="given window")
    ax_wave.plot(t[n:], predicted, "o-", color="tab:red", ms=4, label="quantum LSTM, fed its own output")
    ax_wave.set(title="continuing the wave", xlabel="t")
    ax_wave.legend(fontsize=8)
    return _common.save_figure(fig, out_dir, "quantum_lstm.png")


def main(argv=None):
    args = _common.parse_args(__doc__.splitlines()[0], argv)
    count, length, steps, ahead = (8, 4, 3, 4) if args.quick else (24, 6, 50, 12)
    _common.seed_everything(0)
    started = time.time()
    x, y = windows(count, length, np.random.default_rng(0))
    model = SineForecaster(hidden=4)
    losses = train(model, x, y, steps)
    seed_window = np.sin(0.4 * np.arange(length))
    predicted = forecast(model, seed_window, ahead)
    error = float(np.abs(predicted - np.sin(0.4 * np.arange(length, length + ahead))).max())
    print(f"training loss {losses[0]:.4f} -> {losses[-1]:.4f} in {steps} steps")
    print(f"largest error of {ahead} fed-back forecasts: {error:.3f}")
    plot(losses, seed_window, predicted, args.out)
    print(f"done in {time.time() - started:.1f}s")
    assert losses[-1] < losses[0], losses
    return 0


if __name__ == "__main__":
    sys.exit(main())
