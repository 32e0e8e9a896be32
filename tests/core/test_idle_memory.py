"""Memory of a loop of fast steps goes back within seconds of the loop's end, in every fresh process, whatever
pause its set-up made before the first step."""
import pytest

from _children import SANITIZED

# An embedding table given by load_state_dict, a Linear head, cross-entropy and Adam: some 600 MiB at the loop's
# end. A pause of about a second between loading the weights and the first step lets the cache give the copied
# weights back for waiting, and the first step then makes blocks of that size afresh.
_FAST_LOOP = r"""
import gc, sys, time
sys.path[:0] = [sys.argv[1]]
pause = float(sys.argv[2])
import numpy as np
from pytarvel import _core
from pytarvel.nn import CrossEntropyLoss, Linear, Module
from pytarvel.nn.embedding import Embedding
from pytarvel.optim.adam import Adam
from pytarvel.tensor.tensor import QTensor

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

class Net(Module):
    def __init__(self):
        super().__init__()
        self.emb = Embedding(50000, 256)
        self.head = Linear(256, 10)

    def forward(self, x):
        return self.head(self.emb(x))

start = resident()
rng = np.random.default_rng(0)
net = Net()
net.load_state_dict({"emb.weights": QTensor(rng.normal(size=(50000, 256))),
                     "head.weights": QTensor(rng.normal(size=(256, 10))), "head.bias": QTensor(np.zeros(10))})
time.sleep(pause)
opt = Adam(net.parameters(), lr=1e-3)
loss_f = CrossEntropyLoss()
x, y = QTensor(rng.integers(0, 50000, size=512).astype(float)), rng.integers(0, 10, size=512)
for _ in range(6):
    opt.zero_grad()
    loss = loss_f(y, net(x))
    loss.backward()
    opt._step()
peak = resident()
limit = _core.tarvel._large_block_stats()["idle_limit"]
del net, opt, loss_f, x, y, loss
gc.collect()   # the cache's timing is under test, not when Python finds cycles
ended = time.monotonic()
while resident() > start + (48 << 20) and time.monotonic() - ended < 4.5:
    time.sleep(0.05)
took = time.monotonic() - ended
assert peak > start + (400 << 20), (start >> 20, peak >> 20)
# Within 3 s, and a margin for a busy machine's scheduling of the cache's trimming thread.
assert took < 4.5, f"{resident() - start >> 20} MiB still resident {took:.1f} s after the loop (idle limit {limit:.1f} s)"
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed heap blocks (numpy's arrays) in its "
                                      "quarantine: resident memory does not fall")
@pytest.mark.parametrize("pause", [0.0, 1.3, 1.8])
def test_memory_of_a_loop_of_fast_steps_goes_back_within_seconds_in_every_fresh_process(children, pause):
    results = children.exits(_FAST_LOOP, str(pause), runs=3, at_once=3)
    assert all(status == 0 for status, _ in results), results


# Steps a little slower than the shortest idle limit: their blocks go back between steps at first, and the cache
# learns from the blocks made afresh each step to keep them.
_SLOW_LOOP = r"""
import sys, time
sys.path[:0] = [sys.argv[1]]
from pytarvel._core import Tensor, tarvel
fresh = []
for _ in range(8):
    a = Tensor.ones([1 << 20])   # 8 MiB, made and dropped every step
    b = a + a
    del a, b
    fresh.append(tarvel._large_block_stats()["fresh_blocks"])
    time.sleep(1.5)
assert fresh[-1] == fresh[3], fresh
"""


def test_a_loop_of_steps_slower_than_the_idle_limit_keeps_its_blocks_after_a_few_steps(children):
    results = children.exits(_SLOW_LOOP, runs=2, at_once=2)
    assert all(status == 0 for status, _ in results), results


# A recurrence written by hand: every step's results are small tensors, which live in the C library's heap (the
# core's cache serves 64 KiB and more). A graph of 5 x 1000 steps frees some 90 MiB there, which the heap keeps
# resident (only its top goes back by itself) unless it is given back.
_SMALL_TENSOR_LOOP = r"""
import gc, resource, sys, time
sys.path[:0] = [sys.argv[1]]
how = sys.argv[2]
import numpy as np
from pytarvel import _core
from pytarvel.tensor import QTensor, tensor as T

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

rng = np.random.default_rng(0)
x = QTensor(rng.normal(size=(1000, 16, 32)))
start = resident()
W = QTensor(rng.normal(size=(64, 64)) * 0.1, requires_grad=True)
U = QTensor(rng.normal(size=(32, 64)) * 0.1, requires_grad=True)

def step():
    h = QTensor(np.zeros((16, 64)))
    for t in range(1000):
        h = T.tanh(T.matmul(h, W) + T.matmul(x[t], U))
    T.sums(h).backward()

for _ in range(5):
    step()
peak = resident()
assert peak > start + (48 << 20), (start >> 20, peak >> 20)
if how == "busy":
    # A loop that goes on keeps its heap: none of it is given back under it to be faulted in again (once would
    # be some 15,000 faults).
    before, began = faults(), time.monotonic()
    while time.monotonic() - began < 3:
        step()
    assert faults() - before < 4000, faults() - before
    sys.exit()
del W, U
gc.collect()   # the heap's timing is under test, not when Python finds cycles
ended = time.monotonic()
if how == "release":
    assert _core.tarvel.release_cached_memory() == 0   # no cached block: the heap's memory is not counted
    assert resident() <= start + (20 << 20), f"{resident() - start >> 20} MiB still resident after the release"
    sys.exit()
while resident() > start + (20 << 20) and time.monotonic() - ended < 6:
    time.sleep(0.05)
took = time.monotonic() - ended
# Within 3 s (a second of quiet and a tick), and a margin for a busy machine's scheduling of the trimming thread.
assert took < 6, f"{resident() - start >> 20} MiB still resident {took:.1f} s after the loop"
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator serves small tensors and keeps them in its "
                                      "quarantine: the C library's heap is not theirs")
@pytest.mark.parametrize("how", ["wait", "release"])
def test_small_tensors_memory_goes_back_once_the_loop_stops_or_at_a_release(children, how):
    results = children.exits(_SMALL_TENSOR_LOOP, how, runs=3, at_once=3)
    assert all(status == 0 for status, _ in results), results


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator serves small tensors: the C library's heap is not "
                                      "theirs")
def test_a_loop_of_small_tensors_that_goes_on_keeps_its_heap(children):
    results = children.exits(_SMALL_TENSOR_LOOP, "busy", runs=2, at_once=2)
    assert all(status == 0 for status, _ in results), results
