"""The quantum GAN's generator layer against the same work in dense numpy, measured in the same run:
the default generator circuit alone, and a generator-layer forward pass with its parameter-shift backward.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import contextlib
import io
import os
import pathlib
import pickle
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import best, print_rows, row  # noqa: E402

from pytarvel.qnn.qgan import brevant  # noqa: E402
from pytarvel.tensor import QTensor, tensor  # noqa: E402

_H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)


def _gate(state, matrix, qubit, n):
    axis = n - 1 - qubit
    return np.moveaxis(np.tensordot(matrix, state, axes=([1], [axis])), 0, axis)


def _ry(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -s], [s, c]])


def _cz(state, a, b, n):
    state = state.copy()
    index = [slice(None)] * n
    index[n - 1 - a] = 1
    index[n - 1 - b] = 1
    state[tuple(index)] *= -1
    return state


def numpy_generator(param, n, rep):
    """The default generator circuit, gate by gate on a state with one axis per qubit; probabilities by basis state."""
    state = np.zeros([2] * n)
    state[(0,) * n] = 1.0
    for q in range(n):
        state = _gate(state, _H, q, n)
    k = 0
    for q in range(n):
        state = _gate(state, _ry(param[k]), q, n)
        k += 1
    for _ in range(rep):
        state = _cz(state, n - 1, 0, n)
        for q in range(n - 1):
            state = _cz(state, q, q + 1, n)
        for q in range(n):
            state = _gate(state, _ry(param[k]), q, n)
            k += 1
    return (np.abs(state) ** 2).reshape(-1)


def numpy_layer_step(param, n, rep, g):
    """Forward probabilities plus the parameter-shift weight gradient g . J."""
    probs = numpy_generator(param, n, rep)
    grad = np.empty(len(param))
    for i in range(len(param)):
        plus, minus = param.copy(), param.copy()
        plus[i] += np.pi / 2
        minus[i] -= np.pi / 2
        grad[i] = g @ (numpy_generator(plus, n, rep) - numpy_generator(minus, n, rep)) / 2
    return probs, grad


class _NumpyAmsgrad:
    def __init__(self, shapes, lr, beta1=0.9, beta2=0.999, eps=1e-8):
        self.lr, self.b1, self.b2, self.eps, self.t = lr, beta1, beta2, eps, 0
        self.m = [np.zeros(s) for s in shapes]
        self.v = [np.zeros(s) for s in shapes]
        self.vmax = [np.zeros(s) for s in shapes]

    def step(self, params, grads):
        self.t += 1
        for p, g, m, v, vmax in zip(params, grads, self.m, self.v, self.vmax):
            m *= self.b1
            m += (1 - self.b1) * g
            v *= self.b2
            v += (1 - self.b2) * g * g
            np.maximum(vmax, v, out=vmax)
            p -= self.lr * (m / (1 - self.b1 ** self.t)) / (np.sqrt(vmax / (1 - self.b2 ** self.t)) + self.eps)


def _numpy_discriminator(params, x):
    w1, b1, w2, b2, w3, b3 = params
    z1 = x @ w1 + b1
    a1 = np.where(z1 > 0, z1, 0.2 * z1)
    z2 = a1 @ w2 + b2
    a2 = np.where(z2 > 0, z2, 0.2 * z2)
    out = 1 / (1 + np.exp(-(a2 @ w3 + b3)))
    return out, (x, z1, a1, z2, a2)


def _numpy_discriminator_backward(params, cache, out, g_out):
    w1, b1, w2, b2, w3, b3 = params
    x, z1, a1, z2, a2 = cache
    g3 = g_out * out * (1 - out)
    g_a2 = g3 @ w3.T
    g2 = g_a2 * np.where(z2 > 0, 1.0, 0.2)
    g_a1 = g2 @ w2.T
    g1 = g_a1 * np.where(z1 > 0, 1.0, 0.2)
    return [x.T @ g1, g1.sum(0), a1.T @ g2, g2.sum(0), a2.T @ g3, g3.sum(0)]


def _numpy_epoch(data, prob_data, theta, dparams, gen_opt, dis_opt, path, batch=100, n=3, rep=1):
    """One training epoch of the GAN in dense numpy: same batches, updates, metric and result file."""
    grid = np.arange(2.0 ** n).reshape(-1, 1)
    ret = {}
    np.random.shuffle(data)
    index = 0
    floor = 1e-4
    while index + batch <= len(data):
        real = data[index:index + batch]
        index += batch
        p, jac = numpy_generator(theta, n, rep), None
        jac = np.stack([(numpy_generator(theta + np.pi / 2 * e, n, rep) - numpy_generator(theta - np.pi / 2 * e, n, rep)) / 2
                        for e in np.eye(len(theta))], axis=1)
        d_real, c_real = _numpy_discriminator(dparams, real)
        d_fake, c_fake = _numpy_discriminator(dparams, grid)
        w_real = np.full(len(real), 1 / len(real))
        loss = (-(w_real * np.log(np.maximum(floor, d_real[:, 0]))).sum()
                - (p * np.log(np.maximum(floor, 1 - d_fake[:, 0]))).sum()) / 2
        g_real = -(w_real / np.maximum(floor, d_real[:, 0]) * (d_real[:, 0] > floor))[:, None] / 2
        g_fake = (p / np.maximum(floor, 1 - d_fake[:, 0]) * (1 - d_fake[:, 0] > floor))[:, None] / 2
        grads = [a + b for a, b in zip(_numpy_discriminator_backward(dparams, c_real, d_real, g_real),
                                       _numpy_discriminator_backward(dparams, c_fake, d_fake, g_fake))]
        dis_opt.step(dparams, grads)
        d_fake, _ = _numpy_discriminator(dparams, grid)
        g_loss = -(p * np.log(d_fake[:, 0])).sum()
        gen_opt.step([theta], [-(jac.T @ np.log(d_fake[:, 0]))])
        q = numpy_generator(theta, n, rep)
        q = np.where(q == 0, 1e-8, q)
        q, pd = q / q.sum(), np.asarray(prob_data) / np.sum(prob_data)
        ret.update({"d_loss": np.around(loss, 4), "g_loss": np.around(g_loss, 4), "num_of_qubits": n, "reps": rep,
                    "metric": (q * np.log(q / pd)).sum(), "quantum_parameters": theta.copy()})
        with open(path + ".tmp", "wb") as f:
            pickle.dump(ret, f)
        os.replace(path + ".tmp", path)


def _epoch_row():
    data = np.random.default_rng(0).lognormal(1, 1, 2000)
    with tempfile.TemporaryDirectory() as folder:
        np.random.seed(0)
        api = brevant.QGANAPI(data, 3, 100, 1, if_save_param_dir=folder)

        def ours():
            with contextlib.redirect_stdout(io.StringIO()):
                api.train()

        kept = api._data.ravel().copy()
        prob_data = api._prob_data
        theta = api._generator.qgenrator.m_para.to_numpy().copy()
        dparams = [np.array(p.to_numpy(), dtype=float) for p in api._discriminator.parameters()]
        gen_opt = _NumpyAmsgrad([theta.shape], 1e-3, 0.7, 0.99, 1e-6)
        dis_opt = _NumpyAmsgrad([p.shape for p in dparams], 1e-4)

        def reference():
            _numpy_epoch(kept.reshape(-1, 1), prob_data, theta, dparams, gen_opt, dis_opt,
                         os.path.join(folder, "reference.pickle"))

        ours_s, ref_s = [], []
        for _ in range(3):  # interleaved, best of 3
            t0 = time.perf_counter()
            ours()
            ours_s.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            reference()
            ref_s.append(time.perf_counter() - t0)
    return row("QGAN one epoch (n 3, reps 1, batch 100, 2000 samples) vs dense numpy", min(ours_s), min(ref_s), 0.8)


def run():
    rows = []
    param = np.random.default_rng(0).uniform(-1, 1, 6)
    ours = best(lambda: brevant.qgenrator_cir(None, param, 3, 1))
    ref = best(lambda: numpy_generator(param, 3, 1))
    rows.append(dict(name=f"qgenrator_cir (3, 1): {1 / ours:,.0f} evals/s", ours_s=ours, baseline_s=ref,
                     ratio=ours / ref, target=">= 4x numpy evals/s", passed=ref / ours >= 4))
    for n, rep in ((3, 1), (6, 2)):
        np.random.seed(1)
        layer = brevant.QGANLayer(brevant.qgenrator_cir, (rep + 1) * n, np.arange(2.0 ** n), n)
        g = np.random.default_rng(2).normal(size=(1, 2 ** n))
        weight = QTensor(g)
        one = QTensor([[1.0]])

        def ours_step():
            layer.m_para.zero_grad()
            out, _ = layer(one)
            tensor.sums(out * weight).backward()

        w = layer.m_para.to_numpy()
        ours = best(ours_step, repeat=5)
        ref = best(lambda: numpy_layer_step(w, n, rep, g[0]), repeat=5)
        result = row(f"QGANLayer fwd + shift bwd ({n}, {rep}) vs dense numpy", ours, ref, 0.25)
        result["target"] = "<= 0.25x (4x faster)"
        rows.append(result)
    rows.append(_epoch_row())
    return rows


if __name__ == "__main__":
    print_rows(run())
