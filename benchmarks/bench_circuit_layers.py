"""Speed of the circuit layers, each against the same work measured in the same run:

1. PQCLayer forward + backward (defaults, batch 32, an input requiring a gradient) against a numpy reference
   vectorised over rows and shifted copies (one numpy operation per gate over all of them) giving the same
   outputs and both gradients. Target: at least 20x faster.
2. QAElayer forward + backward (defaults, batch 16) against such a reference (exact zero probability of the
   auxiliary qubit, two-term rule for plain rotations and inputs, four-term rule for controlled rotations).
   Target: at least 20x faster.
3. MEMROOK forward + backward (batch 8, 8 steps, 4 inputs, hidden 8, 4 qubits, 8 weights per gate) against as
   many bare calls of its circuit function. Target: at most 1.25x their time. For information, the ratio to a
   torch float64 model simulating the same circuits densely.

Timings are the best of interleaved rounds (the machine is shared). Run directly (prints a table) or through
run_all.py, which calls run().
"""
import contextlib
import io
import os
import pathlib
import sys

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import HEADER, fmt_time, interleaved_best, print_table, row  # noqa: E402

import pylattira as vbx  # noqa: E402
from pytarvel import _core  # noqa: E402
from pytarvel.qnn.memrook.memrook import MEMROOK  # noqa: E402
from pytarvel.qnn.pqc.pqc import PQCLayer  # noqa: E402
from pytarvel.qnn.qae.qae import QAElayer  # noqa: E402
from pytarvel.tensor import QTensor, tensor  # noqa: E402

CoreTensor = _core.Tensor
HALF_PI = np.pi / 2


def _faster_row(name, ours, baseline, factor):
    result = row(name, ours, baseline, 1 / factor)
    result["target"] = "<= %.2fx (%dx faster)" % (1 / factor, factor)
    return result


# ---- a dense numpy simulator over many rows at once: states (R, 2^n), qubit q is bit q of the index

def _zero(rows, n):
    s = np.zeros((rows, 2 ** n), dtype=complex)
    s[:, 0] = 1
    return s


def _rot(name, a):
    """Per-row 2x2 matrices of a rotation by the angles a (R,)."""
    c, s = np.cos(a / 2), np.sin(a / 2)
    m = np.zeros((len(a), 2, 2), dtype=complex)
    if name == "RX":
        m[:, 0, 0] = m[:, 1, 1] = c
        m[:, 0, 1] = m[:, 1, 0] = -1j * s
    elif name == "RY":
        m[:, 0, 0] = m[:, 1, 1] = c
        m[:, 0, 1], m[:, 1, 0] = -s, s
    else:
        m[:, 0, 0], m[:, 1, 1] = np.exp(-0.5j * a), np.exp(0.5j * a)
    return m


def _apply(states, n, q, u, control=None):
    """u (2x2 or per-row (R,2,2)) on qubit q, optionally only where qubit `control` is 1."""
    r = states.shape[0]
    s = states.reshape(r, 2 ** (n - 1 - q), 2, 2 ** q)
    if u.ndim == 2:
        u = np.broadcast_to(u, (r, 2, 2))
    u = u[:, None, :, :]
    out = np.stack([u[..., 0, 0, None] * s[:, :, 0] + u[..., 0, 1, None] * s[:, :, 1],
                    u[..., 1, 0, None] * s[:, :, 0] + u[..., 1, 1, None] * s[:, :, 1]], axis=2).reshape(r, -1)
    if control is None:
        return out
    on = ((np.arange(2 ** n) >> control) & 1) == 1
    return np.where(on, out, states)


_HM = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
_XM = np.array([[0, 1], [1, 0]], dtype=complex)


def _z_means(states, n, qubits):
    p = np.abs(states) ** 2
    idx = np.arange(2 ** n)
    return np.stack([p @ (1 - 2 * ((idx >> q) & 1)) for q in qubits], axis=1)


# ---- 1. PQCLayer

PQC_B, PQC_N, PQC_REP = 32, 4, 3


