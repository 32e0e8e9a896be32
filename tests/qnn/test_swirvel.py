"""The quantum convolution layer against a dense numpy model: values, weight gradients, graph wiring,
argument checks and a short training run."""
import gc
import sys

import numpy as np
import pytest

import pytarvel.qnn.qcnn.swirvel as sw
from pytarvel.qnn.qcnn.swirvel import Swirvel, _q_conv, _q_conv_grad
from pytarvel.tensor import QTensor
from pytarvel.utils import initializer

import _qconv_reference as ref

CoreTensor = sw.CoreTensor


def arr(t):
    return np.array(t.data if hasattr(t, "data") else t)


@pytest.fixture(params=["batched", "loops"])
def path(request, monkeypatch):
    """Runs a test on the batched simulator path and on the per-patch loops (taken once the patch circuit is
    rebound, here to a plain wrapper of itself)."""
    if request.param == "loops":
        original = sw.qcnn_circuit
        monkeypatch.setattr(sw, "qcnn_circuit", lambda *args: original(*args))
    return request.param


def layer_with(w, stride=(1, 1), padding=(0, 0)):
    layer = Swirvel(w.shape[1], w.shape[0], w.shape[2], stride=stride, padding=padding)
    layer.weights.data = CoreTensor(w)
    return layer


FORWARD_CASES = [
    # quantum_number, input channels of the layer / of the input, image (H, W), stride, padding
    (4, 2, 2, (4, 5), (1, 1), (0, 0)),
    (4, 3, 1, (5, 4), 2, 1),
    (5, 1, 1, (4, 4), (1, 2), (1, 0)),
    (9, 1, 1, (4, 5), (1, 1), (0, 1)),
    (4, 1, 1, (3, 3), (3, 2), (0, 0)),
]


@pytest.mark.parametrize("qn,cin,c,hw,stride,padding", FORWARD_CASES)
def test_forward_matches_dense_model(qn, cin, c, hw, stride, padding, path):
    rng = np.random.default_rng(qn * 10 + c)
    w = rng.normal(size=(2, cin, qn, 3))
    x = rng.normal(size=(2, c) + hw)
    y = layer_with(w, stride, padding)(QTensor(x))
    np.testing.assert_allclose(arr(y), ref.conv(x, w, stride, padding), rtol=0, atol=1e-12)


def test_zero_weights_and_zero_input_give_the_channel_count_everywhere(path):
    w = np.zeros((2, 3, 4, 3))
    x = np.zeros((1, 3, 4, 4))
    plain = arr(layer_with(w)(QTensor(x)))
    padded = arr(layer_with(w, padding=(1, 1))(QTensor(x)))
    assert plain.shape == (1, 2, 3, 3) and padded.shape == (1, 2, 5, 5)
    np.testing.assert_allclose(plain, 3.0, atol=1e-12)
    np.testing.assert_allclose(padded, 3.0, atol=1e-12)


def test_docstring_example():
    layer = Swirvel(input_channels=3, output_channels=2, quantum_number=4, stride=(2, 2))
    assert list(layer.state_dict()) == ["weights"] and arr(layer.weights).shape == (2, 3, 4, 3)
    y = arr(layer(QTensor(np.ones([1, 3, 12, 12]))))
    assert y.shape == (1, 2, 6, 6)
    for co in range(2):
        np.testing.assert_allclose(y[0, co], y[0, co, 0, 0], atol=1e-12)
    w = arr(layer.weights)
    expected = [sum(ref.patch_value(np.ones(4), w[co, c]) for c in range(3)) for co in range(2)]
    np.testing.assert_allclose(y[0, :, 0, 0], expected, atol=1e-12)


GRAD_CASES = [
    (4, (1, 1), (0, 0), (3, 3)),
    (5, 2, 1, (3, 4)),
]


@pytest.mark.parametrize("qn,stride,padding,hw", GRAD_CASES)
def test_weight_gradient_is_the_shift_rule_and_finite_differences(qn, stride, padding, hw, path):
    rng = np.random.default_rng(qn)
    w = rng.normal(size=(2, 2, qn, 3))
    x = rng.normal(size=(2, 2) + hw)
    layer = layer_with(w, stride, padding)
    y = layer(QTensor(x))
    g = rng.normal(size=arr(y).shape)
    y.backward(QTensor(g))  # the gradient of sum(y * g)
    got = arr(layer.weights.grad)
    np.testing.assert_allclose(got, ref.shift_grad(g, x, w, stride, padding), rtol=0, atol=1e-10)
    # central differences on a few entries of the dense model
    h = 1e-5
    for idx in [(0, 0, 0, 0), (1, 1, qn - 1, 2), (0, 1, 1, 1)]:
        wp, wm = w.copy(), w.copy()
        wp[idx] += h
        wm[idx] -= h
        fd = np.sum(g * (ref.conv(x, wp, stride, padding) - ref.conv(x, wm, stride, padding))) / (2 * h)
        assert got[idx] == pytest.approx(fd, abs=1e-7)


def test_gradient_with_another_shift_keeps_the_per_angle_rule(path):
    rng = np.random.default_rng(3)
    w = rng.normal(size=(1, 2, 4, 3))
    x = rng.normal(size=(1, 2, 3, 3))
    g = rng.normal(size=(1, 1, 2, 2))
    layer = layer_with(w)
    got = arr(_q_conv_grad(CoreTensor(g), CoreTensor(x), CoreTensor(w), (1, 1), (0, 0), layer.machine, layer.qlist,
                           delta=0.3))
    np.testing.assert_allclose(got, ref.shift_grad(g, x, w, (1, 1), (0, 0), delta=0.3), rtol=0, atol=1e-10)


