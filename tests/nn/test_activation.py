"""The activation layers: names, operator settings, values, gradients and graph recording."""
import numpy as np
import pytest

from pytarvel.tensor import QTensor, tensor
from pytarvel.nn import activation
from pytarvel.nn.activation import (Activation, Sigmoid, Softplus, Softsign, Softmax, HardSigmoid, ReLu,
                                    LeakyReLu, ELU, Tanh)


def arr(q):
    return q.data.getdata()


def _sig(x):
    return 1 / (1 + np.exp(-x))


def _softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


# class, arguments, stored name, operator kind (None: softmax), operator alpha, f, f'
CASES = [
    (Sigmoid, {}, "Sigmoid ", "sigmoid", None, _sig, lambda x: _sig(x) * (1 - _sig(x))),
    (Softplus, {}, "Softplus ", "softplus", None, lambda x: np.log1p(np.exp(x)), _sig),
    (Softsign, {}, "Softsign ", "softsign", None, lambda x: x / (1 + abs(x)), lambda x: 1 / (1 + abs(x)) ** 2),
    (HardSigmoid, {}, "HardSigmoid ", "hard_sigmoid", None, lambda x: np.clip(x / 6 + 0.5, 0, 1),
     lambda x: np.where(abs(x) < 3, 1 / 6, 0)),
    (ReLu, {}, "ReLu ", "relu", None, lambda x: np.maximum(x, 0), lambda x: (x > 0) * 1.0),
    (LeakyReLu, {}, "LeakyReLu ", "leaky_relu", 0.01, lambda x: np.where(x >= 0, x, 0.01 * x),
     lambda x: np.where(x >= 0, 1, 0.01)),
    (ELU, {"alpha": 2}, "ELU ", "elu", 2.0, lambda x: np.where(x > 0, x, 2 * np.expm1(x)),
     lambda x: np.where(x > 0, 1, 2 * np.exp(x))),
    (Tanh, {"name": "t1"}, "Tanh t1", "tanh", None, np.tanh, lambda x: 1 - np.tanh(x) ** 2),
]


