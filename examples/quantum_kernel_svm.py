"""Quantum-kernel SVM against sklearn's RBF SVC on make_moons, with both decision regions.

QuantumKernel_Tarvel estimates |<phi(y)|phi(x)>|^2 for a feature map with one qubit per feature (1024 shots per
entry); its values feed sklearn's SVC(kernel="precomputed"). The features are rotation angles: each one is
scaled into [0, pi/2] first.
"""
import sys
import time

import _common
import numpy as np
from sklearn.datasets import make_moons
from sklearn.preprocessing import MinMaxScaler, StandardScaler
from sklearn.svm import SVC

from pytarvel.qnn.svm.halvorn import QuantumKernel_Tarvel


def fit_both(x_train, y_train):
    angles = MinMaxScaler((0, np.pi / 2)).fit(x_train)
    kernel = QuantumKernel_Tarvel(n_qbits=2)
    a_train = angles.transform(x_train)
    quantum = SVC(kernel="precomputed").fit(kernel.evaluate(a_train), y_train)

    def quantum_predict(x):
        return quantum.predict(kernel.evaluate(angles.transform(x), a_train))

    scale = StandardScaler().fit(x_train)
    rbf = SVC(kernel="rbf").fit(scale.transform(x_train), y_train)

    def rbf_predict(x):
        return rbf.predict(scale.transform(x))

    return quantum_predict, rbf_predict


def plot(x_train, y_train, predictors, grid_steps, out_dir):
    plt = _common.pyplot()
    lo, hi = x_train.min(axis=0) - 0.4, x_train.max(axis=0) + 0.4
    gx, gy = np.meshgrid(np.linspace(lo[0], hi[0], grid_steps), np.linspace(lo[1], hi[1], grid_steps))
    grid = np.c_[gx.ravel(), gy.ravel()]
    fig, axes = plt.subplots(1, len(predictors), figsize=(11, 4.5))
    for ax, (title, predict) in zip(axes, predictors):
        ax.contourf(gx, gy, predict(grid).reshape(gx.shape), levels=[-0.5, 0.5, 1.5], cmap="coolwarm", alpha=0.35)
        ax.scatter(x_train[:, 0], x_train[:, 1], c=y_train, cmap="coolwarm", edgecolors="k", s=25)
        ax.set(title=title, xlabel="x0", ylabel="x1")
    return _common.save_figure(fig, out_dir, "quantum_kernel_svm.png")


def main(argv=None):
    args = _common.parse_args(__doc__.splitlines()[0], argv)
    n_train, n_test, grid_steps = (24, 24, 12) if args.quick else (80, 80, 30)
    _common.seed_everything(0)
    started = time.time()
    x_train, y_train = make_moons(n_train, noise=0.15, random_state=0)
    x_test, y_test = make_moons(n_test, noise=0.15, random_state=1)
    quantum_predict, rbf_predict = fit_both(x_train, y_train)
    acc_quantum = float(np.mean(quantum_predict(x_test) == y_test))
    acc_rbf = float(np.mean(rbf_predict(x_test) == y_test))
    print(f"test accuracy on make_moons: quantum kernel {acc_quantum:.3f}, RBF SVC {acc_rbf:.3f}")
    plot(x_train, y_train, [(f"quantum kernel, test accuracy {acc_quantum:.2f}", quantum_predict),
                            (f"RBF SVC, test accuracy {acc_rbf:.2f}", rbf_predict)], grid_steps, args.out)
    print(f"done in {time.time() - started:.1f}s")
    assert acc_quantum >= 0.75, acc_quantum
    return 0


if __name__ == "__main__":
    sys.exit(main())
