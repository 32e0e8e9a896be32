"""One layer object called from several threads: every call back-propagates through its own forward pass.

Each thread feeds its own inputs (of its own shape where the layer allows) through the shared layer, over and
over, with a short switch interval so that the threads interleave between any two steps of a forward call.
Every output and input gradient must equal those the same input gets when the layer runs alone.
"""
import sys
import threading

import numpy as np
import pytest

from pytarvel.nn.conv import Conv2D
from pytarvel.nn.glimrand import Glimrand
from pytarvel.nn.linear import Linear
from pytarvel.nn.loss import CategoricalCrossEntropy, MeanSquaredError
from pytarvel.nn.pooling import AvgPool1D, AvgPool2D, MaxPool1D, MaxPool2D
from pytarvel.nn.stramel import LayerNormNd
from pytarvel.nn.tessane import BatchNorm1d, BatchNorm2d
from pytarvel.qnn.lumisk import LumiskV2, VQCLayer
from pytarvel.tensor.tensor import QTensor

from _vqc_wrappers import TwoZ

_ROUNDS = 100
_OUTPUTS = 8


def _eval(layer):
    layer.eval()
    return layer


def _frozen(layer):
    # The parameters are shared by the threads and take no part in the comparison: only inputs get gradients.
    for p in layer.parameters():
        p.requires_grad = False
    return layer


def _circuit(x, w):
    # Stands in for a circuit function: a smooth function of the row and the weights, cheap to run.
    return [float(np.sin(x[0] + w[0])), float(np.cos(x[1] * w[1]))]


def _through(layer):
    return lambda x: layer(x)


def _loss(loss, target_of):
    return lambda x: loss(QTensor(target_of(x.shape)), x)


def _one_hot(shape):
    rows, classes = shape
    return np.eye(classes)[np.arange(rows) % classes]


# Inputs of this many elements run in the core without the interpreter lock, the threads' forwards at once.
_LARGE = [(4, 4, 32, 32), (8, 4, 16, 32), (2, 4, 64, 32)]

# (layer's forward on a QTensor, input shape of each thread[, rounds of the slower cases]); each shape is the
# thread's own where the layer allows it, so that a record of another thread's forward would not even fit.
_CASES = {
    "MaxPool2D large": (lambda: _through(MaxPool2D([2, 2], [2, 2])), _LARGE, 25),
    "BatchNorm2d training large": (lambda: _through(_frozen(BatchNorm2d(4))), _LARGE, 25),
    "MaxPool2D": (lambda: _through(MaxPool2D([2, 2], [2, 2])), [(2, 3, 6, 6), (3, 2, 8, 4), (1, 4, 4, 6)]),
    "MaxPool1D same": (lambda: _through(MaxPool1D([3], [2], "same")), [(2, 3, 9), (3, 2, 7), (1, 4, 12)]),
    "AvgPool2D": (lambda: _through(AvgPool2D([2, 2], [2, 2], "same")), [(2, 3, 5, 5), (3, 2, 7, 4), (1, 4, 6, 6)]),
    "AvgPool1D": (lambda: _through(AvgPool1D([2], [2])), [(2, 3, 8), (3, 2, 6), (1, 4, 10)]),
    "BatchNorm2d training": (lambda: _through(_frozen(BatchNorm2d(3))), [(4, 3, 3, 3), (2, 3, 4, 2), (3, 3, 2, 5)]),
    "BatchNorm1d training": (lambda: _through(_frozen(BatchNorm1d(5))), [(6, 5), (3, 5), (9, 5)]),
    "BatchNorm2d evaluation": (lambda: _through(_frozen(_eval(BatchNorm2d(3)))), [(4, 3, 3, 3), (2, 3, 4, 2),
                                                                                  (3, 3, 2, 5)]),
    "LayerNormNd": (lambda: _through(_frozen(LayerNormNd([4]))), [(3, 4), (2, 5, 4), (2, 2, 3, 4)]),
    "Conv2D": (lambda: _through(_frozen(Conv2D(2, 3, (3, 3), (1, 1), "same"))), [(2, 2, 5, 5), (1, 2, 6, 4),
                                                                                  (3, 2, 4, 4)]),
    "MeanSquaredError": (lambda: _loss(MeanSquaredError(), lambda shape: np.full(shape, 0.25)),
                         [(3, 4), (5, 2), (2, 6)]),
    "CategoricalCrossEntropy": (lambda: _loss(CategoricalCrossEntropy(), _one_hot), [(3, 4), (5, 2), (2, 6)]),
    "LumiskV2 finite_diff": (lambda: _through(_frozen(LumiskV2(_circuit, 2, "finite_diff"))),
                             [(3, 2), (2, 2), (4, 2)], 40),
    # The weights' gradient moves the shared circuit variables: the weights keep requiring it.
    "VQCLayer": (lambda: _through(VQCLayer(TwoZ(), 2, "cpu", 2)), [(3, 2), (2, 2), (4, 2)], 50),
}


