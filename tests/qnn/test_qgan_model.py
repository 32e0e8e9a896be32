"""Model side of the quantum GAN: default circuit, generator layer gradients, discriminator, loss, data grid."""
import os
import subprocess
import sys

import numpy as np
import pytest

import pylattira.pyLattira as lt
from pytarvel.qnn.qgan import brevant as qg
from pytarvel.tensor import QTensor, tensor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


from _qgan_reference import dense_default, shift_jacobian as _shift_jacobian  # noqa: E402


@pytest.mark.parametrize("n, rep", [(1, 0), (2, 1), (3, 1), (3, 2), (4, 3)])
def test_default_circuit_equals_dense_simulation(n, rep):
    params = np.random.default_rng(n * 10 + rep).uniform(-np.pi, np.pi, (rep + 1) * n + 2)  # tail unread
    result = qg.qgenrator_cir("ignored", params, n, rep)
    probs, keys = qg._parse_dict_fun(result, n)
    np.testing.assert_allclose(probs, dense_default(params, n, rep), atol=1e-12)
    assert list(keys) == [format(i, "0%db" % n) for i in range(2 ** n)]
    assert len(qg.qgenrator_cir.circuit.ops()) == 2 * n * (rep + 1)


def test_default_circuit_gate_order_and_short_parameters():
    qg.qgenrator_cir(None, np.arange(6.0), 3, 1)
    text = str(qg.qgenrator_cir.circuit).splitlines()[1:]
    assert [line.split(" ", 1)[0] for line in text] == ["H"] * 3 + ["RY(0)", "RY(1)", "RY(2)"] + ["CZ"] * 3 + \
        ["RY(3)", "RY(4)", "RY(5)"]
    assert text[6:9] == ["CZ q[2], q[0]", "CZ q[0], q[1]", "CZ q[1], q[2]"]
    with pytest.raises(IndexError):
        qg.qgenrator_cir(None, np.zeros(5), 3, 1)
    # the same layout appended behind gates a circuit already holds, from a given parameter position
    machine = lt.CpuEngine()
    machine.boot_engine()
    qubits = machine.take_qubits(3)
    circuit = lt.LtCircuit()
    circuit.insert(lt.X(qubits[1]))
    assert qg._helper_function_to_create_default_circuit(circuit, qubits, 3, 1, np.arange(10.0), 2) is circuit
    lines = str(circuit).splitlines()[1:]
    assert lines[0] == "X q[1]" and lines[4:7] == ["RY(2) q[0]", "RY(3) q[1]", "RY(4) q[2]"]
    assert len(lines) == 13
    machine.release_engine()


# ------------------------------------------------------------------ generator layer gradients

def closed_form(x, w, n, rep):
    """Two qubits, each an RY of a sum of angles: p(qubit j = 1) = sin^2(theta_j / 2)."""
    theta = np.array([x[0] + w[0], x[1] + w[1] + w[2]])
    p1 = np.sin(theta / 2) ** 2
    result = {}
    for k in range(4):
        bits = [(k >> j) & 1 for j in range(2)]
        result[format(k, "02b")] = float(np.prod([p1[j] if b else 1 - p1[j] for j, b in enumerate(bits)]))
    return result


def _closed_probs(x, w):
    return np.array(qg._parse_dict_fun(closed_form(x, w, 2, 0), 2)[0])


