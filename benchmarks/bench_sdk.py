"""Speed of the circuit SDK against baselines measured in the same run.

Run directly (`/usr/bin/python3 benchmarks/bench_sdk.py`) for a table, or call `run()` for the rows.

Rows of the runtime:
- a layered circuit (RY on every qubit, then a CNOT chain; <Z0>) at 12, 16, 20 and 24 qubits with 1, 2, 4, 8
  and 16 threads and the default, measured interleaved, best of 5, on the machine as it is and with 8 busy
  processes that the benchmark starts and stops: the default within 1.1x (1.25x busy) of the best count,
  which is then timed again against the default, best of 5 each;
- the default per-gate time at 20 and 24 qubits against a single-threaded numpy.copyto of the state:
  at most 0.25x (0.5x busy);
- 10^5 and 10^7 shots on 20 qubits against numpy's multinomial draw plus a dict of the outcomes: at most 0.5x;
- RSS growth of 65,536 stored four-qubit hypergraph circuits (about 11 operations each): at most 80 MB.
The load average at the start of each part is part of the row names: the machine may be shared.
"""
import json
import math
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from _timing import BusyProcesses, fmt_time, load, print_rows  # noqa: E402

import pylattira as lt  # noqa: E402


def _best(fn, number, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


# ---------------------------------------------------------------- 24-qubit rotation

def _rotation_times(n=24, extra=10, repeat=5):
    """Per-rotation time (difference of two runs, so allocation and the read cancel) and numpy.copyto time."""
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(n)

    def circuit(k):
        c = lt.LtCircuit() << lt.RY(q[0], 0.3).control(q[1:])  # touches every qubit, moves two amplitudes
        for i in range(k):
            c << lt.RY(q[n // 2], 0.1 * (i + 1))
        return c

    base, more = circuit(1), circuit(1 + extra)

    def once(c):
        t0 = time.perf_counter()
        m.probs_as_list(c, q[0])
        return time.perf_counter() - t0

    # Both runs alternate, so a burst of load on the machine hits both rather than one.
    t_base = t_more = float("inf")
    for _ in range(repeat):
        t_base = min(t_base, once(base))
        t_more = min(t_more, once(more))
    ours = max((t_more - t_base) / extra, 1e-9)
    # A written source: numpy.zeros memory is never touched, every page reads from the one shared zero
    # page, and the copy would only measure the writes.
    src = np.full(1 << n, 0.5 + 0.5j, dtype=np.complex128)
    dst = np.empty_like(src)
    baseline = _best(lambda: np.copyto(dst, src), 1, repeat=7)
    return ours, baseline


def _rotation_one_thread():
    env = dict(os.environ, OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--rotation-json"], env=env, capture_output=True, text=True,
                         check=True, timeout=600)
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- small circuits

def _small_circuit_sdk(m, q):
    c = lt.LtCircuit()
    for k in range(4):
        c.insert(lt.H(q[k]))
    for k in range(4):
        c.insert(lt.RY(q[k], 0.1 * k))
    for k in range(3):
        c.insert(lt.CNOT(q[k], q[k + 1]))
    for k in range(4):
        c.insert(lt.RZ(q[k], 0.2))
    for k in range(4):
        c.insert(lt.RX(q[k], 0.3))
    c.insert(lt.CZ(q[0], q[3]))
    return m.probs_as_list(c, q)


_H = np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2)
_CNOT = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=complex).reshape(2, 2, 2, 2)
_CZ = np.diag([1, 1, 1, -1]).astype(complex).reshape(2, 2, 2, 2)


def _apply1(psi, u, k):
    return np.moveaxis(np.tensordot(u, psi, axes=([1], [k])), 0, k)


def _apply2(psi, u, a, b):
    return np.moveaxis(np.tensordot(u, psi, axes=([2, 3], [a, b])), [0, 1], [a, b])


def _small_circuit_numpy():
    """A straightforward state-vector reference doing the same gates (axis k = qubit k)."""
    psi = np.zeros((2, 2, 2, 2), dtype=complex)
    psi[0, 0, 0, 0] = 1
    for k in range(4):
        psi = _apply1(psi, _H, k)
    for k in range(4):
        c, s = math.cos(0.05 * k), math.sin(0.05 * k)
        psi = _apply1(psi, np.array([[c, -s], [s, c]], dtype=complex), k)
    for k in range(3):
        psi = _apply2(psi, _CNOT, k, k + 1)
    for k in range(4):
        psi = _apply1(psi, np.diag([np.exp(-0.1j), np.exp(0.1j)]), k)
    for k in range(4):
        c, s = math.cos(0.15), math.sin(0.15)
        psi = _apply1(psi, np.array([[c, -1j * s], [-1j * s, c]]), k)
    psi = _apply2(psi, _CZ, 0, 3)
    return (np.abs(psi) ** 2).transpose(3, 2, 1, 0).ravel().tolist()


class _PyMachine:
    """Pure-Python stand-in with the same four calls, as a reference for call overhead."""

    def __init__(self):
        self.state = "new"

    def boot_engine(self):
        self.state, self.next = "booted", 0

    def take_qubits(self, n):
        out = list(range(self.next, self.next + n))
        self.next += n
        return out

    def release_engine(self):
        self.state = "released"


def _cycle_sdk():
    m = lt.CpuEngine()
    m.boot_engine()
    m.take_qubits(4)
    m.release_engine()


def _cycle_python():
    m = _PyMachine()
    m.boot_engine()
    m.take_qubits(4)
    m.release_engine()


# ---------------------------------------------------------------- threads, busy machine

def _layered_run(n, layers):
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(n)
    c = lt.LtCircuit()
    for layer in range(layers):
        for i in range(n):
            c << lt.RY(q[i], 0.1 * (i + 1) + layer)
        for i in range(n - 1):
            c << lt.CNOT(q[i], q[i + 1])
    h = lt.PauliExpr("Z0")
    return lambda: m.observe_mean(c, h, q)


_THREADS = (1, 2, 4, 8, 16, "default")


def _best_times(run, counts, default, rounds=5):
    """Best time of one run at each thread count ("default": the default count), in interleaved rounds so
    that a burst of load hits every count alike."""
    from pytarvel._core import tarvel
    best = {t: float("inf") for t in counts}
    for _ in range(rounds):
        for t in counts:
            tarvel.set_num_threads(default if t == "default" else t)
            t0 = time.perf_counter()
            run()
            best[t] = min(best[t], time.perf_counter() - t0)
    return best


def _thread_rows(state):
    from pytarvel._core import tarvel
    default = tarvel.get_num_threads()
    limit = 1.1 if state == "idle" else 1.25
    rows = []
    load_label = load()
    try:
        for n, layers in ((12, 5), (16, 5), (20, 5), (24, 2)):
            run = _layered_run(n, layers)
            best = _best_times(run, _THREADS, default)
            detail = " ".join("%s:%s" % (t, fmt_time(best[t])) for t in _THREADS[:-1])
            # The winning count is timed again against the default: its first time is the least of many
            # draws (where counts run alike, of 25 against the default's 5) and would flatter it.
            winner = min((t for t in _THREADS if t != "default"), key=best.get)
            again = _best_times(run, ("default", winner), default)
            ours, fixed = again["default"], again[winner]
            rows.append(dict(name=f"layered {n} qubits, default threads vs best count ({state}, {load_label}; {detail})",
                             ours_s=ours, baseline_s=fixed, ratio=ours / fixed,
                             target=f"<= {limit}x", passed=ours / fixed <= limit))
    finally:
        tarvel.set_num_threads(default)
    for n in (20, 24):
        ours, base = _rotation_times(n, repeat=5)
        limit = 0.25 if state == "idle" else 0.5
        rows.append(dict(name=f"RY on a {n}-qubit state, default threads vs numpy.copyto ({state}, {load()})",
                         ours_s=ours, baseline_s=base, ratio=ours / base, target=f"<= {limit}x",
                         passed=ours / base <= limit))
    return rows


# ---------------------------------------------------------------- shots

def _shot_rows():
    n = 20
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(n)
    c = m.take_cbits(n)
    circuit = lt.LtCircuit()
    for i in range(n):
        circuit << lt.RY(q[i], 0.4 + 0.05 * i)
    prog = lt.LtProgram() << circuit << lt.measure_all(q, c)
    probs = np.array(m.probs_as_list(circuit, q))
    rng = np.random.default_rng(0)

    def numpy_counts(shots):
        counts = rng.multinomial(shots, probs / probs.sum())
        return {format(int(i), "020b"): int(counts[i]) for i in np.flatnonzero(counts)}

    rows = []
    for shots in (10**5, 10**7):
        ours = _best(lambda: m.sample_counts(prog, c, shots), 1, repeat=3)
        base = _best(lambda: numpy_counts(shots), 1, repeat=3)
        rows.append(dict(name=f"sample_counts, {shots:.0e} shots on {n} qubits vs numpy multinomial + dict",
                         ours_s=ours, baseline_s=base, ratio=ours / base, target="<= 0.5x", passed=ours / base <= 0.5))
    return rows


# ---------------------------------------------------------------- stored circuits

_STORED_CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import gc, resource
import numpy as np
import pylattira as lt

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2 ** 20

# The hypergraph edges of every 16-entry sign pattern: its algebraic normal form (Moebius transform).
anf = ((np.arange(1 << 16)[:, None] >> np.arange(16)) & 1).astype(np.uint8)
for b in range(4):
    idx = np.arange(16)
    hi = idx[(idx & (1 << b)) != 0]
    anf[:, hi] ^= anf[:, hi - (1 << b)]
edges = [np.nonzero(anf[i, 1:])[0] + 1 for i in range(1 << 16)]
m = lt.CpuEngine()
m.boot_engine()
q = m.take_qubits(4)
gates = {}
for s in range(1, 16):
    members = [q[i] for i in range(4) if (s >> i) & 1]
    gates[s] = lt.Z(members[-1]).control(members[:-1])
hadamards = [lt.H(x) for x in q]
gc.collect()
before = rss()
stored, ops = [], 0
for e in edges:
    c = lt.LtCircuit()
    for h in hadamards:
        c.insert(h)
    for s in e:
        c.insert(gates[int(s)])
    ops += 4 + len(e)
    stored.append(c)
gc.collect()
print(rss() - before, ops / len(stored))
"""


def _stored_circuits_row():
    out = subprocess.run([sys.executable, "-c", _STORED_CHILD, str(ROOT)], capture_output=True, text=True,
                         check=True, timeout=600, env=dict(os.environ, OMP_NUM_THREADS="1"))
    growth, mean_ops = (float(x) for x in out.stdout.split())
    return dict(name=f"65,536 stored hypergraph circuits ({mean_ops:.1f} ops each): RSS growth {growth:.1f} MB",
                ours_s=None, baseline_s=None, ratio=None, target="<= 80 MB", passed=growth <= 80)


def run():
    rows = []
    ours, base = _rotation_times()
    rows.append(dict(name="RY on a 24-qubit state (all cores)", ours_s=ours, baseline_s=base, ratio=ours / base,
                     target="<= 1.0x numpy.copyto", passed=ours / base <= 1.0))
    one = _rotation_one_thread()
    rows.append(dict(name="RY on a 24-qubit state (1 thread)", ours_s=one["ours"], baseline_s=one["baseline"],
                     ratio=one["ours"] / one["baseline"], target="<= 3x numpy.copyto",
                     passed=one["ours"] / one["baseline"] <= 3.0))

    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(4)
    assert np.allclose(_small_circuit_sdk(m, q), _small_circuit_numpy(), atol=1e-12)
    ours = _best(lambda: _small_circuit_sdk(m, q), 2000)
    base = _best(_small_circuit_numpy, 200)
    rows.append(dict(name="4-qubit, 20-gate circuit: build + probs_as_list", ours_s=ours, baseline_s=base,
                     ratio=ours / base, target="<= 25 us and >= 10x faster than numpy",
                     passed=ours <= 25e-6 and base / ours >= 10.0))

    ours = _best(_cycle_sdk, 20000)
    base = _best(_cycle_python, 20000)
    rows.append(dict(name="CpuEngine + boot + take_qubits(4) + release", ours_s=ours, baseline_s=base,
                     ratio=ours / base, target="< 5 us", passed=ours < 5e-6))

    rows += _shot_rows()
    rows.append(_stored_circuits_row())
    rows += _thread_rows("idle")
    with BusyProcesses():
        rows += _thread_rows("8 busy processes")
    return rows


def main():
    print_rows(run())


if __name__ == "__main__":
    if "--rotation-json" in sys.argv:
        o, b = _rotation_times()
        print(json.dumps({"ours": o, "baseline": b}))
    else:
        main()
