"""Tensor work lets the interpreter lock go while it computes: other threads of the program run meanwhile, two
threads computing at once get what each gets alone, and layout changes, forks or first reads of a gradient
buffer beside such work stay safe."""
import os
import statistics
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from pytarvel import nn
from pytarvel._core import Tensor, tarvel
from pytarvel.nn.conv import Conv2D
from pytarvel.optim import Adam
from pytarvel.tensor import QTensor, tensor as T

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def _linear_step():
    rng = np.random.default_rng(1)
    layer, x = nn.Linear(1000, 1000), QTensor(rng.normal(size=(64, 1000)), requires_grad=True)

    def step():
        T.sums(layer(x)).backward()
    return step


def _on(shape, op):
    x = QTensor(np.random.default_rng(0).normal(size=shape))
    return lambda: op(x)


# what a thread loops: one operation each, made when its test runs
_LOOPS = {
    "matmul [1000, 1000]": lambda: _on((1000, 1000), lambda a: T.matmul(a, a)),
    "exp of 10^6": lambda: _on(10**6, T.exp),
    "a + a of 10^6": lambda: _on(10**6, lambda a: a + a),
    "Conv2D forward [16, 8, 32, 32]": lambda: _on((16, 8, 32, 32), Conv2D(8, 8, (3, 3))),
    "Linear(1000, 1000) forward and backward": _linear_step,
}


