"""Memory of large tensors: blocks a training loop uses again are kept, those no step asks for go back, a weight's
gradient is not held through the rest of a pass, forks and a full address space find the cache in order."""
import os
import sys
import time

import numpy as np
import pytest

from _children import ROOT, skip_hung_forks_under_the_sanitizer

from pytarvel import _core
from pytarvel.nn import Linear, ReLu
from pytarvel.nn.loss import MeanSquaredError
from pytarvel.optim.sgd import SGD
from pytarvel.tensor.tensor import QTensor

MiB = 1 << 20


def _stats():
    return _core.tarvel._large_block_stats()


def _mlp(width, depth):
    layers = [(Linear(width, width), ReLu()) for _ in range(depth)]
    params = [p for linear, _ in layers for p in linear.parameters()]
    return layers, SGD(params, lr=1e-3)


def _step(layers, opt, x, y):
    opt.zero_grad()
    h = x
    for linear, relu in layers:
        h = relu(linear(h))
    MeanSquaredError()(y, h).backward()
    opt._step()


def _batch(rows, width):
    rng = np.random.default_rng(0)
    return QTensor(rng.normal(size=(rows, width))), QTensor(rng.normal(size=(rows, width)))


def test_a_training_loop_asks_the_kernel_for_nothing_after_its_first_steps():
    layers, opt = _mlp(512, 6)   # 2 MiB activations and weights: more large results alive than any fixed count
    x, y = _batch(512, 512)
    for _ in range(3):
        _step(layers, opt, x, y)
    fresh = _stats()["fresh_blocks"]
    for _ in range(5):
        _step(layers, opt, x, y)
    assert _stats()["fresh_blocks"] == fresh


_SHRINKING_WORK = r"""
import sys
sys.path[:0] = [sys.argv[1], sys.argv[1] + "/tests/core", sys.argv[1] + "/tests"]
from test_large_blocks import MiB, _batch, _mlp, _stats, _step
layers, opt = _mlp(1024, 4)
big, small = _batch(2048, 1024), _batch(128, 1024)
for _ in range(4):
    _step(layers, opt, *small)
held_small = _stats()["cached_bytes"]
for _ in range(3):
    _step(layers, opt, *big)
assert _stats()["cached_bytes"] > held_small + 64 * MiB   # the graph of a batch of 2048 waits for a next step
cached = []
for _ in range(6):
    _step(layers, opt, *small)
    cached.append(_stats()["cached_bytes"])
# The large steps' blocks wait out the horizon, counted in requests for large blocks (64 at the least): a small
# step of this MLP makes about 20, its gradients taking over the backward's results instead of zeros, and rests
# of blocks cut for the small steps may stay (some 45 MiB here).
assert cached[4] <= held_small + 48 * MiB, (held_small // MiB, [c // MiB for c in cached])
print("ok")
"""


