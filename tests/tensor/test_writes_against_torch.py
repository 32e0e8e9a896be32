"""Random programs of writes, uses and writes under NO_GRAD, run here in place and in torch out of place (each
write makes a new tensor, so autograd follows every version): each gives torch's gradients or a clear refusal.
Then parameters clamped under NO_GRAD after each step, against torch's in-place writes under no_grad."""
import numpy as np
import pytest
import torch

from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor

MASK = np.array([[True, False, True, False], [False, False, True, False], [False, True, False, False]])


class Ours:
    @staticmethod
    def tensor(a, grad=False):
        return QTensor(np.array(a, dtype=float), requires_grad=grad)

    @staticmethod
    def no_grad(on):
        QTensor.NO_GRAD = on

    @staticmethod
    def key(kind):
        if kind == "mask":
            return QTensor(MASK.astype(float)) > 0.5
        if kind == "index tensor":
            return QTensor(np.array([0.0, 2.0]))
        return {"row": 1, "last row": 2, "slice": slice(0, 2)}.get(kind)

    @staticmethod
    def write(t, kind, key, value):
        if kind == "set_select":
            T.set_select(t, ["1"], value)
        else:
            t[key] = value
        return t

    sums, sin, reshape = staticmethod(T.sums), staticmethod(T.sin), staticmethod(T.reshape)

    @staticmethod
    def part(t, key):
        return t[key]

    @staticmethod
    def clip(t, lo, hi):
        return T.clip(t, lo, hi)

    @staticmethod
    def grad(t):
        return t.grad.to_numpy()


class Torch:
    @staticmethod
    def tensor(a, grad=False):
        return torch.tensor(np.array(a, dtype=float), dtype=torch.float64, requires_grad=grad)

    @staticmethod
    def no_grad(on):
        torch.set_grad_enabled(not on)

    @staticmethod
    def key(kind):
        if kind == "mask":
            return torch.from_numpy(MASK)
        if kind == "index tensor":
            return torch.tensor([0, 2])
        return {"row": 1, "last row": 2, "slice": slice(0, 2)}.get(kind)

    @staticmethod
    def write(t, kind, key, value):
        new = t.clone()
        new[1 if kind == "set_select" else key] = value
        if torch.is_grad_enabled():
            return new
        with torch.enable_grad():
            return t + (new - t).detach()  # under no_grad the values change, the graph stays

    sums, sin = staticmethod(torch.sum), staticmethod(torch.sin)

    @staticmethod
    def part(t, key):
        return t[key].clone()  # a copy, as here: not a view that later writes change

    @staticmethod
    def reshape(t, shape):
        return t.reshape(shape).clone()  # a copy, as here

    @staticmethod
    def clip(t, lo, hi):
        return torch.clamp(t, lo, hi)

    @staticmethod
    def grad(t):
        return np.zeros(tuple(t.shape)) if t.grad is None else t.grad.numpy()


class TorchInPlace(Torch):
    """torch's own writes in place: where it refuses a program, a refusal here is no fault."""

    @staticmethod
    def write(t, kind, key, value):
        t[1 if kind == "set_select" else key] = value
        return t


# the value's shape for each kind of key into a [3, 4] tensor
VALUE_ROWS = {"row": None, "last row": None, "set_select": None, "mask": None, "slice": 2, "index tensor": 2}

MAKERS = [
    lambda B, x, c: x * c,
    lambda B, x, c: x + c,
    lambda B, x, c: c - x,
    lambda B, x, c: -x,
    lambda B, x, c: B.sin(x),
    lambda B, x, c: x * x,
    lambda B, x, c: B.reshape(B.reshape(x, [12]), [3, 4]),
    lambda B, x, c: x * c[0:1],  # the smaller operand of a broadcast
]
USES = [
    lambda B, x, c: x * c,
    lambda B, x, c: B.sin(x),
    lambda B, x, c: x * x,
    lambda B, x, c: B.reshape(x, [12]) * 2.0,
    lambda B, x, c: B.part(x, 1) * c[0],
    lambda B, x, c: x - c,
]


def program(seed):
    """The steps of one program, drawn from `seed`: the same steps for both libraries."""
    rng = np.random.default_rng(seed)
    steps = []
    count = 1  # tensors made so far: 0 is the leaf `b`
    for i in range(rng.integers(3, 9)):
        what = "make" if i == 0 else rng.choice(["make", "make", "write", "write", "write", "use"])
        src = int(rng.integers(0, count))
        if what == "make":
            steps.append(("make", src, int(rng.integers(len(MAKERS))), rng.uniform(-1, 1, (3, 4))))
            count += 1
        elif what == "use":
            steps.append(("use", src, int(rng.integers(len(USES))), rng.uniform(-1, 1, (3, 4))))
        else:
            kind = str(rng.choice(list(VALUE_ROWS)))
            value = str(rng.choice(["constant", "from a leaf", "from the tensor", "clamped"]))
            # the leaf is written mostly as a parameter is, under NO_GRAD
            dst = 0 if rng.random() < 0.2 else int(rng.integers(1, count))
            no_grad = bool(rng.random() < (0.8 if dst == 0 else 0.3))
            steps.append(("write", dst, kind, value, no_grad, src))
    return steps


