"""Writes into a tensor of the graph, against the same program run out of place in torch: each use gets the
gradient of the tensor as it was when used, or the backward pass refuses with the "changed in place" error.
A gradient that differs from the out-of-place one, or any other error, is a fault."""
import itertools

import numpy as np
import pytest
import torch

from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor

MASK = np.array([[True, False, True, False], [False, False, True, True], [True, False, False, False]])


class Tarvel:
    """The program in place, as a user writes it here."""

    @staticmethod
    def leaf(a):
        return QTensor(a.copy(), requires_grad=True)

    @staticmethod
    def const(a):
        return QTensor(a.copy())

    @staticmethod
    def shape(t):
        return list(t.shape)

    sin = staticmethod(T.sin)
    sums = staticmethod(T.sums)
    reshape = staticmethod(T.reshape)

    @staticmethod
    def write(t, kind, v):
        if kind == "set_select row":
            T.set_select(t, ["1"], v)
        elif kind == "set_select all":
            T.set_select(t, [":"], v)
        elif kind == "slice":
            t[0:2] = v
        elif kind == "int":
            t[2] = v
        elif kind == "mask":
            t[QTensor(MASK.astype(float)) > 0.5] = v
        elif kind == "index tensor":
            t[QTensor(np.array([0.0, 2.0]))] = v
        elif kind == "two writes":
            t[0:2] = v
            T.set_select(t, ["1"], v[0] * 3.0)
        elif kind == "reshape_":
            t.reshape_([2, 6])
        elif kind == "transpose_":
            t.transpose_()
        elif kind == "values scaled":
            t.data.mult_(1.5)
        return t

    @staticmethod
    def grad(leaf):
        return leaf.grad.to_numpy()

    @staticmethod
    def backward(t, w):
        t.backward(QTensor(w))


class Torch:
    """The same program out of place: each write makes a new tensor, so autograd follows every version."""

    @staticmethod
    def leaf(a):
        return torch.tensor(a, dtype=torch.float64, requires_grad=True)

    @staticmethod
    def const(a):
        return torch.tensor(a, dtype=torch.float64)

    @staticmethod
    def shape(t):
        return list(t.shape)

    sin = staticmethod(torch.sin)
    sums = staticmethod(torch.sum)

    @staticmethod
    def reshape(t, shape):
        return t.reshape(shape)

    @staticmethod
    def write(t, kind, v):
        if kind == "reshape_":
            return t.reshape(2, 6)
        if kind == "transpose_":
            return t.t()
        if kind == "values scaled":
            return t + (0.5 * t).detach()
        t = t.clone()
        if kind == "set_select row":
            t[1] = v
        elif kind == "set_select all":
            t[:] = v
        elif kind == "slice":
            t[0:2] = v
        elif kind == "int":
            t[2] = v
        elif kind == "mask":
            t[torch.from_numpy(MASK)] = v
        elif kind == "index tensor":
            t[[0, 2]] = v
        elif kind == "two writes":
            t[0:2] = v
            t = t.clone()
            t[1] = v[0] * 3.0
        return t

    @staticmethod
    def grad(leaf):
        return np.zeros(tuple(leaf.shape)) if leaf.grad is None else leaf.grad.numpy()

    @staticmethod
    def backward(t, w):
        t.backward(torch.from_numpy(w))


# how the written tensor is made from the leaf `b`
TARGETS = {
    "leaf": (lambda B, b: b, [3, 4]),
    "scaled leaf": (lambda B, b: b * B.const(np.full((3, 4), 2.0)), [3, 4]),
    "reshaped leaf": (lambda B, b: B.reshape(b, [3, 4]), [12]),
    "no gradient": (lambda B, b: B.const(b_values([3, 4])), [3, 4]),
}

# the shape of the written value, or None for changes that write none
WRITES = {
    "set_select row": [4], "set_select all": [3, 4], "slice": [2, 4], "int": [4], "mask": [int(MASK.sum())],
    "index tensor": [2, 4], "two writes": [2, 4], "reshape_": None, "transpose_": None, "values scaled": None,
}


# uses of `t` as it is now, one program each (a use whose gradient reads `t` refuses the whole pass)
USES = {
    "times a constant": lambda B, t, c: c["same"] * t,
    "the larger operand of a broadcast": lambda B, t, c: t * c["row"],
    "the smaller operand of a broadcast": lambda B, t, c: c["batch"] * t,
    "squared": lambda B, t, c: t * t,
    "sin": lambda B, t, c: B.sin(t),
    "a row of it": lambda B, t, c: t[1] * c["row"],
    "reshaped": lambda B, t, c: B.reshape(t, [int(np.prod(B.shape(t)))]),
}


