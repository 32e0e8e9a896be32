"""Quantum perceptron: construction, memory, one activation and the whole demonstration.

Run directly (`/usr/bin/python3 benchmarks/bench_perceptron.py`) for a table, or call `run()` for the rows.

- Construction (65,536 circuits built, 32,768 input states simulated and read): at most 2 s, and at most
  0.4x a numpy reference that builds the same 65,536 gate lists and simulates the 32,768 input states
  gate by gate.
- RSS growth of one neuron (a fresh interpreter): at most 80 MB.
- One activation (the 5-qubit circuit sampled 1,000 times): at most 0.2x a numpy reference that
  simulates the same circuit gate by gate and draws 1,000 shots.
- The whole demonstration (`python3 -m pytarvel.qnn.qp.nimbeline`, headless): at most 10 s.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

os.environ.setdefault("OMP_NUM_THREADS", "1")

from _timing import best, print_rows  # noqa: E402

from pytarvel.qnn.qp import nimbeline  # noqa: E402

_H = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
_X = np.array([[0, 1], [1, 0]], dtype=complex)


# ---------------------------------------------------------------- numpy reference

def _reference_gates(z, cz, ccz, cccz, flag):
    """The gate list of one combination: ("H", q), ("X", q) or ("Z", target, controls)."""
    gates = [("H", i) for i in range(4)] if flag else []
    gates += [("Z", k, ()) for k, slot in enumerate(z) if slot == 1]
    gates += [("Z", int(slot[1]), (int(slot[0]),)) for slot in cz if isinstance(slot, list)]
    gates += [("Z", int(slot[-1]), tuple(int(c) for c in slot[:-1])) for slot in ccz if isinstance(slot, list)]
    gates += [("Z", 3, (0, 1, 2)) for slot in cccz if isinstance(slot, list)]
    return gates


def _apply(psi, gate, n):
    """One gate on a state of n qubits held with axis n - 1 - q for qubit q: ("H", q), or a Pauli "X" or
    "Z" on a target with controls."""
    if gate[0] == "H":
        axis = n - 1 - gate[1]
        return np.moveaxis(np.tensordot(_H, psi, axes=([1], [axis])), 0, axis)
    kind, target, controls = gate
    index = [slice(None)] * n
    for q in controls:
        index[n - 1 - q] = 1
    psi = psi.copy()
    if kind == "Z":
        index[n - 1 - target] = 1
        psi[tuple(index)] *= -1
    else:
        free_axes = [axis for axis in range(n) if index[axis] == slice(None)]
        psi[tuple(index)] = np.flip(psi[tuple(index)], axis=free_axes.index(n - 1 - target))
    return psi


def _reference_construction():
    levels = nimbeline.CombinationMap().get_combinations()
    inputs, weights = [], []
    for c3 in levels[3]:
        for c2 in levels[2]:
            for c1 in levels[1]:
                for z in levels[0]:
                    inputs.append(_reference_gates(z, c1, c2, c3, True))
                    weights.append(_reference_gates(z, c1, c2, c3, False))
    keys = []
    for gates in inputs:
        psi = np.zeros((2,) * 4, dtype=complex)
        psi[(0,) * 4] = 1
        for gate in gates:
            psi = _apply(psi, gate, 4)
        keys.append(tuple([0 if a.real < 0 else 1 for a in psi.reshape(-1)]))
    return dict(zip(keys, inputs)), dict(zip(keys, weights))


def _reference_activation(input_gates, weight_gates, rng):
    n = 5
    psi = np.zeros((2,) * n, dtype=complex)
    psi[(0,) * n] = 1
    tail = [("H", i) for i in range(4)] + [("X", i, ()) for i in range(4)] + [("X", 4, (0, 1, 2, 3))]
    for gate in input_gates + weight_gates + tail:
        psi = _apply(psi, gate, n)
    p1 = float(np.sum(np.abs(psi[1]) ** 2))                  # axis 0 is the ancilla, qubit 4
    ones = int(np.count_nonzero(rng.random(1000) < p1))
    share = ones / 1000
    return 1 if share > 0.5 else 0


# ---------------------------------------------------------------- rows

def _construction_rows():
    ours = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        nimbeline.QuantumNeuron()
        ours = min(ours, time.perf_counter() - t0)
    t0 = time.perf_counter()
    reference_inputs, _ = _reference_construction()
    baseline = time.perf_counter() - t0
    assert len(reference_inputs) == 32768
    return [
        dict(name="perceptron construction (65,536 circuits, 32,768 states), absolute", ours_s=ours, baseline_s=None,
             ratio=None, target="<= 2 s", passed=ours <= 2.0),
        dict(name="perceptron construction vs numpy gate-list reference", ours_s=ours, baseline_s=baseline,
             ratio=ours / baseline, target="<= 0.4x", passed=ours / baseline <= 0.4),
    ]


_RSS_CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import resource
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2 ** 20
from pytarvel.qnn.qp import nimbeline
before = rss()
neuron = nimbeline.QuantumNeuron()
print(rss() - before)
"""


def _memory_row():
    out = subprocess.run([sys.executable, "-c", _RSS_CHILD, str(ROOT)], capture_output=True, text=True, check=True,
                         timeout=600, env=dict(os.environ, OMP_NUM_THREADS="1"))
    growth = float(out.stdout.strip().splitlines()[-1])
    return dict(name=f"perceptron: RSS growth of one neuron {growth:.1f} MB", ours_s=None, baseline_s=None,
                ratio=None, target="<= 80 MB", passed=growth <= 80)


def _activation_row(neuron):
    keys = sorted(neuron.input_state_cir_dict)
    a, b = keys[1234], keys[20000]
    input_circuit, weight_circuit = neuron.input_state_cir_dict[a], neuron.weight_state_cir_dict[b]
    ours = best(lambda: neuron.active_function(input_circuit, weight_circuit))
    reference_inputs, reference_weights = _reference_construction_for(neuron, a, b)
    rng = np.random.default_rng(0)
    baseline = best(lambda: _reference_activation(reference_inputs, reference_weights, rng))
    return dict(name="perceptron: one activation (1,000 shots) vs numpy simulation + draws", ours_s=ours,
                baseline_s=baseline, ratio=ours / baseline, target="<= 0.2x", passed=ours / baseline <= 0.2)


def _reference_construction_for(neuron, a, b):
    """The reference gate lists of two keys, read from the neuron's own circuits."""
    def gates(circuit):
        return [("H", g.targets[0].addr) if g.name == "H" else ("Z", g.targets[0].addr, tuple(q.addr for q in g.controls))
                for g in circuit.ops()]
    return gates(neuron.input_state_cir_dict[a]), gates(neuron.weight_state_cir_dict[b])


def _demonstration_row():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    env.update(PYTHONPATH=str(ROOT), OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "1"))
    with tempfile.TemporaryDirectory() as folder:
        t0 = time.perf_counter()
        subprocess.run([sys.executable, "-m", "pytarvel.qnn.qp.nimbeline"], cwd=folder, env=env, check=True,
                       capture_output=True, timeout=600)
        elapsed = time.perf_counter() - t0
    return dict(name="perceptron: whole demonstration (python3 -m, headless)", ours_s=elapsed, baseline_s=None,
                ratio=None, target="<= 10 s", passed=elapsed <= 10.0)


def run():
    rows = _construction_rows()
    rows.append(_memory_row())
    rows.append(_activation_row(nimbeline.QuantumNeuron()))
    rows.append(_demonstration_row())
    return rows


def main():
    print_rows(run())
    print(f"load average: {os.getloadavg()}")


if __name__ == "__main__":
    main()
