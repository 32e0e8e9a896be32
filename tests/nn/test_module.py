import sys
from collections import OrderedDict

import numpy as np
import pytest

from pytarvel.nn import Module, Parameter
from pytarvel.tensor.tensor import QTensor
from pytarvel.utils.initializer import zeros, ones


class Leaf(Module):
    def __init__(self, n_in=3, n_out=2):
        super().__init__()
        self.weight = Parameter([n_in, n_out])
        self.bias = Parameter([n_out], initializer=zeros)

    def forward(self, x):
        return x


class Block(Module):
    def __init__(self):
        super().__init__()
        self.fc = Leaf()
        self.register_buffer("running", QTensor(np.zeros(2)))
        self.scale = Parameter([1], initializer=ones)

    def forward(self, x):
        return self.fc(x)


class Net(Module):
    def __init__(self):
        super().__init__()
        self.block = Block()
        self.head = Leaf(2, 1)
        self.register_buffer("steps", QTensor(np.zeros(1)))
        self.alpha = Parameter([1])

    def forward(self, x):
        return self.head(self.block(x))


class Plain(Module):
    def forward(self, x, *args, **kwargs):
        self.seen = (x, args, kwargs)
        return x


def fresh():
    m = Plain()
    m.w = Parameter([2])
    m.child = Plain()
    m.register_buffer("b", None)
    return m


# (action on a fresh module, exception type, exact message)
REGISTRATION_ERRORS = [
    (lambda m: m.register_buffer("a.b", None), KeyError, 'buffer name can\'t contain "."'),
    (lambda m: m.register_buffer("", None), KeyError, 'buffer name can\'t be empty string ""'),
    (lambda m: m.register_buffer("forward", None), KeyError, "attribute 'forward' already exists"),
    (lambda m: m.register_buffer("w", None), KeyError, "attribute 'w' already exists"),
    (lambda m: m.register_buffer("child", None), KeyError, "attribute 'child' already exists"),
    (lambda m: m.register_buffer("x", 3), TypeError, "cannot assign  object to buffer 'x' (Tensor or None required)"),
    (lambda m: m.register_parameter("a.b", None), KeyError, 'parameter name can\'t contain "."'),
    (lambda m: m.register_parameter("", None), KeyError, 'parameter name can\'t be empty string ""'),
    (lambda m: m.register_parameter("b", None), KeyError, "attribute 'b' already exists"),
    (lambda m: m.register_parameter("train", None), KeyError, "attribute 'train' already exists"),
    (lambda m: m.register_parameter("v", QTensor(np.ones(2))), TypeError,
     "cannot assign object to parameter 'v' (Parameter or None required)"),
    (lambda m: m.register_parameter("v", QTensor(np.ones(2), requires_grad=True)), TypeError,
     "cannot assign object to parameter 'v' (Parameter or None required)"),
    (lambda m: setattr(m, "w", QTensor(np.ones(2))), TypeError,
     "cannot assign parameter 'w' (nn.parameter.Parameter or None expected)"),
    (lambda m: setattr(m, "child", 5), TypeError, "cannot assign as child module 'child' (Module or None expected)"),
    (lambda m: setattr(m, "b", 3), TypeError, "cannot assign  as buffer 'b' (QTensor or None expected)"),
    (lambda m: setattr(m, "q", OrderedDict(a=QTensor(np.ones(1), requires_grad=True))), TypeError,
     "cannot assign object to parameter 'q_var@quantum_a' (Parameter or None required)"),
    (lambda m: m.nothing, AttributeError, "'Plain' object has no attribute 'nothing'"),
    (lambda m: m.register_buffer(None, None), TypeError, "'NoneType' object is not iterable"),
    (lambda m: m.register_parameter(None, None), TypeError, "'NoneType' object is not iterable"),
]