@pytest.fixture
def long_switch_interval():
    """A thread that holds the interpreter lock keeps it 50 ms before it is asked to let go (5 ms by default),
    so that a kernel run under the lock shows plainly in another thread's waits."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(0.05)
    yield
    sys.setswitchinterval(before)


@pytest.mark.parametrize("name", list(_LOOPS))
def test_a_short_sleep_beside_a_thread_looping_tensor_work_stays_short(name, long_switch_interval):
    work = _LOOPS[name]()
    started, stop, errors = threading.Event(), threading.Event(), []

    def loop():
        try:
            while True:
                work()
                started.set()
                if stop.is_set():
                    return
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)
            started.set()

    thread = threading.Thread(target=loop)
    thread.start()
    try:
        assert started.wait(60)
        waits = []
        for _ in range(60):
            t0 = time.perf_counter()
            time.sleep(0.0002)
            waits.append(time.perf_counter() - t0)
    finally:
        stop.set()
        thread.join()
    assert not errors
    # Under the lock, a sleep lasts until the looping thread is made to let go: a switch interval or a kernel,
    # 50 ms and more, for most sleeps (9 to 40 of 40 in trial runs). Without it, a fraction of a millisecond on a
    # quiet machine; a busy one may keep the main thread off its core now and then.
    long = sum(w > 0.025 for w in waits)
    median = statistics.median(waits)
    assert median < 0.010 and long <= 6, f"beside {name}: median sleep {median * 1e3:.1f} ms, {long} of 60 over 25 ms"


def _concurrent_ops():
    rng = np.random.default_rng(7)
    a, b = QTensor(rng.normal(size=(300, 400))), QTensor(rng.normal(size=(400, 300)))
    big = QTensor(rng.normal(size=(700, 900)))
    images = rng.normal(size=(8, 4, 24, 24))
    conv = Conv2D(4, 6, (3, 3), padding="same")
    linear = nn.Linear(300, 200)
    state = {"conv": conv.state_dict(), "linear": linear.state_dict()}
    x_linear = rng.normal(size=(128, 300))
    p0, g = rng.normal(size=100_000), rng.normal(size=100_000)

    def fresh(kind, make):
        layer = make()
        layer.load_state_dict(state[kind])
        return layer

    def grads(layer, x_np):
        # each call builds its own layer and graph: the values, not shared bookkeeping, are compared
        x = QTensor(x_np, requires_grad=True)
        out = layer(x)
        T.sums(T.square(out)).backward()
        return [out, x.grad] + [p.grad for p in layer.parameters()]

    def adam():
        p = QTensor(p0.copy(), requires_grad=True)
        p.grad = QTensor(g)
        opt = Adam([p], lr=1e-2)
        for _ in range(3):
            opt._step()
        return [p]

    return {
        "matmul": lambda: [T.matmul(a, b)],
        "sums axis 0": lambda: [T.sums(big, 0)],
        "sums": lambda: [T.sums(big)],
        "exp": lambda: [T.exp(big)],
        "mean axis -1": lambda: [T.mean(big, -1)],
        "add": lambda: [T.add(big, big)],
        "Conv2D": lambda: grads(fresh("conv", lambda: Conv2D(4, 6, (3, 3), padding="same")), images),
        "Linear": lambda: grads(fresh("linear", lambda: nn.Linear(300, 200)), x_linear),
        "Adam": adam,
    }


def _values(tensors):
    return [np.array(t.data) for t in tensors]


def test_two_threads_computing_at_once_get_what_each_gets_alone():
    ops = _concurrent_ops()
    alone = {name: _values(op()) for name, op in ops.items()}
    errors, mismatches = [], []
    barrier = threading.Barrier(2)

    def worker(order):
        try:
            barrier.wait()
            for _ in range(3):
                for name in order:
                    for i, (got, want) in enumerate(zip(_values(ops[name]()), alone[name])):
                        if not np.array_equal(got, want):
                            mismatches.append(f"{name} result {i}")
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    names = list(ops)
    threads = [threading.Thread(target=worker, args=(order,)) for order in (names, names[::-1])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert not mismatches


def test_random_fills_from_two_threads_at_once_take_whole_runs_of_one_sequence():
    n = 200_000
    tarvel.manual_seed(11)
    whole = Tensor.zeros([2 * n])
    whole.fill_rand_uniform_(1.0)
    halves = np.array(whole).reshape(2, n)
    for _ in range(3):
        tarvel.manual_seed(11)
        fills = [Tensor.zeros([n]), Tensor.zeros([n])]
        barrier = threading.Barrier(2)

        def fill(t):
            barrier.wait()
            t.fill_rand_uniform_(1.0)

        threads = [threading.Thread(target=fill, args=(t,)) for t in fills]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        got = [np.array(t) for t in fills]
        # whichever drew first took the first half of the seeded sequence, the other the second
        assert any(np.array_equal(got[0], halves[i]) and np.array_equal(got[1], halves[1 - i]) for i in (0, 1))


def test_layout_changes_beside_a_thread_computing_with_the_tensor_wait_for_it():
    values = np.random.default_rng(3).normal(size=10**6)
    x = Tensor(values.reshape(1000, 1000))
    exact = np.array(Tensor(values).exp())
    stop, errors, results = threading.Event(), [], []

    def compute():
        try:
            while not stop.is_set():
                results.append(np.array(x.exp()).ravel())
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    thread = threading.Thread(target=compute)
    thread.start()
    try:
        for shape in [[10**6], [500, 2000], [1000, 1000]] * 20:
            x.reshape_(shape)
            time.sleep(0.001)
    finally:
        stop.set()
        thread.join()
    assert not errors
    assert results
    # each result has every element, from one layout or another, never a torn one
    for r in results:
        np.testing.assert_array_equal(r, exact)


# Calls whose result depends on the layout they read (axes counted from the end, the reversed axes, the shape of
# a copy), each on the core tensor x and a QTensor q on it.
_LAYOUT_READERS = {
    "sum": lambda x, q: x.sum([-1]),
    "mean": lambda x, q: x.mean([-1]),
    "min": lambda x, q: x.min([-1]),
    "max": lambda x, q: x.max([-1]),
    "var": lambda x, q: x.var([-1], False),
    "std": lambda x, q: x.std([-1], False),
    "argmax": lambda x, q: x.argmax([-1]),
    "argmin": lambda x, q: x.argmin([-1]),
    "l2_norm": lambda x, q: x.l2_norm(-1)[0],
    "numpy array": lambda x, q: x,
    "T.sums": lambda x, q: T.sums(q, -1).data,
    "T.mean": lambda x, q: T.mean(q, -1).data,
    "T.std": lambda x, q: T.std(q, -1).data,
    "T.max": lambda x, q: T.max(q, -1).data,
    "T.frobenius_norm": lambda x, q: T.frobenius_norm(q, -1).data,
    "T.log_softmax": lambda x, q: T.log_softmax(q, -1).data,
    "QTensor.argmax": lambda x, q: q.argmax([-1]).data,
    "QTensor.copy": lambda x, q: q.copy().data,
    "QTensor.transpose": lambda x, q: q.transpose().data,
}

# A layout change a thread makes over and over: the first shape, and the change between the two layouts.
_LAYOUT_CHANGES = {
    "reshape_ between [10^6] and [1000, 1000]": ([10**6], lambda x: x.reshape_([1000, 1000] if x.ndim == 1
                                                                              else [10**6])),
    "transpose_ of [500, 2000]": ([500, 2000], lambda x: x.transpose_([1, 0])),
}


@pytest.mark.parametrize("change", list(_LAYOUT_CHANGES))
def test_calls_beside_a_layout_change_compute_with_one_layout_whole(change):
    first_shape, step = _LAYOUT_CHANGES[change]
    values = np.random.default_rng(5).normal(size=10**6).reshape(first_shape)
    layouts = [Tensor(values)]
    step(layouts[0])
    layouts.insert(0, Tensor(values))
    # what each call gives on either layout alone
    expected = {name: [np.array(op(t, QTensor(t))) for t in layouts] for name, op in _LAYOUT_READERS.items()}
    x = Tensor(values)
    q = QTensor(x)
    stop, errors = threading.Event(), []

    def repeat(work):
        try:
            while not stop.is_set():
                work()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    # calls on x from other threads make each change wait, and calls made meanwhile wait behind it
    threads = [threading.Thread(target=repeat, args=(w,)) for w in (x.exp, x.exp, lambda: step(x))]
    for t in threads:
        t.start()
    wrong, refused, calls = {}, {}, 0
    try:
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            for name, op in _LAYOUT_READERS.items():
                calls += 1
                try:
                    got = np.array(op(x, q))
                except (IndexError, ValueError, AssertionError) as exc:
                    refused[name] = f"{type(exc).__name__}: {exc}"
                    continue
                if not any(got.shape == want.shape and np.array_equal(got, want) for want in expected[name]):
                    wrong[name] = f"shape {list(got.shape)}"
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not errors
    assert calls >= 2 * len(_LAYOUT_READERS)
    assert not refused, refused
    assert not wrong, wrong


def test_two_threads_reading_a_gradient_that_zero_grad_put_aside_both_get_its_zeros():
    n = 10**6  # written without the interpreter lock, long enough for the second reader to come meanwhile
    p = QTensor(np.ones(n), requires_grad=True)
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # the two readers take turns as often as they can
    try:
        for _ in range(60):
            T.sums(p * 2.0).backward()
            p.zero_grad()
            start, reads, errors = threading.Barrier(2), [], []

            def read():
                start.wait()
                try:
                    reads.append(p.grad.data)
                except Exception as exc:  # pragma: no cover - reported below
                    errors.append(exc)

            readers = [threading.Thread(target=read) for _ in range(2)]
            for t in readers:
                t.start()
            for t in readers:
                t.join()
            assert not errors
            # one buffer, written once: both readers have it, as zeros
            assert len(reads) == 2 and reads[0] is reads[1] is p.grad.data
            assert not np.array(reads[0]).any()
    finally:
        sys.setswitchinterval(before)


_FORK_BESIDE_WORK = """
import os, sys, threading, time
sys.path.insert(0, sys.argv[1])
import numpy as np
from pytarvel._core import Tensor, tarvel
from pytarvel.tensor import QTensor, tensor as T

