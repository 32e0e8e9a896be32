"""QAOA solver for MaxCut: speed of the exact expectation and quality of the layer-by-layer run.

Run directly (`/usr/bin/python3 benchmarks/bench_qaoa.py`) for a table, or call `run()` for the rows.

- `QAOA.expectation` through the public method on seeded 3-regular graphs, against a numpy state-vector
  reference measured in the same run (phase e^{-i gamma E}, then a 2x2 mixer per qubit on the reshaped
  state, then sum |psi|^2 E; the faster of a matmul and an elementwise form of the mixer): at least 2x
  faster at 14 and 16 qubits, no slower at 4, 10 and 12.
- At 16 qubits the default thread count within 1.1x of one thread, idle and with 8 busy background
  processes (each thread setting measured in its own interpreter).
- Quality: expected cut over the brute-force maximum cut for layers 1 to 3 on 8- and 10-node 3-regular
  graphs; layer 1 at least 0.6924.
"""
import contextlib
import io
import json
import multiprocessing
import os
import pathlib
import subprocess
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from _timing import best, print_rows  # noqa: E402

from networkx import random_regular_graph  # noqa: E402

from pytarvel.qnn.qaoa import qaoa  # noqa: E402

SIZES = ((4, 10), (10, 3), (12, 3), (14, 3), (16, 3))
THREAD_QUBITS = 16
LAYER1_QUALITY = 0.6924


def _problem(n, seed=7):
    edges = list(random_regular_graph(3, n, seed=seed).edges())
    with contextlib.redirect_stdout(io.StringIO()):
        solver = qaoa.QAOA(n, qaoa.Hamiltonian_MaxCut(edges, [1] * len(edges)))
    return solver


def _reference_expectation(energies, n, params, pairwise=False):
    """Straightforward numpy state vector: qubit q is the middle axis of the state reshaped to
    (2^(n-1-q), 2, 2^q). The mixer is either one matmul of the 2x2 matrix over that view or the same
    update written as elementwise arithmetic on the two halves; the benchmark takes the faster one."""
    p = len(params) // 2
    psi = np.full(2 ** n, 2 ** (-n / 2), dtype=complex)
    for k in range(p):
        beta, gamma = params[k], params[p + k]
        psi = psi * np.exp(-1j * gamma * energies)
        c, s = np.cos(beta), 1j * np.sin(beta)          # exp(+i beta X) = [[c, s], [s, c]]
        mixer = np.array([[c, s], [s, c]])
        for q in range(n):
            v = psi.reshape(2 ** (n - 1 - q), 2, 2 ** q)
            if pairwise:
                low, high = v[:, 0, :], v[:, 1, :]
                psi = np.stack((c * low + s * high, s * low + c * high), axis=1).reshape(-1)
            else:
                psi = np.matmul(mixer, v).reshape(-1)
    return float(np.dot(np.abs(psi) ** 2, energies))


def _expectation_times(n, p):
    solver = _problem(n)
    energies = np.asarray(solver.exp_list, dtype=float)
    params = list(np.random.default_rng(n).uniform(0, 1, 2 * p))
    ours = solver.expectation(params)
    for pairwise in (False, True):
        reference = _reference_expectation(energies, n, params, pairwise)
        assert abs(ours - reference) <= 1e-9 * abs(reference), (ours, reference)
    min_time = 0.5 if n >= 14 else 0.2
    baseline = min(best(lambda: _reference_expectation(energies, n, params, pairwise), repeat=7, min_time=min_time)
                   for pairwise in (False, True))
    return best(lambda: solver.expectation(params), repeat=7, min_time=min_time), baseline


def _thread_time_child():
    solver = _problem(THREAD_QUBITS)
    params = [0.3, 0.2, 0.1, 0.5, 0.7, 0.9]
    print(json.dumps(best(lambda: solver.expectation(params), repeat=7, min_time=0.5)))


def _thread_time(threads):
    env = dict(os.environ)
    if threads is None:
        env.pop("OMP_NUM_THREADS", None)
    else:
        env["OMP_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, __file__, "--thread-child"], env=env, capture_output=True, text=True,
                         check=True, timeout=900)
    return json.loads(out.stdout.strip().splitlines()[-1])


def _spin(stop):
    x = 0
    while not stop.is_set():
        x += 1


@contextlib.contextmanager
def _busy_background(count):
    stop = multiprocessing.Event()
    workers = [multiprocessing.Process(target=_spin, args=(stop,), daemon=True) for _ in range(count)]
    for w in workers:
        w.start()
    try:
        yield
    finally:
        stop.set()
        for w in workers:
            w.join(5)
            if w.is_alive():
                w.terminate()


def _thread_rows():
    rows = []
    for label, busy in (("idle", 0), ("8 busy background processes", 8)):
        with _busy_background(busy):
            one = _thread_time(1)
            default = _thread_time(None)
        ratio = default / one
        rows.append(dict(name=f"QAOA expectation {THREAD_QUBITS} qubits p=3, default threads vs 1 thread ({label})",
                         ours_s=default, baseline_s=one, ratio=ratio, target="<= 1.1x", passed=ratio <= 1.1))
    return rows


def _max_cut(solver):
    return -solver.min_v


def _quality_rows():
    rows = []
    for n in (8, 10):
        solver = _problem(n, seed=3)
        np.random.seed(11)
        with contextlib.redirect_stdout(io.StringIO()):
            info, _, _ = solver.run(layer=3, N_random=5)
        for p in range(1, 4):
            quality = -info[0, p - 1] / _max_cut(solver)
            passed = quality >= LAYER1_QUALITY if p == 1 else True
            rows.append(dict(name=f"QAOA expected cut / max cut, {n} nodes, layer {p}", ours_s=None, baseline_s=None,
                             ratio=quality, target=f">= {LAYER1_QUALITY}" if p == 1 else "reported",
                             passed=passed))
    return rows


def run():
    rows = []
    for n, p in SIZES:
        ours, base = _expectation_times(n, p)
        target = 0.5 if n >= 14 else 1.0
        rows.append(dict(name=f"QAOA expectation {n} qubits p={p} vs numpy state vector", ours_s=ours,
                         baseline_s=base, ratio=ours / base, target=f"<= {target:.1f}x", passed=ours / base <= target))
    rows.extend(_thread_rows())
    rows.extend(_quality_rows())
    return rows


def main():
    print_rows(run())
    print(f"load average: {os.getloadavg()}")


if __name__ == "__main__":
    if "--thread-child" in sys.argv:
        _thread_time_child()
    else:
        main()