@pytest.mark.parametrize("action, exc, text", REGISTRATION_ERRORS)
def test_registration_errors(action, exc, text):
    m = fresh()
    with pytest.raises(exc) as info:
        action(m)
    # KeyError quotes its message; compare the argument itself
    assert info.value.args[0] == text


@pytest.mark.parametrize("action", [
    lambda m: m.register_buffer(3, None),
    lambda m: m.register_parameter(b"w", None),
    lambda m: m.__getattr__(3),
])
def test_names_must_be_str(action):
    with pytest.raises(TypeError):
        action(fresh())


@pytest.mark.parametrize("body, exc, text", [
    (lambda s: setattr(s, "w", Parameter([1])), AttributeError,
     "cannot assign parameters before Module.__init__() call"),
    (lambda s: setattr(s, "c", Plain()), AttributeError, "cannot assign module before Module.__init__() call"),
    (lambda s: setattr(s, "q", OrderedDict(a=Parameter([1]))), AttributeError,
     "cannot assign parameters before Module.__init__() call"),
    (lambda s: s.register_buffer("b", None), AttributeError, "cannot assign buffer before Module.__init__() call"),
    (lambda s: s.register_parameter("p", None), AttributeError,
     "cannot assign parameter before Module.__init__() call"),
    (lambda s: s.missing, AttributeError, "'Early' object has no attribute 'missing'"),
])
def test_registration_before_base_init(body, exc, text):
    class Early(Module):
        def __init__(self):
            body(self)

        def forward(self, x):
            return x

    with pytest.raises(exc) as info:
        Early()
    assert info.value.args[0] == text


def test_plain_values_before_base_init_survive_until_init():
    class Early(Module):
        def __init__(self):
            self.count = 5
            self.train_mode = True
            super().__init__()

        def forward(self, x):
            return x

    e = Early()
    assert e.count == 5 and e.train_mode is False and e.name is None


def test_abstract_forward():
    class NoForward(Module):
        pass

    with pytest.raises(TypeError):
        NoForward()
    with pytest.raises(TypeError):
        Module()


def test_assignment_moves_names_between_registries():
    m = fresh()
    # None keeps the names registered
    m.w = None
    m.child = None
    assert "w" in m._parameters and m.w is None
    assert "child" in m._modules and m.child is None
    # buffers are replaced in place by assignment
    t = QTensor(np.ones(3))
    m.b = t
    assert m._buffers["b"] is t and m.b is t
    # a Parameter on a child's name moves it to the parameters
    p = Parameter([2])
    m.child = Plain()
    m.child = p
    assert "child" not in m._modules and m._parameters["child"] is p
    # a module on a buffer's name moves it to the children; on a parameter's name it is refused
    c = Plain()
    m.b = c
    assert "b" not in m._buffers and m._modules["b"] is c
    with pytest.raises(TypeError, match="cannot assign parameter 'w'"):
        m.w = c
    # registered values are never plain attributes
    assert "w" not in m.__dict__ and "child" not in m.__dict__
    # a plain QTensor on a new name stays a plain attribute
    m.plain = QTensor(np.ones(1))
    assert "plain" in m.__dict__ and "plain" not in m._buffers
    # replacing keeps registration order
    m.w2 = Parameter([1])
    m.child = Parameter([3])
    assert list(m._parameters) == ["w", "child", "w2"]


def test_ordered_dict_registers_trainable_entries():
    m = Plain()
    a, b = Parameter([1]), Parameter([2])
    d = OrderedDict([("a", a), ("c", QTensor(np.ones(1))), ("b", b), ("n", 3)])
    m.q = d
    assert m.q is d
    assert list(m._parameters) == ["q_var@quantum_a", "q_var@quantum_b"]
    assert m._parameters["q_var@quantum_b"] is b
    m.q = OrderedDict()
    assert list(m._parameters) == ["q_var@quantum_a", "q_var@quantum_b"]
    assert m.parameters() == [a, b]