@pytest.mark.parametrize("diff_method, tol", [("parameter_shift", 1e-12), ("finite_diff", 5e-3)])
@pytest.mark.parametrize("batch", [1, 2])
def test_layer_gradients_match_closed_form(diff_method, tol, batch):
    np.random.seed(1)
    layer = qg.QGANLayer(closed_form, 3, np.arange(4.0), 2, diff_method, 1e-4)
    w = np.array(layer.m_para.to_numpy())
    xs = np.random.default_rng(batch).uniform(-1, 1, (batch, 2))
    x = QTensor(xs, requires_grad=True)
    g = np.random.default_rng(7).normal(size=(batch, 4))
    out, samples = layer(x)
    assert out.shape == [batch, 4] and samples == [[0.0], [1.0], [2.0], [3.0]]
    tensor.sums(out * QTensor(g)).backward()
    want_w = sum(g[b] @ _shift_jacobian(lambda v: _closed_probs(xs[b], v), w) for b in range(batch))
    want_x = np.stack([g[b] @ _shift_jacobian(lambda v: _closed_probs(v, w), xs[b]) for b in range(batch)])
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), want_w, atol=tol)
    np.testing.assert_allclose(x.grad.to_numpy(), want_x, atol=tol)
    assert layer.w_jacobian.shape == (batch, 4, 3) and layer.x_jacobian.shape == (batch, 4, 2)


def test_default_circuit_weight_gradient_and_integer_inputs():
    np.random.seed(2)
    layer = qg.QGANLayer(qg.qgenrator_cir, 6, np.linspace(0, 7, 8), 3)
    out, _ = layer(QTensor([[1]]))
    g = np.random.default_rng(0).normal(size=(1, 8))
    tensor.sums(out * QTensor(g)).backward()
    w = layer.m_para.to_numpy()
    np.testing.assert_allclose(out.to_numpy()[0], dense_default(w, 3, 1), atol=1e-12)
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(),
                               g[0] @ _shift_jacobian(lambda v: dense_default(v, 3, 1), w), atol=1e-12)
    # an integer input row is shifted as floats, not truncated back to integers
    seen = []
    recorder = lambda x, w, n, rep: (seen.append(np.array(x)), closed_form(x, w, n, rep))[1]  # noqa: E731
    layer = qg.QGANLayer(recorder, 3, np.arange(4.0), 2)
    out, _ = layer(QTensor(np.array([[1, 2]]), requires_grad=True))
    tensor.sums(out).backward()
    assert seen[1][0] == pytest.approx(1 + np.pi / 2)


def test_backward_uses_its_own_forward_pass():
    np.random.seed(3)
    layer = qg.QGANLayer(closed_form, 3, np.arange(4.0), 2, "finite_diff", 1e-6)
    x = QTensor([[0.3, -0.2]])
    first, _ = layer(x)
    w_first = layer.m_para.to_numpy().copy()
    layer.m_para.data = QTensor(w_first + 0.5).data
    layer(QTensor([[0.9, 0.9], [0.1, 0.1]]))         # refills the layer's history with other rows
    layer._diff_method = "parameter_shift"           # and a later rule must not reach the first graph
    tensor.sums(first).backward()
    want = np.ones(4) @ _shift_jacobian(lambda v: _closed_probs([0.3, -0.2], v), w_first)
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), want, atol=1e-5)


def test_nodes_flags_and_weightless_layer(capsys):
    np.random.seed(4)
    layer = qg.QGANLayer(closed_form, 3, np.arange(4.0), 2)
    np.random.seed(4)
    again = qg.QGANLayer(closed_form, 3, np.arange(4.0), 2)
    np.testing.assert_array_equal(layer.m_para.to_numpy(), again.m_para.to_numpy())
    np.random.seed(4)
    np.testing.assert_allclose(layer.m_para.to_numpy(), 0.1 * np.random.standard_normal(3))
    assert list(layer.state_dict()) == ["m_para"] and layer._rep == 0
    out, _ = layer(QTensor([[0.1, 0.2]], requires_grad=True))
    assert [node.name for node in out.nodes] == ["input grad  of quantum", "w grad quantum"]
    QTensor.NO_GRAD = True
    try:
        out, _ = layer(QTensor([[0.1, 0.2]]))
        assert not out.requires_grad and [node.name for node in out.nodes] == ["w grad quantum"]
    finally:
        QTensor.NO_GRAD = False
    empty = qg.QGANLayer(lambda x, w, n, rep: closed_form(x, [0, 0, 0], n, rep), 0, np.arange(4.0), 2)
    assert empty._non_param_cir is True and list(empty.parameters()) == [] and empty._rep == -1
    out, _ = empty(QTensor([[0.1, 0.2]]))
    assert not out.requires_grad and out.nodes == []
    assert capsys.readouterr().out == "Circuits without varational parameters can not autograd.\n"
    gen = qg.QuantumGenerator(qg.qgenrator_cir, 3, np.arange(8.0))
    assert list(gen.state_dict()) == ["qgenrator.m_para"] and gen.qgenrator.m_para.shape == [6]


