import numpy as np
import pytest

from pytarvel import _core
from pytarvel.nn import Parameter
from pytarvel.optim import SGD, Adam, Adamax, Adadelta, Adagrad, RMSProp, Optimizer
from pytarvel.optim import adam as adam_module
from pytarvel.tensor import QTensor, tensor as fn

tarvel = _core.tarvel


# numpy references of the published updates; each returns a step(p, g, t) closure keeping its state
def ref_sgd(lr, momentum=0.0, nesterov=False):
    st = {}

    def step(p, g, t):
        m = momentum * st.get("m", 0.0) + g
        st["m"] = m
        return p - lr * ((g + momentum * m) if nesterov else m)
    return step


def ref_adam(lr=0.01, b1=0.9, b2=0.999, eps=1e-8, amsgrad=False):
    st = {"m": 0.0, "v": 0.0, "x": 0.0}

    def step(p, g, t):
        st["m"] = b1 * st["m"] + (1 - b1) * g
        st["v"] = b2 * st["v"] + (1 - b2) * g * g
        mh = st["m"] / (1 - b1 ** t)
        vh = st["v"] / (1 - b2 ** t)
        if amsgrad:
            # the maximum of the raw second moment, bias-corrected afterwards
            st["x"] = np.maximum(st["x"], st["v"])
            vh = st["x"] / (1 - b2 ** t)
        return p - lr * mh / (np.sqrt(vh) + eps)
    return step


def ref_adamax(lr=0.01, b1=0.9, b2=0.999, eps=1e-8):
    st = {"m": 0.0, "u": 0.0}

    def step(p, g, t):
        st["m"] = b1 * st["m"] + (1 - b1) * g
        st["u"] = np.maximum(b2 * st["u"], np.abs(g) + eps)
        return p - lr / (1 - b1 ** t) * st["m"] / st["u"]
    return step


def ref_adadelta(lr=0.01, rho=0.99, eps=1e-8):
    st = {"e": 0.0, "a": 0.0}

    def step(p, g, t):
        st["e"] = rho * st["e"] + (1 - rho) * g * g
        d = np.sqrt(st["a"] + eps) / np.sqrt(st["e"] + eps) * g
        st["a"] = rho * st["a"] + (1 - rho) * d * d
        return p - lr * d
    return step


def ref_adagrad(lr=0.01, eps=1e-8):
    st = {"s": 0.0}

    def step(p, g, t):
        st["s"] = st["s"] + g * g
        return p - lr * g / (np.sqrt(st["s"]) + eps)
    return step


def ref_rmsprop(lr=0.01, beta=0.99, eps=1e-8):
    st = {"e": 0.0}

    def step(p, g, t):
        st["e"] = beta * st["e"] + (1 - beta) * g * g
        return p - lr * g / (np.sqrt(st["e"]) + eps)
    return step


# (name, optimiser factory over a parameter list, numpy reference, learning rate for the quadratic)
OPTIMISERS = [
    ("sgd", lambda ps: SGD(ps, lr=0.1), lambda: ref_sgd(0.1), 0.1),
    ("sgd_momentum", lambda ps: SGD(ps, lr=0.05, momentum=0.9), lambda: ref_sgd(0.05, 0.9), 0.05),
    ("sgd_nesterov", lambda ps: SGD(ps, 0.05, 0.9, True), lambda: ref_sgd(0.05, 0.9, True), 0.05),
    ("adam", lambda ps: Adam(ps, lr=0.1), lambda: ref_adam(0.1), 0.1),
    ("adam_tuned", lambda ps: Adam(ps, 0.2, 0.8, 0.95, 1e-6), lambda: ref_adam(0.2, 0.8, 0.95, 1e-6), 0.1),
    ("amsgrad", lambda ps: Adam(ps, lr=0.1, amsgrad=True), lambda: ref_adam(0.1, amsgrad=True), 0.1),
    ("adamax", lambda ps: Adamax(ps, lr=0.1), lambda: ref_adamax(0.1), 0.1),
    ("adadelta", lambda ps: Adadelta(ps, lr=0.1, beta=0.9, epsilon=1e-2), lambda: ref_adadelta(0.1, 0.9, 1e-2), 0.1),
    ("adagrad", lambda ps: Adagrad(ps, lr=0.3), lambda: ref_adagrad(0.3), 0.3),
    ("rmsprop", lambda ps: RMSProp(ps, 0.05, 0.9), lambda: ref_rmsprop(0.05, 0.9), 0.05),
]
IDS = [o[0] for o in OPTIMISERS]


def tensor_with_grad(values, grad):
    t = QTensor(np.array(values, dtype=np.float64))
    t.grad = QTensor(np.array(grad))
    return t


