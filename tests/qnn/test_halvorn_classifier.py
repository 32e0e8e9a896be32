"""The variational kernel classifier vqc_qsvm: construction, training, loss, prediction, saving, plotting."""
import os
import pickle

import matplotlib.image
import numpy as np
import pytest

from pytarvel.qnn.svm import halvorn as h
from pytarvel.qnn.svm.halvorn import SPSA, vqc_qsvm


class FakeCircuit:
    """Stands in for the circuit function: logs every call and answers from a rule on the row."""

    def __init__(self, counts_of=lambda d: {"00": 3, "01": 1}):
        self.calls = []
        self.counts_of = counts_of

    def __call__(self, d, w, qubits, machine, rep, **kwargs):
        self.calls.append((tuple(np.ravel(d)), kwargs))
        return self.counts_of(d)


def test_new_model_state():
    np.random.seed(1)
    model = vqc_qsvm()
    assert list(vars(model)) == ["qcir", "initial_parameters", "machine", "qubits", "minibatch_size", "reps",
                                 "_maxiter", "opt", "num_class", "run_obj_time", "loss", "_batch_index", "ret"]
    assert model.qcir is h._qcir_func and model.initial_parameters.shape == (12,)
    assert len(model.qubits) == 2 and (model.minibatch_size, model.reps, model._maxiter) == (40, 3, 40)
    assert isinstance(model.opt, SPSA) and model.opt._maxiter == 40 and model.opt._options == {"last_avg": 1,
                                                                                                 "save_steps": 1}
    assert model.opt._parameters.tolist() == [4.0, 0.1, 0.602, 0.101, 0.0]
    assert (model.num_class, model.run_obj_time, model._batch_index, model.ret) == (2, 0, 0, {})
    np.random.seed(1)
    assert np.array_equal(vqc_qsvm().initial_parameters, model.initial_parameters)
    assert vqc_qsvm(rep=1).initial_parameters.shape == (4,) and vqc_qsvm(rep=0).initial_parameters.shape == (0,)
    assert vqc_qsvm(maxiter=7).opt._maxiter == 7
    with pytest.raises(ValueError):
        vqc_qsvm(rep=-1)


def _rows_of(batch):
    return {tuple(r) for r in batch}


def test_batch_schedule_ret_order_and_single_training():
    np.random.seed(2)
    data, labels = np.arange(24.0).reshape(12, 2), np.array([0, 1] * 6)
    model = vqc_qsvm(minibatch_size=4, maxiter=4)
    fake = model.qcir = FakeCircuit()
    theta = model.train(data, labels)
    batches = [_rows_of(b) for b in model._batches]
    used = []
    for start in range(0, len(fake.calls), 4):
        rows = {c[0] for c in fake.calls[start:start + 4]}
        used.append(batches.index(rows))
    assert used == [0, 0, 1, 1, 2, 2, 0, 0, 1]
    assert (model.run_obj_time, model._batch_index) == (9, 4)
    assert list(model.ret) == ["theta_best", "cost_opt", "cost_plus", "cost_minus", "theta_plus", "theta_minus"]
    assert model.ret["theta_best"] is theta and model.opt is theta
    assert [len(model.ret[k]) for k in ("cost_plus", "cost_minus", "theta_plus", "theta_minus")] == [4] * 4
    assert isinstance(model.ret["cost_opt"], np.ndarray) and model.ret["cost_opt"].shape == (1,)
    assert all(kw == {"if_run_once": False} for _, kw in fake.calls)  # sampling unless asked otherwise
    ret = dict(model.ret)
    state = (model._batches, model._label_batches, model.if_run_once)
    for train_labels in (labels[:4], labels[:4].astype(float)):
        with pytest.raises(AttributeError, match="'numpy.ndarray' object has no attribute 'optimize'"):
            model.train(data[:4], train_labels, if_run_once=True)
        assert model.opt is theta and model.ret == ret
        assert (model._batches, model._label_batches, model.if_run_once) == state


def test_run_mode_flag_reaches_every_circuit_run():
    model = vqc_qsvm(maxiter=2, rep=1)
    fake = model.qcir = FakeCircuit()
    model.predict(np.ones((2, 2)))                      # before any training: sampling
    assert [kw for _, kw in fake.calls] == [{"if_run_once": False}] * 2
    fake.calls.clear()
    model.train(np.ones((4, 2)), np.array([0, 1, 0, 1]), if_run_once=True)
    model.predict(np.ones((3, 2)), [1, 0, 1])
    assert len(fake.calls) == 5 * 4 + 3 and all(kw == {"if_run_once": True} for _, kw in fake.calls)


@pytest.mark.parametrize("labels", [np.array([1, -1, 1, -1]), np.array([0, 2, 0, 1]), np.array(["0", "1"] * 2),
                                    np.array([0.0, 0.5, 1.0, 1.0]), np.array([0.0, np.nan, 1.0, 1.0])])
