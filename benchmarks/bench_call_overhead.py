"""The price of one circuit call from Python: gate objects, programs, reads, whole circuit functions and
quantum-layer training steps.

Every row is measured against a baseline timed in the same run, interleaved with it:
  - per-object rows (gate + insert, controlled gate, probs_as_list, ProbsMeasure) and the circuit-function
    rows against an empty Python call; the target is a time (ns/us), shown as a ratio to that call;
  - the layer rows against a batched torch complex128 state-vector computation of the same circuit: the
    state is one [batch, 2, ..., 2] tensor, each gate one batched tensor operation (no per-row loop), the
    gradients of inputs and weights by torch autograd. Target: at most 2.5x (4 qubits, batch 32) and 4.5x
    (8 qubits, batch 64) the torch step.
Both sides run with one thread (OMP_NUM_THREADS=1, torch.set_num_threads(1)).

The README-style circuit function: 4 RY encoding the input, then per layer an RY per qubit and a CNOT ring,
ProbsMeasure of every qubit and a table of Z signs (<Z_i> per qubit); 4 qubits with 2 layers and 8 qubits
with 3 layers.

Run directly (prints a table and the load average) or through run_all.py, which calls run().
"""
import os
import pathlib
import sys

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import interleaved_best, print_rows  # noqa: E402

import pylattira as lt  # noqa: E402
from pytarvel.qnn.lumisk import Lumisk  # noqa: E402
from pytarvel.qnn.measure import ProbsMeasure  # noqa: E402
from pytarvel.tensor import QTensor  # noqa: E402

ROUNDS = 25


def _empty():
    return None


def _time_row(name, ours, base, limit_s):
    return dict(name=name, ours_s=ours, baseline_s=base, ratio=ours / base,
                target="<= %s" % _fmt_limit(limit_s), passed=ours <= limit_s)


def _fmt_limit(seconds):
    return "%g ns" % (seconds * 1e9) if seconds < 1e-6 else "%g us" % (seconds * 1e6)


def _per_call(fn, per_round):
    """fn runs `per_round` calls; the time of one."""
    return lambda: fn(per_round)


# ---------------------------------------------------------------- per object

def _object_rows():
    machine = lt.CpuEngine()
    machine.boot_engine()
    q = machine.take_qubits(4)
    q0, q1 = q[0], q[1]
    v = lt.var(0.3)
    ry, cnot = lt.RY, lt.CNOT
    n = 500

    # one loop per case, the gate expression written out: no extra call per gate
    def ry_gates():
        prog = lt.LtProgram()
        for _ in range(n):
            prog << ry(q0, 0.3)

    def cnot_gates():
        prog = lt.LtProgram()
        for _ in range(n):
            prog << cnot(q0, q1)

    def var_gates():
        prog = lt.LtProgram()
        for _ in range(n):
            prog << ry(q0, v)

    def controlled_gates():
        prog = lt.LtProgram()
        for _ in range(n):
            prog << ry(q0, 0.3).control([q1])

    cases = [
        ("RY object + insert", ry_gates, 150e-9),
        ("CNOT object + insert", cnot_gates, 150e-9),
        ("RY with a var angle + insert", var_gates, 150e-9),
        ("controlled RY (control([q])) + insert", controlled_gates, 250e-9),
    ]

    prog = lt.LtProgram()
    for i in range(4):
        prog << lt.RY(q[i], 0.1 * (i + 1))
    for i in range(3):
        prog << lt.CNOT(q[i], q[i + 1])
    which = [0, 1, 2, 3]

    def probs():
        for _ in range(n):
            machine.probs_as_list(prog, q, -1)

    def probs_measure():
        for _ in range(n):
            ProbsMeasure(which, prog, machine, q)

    cases += [("probs_as_list, 4 qubits, 7 gates", probs, 1.0e-6),
              ("ProbsMeasure, 4 qubits, 7 gates", probs_measure, 1.5e-6)]

    def empty_calls():
        for _ in range(n):
            _empty()

    times = interleaved_best([empty_calls] + [fn for _, fn, _ in cases], ROUNDS)
    base = times[0] / n
    return [_time_row(name, t / n, base, limit) for (name, _, limit), t in zip(cases, times[1:])]


# ---------------------------------------------------------------- circuit functions and layers

def _sign_table(nq):
    return np.array([[1.0 - 2.0 * ((j >> i) & 1) for i in range(nq)] for j in range(2 ** nq)])


def readme_circuit(nq, layers):
    """The README-style circuit function of nq qubits and `layers` trainable layers."""
    signs = _sign_table(nq)
    everything = list(range(nq))

    def circuit(x, w, qubits, cbits, machine):
        prog = lt.LtProgram()
        for i in range(nq):
            prog << lt.RY(qubits[i], x[i])
        k = 0
        for _ in range(layers):
            for i in range(nq):
                prog << lt.RY(qubits[i], w[k])
                k += 1
            for i in range(nq):
                prog << lt.CNOT(qubits[i], qubits[(i + 1) % nq])
        return np.asarray(ProbsMeasure(everything, prog, machine, qubits)) @ signs

    return circuit


