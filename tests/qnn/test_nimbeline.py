"""Quantum perceptron: gate combinations, hypergraph-state tables, activation, learning rule, data, training."""
import itertools
import os
import pathlib
import random
import re
import sys

import numpy as np
import pytest

import pylattira as vbx
from pytarvel.qnn.qp import nimbeline
from pytarvel.qnn.qp.nimbeline import CombinationMap, QuantumNeuron

ROOT = pathlib.Path(__file__).resolve().parents[2]
FALLBACK = (1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1)


@pytest.fixture(scope="module")
def neuron():
    return QuantumNeuron()


def _gates(circuit):
    return [(g.name, [q.addr for q in g.targets], [q.addr for q in g.controls]) for g in circuit.ops()]


def _amplitudes(neuron, circuit):
    prog = vbx.LtProgram()
    prog.insert(circuit)
    neuron.qvm.run_once(prog)
    return np.array(neuron.qvm.read_state())


def _distance(a, b):
    return sum(x != y for x, y in zip(a, b))


# ---------------------------------------------------------------- combinations and the two tables

def test_combination_levels():
    levels = CombinationMap().get_combinations()
    assert [len(level) for level in levels] == [16, 64, 16, 2]
    assert [{len(entry) for entry in level} for level in levels] == [{4}, {6}, {4}, {1}]
    z, cz, ccz, cccz = levels
    assert (z[0], z[1], z[5], z[15]) == ([0, 0, 0, 0], [0, 0, 0, 1], [0, 1, 0, 1], [1, 1, 1, 1])
    assert cz[1] == [0, 0, 0, 0, 0, [2, 3]] and cz[33] == [[0, 1], 0, 0, 0, 0, [2, 3]]
    assert cz[63] == [[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]]
    assert ccz[8] == [[0, 1, 2], 0, 0, 0] and ccz[15] == [[0, 1, 2], [0, 1, 3], [0, 2, 3], [1, 2, 3]]
    assert cccz == [[0], [[0, 1, 2, 3]]]


def test_new_neuron(neuron):
    assert (neuron.n_qubits, len(neuron.qubits), len(neuron.cubits), neuron.trial_num,
            neuron.random_sample_neg_num) == (4, 5, 1, 40, 500)
    assert neuron.training_data_cir_map is None and neuron.test_data_cir_map is None
    first, second = neuron.get_gate_combinations(), neuron.get_gate_combinations()
    assert first == second == neuron.cmap.get_combinations() and first is not second


def test_keys_are_every_sign_pattern_with_a_positive_first_amplitude(neuron):
    # every Boolean function with f(0) = 0 has exactly one hypergraph state: the key set is known
    expected = {(1,) + rest for rest in itertools.product((0, 1), repeat=15)}
    assert set(neuron.input_state_cir_dict) == expected
    assert list(neuron.weight_state_cir_dict) == list(neuron.input_state_cir_dict)


def test_circuits_prepare_their_keys(neuron):
    keys = random.Random(5).sample(sorted(neuron.input_state_cir_dict), 40)
    for key in keys + [(1,) * 16]:
        amplitudes = _amplitudes(neuron, neuron.input_state_cir_dict[key])
        np.testing.assert_allclose(amplitudes, [0.25 if bit else -0.25 for bit in key], atol=1e-12)
        input_gates = _gates(neuron.input_state_cir_dict[key])
        assert input_gates[:4] == [("H", [i], []) for i in range(4)]
        assert input_gates[4:] == _gates(neuron.weight_state_cir_dict[key])
        assert all(name in ("Z", "CZ") for name, _, _ in input_gates[4:])


@pytest.mark.parametrize("args,expected", [
    (([0, 0, 0, 0], [0] * 6, [0] * 4, [0], True), [("H", [i], []) for i in range(4)]),
    (([0, 0, 0, 0], [0] * 6, [0] * 4, [0], False), []),
    (([0, 0, 0, 0], [0] * 6, [0] * 4, [0], 1), [("H", [i], []) for i in range(4)]),
    (([0, 0, 0, 0], [0] * 6, [0] * 4, [0], None), []),
    (([0, 0, 0, 0], [0] * 6, [0] * 4, [0], "yes"), []),
    (([1, 0, 0, 0], [[0, 1], 0, 0, 0, 0, 0], [0] * 4, [0], False), [("Z", [0], []), ("CZ", [1], [0])]),
    (([True, 0, 0, 1], [0] * 6, [0] * 4, [0], False), [("Z", [0], []), ("Z", [3], [])]),
    (([0] * 4, [0] * 6, [[0, 1, 3], 0, [np.int64(1), np.int64(2), np.int64(3)], 0], [0], False),
     [("Z", [3], [0, 1]), ("Z", [3], [1, 2])]),
    (([0] * 4, [0] * 6, [0] * 4, [[7]], False), [("Z", [3], [0, 1, 2])]),
])
def test_hypergraph_circuit_gates(neuron, args, expected):
    assert _gates(neuron.Hypergraph_state_cicuits(*args)) == expected