def test_labels_other_than_zero_and_one_are_refused_before_any_run(labels):
    model = vqc_qsvm(maxiter=2, rep=1)
    fake = model.qcir = FakeCircuit()
    with pytest.raises(ValueError, match="labels must be 0 or 1"):
        model.train(np.ones((4, 2)), labels)
    assert not hasattr(model, "_batches") and fake.calls == []
    with pytest.raises(ValueError, match="labels must be 0 or 1"):
        model.predict(np.ones((4, 2)), labels)
    with pytest.raises(ValueError, match="labels must be 0 or 1"):
        model._ce_cost_fun(np.full((4, 2), 0.5), labels)
    with pytest.raises(ValueError, match="3 labels for 4 rows"):
        model.predict(np.ones((4, 2)), [0, 1, 1])
    assert fake.calls == []


@pytest.mark.parametrize("labels", [[0.0, 1.0, 1.0, 0.0], np.array([False, True, True, False]),
                                    np.array([[0.0], [1.0], [1.0], [0.0]])])
def test_float_and_boolean_labels_are_the_integers_they_equal(labels):
    data, ints = np.array([[0.0, 1.0], [1.0, 1.0], [2.0, 1.0], [3.0, 1.0]]), np.array([0, 1, 1, 0])
    results = []
    for train_labels in (ints, np.asarray(labels)):
        np.random.seed(3)
        model = vqc_qsvm(minibatch_size=2, maxiter=3, rep=1)
        model.qcir = FakeCircuit(lambda d: {"00": 1 + int(d[0]), "01": 2})
        theta = model.train(data, train_labels.reshape(-1))
        results.append((theta, model.predict(data, train_labels), model._ce_cost_fun(np.full((4, 2), 0.5) +
                                                                                      [0.1, -0.1], train_labels)))
    np.testing.assert_array_equal(results[1][0], results[0][0])
    np.testing.assert_array_equal(results[1][1][0], results[0][1][0])
    assert results[1][1][1] == results[0][1][1] and results[1][2] == results[0][2]


def _failing_after(calls):
    """A circuit that answers `calls` runs and then fails."""
    fake = FakeCircuit()
    fake.counts_of = lambda d: {"00": 1} if len(fake.calls) <= calls else _raise(RuntimeError("machine down"))
    return fake


def _raise(error):
    raise error


def test_failed_training_puts_the_batches_and_run_mode_back():
    model = vqc_qsvm(minibatch_size=2, maxiter=3, rep=1)
    model.qcir = FakeCircuit()
    model.train(np.ones((4, 2)), np.array([0, 1, 0, 1]))
    state, ret = (model._batches, model._label_batches, model.if_run_once), dict(model.ret)
    model.opt = SPSA(maxiter=3)                                       # ready for a second training
    model.qcir = _failing_after(5)
    with pytest.raises(RuntimeError, match="machine down"):
        model.train(np.ones((6, 2)), np.array([0, 1, 0, 1, 1, 1]), if_run_once=True)
    assert (model._batches, model._label_batches, model.if_run_once) == state and model.ret == ret
    fresh = vqc_qsvm(maxiter=1, rep=1)
    fresh.qcir = _failing_after(0)
    with pytest.raises(RuntimeError, match="machine down"):
        fresh.train(np.ones((2, 2)), np.array([0, 1]))
    assert not any(hasattr(fresh, name) for name in ("_batches", "_label_batches", "if_run_once"))


def test_prediction_results():
    model = vqc_qsvm(rep=0)
    model.qcir = FakeCircuit(lambda d: {"00": 1, "01": 1} if d[0] == 0 else {"01": 3, "11": 1})
    data = np.array([[0.0, 1.0], [1.0, 1.0], [2.0, 1.0]])
    probs, accuracy = model.predict(data)
    assert accuracy == 0 and type(accuracy) is int
    np.testing.assert_array_equal(probs, [[0.5, 0.5], [0.25, 0.75], [0.25, 0.75]])
    assert model.predict(data, [0, 1, 1])[1] == 1.0             # a tie goes to class 0
    assert model.predict(data, np.array([[1], [0], [0]]))[1] == 0.0
    assert model.predict(data, [0, 1, 0])[1] == pytest.approx(2 / 3)
    empty = model.predict(np.zeros((0, 2)))
    assert empty[0].shape == (0, 2) and empty[1] == 0