def run(B, steps):
    """The leaves' gradients, or the exception the program raised (at a write or in the backward pass)."""
    b = B.tensor(np.linspace(-1.3, 1.7, 12).reshape(3, 4), True)
    v = B.tensor(np.cos(np.arange(8.0)).reshape(2, 4), True)
    tensors, outs = [b], []
    try:
        for step in steps:
            if step[0] == "make":
                _, src, k, c = step
                tensors.append(MAKERS[k](B, tensors[src], B.tensor(c)))
            elif step[0] == "use":
                _, src, k, c = step
                outs.append(USES[k](B, tensors[src], B.tensor(c)))
            else:
                _, dst, kind, value, no_grad, other = step
                rows = VALUE_ROWS[kind]
                t = tensors[dst]
                B.no_grad(no_grad)
                try:
                    if value == "constant":
                        val = B.tensor(np.full([rows, 4] if rows else [4], 0.25))
                    elif value == "from a leaf":
                        val = v * 1.5 if rows else B.part(v, 1) * 1.5
                    elif value == "clamped":
                        # scaled, so that no later clip meets a value on its bound (where the two differ)
                        val = B.part(B.clip(t, -0.5, 0.5), slice(0, rows)) if rows else B.clip(B.part(t, 0), -0.5, 0.5)
                        val = val * 0.9
                    else:  # read from a tensor (perhaps the target itself) before the write
                        src = tensors[other]
                        val = B.part(src, slice(1, 3)) * 0.5 if rows else B.part(src, 0) * 0.5
                    tensors[dst] = B.write(t, kind, B.key(kind), val)
                finally:
                    B.no_grad(False)
        loss = None
        for k, o in enumerate(outs + tensors[1:]):
            term = B.sums(o * (1.0 + 0.25 * k))
            loss = term if loss is None else loss + term
        if loss is None or not loss.requires_grad:
            return None
        loss.backward()
    except RuntimeError as e:
        return e
    return [B.grad(b), B.grad(v)]


def _refused_leaf_write(steps):
    return any(s[0] == "write" and s[1] == 0 and not s[4] for s in steps)


def test_random_programs_give_torch_s_gradients_or_refuse():
    faults = []
    for seed in range(600):
        steps = program(seed)
        want = run(Torch, steps)
        assert not isinstance(want, Exception), want
        got = run(Ours, steps)
        if isinstance(got, Exception):
            if "a leaf that requires a gradient is not changed" in str(got) and _refused_leaf_write(steps):
                continue  # as torch refuses it in place
            if "changed in place" in str(got):
                # a use whose gradient reads values changed under NO_GRAD: torch refuses it too
                if not isinstance(run(TorchInPlace, steps), Exception):
                    faults.append("%d: refused: %s" % (seed, got))
            else:
                faults.append("%d: %s: %s" % (seed, type(got).__name__, got))
            continue
        if want is None or got is None:
            if (want is None) != (got is None):
                faults.append("%d: ours %s, torch %s" % (seed, got, want))
            continue
        for name, g, w in zip(["b", "v"], got, want):
            if not np.allclose(g, w, rtol=1e-12, atol=1e-12):
                faults.append("%d: %s.grad %s, torch %s" % (seed, name, g.tolist(), w.tolist()))
    assert not faults, "\n".join(faults[:20])


def _ours_clamped_fit(clamp, steps=6):
    from pytarvel.nn import Linear
    from pytarvel.optim import SGD
    layer = Linear(4, 2)
    start = [layer.weights.to_numpy(), layer.bias.to_numpy()]
    opt = SGD(layer.parameters(), lr=0.2)
    x, y = QTensor(np.linspace(-1.0, 1.0, 12).reshape(3, 4)), QTensor(np.linspace(0.5, -0.5, 6).reshape(3, 2))
    losses = []
    for _ in range(steps):
        opt.zero_grad()
        err = layer(x) - y
        loss = T.sums(err * err)
        loss.backward()
        opt.step()
        losses.append(loss.item())
        w = layer.weights
        QTensor.NO_GRAD = True
        try:
            if clamp == "mask":
                w[w > 0.1] = 0.1
            elif clamp == "whole tensor clipped":
                w[:] = T.clip(w, -0.2, 0.2)
            else:
                T.set_select(w, ["1"], QTensor([0.0]))
        finally:
            QTensor.NO_GRAD = False
    return start, losses