def test_delattr_looks_in_each_registry():
    m = fresh()
    m.register_buffer("buf", QTensor(np.ones(1)))
    m.plain = 1
    for name, registry in [("w", "_parameters"), ("buf", "_buffers"), ("child", "_modules")]:
        delattr(m, name)
        assert name not in getattr(m, registry)
    del m.plain
    assert not hasattr(m, "plain")
    with pytest.raises(AttributeError):
        del m.plain


def test_state_dict_keys_follow_preorder():
    net = Net()
    sd = net.state_dict()
    assert list(sd) == ["alpha", "steps",
                        "block.scale", "block.running", "block.fc.weight", "block.fc.bias",
                        "head.weight", "head.bias"]
    assert sd["block.fc.weight"] is net.block.fc.weight
    assert sd._metadata == OrderedDict()
    d = {}
    assert net.head.state_dict(d, "x.") is d
    assert list(d) == ["x.weight", "x.bias"]
    assert not hasattr(d, "_metadata")


def test_state_dict_skips_none_and_lists_tied_parameters_twice():
    net = Net()
    net.head.bias = None
    net.block.fc = None
    net.tied = net.alpha
    assert list(net.state_dict()) == ["alpha", "tied", "steps", "block.scale", "block.running", "head.weight"]


def test_parameters_list_each_parameter_once_in_state_order():
    net = Net()
    net.head.weight = net.block.fc.weight  # tied
    params = net.parameters()
    assert [id(p) for p in params] == [id(net.alpha), id(net.block.scale), id(net.block.fc.weight),
                                       id(net.block.fc.bias), id(net.head.bias)]
    assert all(isinstance(p, Parameter) for p in params)
    assert net.modules() == [net.block, net.head]
    net.head = None
    assert net.modules() == [net.block]


def test_train_and_eval_reach_every_descendant():
    net = Net()
    tree = [net, net.block, net.block.fc, net.head]
    assert [m.train_mode for m in tree] == [False] * 4
    net.train()
    assert [m.train_mode for m in tree] == [True] * 4
    net.eval()
    assert [m.train_mode for m in tree] == [False] * 4
    net.block.train()
    assert [m.train_mode for m in tree] == [False, True, True, False]


def test_train_stops_at_a_none_child():
    net = Net()
    net.block = None
    with pytest.raises(AttributeError):
        net.train()
    assert net.train_mode is True


@pytest.mark.parametrize("value, check", [
    (np.arange(6.0).reshape(2, 3), lambda t: isinstance(t, QTensor) and t.shape == [2, 3] and not t.requires_grad),
    ([[1.0, 2.0]], lambda t: isinstance(t, QTensor) and t.shape == [1, 2]),
    (2.5, lambda t: isinstance(t, QTensor) and t.shape == [1] and t.to_numpy()[0] == 2.5),
])
def test_call_converts_first_argument(value, check):
    m = Plain()
    assert check(m(value))


def test_call_passes_tensor_and_extra_arguments_through():
    m = Plain()
    t = QTensor(np.ones(2))
    assert m(t, 1, "a", key=3) is t
    assert m.seen[1] == (1, "a") and m.seen[2] == {"key": 3}
    assert m(x=t) is t


def test_zero_grad_clears_parameters_and_skips_buffers():
    net = Net()
    for p in net.parameters():
        p.grad = QTensor(np.ones(p.shape))
    net.zero_grad()
    for p in net.parameters():
        np.testing.assert_array_equal(p.grad.to_numpy(), np.zeros(p.shape))


def values_of(model):
    return {k: v.to_numpy().copy() for k, v in model.state_dict().items()}


def test_load_own_state_dict_copies_in_place():
    src, dst = Net(), Net()
    before = {k: v for k, v in dst.state_dict().items()}
    dst.load_state_dict(src.state_dict())
    for k, v in dst.state_dict().items():
        assert v is before[k]
        np.testing.assert_array_equal(v.to_numpy(), src.state_dict()[k].to_numpy())


