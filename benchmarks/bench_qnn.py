"""Speed of the quantum layers.

1. Forward + backward (parameter shift, input and weight gradients) of a `Lumisk` layer: batch 32,
   4 qubits, 12 weights, 4 outputs, through the user-function API. Reported as circuit evaluations
   per second, against the same evaluations (same circuit, same shifts, same Jacobian contraction)
   done by a straightforward numpy state-vector simulation in the same run.
   Target: >= 20,000 evaluations per second in one process.
2. A circuit of 14 qubits (about a millisecond per evaluation): `LumiskMultiProcess` against `Lumisk`
   on a batch of 64, forward + weight backward. Target: >= 3x faster.

Run directly (prints a table and where the time of the single-process layer goes) or through
run_all.py, which calls run().
"""
import os
import pathlib
import sys
import time

# one simulator thread per process, so the pool and the single process are compared fairly
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import HEADER, print_table  # noqa: E402

import pylattira as vbx  # noqa: E402
from pytarvel.qnn.lumisk import Lumisk, LumiskMultiProcess  # noqa: E402
from pytarvel.tensor import QTensor  # noqa: E402

BATCH, N_QUBITS, N_WEIGHTS = 32, 4, 12
MP_QUBITS, MP_BATCH, MP_WEIGHTS = 14, 64, 4


def circuit(x, w, qubits, cubits, machine):
    """RY input encoding, then RY, a CNOT chain, RZ and RY weight layers; P of qubits 0 and 1."""
    prog = vbx.LtProgram()
    for i in range(4):
        prog.insert(vbx.RY(qubits[i], x[i]))
    for i in range(4):
        prog.insert(vbx.RY(qubits[i], w[i]))
    for i in range(3):
        prog.insert(vbx.CNOT(qubits[i], qubits[i + 1]))
    for i in range(4):
        prog.insert(vbx.RZ(qubits[i], w[4 + i]))
        prog.insert(vbx.RY(qubits[i], w[8 + i]))
    return machine.probs_as_list(prog, [qubits[0], qubits[1]], -1)


# ---- numpy reference: state tensor of shape [2] * n, axis n - 1 - k holds qubit k (qubit 0 lowest bit)

