"""Speed of the circuit SDK against baselines measured in the same run.

Run directly (`/usr/bin/python3 benchmarks/bench_sdk.py`) for a table, or call `run()` for the rows.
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

from _timing import HEADER, fmt_time, print_table  # noqa: E402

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

def _rotation_times(n=24, extra=10):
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
    for _ in range(5):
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
    return rows


def main():
    rows = run()
    print_table([HEADER] + [(r["name"], fmt_time(r["ours_s"]), fmt_time(r["baseline_s"]), f"{r['ratio']:.3f}x",
                             r["target"], "pass" if r["passed"] else "MISS") for r in rows], rule=True)


if __name__ == "__main__":
    if "--rotation-json" in sys.argv:
        o, b = _rotation_times()
        print(json.dumps({"ours": o, "baseline": b}))
    else:
        main()