def _torch_clamped_fit(start, clamp, steps=6):
    w = torch.tensor(start[0], requires_grad=True)  # [in, out], as the layer keeps it
    b = torch.tensor(start[1], requires_grad=True)
    opt = torch.optim.SGD([w, b], lr=0.2)
    x = torch.linspace(-1.0, 1.0, 12, dtype=torch.float64).reshape(3, 4)
    y = torch.linspace(0.5, -0.5, 6, dtype=torch.float64).reshape(3, 2)
    losses = []
    for _ in range(steps):
        opt.zero_grad()
        err = x @ w + b - y
        loss = torch.sum(err * err)
        loss.backward()
        opt.step()
        losses.append(loss.item())
        with torch.no_grad():
            if clamp == "mask":
                w[w > 0.1] = 0.1
            elif clamp == "whole tensor clipped":
                w[:] = torch.clamp(w, -0.2, 0.2)
            else:
                w[1] = 0.0
    return losses


@pytest.mark.parametrize("clamp", ["mask", "whole tensor clipped", "set_select"])
def test_a_parameter_changed_under_no_grad_after_each_step_trains_on_as_in_torch(clamp):
    start, ours = _ours_clamped_fit(clamp)
    np.testing.assert_allclose(ours, _torch_clamped_fit(start, clamp), rtol=1e-10)


# a contribution that became one tensor's gradient buffer and is passed on unchanged (by +, - or a reshape) is
# never added into while another tensor still holds it: the written tensor and its earlier version each get
# their own contributions, whichever term of the loss comes first
MAKE_T = {"r + c": lambda r, c: r + c, "r - c": lambda r, c: r - c, "r - row": lambda r, c: r - c[0:1],
          "r * 2": lambda r, c: r * 2.0}
USE_OF_T = {"-t": lambda t, c: -t, "t - c": lambda t, c: t - c, "reshape": lambda t, c: t.reshape([12]),
            "t * 3": lambda t, c: t * 3.0}


def _written_sum(lib, make, use, key, written_first):
    if lib == "torch":
        r = torch.ones((3, 4), dtype=torch.float64, requires_grad=True)
        c = torch.zeros((3, 4), dtype=torch.float64)
        t = MAKE_T[make](r, c)
        u = USE_OF_T[use](t, c)
        t = t.clone()
        t[slice(0, 2) if key == "row" else torch.from_numpy(MASK)] = 0.0
        total = torch.sum(t) + torch.sum(u) if written_first else torch.sum(u) + torch.sum(t)
        total.backward()
        return r.grad.numpy()
    r = QTensor(np.ones((3, 4)), requires_grad=True)
    c = QTensor(np.zeros((3, 4)))
    t = MAKE_T[make](r, c)
    u = USE_OF_T[use](t, c)
    if key == "row":
        t[0:2] = QTensor(np.zeros((2, 4)))
    else:
        t[QTensor(MASK.astype(float)) > 0.5] = QTensor([0.0])
    total = T.sums(t) + T.sums(u) if written_first else T.sums(u) + T.sums(t)
    total.backward()
    return r.grad.to_numpy()


@pytest.mark.parametrize("make", list(MAKE_T))
@pytest.mark.parametrize("use", list(USE_OF_T))
def test_a_gradient_passed_on_unchanged_stays_the_contribution_it_was(make, use):
    for key in ("row", "mask"):
        for written_first in (True, False):
            np.testing.assert_array_equal(_written_sum("ours", make, use, key, written_first),
                                          _written_sum("torch", make, use, key, written_first),
                                          err_msg="%s write, written term %s" % (key, "first" if written_first
                                                                                  else "last"))


def test_writes_no_gradient_can_reach_keep_nothing():
    import gc
    import weakref

    plain = QTensor(np.zeros((4, 6)))
    leaf = QTensor(np.zeros((4, 6)), requires_grad=True)
    result = leaf * 2.0
    masks = []
    for i in range(50):
        mask = QTensor(np.arange(24.0).reshape(4, 6)) == float(i % 24)
        masks.append(weakref.ref(mask))
        plain[mask] = QTensor([1.0])
        plain[i % 4] = QTensor(np.ones(6))
        QTensor.NO_GRAD = True
        try:
            leaf[mask] = QTensor([float(i)])
            T.set_select(leaf, [str(i % 4)], QTensor(np.full(6, 0.5)))
            result[mask] = QTensor([3.0])  # a result keeps its graph as it was
        finally:
            QTensor.NO_GRAD = False
        del mask
    gc.collect()
    assert all(ref() is None for ref in masks)
    for t in (plain, leaf):
        assert t.nodes == [] and not set(vars(t)) & {"_versions", "_writes", "_refused_below"}
    assert len(result.nodes) == 1 and "_versions" not in vars(result)
    T.sums(result).backward()  # the graph as it was: the gradient reaches the whole leaf
    np.testing.assert_array_equal(leaf.grad.to_numpy(), np.full((4, 6), 2.0))