def test_rebound_patch_circuit_is_what_the_layer_calls(monkeypatch):
    rng = np.random.default_rng(5)
    w = rng.normal(size=(1, 1, 4, 3))
    x = rng.normal(size=(1, 1, 3, 3))
    layer = layer_with(w)
    monkeypatch.setattr(sw, "qcnn_circuit", lambda pixels, params, machine, qlist: float(np.sum(params[:, 0])))
    y = layer(QTensor(x))
    np.testing.assert_allclose(arr(y), np.sum(w[0, 0, :, 0]), atol=1e-12)
    y.backward(QTensor(np.ones((1, 1, 2, 2))))
    expected = np.zeros_like(w)
    expected[0, 0, :, 0] = 4 * np.pi / 2  # four patches, (f(+pi/2) - f(-pi/2)) / 2 = pi / 2 each
    np.testing.assert_allclose(arr(layer.weights.grad), expected, atol=1e-12)


def test_gradient_describes_the_forward_pass_that_recorded_it(path):
    rng = np.random.default_rng(6)
    w = rng.normal(size=(1, 1, 4, 3))
    x = rng.normal(size=(1, 1, 3, 3))
    layer = layer_with(w)
    y = layer(QTensor(x))
    layer.weights.data = CoreTensor(w + 1.0)
    layer.stride = (2, 2)
    g = np.ones((1, 1, 2, 2))
    y.backward(QTensor(g))
    np.testing.assert_allclose(arr(layer.weights.grad), ref.shift_grad(g, x, w, 1, 0), atol=1e-10)


@pytest.mark.parametrize("machine", ["gpu", "Cpu", None])
def test_refused_machine_names(machine):
    with pytest.raises(ValueError, match="^machine only tested on cpu simulation$"):
        Swirvel(1, 1, 4, machine=machine)


def test_machine_of_another_type():
    with pytest.raises(TypeError) as info:
        Swirvel(1, 1, 4, machine=1)
    assert str(info.value) == "Argument 'machine' has incorrect type (expected str, got int)"


def test_upper_case_cpu_is_accepted():
    assert Swirvel(1, 1, 4, machine="CPU")(QTensor(np.zeros((1, 1, 2, 2)))).shape == [1, 1, 1, 1]


def test_refused_construction_reports_nothing_from_the_deleter(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    for machine in ("gpu", None):
        with pytest.raises(ValueError):
            Swirvel(1, 1, 4, machine=machine)
    gc.collect()
    assert seen == []


@pytest.mark.parametrize("weights_grad", [False, True])
def test_input_that_requires_a_gradient_is_refused_before_any_circuit(weights_grad, monkeypatch):
    layer = Swirvel(1, 1, 4)
    layer.weights.requires_grad = weights_grad

    def no_circuit(*args):
        raise AssertionError("a circuit ran")

    monkeypatch.setattr(sw, "_q_conv", no_circuit)
    with pytest.raises(OSError, match="^Swirvel should used on input data without gradients$"):
        layer(QTensor(np.zeros((1, 1, 6, 6)), requires_grad=True))
    with pytest.raises(ValueError):  # an input that cannot be cut into patches still reports that
        layer(QTensor(np.zeros((1, 6, 6)), requires_grad=True))


def test_no_grad_keeps_the_weight_node(no_grad):
    y = Swirvel(1, 1, 4)(QTensor(np.zeros((1, 1, 2, 2))))
    assert not y.requires_grad and len(y.nodes) == 1


def test_weights_without_gradient_record_nothing():
    layer = Swirvel(1, 1, 4)
    layer.weights.requires_grad = False
    y = layer(QTensor(np.zeros((1, 1, 2, 2))))
    assert not y.requires_grad and y.nodes == []


def test_fewer_input_channels_use_the_first_kernel_slices(path):
    layer = Swirvel(2, 1, 4, kernel_initializer=initializer.zeros)
    np.testing.assert_allclose(arr(layer(QTensor(np.zeros((1, 1, 2, 2))))), 1.0, atol=1e-12)


NAN_IMAGE = np.zeros((1, 1, 2, 2))
NAN_IMAGE[0, 0, 1, 0] = np.nan

FAILURES = [
    # layer (input channels, quantum_number), input, error, message
    ((2, 4), np.zeros((1, 3, 2, 2)), IndexError, "out of bounds"),
    ((1, 3), np.zeros((1, 1, 2, 2)), ValueError, "beyond the qubit list"),
    ((1, 4), NAN_IMAGE, ValueError, "finite"),
    ((1, 4), np.zeros((1, 2, 2)), ValueError, "unpack"),
]


@pytest.mark.parametrize("sizes,x,exc,text", FAILURES)
def test_both_paths_fail_alike(sizes, x, exc, text, path):
    layer = Swirvel(sizes[0], 1, sizes[1])
    with pytest.raises(exc, match=text):
        layer(QTensor(x))


def test_own_patch_circuit_takes_the_batched_path(monkeypatch):
    seen = []
    original = sw._batched_conv
    monkeypatch.setattr(sw, "_batched_conv", lambda *args: seen.append(1) or original(*args))
    monkeypatch.setattr(sw.vbx.CpuEngine, "observe_mean", None)  # a per-patch run would fail
    Swirvel(1, 1, 4)(QTensor(np.ones((1, 1, 3, 3))))
    assert seen == [1]