@pytest.mark.parametrize("cls, kwargs, name, kind, alpha, f, df", CASES)
def test_elementwise_layers(cls, kwargs, name, kind, alpha, f, df):
    layer = cls(**kwargs)
    assert layer.name == name
    assert layer.activation.kind == kind
    assert layer.activation.name == kwargs.get("name", "")
    if alpha is not None:
        assert layer.activation.alpha == alpha
    assert list(layer.state_dict().keys()) == []
    xv = np.random.default_rng(1).uniform(-4, 4, (2, 3))
    x = QTensor(xv, requires_grad=True)
    y = layer(x)
    np.testing.assert_allclose(arr(y), f(xv), rtol=1e-12, atol=1e-14)
    assert y.requires_grad is True
    assert [n.name for n in y.nodes] == ["[2, 3] grad " + name]
    y.backward()
    np.testing.assert_allclose(arr(x.grad), df(xv), rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("cls, kwargs, name, kind, alpha, f, df", CASES)
def test_nan_and_infinities_pass_through_as_in_torch(cls, kwargs, name, kind, alpha, f, df):
    torch = pytest.importorskip("torch")
    xv = np.array([[np.nan, -np.inf, np.inf, -1.5, 0.0, 2.0]])
    x = QTensor(xv, requires_grad=True)
    y = cls(**kwargs)(x)
    with np.errstate(invalid="ignore", over="ignore"):
        np.testing.assert_array_equal(np.isnan(arr(y)), np.isnan(f(xv)))
    if cls is ReLu:
        reference = torch.tensor(xv, requires_grad=True)
        torch.relu(reference).backward(torch.ones_like(reference))
        np.testing.assert_array_equal(arr(y), torch.relu(reference).detach().numpy())
        y.backward()
        np.testing.assert_array_equal(arr(x.grad), reference.grad.numpy())


def test_softmax_layer_as_the_losses_build_it():
    layer = Softmax(axis=-1, name="softmax")
    assert layer.name == "Softmax softmax"
    assert layer.activation.name == "softmax" and layer.activation.axis == -1
    xv = np.array([[1.0, 2.0, 3.0], [0.0, 0.0, 0.0]])
    x = QTensor(xv, requires_grad=True)
    y = layer(x)
    np.testing.assert_allclose(arr(y), _softmax(xv), rtol=1e-12)
    assert y.nodes[0].name == "[2, 3] grad Softmax softmax"
    y.backward()  # the rows of a softmax sum to 1, so the gradient of the sum is 0
    np.testing.assert_allclose(arr(x.grad), np.zeros((2, 3)), atol=1e-15)
    assert Softmax(0).activation.axis == 0


def test_flag_and_nodes_follow_the_input():
    layer = ReLu()
    y = layer(QTensor(np.ones((2, 2))))
    assert y.requires_grad is False and y.nodes == []
    QTensor.NO_GRAD = True
    try:
        y = layer(QTensor(np.ones((2, 2)), requires_grad=True))
    finally:
        QTensor.NO_GRAD = False
    assert y.requires_grad is False and len(y.nodes) == 1


def test_each_call_keeps_its_own_saved_output():
    layer = Sigmoid()
    a = QTensor(np.array([0.0, 1.0]), requires_grad=True)
    b = QTensor(np.array([-2.0, 3.0]), requires_grad=True)
    ya, yb = layer(a), layer(b)
    yb.backward()
    ya.backward()
    for t, v in ((a, [0.0, 1.0]), (b, [-2.0, 3.0])):
        v = np.array(v)
        np.testing.assert_allclose(arr(t.grad), _sig(v) * (1 - _sig(v)), rtol=1e-12)


def test_namespace_exports():
    import pytarvel.nn as nn
    assert nn.activation is activation
    for name in ("Softmax", "ReLu", "LeakyReLu", "Sigmoid", "Tanh"):
        assert getattr(nn, name) is getattr(activation, name)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: Activation(), TypeError, None),
    (lambda: ReLu(name=3), TypeError, "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda: Softmax(-1, 2.0), TypeError, "Argument 'name' has incorrect type (expected str, got float)"),
    (lambda: Tanh(name=None), TypeError, None),
    (lambda: LeakyReLu("a"), TypeError, None),
    (lambda: ELU(None), TypeError, None),
    (lambda: Sigmoid("", ""), TypeError, None),
    (lambda: ReLu()([1.0, 2.0]), AttributeError, None),
    (lambda: ReLu()(QTensor(np.ones(2)), 1), TypeError, None),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as err:
        call()
    if message is not None:
        assert str(err.value) == message


def test_subclass_of_str_is_refused_as_name():
    class Text(str):
        pass

    with pytest.raises(TypeError):
        ReLu(name=Text("x"))


TORCH_OF = {Sigmoid: "sigmoid", Tanh: "tanh", Softmax: "softmax", Softplus: "softplus", Softsign: "softsign",
            HardSigmoid: "hardsigmoid", ReLu: "relu", LeakyReLu: "leaky_relu", ELU: "elu"}
WRITES_INTO_INPUT = {"row": (0, slice(0, 1)), "slice": ((slice(None), slice(1, 3)), (slice(None), slice(1, 3)))}


@pytest.mark.parametrize("write", WRITES_INTO_INPUT)
@pytest.mark.parametrize("cls", list(TORCH_OF), ids=lambda c: c.__name__)
def test_a_write_into_the_input_after_the_call(cls, write):
    """Layers whose gradient reads their output give torch's gradient; those that read their input refuse."""
    torch = pytest.importorskip("torch")
    values = np.linspace(-2.5, 2.0, 12).reshape(3, 4)
    weights = np.cos(np.arange(12.0)).reshape(3, 4)
    ours_key, torch_key = WRITES_INTO_INPUT[write]
    a = QTensor(values.copy(), requires_grad=True)
    t = a * 1.0
    y = cls()(t)
    t[ours_key] = QTensor(np.zeros(4 if write == "row" else (3, 2)))
    loss = tensor.sums(y * QTensor(weights)) + tensor.sums(t * 3.0)
    if not cls.reads_output:
        with pytest.raises(RuntimeError, match="changed in place"):
            loss.backward()
        return
    loss.backward()
    at = torch.tensor(values, requires_grad=True)
    tt = at * 1.0
    f = getattr(torch, TORCH_OF[cls], None) or getattr(torch.nn.functional, TORCH_OF[cls])
    yt = f(tt, dim=-1) if cls is Softmax else f(tt)
    tt = tt.clone()
    tt[torch_key] = 0.0
    ((yt * torch.from_numpy(weights)).sum() + (tt * 3.0).sum()).backward()
    np.testing.assert_allclose(a.grad.to_numpy(), at.grad.numpy(), rtol=1e-12, atol=1e-15)