def test_memory_of_work_that_shrinks_goes_back_within_a_few_steps(children):
    # In a fresh process: the cache's horizon follows the waits of the work it saw, and a test worker's
    # earlier tests are other work.
    done = children.run([sys.executable, "-c", _SHRINKING_WORK, ROOT], capture_output=True, timeout=120, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "ok"


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_memory_of_a_deleted_model_goes_back_while_the_program_idles():
    layers, opt = _mlp(1024, 4)
    x, y = _batch(512, 1024)
    for _ in range(3):
        _step(layers, opt, x, y)
    del layers, opt, x, y
    assert _stats()["cached_bytes"] > 32 * MiB
    deadline = time.monotonic() + 15
    while _stats()["cached_bytes"] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _stats()["cached_bytes"] == 0


def test_release_cached_memory_gives_every_cached_block_back_at_once():
    kept = [QTensor(np.ones(1 << 20)) for _ in range(8)]   # 8 MiB each
    del kept
    cached = _stats()["cached_bytes"]
    before = _resident_bytes()
    assert _core.tarvel.release_cached_memory() == cached >= 64 * MiB
    assert _stats()["cached_bytes"] == 0
    assert before - _resident_bytes() >= 60 * MiB
    assert _core.tarvel.release_cached_memory() == 0


def test_a_weights_gradient_is_added_at_once_not_held_through_the_pass():
    width, depth = 512, 6
    linears = [Linear(width, width) for _ in range(depth)]
    x = QTensor(np.random.default_rng(1).normal(size=(width, width)))
    h = x
    for linear in linears:
        h = linear(h)
    live = []

    def watched(node):
        df = node.df
        node.df = lambda g: (live.append(_stats()["live_bytes"]), df(g))[1]

    stack, seen = [h], set()
    while stack:
        t = stack.pop()
        for node in t.nodes:
            if id(node) not in seen:
                seen.add(id(node))
                watched(node)
                stack.append(node.tensor)
    start = _stats()["live_bytes"]
    h.backward()
    block = width * width * 8
    # The intermediates' gradients (made when the pass starts) and a contribution or two in flight; holding each
    # weight's contribution until its turn would add one block per layer.
    assert max(live) - start <= (depth + 3) * block, (max(live) - start) / block


def _plain_sgd(p0, grads, nesterov):
    p = QTensor(p0.copy(), requires_grad=True)
    opt = SGD([p], lr=0.1, momentum=0, nesterov=nesterov)
    for g in grads:
        p.grad = QTensor(g)
        opt._step()
    np.testing.assert_array_equal(opt.ms[0].to_numpy(), np.zeros(p0.shape))
    return p.to_numpy()


def test_plain_sgd_steps_are_those_of_the_gradient_and_keep_no_velocity():
    rng = np.random.default_rng(2)
    p0 = rng.normal(size=(300, 400))
    grads = [rng.normal(size=p0.shape) for _ in range(3)]
    plain = _plain_sgd(p0, grads, nesterov=False)
    np.testing.assert_allclose(plain, p0 - 0.1 * sum(grads), rtol=0, atol=1e-14)  # up to fused multiply-adds
    np.testing.assert_array_equal(_plain_sgd(p0, grads, nesterov=True), plain)
    grads[1][0, 0] = np.inf   # one overflowing gradient spoils no step after it
    after = _plain_sgd(p0, grads, nesterov=False)
    assert after[0, 0] == -np.inf and np.isnan(after).sum() == 0


_OUT_OF_ROOM = r"""
import sys
sys.path[:0] = [sys.argv[1], sys.argv[1] + "/tests"]
import numpy as np
from _heap import address_space_limit
from pytarvel._core import Tensor, tarvel

kept = [Tensor.zeros([1 << 20]) for _ in range(30)]   # 30 blocks of 8 MiB, then freed into the cache
del kept
assert tarvel._large_block_stats()["cached_bytes"] >= 240 << 20
with address_space_limit(room=64 << 20):
    big = Tensor.ones([25 << 20])   # 200 MiB: fits only once the cache has given its blocks back
    assert np.array(Tensor.sum(big))[0] == 25 << 20
    del big
    try:
        Tensor.ones([1 << 30])
        sys.exit("8 GiB under a limit of 64 MiB more")
    except MemoryError:
        pass
    small = Tensor.ones([1 << 17])
    medium = []
    try:   # medium blocks until the address space is used up: then MemoryError, and the process goes on
        while len(medium) < 100000:
            medium.append(Tensor.ones([12800 + 512 * (len(medium) % 3)]))
        sys.exit("no MemoryError")
    except MemoryError:
        pass
    assert len(medium) > 100 and all(np.array(t)[-1] == 1.0 for t in medium[::97])
    del medium
    assert np.array(Tensor.sum(Tensor.ones([1 << 16])))[0] == 1 << 16
print("ok")
"""


def test_a_full_address_space_takes_the_cached_blocks_back_first(children):
    done = children.run([sys.executable, "-c", _OUT_OF_ROOM, ROOT], capture_output=True, timeout=60, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "ok"


_LOOP_FAULTS = r"""
import resource, sys
sys.path[:0] = [sys.argv[1]]
import numpy as np
from pytarvel.tensor.tensor import QTensor
a, b = QTensor(np.ones((100, 1000))), QTensor(np.ones(1000))   # an 800 KB result, b broadcast over its rows
for _ in range(100):
    a + b
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for _ in range(200):
    a + b
print(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
"""


@pytest.mark.parametrize("heap", [
    "",                                                                   # as the process finds it
    "glibc.malloc.mmap_threshold=65536",                                  # every such block a fresh mapping
    "glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=0",  # from the heap, its top cut at a free
])
def test_a_loop_of_medium_results_faults_no_pages_in_whatever_the_c_library_does(children, heap):
    # Each result is 196 pages. Whether the C library gives a freed block's pages back at once turns on what the
    # process did before; the settings of its child make it do so, as it did in some processes: a result whose
    # pages went back at each free cost all of them again at the next call (160-390 a call before).
    done = children.run([sys.executable, "-c", _LOOP_FAULTS, ROOT], capture_output=True, timeout=120, text=True,
                        env={**os.environ, "GLIBC_TUNABLES": heap})
    assert done.returncode == 0, done.stderr[-2000:]
    assert int(done.stdout) <= 200, int(done.stdout)   # at most one a call


_FORKED_CHILD = r"""
import os, sys
sys.path[:0] = [sys.argv[1]]
import numpy as np
from pytarvel._core import Tensor, tarvel

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

start = resident()
kept = [Tensor.ones([1 << 20]) for _ in range(24)]   # 24 blocks of 8 MiB, written, then freed into the cache
del kept
assert tarvel._large_block_stats()["cached_bytes"] >= 192 << 20
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(write)
    os.read(read, 1)   # the parent has given its cache back
    cached = tarvel._large_block_stats()["cached_bytes"]
    grown = resident() - start
    small = Tensor.ones([1 << 12])   # small work goes on
    os._exit(0 if cached == 0 and grown < 48 << 20 else 1)
os.close(read)
tarvel.release_cached_memory()
os.write(write, b"x")
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""


def test_a_forked_child_keeps_none_of_the_cache_its_parent_gave_back(children):
    done = children.run([sys.executable, "-c", _FORKED_CHILD, ROOT], capture_output=True, timeout=60, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "0"


_NO_ROOM_FOR_THE_TRIMMER = r"""
import os, sys, threading, time
sys.path[:0] = [sys.argv[1], sys.argv[1] + "/tests"]
from _children import fork_status
from _heap import address_space_limit
from pytarvel._core import Tensor, tarvel
stats = tarvel._large_block_stats

def child():
    gate = threading.Event()
    with address_space_limit(room=4 << 20):   # no room for a thread's stack
        # The stacks of the parent's threads wait for reuse in the child: threads of its own take them all.
        held = []
        while True:
            thread = threading.Thread(target=gate.wait)
            try:
                thread.start()
            except RuntimeError:
                break
            held.append(thread)
        t = Tensor.ones([1 << 18])
        del t   # cached: the trimmer cannot start
        time.sleep(2.5)
        if stats()["cached_bytes"] != 2 << 20:
            return 3
    gate.set()
    kept = Tensor.ones([1 << 15])   # a call into the cache, no block given back: the trimmer starts now
    deadline = time.monotonic() + 15
    while stats()["cached_bytes"] and time.monotonic() < deadline:
        time.sleep(0.05)
    return 4 if stats()["cached_bytes"] else 0

# The trimming thread runs from the start: a forked child has none until its first call into the cache.
pid = os.fork()
if pid == 0:
    code = 1   # an exception
    try:
        code = child()
    finally:
        os._exit(code)
print(fork_status(pid, 40))
"""


def test_a_trimmer_that_could_not_start_starts_at_the_next_call(children):
    done = children.run([sys.executable, "-c", _NO_ROOM_FOR_THE_TRIMMER, ROOT], capture_output=True, timeout=60,
                        text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    skip_hung_forks_under_the_sanitizer(int(done.stdout.strip() == "None"))
    assert done.stdout.strip() == "0"