def _ry(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def _rz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


def _apply(state, u, k, n):
    axis = n - 1 - k
    return np.moveaxis(np.tensordot(u, state, axes=([1], [axis])), 0, axis)


def _cnot(state, c, t, n):
    state = state.copy()
    idx = [slice(None)] * n
    idx[n - 1 - c] = 1
    sub = state[tuple(idx)]
    t_axis = (n - 1 - t) - (1 if (n - 1 - t) > (n - 1 - c) else 0)
    state[tuple(idx)] = np.flip(sub, axis=t_axis)
    return state


def numpy_circuit(x, w):
    n = 4
    state = np.zeros([2] * n, dtype=complex)
    state[(0,) * n] = 1
    for i in range(4):
        state = _apply(state, _ry(x[i]), i, n)
    for i in range(4):
        state = _apply(state, _ry(w[i]), i, n)
    for i in range(3):
        state = _cnot(state, i, i + 1, n)
    for i in range(4):
        state = _apply(state, _rz(w[4 + i]), i, n)
        state = _apply(state, _ry(w[8 + i]), i, n)
    p = np.abs(state) ** 2
    p01 = p.sum(axis=(0, 1))          # axes of qubits 3 and 2 summed: [b1, b0]
    return p01.reshape(-1)            # index b0 + 2 b1


def numpy_layer(x, w, g):
    """Forward, then the parameter-shift Jacobians for inputs and weights, contracted with g."""
    out = np.array([numpy_circuit(r, w) for r in x])
    jx = np.zeros((len(x), 4, x.shape[1]))
    jw = np.zeros((len(x), 4, len(w)))
    h = np.pi / 2
    for b, r in enumerate(x):
        for i in range(x.shape[1]):
            rp, rm = r.copy(), r.copy()
            rp[i] += h
            rm[i] -= h
            jx[b, :, i] = (numpy_circuit(rp, w) - numpy_circuit(rm, w)) / 2
    for b, r in enumerate(x):
        for i in range(len(w)):
            wp, wm = w.copy(), w.copy()
            wp[i] += h
            wm[i] -= h
            jw[b, :, i] = (numpy_circuit(r, wp) - numpy_circuit(r, wm)) / 2
    return out, np.einsum("ij,ijk->ik", g, jx), np.einsum("ij,ijk->k", g, jw)


def _evaluations(batch, n_x, n_w):
    return batch + 2 * batch * n_x + 2 * batch * n_w


def _best_of(fn, repeat):
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best


def _single_process_row():
    rng = np.random.default_rng(0)
    x_np = rng.uniform(0, np.pi, size=(BATCH, N_QUBITS))
    g = rng.normal(size=(BATCH, 4))
    layer = Lumisk(circuit, N_WEIGHTS, "cpu", N_QUBITS)
    w = layer.m_para.to_numpy()
    result = {}

    def ours():
        x = QTensor(x_np, requires_grad=True)
        y = layer(x)
        y.backward(g)
        result["ours"] = (y.to_numpy(), x.grad.to_numpy(), layer.m_para.grad.to_numpy())
        layer.m_para.zero_grad()

    def baseline():
        result["ref"] = numpy_layer(x_np, w, g)

    ours_s = _best_of(ours, 5)
    base_s = _best_of(baseline, 3)
    for a, b in zip(result["ours"], result["ref"]):
        np.testing.assert_allclose(a, b, atol=1e-9)
    n_eval = _evaluations(BATCH, N_QUBITS, N_WEIGHTS)
    rate = n_eval / ours_s
    return dict(name=f"Lumisk fwd+bwd b{BATCH} q{N_QUBITS} w{N_WEIGHTS} ({rate:,.0f} evals/s)",
                ours_s=ours_s, baseline_s=base_s, ratio=base_s / ours_s,
                target=">= 20,000 evals/s", passed=rate >= 20000)


def heavy_circuit(x, w, num_qubits, num_cbits):
    """14 qubits: RY encoding on every qubit, four weight layers of RY and a CNOT chain; <P> of qubit 0."""
    m = vbx.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(num_qubits)
    prog = vbx.LtProgram()
    for i in range(num_qubits):
        prog.insert(vbx.RY(q[i], x[i % len(x)]))
    for layer in range(len(w)):
        for i in range(num_qubits):
            prog.insert(vbx.RY(q[i], w[layer] * (i + 1) / num_qubits))
        for i in range(num_qubits - 1):
            prog.insert(vbx.CNOT(q[i], q[i + 1]))
    return m.probs_as_list(prog, [q[0]], -1)


def heavy_circuit_local(x, w, qubits, cubits, machine):
    return heavy_circuit(x, w, len(qubits), len(cubits))


def _multi_process_row():
    rng = np.random.default_rng(1)
    x_np = rng.uniform(0, np.pi, size=(MP_BATCH, 2))
    single = Lumisk(heavy_circuit_local, MP_WEIGHTS, "cpu", MP_QUBITS)
    pooled = LumiskMultiProcess(heavy_circuit, MP_WEIGHTS, "cpu", MP_QUBITS)
    pooled.m_para.data = QTensor(single.m_para.to_numpy()).data
    grads = {}

    def run(layer, key):
        def step():
            y = layer(QTensor(x_np))
            y.backward()
            grads[key] = layer.m_para.grad.to_numpy().copy()
            layer.m_para.zero_grad()
        return step

    t = time.perf_counter()
    heavy_circuit(x_np[0], single.m_para.to_numpy(), MP_QUBITS, 1)
    per_eval = time.perf_counter() - t
    run(pooled, "pooled")()            # starts the workers once
    pooled_s = _best_of(run(pooled, "pooled"), 2)
    single_s = _best_of(run(single, "single"), 1)
    np.testing.assert_allclose(grads["pooled"], grads["single"], atol=1e-12)
    return dict(name=f"LumiskMultiProcess vs Lumisk b{MP_BATCH} q{MP_QUBITS} ({per_eval * 1e3:.2f} ms/eval)",
                ours_s=pooled_s, baseline_s=single_s, ratio=single_s / pooled_s,
                target=">= 3x", passed=single_s / pooled_s >= 3)


def run():
    return [_single_process_row(), _multi_process_row()]


def _where_time_goes():
    """Split one forward + backward of the single-process layer into circuit-function time and layer time."""
    rng = np.random.default_rng(0)
    layer = Lumisk(circuit, N_WEIGHTS, "cpu", N_QUBITS)
    spent = [0.0]

    def timed(x, w, qubits, cubits, machine):
        t = time.perf_counter()
        r = circuit(x, w, qubits, cubits, machine)
        spent[0] += time.perf_counter() - t
        return r

    layer.m_prog_func = timed
    x = QTensor(rng.uniform(0, np.pi, size=(BATCH, N_QUBITS)), requires_grad=True)
    t = time.perf_counter()
    layer(x).backward()
    total = time.perf_counter() - t
    return total, spent[0]


if __name__ == "__main__":
    rows = run()
    print_table([HEADER] + [(r["name"], f"{r['ours_s'] * 1e3:.1f} ms", f"{r['baseline_s'] * 1e3:.1f} ms",
                             f"{r['ratio']:.2f}x", r["target"], "pass" if r["passed"] else "MISS") for r in rows])
    total, in_circuit = _where_time_goes()
    print(f"\nLumisk forward+backward: {total * 1e3:.1f} ms, of which {in_circuit * 1e3:.1f} ms "
          f"({100 * in_circuit / total:.0f}%) inside the circuit function (SDK gate building and simulation) "
          f"and {100 * (total - in_circuit) / total:.0f}% in the layer (copies, shifts, Jacobian, autograd)")
