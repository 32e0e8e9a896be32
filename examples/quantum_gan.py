"""Quantum GAN learning a log-normal distribution on the 8 points 0..7 (three qubits).

QGANAPI trains a three-qubit generator circuit against a small classical discriminator on raw samples. Its
results file and its evaluation pictures (the learnt distribution against the data, and the loss curves) go
into demo-output/quantum_gan/; this program also draws its own summary, demo-output/quantum_gan.png.
"""
import contextlib
import functools
import io
import os
import shutil
import sys
import time

import _common
import numpy as np

from pytarvel.optim import Adam
from pytarvel.qnn.qgan.brevant import QGANAPI, qgenrator_cir

N_QUBITS = 3
BOUNDS = [0, 2 ** N_QUBITS - 1]


def generated_distribution(params, reps=1):
    """Probability of every grid point under the generator: basis number k is grid point k."""
    probs = qgenrator_cir(None, params, N_QUBITS, reps)
    return np.array([probs.get(format(k, f"0{N_QUBITS}b"), 0.0) for k in range(2 ** N_QUBITS)])


def data_distribution(samples):
    """Share of the samples that round to each grid point, among those inside the bounds."""
    rounded = np.round(samples)
    inside = rounded[(rounded >= BOUNDS[0]) & (rounded <= BOUNDS[1])]
    return np.array([np.mean(inside == k) for k in range(BOUNDS[0], BOUNDS[1] + 1)])


def kl(p, q):
    p, q = np.maximum(p, 1e-8), np.maximum(q, 1e-8)
    return float(np.sum(p * np.log(p / q)))


def plot(trained, target, before, after, out_dir):
    plt = _common.pyplot()
    fig, ax = plt.subplots(figsize=(7, 4.5))
    grid = np.arange(len(target))
    ax.bar(grid, trained, width=0.6, color="tab:purple", label="trained generator")
    ax.plot(grid, target, "o-", color="tab:green", lw=2, label="log-normal samples, rounded")
    ax.set(title=f"quantum GAN: relative entropy {before:.3f} before training, {after:.3f} after",
           xlabel="x", ylabel="p(x)", xticks=grid)
    ax.legend(fontsize=8)
    return _common.save_figure(fig, out_dir, "quantum_gan.png")


def main(argv=None):
    args = _common.parse_args(__doc__.splitlines()[0], argv)
    n_samples, batch_size, epochs = (400, 100, 2) if args.quick else (2000, 100, 30)
    _common.seed_everything(0)
    started = time.time()
    samples = np.random.lognormal(mean=1.0, sigma=1.0, size=n_samples)
    results = os.path.join(args.out, "quantum_gan")
    shutil.rmtree(results, ignore_errors=True)  # the files of this run only
    # optimisers are given as factories: QGANAPI builds the generator and the discriminator itself
    gan = QGANAPI(samples, num_qubits=N_QUBITS, batch_size=batch_size, num_epochs=epochs, bounds=BOUNDS,
                  opt_g=functools.partial(Adam, lr=0.01, amsgrad=True),
                  opt_d=functools.partial(Adam, lr=1e-3, amsgrad=True), if_save_param_dir=results)
    before = gan.eval_metric(None, "kl")  # relative entropy of the untrained generator to the data
    with contextlib.redirect_stdout(io.StringIO()):  # training prints a line per batch
        gan.train()
        params = gan.get_trained_quantum_parameters()
        gan.eval(samples)  # raw samples, not a probability vector
    after = gan.eval_metric(params, "kl")
    trained = generated_distribution(params)
    target = data_distribution(samples)
    print(f"relative entropy of the generator to the data: {before:.4f} before, {after:.4f} after "
          f"({epochs} epochs of {n_samples // batch_size} batches)")
    print("results and evaluation pictures in", results + ":", ", ".join(sorted(os.listdir(results))))
    plot(trained, target, before, after, args.out)
    print(f"done in {time.time() - started:.1f}s")
    if not args.quick:  # a couple of batches need not improve an adversarial game
        assert after < before, (before, after)
    # the summary's distribution is the one QGANAPI scores
    assert abs(kl(trained, target) - after) < 1e-3 * max(1.0, after), (kl(trained, target), after)
    return 0


if __name__ == "__main__":
    sys.exit(main())