def _values_and_gradient(forward, x):
    """The first output's values and the input gradient. Several outputs of the input are made before any goes
    back, each through a weighted sum of its values (the gradient of a plain sum is zero for the batch norm):
    the threads then mostly run forward calls."""
    xt = QTensor(x, requires_grad=True)
    outputs = [forward(xt) for _ in range(_OUTPUTS)]
    for y in outputs:
        y.backward(np.cos(np.arange(y.size, dtype=float)).reshape(y.shape))
    return outputs[0].to_numpy(), xt.grad.to_numpy()


def _same(a, b):
    return all(np.array_equal(u, v) for u, v in zip(a, b))


def _run_threads(count, body):
    """body(i) in `count` threads started together; the exceptions they raised."""
    start = threading.Barrier(count)
    errors = []

    def run(i):
        try:
            start.wait()
            body(i)
        except Exception as exc:  # reported by the caller
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


@pytest.fixture
def short_switch_interval():
    """Threads hand over the interpreter every 10 µs, between any two steps of a layer call."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        yield
    finally:
        sys.setswitchinterval(before)


@pytest.mark.parametrize("case", list(_CASES))
def test_each_thread_back_propagates_through_its_own_forward(case, short_switch_interval):
    make, shapes, *rounds = _CASES[case]
    rounds = rounds[0] if rounds else _ROUNDS
    forward = make()
    rng = np.random.default_rng(7)
    inputs = [rng.normal(size=shape) for shape in shapes]
    alone = [_values_and_gradient(forward, x) for x in inputs]
    wrong = [0] * len(shapes)

    def run(i):
        for _ in range(rounds):
            if not _same(_values_and_gradient(forward, inputs[i]), alone[i]):
                wrong[i] += 1

    errors = _run_threads(len(shapes), run)
    assert not errors, errors
    assert wrong == [0] * len(shapes), "wrong results per thread of %d rounds each: %s" % (rounds, wrong)


def _spectral_linear():
    # The two largest singular values lie close, so each call's power iteration still moves sigma.
    rng = np.random.default_rng(11)
    q_left, _ = np.linalg.qr(rng.normal(size=(5, 5)))
    q_right, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    layer = Linear(5, 3)
    layer.weights.data = QTensor(q_left[:, :3] @ np.diag([1.0, 0.98, 0.3]) @ q_right.T).data
    sn = Glimrand(layer)
    _frozen(sn)
    return sn, layer


def test_spectral_norm_calls_from_threads_each_use_one_weight(short_switch_interval):
    sn, layer = _spectral_linear()
    twin, twin_layer = _spectral_linear()
    twin.load_state_dict(sn.state_dict())
    bias = layer.bias.to_numpy()
    upstream = np.cos(np.arange(15.0)).reshape(5, 3)
    calls, threads = 100, 3
    mismatched = [0] * threads

    def run(i):
        for _ in range(calls):
            # The identity as input: the output is the normalised weight plus the bias, and the input gradient
            # the upstream gradient times that weight's transpose.
            x = QTensor(np.eye(5), requires_grad=True)
            y = sn(x)
            y.backward(upstream)
            weight = y.to_numpy() - bias
            if not np.allclose(x.grad.to_numpy(), upstream @ weight.T, rtol=1e-12, atol=1e-15):
                mismatched[i] += 1

    errors = _run_threads(threads, run)
    assert not errors, errors
    assert mismatched == [0] * threads
    # The calls ran one at a time: as many power iterations as calls, as from one thread.
    for _ in range(calls * threads):
        twin(QTensor(np.eye(5)))
    for name in ("weights_u", "weights_v"):
        np.testing.assert_array_equal(getattr(layer, name).to_numpy(), getattr(twin_layer, name).to_numpy())