@pytest.mark.parametrize("name, make, ref, _lr", OPTIMISERS, ids=IDS)
def test_update_matches_published_method_in_place(name, make, ref, _lr):
    rng = np.random.default_rng(5)
    shapes = [(2, 3), (4,), (1, 2, 2)]
    values = [rng.normal(size=s) for s in shapes]
    params = [tensor_with_grad(v, np.zeros(v.shape)) for v in values]
    refs = [ref() for _ in params]
    opt = make(params)
    storage = [p.data for p in params]
    expected = [v.copy() for v in values]
    for t in range(1, 6):
        for k, p in enumerate(params):
            g = rng.normal(size=shapes[k]) * (t % 3)  # includes an all-zero gradient step
            p.grad = QTensor(g)
            expected[k] = refs[k](expected[k], g, t)
        opt._step()
        for k, p in enumerate(params):
            assert p.data is storage[k]
            np.testing.assert_allclose(p.to_numpy(), expected[k], rtol=1e-12, atol=1e-13)
    if hasattr(opt, "t"):
        assert opt.t == 5


@pytest.mark.parametrize("name, make, ref, lr", OPTIMISERS, ids=IDS)
def test_minimises_a_quadratic_built_from_tensor_functions(name, make, ref, lr):
    target = QTensor(np.array([[1.0, -2.0], [0.5, 3.0]]))
    weight = QTensor(np.array([[2.0, 1.0], [0.0, 1.0]]))
    w = Parameter([2, 2], initializer=lambda s: np.zeros(s))
    b = Parameter([2], initializer=lambda s: np.full(s, 0.5))
    opt = make([w, b])

    def loss():
        d = fn.matmul(w, weight) - target
        return fn.sums(d * d) + fn.sums((b - 1.0) * (b - 1.0))

    start = loss().to_numpy()[0]
    for _ in range(400):
        opt.zero_grad()
        value = loss()
        value.backward()
        opt.step()
    assert loss().to_numpy()[0] < 1e-3 * start
    np.testing.assert_allclose(b.to_numpy(), [1.0, 1.0], atol=0.05)


def test_state_lists_and_branch_selection():
    p = tensor_with_grad(np.arange(24.0).reshape(1, 2, 3, 4), np.arange(24).reshape(1, 2, 3, 4))
    a = Adam([p])
    assert a.t == 0 and a._amsgrad is False and not hasattr(a, "max_vCap")
    for lst in (a.ms, a.vs, a.mCap, a.vCap, a.mvCap):
        assert len(lst) == 1 and lst[0].shape == [1, 2, 3, 4]
        np.testing.assert_array_equal(lst[0].to_numpy(), np.zeros((1, 2, 3, 4)))
    b = Adam([p], amsgrad=1)
    assert b._amsgrad == 1 and len(b.max_vCap) == 1
    r = RMSProp([p], 0.1, 0.9)
    assert (r.lr, r.beta, r.epsilon) == (0.1, 0.9, 1e-08)
    g = Adagrad(epsilon=1e-3, params=[p], lr=0.5)
    assert (g.lr, g.epsilon, len(g.G)) == (0.5, 1e-3, 1)
    s = SGD([p])
    assert (s.lr, s.momentum, s.nesterov, len(s.ms)) == (0.01, 0, False, 1)
    d = Adadelta([p])
    assert (d.lr, d.beta, d.epsilon, len(d.E), len(d.A)) == (0.01, 0.99, 1e-8, 1, 1)


def test_calls_reach_the_core_with_the_documented_arguments(monkeypatch):
    calls = []

    class Spy:
        def __getattr__(self, name):
            return lambda *args: calls.append((name, args))

    monkeypatch.setattr(adam_module, "tarvel_core", Spy())
    p = tensor_with_grad([1.0, 2.0], [0.1, 0.2])
    opt = adam_module.Adam([p], amsgrad=True)
    opt._step()
    opt.lr = 0.5
    opt._amsgrad = False
    opt._step()
    assert [c[0] for c in calls] == ["Adamstep_with_amsgrad", "Adamstep"]
    first, second = calls[0][1], calls[1][1]
    assert len(first) == 13 and len(second) == 12
    assert first[0] is p.data and first[1] is p.grad.data and first[2:7] == (0.01, 0.9, 0.999, 1e-8, 1)
    assert second[2] == 0.5 and second[6] == 2
    assert first[7] is opt.ms[0].data and first[12] is opt.max_vCap[0].data


def test_base_optimizer_zero_grad_and_step():
    trained = Parameter([3])
    trained.grad = QTensor(np.ones(3))
    frozen = tensor_with_grad([1.0], [5.0])
    opt = Optimizer([trained, frozen])
    opt.zero_grad()
    np.testing.assert_array_equal(trained.grad.to_numpy(), np.zeros(3))
    np.testing.assert_array_equal(frozen.grad.to_numpy(), [5.0])
    assert opt.step() is None and opt._step() is None and opt.lr == 0.01


