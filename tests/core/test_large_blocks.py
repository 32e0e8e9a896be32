"""Memory of large tensors: blocks a training loop uses again are kept, those no step asks for go back, a weight's
gradient is not held through the rest of a pass, forks and a full address space find the cache in order."""
import sys
import time

import numpy as np

from _children import ROOT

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


def test_memory_of_work_that_shrinks_goes_back_within_a_few_steps():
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
    # The large steps' blocks wait out the horizon, counted in requests for large blocks (64 at the least): a
    # small step of this MLP makes about 20, its gradients taking over the backward's results instead of zeros,
    # and the rests of blocks cut for the small steps may stay (up to some 45 MiB here).
    assert cached[4] <= held_small + 48 * MiB, (held_small // MiB, [c // MiB for c in cached])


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
print("ok")
"""


def test_a_full_address_space_takes_the_cached_blocks_back_first(children):
    done = children.run([sys.executable, "-c", _OUT_OF_ROOM, ROOT], capture_output=True, timeout=60, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "ok"
