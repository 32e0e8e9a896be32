"""Other threads of a program beside tensor work: how long a 0.2 ms time.sleep of the main thread takes while
another thread loops one operation, ours against torch's same operation in the same run. A library that holds
the interpreter lock while it computes keeps the sleeping thread waiting for a switch interval (5 ms) or a whole
kernel; one that lets it go wakes it in a fraction of a millisecond.

Loops: matmul of [1000, 1000], exp of 10^6 elements, a + a of 10^6, Conv2D forward of [16, 8, 32, 32] (8 kernels
of 3 x 3) and Linear(1000, 1000) forward and backward on 64 rows. Each side runs ROUNDS rounds of SLEEPS sleeps,
interleaved with the other's; a row gives the mean sleep (the median can hide a held lock: the looping thread
sometimes waits for the lock itself as the sleep ends). Target: at most 2 ms beside every loop.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import pathlib
import statistics
import sys
import threading
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

import torch  # noqa: E402

from pytarvel import nn  # noqa: E402
from pytarvel.nn.conv import Conv2D  # noqa: E402
from pytarvel.tensor import QTensor, tensor as T  # noqa: E402

from _timing import print_rows  # noqa: E402

ROUNDS, SLEEPS, LIMIT_S = 3, 40, 2e-3


def _ours():
    rng = np.random.default_rng(0)
    square, vector = QTensor(rng.normal(size=(1000, 1000))), QTensor(rng.normal(size=10**6))
    conv, images = Conv2D(8, 8, (3, 3)), QTensor(rng.normal(size=(16, 8, 32, 32)))
    linear, rows = nn.Linear(1000, 1000), QTensor(rng.normal(size=(64, 1000)), requires_grad=True)

    def linear_step():
        T.sums(linear(rows)).backward()
    return [lambda: T.matmul(square, square), lambda: T.exp(vector), lambda: vector + vector,
            lambda: conv(images), linear_step]


def _torch():
    gen = torch.Generator().manual_seed(0)
    square = torch.randn(1000, 1000, dtype=torch.float64, generator=gen)
    vector = torch.randn(10**6, dtype=torch.float64, generator=gen)
    conv = torch.nn.Conv2d(8, 8, 3).double()
    images = torch.randn(16, 8, 32, 32, dtype=torch.float64, generator=gen)
    linear = torch.nn.Linear(1000, 1000).double()
    rows = torch.randn(64, 1000, dtype=torch.float64, generator=gen, requires_grad=True)

    def linear_step():
        linear(rows).sum().backward()

    def conv_forward():
        with torch.no_grad():
            conv(images)
    return [lambda: square @ square, lambda: torch.exp(vector), lambda: vector + vector, conv_forward,
            linear_step]


NAMES = ["matmul [1000, 1000]", "exp of 10^6", "a + a of 10^6", "Conv2D forward [16, 8, 32, 32]",
         "Linear(1000, 1000) forward + backward"]


def _sleeps_beside(work, count):
    """count 0.2 ms sleeps of this thread while another thread loops work()."""
    started, stop = threading.Event(), threading.Event()

    def loop():
        while not stop.is_set():
            work()
            started.set()
    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    started.wait()
    waits = []
    for _ in range(count):
        t0 = time.perf_counter()
        time.sleep(0.0002)
        waits.append(time.perf_counter() - t0)
    stop.set()
    thread.join()
    return waits


def run():
    ours, theirs = _ours(), _torch()
    rows = []
    for name, mine, other in zip(NAMES, ours, theirs):
        ours_waits, torch_waits = [], []
        for _ in range(ROUNDS):
            ours_waits += _sleeps_beside(mine, SLEEPS)
            torch_waits += _sleeps_beside(other, SLEEPS)
        ours_s, torch_s = statistics.mean(ours_waits), statistics.mean(torch_waits)
        rows.append(dict(name=f"0.2 ms sleep beside a thread looping {name} (torch)", ours_s=ours_s,
                         baseline_s=torch_s, ratio=ours_s / torch_s, target="<= 2 ms", passed=ours_s <= LIMIT_S))
    return rows


if __name__ == "__main__":
    print_rows(run())