@pytest.mark.parametrize("call", [lambda o: o.step(), lambda o: o.step(5), lambda o: o._step()])
def test_step_performs_exactly_one_update(call):
    p = tensor_with_grad([1.0], [1.0])
    opt = SGD([p], lr=0.25)
    call(opt)
    np.testing.assert_array_equal(p.to_numpy(), [0.75])


def test_hyper_parameter_changes_and_late_parameters():
    p = tensor_with_grad([1.0], [1.0])
    opt = SGD([p], lr=0.1)
    opt._step()
    opt.lr = 0.5
    late = tensor_with_grad([3.0], [1.0])
    opt.params.append(late)
    opt._step()
    np.testing.assert_allclose(p.to_numpy(), [0.4])
    np.testing.assert_array_equal(late.to_numpy(), [3.0])
    empty = Adam([])
    empty._step()
    assert empty.t == 1 and empty.ms == []


@pytest.mark.parametrize("name, make, ref, _lr", OPTIMISERS, ids=IDS)
def test_failed_step_leaves_every_parameter_untouched(name, make, ref, _lr):
    good = tensor_with_grad([1.0, 2.0], [0.5, 0.5])
    missing = QTensor(np.array([3.0]))
    opt = make([good, missing])
    t_before = getattr(opt, "t", None)
    with pytest.raises(AttributeError, match="parameter 1 has no gradient"):
        opt._step()
    np.testing.assert_array_equal(good.to_numpy(), [1.0, 2.0])
    assert getattr(opt, "t", None) == t_before
    missing.grad = QTensor(np.ones(2))  # a hand-assigned gradient of the wrong shape
    with pytest.raises(ValueError, match="gradient has shape"):
        opt._step()
    np.testing.assert_array_equal(good.to_numpy(), [1.0, 2.0])


def test_integer_gradients_are_accepted():
    for make in (lambda ps: Adagrad(ps), lambda ps: RMSProp(ps), lambda ps: SGD(ps)):
        p = QTensor(np.arange(24.0).reshape(1, 2, 3, 4))
        p.grad = QTensor(np.arange(24).reshape(1, 2, 3, 4))
        opt = make([p])
        for _ in range(2):
            opt._step()
        assert p.to_numpy()[0, 0, 0, 1] < 1.0


# direct calls of the core kernels: (function, argument builder)
def core_args(name, p, g, states, **over):
    n = {"lr": 0.1, "beta1": 0.9, "beta2": 0.99, "eps": 1e-8, "t": 1, "beta": 0.9, "mom": 0.0}
    n.update(over)
    return {
        "SGDstep": lambda: (p, g, n["lr"], states[0], n["mom"], False),
        "Adamstep": lambda: (p, g, n["lr"], n["beta1"], n["beta2"], n["eps"], n["t"], *states[:5]),
        "Adamstep_with_amsgrad": lambda: (p, g, n["lr"], n["beta1"], n["beta2"], n["eps"], n["t"], *states[:6]),
        "AdamMaxStep": lambda: (p, g, n["lr"], n["beta1"], n["beta2"], n["eps"], n["t"], *states[:2]),
        "AdamDeltaStep": lambda: (p, g, n["lr"], n["beta"], n["eps"], *states[:2]),
        "AdamGradStep": lambda: (p, g, n["lr"], n["eps"], states[0]),
        "RmsPropStep": lambda: (p, g, n["lr"], n["beta"], n["eps"], states[0]),
    }[name]()


KERNELS = ["SGDstep", "Adamstep", "Adamstep_with_amsgrad", "AdamMaxStep", "AdamDeltaStep", "AdamGradStep",
           "RmsPropStep"]
C = _core.Tensor


BAD_ARGUMENTS = [("grad_shape", ValueError), ("state_shape", ValueError), ("state_is_param", ValueError),
                 ("numpy_grad", TypeError), ("qtensor_param", TypeError), ("string_lr", TypeError),
                 ("float_t", TypeError), ("bad_hyper", ValueError)]
COUNTING = ("Adamstep", "Adamstep_with_amsgrad", "AdamMaxStep")


@pytest.mark.parametrize("name, bad, exc", [(k, b, e) for k in KERNELS for b, e in BAD_ARGUMENTS
                                            if b != "float_t" or k in COUNTING])
