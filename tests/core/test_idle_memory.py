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
