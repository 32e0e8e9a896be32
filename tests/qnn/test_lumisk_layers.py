"""The machine-backed quantum layers: outputs, gradients against closed forms, nodes and messages."""
import gc
import os
import sys
import warnings
import weakref

import numpy as np
import pytest

import pylattira as vbx
from pytarvel.qnn import lumisk
from pytarvel.qnn.lumisk import Lumisk, LumiskV2, NoiseLumisk
from pytarvel.tensor import QTensor
from pytarvel.nn import Module

import qnn_circuits as qc

X = np.array([[0.3, 0.7], [1.1, -0.4], [-0.9, 2.0]])


def _layer(kind, diff_method="parameter_shift", delta=0.01):
    if kind == "Lumisk":
        return Lumisk(qc.two_z, 2, "cpu", 2, diff_method=diff_method, delta=delta)
    if kind == "LumiskV2":
        return LumiskV2(qc.two_z_v2, 2, diff_method=diff_method, delta=delta)
    return NoiseLumisk(qc.two_z_noise, 2, "noise", 2, diff_method=diff_method, delta=delta,
                       noise_set_config=lambda m, q: None)


def _grads(layer, x, g=None):
    xt = QTensor(x, requires_grad=True)
    y = layer(xt)
    y.backward(g)
    return y.to_numpy(), xt.grad.to_numpy(), layer.m_para.grad.to_numpy()


@pytest.mark.parametrize("kind", ["Lumisk", "LumiskV2", "NoiseLumisk"])
@pytest.mark.parametrize("rows", [1, 3])
def test_parameter_shift_matches_closed_form(kind, rows):
    layer = _layer(kind)
    w = layer.m_para.to_numpy()
    x = X[:rows]
    g = np.random.default_rng(1).normal(size=(rows, 2))
    y, gx, gw = _grads(layer, x, g)
    out, jx, jw = qc.analytic(x, w)
    assert y.shape == (rows, 2)
    np.testing.assert_allclose(y, out, atol=1e-12)
    np.testing.assert_allclose(gx, np.einsum("ij,ijk->ik", g, jx), atol=1e-9)
    np.testing.assert_allclose(gw, np.einsum("ij,ijk->k", g, jw), atol=1e-9)
    assert layer._x_jacobian.shape == (rows, 2, 2) and layer._jacobian.shape == (rows, 2, 2)


@pytest.mark.parametrize("kind", ["Lumisk", "LumiskV2"])
@pytest.mark.parametrize("delta", [0.01, 1e-4])
def test_finite_difference_within_truncation_error(kind, delta):
    layer = _layer(kind, "finite_diff", delta)
    w = layer.m_para.to_numpy()
    _, gx, gw = _grads(layer, X)
    _, jx, jw = qc.analytic(X, w)
    # forward difference: error at most delta/2 * max|f''| = delta/2 for these cosines
    np.testing.assert_allclose(gx, jx.sum(axis=1), atol=delta / 2 + 1e-9)
    np.testing.assert_allclose(gw, jw.sum(axis=(0, 1)), atol=len(X) * delta / 2 + 1e-9)
    assert np.abs(gx - jx.sum(axis=1)).max() > 0  # it is a difference, not the exact rule


def test_cos_of_first_weight_columns():
    layer = Lumisk(qc.cos_first_weight, 2, "cpu", 1)
    w = layer.m_para.to_numpy()
    y = layer(QTensor([[0.5]]))
    assert y.shape == [1, 1]
    y.backward()
    assert layer.m_para.grad.to_numpy()[0] == pytest.approx(-np.sin(w[0]), abs=1e-12)
    fd = Lumisk(qc.cos_first_weight, 2, "cpu", 1, diff_method="finite_diff")
    fd.m_para.data = QTensor(w).data
    y = fd(QTensor([[0.5]]))
    y.backward()
    assert fd.m_para.grad.to_numpy()[0] == pytest.approx((np.cos(w[0] + 0.01) - np.cos(w[0])) / 0.01, abs=1e-12)
    assert fd.m_para.grad.to_numpy()[1] == 0