class _Text(str):
    pass


@pytest.mark.parametrize("call, error, message", [
    (lambda: qg.QGANLayer(closed_form, 3, [0], 2, 5), TypeError,
     "Argument 'diff_method' has incorrect type (expected str, got int)"),
    (lambda: qg.QGANLayer(closed_form, 3, [0], 2, _Text("finite_diff")), TypeError, "got _Text"),
    (lambda: qg.QGANLayer(closed_form, 3, [0], 2, None), ValueError,
     "diff method should be 'finite_diff' or 'parameter_shift'"),
    (lambda: qg.QGANLayer(closed_form, 3, [0], 2, "Finite_diff"), ValueError, "diff method should be"),
    (lambda: qg.QGANLayer(closed_form, 3, [0], 2, "finite_diff", "0.1"), TypeError, "must be real number"),
    (lambda: qg.QGANLayer(closed_form, 3, [0], 2, "finite_diff", 0.0), ValueError, "delta must be a finite number > 0"),
    (lambda: qg.QGANLayer(closed_form, 3, [0], 2, "finite_diff", 1e-320), ValueError, "delta must be large enough"),
    (lambda: qg.QGANLayer(closed_form, 3, [0], 0), ZeroDivisionError, ""),
    (lambda: qg.QGANLayer(closed_form, 3, [0], 2)(QTensor([1.0, 2.0])), ValueError,
     " input for lumisk should be 2 dim [batch , input]"),
    (lambda: qg._validate_tarvel_weights(np.zeros((2, 2))), ValueError,
     "parameter data in quantum circuits should not more than 1 dim"),
    (lambda: qg.QGANLayer(closed_form, 3, [0], 2)._grad(np.zeros((1, 4, 1)), closed_form, np.zeros(2),
                                                         np.zeros(3), "parameter_shift", 0.01, None, None),
     ValueError, "grad for quantum circutis should not more than two dim"),
    (lambda: qg.QGANLayer(closed_form, 3, [0], 2)._grad_x(np.zeros((1, 4, 1)), closed_form, np.zeros(2),
                                                           np.zeros(3), "parameter_shift", 0.01, None, None),
     ValueError, "grad for quantum circutis should not more than 2 dim"),
    (lambda: qg._weights_cross_entropy([1.0] * 4, np.zeros((4, 1)), np.zeros(4)), RuntimeError,
     "input and gt should be same"),
    (lambda: qg._discretize_and_truncate(np.array([1.0, np.nan]), [0, 7], [3]), ValueError, "NaN"),
    (lambda: qg._discretize_and_truncate(np.array([1.0]), [0, 7], [0]), ZeroDivisionError,
     "float division by zero"),
    (lambda: qg._discretize_and_truncate(np.array([20.0]), [0, 7], [3]), IndexError, ""),
])
def test_error_messages(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert message in str(caught.value)


# ------------------------------------------------------------------ data grid, helpers, discriminator, loss

def test_discretize_and_truncate_worked_cases():
    data, grid, elements, prob = qg._discretize_and_truncate(np.array([-0.6, -0.5, 0.49, 3.5, 7.5, 7.6]), [0, 7], [3])
    assert data.ravel().tolist() == [0.0, 0.0, 3.0, 7.0] and grid.dtype == object
    assert elements.tolist() == list(np.arange(8.0))
    assert prob == [0.5, 1e-10, 1e-10, 0.25, 1e-10, 1e-10, 1e-10, 0.25]
    data, *_ = qg._discretize_and_truncate(np.array([-1, -1.0000001, 3, 3.0000001, 15, 15.0000001]),
                                           np.array([[0, 14]]), [3])
    assert data.ravel().tolist() == [0.0, 2.0, 4.0, 14.0]
    data, grid, elements, prob = qg._discretize_and_truncate(np.array([[1, 2], [0.4, 3.6], [0.2, -0.4]]),
                                                             np.array([[0, 1], [0, 3]]), [1, 2])
    assert data.tolist() == [[1.0, 2.0], [0.0, 0.0]]
    assert elements == [[0, 0], [0, 1], [0, 2], [0, 3], [1, 0], [1, 1], [1, 2], [1, 3]]
    assert prob[0] == 0.5 and prob[6] == 0.5 and grid.shape == (2,)
    # the upper outer edge lands on the last centre even where rounding puts it one search slot further
    data, *_ = qg._discretize_and_truncate(np.array([1.0333333333333334]), [0.1, 0.9], [2])
    assert data.ravel().tolist() == [0.9]


def test_parse_generate_and_weights_helpers():
    values, keys = qg._parse_dict_fun({"01": 0.25, "11": 0.75, "junk": 9}, 2)
    assert values == [0, 0.25, 0, 0.75] and list(keys) == ["00", "01", "10", "11"]
    assert qg._generate_gdata(["110"], 3, np.arange(8.0) * 10) == [[60.0]]
    assert qg._generate_gdata(["110"], np.int64(3), np.arange(8.0) * 10) == [[60.0]]
    assert qg._generate_gdata(["101"], [2, 1], [np.array([5, 6, 7, 8]), np.array([0, 1])]) == [[7, 1]]
    w = QTensor([1.0, 2.0])
    copy = qg._validate_tarvel_weights(w)
    copy[0] = 9
    assert w.to_numpy()[0] == 1.0
    assert qg._validate_tarvel_output([1, 2, 3], 1).shape == (1, 3)     # only the boolean True gives a column
    assert qg._validate_tarvel_output([1, 2, 3], True).shape == (3, 1)


def test_discriminator_numbers_and_weighted_cross_entropy():
    d = qg.ClassicDiscriminator()
    params = list(d.parameters())
    assert [p.shape for p in params] == [[1, 50], [50], [50, 20], [20], [20, 1], [1]]
    assert sum(int(np.prod(p.shape)) for p in params) == 1141
    for p in params:
        p.data = QTensor(np.full(p.shape, 0.0 if len(p.shape) == 1 else 0.1)).data
    np.testing.assert_allclose(d(np.array([[1.0], [-1.0], [0.0]])).to_numpy().ravel(),
                               [0.731059, 0.490001, 0.5], atol=1e-6)
    assert float(qg._weights_cross_entropy([0.25] * 4, [[0.9], [0.2], [0.5], [1.0]],
                                           [[1], [0], [1], [1]]).to_numpy()) == pytest.approx(0.25541, abs=1e-5)
    assert float(qg._weights_cross_entropy(1.0, 0.3, 1.0).to_numpy()) == pytest.approx(1.2040, abs=1e-4)
    for gt, score, want in (([[1.0]], [[0.5]], -2.0), ([[0.0]], [[0.5]], 2.0), ([[1.0]], [[0.00005]], 0.0)):
        x = QTensor(score, requires_grad=True)
        qg._weights_cross_entropy([1.0], x, gt).backward()
        assert x.grad.to_numpy().item() == pytest.approx(want)


@pytest.mark.parametrize("setup, backend", [
    ("import sys; sys.modules['matplotlib'] = None", "unbound"),
    ("", "agg"),
])
def test_module_imports_with_and_without_matplotlib(setup, backend):
    code = (setup + "\nimport pytarvel.qnn.qgan.brevant as b\n"
            "print('unbound' if not hasattr(b, 'plt') else b.matplotlib.get_backend().lower())\n"
            "print(b.__doc__ == '\\nqgan api\\n', list(b.QGANLayer.forward.__annotations__.items()))")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    done = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == backend
    assert lines[1].startswith("True [('x', <class 'pytarvel.tensor.tensor.QTensor'>)]")
