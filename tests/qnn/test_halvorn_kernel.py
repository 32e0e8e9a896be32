"""The sampled fidelity kernel: its circuit, the kernel matrix and its repair."""
import numpy as np
import pylattira as vbx
import pytest

from pytarvel.qnn.svm import halvorn
from pytarvel.qnn.svm.halvorn import QuantumKernel_Tarvel

from _halvorn_reference import kernel_state
from _stats import assert_counts_fit


def exact_fidelity(x, y, n=2):
    return abs(kernel_state(x, y, n)[0]) ** 2


def _sdk_state(machine, circuit):
    prog = vbx.LtProgram()
    prog.insert(circuit)
    machine.run_once(prog)
    return np.array(machine.read_state())


def _machine(n):
    machine = vbx.CpuEngine()
    machine.boot_engine()
    return machine, machine.take_qubits(n)


@pytest.mark.parametrize("n", [2, 3])
def test_build_circuit_is_the_feature_map_then_its_inverse(n):
    rng = np.random.default_rng(n)
    machine, q = _machine(n)
    for _ in range(3):
        x, y = rng.uniform(0, 2 * np.pi, (2, n))
        circuit = QuantumKernel_Tarvel().build_circuit(q, n, x, y)
        ops = circuit.ops()
        assert len(ops) == 8 * n + 10
        assert [op.name for op in ops].count("CNOT") == 6
        assert all(op.targets[0] in (q[0], q[1]) for op in ops if op.name == "CNOT")
        got, want = _sdk_state(machine, circuit), kernel_state(x, y, n)
        phase = want[np.argmax(abs(want))] / got[np.argmax(abs(want))]
        assert abs(abs(phase) - 1) < 1e-10
        np.testing.assert_allclose(got * phase, want, atol=1e-10)
        identity = _sdk_state(machine, QuantumKernel_Tarvel().build_circuit(q, n, x, x))
        assert abs(abs(identity[0]) - 1) < 1e-10


def test_build_circuit_gate_list_on_two_qubits():
    _, q = _machine(2)
    x, y = np.array([0.3, 1.1]), np.array([2.0, 0.7])
    ops = QuantumKernel_Tarvel.build_circuit(None, q, 2, x, y).ops()
    ent_x = 2.0 * (np.pi - x[0]) * (np.pi - x[1])
    ent_y = -2.0 * (np.pi - y[0]) * (np.pi - y[1])
    layer_x = [("U2", 0, (0, np.pi)), ("U1", 0, (2 * x[0],)), ("U2", 1, (0, np.pi)), ("U1", 1, (2 * x[1],))]
    layer_y = [("U1", 0, (-2 * y[0],)), ("U2", 0, (0, np.pi)), ("U1", 1, (-2 * y[1],)), ("U2", 1, (0, np.pi))]
    cnot = [("CNOT", 1, ())]
    want = (layer_x + cnot + [("U1", 1, (ent_x,))] + cnot + layer_x + cnot + [("U1", 1, (ent_x,)), ("U1", 1, (ent_y,))]
            + cnot + layer_y + cnot + [("U1", 1, (ent_y,))] + cnot + layer_y)
    got = [(op.name, q.index(op.targets[0]), op.params) for op in ops]
    assert got == want
    assert [op.controls for op in ops if op.name == "CNOT"] == [[q[0]]] * 6


@pytest.mark.parametrize("n, qubits, error", [(0, 2, None), (-1, 2, None), (1, 1, IndexError), (2.0, 2, TypeError)])
def test_build_circuit_odd_qubit_counts(n, qubits, error):
    _, q = _machine(qubits)
    x = [0.4, 0.9]
    if error:
        with pytest.raises(error):
            QuantumKernel_Tarvel().build_circuit(q, n, x, x)
    else:
        assert [op.name for op in QuantumKernel_Tarvel().build_circuit(q, n, x, x).ops()] == \
            ["CNOT", "U1", "CNOT", "CNOT", "U1", "U1", "CNOT", "CNOT", "U1", "CNOT"]


class FixedCounts(QuantumKernel_Tarvel):
    """Counts chosen per pair, and a log of the runs, instead of a simulator."""

    def __init__(self, counts_of, **kwargs):
        super().__init__(**kwargs)
        self.counts_of = counts_of
        self.runs = []

    def run_circuit(self, n_qbits, weights_x, weights_y):
        self.runs.append((n_qbits, tuple(weights_x), tuple(weights_y)))
        return self.counts_of(weights_x, weights_y)


def _share_counts(share):
    def counts_of(x, y):
        zeros = int(round(1024 * share(x, y)))
        return {"00": zeros, "11": 1024 - zeros} if zeros else {"11": 1024}
    return counts_of


X3 = np.array([[0.1, 0.2], [0.5, 0.4], [1.0, 2.0]])


