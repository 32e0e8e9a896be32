"""The process-parallel layer and its pool functions (kept few and small: every pool starts workers)."""
import joblib
import numpy as np
import pytest

from pytarvel.qnn import lumisk
from pytarvel.qnn.lumisk import Lumisk, LumiskMultiProcess
from pytarvel.tensor import QTensor

import qnn_circuits as qc

X = np.array([[0.3, 0.7], [1.1, -0.4], [-0.9, 2.0], [0.1, 0.2], [2.5, -1.5], [0.6, 0.0], [1.3, 0.9]])


@pytest.mark.parametrize("diff_method", ["parameter_shift", "finite_diff"])
def test_equals_lumisk_in_row_order(diff_method):
    ref = Lumisk(qc.two_z, 2, "cpu", 2, diff_method=diff_method)
    mp = LumiskMultiProcess(qc.two_z_mp, 2, "cpu", 2, diff_method=diff_method)
    mp.m_para.data = QTensor(ref.m_para.to_numpy()).data
    g = np.random.default_rng(3).normal(size=(len(X), 2))
    results = []
    for layer in (ref, mp):
        x = QTensor(X, requires_grad=True)
        y = layer(x)
        y.backward(g)
        results.append((y.to_numpy(), layer._x_jacobian, layer._jacobian, x.grad.to_numpy(),
                        layer.m_para.grad.to_numpy()))
    for a, b in zip(*results):
        np.testing.assert_allclose(a, b, rtol=0, atol=1e-12)
    np.testing.assert_allclose(results[1][0], qc.analytic(X, ref.m_para.to_numpy())[0], atol=1e-12)


def test_single_row_runs_in_process_with_counts(monkeypatch):
    monkeypatch.setattr(lumisk, "Parallel", None)  # a pool would fail
    layer = LumiskMultiProcess(qc.sum_mp, 3, "cpu", 4)
    x = QTensor([[1.0, 2.0]], requires_grad=True)
    y = layer(x)
    w = layer.m_para.to_numpy()
    np.testing.assert_allclose(y.to_numpy(), [[3.0 + w.sum(), 4.0, 1.0]])
    y.backward()
    # the shift rule on a linear function gives the slope times pi/2
    np.testing.assert_allclose(x.grad.to_numpy(), [[np.pi / 2, np.pi / 2]], atol=1e-12)
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), [np.pi / 2] * 3, atol=1e-12)


def test_pool_functions_keep_row_order_and_leave_templates_alone():
    x = np.arange(14, dtype=float).reshape(7, 2)
    w = np.array([0.5, 0.25])
    out = lumisk._helper_function_for_mp_forward(qc.sum_mp, 2, 1, 7, x, w)
    assert [r[0] for r in out] == [float(x[b].sum() + 0.75) for b in range(7)]
    assert lumisk._helper_function_for_mp_forward(qc.sum_mp, 2, 1, 0, x, w) == []
    template = np.zeros((3, 2))
    jac = np.zeros((7, 3, 2))
    got = lumisk._helper_function_for_calc_w_grad_multiprocess(
        qc.sum_mp, 2, 1, 7, x, 2, template, jac, w, np.array(out), 0.01, "finite_diff")
    assert got is jac and not template.any()
    np.testing.assert_allclose(jac[:, 0, :], 1.0, atol=1e-9)
    np.testing.assert_array_equal(jac[:, 1:, :], 0.0)
    untouched = np.zeros((7, 3, 2))
    assert lumisk._helper_function_for_calc_x_grad_multiprocess(
        qc.sum_mp, 2, 1, 7, x, 2, template, untouched, w, None, 0.01, "other") is untouched


def test_workers_copy_a_read_only_template_and_shift_integers_in_floats():
    template = np.zeros((1, 2))
    template.setflags(write=False)
    rows = np.array([[1, 2]])
    block = lumisk._helper_function_for_mp_x_grad_ps(
        rows, 0, lambda r, p, a, b: [np.sin(r[0]) + np.sin(r[1])], 1, 1, 2, np.array([0.0]), template)
    np.testing.assert_allclose(block, [[np.cos(1.0), np.cos(2.0)]], atol=1e-12)
    assert not template.any()
    block = lumisk._helper_function_for_mp_w_grad_fd(
        rows, 0, lambda r, p, a, b: [p[0] * 2], 1, 1, 1, np.array([1.0]), 0.5, np.array([[2.0]]),
        np.zeros((1, 1)))
    np.testing.assert_allclose(block, [[2.0]])


def test_rows_run_in_this_process_keep_their_own_results():
    buffer = np.zeros(1)

    def reusing(x, w, num_qubits, num_cbits):
        buffer[0] = x.sum() + w.sum()
        return buffer

    x = np.arange(6, dtype=float).reshape(3, 2)
    with joblib.parallel_backend("sequential"):
        out = lumisk._helper_function_for_mp_forward(reusing, 2, 1, 3, x, np.array([0.5]))
    assert [r[0] for r in out] == [1.5, 5.5, 9.5]
