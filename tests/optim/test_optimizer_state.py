"""What the optimisers keep between steps: the moments their method needs, while the scratch states are left the
zeros they start as (never read, never written, so fresh ones hold no memory); plain SGD steps are the same with
or without Nesterov, infinite gradients included; and the states they are documented to keep are all that a run
resumed through a parameter file needs."""
import io
import itertools
import json
import sys

import numpy as np
import pytest

from _children import ROOT

from pytarvel import _core
from pytarvel.optim import SGD, Adam, Adamax, Adadelta, Adagrad, RMSProp
from pytarvel.tensor import QTensor
from pytarvel.utils.storage import load_parameters, save_parameters

tarvel = _core.tarvel


def bits(a):
    """The exact bits of the values, so that signed zeros and NaN compare as themselves."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def gradients(n, steps, seed=0):
    rng = np.random.default_rng(seed)
    out = []
    for k in range(steps):
        g = rng.normal(size=n) * 10.0 ** rng.integers(-8, 4, size=n)
        g[::7], g[3::11] = 0.0, -0.0
        if k == 1:
            g[1], g[2], g[4] = np.inf, -np.inf, np.nan
        out.append(g)
    return out


# every optimiser with the option values that choose its branches
CONFIGS = (
    [("SGD", SGD, dict(lr=0.05, momentum=m, nesterov=n)) for m, n in itertools.product([0, 0.9], [False, True])]
    + [("Adam", Adam, dict(lr=0.01, beta1=b1, beta2=b2, epsilon=e, amsgrad=a))
       for b1, b2, e, a in itertools.product([0.9, 0.0], [0.999, 0.0], [1e-8, 0.0], [False, True])]
    + [("Adamax", Adamax, dict(lr=0.02, beta1=b1, epsilon=e)) for b1, e in itertools.product([0.9, 0.0], [1e-8, 0.0])]
    + [("Adadelta", Adadelta, dict(lr=0.5, beta=b, epsilon=e)) for b, e in itertools.product([0.99, 1.0], [1e-8, 0.0])]
    + [("Adagrad", Adagrad, dict(lr=0.1, epsilon=e)) for e in (1e-8, 0.0)]
    + [("RMSProp", RMSProp, dict(lr=0.01, beta=b, epsilon=e)) for b, e in itertools.product([0.99, 0.0], [1e-8, 0.0])]
)
CONFIG_IDS = ["%s-%s" % (name, "-".join("%s=%s" % kv for kv in sorted(kw.items()))) for name, _, kw in CONFIGS]


def trajectory(cls, kw, p0, grads):
    p = QTensor(p0.copy())
    opt = cls([p], **kw)
    for g in grads:
        p.grad = QTensor(g)
        opt.step()
    return p.to_numpy()


@pytest.mark.parametrize("name, cls, kw", CONFIGS, ids=CONFIG_IDS)
def test_each_element_steps_alike_whatever_the_tensor_size_and_thread_count(name, cls, kw):
    # The split across threads and the vector loops' edges must not change a bit of any element's path.
    small, large = 13, 200_003
    rng = np.random.default_rng(1)
    p0 = rng.normal(size=large)
    grads = gradients(large, 4)
    alone = trajectory(cls, kw, p0[:small], [g[:small] for g in grads])
    together = trajectory(cls, kw, p0, grads)
    threads = tarvel.get_num_threads()
    tarvel.set_num_threads(1)
    try:
        one_thread = trajectory(cls, kw, p0, grads)
    finally:
        tarvel.set_num_threads(threads)
    np.testing.assert_array_equal(bits(together[:small]), bits(alone))
    np.testing.assert_array_equal(bits(together), bits(one_thread))


@pytest.mark.parametrize("amsgrad", [False, True])
def test_adam_neither_reads_nor_writes_its_corrected_moments(amsgrad):
    n = 1000
    p0 = np.random.default_rng(2).normal(size=n)
    grads = gradients(n, 4)
    runs = []
    for junk in (None, np.nan):
        p = QTensor(p0.copy())
        opt = Adam([p], lr=0.05, amsgrad=amsgrad)
        scratch = [opt.mCap[0], opt.vCap[0], opt.mvCap[0]]
        if junk is not None:
            for s in scratch:
                s.data.fill_(junk)
        versions = [s.data._version for s in scratch]
        for g in grads:
            p.grad = QTensor(g)
            opt.step()
        for s in scratch:
            np.testing.assert_array_equal(s.to_numpy(), np.full(n, 0.0 if junk is None else junk))
        assert [s.data._version for s in scratch] == versions
        kept = [opt.ms[0], opt.vs[0]] + ([opt.max_vCap[0]] if amsgrad else [])
        runs.append([p.to_numpy()] + [s.to_numpy() for s in kept])
    for fresh, dirty in zip(*runs):
        np.testing.assert_array_equal(bits(fresh), bits(dirty))
    assert np.count_nonzero(runs[0][1]) > n // 2 and np.count_nonzero(runs[0][2]) > n // 2  # the moments are kept


@pytest.mark.parametrize("nesterov", [False, True])
def test_plain_sgd_takes_infinite_gradients_to_infinite_steps(nesterov):
    # lr * g is exact here, so the plain step p - lr * g is known to the bit.
    p0 = np.array([1.0, 2.0, -3.0, 4.0, 0.0, -0.0, 5.0])
    g = np.array([np.inf, -np.inf, np.nan, 0.5, -0.0, 0.0, -2.0])
    p = QTensor(p0.copy())
    opt = SGD([p], lr=0.25, momentum=0, nesterov=nesterov)
    p.grad = QTensor(g)
    opt.step()
    np.testing.assert_array_equal(bits(p.to_numpy()), bits(p0 - 0.25 * (0.0 + g)))
    assert p.to_numpy()[0] == -np.inf and p.to_numpy()[1] == np.inf
    np.testing.assert_array_equal(opt.ms[0].to_numpy(), np.zeros(7))


@pytest.mark.parametrize("nesterov", [False, True])
def test_momentum_switched_on_after_plain_steps_starts_from_zero_velocity(nesterov):
    p0, g1, g2 = np.array([1.0, -2.0]), np.array([0.5, 0.25]), np.array([-1.0, 2.0])
    p = QTensor(p0.copy())
    opt = SGD([p], lr=0.5, momentum=0, nesterov=nesterov)
    p.grad = QTensor(g1)
    opt.step()
    opt.momentum = 0.5
    p.grad = QTensor(g2)
    opt.step()
    m = 0.5 * 0.0 + g2   # the velocity starts at zero, not at the last plain gradient g1
    step = g2 + 0.5 * m if nesterov else m
    np.testing.assert_array_equal(p.to_numpy(), p0 - 0.5 * g1 - 0.5 * step)
    np.testing.assert_array_equal(opt.ms[0].to_numpy(), m)



# what the README and the base class's docstring list as each optimiser's state ("t" the step count)
DOCUMENTED_STATE = {"SGD": ("ms",), "Adam": ("t", "ms", "vs"), "Adamax": ("t", "ms", "vs"), "Adadelta": ("E", "A"),
                    "Adagrad": ("G",), "RMSProp": ("E",)}


@pytest.mark.parametrize("name, cls, kw", CONFIGS, ids=CONFIG_IDS)
def test_the_documented_state_saved_and_loaded_resumes_a_run_bit_for_bit(name, cls, kw):
    # A state the list leaves out would start again from zeros in the new optimiser and change the path.
    p0, grads = np.random.default_rng(2).normal(size=17), gradients(17, 6)
    straight = trajectory(cls, kw, p0, grads)

    p = QTensor(p0.copy())
    first = cls([p], **kw)
    for g in grads[:3]:
        p.grad = QTensor(g)
        first.step()
    names = DOCUMENTED_STATE[name] + (("max_vCap",) if kw.get("amsgrad") else ())
    saved = {"p": p, "t": QTensor([float(getattr(first, "t", 0))])}
    saved.update({"%s.0" % n: getattr(first, n)[0] for n in names if n != "t"})
    buffer = io.BytesIO()
    save_parameters(saved, buffer)
    buffer.seek(0)
    loaded = load_parameters(buffer)

    q = loaded["p"]
    resumed = cls([q], **kw)
    for n in names:
        setattr(resumed, n, int(loaded["t"].to_numpy()[0]) if n == "t" else [loaded["%s.0" % n]])
    for g in grads[3:]:
        q.grad = QTensor(g)
        resumed.step()
    np.testing.assert_array_equal(bits(q.to_numpy()), bits(straight))


_RESIDENT = r"""
import json, os, sys
sys.path[:0] = [sys.argv[1]]
import numpy as np
from pytarvel import _core
from pytarvel.optim import SGD, Adam, Adamax, Adadelta, Adagrad, RMSProp
from pytarvel.tensor import QTensor

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

