"""The HHL classifier QSVM: its linear system, its circuits, its post-selection and iris end to end."""
import gc
import math
import sys

import numpy as np
import pytest

import pylattira as vbx
from pytarvel.qnn.qsvm import qsvm
from pytarvel.qnn.qsvm.prepvane import prepvane
from pytarvel.qnn.qsvm.qsvm import QSVM, InitQMachine, cir_test, cir_train

pytestmark = pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")


def _rows(m, d=3, seed=0):
    return np.abs(np.random.default_rng(seed).normal(size=(m, d))) + 0.1


def _system(kernel, labels, c):
    """The least-squares SVM system built from the kernel, zero-padded to a power of two."""
    m = len(labels)
    n = 2 ** math.ceil(math.log2(m + 1))
    a = np.zeros((n, n))
    a[0, 1:m + 1] = 1
    a[1:m + 1, 0] = 1
    a[1:m + 1, 1:m + 1] = np.asarray(kernel) + np.eye(m) / c
    b = np.zeros((n, 1))
    b[1:m + 1, 0] = labels
    return a, b


@pytest.mark.parametrize("m", [1, 2, 3, 4, 7])
def test_get_matrix(m):
    labels = [(-1) ** i for i in range(m)]
    model = QSVM(_rows(m), labels, c=0.8)
    a, b = model.get_matrix()
    assert isinstance(a, np.matrix) and isinstance(b, np.matrix)
    want_a, want_b = _system(model.kernel, labels, 0.8)
    assert np.array_equal(a, want_a) and np.array_equal(b, want_b)
    assert model.kernel.shape == (m, m) and model.n == 2 and model.M == m


class _RecordingSolver:
    """The real solver, recording the arguments of each build."""
    calls = []
    solver_class = vbx.HhlSolver

    def __init__(self, machine):
        self._solver = self.solver_class(machine)

    def build_solver_circuit(self, a, b, precision):
        _RecordingSolver.calls.append((a, b, precision))
        return self._solver.build_solver_circuit(a, b, precision)

    def __getattr__(self, name):
        return getattr(self._solver, name)


def test_solver_gets_the_symmetric_part_and_the_unit_right_hand_side(monkeypatch):
    labels = [1, -1, 1]
    x = _rows(3, d=2)
    model = QSVM(x, labels)
    rng = np.random.default_rng(3)
    model.kernel = model.kernel + np.mat(rng.normal(scale=1e-3, size=(3, 3)))  # not symmetric
    monkeypatch.setattr(_RecordingSolver, "calls", [])
    monkeypatch.setattr(vbx, "HhlSolver", _RecordingSolver)
    vbx.set_seed(5)
    assert model.predict(x[0]) in (-1, 0, 1)
    (a, b, precision), = _RecordingSolver.calls
    full, rhs = model.get_matrix()
    assert a == np.asarray((full + full.T) / 2).ravel().tolist()
    np.testing.assert_allclose(b, np.asarray(rhs).ravel() / np.sqrt(3), rtol=1e-15)
    assert precision == 0 and isinstance(a[0], float) and len(b) == 4
    assert not np.array_equal(full, full.T)  # get_matrix itself stays literal


def _ops(circuit):
    return str(circuit).splitlines()[1:]


def test_circuit_builders():
    machine = vbx.CpuEngine()
    machine.boot_engine()
    q_index, q_psi = machine.take_qubits(2), machine.take_qubits(1)
    ctrl = " q[2] ctrl q[0], q[1]"
    assert _ops(cir_train(q_index, q_psi, [[1, 0], [0, 1], [0.6, 0.8]])) == [
        "X q[1]", "AMP_PREP(2)" + ctrl, "X q[1]",     # row 0 under index 1
        "X q[0]", "AMP_PREP(2)" + ctrl, "X q[0]",     # row 1 under index 2
        "AMP_PREP(2)" + ctrl]                         # row 2 under index 3
    assert _ops(cir_train(q_index, q_psi, [])) == []
    assert _ops(cir_test(q_index, q_psi, [0.6, 0.8])) == [
        "H q[0]", "H q[1]", "X q[0]", "X q[1]", "AMP_PREP(2).dag" + ctrl, "X q[0]", "X q[1]", "AMP_PREP(2) q[2]"]


@pytest.mark.parametrize("p,result", [(0.5, 0), (0.7, -1), (0.2, 1), (float("nan"), 0)])
def test_decision(p, result):
    assert qsvm._decide(p) == result


class _NeverSucceeds:
    runs = 0

    def run_once(self, prog):
        self.runs += 1
        return {"c0": 0}


def test_post_selection_gives_up_and_the_machine_is_closed(monkeypatch):
    fake = _NeverSucceeds()
    with pytest.raises(RuntimeError, match="200 runs"):
        qsvm._postselect(fake, None)
    assert fake.runs == 200
    closed = []
    real_close = vbx.close_engine
    monkeypatch.setattr(vbx, "close_engine", lambda m: closed.append(m) or real_close(m))
    monkeypatch.setattr(qsvm, "_postselect", lambda machine, prog: qsvm._postselect(_NeverSucceeds(), prog))
    model = QSVM(_rows(3, d=2), [1, -1, 1])
    with pytest.raises(RuntimeError):
        model.predict([0.6, 0.8])
    assert len(closed) >= 1 and all(isinstance(m, vbx.CpuEngine) for m in closed)


def test_init_machine(monkeypatch):
    made = InitQMachine()
    assert isinstance(made.m_machine, vbx.CpuEngine)
    made.m_machine.take_qubits(64)
    with pytest.raises(RuntimeError):
        made.m_machine.take_qubit()  # the limit of 64 qubits
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(TypeError):
        InitQMachine("not a kind")
    gc.collect()
    assert unraisable == []


def _iris_setup():
    datasets = pytest.importorskip("sklearn.datasets")
    x, y = datasets.load_iris(return_X_y=True)
    keep = y < 2
    x = prepvane(x[keep][:, 2:4])
    y = np.where(y[keep] == 0, -1.0, 1.0)
    rng = np.random.default_rng(0)
    train = np.concatenate([rng.choice(np.where(y < 0)[0], 3, replace=False),
                            rng.choice(np.where(y > 0)[0], 4, replace=False)])
    test = np.setdiff1d(np.arange(len(y)), train)
    return x, y, train, test


def test_iris_end_to_end_follows_the_classical_decision():
    x, y, train, test = _iris_setup()
    model = QSVM(x[train], y[train])
    a, b = model.get_matrix()
    a = np.asarray((a + a.T) / 2)
    sol = np.linalg.pinv(a) @ np.asarray(b).ravel()
    sol /= np.linalg.norm(sol)  # the state that HHL prepares
    unit = x[train] / np.linalg.norm(x[train], axis=1, keepdims=True)
    f = np.array([sol[0] + sol[1:8] @ (unit @ (x[t] / np.linalg.norm(x[t]))) for t in test])
    vbx.set_seed(2026)
    pred = np.array([model.predict(x[t]) for t in test])
    sure = np.abs(f) >= 0.05
    assert sure.sum() > len(test) // 2
    assert np.array_equal(pred[sure], np.sign(f[sure]))
    assert np.mean(pred == y[test]) >= 0.9