def test_symmetric_pairs_run_once_in_order_and_are_mirrored():
    shares = {(0, 1): 0.5, (0, 2): 0.25, (1, 2): 0.125}
    rows = [tuple(r) for r in X3]
    kernel = FixedCounts(_share_counts(lambda x, y: shares[rows.index(tuple(x)), rows.index(tuple(y))]), n_qbits=2)
    got = kernel.evaluate(X3)
    assert kernel.runs == [(2, rows[i], rows[j]) for i, j in [(0, 1), (0, 2), (1, 2)]]
    before = np.array([[1, 0.5, 0.25], [0.5, 1, 0.125], [0.25, 0.125, 1]])
    D, U = np.linalg.eigh(before)
    assert np.all(D > 0)  # positive definite: the repair keeps it
    np.testing.assert_allclose(got, before, atol=1e-12)
    # a copy of x_vec as y_vec takes the same path
    again = FixedCounts(kernel.counts_of, n_qbits=2)
    np.testing.assert_allclose(again.evaluate(X3, X3.copy()), got, atol=0)
    assert again.runs == kernel.runs


def test_repair_projects_onto_the_psd_cone_and_stays_real():
    x = np.arange(8.0).reshape(4, 2)
    # every off-diagonal entry 1: the all-ones matrix, eigenvalues 4, 0, 0, 0 (a repeated eigenvalue)
    ones = FixedCounts(_share_counts(lambda a, b: 1.0), n_qbits=2).evaluate(x)
    assert ones.dtype == np.float64
    np.testing.assert_allclose(ones, np.ones((4, 4)), atol=1e-12)
    # an indefinite matrix: negative eigenvalues are clipped, the result is the nearest PSD matrix
    shares = {(0, 1): 1.0, (1, 2): 1.0, (0, 2): 0.0009765625}
    k = FixedCounts(_share_counts(lambda a, b: shares.get((int(a[0]) // 2, int(b[0]) // 2), 0.5)), n_qbits=2)
    got = k.evaluate(x[:3])
    before = np.array([[1, 1, 0.0009765625], [1, 1, 1], [0.0009765625, 1, 1]])
    D, U = np.linalg.eigh(before)
    assert D.min() < 0
    np.testing.assert_allclose(got, U @ np.diag(np.maximum(0, D)) @ U.T, atol=1e-12)
    assert got.dtype == np.float64 and np.linalg.eigvalsh(got).min() > -1e-12


def test_rectangle_runs_every_pair_without_repair():
    x = np.array([[0.1, 0.2], [0.3, 0.4]])
    y = [[1.0, 1.1], [1.2, 1.3], [1.4, 1.5]]
    kernel = FixedCounts(_share_counts(lambda a, b: (a[0] + b[0]) / 4), n_qbits=2)
    got = kernel.evaluate(x, y)
    assert [(r[1], r[2]) for r in kernel.runs] == [(tuple(a), tuple(b)) for a in x for b in y]
    want = np.array([[round(1024 * (a[0] + b[0]) / 4) / 1024 for b in y] for a in x])
    np.testing.assert_array_equal(got, want)
    assert kernel.evaluate([[0.1, 0.2]] * 4, [0.5, 0.6]).shape == (4, 1)


def test_equal_rows_get_one_without_a_run():
    x = np.array([[0.1, 0.2], [0.7, 0.8], [0.1, 0.2]])
    kernel = FixedCounts(_share_counts(lambda a, b: 0.5), n_qbits=2)
    got = kernel.evaluate(x)
    assert len(kernel.runs) == 2  # (0,1) and (1,2); rows 0 and 2 are equal
    before = np.array([[1, 0.5, 1], [0.5, 1, 0.5], [1, 0.5, 1]])
    D, U = np.linalg.eigh(before)
    np.testing.assert_allclose(got, U @ np.diag(np.maximum(0, D)) @ U.T, atol=1e-12)
    rect = FixedCounts(_share_counts(lambda a, b: 0.5), n_qbits=2)
    assert rect.evaluate(x[:2], np.array([[0.7, 0.8], [0.3, 0.3]])).tolist() == [[0.5, 0.5], [1.0, 0.5]]
    assert len(rect.runs) == 3
    single = FixedCounts(_share_counts(lambda a, b: 0.5), n_qbits=2)
    assert single.evaluate(np.array([0.3, 0.4])).tolist() == [[1.0]] and single.runs == []


class _Unreadable(dict):
    def values(self):
        raise RuntimeError("broken counts")


class _Interrupting(dict):
    def __getitem__(self, key):
        raise KeyboardInterrupt


@pytest.mark.parametrize("counts, expected", [
    ({"11": 1024}, 0.0001),                # no shot gave the all-zero outcome
    ({"00": 0, "11": 0}, 0.0001),          # division by zero
    (_Unreadable({"00": 3}), 0.0001),
    ({"00": 256, "01": 768}, 0.25),
])
def test_value_of_an_entry(counts, expected):
    kernel = FixedCounts(lambda x, y: counts, n_qbits=2)
    assert kernel.evaluate([[0.1, 0.2]], [[0.3, 0.4]]).tolist() == [[expected]]


def test_interrupts_and_run_failures_reach_the_caller():
    with pytest.raises(KeyboardInterrupt):
        FixedCounts(lambda x, y: _Interrupting(), n_qbits=2).evaluate([[0.1, 0.2]], [[0.3, 0.4]])

    def failing(x, y):
        raise RuntimeError("machine down")
    with pytest.raises(RuntimeError, match="machine down"):
        FixedCounts(failing, n_qbits=2).evaluate([[0.1, 0.2]], [[0.3, 0.4]])


@pytest.mark.parametrize("x, y, message", [
    (np.zeros((2, 2, 2)), np.zeros((2, 2, 2)), "x_vec must be a 1D or 2D array"),
    (np.zeros((2, 2)), np.zeros((1, 2, 2)), "y_vec must be a 1D or 2D array"),
    (np.zeros((5, 2)), np.zeros((3, 3)),
     "x_vec and y_vec have incompatible dimensions.\nx_vec has 2 dimensions, but y_vec has 3."),
    # features beyond the qubits would be ignored, so two different points could score 1.0
    (np.array([[0.1, 0.2, 0.3], [0.1, 0.2, 0.9]]), None,
     "the rows have 3 features but the kernel encodes n_qbits=2; give the kernel one qubit per feature"),
    (np.zeros(3), np.ones((2, 3)),
     "the rows have 3 features but the kernel encodes n_qbits=2; give the kernel one qubit per feature"),
])
def test_input_errors(x, y, message):
    kernel = FixedCounts(_share_counts(lambda a, b: 0.5), n_qbits=2)
    with pytest.raises(ValueError) as info:
        kernel.evaluate(x, y)
    assert str(info.value) == message and kernel.runs == []


def test_missing_qubit_count_fails_before_any_run():
    kernel = FixedCounts(_share_counts(lambda a, b: 0.5))
    assert (kernel._batch_size, kernel._qlist, kernel._clist, kernel._n_qbits) == (900, None, None, None)
    with pytest.raises(TypeError):
        kernel.evaluate([0.1, 0.2])
    assert kernel.runs == []


@pytest.mark.parametrize("batch_size, error", [(-1, ValueError), (0, ValueError), (-900, ValueError),
                                               (np.int64(-2), ValueError), (0.5, TypeError), (None, TypeError)])
@pytest.mark.parametrize("x", [X3[:1], X3])
def test_batch_size_below_one_is_refused_before_any_run(batch_size, error, x):
    kernel = FixedCounts(_share_counts(lambda a, b: 0.5), batch_size=batch_size, n_qbits=2)
    with pytest.raises(error) as info:
        kernel.evaluate(x)
    if error is ValueError:
        assert str(info.value) == "batch_size must be at least 1 kernel entry per batch, got %d" % batch_size
    assert kernel.runs == []


@pytest.mark.parametrize("symmetric", [True, False])
def test_batch_size_changes_nothing(symmetric):
    rng = np.random.default_rng(7)
    x = rng.uniform(0, 6, (5, 2))
    y = None if symmetric else rng.uniform(0, 6, (3, 2))
    results = []
    for batch in (1, 2, 900):
        kernel = FixedCounts(_share_counts(lambda a, b: abs(np.sin(a[0] * b[1])) / 2), batch_size=batch, n_qbits=2)
        results.append((kernel.evaluate(x, y), kernel.runs))
    for matrix, runs in results[1:]:
        assert runs == results[0][1]
        np.testing.assert_array_equal(matrix, results[0][0])


def test_run_circuit_samples_1024_shots_on_a_new_machine():
    kernel = QuantumKernel_Tarvel(n_qbits=2)
    counts = kernel.run_circuit(2, np.array([0.2, 0.3]), np.array([0.2, 0.3]))
    assert counts == {"00": 1024}
    counts = kernel.run_circuit(n_qbits=3, weights_x=[0.2, 0.3, 1.0], weights_y=[1.2, 2.3, 0.1])
    assert sum(counts.values()) == 1024 and all(len(key) == 3 for key in counts)


def test_sampled_entries_match_the_exact_fidelity():
    rng = np.random.default_rng(11)
    x, y = rng.uniform(0, 2 * np.pi, (4, 2)), rng.uniform(0, 2 * np.pi, (5, 2))
    got = QuantumKernel_Tarvel(n_qbits=2).evaluate(x, y)
    exact = np.array([[exact_fidelity(a, b) for b in y] for a in x])
    counts = np.where(got == 0.0001, 0, got * 1024)  # no zero outcome at all reads 0.0001
    np.testing.assert_allclose(counts, np.rint(counts), atol=1e-9)
    assert_counts_fit(counts, 1024, exact)


def test_svc_on_the_sampled_gram_matrix_separates_the_built_in_data():
    svm = pytest.importorskip("sklearn.svm")
    np.random.seed(3)
    train_data, test_data, train_label, test_label, _ = halvorn.gen_vqc_qsvm_data(20, 10, 0.3)
    kernel = QuantumKernel_Tarvel(n_qbits=2)
    model = svm.SVC(kernel="precomputed").fit(kernel.evaluate(train_data), train_label)
    accuracy = np.mean(model.predict(kernel.evaluate(test_data, train_data)) == test_label)
    assert accuracy >= 0.9
