"""The classifier circuit: its blocks, the exact and the sampled run, labels and class probabilities."""
import numpy as np
import pylattira as vbx
import pytest

from pytarvel.qnn.svm import halvorn as h

from _halvorn_reference import classifier_gates, probabilities
from _stats import assert_counts_fit


def _machine(n=2):
    machine = vbx.CpuEngine()
    machine.boot_engine()
    return machine, machine.take_qubits(n)


def _gates(circuit, q):
    return [(op.name, tuple(q.index(t) for t in list(op.controls) + list(op.targets)), op.params)
            for op in circuit.ops()]


@pytest.mark.parametrize("n, rep", [(2, 0), (2, 1), (2, 3), (3, 0), (3, 1), (3, 3)])
def test_exact_branch_matches_a_dense_simulation(n, rep):
    rng = np.random.default_rng(10 * n + rep)
    machine, q = _machine(n)
    for _ in range(2):
        x = rng.uniform(0, 2 * np.pi, n)
        w = rng.normal(size=2 * n * rep)
        got = h._qcir_func(x, w, q, machine, rep, if_run_once=True)
        want = probabilities(n, classifier_gates(x, w, n, rep))
        assert set(got) == set(want)
        for key in want:
            assert got[key] == pytest.approx(want[key], abs=1e-10)


def test_sampled_branch_counts_1024_shots_near_the_exact_probabilities():
    machine, q = _machine(2)
    x, w = np.array([0.7, 2.9]), np.random.default_rng(3).normal(size=12)
    exact = probabilities(2, classifier_gates(x, w, 2, 3))
    sampled = []
    for flag in (False, 2, None, "True"):  # anything that does not compare equal to True samples
        counts = h._qcir_func(x, w, q, machine, 3, flag)
        assert sum(counts.values()) == 1024 and all(isinstance(v, int) for v in counts.values())
        assert set(counts) <= set(exact)
        sampled.append([counts.get(key, 0) for key in exact])
    assert_counts_fit(sampled, 1024, list(exact.values()))
    for flag in (True, 1, 1.0):
        probs = h._qcir_func(x, w, q, machine, 3, if_run_once=flag)
        assert sum(probs.values()) == pytest.approx(1.0) and all(isinstance(v, float) for v in probs.values())


def test_encoding_block_gate_list():
    _, q = _machine(2)
    x = np.array([1.0, 1.0])
    pair = 2 * (np.pi - 1.0) * (np.pi - 1.0)
    assert pair == 9.172838187819544
    one_pass = [("H", (0,), ()), ("U1", (0,), (2.0,)), ("H", (1,), ()), ("U1", (1,), (2.0,)),
                ("CNOT", (0, 1), ()), ("U1", (1,), (pair,)), ("CNOT", (0, 1), ())]
    assert _gates(h._data_encode_block_for_qsvm(x, q), q) == one_pass * 2
    # a third feature is never read; a feature equal to pi still gets its zero-angle pair term
    assert _gates(h._data_encode_block_for_qsvm([1.0, 1.0, "unused"], q), q) == one_pass * 2
    assert _gates(h._data_encode_block_for_qsvm([np.pi, 0.5], q), q)[5] == ("U1", (1,), (0.0,))
    _, q3 = _machine(3)
    gates = _gates(h._data_encode_block_for_qsvm([0.1, 0.2, 0.3], q3), q3)
    assert len(gates) == 30
    assert [g[1] for g in gates if g[0] == "CNOT"][:6] == [(0, 1), (0, 1), (0, 2), (0, 2), (1, 2), (1, 2)]
    _, q1 = _machine(1)
    assert [g[0] for g in _gates(h._data_encode_block_for_qsvm([0.4], q1), q1)] == ["H", "U1", "H", "U1"]
    assert h._data_encode_block_for_qsvm(object(), []).ops() == []
    with pytest.raises(IndexError):
        h._data_encode_block_for_qsvm(np.array([0.3]), q)