def pqc_reference(x, w, G):
    """Outputs [B, 2] and the gradients of sum(G * out) for the input [B, 7] and the weights [16]."""
    b, nw = x.shape[0], w.size
    shifts = [(None, 0.0)] + [(("w", j), s) for j in range(nw) for s in (HALF_PI, -HALF_PI)] \
        + [(("x", i), s) for i in range(7) for s in (HALF_PI, -HALF_PI)]
    X = np.repeat(x[:, None, :], len(shifts), axis=1).copy()
    W = np.repeat(np.repeat(w[None, None, :], b, axis=0), len(shifts), axis=1).copy()
    for k, (what, s) in enumerate(shifts):
        if what is not None:
            (W if what[0] == "w" else X)[:, k, what[1]] += s
    X, W = X.reshape(-1, 7), W.reshape(-1, nw)
    n = PQC_N
    st = _zero(len(X), n)
    for q in range(4):
        st = _apply(st, n, q, _HM)
    for q in range(4):
        st = _apply(st, n, q, _rot("RZ", X[:, q]))
    for i in range(3):
        st = _apply(st, n, i + 1, _XM, control=i)
        st = _apply(st, n, i + 1, _rot("RZ", X[:, 4 + i]))
        st = _apply(st, n, i + 1, _XM, control=i)
    for q in range(n):
        st = _apply(st, n, q, _rot("RX", W[:, q]))
    for r in range(PQC_REP):
        for q in range(n - 1):
            st = _apply(st, n, q + 1, _XM, control=q)
        for q in range(n):
            st = _apply(st, n, q, _rot("RZ", W[:, (r + 1) * n + q]))
    E = _z_means(st, n, [0, 1]).reshape(b, len(shifts), 2)
    out = E[:, 0]
    diff = (E[:, 1::2] - E[:, 2::2]) / 2               # [B, nw + 7, 2]
    contracted = np.einsum("bk,bjk->bj", G, diff)
    return out, contracted[:, :nw].sum(axis=0), contracted[:, nw:]


def bench_pqc(rounds):
    rng = np.random.default_rng(0)
    layer = PQCLayer()
    w = rng.uniform(-np.pi, np.pi, 16)
    layer.weights.data = CoreTensor(w)
    x = rng.uniform(-2, 2, (PQC_B, 7))
    G = rng.normal(size=(PQC_B, 2))

    def ours():
        layer.weights.zero_grad()
        xt = QTensor(x, requires_grad=True)
        y = layer(xt)
        tensor.sums(y * QTensor(G)).backward()
        return y.getdata(), np.array(layer.weights.grad.data), np.array(xt.grad.data)

    got, want = ours(), pqc_reference(x, w, G)
    for a, b in zip(got, want):
        assert np.allclose(a, b, atol=1e-10), "PQC layer and reference disagree"
    t_ours, t_ref = interleaved_best([ours, lambda: pqc_reference(x, w, G)], rounds)
    return _faster_row("PQCLayer fwd+bwd (B=32, defaults) vs numpy", t_ours, t_ref, 20)


# ---- 2. QAElayer

QAE_B, QAE_N, QAE_T = 16, 7, 2


def qae_reference(x, w, g):
    """Exact P0 per row [B] and the gradients of sum(g * P0) for the weights [60] and the input [B, 7]."""
    n, trash = QAE_N, QAE_T
    t = n - 1 - trash
    enc = list(range(1 + trash, n))
    nw = w.size
    crot = set(range(3 * t, 3 * t + 3 * t * (t - 1)))
    shifts = [(None, 0.0)]
    for j in range(nw):
        rule = ((HALF_PI, 1.0), (3 * HALF_PI, 1.0)) if j in crot else ((HALF_PI, 1.0),)
        shifts += [(("w", j), s * sign) for s, _ in rule for sign in (1, -1)]
    shifts += [(("x", i), s) for i in enc for s in (HALF_PI, -HALF_PI)]
    b = x.shape[0]
    X = np.repeat(x[:, None, :], len(shifts), axis=1).copy()
    W = np.repeat(np.repeat(w[None, None, :], b, axis=0), len(shifts), axis=1).copy()
    for k, (what, s) in enumerate(shifts):
        if what is not None:
            (W if what[0] == "w" else X)[:, k, what[1]] += s
    X, W = X.reshape(-1, x.shape[1]), W.reshape(-1, nw)
    st = _zero(len(X), n)
    for i in enc:
        st = _apply(st, n, i, _rot("RX", X[:, i]))

    def group(st, q, e, control=None):
        st = _apply(st, n, q, _rot("RZ", W[:, e + 2]), control)
        st = _apply(st, n, q, _rot("RY", W[:, e + 1]), control)
        return _apply(st, n, q, _rot("RZ", W[:, e]), control)

    for k, i in enumerate(enc):
        st = group(st, i, 3 * k)
    e = 3 * t
    for i in enc:
        for j in enc:
            if j != i:
                st = group(st, j, e, i)
                e += 3
    for k, i in enumerate(enc):
        st = group(st, i, 3 * t * t + 3 * k)
    st = _apply(st, n, 0, _HM)
    idx = np.arange(2 ** n)
    for i in range(trash):
        a, c = 1 + i, 2 * trash - i
        perm = np.where(((idx & 1) == 1) & (((idx >> a) & 1) != ((idx >> c) & 1)), idx ^ (1 << a) ^ (1 << c), idx)
        st = st[:, perm]
    st = _apply(st, n, 0, _HM)
    P = (np.abs(st) ** 2)[:, (idx & 1) == 0].sum(axis=1).reshape(b, len(shifts))
    d_plus, d_minus = (np.sqrt(2) + 1) / (4 * np.sqrt(2)), (np.sqrt(2) - 1) / (4 * np.sqrt(2))
    grad_w = np.zeros(nw)
    k = 1
    for j in range(nw):
        if j in crot:
            d = d_plus * (P[:, k] - P[:, k + 1]) - d_minus * (P[:, k + 2] - P[:, k + 3])
            k += 4
        else:
            d = (P[:, k] - P[:, k + 1]) / 2
            k += 2
        grad_w[j] = np.dot(g, d)
    grad_x = np.zeros_like(x)
    for i in enc:
        grad_x[:, i] = g * (P[:, k] - P[:, k + 1]) / 2
        k += 2
    return P[:, 0], grad_w, grad_x


