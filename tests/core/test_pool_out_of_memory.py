"""The pool's threads and heap exhaustion: calls raise MemoryError or return, and the process lives.

A pool worker made by one call may first run after the heap is used up (a busy machine leaves it waiting for a
core). What a thread allocates on its first steps (its blocks of thread-local storage, its OpenMP settings) is
allocated by the C library and the OpenMP runtime, which end the process when the heap has no room. Many
children at once on four cores make that late start likely; each warms the pool with a call, uses the heap up
and calls again. The tensor core and the simulator each have such a pool.
"""
import os
import sys

import pytest

_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

_CHILD = r'''
import os, sys
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "tests")]
cpus = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, cpus[:4])   # all children share four cores: workers wait for one
os.environ["OMP_NUM_THREADS"] = "2"
from _heap import address_space_limit, with_heap_used_up
import numpy as np

if sys.argv[2] == "simulator":
    import pylattira as lt
    N = 14
    m = lt.CpuEngine()
    m.boot_engine()
    q, c = m.take_qubits(N), m.take_cbits(N)
    v = lt.var(0.4)
    short = lt.LtCircuit()
    for i in range(N):   # a chain of rotations and entanglers over the whole register
        short << lt.RY(q[i], 0.1 + 0.2 * i)
        if i:
            short << lt.CNOT(q[i - 1], q[i])
    measured = lt.LtProgram() << short << lt.measure_all(q, c)
    with_var = lt.LtProgram() << short << lt.RY(q[3], v)
    ham = lt.PauliExpr({"Z0 Z1": 0.5, "X2 Y5": -0.25})
    rows = np.linspace(-3.0, 3.0, 7)[:, None]
    calls = [
        lambda: m.probs_as_list(short, q),
        lambda: m.observe_mean(short, ham, q),
        lambda: (m.run_once(measured), m.read_state()),
        lambda: m.sample_counts(measured, c, 500),
        lambda: m.observe_mean_batch(with_var, [ham], q, [v], rows, grad=True),
    ]
    for call in calls:   # one call of each kind: the batch call makes the pool's workers
        call()
else:
    from pytarvel.tensor import QTensor
    from pytarvel.tensor import _functions as F
    rng = np.random.default_rng(1)
    big = QTensor(rng.standard_normal(1 << 18))
    a = QTensor(rng.standard_normal((256, 256)))
    calls = [lambda: F.exp(big), lambda: F.matmul(a, a)]
    calls[0]()   # makes the pool's workers; the job may end before they first run

with address_space_limit():
    results = [with_heap_used_up(call, cushion=64 << 10) for call in calls]
assert set(results) <= {"returned", "MemoryError"}, results
'''


@pytest.mark.skipif(_ASAN, reason="the sanitizer's allocator keeps its own reserve under an address-space limit")
@pytest.mark.parametrize("pool", ["simulator", "core"])
def test_late_workers_survive_a_used_up_heap(children, pool):
    outcomes = children.exits(_CHILD, pool, runs=64, at_once=8)
    failed = [o for o in outcomes if o[0] != 0]
    assert not failed, "%d of 64 children failed: %s" % (len(failed), failed[:5])


_IMPORTS = r'''
import importlib, sys
sys.path.insert(0, sys.argv[1])
for name in sys.argv[2:]:
    importlib.import_module(name)
import numpy as np
import pylattira as lt
from pytarvel.tensor import QTensor
from pytarvel.tensor import _functions as F
m = lt.CpuEngine()
m.boot_engine()
q = m.take_qubits(2)
assert abs(m.probs_as_list(lt.LtProgram() << lt.H(q[0]), q)[1] - 0.5) < 1e-12
assert F.exp(QTensor(np.zeros(1 << 18))).to_numpy().sum() == 1 << 18
'''

_HEAVY = ["torch", "torchvision", "sklearn.svm", "scipy.linalg", "matplotlib.pyplot", "PIL.Image"]


@pytest.mark.parametrize("order", [
    _HEAVY + ["pylattira", "pytarvel._core"],
    ["pylattira", "pytarvel._core"] + _HEAVY,
    ["pytarvel._core", "torch", "pylattira", "ot", "distributed"],
], ids=["after", "before", "between"])
def test_the_modules_load_beside_other_libraries_in_any_order(children, order):
    # the pool's thread-local state sits in the C library's static block, which has a bounded spare part
    done = children.run([sys.executable, "-c", _IMPORTS, os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), *order], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
