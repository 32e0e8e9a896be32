"""The shared thread pool seen from Python: results that do not depend on the thread count, forked children,
interrupts, and workers that sleep once the work is done."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from _children import skip_hung_forks_under_the_sanitizer
from pytarvel import nn
from pytarvel._core import tarvel
from pytarvel.nn.conv import Conv2D
from pytarvel.optim import Adam
from pytarvel.tensor import QTensor, tensor as T

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _grads(layer, x_np):
    x = QTensor(x_np, requires_grad=True)
    for p in layer.parameters():
        p.zero_grad()
    out = layer(x)
    out = out[0] if isinstance(out, tuple) else out
    T.sums(T.square(out)).backward()
    return [np.array(out.data)] + [np.array(p.grad.data) for p in [x, *layer.parameters()]]


@pytest.fixture(scope="module")
def workload():
    """Kernels of each kind, large enough to run on several threads; returns a function computing them."""
    rng = np.random.default_rng(5)
    a, b = QTensor(rng.normal(size=(700, 900))), QTensor(rng.normal(size=(700, 900)))
    m = QTensor(rng.normal(size=(300, 500)))
    layers = [(nn.Linear(300, 200), rng.normal(size=(256, 300))),
              (Conv2D(8, 16, (3, 3), padding="same"), rng.normal(size=(12, 8, 20, 20))),
              (nn.LSTM(32, 48, 2), rng.normal(size=(24, 40, 32)))]
    p0, g = rng.normal(size=300_000), rng.normal(size=300_000)
    row, column = QTensor(rng.normal(size=(1, 700))), QTensor(rng.normal(size=(900, 1)))
    layers.append((nn.Linear(1000, 800), rng.normal(size=(1, 1000))))  # one row: matrix-vector products

    def compute():
        out = [T.sums(a, 0), T.sums(a), T.mean(a, -1), T.add(a, b), T.exp(a), T.concatenate([a, b], 1),
               T.matmul(m, T.transpose(m, [1, 0])), T.matmul(T.transpose(m, [1, 0]), m),
               T.matmul(row, a), T.matmul(a, column)]
        out = [np.array(t.data) for t in out]
        for layer, x in layers:
            out += _grads(layer, x)
        p = QTensor(p0.copy(), requires_grad=True)
        p.grad = QTensor(g)
        opt = Adam([p], lr=1e-2)
        for _ in range(3):
            opt._step()
        return out + [np.array(p.data)]
    return compute


def test_results_are_identical_for_any_thread_count(workload):
    before = tarvel.get_num_threads()
    try:
        results = {}
        for threads in (1, 2, 7, 16):
            tarvel.set_num_threads(threads)
            results[threads] = workload()
    finally:
        tarvel.set_num_threads(before)
    for threads in (2, 7, 16):
        for i, (one, many) in enumerate(zip(results[1], results[threads])):
            np.testing.assert_array_equal(one, many, err_msg=f"result {i} with {threads} threads")


def _run_child(children, script, **kwargs):
    """The script in a child of its own, which ``children`` kills (with what it started) when the test ends."""
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    return children.popen([sys.executable, "-c", textwrap.dedent(script), ROOT], env=env, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


_BURST = """
    import sys
    sys.path[:0] = [sys.argv[1], sys.argv[1] + "/tests"]
    import numpy as np
    from pytarvel.tensor import QTensor, tensor as T
    a = QTensor(np.ones((1000, 1000)))
    def burst(times):
        for _ in range(times):
            T.sums(T.add(a, a), 0)
            T.matmul(a, a)
"""


def _child_statuses(out):
    """The children's exit codes a script printed, one a line ("None": the child did not end), and how many hung."""
    statuses = out.split()
    return statuses, statuses.count("None")


def test_a_forked_child_finishes_its_loops_with_the_parents_results(children):
    child = _run_child(children, _BURST + """
    import os
    from _children import fork_status
    burst(3)
    expected = float(np.array(T.sums(T.matmul(a, a)).data))
    pid = os.fork()
    if pid == 0:
        burst(3)
        got = float(np.array(T.sums(T.matmul(a, a)).data))
        os._exit(0 if got == expected else 1)
    print(fork_status(pid, 60))
    """)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    statuses, hung = _child_statuses(out)
    skip_hung_forks_under_the_sanitizer(hung)
    assert statuses == ["0"]


# Values of a product, a sum and a transcendental pass, each large enough for a team of four; a child compares
# its own with its parent's, bit for bit, and reports its thread budgets as its exit code.
_CHILD_VALUES = _BURST + """
    import os, threading, time
    from pytarvel._core import tarvel
    from _children import fork_status
    x = QTensor(np.linspace(-3, 3, 1 << 20))
    b = QTensor(np.random.default_rng(3).normal(size=(1200, 1200)))
    def values():
        return [np.array(t.data) for t in (T.matmul(b, b), T.sums(b, 0), T.exp(x), T.tanh(x), T.sin(x))]
    def helpers():   # the pool's threads: all but Python's and the cache's own
        names = [open("/proc/self/task/%s/comm" % t).read().strip() for t in os.listdir("/proc/self/task")]
        return sum(name != "block-trimmer" for name in names) - threading.active_count()
    def takes_a_helper(seconds):   # a busy machine may leave a team of four one thread for a while
        deadline = time.monotonic() + seconds
        while helpers() == 0 and time.monotonic() < deadline:
            burst(1)
        return helpers() > 0
    tarvel.set_num_threads(4)
    four = tarvel.get_num_threads()
    tarvel.set_num_threads(1)   # the parent's values on one thread; its pool has no threads yet
    expected = values()
    def child_code():
        one = tarvel.get_num_threads()
        same = all(np.array_equal(u, v) for u, v in zip(values(), expected))
        tarvel.set_num_threads(4)
        same = same and tarvel.get_num_threads() == four
        same = same and all(np.array_equal(u, v) for u, v in zip(values(), expected))
        return (0 if one == 1 else 10) + (0 if same else 20)
"""


