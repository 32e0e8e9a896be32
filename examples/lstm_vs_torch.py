"""pytarvel's LSTM against torch.nn.LSTM with copied weights: same outputs, same gradients.

The torch layer stores the four gates (input, forget, cell, output) stacked in weight_ih / weight_hh as
[4 * hidden, in]; pytarvel keeps one [in, hidden] matrix per gate (weight_ii, weight_if, weight_ig, weight_io,
and weight_h* for the hidden side), so each block is copied transposed.
"""
import sys
import time

import _common
import numpy as np
import torch

from pytarvel.nn import LSTM
from pytarvel.tensor import QTensor, tensor

GATES = "ifgo"  # torch's order of the stacked gate blocks


def copy_torch_weights(torch_lstm, ours):
    hidden = torch_lstm.hidden_size
    state = {}
    for layer in range(torch_lstm.num_layers):
        for side, key in (("i", "ih"), ("h", "hh")):
            weight = getattr(torch_lstm, f"weight_{key}_l{layer}").detach().numpy()
            bias = getattr(torch_lstm, f"bias_{key}_l{layer}").detach().numpy()
            for k, gate in enumerate(GATES):
                rows = slice(k * hidden, (k + 1) * hidden)
                state[f"weight_{side}{gate}_l{layer}"] = QTensor(weight[rows].T.copy())
                state[f"bias_{side}{gate}_l{layer}"] = QTensor(bias[rows].copy())
    ours.load_state_dict(state)


def run(batch, seq_len, input_size, hidden, num_layers, seed=0):
    torch.manual_seed(seed)
    x = np.random.default_rng(seed).standard_normal((batch, seq_len, input_size))
    reference = torch.nn.LSTM(input_size, hidden, num_layers, batch_first=True).double()
    ours = LSTM(input_size, hidden, num_layers, batch_first=True)
    copy_torch_weights(reference, ours)

    x_ref = torch.tensor(x, requires_grad=True)
    out_ref, (h_ref, c_ref) = reference(x_ref)
    out_ref.sum().backward()

    x_ours = QTensor(x, requires_grad=True)
    out, (h, c) = ours(x_ours)
    tensor.sums(out).backward()

    errors = {
        "output": np.abs(out.to_numpy() - out_ref.detach().numpy()).max(),
        "h_n": np.abs(h.to_numpy() - h_ref.detach().numpy()).max(),
        "c_n": np.abs(c.to_numpy() - c_ref.detach().numpy()).max(),
        "d output / d x": np.abs(x_ours.grad.to_numpy() - x_ref.grad.numpy()).max(),
        "d output / d weight_ii_l0": np.abs(
            ours.weight_ii_l0.grad.to_numpy() - reference.weight_ih_l0.grad.numpy()[:hidden].T).max(),
    }
    return out.to_numpy(), out_ref.detach().numpy(), errors


def plot(ours, reference, out_dir):
    plt = _common.pyplot()
    fig, ax = plt.subplots(figsize=(7, 4))
    steps = np.arange(ours.shape[1])
    for unit in range(min(3, ours.shape[2])):
        ax.plot(steps, reference[0, :, unit], "-", lw=3, alpha=0.4, label=f"torch, unit {unit}")
        ax.plot(steps, ours[0, :, unit], "k--", lw=1, label="pytarvel (dashed)" if unit == 0 else None)
    ax.set(title="LSTM output of sample 0, torch and pytarvel with copied weights",
           xlabel="time step", ylabel="hidden value")
    ax.legend(fontsize=8)
    return _common.save_figure(fig, out_dir, "lstm_vs_torch.png")


def main(argv=None):
    args = _common.parse_args(__doc__.splitlines()[0], argv)
    sizes = dict(batch=2, seq_len=5, input_size=3, hidden=4, num_layers=1) if args.quick else \
        dict(batch=8, seq_len=30, input_size=6, hidden=16, num_layers=2)
    started = time.time()
    ours, reference, errors = run(**sizes)
    for name, err in errors.items():
        print(f"largest difference in {name:<26} {err:.2e}")
    plot(ours, reference, args.out)
    print(f"done in {time.time() - started:.1f}s")
    assert max(errors.values()) < 1e-10, errors
    return 0


if __name__ == "__main__":
    sys.exit(main())