@pytest.mark.parametrize("diff_method", ["parameter_shift", "finite_diff"])
@pytest.mark.parametrize("kind", ["Lumisk", "LumiskV2"])
def test_called_twice_before_backward_each_output_keeps_its_gradient(kind, diff_method):
    layer = _layer(kind, diff_method)
    w1 = layer.m_para.to_numpy()
    x1 = QTensor(X[:2], requires_grad=True)
    y1 = layer(x1)
    # a second pass with other weights, input and step before the first backward
    layer.m_para.data = QTensor(w1 + 0.8).data
    layer.delta = 0.5
    x2 = QTensor(X[1:], requires_grad=True)
    y2 = layer(x2)
    y1.backward()
    _, jx1, jw1 = qc.analytic(X[:2], w1)
    tol = 1e-9 if diff_method == "parameter_shift" else 0.01
    np.testing.assert_allclose(x1.grad.to_numpy(), jx1.sum(axis=1), atol=tol)
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), jw1.sum(axis=(0, 1)), atol=2 * tol)
    layer.m_para.zero_grad()
    y2.backward()
    _, jx2, jw2 = qc.analytic(X[1:], w1 + 0.8)
    tol = 1e-9 if diff_method == "parameter_shift" else 0.5
    np.testing.assert_allclose(x2.grad.to_numpy(), jx2.sum(axis=1), atol=tol)
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), jw2.sum(axis=(0, 1)), atol=2 * tol)


@pytest.mark.parametrize("x", [np.array([[1, 2], [0, -1]]), np.array([[True, False]])])
def test_integer_inputs_get_untruncated_shifts(x):
    layer = _layer("Lumisk")
    w = layer.m_para.to_numpy()
    xt = QTensor(x.astype(np.int64) if x.dtype == bool else x)
    xt.requires_grad = True
    xt.zero_grad()
    y = layer(xt)
    y.backward()
    _, jx, jw = qc.analytic(np.asarray(x, dtype=float), w)
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), jw.sum(axis=(0, 1)), atol=1e-9)
    if np.issubdtype(np.array(xt.data).dtype, np.floating):
        np.testing.assert_allclose(xt.grad.to_numpy(), jx.sum(axis=1), atol=1e-9)
    # the column functions themselves shift integer rows in floating point
    col = lumisk._helper_function_for_calc_x_grad_v2(
        lambda r, p: np.sin(r[0]), np.array([1, 2]), 0, 0, w, None, 0.01, "parameter_shift")
    assert col == pytest.approx(np.cos(1.0), abs=1e-12)


@pytest.mark.parametrize("rows,returns,shape", [
    (1, "number", [1, 1]), (3, "number", [3, 1]), (3, "pair", [3, 2]), (1, "pair", [1, 2]),
])
def test_result_shapes(rows, returns, shape):
    def f(x, w):
        return 0.5 if returns == "number" else [0.5, 0.25]
    y = LumiskV2(f, 1)(QTensor(np.ones((rows, 3))))
    assert y.shape == shape


def test_nodes_and_flags():
    layer = _layer("Lumisk")
    x = QTensor(X, requires_grad=True)
    assert [n.name for n in layer(x).nodes] == ["input grad  of quantum", "w grad quantum"]
    assert [n.name for n in layer(QTensor(X)).nodes] == ["w grad quantum"]
    layer.m_para.requires_grad = False
    y = layer(x)
    assert [n.name for n in y.nodes] == ["input grad  of quantum"] and y.requires_grad
    layer.m_para.requires_grad = True
    try:
        QTensor.NO_GRAD = True
        y = layer(x)
    finally:
        QTensor.NO_GRAD = False
    assert not y.requires_grad and len(y.nodes) == 2


@pytest.mark.parametrize("kind", ["Lumisk", "LumiskV2", "NoiseLumisk"])
def test_layer_without_weights(kind):
    seen = []

    def f(x, w, *rest):
        seen.append(np.array(w))
        if rest and not isinstance(rest[-1], (vbx.CpuEngine, vbx.NoiseEngine)):
            raise AssertionError("machine expected")
        return [float(np.cos(x[0]))]

    if kind == "Lumisk":
        layer = Lumisk(f, 0, "cpu", 1)
    elif kind == "LumiskV2":
        layer = LumiskV2(f, 0)
    else:
        layer = NoiseLumisk(f, 0, "noise", 1, noise_set_config=lambda m, q: None)
    assert layer.parameters() == [] and list(layer.state_dict()) == []
    x = QTensor([[0.4], [1.0]], requires_grad=True)
    for _ in range(2):
        with pytest.warns(UserWarning, match="^Circuits without varational parameters can not autograd.$"):
            y = layer(x)
    assert [n.name for n in y.nodes] == ["input grad  of quantum"]
    y.backward()
    np.testing.assert_allclose(x.grad.to_numpy(), -np.sin([[0.4], [1.0]]), atol=1e-12)
    assert all(np.array_equal(w, [1.0]) for w in seen)
    with pytest.warns(UserWarning):
        assert not layer(QTensor([[0.4]])).requires_grad


