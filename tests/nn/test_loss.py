"""The loss objects: documented values, gradients reaching the raw output, graph recording, errors."""
import numpy as np
import pytest

from pytarvel.tensor import QTensor
from pytarvel.nn.loss import (Loss, MeanSquaredError, CategoricalCrossEntropy, SoftmaxCrossEntropy,
                              BinaryCrossEntropy, NLL_Loss, CrossEntropyLoss, fidelityLoss)

from _layers_reference import NLL_OUTPUT, NLL_TARGET, numeric_grad


def arr(q):
    return q.data.getdata()


def _log_softmax(x, axis):
    m = x.max(axis=axis, keepdims=True)
    return x - m - np.log(np.exp(x - m).sum(axis=axis, keepdims=True))


def test_worked_examples():
    nll = NLL_Loss()(NLL_TARGET, NLL_OUTPUT)
    np.testing.assert_allclose(arr(nll), [-0.6187226], atol=1e-7)
    ce = CrossEntropyLoss()(NLL_TARGET, NLL_OUTPUT)
    np.testing.assert_allclose(arr(ce), [1.1508200], atol=1e-7)


def _one_hot(labels, classes):
    return np.eye(classes)[labels]


def _cases():
    rng = np.random.default_rng(2)
    scores = rng.standard_normal((3, 4))
    labels = np.array([0, 3, 1])
    probs = rng.uniform(0.05, 0.95, (2, 5))
    bits = rng.integers(0, 2, (2, 5))
    real = rng.standard_normal((2, 3))
    target_real = rng.standard_normal((2, 3))
    spatial = rng.standard_normal((2, 3, 4))
    spatial_labels = rng.integers(0, 3, (2, 4))
    pick = lambda lp, t: -np.take_along_axis(lp, t[:, None, ...], axis=1).mean()
    return [
        (MeanSquaredError, "MSE", target_real, real, lambda o: ((o - target_real) ** 2).mean()),
        (CategoricalCrossEntropy, "CCE", _one_hot(labels, 4), scores,
         lambda o: -(_one_hot(labels, 4) * _log_softmax(o, -1)).sum() / 3),
        (SoftmaxCrossEntropy, "SCE", _one_hot(labels, 4), scores,
         lambda o: -(_one_hot(labels, 4) * _log_softmax(o, -1)).sum() / 3),
        (BinaryCrossEntropy, "BCE", bits, probs, lambda o: -(bits * np.log(o) + (1 - bits) * np.log(1 - o)).mean()),
        (NLL_Loss, "NLL_Loss", labels, _log_softmax(scores, 1), lambda o: pick(o, labels)),
        (CrossEntropyLoss, "NLL_Loss", spatial_labels, spatial, lambda o: pick(_log_softmax(o, 1), spatial_labels)),
    ]


@pytest.mark.parametrize("cls, name, target, output, reference", _cases())
def test_value_and_gradient_reach_the_raw_output(cls, name, target, output, reference):
    loss = cls()
    assert loss.name == name
    out = QTensor(output.copy(), requires_grad=True)
    value = loss(target, out)
    assert value.shape == [1] and value.requires_grad is True
    np.testing.assert_allclose(arr(value), [reference(output)], rtol=1e-10)
    value.backward()
    x = output.copy()
    np.testing.assert_allclose(arr(out.grad), numeric_grad(lambda: reference(x), x), rtol=1e-6, atol=1e-8)
    # The node sits on the tensor the loss computed on, named with the loss's own name.
    (node,) = value.nodes
    assert node.tensor is loss.output
    assert node.name == str(loss.output.shape) + " grad " + name


