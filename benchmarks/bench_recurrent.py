"""Recurrent layers against torch (float64, same run, same thread count): forward and backward of
a batch-first [32, 32, 128] input with the loss sum(out) + sum(h_n) (+ sum(c_n)), the two measured
alternately, best of 15 each."""
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

REPEAT = 15


def _ours(kind, x_np, layers, bidirectional, nonlinearity=None):
    from pytarvel.tensor import QTensor, tensor
    from pytarvel import nn
    cls = {"lstm": nn.LSTM, "gru": nn.GRU, "rnn": nn.RNN}[kind]
    extra = {} if nonlinearity is None else {"nonlinearity": nonlinearity}
    layer = cls(128, 128, layers, bidirectional=bidirectional, **extra)

    def step():
        x = QTensor(x_np, requires_grad=True)
        out, final = layer(x)
        states = final if isinstance(final, tuple) else (final,)
        loss = tensor.sums(out)
        for s in states:
            loss = loss + tensor.sums(s)
        loss.backward()
    return step


def _torch(kind, x_np, layers, bidirectional, nonlinearity=None):
    import torch
    cls = {"lstm": torch.nn.LSTM, "gru": torch.nn.GRU, "rnn": torch.nn.RNN}[kind]
    extra = {} if nonlinearity is None else {"nonlinearity": nonlinearity}
    layer = cls(128, 128, layers, batch_first=True, bidirectional=bidirectional, **extra).double()

    def step():
        layer.zero_grad(set_to_none=True)
        x = torch.tensor(x_np, requires_grad=True)
        out, final = layer(x)
        states = final if isinstance(final, tuple) else (final,)
        loss = out.sum()
        for s in states:
            loss = loss + s.sum()
        loss.backward()
    return step


def _best_pair(ours, base):
    ours(), base()  # warm up
    best_ours = best_base = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        ours()
        best_ours = min(best_ours, time.perf_counter() - start)
        start = time.perf_counter()
        base()
        best_base = min(best_base, time.perf_counter() - start)
    return best_ours, best_base


def _set_threads(n):
    import torch
    from pytarvel import _core
    _core.tarvel.set_num_threads(n)
    torch.set_num_threads(n)


def run():
    from pytarvel import _core
    default_threads = _core.tarvel.get_num_threads()
    x_np = np.random.default_rng(0).standard_normal((32, 32, 128))
    cases = [
        # name, threads, (kind, layers, bidirectional, nonlinearity), target
        ("LSTM(128,128,2) fwd+bwd [32,32,128]", default_threads, ("lstm", 2, False, None), 1.0),
        ("LSTM(128,128,2) fwd+bwd [32,32,128]", 1, ("lstm", 2, False, None), 1.0),
        ("GRU(128,128,2) fwd+bwd [32,32,128]", default_threads, ("gru", 2, False, None), 1.0),
        ("bidirectional LSTM(128,128,2) fwd+bwd [32,32,128]", default_threads, ("lstm", 2, True, None), 1.0),
        ("tanh RNN(128,128,2) fwd+bwd [32,32,128]", default_threads, ("rnn", 2, False, "tanh"), 1.5),
    ]
    rows = []
    try:
        for name, threads, (kind, layers, bidirectional, nonlinearity), target in cases:
            _set_threads(threads)
            ours_s, base_s = _best_pair(_ours(kind, x_np, layers, bidirectional, nonlinearity),
                                        _torch(kind, x_np, layers, bidirectional, nonlinearity))
            ratio = ours_s / base_s
            rows.append(dict(name="%s, %d thread%s" % (name, threads, "" if threads == 1 else "s"),
                             ours_s=ours_s, baseline_s=base_s, ratio=ratio,
                             target="<= %.1fx torch" % target, passed=ratio <= target))
    finally:
        _set_threads(default_threads)
    return rows


if __name__ == "__main__":
    for r in run():
        print("%-62s ours %8.2f ms  torch %8.2f ms  ratio %5.2fx  %s" % (
            r["name"], r["ours_s"] * 1e3, r["baseline_s"] * 1e3, r["ratio"], "pass" if r["passed"] else "MISS"))
