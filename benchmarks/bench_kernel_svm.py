"""Speed of the kernel-SVM module against numpy references measured in the same run.

Quantum kernel (`QuantumKernel_Tarvel.evaluate`), as kernel entries per second:
  - the Gram matrix of 60 built-in points (1,770 sampled entries, then the positive-semidefinite repair);
  - a 20 x 40 rectangle (800 sampled entries).
  Baseline: a lean per-pair numpy reference doing the same work: the two 4-amplitude feature states
  (H (x) H precomputed, one np.exp per state), np.vdot, one 1024-shot Generator.binomial draw per pair,
  and the same repair for the Gram matrix. Target: at least 1.0x the baseline's rate.
  Memory: RSS growth over 10^4 entries (a new machine each) below 10 MB.

Classifier circuit (`_qcir_func`, one long-lived machine), per sample, in the sampled (1024 shots) and
the exact branch, and the default training (81 loss evaluations of 40 circuits).
  Baseline: a per-sample numpy reference doing the same work: a 4-amplitude state through the same 29
  gates, then a 1024-shot multinomial draw or the exact probabilities, as the same outcome dict; the
  training baseline is the same model with that reference as its circuit function.
  Target: at least 1.5x faster in every row, and the default training under 0.5 s on an idle machine.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import os
import pathlib
import resource
import sys
import time

# One thread per process: the 2-qubit work is serial, and the repair's LAPACK call must not wait for
# descheduled threads on a shared machine (both sides use the same LAPACK).
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import HEADER, fmt_time, print_table  # noqa: E402

from pytarvel.qnn.svm import halvorn  # noqa: E402

SHOTS = 1024
_H = np.array([[1.0, 1.0], [1.0, -1.0]]) / np.sqrt(2.0)
_HH = np.kron(_H, _H)
_HH0 = _HH[:, 0].astype(complex)
_B0 = np.array([0.0, 1.0, 0.0, 1.0])     # bit of qubit 0 in basis index i
_B1 = np.array([0.0, 0.0, 1.0, 1.0])
_PARITY = np.array([0.0, 1.0, 1.0, 0.0])


def _feature_state(v):
    """Two repetitions of H (x) H, then the diagonal phase layer, on |00>: one np.exp per state."""
    d = np.exp(1j * (2.0 * v[0] * _B0 + 2.0 * v[1] * _B1 + 2.0 * (np.pi - v[0]) * (np.pi - v[1]) * _PARITY))
    return d * (_HH @ (d * _HH0))


def _reference_kernel(x, y, rng):
    symmetric = y is None
    y = x if symmetric else y
    kernel = np.zeros((len(x), len(y)))
    if symmetric:
        np.fill_diagonal(kernel, 1.0)
        pairs = zip(*np.triu_indices(len(x), k=1))
    else:
        pairs = ((i, j) for i in range(len(x)) for j in range(len(y)))
    for i, j in pairs:
        p = abs(np.vdot(_feature_state(y[j]), _feature_state(x[i]))) ** 2
        kernel[i, j] = rng.binomial(SHOTS, min(p, 1.0)) / SHOTS
        if symmetric:
            kernel[j, i] = kernel[i, j]
    if symmetric:
        d, u = np.linalg.eigh(kernel)
        kernel = u @ np.diag(np.maximum(0, d)) @ u.T
    return kernel


def _best_pair(ours, base, repeat):
    """Best times of two functions measured alternately, so that load changes on a shared machine
    reach both alike."""
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for k, fn in enumerate((ours, base)):
            t = time.perf_counter()
            fn()
            best[k] = min(best[k], time.perf_counter() - t)
    return best


def _kernel_rows():
    np.random.seed(0)
    train, test, *_ = halvorn.gen_vqc_qsvm_data(30, 20, 0.3)
    gram_points = train[:60]
    rect_x, rect_y = test[:20], train[:40]
    kernel = halvorn.QuantumKernel_Tarvel(n_qbits=2)
    rng = np.random.default_rng(0)

    # the reference agrees with the module (both sampled, so up to shot noise)
    diff = np.abs(kernel.evaluate(rect_x, rect_y) - _reference_kernel(rect_x, rect_y, rng))
    assert diff.max() < 0.1, diff.max()

    rows = []
    for name, args, entries in (("Gram of 60 built-in points", (gram_points, None), 60 * 59 // 2),
                                ("20 x 40 rectangle", (rect_x, rect_y), 800)):
        ours, base = _best_pair(lambda: kernel.evaluate(*[a for a in args if a is not None]),
                                lambda: _reference_kernel(args[0], args[1], rng), 7)
        ours, base = ours / entries, base / entries
        rows.append(dict(name=f"kernel evaluate, {name} (per entry)", ours_s=ours, baseline_s=base,
                         ratio=base / ours, target=">= 1.0x", passed=base / ours >= 1.0))
    return rows


def _rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2 ** 20


def _memory_row():
    rng = np.random.default_rng(1)
    kernel = halvorn.QuantumKernel_Tarvel(n_qbits=2)
    x, y = rng.uniform(0, 2 * np.pi, (100, 2)), rng.uniform(0, 2 * np.pi, (100, 2))
    kernel.evaluate(x[:10], y[:10])  # warm-up
    before = _rss_mb()
    kernel.evaluate(x, y)            # 10^4 entries, one new machine each
    growth = _rss_mb() - before
    return dict(name=f"kernel evaluate, RSS growth over 10^4 entries: {growth:.2f} MB", ours_s=None,
                baseline_s=None, ratio=None, target="< 10 MB", passed=growth < 10)


_RNG = np.random.default_rng(5)
_KEYS = ("00", "01", "10", "11")     # index 2*b1 + b0, qubit 0 the last character


def _ry(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -s], [s, c]])


def _reference_circuit(x, w, qubits, machine, rep, if_run_once=False):
    """The classifier circuit on a (2, 2) amplitude array [b1, b0], gate by gate, then read or sampled."""
    state = np.zeros((2, 2), dtype=complex)
    state[0, 0] = 1.0
    pair = 2 * (np.pi - x[0]) * (np.pi - x[1])
    for _ in range(2):
        state = state @ _H.T
        state[:, 1] *= np.exp(2j * x[0])
        state = _H @ state
        state[1, :] *= np.exp(2j * x[1])
        state[:, 1] = state[::-1, 1].copy()          # CNOT(q0 -> q1)
        state[1, :] *= np.exp(1j * pair)
        state[:, 1] = state[::-1, 1].copy()
    for k in range(rep):
        state = state @ _ry(w[4 * k]).T
        state = _ry(w[4 * k + 1]) @ state
        state *= np.exp(0.5j * w[4 * k + 2] * np.array([-1.0, 1.0]))            # RZ on q0 (columns)
        state *= np.exp(0.5j * w[4 * k + 3] * np.array([[-1.0], [1.0]]))        # RZ on q1 (rows)
        state[1, 1] = -state[1, 1]                                              # CZ
    probs = (np.abs(state) ** 2).ravel()
    if if_run_once == True:  # noqa: E712
        return dict(zip(_KEYS, probs.tolist()))
    counts = _RNG.multinomial(SHOTS, probs / probs.sum())
    return {k: int(c) for k, c in zip(_KEYS, counts) if c}


def _circuit_rows():
    np.random.seed(1)
    train, _, train_label, _, _ = halvorn.gen_vqc_qsvm_data(20, 0, 0.3)
    model = halvorn.vqc_qsvm()
    w = model.initial_parameters
    exact = halvorn._qcir_func(train[0], w, model.qubits, model.machine, 3, if_run_once=True)
    reference = _reference_circuit(train[0], w, None, None, 3, if_run_once=True)
    assert max(abs(exact[k] - reference[k]) for k in _KEYS) < 1e-10

    rows = []
    for name, flag in (("sampled, 1024 shots", False), ("exact", True)):
        def ours():
            for x in train:
                halvorn._qcir_func(x, w, model.qubits, model.machine, 3, if_run_once=flag)

        def base():
            for x in train:
                _reference_circuit(x, w, None, None, 3, if_run_once=flag)
        o, b = (t / len(train) for t in _best_pair(ours, base, 15))
        rows.append(dict(name=f"classifier circuit per sample, {name}", ours_s=o, baseline_s=b, ratio=b / o,
                         target=">= 1.5x", passed=b / o >= 1.5))

    def training(circuit):
        def go():
            np.random.seed(2)
            m = halvorn.vqc_qsvm()
            if circuit is not None:
                m.qcir = circuit
            m.train(train, train_label)
        return go
    o, b = _best_pair(training(None), training(_reference_circuit), 5)
    rows.append(dict(name="default training, 81 x 40 circuits", ours_s=o, baseline_s=b, ratio=b / o,
                     target=">= 1.5x and < 0.5 s", passed=b / o >= 1.5 and o < 0.5))
    return rows


def run():
    return _kernel_rows() + [_memory_row()] + _circuit_rows()


if __name__ == "__main__":
    rows = run()
    print_table([HEADER] + [(r["name"], fmt_time(r["ours_s"]), fmt_time(r["baseline_s"]),
                             "-" if r["ratio"] is None else f"{r['ratio']:.2f}x", r["target"],
                             "pass" if r["passed"] else "MISS") for r in rows], rule=True)