def bench_qae(rounds):
    rng = np.random.default_rng(1)
    np.random.seed(1)
    layer = QAElayer()
    w = np.array(layer.weights.data)
    x = rng.uniform(-2, 2, (QAE_B, QAE_N))
    g = rng.normal(size=QAE_B)

    def ours():
        layer.weights.zero_grad()
        xt = QTensor(x, requires_grad=True)
        y = layer(xt)
        tensor.sums(y * QTensor(g[None, :])).backward()
        return y.getdata()[0], np.array(layer.weights.grad.data), np.array(xt.grad.data)

    got, want = ours(), qae_reference(x, w, g)
    assert np.all(np.abs(got[0] - want[0]) < 0.25), "QAE layer samples far from the exact probability"
    for a, b in zip(got[1:], want[1:]):
        assert np.allclose(a, b, atol=1e-10), "QAE layer and reference gradients disagree"
    t_ours, t_ref = interleaved_best([ours, lambda: qae_reference(x, w, g)], rounds)
    return _faster_row("QAElayer fwd+bwd (B=16, defaults) vs numpy", t_ours, t_ref, 20)


# ---- 3. MEMROOK

LSTM_B, LSTM_T, LSTM_IN, LSTM_H, LSTM_Q, LSTM_W = 8, 8, 4, 8, 4, 8
_BITS = np.arange(2 ** LSTM_Q)
_SIGNS = [1 - 2 * ((_BITS >> q) & 1) for q in range(LSTM_Q)]


def lstm_circuit(x, w, qubits, cbits, machine):
    """RY encoding, an RY layer, a CNOT chain, an RY layer; <Z> of every qubit from one probs_as_list."""
    prog = vbx.LtProgram()
    for q in range(LSTM_Q):
        prog.insert(vbx.RY(qubits[q], x[q]))
    for q in range(LSTM_Q):
        prog.insert(vbx.RY(qubits[q], w[q]))
    for q in range(LSTM_Q - 1):
        prog.insert(vbx.CNOT(qubits[q], qubits[q + 1]))
    for q in range(LSTM_Q):
        prog.insert(vbx.RY(qubits[q], w[LSTM_Q + q]))
    p = np.asarray(machine.probs_as_list(prog, qubits, -1))
    return [float(p @ s) for s in _SIGNS]