@pytest.mark.parametrize("edit, message", [
    (lambda sd: sd.pop("block.fc.bias"),
     'Error(s) in loading state_dict for Net:\n\tlost key(s) in state_dict: "block.fc.bias". '),
    (lambda sd: sd.__setitem__("extra.w", QTensor(np.ones(1))),
     'Error(s) in loading state_dict for Net:\n\tunfound key(s) in state_dict: "extra.w". '),
    (lambda sd: (sd.pop("alpha"), sd.pop("head.bias"), sd.__setitem__("extra", QTensor(np.ones(1)))),
     'Error(s) in loading state_dict for Net:\n\tlost key(s) in state_dict: "alpha", "head.bias". '
     '\n\tunfound key(s) in state_dict: "extra". '),
    # a surplus key under a child is the child's; one under an own parameter is nobody's
    (lambda sd: (sd.__setitem__("head.gamma", QTensor(np.ones(1))), sd.__setitem__("alpha.x", 1)),
     'Error(s) in loading state_dict for Net:\n\tunfound key(s) in state_dict: "head.gamma". '),
    (lambda sd: sd.clear(),
     'Error(s) in loading state_dict for Net:\n\tlost key(s) in state_dict: "alpha", "steps", "block.scale", '
     '"block.running", "block.fc.weight", "block.fc.bias", "head.weight", "head.bias". '),
])
def test_load_errors_leave_model_unchanged(edit, message):
    src, dst = Net(), Net()
    sd = OrderedDict((k, QTensor(v.to_numpy() + 1)) for k, v in src.state_dict().items())
    edit(sd)
    before = values_of(dst)
    with pytest.raises(RuntimeError) as info:
        dst.load_state_dict(sd)
    assert str(info.value) == message
    after = values_of(dst)
    for k in before:
        np.testing.assert_array_equal(before[k], after[k])


@pytest.mark.parametrize("bad", [QTensor(np.ones((3, 3))), np.ones((3, 2)), 5])
def test_load_refuses_bad_value_before_copying(bad):
    src, dst = Net(), Net()
    sd = OrderedDict((k, QTensor(v.to_numpy() + 1)) for k, v in src.state_dict().items())
    sd["head.weight"] = bad  # the last-but-one key: everything before it would be copied
    before = values_of(dst)
    with pytest.raises(RuntimeError) as info:
        dst.load_state_dict(sd)
    assert str(info.value).startswith("(") and str(info.value).endswith(",)")
    # the message names no entry: the note does, with the model's shape there
    assert info.value.__notes__ == ['while loading the entry "head.weight" (shape [2, 1] in the model): compare '
                                    'the shapes of model.state_dict() with those of the loaded values']
    after = values_of(dst)
    for k in before:
        np.testing.assert_array_equal(before[k], after[k])


def test_none_parameter_key_is_unfound():
    net = Net()
    sd = net.state_dict()
    net.alpha = None
    with pytest.raises(RuntimeError, match='unfound key\\(s\\) in state_dict: "alpha"'):
        net.load_state_dict(sd)


def test_state_dict_without_copy_fails_early():
    with pytest.raises(AttributeError):
        Net().load_state_dict([("alpha", 1)])


class TinyRegressor(Module):
    """y = x @ w + b, built from two children to exercise the tree."""

    class Affine(Module):
        def __init__(self, n_in, n_out):
            super().__init__()
            self.w = Parameter([n_in, n_out])
            self.b = Parameter([1, n_out], initializer=zeros)

        def forward(self, x):
            from pytarvel.tensor import tensor
            return tensor.matmul(x, self.w) + self.b

    def __init__(self):
        super().__init__()
        self.a = TinyRegressor.Affine(3, 1)

    def forward(self, x):
        return self.a(x)