def test_hypergraph_circuit_edge_cases(neuron):
    with pytest.raises(IndexError):
        neuron.Hypergraph_state_cicuits([0] * 4, [[0, 7], 0, 0, 0, 0, 0], [0] * 4, [0], False)
    only_z3 = neuron.Hypergraph_state_cicuits([0, 0, 0, 1], [0] * 6, [0] * 4, [0], True)
    key = tuple(0 if a.real < 0 else 1 for a in _amplitudes(neuron, only_z3))
    assert key == tuple(0 if j & 8 else 1 for j in range(16))
    neuron.n_qubits = 5
    try:
        with pytest.raises(ValueError, match="^Not valid qubits, shoudl >=4$"):
            neuron.gen_candidate_circuits(neuron.cmap.get_combinations())
    finally:
        neuron.n_qubits = 4


# ---------------------------------------------------------------- activation and learning rule

def test_activation_follows_the_overlap(neuron):
    vbx.set_seed(2024)
    rng = random.Random(3)
    keys = sorted(neuron.input_state_cir_dict)
    pairs = [(a, b) for a, b in ((rng.choice(keys), rng.choice(keys)) for _ in range(60))]
    a = keys[12345]
    for d in range(16):                          # b differs from a in the first d of entries 1 to 15
        pairs.append((a, tuple(1 - v if 1 <= j <= d else v for j, v in enumerate(a))))
    for a, b in pairs:
        d = _distance(a, b)
        if d in (2, 14):
            continue                             # probability 0.5625: too close to the threshold for 1000 shots
        expected = int(((16 - 2 * d) / 16) ** 2 > 0.5)
        assert neuron.active_function(neuron.input_state_cir_dict[a], neuron.weight_state_cir_dict[b]) == expected, d


@pytest.mark.parametrize("counts,expected", [
    ({"0": 500, "1": 500}, 0), ({"0": 499, "1": 501}, 1), ({"1": 1000}, 1), ({"0": 1000}, 0),
])
def test_activation_share_rule(neuron, monkeypatch, counts, expected):
    seen = []
    monkeypatch.setattr(nimbeline.vbx, "sample_counts", lambda prog, cbits, shots: seen.append(shots) or counts)
    key = (1,) * 16
    assert neuron.active_function(neuron.input_state_cir_dict[key], neuron.weight_state_cir_dict[key]) == expected
    assert seen == [1000]


def test_activation_without_counts(neuron, monkeypatch):
    monkeypatch.setattr(nimbeline.vbx, "sample_counts", lambda prog, cbits, shots: {})
    key = (1,) * 16
    with pytest.raises(UnboundLocalError):
        neuron.active_function(neuron.input_state_cir_dict[key], neuron.weight_state_cir_dict[key])