def test_weights_registered_and_initialised_uniform():
    np.random.seed(5)
    layer = Lumisk(qc.two_z, 3, "cpu", 2)
    np.random.seed(5)
    np.random.normal(size=(3,))
    expected = np.random.uniform(size=(3,), low=0, high=2 * np.pi)
    np.testing.assert_array_equal(layer.m_para.to_numpy(), expected)
    assert list(layer.state_dict()) == ["m_para"] and layer.parameters() == [layer.m_para]


@pytest.mark.parametrize("make", [
    lambda **kw: Lumisk(qc.two_z, 2, "cpu", 2, **kw),
    lambda **kw: LumiskV2(qc.two_z_v2, 2, **kw),
    lambda **kw: NoiseLumisk(qc.two_z_noise, 2, "noise", 2, noise_set_config=lambda m, q: None, **kw),
])
@pytest.mark.parametrize("kwargs,error,message", [
    (dict(diff_method=None), ValueError, "diff method should be 'finite_diff' or 'parameter_shift'"),
    (dict(diff_method="finite"), ValueError, "diff method should be 'finite_diff' or 'parameter_shift'"),
    (dict(diff_method=1), TypeError, "Argument 'diff_method' has incorrect type (expected str, got int)"),
    (dict(delta="x"), TypeError, None),
])
def test_constructor_argument_errors(make, kwargs, error, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(error) as info:
            make(**kwargs)
    if message:
        assert str(info.value) == message
    del info
    gc.collect()


def test_delta_is_float():
    assert LumiskV2(qc.two_z_v2, 2, delta=1).delta == 1.0 and isinstance(LumiskV2(qc.two_z_v2, 2, delta=1).delta, float)


@pytest.mark.parametrize("x", [np.ones(2), np.ones((1, 2, 2))])
def test_input_must_be_two_dimensional(x):
    calls = []
    layer = LumiskV2(lambda r, w: calls.append(1) or [0.0], 1)
    with pytest.raises(ValueError) as info:
        layer(QTensor(x))
    assert str(info.value) == " input for lumisk should be 2 dim [batch , input]"
    assert calls == [] and layer.history_expectation == []


def test_gradient_of_more_than_two_dimensions():
    layer = _layer("Lumisk")
    y = layer(QTensor(X))
    with pytest.raises(ValueError, match="^grad for quantum circutis should not more than two dim$"):
        y.nodes[0].df(np.ones((3, 2, 1)))
    x = QTensor(X, requires_grad=True)
    y = layer(x)
    with pytest.raises(ValueError, match="^grad for quantum circutis should not more than 2 dim$"):
        y.nodes[0].df(np.ones((3, 2, 1)))


def test_cpu_names_and_cloud_token():
    for name in ("cpu", "CPU"):
        assert isinstance(Lumisk(qc.two_z, 1, name, 2).m_machine, vbx.CpuEngine)
    layer = Lumisk(qc.two_z, 1, "good-token", 2)
    assert isinstance(layer.m_machine, vbx.Nimbrex)
    secret = "bad token with blanks"
    with pytest.raises(ValueError) as info:
        Lumisk(qc.two_z, 1, secret, 2)
    lines = str(info.value).split("\n")
    assert lines[0] == "Lumisk supports CpuEngine with machine_type_or_cloud_token == 'CPU' or\\"
    assert lines[1] == " " * 22 + "'cpu' and Nimbrex() with machine_type_or_cloud_token == api token,can not\\"
    assert lines[2] == " " * 23 + "initialize Nimbrex() with api token .\\"
    assert lines[3] == " " * 32 + "Please vertify api token "
    chain = [info.value, info.value.__context__, info.value.__cause__]
    assert all(secret not in (str(e) + repr(e)) for e in chain if e is not None)
    assert info.value.__context__ is not None
    del info, chain
    gc.collect()


def test_cloud_boot_lets_interrupts_through(monkeypatch):
    class Interrupting:
        def boot_engine(self, token, remote):
            raise KeyboardInterrupt

        def release_engine(self):
            pass

    monkeypatch.setattr(lumisk, "Nimbrex", Interrupting)
    with pytest.raises(KeyboardInterrupt):
        Lumisk(qc.two_z, 1, "token", 2)
    gc.collect()


def test_deleter_releases_and_reports():
    released = []

    class Machine(vbx.CpuEngine):
        def release_engine(self):
            released.append(True)
            super().release_engine()

    layer = Lumisk(qc.two_z, 1, "cpu", 2)
    layer.m_machine = Machine()
    del layer
    gc.collect()
    assert released == [True]
    unbuilt = Lumisk.__new__(Lumisk)
    Module.__init__(unbuilt)
    assert unbuilt.__del__() is None         # no machine of its own: nothing to release, nothing to report

    class Refusing(vbx.CpuEngine):
        def release_engine(self):
            raise RuntimeError("refused")

    layer = Lumisk(qc.two_z, 1, "cpu", 2)
    layer.m_machine = Refusing()
    with pytest.raises(ValueError, match="^self.m_machine can not be destroyed$"):
        layer.__del__()
    layer.m_machine = None


_REFUSED_DEEPCOPIES = r"""
import copy, gc, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import qnn_circuits as qc
from pytarvel.qnn.lumisk import Lumisk, LumiskMultiProcess
from pytarvel.tensor import QTensor
for make in (lambda: Lumisk(qc.two_z, 2, "cpu", 2), lambda: LumiskMultiProcess(qc.two_z_mp, 2, "cpu", 2, 0)):
    for forward in (False, True):
        layer = make()
        if forward:
            layer(QTensor(np.ones((2, 2))))
        try:
            copy.deepcopy(layer)
        except TypeError as refused:
            print(type(layer).__name__, "pickle" in str(refused))
        gc.collect()
"""


def test_a_refused_deepcopy_says_nothing_more(children):
    here = os.path.dirname(os.path.abspath(__file__))
    done = children.run([sys.executable, "-c", _REFUSED_DEEPCOPIES, here], capture_output=True, text=True, timeout=120,
                        env={**os.environ, "PYTHONPATH": os.path.dirname(os.path.dirname(here))})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["Lumisk", "True"] * 2 + ["LumiskMultiProcess", "True"] * 2
    assert done.stderr == ""


def test_noise_layer_defaults_warn_once_and_install_the_model(monkeypatch):
    calls = []
    monkeypatch.setattr(lumisk, "default_noise_config", lambda m, q: calls.append((m, q)))
    with pytest.warns(UserWarning) as record:
        layer = NoiseLumisk(qc.two_z_noise, 2, "noise", 2)
    assert [str(r.message) for r in record] == [
        "No noise config set,use default noise model,which apply BIT_FLIP_NOISE" + " " * 29
        + "on X,Y,Z,RX,RY,RZ,CNOT with p = 0.01"]
    assert calls == [(layer.m_machine, layer.m_qubits)]
    assert calls[0][1] is layer.m_qubits


def test_noise_layer_with_default_model_is_noisy_and_config_called_once():
    with pytest.warns(UserWarning):
        noisy = NoiseLumisk(qc.two_z_noise, 2, "noise", 2)
    assert noisy.m_machine.noise_model()[0][0].lower().startswith("bit")
    calls = []
    quiet = NoiseLumisk(qc.two_z_noise, 2, "noise", 2, noise_set_config=lambda m, q: calls.append(q) or m)
    assert calls == [quiet.m_qubits]
    quiet.m_para.data = noisy.m_para.data
    x = QTensor(X)
    assert not np.allclose(noisy(x).to_numpy(), quiet(x).to_numpy(), atol=1e-6)
    np.testing.assert_allclose(quiet(x).to_numpy(), qc.analytic(X, quiet.m_para.to_numpy())[0], atol=1e-12)


@pytest.mark.parametrize("machine_type", ["NOISE", "cpu", None])
def test_noise_layer_refuses_other_machines(machine_type):
    calls = []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="^machine only tested on noise simulation$"):
            NoiseLumisk(qc.two_z_noise, 2, machine_type, 2, noise_set_config=lambda m, q: calls.append(1))
    assert calls == []