def test_core_kernels_refuse_bad_arguments_before_writing(name, bad, exc):
    p = C(np.array([1.0, 2.0, 3.0]))
    g = C(np.array([0.5, 0.5, 0.5]))
    states = [C(np.zeros(3)) for _ in range(6)]
    over = {}
    if bad == "grad_shape":
        g = C(np.ones((3, 1)))
    elif bad == "state_shape":
        states[0] = C(np.zeros(4))
    elif bad == "state_is_param":
        states[0] = p
    elif bad == "numpy_grad":
        g = np.ones(3)
    elif bad == "qtensor_param":
        p = QTensor(np.ones(3))
    elif bad == "string_lr":
        over["lr"] = "0.1"
    elif bad == "float_t":
        over["t"] = 1.0
    elif bad == "bad_hyper":
        over.update(beta1=1.0, beta=1.5, mom=-1.0, eps=-1.0)
    args = core_args(name, p, g, states, **over)
    before = np.array(args[0]) if isinstance(args[0], C) else None
    with pytest.raises(exc):
        getattr(tarvel, name)(*args)
    if before is not None:
        np.testing.assert_array_equal(np.array(args[0]), before)
    for s in states:
        if s is not p:
            np.testing.assert_array_equal(np.array(s), np.zeros(np.array(s).shape))


@pytest.mark.parametrize("name", KERNELS)
def test_core_kernels_take_positional_arguments_and_numpy_numbers(name):
    p = C(np.array([1.0, 2.0]))
    g = C(np.array([1, -1]))
    states = [C(np.zeros(2)) for _ in range(6)]
    args = list(core_args(name, p, g, states))
    args[2] = np.float32(0.5)  # numbers arrive as Python or numpy reals
    assert getattr(tarvel, name)(*args) is None
    assert np.all(np.array(p) != [1.0, 2.0])
    with pytest.raises(TypeError):
        getattr(tarvel, name)(*args[:-1])


def test_large_parameters_match_small_ones():
    # above the threading threshold the kernel splits the work; the values must not change
    rng = np.random.default_rng(1)
    n = 200_003
    p0, g0 = rng.normal(size=n), rng.normal(size=n)
    big = [C(p0), C(g0)] + [C(np.zeros(n)) for _ in range(6)]
    tarvel.Adamstep_with_amsgrad(big[0], big[1], 0.1, 0.9, 0.99, 1e-8, 1, *big[2:])
    expected = ref_adam(0.1, 0.9, 0.99, 1e-8, amsgrad=True)(p0, g0, 1)
    np.testing.assert_allclose(np.array(big[0]), expected, rtol=1e-10)


# ---------------------------------------------------------------- parameter collections


# (name, wrap a list of parameters into the form given to the optimiser, whether the same object is kept)
PARAM_FORMS = [
    ("list", list, True),
    ("tuple", tuple, True),
    ("generator", lambda ps: (p for p in ps), False),
    ("filter", lambda ps: filter(lambda p: p.grad is not None, ps), False),
    ("dict values", lambda ps: {i: p for i, p in enumerate(ps)}.values(), False),
]


@pytest.mark.parametrize("wrap, kept", [f[1:] for f in PARAM_FORMS], ids=[f[0] for f in PARAM_FORMS])
@pytest.mark.parametrize("make, ref, lr", [o[1:] for o in OPTIMISERS], ids=IDS)
def test_every_parameter_collection_is_updated_on_every_step(make, ref, lr, wrap, kept):
    params = [tensor_with_grad([1.0, -2.0], [0.5, 0.25]), tensor_with_grad([3.0], [-1.0])]
    given = wrap(params)
    opt = make(given)
    assert (opt.params is given) == kept and list(opt.params) == params
    refs = [ref() for _ in params]
    expected = [p.to_numpy() for p in params]
    for t in (1, 2, 3):
        opt.step()
        expected = [r(e, p.grad.to_numpy(), t) for r, e, p in zip(refs, expected, params)]
        for p, e in zip(params, expected):
            np.testing.assert_allclose(p.to_numpy(), e, rtol=1e-12, atol=1e-14)


def test_amsgrad_follows_the_published_variant_of_the_ecosystem():
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(3)
    start = rng.normal(size=5)
    grads = [rng.normal(size=5) * s for s in (1.0, 0.1, 3.0, 0.01, 2.0, 0.5, 0.001, 4.0)]
    ours = QTensor(start.copy())
    theirs = torch.tensor(start.copy(), requires_grad=True)
    opt = Adam([ours], lr=0.05, beta1=0.8, beta2=0.95, epsilon=1e-6, amsgrad=True)
    ref = torch.optim.Adam([theirs], lr=0.05, betas=(0.8, 0.95), eps=1e-6, amsgrad=True)
    for g in grads:
        ours.grad = QTensor(g)
        theirs.grad = torch.tensor(g)
        opt.step()
        ref.step()
        np.testing.assert_allclose(ours.to_numpy(), theirs.detach().numpy(), rtol=0, atol=1e-12)