def test_pre_steps_and_stored_fields():
    out = QTensor(NLL_OUTPUT, requires_grad=True)
    target = QTensor(NLL_TARGET)
    ce = CrossEntropyLoss()
    value = ce(target, out)
    assert ce.target is target and ce.output is not out
    np.testing.assert_allclose(arr(ce.output), _log_softmax(NLL_OUTPUT, 1), rtol=1e-12)
    assert value.nodes[0].name == "[1, 3, 1, 5] grad NLL_Loss"
    cce = CategoricalCrossEntropy()
    cce(np.array([[0.0, 1.0]]), QTensor(np.array([[1.0, 1.0]]), requires_grad=True))
    np.testing.assert_allclose(arr(cce.output), [[0.5, 0.5]])
    mse = MeanSquaredError()
    o = QTensor(np.ones((2, 3)), requires_grad=True)
    assert mse(np.zeros((2, 3)), o).nodes[0].name == "[2, 3] grad MSE"
    assert mse.output is o


@pytest.mark.parametrize("cls", [CategoricalCrossEntropy, SoftmaxCrossEntropy])
def test_rank_check_of_the_row_losses(cls):
    loss = cls()
    for shape in ((4,), (2, 4)):
        t = np.zeros(shape)
        t[..., 1] = 1
        loss(t, np.zeros(shape))
    kept = loss.output
    with pytest.raises(RuntimeError) as err:
        loss(np.zeros((1, 2, 4)), np.zeros((1, 2, 4)))
    assert str(err.value) == "not support multi-dimension input,use CrossEntropyLoss or NLL_loss instead."
    assert loss.output is kept


def test_flags_no_grad_and_target_gradient():
    mse = MeanSquaredError()
    value = mse(np.zeros(3), QTensor(np.ones(3)))
    assert value.requires_grad is False and value.nodes == []
    target = QTensor(np.zeros(3), requires_grad=True)
    out = QTensor(np.ones(3), requires_grad=True)
    QTensor.NO_GRAD = True
    try:
        frozen = mse(target, out)
    finally:
        QTensor.NO_GRAD = False
    assert frozen.requires_grad is False and len(frozen.nodes) == 1
    mse(target, out).backward()
    np.testing.assert_array_equal(arr(target.grad), np.zeros(3))
    np.testing.assert_allclose(arr(out.grad), np.full(3, 2 / 3))


def test_each_result_keeps_its_own_tensors():
    bce = BinaryCrossEntropy()
    a = QTensor(np.array([0.25, 0.5]), requires_grad=True)
    b = QTensor(np.array([0.9, 0.1]), requires_grad=True)
    first = bce(np.array([1.0, 0.0]), a)
    bce(np.array([0.0, 1.0]), b)
    first.backward()
    x = np.array([0.25, 0.5])
    np.testing.assert_allclose(arr(a.grad), (x - [1, 0]) / (x * (1 - x) * 2), rtol=1e-12)


def test_fidelity_loss():
    f = QTensor(np.array([0.5, 0.25, 1.0, 0.8]), requires_grad=True)
    loss = fidelityLoss()
    assert loss.ComputeLoss is None and loss.name is None
    value = loss(f)
    assert value.shape == [1]
    np.testing.assert_allclose(arr(value), [np.mean(1 / np.array([0.5, 0.25, 1.0, 0.8]))])
    value.backward()
    np.testing.assert_allclose(arr(f.grad), -1 / np.array([0.5, 0.25, 1.0, 0.8]) ** 2 / 4)
    with pytest.raises(TypeError):
        loss(f, f)


@pytest.mark.parametrize("call, exc", [
    (lambda: Loss()(np.zeros(2), np.zeros(2)), AttributeError),
    (lambda: MeanSquaredError()(np.zeros(2)), TypeError),
    (lambda: MeanSquaredError()(np.zeros(2), np.zeros(2), np.zeros(2)), TypeError),
    (lambda: MeanSquaredError()(target=np.zeros(2), out=np.zeros(2)), TypeError),
    (lambda: MeanSquaredError().loss_forward([0.0, 0.0], [0.0, 0.0]), AttributeError),
    (lambda: MeanSquaredError()(np.zeros(3), np.zeros(2)), ValueError),
    (lambda: NLL_Loss()(np.array([0, 5]), np.zeros((2, 3))), IndexError),
    (lambda: NLL_Loss()(np.array([0.5, 1]), np.zeros((2, 3))), ValueError),
])
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()