def test_small_model_trains_with_hand_written_step():
    from pytarvel.tensor import tensor
    rng = np.random.default_rng(0)
    np.random.seed(0)
    x = rng.normal(size=(32, 3))
    true_w = np.array([[1.5], [-2.0], [0.5]])
    y = QTensor(x @ true_w + 0.3)
    model = TinyRegressor()
    params = model.parameters()
    assert len(params) == 2
    ids = [id(p.data) for p in params]

    def loss_value():
        diff = model(x) - y
        return tensor.sums(diff * diff) / 32.0

    first = loss_value().to_numpy()[0]
    for _ in range(200):
        model.zero_grad()
        loss = loss_value()
        loss.backward()
        for p in params:
            p._copy_c_data_from(QTensor(p.to_numpy() - 0.1 * p.grad.to_numpy()))
    last = loss_value().to_numpy()[0]
    assert last < 1e-6 < first
    np.testing.assert_allclose(model.a.w.to_numpy(), true_w, atol=1e-3)
    assert [id(p.data) for p in params] == ids


def test_load_state_dict_keeps_nothing_of_what_it_was_given():
    import gc
    import weakref

    from pytarvel.nn import Linear

    class Two(Module):
        def __init__(self):
            super().__init__()
            self.first, self.second = Linear(3, 4), Linear(4, 2)

        def forward(self, x):
            return self.second(self.first(x))

    model = Two()
    state = {k: QTensor(v.to_numpy() + 1.0) for k, v in model.state_dict().items()}
    refs = [weakref.ref(v) for v in state.values()]
    gc.disable()  # what goes, goes with its last reference, not at the collector's next run
    try:
        model.load_state_dict(state)
        del state
        assert all(ref() is None for ref in refs)
    finally:
        gc.enable()


_TRAINING_PEAK = r"""
import sys
sys.path[:0] = [sys.argv[1]]
import numpy as np
from pytarvel import _core
from pytarvel.nn import Linear, ReLu
from pytarvel.nn.loss import MeanSquaredError
from pytarvel.optim.sgd import SGD
from pytarvel.tensor import QTensor


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024


_core.tarvel.set_num_threads(2)
rng = np.random.default_rng(0)
open("/proc/self/clear_refs", "w").write("5")
base = status("VmRSS")
layers = [(Linear(1024, 1024), ReLu()) for _ in range(4)]
if sys.argv[2] == "loaded":   # the values given are all freed after the last load, as a model's would be
    given = [{k: QTensor(rng.normal(size=v.shape) * 0.03) for k, v in linear.state_dict().items()}
             for linear, _ in layers]
    for (linear, _), state in zip(layers, given):
        linear.load_state_dict(state)
    del given, state
opt, loss = SGD([p for linear, _ in layers for p in linear.parameters()], lr=1e-3), MeanSquaredError()
x, y = QTensor(rng.normal(size=(512, 1024))), QTensor(rng.normal(size=(512, 1024)))
for _ in range(3):
    opt.zero_grad()
    h = x
    for linear, relu in layers:
        h = relu(linear(h))
    loss(y, h).backward()
    opt.step()
print(status("VmHWM") - base)
"""


def test_weights_given_by_load_state_dict_hold_what_the_model_holds_without_it(children):
    # Fresh processes: what earlier tests freed into the block cache would be other memory. The values the
    # load was given (32 MiB here) are freed into the cache at its end, and the steps take their blocks back;
    # zeros made after the load that are never written (an optimiser's) must not keep them resident.
    from _children import ROOT

    peaks = {}
    for kind in ("plain", "loaded"):
        done = children.run([sys.executable, "-c", _TRAINING_PEAK, ROOT, kind], capture_output=True, timeout=300,
                            text=True)
        assert done.returncode == 0, done.stderr[-2000:]
        peaks[kind] = float(done.stdout.split()[-1])
    assert peaks["loaded"] <= peaks["plain"] + 16 + 4, peaks