def test_a_forked_child_runs_on_one_thread_until_it_asks_for_more_and_then_gets_a_team_of_its_own(children):
    child = _run_child(children, _CHILD_VALUES + """
    burst(2)
    pid = os.fork()
    if pid == 0:
        code = child_code()
        os._exit(code or (0 if takes_a_helper(5) else 100))
    status = fork_status(pid, 60)
    # a child left without a helper is at fault only where its parent, on the same machine now, takes one
    tarvel.set_num_threads(4)
    print(0 if status == 100 and not takes_a_helper(5) else status)
    """)
    out, err = child.communicate(timeout=180)
    assert child.returncode == 0, err
    statuses, hung = _child_statuses(out)
    skip_hung_forks_under_the_sanitizer(hung)
    assert statuses == ["0"], "10: default not one thread, 20: other values or budget, 100: no helper"


def test_a_fork_while_the_parents_pool_is_busy_leaves_the_child_a_working_team(children):
    # Forks at random moments of a thread's loop of pool jobs; each child computes with four threads of its own.
    child = _run_child(children, _CHILD_VALUES + """
    import random
    stop = False
    def loop():
        tarvel.set_num_threads(4)
        while not stop:
            burst(1)
            T.exp(x)
    worker = threading.Thread(target=loop)
    worker.start()
    rng = random.Random(7)
    for _ in range(8):
        time.sleep(rng.uniform(0, 0.05))
        pid = os.fork()
        if pid == 0:
            os._exit(child_code())
        print(fork_status(pid, 60), flush=True)
    stop = True
    worker.join()
    """)
    out, err = child.communicate(timeout=600)
    assert child.returncode == 0, err
    statuses, hung = _child_statuses(out)
    skip_hung_forks_under_the_sanitizer(hung)
    assert statuses == ["0"] * 8, "10: default not one thread, 20: other values or budget"


def test_a_fork_while_another_thread_makes_the_first_large_tensor_never_hangs_the_child(children):
    # Each run is a fresh interpreter, so that the thread makes the process's first large block.
    script = """
    import os, sys, threading, time
    sys.path[:0] = [sys.argv[1], sys.argv[1] + "/tests"]
    import numpy as np
    from pytarvel.tensor import QTensor
    from _children import fork_status
    first = threading.Thread(target=lambda: QTensor(np.ones(1 << 18)))
    first.start()
    for _ in range(10):
        pid = os.fork()
        if pid == 0:
            os._exit(0 if float(QTensor(np.full(3 << 17, 2.0)).to_numpy()[7]) == 2.0 else 3)
        print(fork_status(pid, 5))
    first.join()
    """
    for _ in range(6):
        child = _run_child(children, script)
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        statuses, hung = _child_statuses(out)
        skip_hung_forks_under_the_sanitizer(hung)
        assert statuses == ["0"] * 10


def test_workers_stop_spinning_after_a_burst(children):
    child = _run_child(children, _BURST + """
    import resource, time
    def cpu():
        u = resource.getrusage(resource.RUSAGE_SELF)
        return u.ru_utime + u.ru_stime
    burst(20)
    time.sleep(0.1)
    before = cpu()
    time.sleep(0.5)
    print(cpu() - before)
    """)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    assert float(out) < 0.05


def test_ctrl_c_stops_a_long_loop_of_parallel_kernels(children):
    child = _run_child(children, _BURST + """
    print("running", flush=True)
    try:
        burst(10**9)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    """)
    assert child.stdout.readline().strip() == "running"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out.strip() == "interrupted"


def test_threads_follow_omp_num_threads_then_set_num_threads(children):
    # Every thread the process gains comes from the pool: the budget bounds it, BLAS products included. The block
    # cache's own thread, which gives unused memory back while blocks wait, is no pool thread.
    script = _BURST + """
    import os
    from pytarvel._core import tarvel
    def threads():
        names = [open("/proc/self/task/%s/comm" % t).read().strip() for t in os.listdir("/proc/self/task")]
        return sum(name != "block-trimmer" for name in names)
    start = threads()
    budget = tarvel.get_num_threads()
    burst(3)
    first = threads() - start
    tarvel.set_num_threads(5)
    burst(3)
    print(budget, first, threads() - start)
    """
    env = dict(os.environ, OMP_NUM_THREADS="3")
    out = children.run([sys.executable, "-c", textwrap.dedent(script), ROOT], env=env, capture_output=True,
                       text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    budget, first, second = map(int, out.stdout.split())
    # a busy machine may leave the pool no free core to add a helper on, so only the upper bounds are fixed;
    # a machine of fewer CPUs bounds them too
    cpus = len(os.sched_getaffinity(0))
    assert budget == min(3, cpus) and first <= budget - 1 and first <= second <= min(5, cpus) - 1