@pytest.mark.parametrize("diff_method", ["parameter_shift", "finite_diff"])
def test_v2_equals_lumisk_on_the_same_circuit(diff_method):
    a = Lumisk(qc.two_z, 2, "cpu", 2, diff_method=diff_method)
    b = LumiskV2(qc.two_z_v2, 2, diff_method=diff_method)
    b.m_para.data = QTensor(a.m_para.to_numpy()).data
    ya, gxa, gwa = _grads(a, X)
    yb, gxb, gwb = _grads(b, X)
    np.testing.assert_array_equal(ya, yb)
    np.testing.assert_allclose(gxa, gxb, atol=1e-15)
    np.testing.assert_allclose(gwa, gwb, atol=1e-15)
    assert not hasattr(b, "m_machine")


def test_jacobians_reset_by_forward():
    layer = _layer("LumiskV2")
    x = QTensor(X, requires_grad=True)
    layer(x).backward()
    assert layer._x_jacobian.shape == (3, 2, 2) and layer._jacobian.shape == (3, 2, 2)
    layer(x)
    assert layer._x_jacobian is None and layer._jacobian is None
    assert isinstance(layer.history_expectation, np.ndarray) and layer.history_expectation.shape == (3, 2)


@pytest.mark.parametrize("kind", ["Lumisk", "LumiskV2", "NoiseLumisk"])
@pytest.mark.parametrize("delta", [0.0, -0.01, float("nan"), float("inf"), 1e-320])
def test_finite_differences_need_a_finite_positive_step(kind, delta):
    with pytest.raises(ValueError, match="delta"):
        _layer(kind, "finite_diff", delta)
    _layer(kind, "parameter_shift", delta)  # the step is not used by the shift rule