def _torch_lstm(model):
    """The same model in torch float64, the circuits simulated densely (real amplitudes: RY and CNOT only)."""
    import torch

    params = [torch.tensor(np.array(p.data), requires_grad=True) for p in model.parameters()]
    signs = torch.tensor(np.array(_SIGNS, dtype=float).T)

    def ry_all(state, angles):                      # state [R, 2, 2, 2, 2], axis 4 - q is qubit q
        for q in range(LSTM_Q):
            c, s = torch.cos(angles[:, q] / 2), torch.sin(angles[:, q] / 2)
            ax = LSTM_Q - q
            a0, a1 = state.select(ax, 0), state.select(ax, 1)
            shape = [-1] + [1] * (LSTM_Q - 1)
            state = torch.stack([c.view(shape) * a0 - s.view(shape) * a1, s.view(shape) * a0 + c.view(shape) * a1],
                                dim=ax)
        return state

    def circuit(y, w):
        r = y.shape[0]
        state = torch.zeros((r,) + (2,) * LSTM_Q, dtype=torch.float64)
        state[(slice(None),) + (0,) * LSTM_Q] = 1
        state = ry_all(state, y)
        state = ry_all(state, w[:LSTM_Q].expand(r, LSTM_Q))
        for q in range(LSTM_Q - 1):
            cax, tax = LSTM_Q - q, LSTM_Q - q - 1
            on = state.select(cax, 1).flip(tax - 1 if tax > cax else tax)
            state = torch.stack([state.select(cax, 0), on], dim=cax)
        state = ry_all(state, w[LSTM_Q:].expand(r, LSTM_Q))
        return (state.reshape(r, -1) ** 2) @ signs

    def step(x):
        w_in, b_in, wf, wi, wu, wo, w_out, b_out = params
        h = torch.zeros((LSTM_B, LSTM_H), dtype=torch.float64)
        c = torch.zeros((LSTM_B, LSTM_H), dtype=torch.float64)
        for t in range(LSTM_T):
            y = torch.cat([h, x[:, t]], dim=1) @ w_in + b_in
            f = torch.sigmoid(circuit(y, wf) @ w_out + b_out)
            i = torch.sigmoid(circuit(y, wi) @ w_out + b_out)
            g = torch.tanh(circuit(y, wu) @ w_out + b_out)
            o = torch.sigmoid(circuit(y, wo) @ w_out + b_out)
            c = f * c + i * g
            h = o * torch.tanh(c)
        (h.sum() + c.sum()).backward()
        return h.detach().numpy(), c.detach().numpy()

    return step


def bench_memrook(rounds):
    np.random.seed(2)
    calls = [0]

    def counted(*args):
        calls[0] += 1
        return lstm_circuit(*args)

    model = MEMROOK([counted] * 4, LSTM_W, "cpu", LSTM_Q, input_size=LSTM_IN, hidden_size=LSTM_H)
    x = np.random.default_rng(3).uniform(-1, 1, (LSTM_B, LSTM_T, LSTM_IN))
    sink = io.StringIO()

    def ours():
        for p in model.parameters():
            p.zero_grad()
        with contextlib.redirect_stdout(sink):
            h, (_, c) = model(QTensor(x))
        tensor.sums(h + c).backward()
        sink.seek(0)
        sink.truncate()
        return h.getdata(), c.getdata()

    h, c = ours()
    n_calls = calls[0]
    gate = model.VQC_forget
    rows = np.random.default_rng(4).uniform(-1, 1, (n_calls, LSTM_Q))
    w = np.array(gate.m_para.data)
    qubits, cbits, machine = gate.m_qubits, gate.m_cubits, gate.m_machine

    def bare():
        for r in rows:
            lstm_circuit(r, w, qubits, cbits, machine)

    fns = [ours, bare]
    try:
        torch_step = _torch_lstm(model)
        import torch
        torch.set_num_threads(1)
        th, tc = torch_step(torch.tensor(x))
        assert np.allclose(th, h, atol=1e-10) and np.allclose(tc, c, atol=1e-10), "torch model disagrees"
        fns.append(lambda: torch_step(torch.tensor(x)))
    except ImportError:
        torch_step = None
    times = interleaved_best(fns, rounds)
    rows_out = [row("MEMROOK fwd+bwd vs %d bare circuit calls" % n_calls, times[0], times[1], 1.25)]
    rows_out[0]["target"] = "<= 1.25x"
    if torch_step is not None:
        info = row("MEMROOK fwd+bwd vs torch dense model (info)", times[0], times[2], float("inf"))
        info["target"] = "info"
        rows_out.append(info)
    return rows_out


def run(rounds=5):
    load = os.getloadavg()
    rows = [bench_pqc(rounds), bench_qae(rounds)] + bench_memrook(rounds)
    for r in rows:
        r["name"] += " [load %.0f]" % load[0]
    return rows


def main():
    table = [HEADER]
    for r in run():
        table.append((r["name"], fmt_time(r["ours_s"]), fmt_time(r["baseline_s"]), "%.3gx" % r["ratio"], r["target"],
                      "pass" if r["passed"] else "MISS"))
    print_table(table, rule=True)
    print("load average: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