def test_cross_entropy_cost():
    model = vqc_qsvm(rep=0)
    prob = np.array([[0.9, 0.1], [0.2, 0.8], [0.5, 0.5]])
    cost = model._ce_cost_fun(prob, np.array([0, 1, 1]))
    assert isinstance(cost, np.ndarray) and cost.shape == (1,)
    assert cost[0] == pytest.approx(-np.mean(np.log([0.9, 0.9, 0.8, 0.8, 0.5, 0.5])))
    assert model.loss.target.to_numpy().tolist() == [[1, 0], [0, 1], [0, 1]]
    np.testing.assert_array_equal(model.loss.output.to_numpy(), prob)
    column = model._ce_cost_fun(prob, np.array([[0], [1], [1]]))
    assert column[0] == cost[0]
    assert np.isfinite(model._ce_cost_fun(np.array([[1.0, 0.0]]), 1)[0])  # probabilities of 0 and 1 stay finite
    for bad in (np.ones((2, 3)) / 3, np.array([0.5, 0.5])):
        with pytest.raises(AssertionError):
            model._ce_cost_fun(bad, np.array([0, 1]))


def test_loss_keeps_its_batch_after_a_failure():
    model = vqc_qsvm(rep=0)
    model._batches, model._label_batches = [np.ones((2, 2)), 2 * np.ones((2, 2))], [np.array([0, 1])] * 2
    model.qcir = FakeCircuit()
    with pytest.raises(AttributeError):
        vqc_qsvm()._loss(np.zeros(12))
    model._label_batches = [np.array([0, 1, 1])] * 2                 # wrong length: the loss fails
    with pytest.raises(Exception):
        model._loss(np.zeros(0))
    assert (model.run_obj_time, model._batch_index) == (0, 0)
    model._label_batches = [np.array([0, 1])] * 2
    model._loss(np.zeros(0))
    model._loss(np.zeros(0))
    model._loss(np.zeros(0))
    assert [c[0][0] for c in model.qcir.calls] == [1.0] * 6 + [2.0] * 2  # the failed call scored batch 0 too


def test_save_round_trip_and_failed_save_keeps_the_old_file(tmp_path):
    np.random.seed(4)
    model = vqc_qsvm(maxiter=3)
    with pytest.raises(TypeError):
        model.save_thetas(str(tmp_path / "early"))
    assert os.listdir(tmp_path / "early") == []
    data, _, labels, _, _ = h.gen_vqc_qsvm_data(4, 0)
    model.train(data, labels)
    folder = str(tmp_path / "RLT")
    model.save_thetas(folder)
    model.save_thetas(folder)                                        # again, over the existing files
    with open(os.path.join(folder, "vqc_qsvm_data.pl"), "rb") as f:
        saved = pickle.load(f)
    assert list(saved) == list(model.ret) and np.array_equal(saved["theta_best"], model.opt)
    assert len(saved["cost_plus"]) == 3 and saved["theta_plus"][0].shape == (12,)
    assert os.path.getsize(os.path.join(folder, "vqc_qsvm_cir.png")) > 0
    old = open(os.path.join(folder, "vqc_qsvm_data.pl"), "rb").read()
    model.ret["cost_opt"] = lambda: None                              # cannot be pickled
    with pytest.raises(Exception):
        model.save_thetas(folder)
    assert open(os.path.join(folder, "vqc_qsvm_data.pl"), "rb").read() == old
    assert sorted(os.listdir(folder)) == ["vqc_qsvm_cir.png", "vqc_qsvm_data.pl"]


def test_plot_saves_the_full_figure_before_showing_it(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # an interactive window destroys its figure when closed; a headless show that does the same
    monkeypatch.setattr(h.plt, "show", lambda: h.plt.close("all"))
    np.random.seed(6)
    train, test, train_label, test_label, samples = h.gen_vqc_qsvm_data(5, 3)
    assert vqc_qsvm(rep=0).plot(train, test, train_label, test_label, samples) is None
    image = matplotlib.image.imread(str(tmp_path / "VQC-SVM.png"))
    assert image.shape[:2] == (800, 1000)
    assert len(np.unique(image.reshape(-1, image.shape[-1]), axis=0)) > 50     # the map, not a blank page


def test_training_learns_the_built_in_data():
    accuracies = []
    for seed in (0, 1, 2):
        np.random.seed(seed)
        train, test, train_label, test_label, _ = h.gen_vqc_qsvm_data(20, 10, 0.3)
        model = vqc_qsvm()
        model.train(train, train_label)
        costs = (np.ravel(model.ret["cost_plus"]) + np.ravel(model.ret["cost_minus"])) / 2
        assert costs[-10:].mean() < costs[:10].mean()
        accuracies.append(model.predict(test, test_label)[1])
    assert np.median(accuracies) >= 0.7, accuracies
    # the exact run mode learns as well (and, with no shots, repeats exactly under the same seed)
    exact = []
    for _ in range(2):
        np.random.seed(0)
        train, test, train_label, test_label, _ = h.gen_vqc_qsvm_data(20, 10, 0.3)
        model = vqc_qsvm(maxiter=20)
        model.train(train, train_label, if_run_once=True)
        exact.append(model.predict(test, test_label))
    assert exact[0][1] >= 0.7 and np.array_equal(exact[0][0], exact[1][0])