def b_values(shape):
    return np.linspace(-1.3, 1.7, int(np.prod(shape))).reshape(shape)


def _run(B, target, write, use, position, value_needs_grad):
    """Leaves' gradients of one program, or the exception its backward pass raised."""
    make, b_shape = TARGETS[target]
    b = B.leaf(b_values(b_shape))
    t = make(B, b)
    v_shape = WRITES[write]
    leaves = [b]
    v = None
    if v_shape is not None:
        values = np.cos(np.arange(np.prod(v_shape), dtype=float)).reshape(v_shape)
        v = B.leaf(values) if value_needs_grad else B.const(values)
        if value_needs_grad:
            leaves.append(v)
    rng = np.random.default_rng(7)
    weights = {}

    def consts(shape):
        key = tuple(shape)
        if key not in weights:
            weights[key] = {"same": rng.uniform(-1, 1, shape), "row": rng.uniform(-1, 1, shape[-1:]),
                            "batch": rng.uniform(-1, 1, [2] + shape)}
        return {k: B.const(w) for k, w in weights[key].items()}

    outs = []
    if position in ("before", "both"):
        outs.append(USES[use](B, t, consts(B.shape(t))))
    try:
        t = B.write(t, write, v)
    except RuntimeError as e:
        return REFUSED_AT_THE_WRITE if "a leaf that requires a gradient is not changed" in str(e) else e
    if position in ("after", "both"):
        outs.append(USES[use](B, t, consts(B.shape(t))))
    try:
        if position == "end":
            if not t.requires_grad:
                return None
            B.backward(t, np.linspace(0.5, 1.5, int(np.prod(B.shape(t)))).reshape(B.shape(t)))
        else:
            loss = None
            for k, o in enumerate(outs):
                term = B.sums(o * B.const(np.full(B.shape(o), 1.0 + 0.25 * k)))
                loss = term if loss is None else loss + term
            if not loss.requires_grad:
                return None
            loss.backward()
    except Exception as e:  # noqa: BLE001  (the caller judges the error)
        return e
    return [B.grad(leaf) for leaf in leaves]


POSITIONS = ["before", "after", "both", "end"]
REFUSED_AT_THE_WRITE = "refused at the write"


@pytest.mark.parametrize("target, write", list(itertools.product(TARGETS, WRITES)))
def test_writes_keep_each_use_s_gradient_or_refuse(target, write):
    faults = []
    for use, position, value_needs_grad in itertools.product(USES, POSITIONS, [True, False]):
        if (WRITES[write] is None and not value_needs_grad) or (position == "end" and use != "sin"):
            continue  # the use plays no part when the pass starts at the written tensor
        want = _run(Torch, target, write, use, position, value_needs_grad)
        assert not isinstance(want, Exception), want
        got = _run(Tarvel, target, write, use, position, value_needs_grad)
        case = "%s, used %s, value %s" % (use, position, "with gradient" if value_needs_grad else "constant")
        if got is REFUSED_AT_THE_WRITE:
            # a leaf that requires a gradient, changed while gradients are recorded
            if target != "leaf":
                faults.append("%s: refused at the write" % case)
            continue
        if isinstance(got, Exception):
            if not (isinstance(got, RuntimeError) and "changed in place" in str(got)):
                faults.append("%s: %s: %s" % (case, type(got).__name__, got))
            continue
        if want is None or got is None:
            if want is not got:
                faults.append("%s: gradient %s, out of place %s" % (case, got, want))
            continue
        for name, g, w in zip(["b", "value"], got, want):
            if g.shape != w.shape or not np.allclose(g, w, rtol=1e-12, atol=1e-12):
                faults.append("%s: %s.grad %s, out of place %s" % (case, name, g.tolist(), w.tolist()))
    assert not faults, "\n".join(faults)


def _write_after_broadcast_product():
    b = QTensor(np.arange(4.0), requires_grad=True)
    ub = T.reshape(b, [4])
    y = QTensor(np.full((3, 4), 2.0)) * ub
    T.set_select(ub, [":"], QTensor(np.full(4, 9.0)))
    T.sums(y).backward()
    return b.grad.to_numpy()