MAKE = {"SGD": lambda ps: SGD(ps), "SGD momentum": lambda ps: SGD(ps, momentum=0.9),
        "SGD Nesterov, momentum 0": lambda ps: SGD(ps, nesterov=True),
        "SGD Nesterov": lambda ps: SGD(ps, momentum=0.9, nesterov=True),
        "Adam": lambda ps: Adam(ps), "AMSGrad": lambda ps: Adam(ps, amsgrad=True), "Adamax": lambda ps: Adamax(ps),
        "Adadelta": lambda ps: Adadelta(ps), "Adagrad": lambda ps: Adagrad(ps), "RMSProp": lambda ps: RMSProp(ps)}
values = np.random.default_rng(0).normal(size=(1024, 1024))
kept, out = [], {}   # nothing is freed, so every state is a block fresh from the kernel
for name, make in MAKE.items():
    p = QTensor(values)
    p.grad = QTensor(values)
    before, fresh = resident(), _core.tarvel._large_block_stats()["fresh_blocks"]
    opt = make([p])
    for _ in range(3):
        opt.step()
    out[name] = [(resident() - before) / values.nbytes, _core.tarvel._large_block_stats()["fresh_blocks"] - fresh]
    kept.append((p, opt))
print(json.dumps(out))
"""

# (optimiser, the states its method keeps, the states it is given; plain SGD steps are given none)
WRITTEN = {"SGD": (0, 0), "SGD momentum": (1, 1), "SGD Nesterov, momentum 0": (0, 0), "SGD Nesterov": (1, 1),
           "Adam": (2, 5), "AMSGrad": (3, 6), "Adamax": (2, 2), "Adadelta": (2, 2), "Adagrad": (1, 1),
           "RMSProp": (1, 1)}


def test_only_the_kept_states_take_memory(children):
    done = children.run([sys.executable, "-c", _RESIDENT, ROOT], capture_output=True, timeout=120, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    measured = json.loads(done.stdout.strip().splitlines()[-1])
    for name, (kept, given) in WRITTEN.items():
        blocks, fresh = measured[name]
        assert fresh == given, (name, fresh)       # every state is a fresh block of zeros ...
        assert abs(blocks - kept) < 0.4, (name, blocks)   # ... and only those the step writes are made resident
