"""Speed of the GAN metric kernels against a straightforward numpy/scipy version of the same scores,
measured in the same run on 1000 real and 1000 generated feature vectors of 512 values.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import best, interleaved_best, print_rows, row  # noqa: E402

import torch  # noqa: E402
from scipy import linalg  # noqa: E402
from scipy.optimize import linear_sum_assignment  # noqa: E402
from scipy.spatial.distance import cdist  # noqa: E402

import pytarvel.utils.fennimark as fm  # noqa: E402

N, D = 1000, 512


def _features():
    rng = np.random.default_rng(0)
    real = rng.normal(size=(N, D)).astype(np.float32)
    fake = (rng.normal(size=(N, D)) * 1.1 + 0.05).astype(np.float32)
    return real, fake


def _numpy_mmd(real, fake):
    dxx, dxy, dyy = (cdist(a, b, "sqeuclidean") for a, b in ((real, real), (real, fake), (fake, fake)))
    scale = dxx.mean()
    k = [np.exp(-d / (2 * scale)).mean() for d in (dxx, dyy, dxy)]
    return np.sqrt(max(k[0] + k[1] - 2 * k[2], 0.0))


def _numpy_knn(real, fake):
    points = np.concatenate([real, fake])
    d = cdist(points, points, "sqeuclidean")
    np.fill_diagonal(d, np.inf)
    nearest = np.argsort(d, axis=0)[0]
    label = np.r_[np.ones(len(real)), np.zeros(len(fake))]
    return (label[nearest] == label).mean()


def _numpy_emd(real, fake):
    cost = cdist(real, fake)
    r, c = linear_sum_assignment(cost)
    return cost[r, c].mean()


def _numpy_fid(real, fake):
    m, mw = real.mean(0), fake.mean(0)
    C, Cw = np.cov(real.T), np.cov(fake.T)
    s = linalg.sqrtm(C.dot(Cw), True).real
    return np.sqrt(((m - mw) ** 2).sum() + np.trace(C + Cw - 2 * s))


def run():
    real, fake = _features()
    R, Fk = torch.from_numpy(real), torch.from_numpy(fake)

    def ours_mmd():
        Mxx, Mxy, Myy = fm.distance(R, R, False), fm.distance(R, Fk, False), fm.distance(Fk, Fk, False)
        return fm.mmd(Mxx, Mxy, Myy, 1)

    def ours_knn():
        Mxx, Mxy, Myy = fm.distance(R, R, False), fm.distance(R, Fk, False), fm.distance(Fk, Fk, False)
        return fm.knn(Mxx, Mxy, Myy, 1, False)

    def ours_emd():
        return fm.wasserstein(fm.distance(R, Fk, False), True)

    rows = [
        row("GAN metrics: 3 distance matrices + mmd, 1000+1000x512", best(ours_mmd, repeat=5),
            best(lambda: _numpy_mmd(real, fake), repeat=3), 0.25),
        row("GAN metrics: 3 distance matrices + knn k=1", best(ours_knn, repeat=5),
            best(lambda: _numpy_knn(real, fake), repeat=3), 0.25),
        row("GAN metrics: distance + wasserstein vs cdist + assignment", best(ours_emd, repeat=3),
            best(lambda: _numpy_emd(real, fake), repeat=3), 0.75),
        row("GAN metrics: fid 512 features",
            *interleaved_best([lambda: fm.fid(R, Fk), lambda: _numpy_fid(real, fake)], rounds=7, min_time=0.0), 1.1),
    ]
    return rows


if __name__ == "__main__":
    print_rows(run())