def _function_rows():
    rows = []
    for nq, layers, limit in ((4, 2, 9e-6), (8, 3, 35e-6)):
        machine = lt.CpuEngine()
        machine.boot_engine()
        q = machine.take_qubits(nq)
        circuit = readme_circuit(nq, layers)
        rng = np.random.default_rng(0)
        x, w = rng.uniform(0, np.pi, nq), rng.uniform(0, np.pi, nq * layers)
        n = 50

        def ours():
            for _ in range(n):
                circuit(x, w, q, None, machine)

        def empty_calls():
            for _ in range(n):
                _empty()
        base, t = interleaved_best([empty_calls, ours], ROUNDS)
        rows.append(_time_row(f"README-style circuit function, {nq} qubits, {layers} layers (per call)",
                              t / n, base / n, limit))
    return rows


class _TorchCircuit:
    """The README-style circuit on a batched torch state [batch, 2, ..., 2] (axis 1 + i is qubit i)."""

    def __init__(self, torch, nq, layers):
        self.torch, self.nq, self.layers = torch, nq, layers
        signs = _sign_table(nq)
        # probabilities come out indexed with qubit 0 as the most significant axis: reorder the table to match
        order = [int("".join(str((j >> i) & 1) for i in range(nq)), 2) for j in range(2 ** nq)]
        self.signs = torch.tensor(signs[np.argsort(order)], dtype=torch.float64)
        self.perms = {}

    def _ry(self, state, angle, i):
        # angle [batch] (one matrix per row) or a scalar: the matrix applied on axis 1 + i by one einsum
        torch = self.torch
        c, s = torch.cos(angle / 2), torch.sin(angle / 2)
        m = torch.stack((torch.stack((c, -s), -1), torch.stack((s, c), -1)), -2).to(torch.complex128)
        moved = state.movedim(1 + i, -1)
        out = torch.einsum("bij,b...j->b...i" if m.dim() == 3 else "ij,b...j->b...i", m, moved)
        return out.movedim(-1, 1 + i)

    def _cnot(self, state, ctl, tgt):
        # one gather of the amplitudes with the target flipped where the control is 1
        key = (ctl, tgt)
        if key not in self.perms:
            n = self.nq
            idx = np.arange(2 ** n)
            cbit, tbit = 1 << (n - 1 - ctl), 1 << (n - 1 - tgt)   # qubit 0 is the most significant axis
            self.perms[key] = self.torch.tensor(np.where(idx & cbit, idx ^ tbit, idx))
        shape = state.shape
        return state.reshape(shape[0], -1)[:, self.perms[key]].reshape(shape)

    def __call__(self, x, w):
        torch, nq = self.torch, self.nq
        batch = x.shape[0]
        state = torch.zeros((batch,) + (2,) * nq, dtype=torch.complex128)
        state[(slice(None),) + (0,) * nq] = 1.0
        for i in range(nq):
            state = self._ry(state, x[:, i], i)
        k = 0
        for _ in range(self.layers):
            for i in range(nq):
                state = self._ry(state, w[k], i)
                k += 1
            for i in range(nq):
                state = self._cnot(state, i, (i + 1) % nq)
        probs = (state.real ** 2 + state.imag ** 2).reshape(batch, -1)
        return probs @ self.signs


def _layer_rows():
    try:
        import torch
    except ImportError:  # the baseline needs torch
        return []
    torch.set_num_threads(1)
    rows = []
    for nq, layers, batch, limit in ((4, 2, 32, 2.5), (8, 3, 64, 4.5)):
        circuit = readme_circuit(nq, layers)
        layer = Lumisk(circuit, nq * layers, "cpu", nq)
        rng = np.random.default_rng(1)
        x_np = rng.uniform(0, np.pi, (batch, nq))
        x = QTensor(x_np, requires_grad=True)

        def ours():
            layer(x).backward()

        reference = _TorchCircuit(torch, nq, layers)
        tx = torch.tensor(x_np, requires_grad=True)
        tw = torch.tensor(np.array(layer.m_para.data).ravel(), requires_grad=True)
        # the two computations agree before they are timed
        expected = reference(tx, tw).detach().numpy()
        got = np.array(layer(QTensor(x_np)).data)
        assert np.allclose(expected, got, atol=1e-10), np.abs(expected - got).max()

        def baseline():
            tx.grad = tw.grad = None
            out = reference(tx, tw)
            out.backward(torch.ones_like(out))

        base, t = interleaved_best([baseline, ours], max(5, ROUNDS // 3), min_time=0.1)
        rows.append(dict(name=f"Lumisk forward+backward, {nq} qubits, batch {batch}, vs batched torch",
                         ours_s=t, baseline_s=base, ratio=t / base, target="<= %gx" % limit,
                         passed=t / base <= limit))
    return rows


def run():
    return _object_rows() + _function_rows() + _layer_rows()


def main():
    print_rows(run())
    print(f"load average: {os.getloadavg()}")


if __name__ == "__main__":
    main()