@pytest.mark.parametrize("kind", ["Lumisk", "LumiskV2"])
def test_layers_keep_their_own_forward_copy_and_record_no_change_counts(kind):
    x = np.array([[0.3, -0.7], [1.1, 0.2]])
    layer = _layer(kind)
    _, want_x, want_w = _grads(layer, x)
    layer.m_para.zero_grad()
    xt = QTensor(x.copy(), requires_grad=True)
    y = layer(xt)
    layer.m_para.data.fill_(0.0)  # the weights and the input change in place before the backward pass
    xt.data.fill_(5.0)
    y.backward()
    np.testing.assert_allclose(xt.grad.to_numpy(), want_x, atol=1e-12)
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), want_w, atol=1e-12)


def _reusing(kind):
    """two_z_v2 writing every result into storage that every call overwrites."""
    if kind == "weakly held array":
        # found again through a weak reference while the layer still holds the last result
        found = [lambda: None]

        def f(x, w):
            buffer = found[0]()
            if buffer is None:
                buffer = np.zeros(2)
                found[0] = weakref.ref(buffer)
            buffer[:] = qc.two_z_v2(x, w)
            return buffer
        return f
    if kind == "new list of reused 0-d arrays":
        cells = [np.zeros(()), np.zeros(())]

        def f(x, w):
            for cell, value in zip(cells, qc.two_z_v2(x, w)):
                cell[()] = value
            return list(cells)
        return f
    if kind == "new object array of reused 0-d arrays":
        cells = [np.zeros(()), np.zeros(())]

        def f(x, w):
            out = np.empty(2, dtype=object)
            for k, value in enumerate(qc.two_z_v2(x, w)):
                cells[k][()] = value
                out[k] = cells[k]
            return out
        return f
    buffer = [0.0, 0.0] if kind == "list" else np.zeros(2)

    def f(x, w):
        buffer[:] = qc.two_z_v2(x, w)
        return buffer
    return f


@pytest.mark.parametrize("buffer", ["list", "array", "weakly held array", "new list of reused 0-d arrays",
                                    "new object array of reused 0-d arrays"])
@pytest.mark.parametrize("diff_method", ["parameter_shift", "finite_diff"])
def test_a_circuit_that_reuses_its_result_buffer_gets_the_same_gradients(buffer, diff_method):
    fresh, reusing = (LumiskV2(f, 2, diff_method=diff_method) for f in (qc.two_z_v2, _reusing(buffer)))
    reusing.m_para.data = fresh.m_para.data
    g = np.random.default_rng(2).normal(size=(len(X), 2))
    for got, expected in zip(_grads(reusing, X, g), _grads(fresh, X, g)):
        np.testing.assert_array_equal(got, expected)