class _Activations:
    """Stands in for active_function: answers from a list and records the weight circuits it saw."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.weights = []

    def __call__(self, input_circuit, weight_circuit):
        self.weights.append(weight_circuit)
        return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]


def test_update_contract(neuron, monkeypatch):
    calls = []
    monkeypatch.setattr(neuron, "get_predict", lambda *args: calls.append(args) or "predicted")
    monkeypatch.setattr(neuron, "active_function", _Activations([RuntimeError]))
    x, w = (1,) * 16, [1] * 16
    tables = neuron.input_state_cir_dict, neuron.weight_state_cir_dict
    assert neuron.update(x, w, 1, *tables, {x: 1}) is w and neuron.update(x, w, 0, *tables, {x: 0}) is w
    assert neuron.update(x, w, 2, *tables, {x: 1}) is None and calls == []
    assert neuron.update(x, w, 1, *tables, {x: 0}) == "predicted" and calls[-1] == (x, w, *tables, 0)
    assert neuron.update(x, w, 0, *tables, {x: 1}) == "predicted" and calls[-1] == (x, w, *tables, 1)
    with pytest.raises(KeyError):
        neuron.update(x, w, 1, *tables, {})


def test_get_predict(neuron, monkeypatch):
    inputs, weights = neuron.input_state_cir_dict, neuron.weight_state_cir_dict
    x = (1, 0) * 8
    never = _Activations([1])
    monkeypatch.setattr(neuron, "active_function", never)
    same = list(x)
    result = neuron.get_predict(x, same, inputs, weights, 0)          # no entry can change
    assert result == x and type(result) is tuple and len(never.weights) == 40

    random.seed(8)
    start = (1,) * 16
    result = neuron.get_predict(x, start, inputs, weights, 0)         # the label is never reached
    assert result in weights and _distance(result, x) < _distance(start, x)
    assert all(r == s for r, s, xi in zip(result, start, x) if s == xi)

    reached = _Activations([0, 0, 1])
    monkeypatch.setattr(neuron, "active_function", reached)
    random.seed(8)
    neuron.get_predict(x, start, inputs, weights, 1)
    assert len(reached.weights) == 3                                   # stops at the first answer 1

    start = (0,) * 16                                                   # no weight circuit for any trial
    assert neuron.get_predict(x, start, inputs, {}, 1) is start
    with pytest.raises(KeyError):
        neuron.get_predict((0,) * 16, start, inputs, weights, 1)

    class Interrupting(dict):
        def __getitem__(self, key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        neuron.get_predict(x, (1,) * 16, inputs, Interrupting(), 1)


# ---------------------------------------------------------------- bit-string data

_TABLE = {
    0: ((1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1), (6, 9, 10, 11, 14), (5, 7, 13, 15),
        ((5, 7), (5, 13), (7, 15), (13, 15))),
    1: ((1, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 1), (2, 5, 6, 7, 10), (1, 3, 9, 11),
        ((1, 3), (1, 9), (3, 11), (9, 11))),
}


def _with(target, zeros=(), ones=()):
    v = list(target)
    for i in zeros:
        v[i] = 0
    for i in ones:
        v[i] = 1
    return tuple(v)


@pytest.mark.parametrize("idx", [0, 1])
def test_positive_variants(neuron, idx):
    target, less, more, pairs = _TABLE[idx]
    expected = ([_with(target, ones=[i]) for i in less] + [_with(target, zeros=[i]) for i in more]
                + [_with(target, zeros=[i], ones=[j]) for i in more for j in less]
                + [_with(target, zeros=p) for p in pairs]
                + [_with(target, ones=p) for p in itertools.combinations(less, 2)])
    positives, w_target = neuron._pattern(idx)
    assert positives == expected and len(set(positives)) == 43 and target not in positives
    assert w_target.tolist() == list(target)
    assert neuron._pattern(bool(idx))[0] == positives


def test_pattern_of_an_unknown_target(neuron):
    assert neuron._pattern(2) is None


@pytest.mark.parametrize("size,train", [(0, 0), (1, 1), (10, 9), (20, 17), (544, 463)])
def test_random_split_sizes(neuron, capsys, size, train):
    circuits = {k: f"c{k}" for k in range(size)}
    labels = {k: k % 2 for k in range(size) if k != 0}
    train_c, test_c, train_l, test_l = neuron.random_split_data(circuits, labels)
    assert capsys.readouterr().out == f"total data: {size} / train data: {train}\n"
    assert (len(train_c), len(test_c)) == (train, size - train)
    assert list(train_c) == list(train_l) and list(test_c) == list(test_l)
    assert all(train_c[k] == f"c{k}" for k in train_c) and sorted({**train_c, **test_c}) == list(range(size))
    assert all(({**train_l, **test_l})[k] == labels.get(k) for k in range(size))


def test_bit_string_data(neuron, capsys):
    random.seed(21)
    train_l, test_l = neuron.gen_4bitstring_data()
    out = capsys.readouterr().out
    headers = [line for line in out.splitlines() if line.startswith("postive pattern ")]
    assert headers == [f"postive pattern {i}" for i in range(44)]
    assert out.rstrip().endswith("total data: 544 / train data: 463")
    assert (len(train_l), len(test_l)) == (463, 81) and not set(train_l) & set(test_l)
    labels = {**train_l, **test_l}
    positives = {k for k, v in labels.items() if v == 1}
    idx = 0 if _TABLE[0][0] in positives else 1
    assert positives == set(neuron._pattern(idx)[0]) | {_TABLE[idx][0]}
    assert sum(v == 0 for v in labels.values()) == 500
    assert list(neuron.training_data_cir_map) == list(train_l) and list(neuron.test_data_cir_map) == list(test_l)
    assert all(neuron.training_data_cir_map[k] is neuron.input_state_cir_dict[k] for k in train_l)
    assert len(neuron.input_state_cir_dict) == 32768

    random.seed(21)
    again = neuron.gen_4bitstring_data()
    capsys.readouterr()
    assert [list(m.items()) for m in again] == [list(train_l.items()), list(test_l.items())]


def test_bit_string_data_sizes_and_refusals(neuron, monkeypatch, capsys):
    monkeypatch.setattr(neuron, "random_sample_neg_num", 0)
    train_l, test_l = neuron.gen_4bitstring_data()
    assert (len(train_l), len(test_l)) == (38, 6) and set({**train_l, **test_l}.values()) == {1}
    kept = neuron.training_data_cir_map
    monkeypatch.setattr(neuron, "random_sample_neg_num", 32725)
    with pytest.raises(ValueError):
        neuron.gen_4bitstring_data()
    assert neuron.training_data_cir_map is kept
    monkeypatch.setattr(neuron, "n_qubits", 5)
    with pytest.raises(ValueError, match="^this function only generate data of 4 qubits,described in thesis\\."
                                         " {16}YOU should generate your own bitstring data with label 0 and 1.$"):
        neuron.gen_4bitstring_data()


# ---------------------------------------------------------------- training and prediction

def _maps(neuron, n_train, n_test, seed=4):
    keys = random.Random(seed).sample(sorted(neuron.input_state_cir_dict), n_train + n_test)
    train = {k: neuron.input_state_cir_dict[k] for k in keys[:n_train]}
    labels = {k: int(_distance(k, (1,) * 16) <= 2) for k in keys}
    return train, {k: labels[k] for k in keys[:n_train]}, {k: labels[k] for k in keys[n_train:]}


def _accuracy_lines(out):
    return [line for line in out.splitlines() if line.startswith("accuracy: ")]


def test_train_checkpoints_and_plot(neuron, monkeypatch, tmp_path, capsys):
    monkeypatch.chdir(tmp_path)
    train, train_l, test_l = _maps(neuron, 41, 20)
    monkeypatch.setattr(neuron, "training_data_cir_map", train)
    np.random.seed(1)
    found = neuron.train(train_l, test_l)
    lines = _accuracy_lines(capsys.readouterr().out)
    assert [line.rsplit(" ", 1)[1] for line in lines] == ["41", "20"] * 3
    assert type(found) is tuple and len(found) == 16 and all(type(v) is int for v in found)
    assert found in neuron.weight_state_cir_dict
    assert (tmp_path / "QP.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    (tmp_path / "QP.png").unlink()
    neuron.train(train_l)                                   # without a test map: the training curve only
    assert [line.rsplit(" ", 1)[1] for line in _accuracy_lines(capsys.readouterr().out)] == ["41"] * 3
    assert (tmp_path / "QP.png").exists()


def test_train_start_vectors(neuron, monkeypatch, tmp_path, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(neuron, "training_data_cir_map", {})
    np.random.seed(6)
    start = tuple(np.random.randint(0, 2, size=16).tolist())
    np.random.seed(6)
    assert neuron.train({}, {}) == start and (tmp_path / "QP.png").exists()

    np.random.seed(0)
    assert np.random.randint(0, 2, size=16)[0] == 0           # no hypergraph key starts with 0
    train, train_l, _ = _maps(neuron, 1, 0)
    monkeypatch.setattr(neuron, "training_data_cir_map", train)
    activations = _Activations([1])
    monkeypatch.setattr(neuron, "active_function", activations)
    np.random.seed(0)
    neuron.train({k: 1 for k in train})
    assert activations.weights[0] is neuron.weight_state_cir_dict[FALLBACK]
    capsys.readouterr()


def test_train_keeps_its_result_when_plotting_fails(neuron, monkeypatch, tmp_path, capsys):
    monkeypatch.chdir(tmp_path)
    train, train_l, test_l = _maps(neuron, 3, 2)
    monkeypatch.setattr(neuron, "training_data_cir_map", train)
    (tmp_path / "QP.png").mkdir()                                  # savefig cannot write there
    with pytest.warns(RuntimeWarning, match="QP.png"):
        found = neuron.train(train_l, test_l)
    assert found in neuron.weight_state_cir_dict
    (tmp_path / "QP.png").rmdir()

    def no_window():
        raise RuntimeError("no display")

    monkeypatch.setattr(nimbeline.plt, "figure", no_window)
    with pytest.warns(RuntimeWarning, match="no display"):
        neuron.train(train_l, test_l)
    assert (tmp_path / "QP.png").read_bytes()[:4] == b"\x89PNG"
    capsys.readouterr()


def test_pred(neuron, monkeypatch, capsys):
    keys = sorted(neuron.input_state_cir_dict)[:20]
    labels = {k: 1 for k in keys}
    monkeypatch.setattr(neuron, "active_function", _Activations([0, 0, 0] + [1] * 17))
    assert neuron.pred(labels, keys[0]) == 0.85
    assert capsys.readouterr().out == "accuracy: 0.850000, number of test: 20\n"
    monkeypatch.setattr(neuron, "active_function", _Activations([0]))
    assert neuron.pred(labels, keys[0]) == 0.0 and capsys.readouterr().out.startswith("accuracy: 0.000000,")
    with pytest.raises(ZeroDivisionError):
        neuron.pred({}, keys[0])
    with pytest.raises(KeyError):
        neuron.pred(labels, (0,) * 16)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("call, message", [
    (lambda n, keys: n.train({}), r"train: training_label has no label for 3 of the 3 training patterns, first \("),
    (lambda n, keys: n.train({keys[0]: 1}), "train: training_label has no label for 2 of the 3"),
    (lambda n, keys: n.pred({k: 1 for k in keys}, (0,) * 16),
     r"pred: found_weight \(0, 0, .*\) is not a pattern of this neuron \(a tuple of 16 values 0 or 1\)"),
    (lambda n, keys: n.pred({keys[0]: 1, (2,) * 4: 0}, keys[0]), r"pred: a key of test_label \(2, 2, 2, 2\) is not"),
])
def test_unknown_patterns_are_refused_by_argument_before_any_run(neuron, monkeypatch, capsys, call, message):
    train, _, _ = _maps(neuron, 3, 0)
    monkeypatch.setattr(neuron, "training_data_cir_map", train)
    activations = _Activations([1])
    monkeypatch.setattr(neuron, "active_function", activations)
    with pytest.raises(KeyError) as info:
        call(neuron, sorted(train))
    assert isinstance(info.value, ValueError) and type(info.value) is nimbeline.UnknownPatternError
    assert re.match(message, str(info.value)) and activations.weights == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("labels", [{}, None], ids=["empty labels", "no labels"])
def test_train_before_the_data_is_made_says_what_comes_first(neuron, monkeypatch, tmp_path, capsys, labels):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(neuron, "training_data_cir_map", None)
    activations = _Activations([1])
    monkeypatch.setattr(neuron, "active_function", activations)
    with pytest.raises(KeyError) as info:
        neuron.train(labels, {})
    # the documented KeyError and ValueError, and the TypeError this call always raised
    assert isinstance(info.value, ValueError) and isinstance(info.value, TypeError)
    assert type(info.value) is nimbeline.NoTrainingDataError
    assert isinstance(info.value, nimbeline.UnknownPatternError)
    assert str(info.value) == ("train: this neuron has no training patterns yet; call gen_4bitstring_data first "
                               "and pass the label maps it returns")
    assert activations.weights == [] and not (tmp_path / "QP.png").exists()
    assert capsys.readouterr().out == ""


def _headless_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    env.update(OMP_NUM_THREADS="1", PYTHONPATH=str(ROOT), **extra)
    return env


def test_demonstration_without_a_display(tmp_path, children):
    done = children.run([sys.executable, "-m", "pytarvel.qnn.qp.nimbeline"], cwd=tmp_path, env=_headless_env(),
                        capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert sum(line.startswith("postive pattern ") for line in lines) == 44
    assert len(_accuracy_lines(done.stdout)) == 49
    assert (tmp_path / "QP.png").read_bytes()[:4] == b"\x89PNG"


def test_back_end_choice_at_import(tmp_path, children):
    code = ("import sys, matplotlib\n"
            "import pytarvel.qnn\n"
            "assert 'pytarvel.qnn.qp.nimbeline' not in sys.modules\n"
            "from pytarvel.qnn.qp import nimbeline\n"
            "print(matplotlib.get_backend())\n"
            "nimbeline._plot_accuracy([0.5, 0.75], None)\n")
    headless = children.run([sys.executable, "-c", code], cwd=tmp_path, env=_headless_env(), capture_output=True,
                            text=True, timeout=300)
    assert headless.returncode == 0, headless.stderr
    assert headless.stdout.strip().lower() == "agg" and (tmp_path / "QP.png").exists()
    (tmp_path / "QP.png").unlink()
    # a display that cannot be reached: the import still succeeds and the plot is still written
    broken = children.run([sys.executable, "-W", "ignore", "-c", code], cwd=tmp_path,
                          env=_headless_env(DISPLAY=":4711"), capture_output=True, text=True, timeout=300)
    assert broken.returncode == 0, broken.stderr
    assert (tmp_path / "QP.png").read_bytes()[:4] == b"\x89PNG"