def test_variational_block_reads_the_weights_in_layout_order():
    _, q = _machine(2)
    w = np.arange(12.0) / 10
    gates = _gates(h._vqc_block_for_qsvm(w, q), q)
    want = []
    for k in range(3):
        want += [("RY", (0,), (w[4 * k],)), ("RY", (1,), (w[4 * k + 1],)),
                 ("RZ", (0,), (w[4 * k + 2],)), ("RZ", (1,), (w[4 * k + 3],)), ("CZ", (0, 1), ())]
    assert gates == want
    assert _gates(h._vqc_block_for_qsvm(np.append(w, 99.0), q, 3), q) == want
    assert _gates(h._vqc_block_for_qsvm(w, q, rep=1), q) == want[:5]
    for rep in (0, -2):
        assert h._vqc_block_for_qsvm(object(), q, rep).ops() == []
    with pytest.raises(IndexError):
        h._vqc_block_for_qsvm(w[:11], q)
    with pytest.raises(TypeError):
        h._vqc_block_for_qsvm(w, q, 1.0)
    _, q3 = _machine(3)
    assert [g[:2] for g in _gates(h._vqc_block_for_qsvm(w, q3, 1), q3)][6:] == \
        [("CZ", (0, 1)), ("CZ", (0, 2)), ("CZ", (1, 2))]


class _FailingSampler(vbx.CpuEngine):
    def sample_counts(self, prog, cbits, shots):
        raise RuntimeError("sampler down")


def _bits_in_use(machine):
    """How many classical bits the machine has handed out: the next one taken shows it."""
    probe = machine.take_cbits(1)
    machine.drop_cbits(probe)
    return str(probe[0])


def test_measurement_gives_its_bits_back_on_every_path():
    machine, q = _machine(2)
    before = _bits_in_use(machine)
    prog = vbx.LtProgram()
    prog.insert(vbx.H(q[0]))
    counts = h._measure_op_for_qsvm(prog, q, machine)
    assert sum(counts.values()) == 1024 and set(counts) <= {"00", "01"}
    assert [type(op).__name__ for op in prog.ops()][-2:] == ["Measure", "Measure"]
    assert _bits_in_use(machine) == before

    failing = _FailingSampler()
    failing.boot_engine()
    fq = failing.take_qubits(2)
    before = _bits_in_use(failing)
    with pytest.raises(RuntimeError, match="sampler down"):
        h._measure_op_for_qsvm(vbx.LtProgram(), fq, failing, slots=10)
    assert _bits_in_use(failing) == before


def test_measurement_refuses_a_machine_that_is_not_a_cpu_engine():
    noise = vbx.NoiseEngine()
    noise.boot_engine()
    q = noise.take_qubits(2)
    with pytest.raises(TypeError, match="NoiseEngine"):
        h._measure_op_for_qsvm(vbx.LtProgram(), q, noise)
    with pytest.raises(TypeError, match="NoiseEngine"):
        h._qcir_func([0.1, 0.2], np.zeros(12), q, noise, 3)


@pytest.mark.parametrize("keys, label", [
    (["0"], 0), (["1"], 1), (["00", "11"], 0), (["01", "10"], 1),
    (["000", "001", "010", "100"], 0), (["011", "101", "110", "111"], 1), (["0110"], 0), (["0111"], 1),
])
def test_label_table(keys, label):
    assert [h._assign_label(k, 2) for k in keys] == [label] * len(keys)
    assert h._assign_label(keys[0], 3) is None


@pytest.mark.parametrize("counts, expected", [
    ([{"00": 500, "01": 200, "10": 100, "11": 224}], [[724 / 1024, 300 / 1024]]),
    ([{"00": 0.25, "01": 0.25, "10": 0.5, "11": 0.0}], [[0.25, 0.75]]),
    ([{"00": 0.25, "01": 0.25}], [[0.5, 0.5]]),              # renormalised by its own total
    ([{"01": 7}, {}, {"11": 3, "10": 1}], [[0.0, 1.0], [0.0, 0.0], [0.75, 0.25]]),
    ([], np.zeros((0, 2))),
])
def test_class_probabilities(counts, expected):
    probs = h._return_probabilities(counts, 2)
    assert probs.dtype == np.float64
    np.testing.assert_array_equal(probs, np.asarray(expected).reshape(-1, 2))


@pytest.mark.parametrize("counts, error", [
    ([{"00": 1}], None), ([None], AttributeError), ([{"00": 0, "11": 0}], ZeroDivisionError),
    ([{"0x": 1}], ValueError), ((c for c in [{"00": 1}]), TypeError),
])
def test_class_probability_errors(counts, error):
    if error is None:
        for classes in (1, 3, 2.5):  # only the two-class rule exists
            with pytest.raises(ValueError, match="num_classes must be 2"):
                h._return_probabilities(counts, classes)
    else:
        with pytest.raises(error):
            h._return_probabilities(counts, 2)
