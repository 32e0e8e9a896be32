"""Writes into tensors: a loop that writes rows of a tensor of the graph from its other rows, then its backward
pass, against torch; the backward pass's growth with the number of writes; and writes that no gradient can
reach (rows into a buffer, masks into a plain tensor), whose time per write is torch's and whose memory stays
flat; and the peak memory of training steps that write a row of an 8 MB tensor from another of its rows, against
the same steps without the write (each step's graph goes with the step, the write's included), in fresh
processes.

Rounds interleave (ours and torch alternate), so a busy machine slows both alike."""
import gc
import json
import pathlib
import resource
import statistics
import subprocess
import sys
import time

import numpy as np
import torch

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import row  # noqa: E402
from pytarvel.tensor import tensor as T  # noqa: E402
from pytarvel.tensor.tensor import QTensor  # noqa: E402

torch.set_num_threads(1)  # one thread each: the loop is interpreter work


def _rows_loop(leaf, sums, n):
    r = leaf()
    t = r * 1.0
    start = time.perf_counter()
    for i in range(n):
        t[i % 200] = t[(i + 1) % 200] * 0.5
    middle = time.perf_counter()
    sums(t).backward()
    return middle - start, time.perf_counter() - middle


def _rows_loop_ours(n):
    return _rows_loop(lambda: QTensor(np.ones((200, 8)), requires_grad=True), T.sums, n)


def _rows_loop_torch(n):
    return _rows_loop(lambda: torch.ones((200, 8), dtype=torch.float64, requires_grad=True), torch.sum, n)


def _rounds(fns, rounds=25):
    """Each function's (forward, backward) times over interleaved rounds."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for k, fn in enumerate(fns):
            times[k].append(fn())
    return times


def _buffer_rows(n, buffer, row_values):
    start = time.perf_counter()
    for i in range(n):
        buffer[i % 1000] = row_values
    return time.perf_counter() - start


def _rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2 ** 20


# Steps of `t = w * 1.0; [t[0] = t[1] * 0.5]; sums(t * t).backward()` on a [1000, 1000] weight: the peak
# resident memory of the steps above what the process held before them, in MiB.
_STEPS_CHILD = r'''
import sys
import numpy as np
from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024


write, steps = sys.argv[1] == "write", int(sys.argv[2])
w = QTensor(np.random.default_rng(0).random((1000, 1000)), requires_grad=True)
open("/proc/self/clear_refs", "w").write("5")   # the peak so far is forgotten
base = status("VmRSS")
for _ in range(steps):
    t = w * 1.0
    if write:
        t[0] = t[1] * 0.5
    T.sums(t * t).backward()
print(status("VmHWM") - base)
'''


def _steps_peak(kind, steps=120):
    done = subprocess.run([sys.executable, "-c", _STEPS_CHILD, kind, str(steps)], cwd=HERE.parent,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip() or "exit code %d" % done.returncode)
    return float(done.stdout.split()[-1])


def run():
    rows = []
    peaks = {"write": [], "plain": []}
    for _ in range(3):
        for kind in peaks:
            peaks[kind].append(_steps_peak(kind))
    written, plain = statistics.median(peaks["write"]), statistics.median(peaks["plain"])
    rows.append(dict(name="peak of 120 steps writing t[0] = t[1] * 0.5 into [1000, 1000] vs without the write "
                          "(%.0f / %.0f MiB)" % (written, plain),
                     ours_s=None, baseline_s=None, ratio=written / plain, target="<= 2", passed=written / plain <= 2))
    ours100, ours200, torch200 = _rounds(
        [lambda: _rows_loop_ours(100), lambda: _rows_loop_ours(200), lambda: _rows_loop_torch(200)])
    rows.append(row("200 row writes t[i] = t[i+1] * 0.5 into [200, 8], forward + backward vs torch (median)",
                    statistics.median(f + b for f, b in ours200), statistics.median(f + b for f, b in torch200),
                    3.0))
    # The best round of each: a full collection of the interpreter's garbage collector lands in some rounds and
    # not others, whatever the graph holds; the growth with the number of writes is what is measured here.
    rows.append(row("backward after 200 writes vs after 100 (linear growth, best round)",
                    min(b for _, b in ours200), min(b for _, b in ours100), 2.2))

    # a buffer filled row by row, no gradient anywhere: time per write and memory over 200,000 writes
    ours_buffer, ours_row = QTensor(np.zeros((1000, 8))), QTensor(np.ones(8))
    torch_buffer, torch_row = torch.zeros((1000, 8), dtype=torch.float64), torch.ones(8, dtype=torch.float64)
    ours_t, torch_t = [], []
    for _ in range(7):
        ours_t.append(_buffer_rows(2000, ours_buffer, ours_row))
        torch_t.append(_buffer_rows(2000, torch_buffer, torch_row))
    rows.append(row("row write into a [1000, 8] buffer with no graph, per write vs torch",
                    statistics.median(ours_t) / 2000, statistics.median(torch_t) / 2000, 2.0))
    gc.collect()
    before = _rss_mib()
    _buffer_rows(200_000, ours_buffer, ours_row)
    gc.collect()
    grown = _rss_mib() - before
    rows.append(dict(name="resident memory grown by 200,000 row writes with no graph (MiB)", ours_s=None,
                     baseline_s=None, ratio=grown, target="<= 2", passed=grown <= 2))

    # 200 writes through 1 MiB masks into a plain tensor and into a leaf under NO_GRAD: nothing is kept
    plain = QTensor(np.zeros(131072))
    leaf = QTensor(np.zeros(131072), requires_grad=True)
    gc.collect()
    before = _rss_mib()
    for i in range(200):
        mask = QTensor(np.arange(131072) % 200 == i)
        mask._set_boolflag(True)
        plain[mask] = QTensor([float(i)])
        QTensor.NO_GRAD = True
        try:
            leaf[mask] = QTensor([float(i)])
        finally:
            QTensor.NO_GRAD = False
        del mask
    gc.collect()
    grown = _rss_mib() - before
    rows.append(dict(name="resident memory grown by 200 mask writes of 1 MiB masks outside the graph (MiB)",
                     ours_s=None, baseline_s=None, ratio=grown, target="<= 4", passed=grown <= 4))
    return rows


if __name__ == "__main__":
    from _timing import print_rows
    print_rows(run())