a = QTensor(np.ones((500, 500)))
v = Tensor.zeros([1 << 20])
stop = threading.Event()

def compute():
    while not stop.is_set():
        T.matmul(a, a)
        T.exp(a)
        v.fill_rand_uniform_(1.0)
        v.add(v)

def child():
    ok = float(np.array(T.matmul(a, a).data)[3, 4]) == 500.0
    w = Tensor.zeros([1 << 18])
    w.fill_rand_uniform_(1.0)
    ok = ok and float(np.array(w.exp()).min()) >= 1.0
    os._exit(0 if ok else 3)

bad, hung = [], []

def forker():
    for _ in range(10):
        time.sleep(0.005)
        pid = os.fork()
        if pid == 0:
            child()
        deadline = time.monotonic() + 20
        while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0:
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                hung.append(pid)
                break
            time.sleep(0.001)
        else:
            bad.append(ended[1] != 0)

worker = threading.Thread(target=compute)
worker.start()
f = threading.Thread(target=forker)
f.start()
f.join()
stop.set()
worker.join()
print(sum(bad), len(hung))
"""


def test_a_fork_from_a_thread_while_another_thread_computes_never_hangs_the_child(children):
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    for _ in range(3):
        done = children.run([sys.executable, "-c", textwrap.dedent(_FORK_BESIDE_WORK), ROOT], env=env,
                            capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        bad, hung = map(int, done.stdout.split())
        assert bad == 0
        if hung and _ASAN:
            pytest.skip("a child hung under the sanitizer runtime, whose allocator lock another thread of the "
                        "parent may hold at the fork")
        assert hung == 0