def _larger_operand_reshaped(op, reshape):
    def run():
        x = QTensor(np.ones((3, 4)), requires_grad=True) * 1.0
        y = op(x, QTensor(np.ones(4)))
        reshape(x)
        T.sums(y).backward()
    return run


def _reshape_tensor(x):
    x.reshape_([12])


def _reshape_core(x):
    x.data.reshape_([12])


# (case, run, text the RuntimeError names)
REFUSED = [
    ("larger operand of a product reshaped in place", _larger_operand_reshaped(T.mul, _reshape_tensor),
     "backward of reshape_ of a tensor"),
    ("larger operand of a product, its core reshaped", _larger_operand_reshaped(T.mul, _reshape_core),
     "backward of mul"),
    ("larger operand of a sum, its core reshaped", _larger_operand_reshaped(T.add, _reshape_core),
     "backward of add"),
]


def test_a_use_before_the_write_keeps_its_gradient():
    np.testing.assert_array_equal(_write_after_broadcast_product(), [6.0, 6.0, 6.0, 6.0])


@pytest.mark.parametrize("run, text", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_changes_that_leave_no_sound_gradient_are_named(run, text):
    with pytest.raises(RuntimeError, match=text + ".*changed in place"):
        run()


def test_written_tensors_go_with_their_last_reference_and_copy_without_their_writes():
    import copy
    import gc
    import pickle
    import weakref

    gc.disable()
    try:
        x = QTensor(np.ones((3, 4)), requires_grad=True) * 1.0
        y = x * 2.0
        x[0] = 5.0  # a value of its own gradient would hold `x` in its gradient's closure
        T.sums(y).backward()
        gone = weakref.ref(x)
        del x, y
        assert gone() is None  # no reference cycle between a tensor and the versions it keeps
    finally:
        gc.enable()
    p = QTensor(np.ones(4), requires_grad=True)
    QTensor.NO_GRAD = True
    try:
        p[0] = 5.0
    finally:
        QTensor.NO_GRAD = False
    for q in (copy.deepcopy(p), pickle.loads(pickle.dumps(p))):
        np.testing.assert_array_equal(q.to_numpy(), [5.0, 1.0, 1.0, 1.0])
        T.sums(q * 3.0).backward()  # a copy is a new leaf: no write to refuse
        np.testing.assert_array_equal(q.grad.to_numpy(), [3.0] * 4)


def _mask(t):
    return t > 0.5


def _recurrence(t):
    h = QTensor(np.zeros((6, 4)))  # a buffer written row by row from its previous row
    w = QTensor(np.linspace(0.5, 1.0, 4), requires_grad=True)
    h[0] = T.tanh(t[0])
    for i in range(1, 6):
        h[i] = T.tanh(h[i - 1] * w + t[i])
    return h


def _written_back(t):
    w = t * 2.0
    t[0] = w[1] * 1.0
    w[2] = t[3] * 1.0  # w's new graph reads t: held from t, it would lead back to t
    return t


# writes of values read from the written tensor itself; each returns the tensor written
SELF_WRITES = {
    "row": lambda t: t.__setitem__(0, t[1] * 0.5) or t,
    "mask": lambda t: t.__setitem__(_mask(t), t[_mask(t)] * 0.5) or t,
    "set_select": lambda t: T.set_select(t, ["0"], T.select(t, ["1"]) * 0.5) or t,
    "index tensor": lambda t: t.__setitem__(QTensor([0.0, 2.0]), t[QTensor([1.0, 3.0])] * 0.5) or t,
    "slices": lambda t: t.__setitem__(slice(0, 2), t[2:4] * 0.5) or t,
    "row and column slices": lambda t: t.__setitem__((slice(0, 2), 1), t[2:4, 2] * t[4, 0:2]) or t,
    "itself whole": lambda t: t.__setitem__(slice(None), t) or t,
    "its sum and mean": lambda t: t.__setitem__(0, T.sums(t, 0) * T.mean(t)) or t,
    "its concatenation": lambda t: t.__setitem__(slice(0, 2), T.concatenate([t, t * 2.0], 0)[5:7]) or t,
    "its split": lambda t: t.__setitem__(0, T.split(t, [1, 5], 0)[1][2] * 2.0) or t,
    "a broadcast of a row": lambda t: t.__setitem__(0, T.sums(t[1] * QTensor(np.ones((3, 4))), 0)) or t,
    "two writes": lambda t: (t.__setitem__(0, t[1] * 0.5), t.__setitem__(2, t[0] * t[3]))[-1] or t,
    "a recurrence into a buffer": _recurrence,
    "from a tensor written from it after": _written_back,
}


def _torch_self_write(kind, t):
    if kind == "a recurrence into a buffer":
        w = torch.tensor(np.linspace(0.5, 1.0, 4), requires_grad=True)
        rows = [torch.tanh(t[0])]
        for i in range(1, 6):
            rows.append(torch.tanh(rows[-1] * w + t[i]))
        return torch.stack(rows)
    u = t.clone()
    if kind == "from a tensor written from it after":
        u[0] = (t * 2.0)[1]
    elif kind == "row":
        u[0] = t[1] * 0.5
    elif kind == "mask":
        u[t > 0.5] = t[t > 0.5] * 0.5
    elif kind == "set_select":
        u[0] = t[1] * 0.5
    elif kind == "index tensor":
        u[[0, 2]] = t[[1, 3]] * 0.5
    elif kind == "slices":
        u[0:2] = t[2:4] * 0.5
    elif kind == "row and column slices":
        u[0:2, 1] = t[2:4, 2] * t[4, 0:2]
    elif kind == "itself whole":
        u[:] = t
    elif kind == "its sum and mean":
        u[0] = t.sum(0) * t.mean()
    elif kind == "its concatenation":
        u[0:2] = torch.cat([t, t * 2.0], 0)[5:7]
    elif kind == "its split":
        u[0] = torch.split(t, [1, 5], 0)[1][2] * 2.0
    elif kind == "a broadcast of a row":
        u[0] = (t[1] * torch.ones((3, 4), dtype=torch.float64)).sum(0)
    elif kind == "two writes":
        u[0] = t[1] * 0.5
        v = u.clone()
        v[2] = u[0] * u[3]
        u = v
    return u


@pytest.mark.parametrize("kind", SELF_WRITES)
def test_a_write_of_the_tensor_s_own_values_goes_with_its_last_reference_with_torch_s_gradient(kind):
    import gc
    import weakref

    values = np.linspace(-0.4, 1.3, 24).reshape(6, 4)
    lt = torch.tensor(values, requires_grad=True)
    y = _torch_self_write(kind, lt * 1.5)
    (y * y).sum().backward()
    gc.disable()
    try:
        for backward in (False, True):
            x = QTensor(values.copy(), requires_grad=True)
            t = SELF_WRITES[kind](x * 1.5)
            if backward:
                T.sums(t * t).backward()
                np.testing.assert_allclose(x.grad.to_numpy(), lt.grad.numpy(), rtol=1e-12, atol=1e-14)
            gone = weakref.ref(t)
            del t
            assert gone() is None, "the graph of the written tensor outlives it (backward run: %s)" % backward
    finally:
        gc.enable()


@pytest.mark.parametrize("change, op", [
    (lambda p: p.__setitem__(1, QTensor([5.0], requires_grad=True)), "__setitem__"),
    (lambda p: p.__setitem__(slice(0, 2), QTensor([5.0])), "__setitem__"),
    (lambda p: p.__setitem__((slice(None),), QTensor([5.0])), "__setitem__"),
    (lambda p: p.__setitem__(QTensor(np.array([1.0, 0, 0, 0])) > 0.5, QTensor([5.0])), "__setitem__"),
    (lambda p: p.__setitem__(QTensor(np.array([2.0])), QTensor([5.0])), "__setitem__"),
    (lambda p: T.set_select(p, ["0:2"], QTensor([5.0])), "set_select"),
    (lambda p: p.reshape_([2, 2]), "reshape_"),
    (lambda p: p.transpose_(), "transpose_"),
], ids=["int", "slice", "tuple", "mask", "index tensor", "set_select", "reshape_", "transpose_"])
def test_a_leaf_changed_while_recording_is_refused_at_once_and_left_as_it_was(change, op):
    p = QTensor(np.ones(4), requires_grad=True)
    y = p * 2.0
    with pytest.raises(RuntimeError, match="^%s: a leaf that requires a gradient is not changed in place.*NO_GRAD"
                       % op):
        change(p)
    assert p.shape == [4] and (p.to_numpy() == 1.0).all() and p.nodes == [] and "_versions" not in vars(p)
    T.sums(y + p * 3.0).backward()  # the leaf trains on, earlier uses included
    np.testing.assert_array_equal(p.grad.to_numpy(), [5.0] * 4)
