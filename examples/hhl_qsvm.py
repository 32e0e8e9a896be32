"""HHL quantum SVM on the data it is meant for: two classes told apart by the direction of their rows.

QSVM is a least-squares SVM whose linear system the simulator's HHL circuit solves; the rows are amplitude-encoded,
so they must be non-negative and of unit length, and a row's length carries no information. Here the two classes
are points of the first quadrant at small and at large polar angles, 7 training rows (7 + 1 = 8 rows in the
linear system, a power of two), labels -1 and 1.
"""
import sys
import time

import _common
import numpy as np

from pytarvel.qnn.qsvm.qsvm import QSVM

CLASS_ANGLES = {1: (0.05, 0.65), -1: (0.95, 1.52)}  # polar angle ranges in radians, first quadrant


def sample(rng, counts):
    rows, labels = [], []
    for label, count in counts.items():
        angle = rng.uniform(*CLASS_ANGLES[label], count)
        radius = rng.uniform(0.5, 1.5, count)
        rows.append(np.c_[radius * np.cos(angle), radius * np.sin(angle)])
        labels.append(np.full(count, label))
    return np.vstack(rows), np.concatenate(labels)


def unit_rows(x):
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def plot(x_train, y_train, x_test, predicted, y_test, out_dir):
    plt = _common.pyplot()
    fig, ax = plt.subplots(figsize=(5.5, 5))
    arc = np.linspace(0, np.pi / 2, 100)
    ax.plot(np.cos(arc), np.sin(arc), color="lightgray", lw=1)
    colours = {1: "tab:red", -1: "tab:blue"}
    for label in (1, -1):
        pick = y_train == label
        ax.scatter(*x_train[pick].T, marker="s", s=60, color=colours[label], label=f"training, label {label}")
        pick = predicted == label
        ax.scatter(*x_test[pick].T, marker="o", s=30, facecolors="none", edgecolors=colours[label],
                   label=f"test, predicted {label}")
    wrong = predicted != y_test
    ax.scatter(*x_test[wrong].T, marker="x", s=80, color="k", label="wrong prediction")
    ax.set(title=f"HHL QSVM: {np.mean(~wrong):.0%} of the test rows right", xlabel="x0", ylabel="x1",
           xlim=(0, 1.6), ylim=(0, 1.6), aspect="equal")
    ax.legend(fontsize=8, loc="upper right")
    return _common.save_figure(fig, out_dir, "hhl_qsvm.png")


def main(argv=None):
    args = _common.parse_args(__doc__.splitlines()[0], argv)
    n_test = 6 if args.quick else 100
    _common.seed_everything(0)
    rng = np.random.default_rng(0)
    started = time.time()
    x_train, y_train = sample(rng, {1: 4, -1: 3})
    x_test, y_test = sample(rng, {1: n_test // 2, -1: n_test - n_test // 2})
    model = QSVM(unit_rows(x_train).tolist(), y_train.tolist())
    predicted = np.array([model.predict(row.tolist()) for row in unit_rows(x_test)])
    accuracy = float(np.mean(predicted == y_test))
    print(f"{len(y_train)} training rows, {len(y_test)} test rows: accuracy {accuracy:.3f}")
    plot(x_train, y_train, x_test, predicted, y_test, args.out)
    print(f"done in {time.time() - started:.1f}s")
    assert accuracy >= 0.8, accuracy
    return 0


if __name__ == "__main__":
    sys.exit(main())
