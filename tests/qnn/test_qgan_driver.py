"""The quantum GAN driver: construction, one training step against numpy, tracking, results file, plots."""
import datetime
import functools
import io
import os
import pickle
import subprocess
import sys
import types

import numpy as np
import pytest

from _qgan_reference import dense_default, shift_jacobian
from pytarvel.optim import Adam
from pytarvel.qnn.qgan import brevant as qg
from pytarvel.tensor import QTensor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _lognormal(count=2000, seed=0):
    return np.random.default_rng(seed).lognormal(1.0, 1.0, count)


def _grid_data(retained, outside=0):
    """``retained`` samples on the grid 0..7 and ``outside`` samples beyond it."""
    return np.r_[np.arange(retained) % 8, np.full(outside, 50.0)].astype(float)


# ------------------------------------------------------------------ construction

@pytest.mark.parametrize("data, kwargs, error, message", [
    ([1.0, 2.0], {}, ValueError, "data should be numpy.array"),
    (np.zeros((3000, 1)), {}, ValueError, " true data to generated should be 1 dim"),
    (_grid_data(2000, 500), {}, ValueError, " data not enough for train"),
    (_grid_data(100), {"batch_size": 0}, ValueError, "batch_size should be at least 1"),
    (np.array([]), {}, ValueError, "data should hold at least one sample"),
    (_lognormal() * 1e300, {}, ValueError, " data not enough for train: no sample of data lies within bounds [0, 7]"),
    (_grid_data(100), {"bounds": [7, 0]}, ValueError, "bounds should be finite with low < high, got [7, 0]"),
    (_grid_data(100), {"bounds": [3, 3]}, ValueError, "bounds should be finite with low < high"),
    (_grid_data(100), {"bounds": [0, np.inf]}, ValueError, "bounds should be finite with low < high"),
    (_grid_data(100), {"bounds": [-1e308, 1e308]}, ValueError, "bounds should be finite with low < high"),
    (_grid_data(100), {"bounds": [0, 1, 2]}, ValueError, "bounds should be [low, high] or rows of them"),
    (_grid_data(100), {"bounds": ["a", "b"]}, TypeError, "bounds should hold numbers"),
    (_grid_data(100), {"num_qubits": 0}, ValueError, "num_qubits should be at least 1, got 0"),
    (_grid_data(100), {"num_qubits": 3.0}, TypeError, "num_qubits should be an integer, not float"),
    (_grid_data(100), {"num_epochs": -1}, ValueError, "num_epochs should be at least 0, got -1"),
    (_grid_data(100), {"num_epochs": 2.5}, TypeError, "num_epochs should be an integer, not float"),
    (_grid_data(100), {"if_save_param_dir": "a_file"}, ValueError, "if_save_param_dir 'a_file' names a file"),
    (_grid_data(100), {"if_save_param_dir": b"tmp"}, TypeError, "Argument 'if_save_param_dir' has incorrect type"),
])
def test_constructor_refusals(data, kwargs, error, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a_file").write_text("results go into a folder")
    with pytest.raises(error) as caught:
        qg.QGANAPI(data, **{"if_save_param_dir": str(tmp_path), **kwargs})
    assert str(caught.value).startswith(message)
    assert sorted(os.listdir(tmp_path)) == ["a_file"]


@pytest.mark.parametrize("count", [np.int64(2), np.int32(2), np.uint8(2), True + 1])
def test_num_qubits_of_any_integral_type(count):
    api = qg.QGANAPI(_grid_data(40) % 4, num_qubits=count, batch_size=10, num_epochs=1, tol_rel_ent=-1.0,
                     if_save_param_dir=None)
    api.train()
    assert api._num_qubits == [2] and type(api._ret["num_of_qubits"]) is int
    assert api._generator.qgenrator.m_para.shape == [4]


def test_constructor_defaults_and_default_optimisers(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    api = qg.QGANAPI(_grid_data(2001))
    assert api._bounds.tolist() == [0, 7] and api._num_qubits == [3] and api._metric == "kl"
    assert api._tol_rel_ent == 0.001 and api._save_dir == "tmp" and api._rep == 1 and api._batch_size == 2000
    assert api._use_default_cir is True and api._q_g_cir is qg.qgenrator_cir
    assert api._ret == {} and api._d_loss == [] and api._g_loss == [] and os.listdir(tmp_path) == []
    assert api._data_grid.dtype == object and api._grid_elements.dtype == np.float64
    assert isinstance(api._prob_data, list) and len(api._prob_data) == 8
    gen, dis = api._optimizer_gen, api._optimizer_dis
    assert gen.params[0] is api._generator.qgenrator.m_para
    assert all(a is b for a, b in zip(dis.params, api._discriminator.parameters()))
    assert (gen.lr, gen.beta1, gen.beta2, gen.epsilon, gen._amsgrad) == (0.001, 0.7, 0.99, 1e-6, True)
    assert (dis.lr, dis.beta1, dis.epsilon, dis._amsgrad) == (1e-4, 0.9, 1e-8, True)
    assert qg.QGANAPI.__init__.__defaults__ == (3, 2000, 2000, None, None, None, None, 1, "kl", 0.001, "tmp")


def test_optimiser_factories_and_instances(tmp_path):
    data = _grid_data(200)
    api = qg.QGANAPI(data, batch_size=50, opt_g=functools.partial(Adam, lr=0.5), opt_d=Adam,
                     if_save_param_dir=None)
    assert api._optimizer_gen.lr == 0.5 and api._optimizer_gen.params[0] is api._generator.qgenrator.m_para
    with pytest.raises(TypeError, match="functools.partial"):
        qg.QGANAPI(data, batch_size=50, opt_g=Adam([QTensor([1.0], requires_grad=True)]), if_save_param_dir=None)


@pytest.mark.parametrize("counts, bounds, grid", [
    ([3], np.array([[0.0, 7.0]]), [np.arange(8.0)]),
    ([1, 2], np.array([[0, 1], [0, 3]]), [np.array([0.0, 1.0]), np.arange(4.0)]),
    ([1, 1, 1], np.array([[0, 1], [2, 3], [4, 5]]), [np.array([0.0, 1.0]), np.array([2.0, 3.0]), np.array([4.0, 5.0])]),
])
def test_data_grid_for_one_to_three_dimensions(counts, bounds, grid):
    api = object.__new__(qg.QGANAPI)
    api._num_qubits = counts
    api._set_data_grid(bounds)
    for k, values in enumerate(grid):
        cell = api._data_grid if len(counts) == 1 else api._data_grid[k]
        np.testing.assert_array_equal(np.asarray(cell, float), values)
    points = list(api._grid_elements) if len(counts) == 1 else api._grid_elements
    assert len(points) == int(np.prod([2 ** c for c in counts]))
    if len(counts) > 1:
        assert points[1] == [grid[0][0]] + [g[0] for g in grid[1:-1]] + [grid[-1][1]]


# ------------------------------------------------------------------ one training step against numpy

def test_one_training_step_against_numpy(tmp_path, capsys):
    np.random.seed(5)
    api = qg.QGANAPI(_grid_data(31), batch_size=30, num_epochs=1, tol_rel_ent=-1.0, if_save_param_dir=str(tmp_path))
    w = api._generator.qgenrator.m_para.to_numpy().copy()
    seen = {}
    step = api._optimizer_gen._step

    def spy():
        seen["grad"] = api._generator.qgenrator.m_para.grad.to_numpy().copy()
        grid = np.arange(8.0).reshape(8, 1)
        seen["log_d"] = np.log(api._discriminator.forward(grid).to_numpy().ravel())
        step()
    api._optimizer_gen._step = spy
    api.train()
    jacobian = shift_jacobian(lambda v: dense_default(v, 3, 1), w)        # [8 states, 6 weights]
    np.testing.assert_allclose(seen["grad"], -jacobian.T @ seen["log_d"], atol=1e-10)
    assert list(api._ret) == ["d_loss", "g_loss", "num_of_qubits", "reps", "metric", "quantum_parameters"]
    assert api._ret["num_of_qubits"] == 3 and api._ret["reps"] == 1
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "epoch 0 lindex 0 " and out[1] == "batch 0"
    assert out[2] == "d_loss: " + str(api._ret["d_loss"]) + ",    \\"
    assert out[3] == " " * 20 + "g_loss: " + str(api._ret["g_loss"]) + " kl " + str(api._ret["metric"])
    files = [f for f in os.listdir(tmp_path) if f.endswith("trained_qgan_param.pickle")]
    assert files == [api._start_time + "trained_qgan_param.pickle"]
    stored = qg._read_results_file(os.path.join(str(tmp_path), files[0]))
    assert list(stored) == list(api._ret) and np.array_equal(stored["quantum_parameters"],
                                                               api._ret["quantum_parameters"])
    np.testing.assert_array_equal(api.get_trained_quantum_parameters(), api._ret["quantum_parameters"])


def test_training_stops_when_the_score_reaches_the_tolerance(capsys):
    api = qg.QGANAPI(_grid_data(40), batch_size=10, num_epochs=3, if_save_param_dir=None)
    api._tol_rel_ent = float("inf")
    api.train()
    assert capsys.readouterr().out == "epoch 0 lindex 0 \nReach tolerence, end train function!\n\n"
    assert api._d_loss == [] and "metric" in api._ret


def test_tracking_follows_the_previous_score(monkeypatch, tmp_path):
    api = qg.QGANAPI(_grid_data(40), batch_size=10, if_save_param_dir=str(tmp_path))
    scores = iter([0.5, 0.3, 0.4, 0.35])
    monkeypatch.setattr(api, "eval_metric", lambda param, metric: next(scores))
    writes = []
    monkeypatch.setattr(api, "_save_quantum_cir_parameters", lambda: writes.append(api._ret["metric"]))
    results, old = [], None
    for _ in range(4):
        new, old = api._helper_function_for_update_results(old)
        results.append((new, old))
    assert results == [(0.5, None), (0.3, 0.5), (0.4, 0.3), (0.35, 0.4)]
    assert writes == [0.5, 0.3, 0.35]


def _literal_score(prob_gen, prob_data, kind):
    p = np.asarray(prob_gen, float)
    p = p / p.sum()
    q = np.asarray(prob_data, float)
    q = q / q.sum()
    return (p * np.log(p / q)).sum() if kind == "kl" else (-p * np.log(q)).sum()


@pytest.mark.parametrize("metric", ["kl", "KL", "ce", "CE"])
def test_eval_metric_against_numpy_and_weights_restored(metric):
    np.random.seed(9)
    api = qg.QGANAPI(_grid_data(40, 3), batch_size=10, if_save_param_dir=None)
    held = api._generator.qgenrator.m_para.data
    param = np.zeros(6)                      # uniform over the 8 states: no zero floor needed
    probs = dense_default(param, 3, 1)
    probs = np.where(probs == 0, 1e-08, probs)
    want = _literal_score(probs, api._prob_data, metric.lower())
    assert float(api.eval_metric(param, metric)) == pytest.approx(want, rel=1e-12)
    assert api._generator.qgenrator.m_para.data is held
    with pytest.raises(ValueError, match="use 'kl' or 'ce'"):
        api.eval_metric(param, "js")
    assert api._generator.qgenrator.m_para.data is held
    with pytest.raises(TypeError, match="Argument 'metric' has incorrect type"):
        api.eval_metric(param, 3)


def test_failed_forward_restores_the_weights():
    api = qg.QGANAPI(_grid_data(40), batch_size=10, if_save_param_dir=None)
    held = api._generator.qgenrator.m_para.data
    api._q_g_cir = api._generator.qgenrator.m_prog_func = lambda *args: {}["no such state"]
    with pytest.raises(KeyError):
        api.eval_metric(np.zeros(6), "kl")
    assert api._generator.qgenrator.m_para.data is held


@pytest.mark.parametrize("call", [
    lambda api, param: api.eval_metric(param, "kl"),
    lambda api, param: api.load_param_and_eval(param),
])
@pytest.mark.parametrize("param", [np.zeros(2), np.zeros(7), np.zeros((2, 3)), [0.1] * 5, 0.5])
def test_parameter_vectors_of_the_wrong_shape_are_refused_where_set(call, param):
    api = qg.QGANAPI(_grid_data(40), batch_size=10, if_save_param_dir=None)
    held = api._generator.qgenrator.m_para.data
    with pytest.raises(ValueError, match=r"param should be a vector of the generator's 6 weights"):
        call(api, param)
    assert api._generator.qgenrator.m_para.data is held


# ------------------------------------------------------------------ results file safety

class _Boom:
    def __reduce__(self):
        return (os.system, ("touch planted-marker",))


def test_planted_results_file_is_refused_by_both_readers(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    api = qg.QGANAPI(_grid_data(40), batch_size=10, if_save_param_dir="res")
    api._ret = {"quantum_parameters": np.zeros(6)}
    api._save_quantum_cir_parameters()        # the driver's own file, then replaced by a planted one
    with open("res/" + api._start_time + "trained_qgan_param.pickle", "wb") as f:
        pickle.dump({"quantum_parameters": _Boom()}, f)
    with pytest.raises(pickle.UnpicklingError):
        api.get_trained_quantum_parameters()
    with pytest.raises(pickle.UnpicklingError):
        api.get_circuits_with_trained_param([0, 1, 2])
    assert not os.path.exists("planted-marker")
    with open("res/" + api._start_time + "trained_qgan_param.pickle", "wb") as f:
        f.write(pickle.dumps({"quantum_parameters": np.zeros(6)})[:20])
    with pytest.raises((EOFError, pickle.UnpicklingError)):
        api.get_trained_quantum_parameters()


@pytest.mark.parametrize("cut, error", [
    (lambda raw: b"", EOFError),
    (lambda raw: raw[:len(raw) // 2], pickle.UnpicklingError),
], ids=["empty", "cut-in-half"])
def test_an_unreadable_results_file_is_named_in_the_error(tmp_path, cut, error):
    api = qg.QGANAPI(_grid_data(31), batch_size=30, num_epochs=1, tol_rel_ent=-1.0, if_save_param_dir=str(tmp_path))
    api.train()                               # a real results file, then cut short
    path = str(tmp_path) + "/" + api._start_time + "trained_qgan_param.pickle"
    with open(path, "rb") as f:
        raw = f.read()
    assert set(qg._read_results_file(path)) == {"d_loss", "g_loss", "num_of_qubits", "reps", "metric",
                                                "quantum_parameters"}
    with open(path, "wb") as f:
        f.write(cut(raw))
    for read in (api.get_trained_quantum_parameters, lambda: qg._read_results_file(path)):
        with pytest.raises(error) as caught:
            read()
        assert type(caught.value) is error
        assert str(caught.value).endswith(": " + path) and "truncated" in str(caught.value)
        assert type(caught.value.__cause__) is error


def test_failed_dump_keeps_the_previous_results_file(tmp_path):
    api = qg.QGANAPI(_grid_data(40), batch_size=10, if_save_param_dir=str(tmp_path))
    api._ret = {"quantum_parameters": np.arange(6.0)}
    api._save_quantum_cir_parameters()
    path = os.path.join(str(tmp_path), api._start_time + "trained_qgan_param.pickle")
    before = open(path, "rb").read()
    api._ret = {"quantum_parameters": np.zeros(6), "bad": lambda: None}   # a lambda cannot be pickled
    with pytest.raises(Exception):
        api._save_quantum_cir_parameters()
    assert open(path, "rb").read() == before
    assert os.listdir(str(tmp_path)) == [os.path.basename(path)]


@pytest.mark.parametrize("first, second", [("rlt", "rlt"), ("rlt", "./rlt"), ("rlt", "rlt/"), ("./x/../rlt", "rlt")])
def test_two_drivers_never_share_a_results_file(tmp_path, monkeypatch, first, second):
    monkeypatch.chdir(tmp_path)
    a = qg.QGANAPI(_grid_data(40), batch_size=10, if_save_param_dir=first)
    b = qg.QGANAPI(_grid_data(40), batch_size=10, if_save_param_dir=second)
    assert a._start_time != b._start_time


@pytest.mark.parametrize("taken", [1, 2])
def test_a_results_file_another_run_holds_moves_the_driver_to_the_next_stamp(tmp_path, taken):
    import datetime
    api = qg.QGANAPI(_grid_data(40), batch_size=10, if_save_param_dir=str(tmp_path))
    stamps = [datetime.datetime.strptime(api._start_time, "_%Y-%m-%d_%H_%M_%S_") + datetime.timedelta(seconds=k)
              for k in range(taken + 1)]
    stamps = [s.strftime("_%Y-%m-%d_%H_%M_%S_") for s in stamps]
    for stamp in stamps[:taken]:           # files of other processes started in the same seconds
        with open(os.path.join(str(tmp_path), stamp + "trained_qgan_param.pickle"), "wb") as f:
            pickle.dump({"quantum_parameters": np.full(6, 9.0)}, f)
    api._ret = {"quantum_parameters": np.arange(6.0)}
    api._save_quantum_cir_parameters()
    api._save_quantum_cir_parameters()     # later writes stay with the claimed file
    assert api._start_time == stamps[taken]
    np.testing.assert_array_equal(api.get_trained_quantum_parameters(), np.arange(6.0))
    for stamp in stamps[:taken]:
        stored = qg._read_results_file(os.path.join(str(tmp_path), stamp + "trained_qgan_param.pickle"))
        np.testing.assert_array_equal(stored["quantum_parameters"], np.full(6, 9.0))
    assert len(os.listdir(str(tmp_path))) == taken + 1


class _OneSecond(datetime.datetime):
    """A clock that stands still: every driver is built in the same second."""

    @classmethod
    def now(cls, tz=None):
        return cls(2026, 5, 4, 3, 2, 1, 500000)


_OWN_FILE_ONLY_LINES = ["use QGAN default circuits of number of qubits:[3],rep:1", "use qgan parameters saved in {}"]


@pytest.mark.parametrize("read, printed", [
    (lambda api: api.get_trained_quantum_parameters(), []),
    (lambda api: api.get_circuits_with_trained_param([0, 1, 2]), _OWN_FILE_ONLY_LINES),
], ids=["parameters", "circuit"])
@pytest.mark.parametrize("other_run", [True, False], ids=["other-run-on-its-stamp", "alone"])
def test_a_driver_reads_back_only_the_results_file_it_claimed(tmp_path, monkeypatch, capsys, read, printed,
                                                               other_run):
    monkeypatch.setattr(qg, "datetime", types.SimpleNamespace(datetime=_OneSecond, timedelta=datetime.timedelta))
    folder = str(tmp_path)
    if other_run:
        trained = qg.QGANAPI(_grid_data(40), batch_size=10, num_epochs=1, if_save_param_dir=folder)
        monkeypatch.setattr(qg, "_stamps_in_use", set())    # the next driver belongs to another process
    idle = qg.QGANAPI(_grid_data(40), batch_size=10, num_epochs=0, if_save_param_dir=folder)
    path = folder + "/" + idle._start_time + "trained_qgan_param.pickle"
    if other_run:
        assert trained._start_time == idle._start_time
        trained.train()
        assert os.path.exists(path)
    idle.train()
    capsys.readouterr()
    with pytest.raises(FileNotFoundError) as caught:
        read(idle)
    assert caught.value.filename == path and path in str(caught.value)
    assert capsys.readouterr().out.splitlines() == [line.format(path) for line in printed]
    if other_run:
        np.testing.assert_array_equal(trained.get_trained_quantum_parameters(), trained._ret["quantum_parameters"])


# ------------------------------------------------------------------ circuit and plots

def test_trained_circuit_messages_and_gates(capsys):
    api = qg.QGANAPI(_grid_data(40), batch_size=10, if_save_param_dir=None)
    api._ret["quantum_parameters"] = np.arange(6.0)
    import pylattira.pyLattira as lt
    machine = lt.CpuEngine()
    machine.boot_engine()
    qubits = machine.take_qubits(3)
    with pytest.raises(ValueError, match=r"^\[3\] and input qubits length 2 not same!$"):
        api.get_circuits_with_trained_param(qubits[:2])
    with pytest.raises(ValueError, match="qubits should not be None"):
        api.get_circuits_with_trained_param(None)
    circuit = api.get_circuits_with_trained_param(qubits)
    assert len(circuit.ops()) == 12
    out = capsys.readouterr().out
    assert out.startswith("use QGAN default circuits of number of qubits:[3],rep:1\nCreated quantum circuits for generator!\n\n")
    del api._ret["quantum_parameters"]
    assert api.get_circuits_with_trained_param(qubits) is None
    assert "run created quantum circuits for generator error!\n" in capsys.readouterr().out
    custom = qg.QGANAPI(_grid_data(40), batch_size=10, if_save_param_dir=None, q_g_cir=qg.qgenrator_cir)
    with pytest.raises(RuntimeError, match="CAN NOT GET CIRCUITS WITH NOT DEFAULT CIRCUITS!!!" + " " * 16 + "PLEASE"):
        custom.get_circuits_with_trained_param(qubits)
    machine.release_engine()


def test_real_frequencies_rounding():
    # halves round to the even neighbour; values outside the bounds are dropped
    positions, freqs = qg._real_frequencies(np.array([0.5, 1.5, 2.5, 3.49, -0.6, 7.6, 7.4]), np.array([0, 7]))
    np.testing.assert_array_equal(positions, np.arange(8))
    np.testing.assert_allclose(freqs, np.array([1, 0, 2, 1, 0, 0, 0, 1]) / 5)
    positions, freqs = qg._real_frequencies(np.array([-2.6, -1.6, -1.4, 0.2, 1.6]), np.array([-2.5, 1.5]))
    np.testing.assert_array_equal(positions, [-2, -1, 0, 1])          # -2.6 rounds to -3, 1.6 to 2: outside
    np.testing.assert_allclose(freqs, np.array([1, 1, 1, 0]) / 3)
    assert qg._lower_upper(np.array([[-1, 1]])) == (-1, 1)


class _Pyplot:
    """Records the pyplot calls of a plot."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *args, **kwargs: self.calls.append((name, args, kwargs))


@pytest.mark.parametrize("method", ["eval", "load_param_and_eval"])
@pytest.mark.parametrize("qubits, bounds, data, line_x, line_y", [
    (3, None, _grid_data(40), np.arange(8), np.full(8, 1 / 8)),             # default bounds: the old picture
    (2, [2, 5], np.r_[np.full(30, 2.0), np.full(10, 5.0)], [2, 3, 4, 5], [0.75, 0, 0, 0.25]),
    (3, [-3, 4], np.r_[np.full(30, -3.0), np.full(10, 1.0)], np.arange(-3, 5), [0.75, 0, 0, 0, 0.25, 0, 0, 0]),
])
def test_real_line_stands_under_the_bars(monkeypatch, method, qubits, bounds, data, line_x, line_y):
    api = qg.QGANAPI(data, qubits, 10, bounds=bounds, if_save_param_dir=None)
    param = np.zeros(2 * qubits)
    api._ret["quantum_parameters"] = param
    pyplot = _Pyplot()
    monkeypatch.setattr(qg, "plt", pyplot, raising=False)
    if method == "eval":
        api.eval(data)
    else:
        api.load_param_and_eval(param)
    (_, (bar_x, _), _), = [c for c in pyplot.calls if c[0] == "bar"]
    (_, (x, y, style), _) = [c for c in pyplot.calls if c[0] == "plot"][0]
    np.testing.assert_array_equal(bar_x, np.linspace(*(bounds or [0, 7]), 2 ** qubits))
    np.testing.assert_array_equal(x, line_x)
    np.testing.assert_allclose(y, line_y)
    assert style == "-o"


def test_headless_eval_writes_both_pictures_and_survives_a_missing_folder(tmp_path):
    code = r"""
import os, sys, numpy as np
from pytarvel.qnn.qgan import brevant as qg
np.random.seed(0)
data = np.random.default_rng(0).lognormal(1, 1, 300)
api = qg.QGANAPI(data, 3, 100, 1, if_save_param_dir=sys.argv[1])
api.train()
api.eval(data)
names = sorted(n for n in os.listdir(sys.argv[1]) if n.endswith(".png"))
stem = "Tarvel" + api._start_time + "q_[3]_metric_" + format(api._ret["metric"], "4f")
print(names == sorted([stem + "_PDF.png", stem + "_loss_curve.png"]))
api._save_dir = os.path.join(sys.argv[1], "missing", "deeper")
api.eval(data)
probs = api.load_param_and_eval(np.zeros(6))
print(np.allclose(probs, 1 / 8))
"""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines.count("True") == 2 and lines[-1] == "True"
    assert "try to plot result error." in lines


def test_seeded_training_lowers_the_relative_entropy():
    np.random.seed(11)
    from pytarvel._core import tarvel
    tarvel.manual_seed(11)
    api = qg.QGANAPI(_lognormal(), 3, 100, 30, if_save_param_dir=None)
    first = []
    original = api._helper_function_for_update_results

    def record(old):
        new, old = original(old)
        first.append(float(new))
        return new, old
    api._helper_function_for_update_results = record
    import contextlib
    with contextlib.redirect_stdout(io.StringIO()):
        api.train()
    # the default learning rates move slowly and the game oscillates; it does get closer to the data
    assert len(first) == 30 * (api._data.shape[0] // 100) and min(first) < 0.7 * first[0], (first[0], min(first))
