"""QAOA solver for MaxCut: energy tables, circuits, exact expectation, start angles, the run and workbooks."""
import contextlib
import io
import os
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest
import xlrd
import xlwt

import pylattira as vbx
from pytarvel.qnn.qaoa import qaoa
from pytarvel.qnn.qaoa.qaoa import INTERP, QAOA, Hamiltonian_MaxCut, pauli_zoperator_to_circuit, write_excel_xls

ROOT = pathlib.Path(__file__).resolve().parents[2]
K4 = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]


class _Terms:
    """A hand-made Hamiltonian: `QAOA` only asks it for its term list."""

    def __init__(self, terms):
        self.terms = terms

    def toTermList(self, flag):
        assert flag == 1
        return self.terms


def _quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kwargs)


def _solver(n, edges, weights=None):
    weights = [1] * len(edges) if weights is None else weights
    return _quiet(QAOA, n, Hamiltonian_MaxCut(edges, weights))


def _brute_force(n, edges, weights):
    energies = []
    for i in range(2 ** n):
        bits = [(i >> q) & 1 for q in range(n)]
        energies.append(-sum(w for e, w in zip(edges, weights) if bits[e[0]] != bits[e[1]]))
    return energies


# ---------------------------------------------------------------- energy table and optima

@pytest.mark.parametrize("n,edges,weights", [
    (4, [(0, 1), (1, 2), (2, 3), (0, 2)], [0.5, 1.25, 2.0, 0.75]),     # not symmetric under bit reversal
    (5, [(0, 4), (3, 1), (2, 4), (1, 2)], [0.125, 3.5, 1.0, 0.25]),
    (4, [(1, 0), (0, 1), (2, 3, 99)], [1.5, 0.5, 2.0]),               # reversed, repeated, 3 elements
    (3, [(0, 1)], [1]),                                                # an unused qubit
    (3, [(0, 1), (1, 2)], [-1, 2.5]),                                  # a negative weight
    (3, [], []),                                                       # the empty graph
    (4, K4, [1] * 6),
    (2, [(0, 1)], [1, 7, 9]),                                          # weights past the edges are ignored
])
def test_energy_table_and_optima_equal_brute_force(n, edges, weights):
    solver = _solver(n, edges, weights)
    energies = _brute_force(n, edges, weights)
    assert solver.exp_list == energies
    assert solver.min_v == min(energies)
    assert solver.min_id_list == [i for i, e in enumerate(energies) if e == min(energies)]
    assert solver.gap_list == sorted(set(energies))[:2]
    assert (solver.iter, solver.iter_exp) == (0, [])


def test_worked_cases_and_printed_lines(capsys):
    solver = QAOA(4, Hamiltonian_MaxCut(K4, [1] * 6))
    assert capsys.readouterr().out == "min value =  -4.0\nnumber of opt:  6\ngap_list =  [-4.0, -3.0]\n"
    assert solver.min_id_list == [3, 5, 6, 9, 10, 12]
    assert all(type(e) is float for e in solver.exp_list)
    table = list(solver.exp_list)
    assert solver.allmin_of_list() == (-4.0, [3, 5, 6, 9, 10, 12], [-4.0, -3.0])
    assert capsys.readouterr().out == "min value =  -4.0\nnumber of opt:  6\ngap_list =  [-4.0, -3.0]\n"
    assert solver.exp_list == table

    one_edge = _quiet(QAOA, 2, Hamiltonian_MaxCut([(0, 1)], [1]))
    assert (one_edge.exp_list, one_edge.min_v, one_edge.min_id_list, one_edge.gap_list) == \
        ([0, -1, -1, 0], -1, [1, 2], [-1, 0])


@pytest.mark.parametrize("n,terms,table", [
    (2, [({0: "Z"}, 1)], [1, -1, 1, -1]),                              # qubit 0 is the low bit
    (2, [({1: "X"}, 2)], [2, 2, -2, -2]),                              # the letter is never read
    (4, [({3: "Z", 0: "Z"}, 0.5)], [0.5, -0.5] * 4 + [-0.5, 0.5] * 4),
    (3, [({0: "Z", 1: "Z", 2: "Z"}, 1.0), ({}, 0.25)], [1.25, -0.75, -0.75, 1.25, -0.75, 1.25, 1.25, -0.75]),
    (2, [], [0, 0, 0, 0]),
])
def test_hand_made_term_lists(n, terms, table):
    solver = _quiet(QAOA, n, _Terms(terms))
    assert solver.exp_list == table
    assert [type(e) for e in solver.exp_list] == [type(e) for e in table]


@pytest.mark.parametrize("constant,expected_min,expected_ids", [
    (20000.0, 19999.0, [1, 3]),      # a minimum above the old sentinel is listed completely
    (10001.0, 10000.0, [1, 3]),      # a minimum equal to it ends
])
def test_optima_of_large_energies(constant, expected_min, expected_ids):
    solver = _quiet(QAOA, 2, _Terms([({}, constant), ({0: "Z"}, 1.0)]))
    assert (solver.min_v, solver.min_id_list, solver.gap_list) == (expected_min, expected_ids,
                                                                   [expected_min, expected_min + 2])


@pytest.mark.parametrize("call, error, message", [
    (lambda: _quiet(QAOA, 40, Hamiltonian_MaxCut([(0, 1)], [1])), MemoryError,
     r"^QAOA: the energy table of 2\*\*40 basis strings needs .* available$"),
    (lambda: _solver(3, [(0, 1), (1, 2), (0, 2)], [1e308] * 3).expectation([0.1, 0.2]), ValueError,
     "energy table holds values that are not finite"),
    (lambda: _quiet(QAOA, 1, _Terms([({}, float("inf")), ({0: "Z"}, float("inf"))])).expectation([0.1, 0.2]),
     ValueError, "energy table holds values that are not finite"),         # inf - inf: nan
])
def test_refused_before_any_work(call, error, message):
    with warnings.catch_warnings():
        warnings.simplefilter("error")                 # the refusal is all the caller gets
        with pytest.raises(error, match=message):
            call()


def test_construction_failures():
    with pytest.raises(TypeError):
        Hamiltonian_MaxCut()
    with pytest.raises(IndexError):
        Hamiltonian_MaxCut([(0, 1), (1, 2)], [1])
    with pytest.raises(AttributeError):
        QAOA(2, None)
    for n in (None, -1):
        with pytest.raises(TypeError):
            _quiet(QAOA, n, Hamiltonian_MaxCut([(0, 1)], [1]))
    with pytest.raises(IndexError):
        _quiet(QAOA, 2, Hamiltonian_MaxCut([(0, 2)], [1.0]))


# ---------------------------------------------------------------- circuits

def _machine(n):
    m = vbx.CpuEngine()
    m.bootEngine()
    return m, m.take_qubits(n)


def _ops(circuit):
    return [(g.name, [q.addr for q in g.controls], [q.addr for q in g.targets], g.params) for g in circuit.ops()]


@pytest.mark.parametrize("terms,angle,expected", [
    ([], 0.3, []),
    ([({}, 5.0)], 0.3, []),
    ([({2: "Z"}, 0.5)], 0.3, [("RZ", [], [2], (0.3,))]),
    ([({1: "X"}, 0.5)], 0.3, [("RZ", [], [1], (0.3,))]),
    ([({0: "Z", 3: "Z"}, 0.25)], 0.3, [("CNOT", [0], [3], ()), ("RZ", [], [3], (0.15,)), ("CNOT", [0], [3], ())]),
    ([({3: "Z", 0: "Z"}, 0.25)], 0.3, [("CNOT", [3], [0], ()), ("RZ", [], [0], (0.15,)), ("CNOT", [3], [0], ())]),
    ([({2: "Z", 0: "Z", 3: "Z"}, 1.0)], 0.1, [("CNOT", [2], [0], ()), ("CNOT", [0], [3], ()), ("RZ", [], [3], (0.2,)),
                                              ("CNOT", [0], [3], ()), ("CNOT", [2], [0], ())]),
    ([({0: "Z", 1: "Z"}, 0.0)], 0.3, [("CNOT", [0], [1], ()), ("RZ", [], [1], (0.0,)), ("CNOT", [0], [1], ())]),
    ([({1: "Z"}, 0.5)], None, [("RZ", [], [1], (np.pi,))]),
])
def test_cost_circuit_gates(terms, angle, expected):
    _, q = _machine(4)
    circuit = pauli_zoperator_to_circuit(terms, q) if angle is None else pauli_zoperator_to_circuit(terms, q, angle)
    assert _ops(circuit) == [(name, c, t, pytest.approx(params)) for name, c, t, params in expected]


def test_mixer_and_cost_methods():
    solver = _solver(3, [(0, 1), (1, 2)], [1.0, 0.5])
    _, q = _machine(5)
    assert _ops(solver.U_mixer(q, 0.1)) == [("RX", [], [k], (-0.2,)) for k in range(3)]  # exactly -2 * 0.1
    assert _ops(solver.U_cost(q, 0.7)) == _ops(pauli_zoperator_to_circuit(solver.H_p, q, 0.7))


def _prepared_state_circuit(q):
    circuit = vbx.LtCircuit()
    for k, qubit in enumerate(q):
        circuit << vbx.RY(qubit, 0.3 + 0.4 * k) << vbx.RZ(qubit, 0.2 * k + 0.1)
    for k in range(len(q) - 1):
        circuit << vbx.CNOT(q[k], q[k + 1])
    return circuit


def test_cost_circuit_realises_the_exponential():
    terms = [({3: "Z", 0: "Z"}, 0.75), ({0: "Z", 1: "Z", 2: "Z"}, -0.5), ({}, 2.0), ({2: "Z"}, 0.3), ({1: "Z", 3: "Z"}, 1.1)]
    angle = 0.83
    m, q = _machine(4)
    m.run_once(_prepared_state_circuit(q))
    before = np.array(m.read_state())
    m.run_once(_prepared_state_circuit(q) << pauli_zoperator_to_circuit(terms, q, angle))
    after = np.array(m.read_state())
    energies = np.array(_quiet(QAOA, 4, _Terms(terms)).exp_list)
    expected = np.exp(-1j * angle * energies) * before
    phase = np.vdot(expected, after)
    assert abs(phase) == pytest.approx(1, abs=1e-12)
    np.testing.assert_allclose(after, expected * phase, atol=1e-12)


# ---------------------------------------------------------------- expectation and optimum probability

def _dense_final_state(energies, n, params):
    p = len(params) // 2
    psi = np.full(2 ** n, 2 ** (-n / 2), dtype=complex)
    for k in range(p):
        beta, gamma = params[k], params[p + k]
        mixer = np.array([[np.cos(beta), 1j * np.sin(beta)], [1j * np.sin(beta), np.cos(beta)]])
        full = np.array([[1]])
        for _ in range(n):
            full = np.kron(full, mixer)
        psi = full @ (np.exp(-1j * gamma * energies) * psi)
    return psi


@pytest.mark.parametrize("params", [[], [0.4], [0.3, 1.1], [0.3, 1.1, 0.7], [0.2, 0.5, 0.9, 1.3],
                                    np.array([0.1, 0.6, 0.35, 0.8, 1.4, 0.2]), [0.1, 0.6, 0.35, 0.8, 1.4, 0.2, 9.0]])
def test_expectation_and_probability_match_dense_reference(params):
    edges, weights = [(0, 1), (1, 2), (2, 3), (0, 2), (3, 4)], [0.5, 1.25, 2.0, 0.75, 1.5]
    solver = _solver(5, edges, weights)
    energies = np.array(solver.exp_list)
    psi = _dense_final_state(energies, 5, params)
    probs = np.abs(psi) ** 2
    expected = []
    if len(params) % 2 or not len(params):
        # the objective takes only whole layers: an unpaired angle would be dropped silently
        with pytest.raises(ValueError, match=r"params must hold 2p angles .* got %d" % len(params)):
            solver.expectation(params)
    else:
        value = solver.expectation(params)
        assert type(value) is float
        assert value == pytest.approx(float(probs @ energies), rel=1e-9, abs=1e-12)
        expected = [value]
    assert solver.iter_exp == expected
    assert solver.possibility_of_opt(params) == pytest.approx(probs[solver.min_id_list].sum(), abs=1e-9)
    assert solver.iter_exp == expected


def _loop_sum(amplitudes, energies):
    exp = 0
    for i, a in enumerate(amplitudes):
        exp += abs(a) ** 2 * energies[i]
    return exp


_CANCELLING = [({0: "Z"}, 1e6), ({1: "Z"}, 1e6), ({2: "Z", 3: "Z"}, 3e5), ({4: "Z", 5: "Z"}, -1e5), ({5: "Z"}, 0.3),
               ({}, 0.1)]


@pytest.mark.parametrize("terms,params", [
    (None, [0.3, 0.8, 1.7, 0.4]),              # MaxCut: all energies <= 0
    (_CANCELLING, [0.3, 0.8, 1.7, 0.4]),
    (_CANCELLING, [0.0, 0.3]),                  # terms of 1e4 summing to 0.1: the order of the sum shows
])
def test_expectation_agrees_with_the_sequential_sum(terms, params):
    if terms is None:
        solver = _solver(6, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (5, 0), (0, 3)])
    else:
        solver = _quiet(QAOA, 6, _Terms(terms))
    m, q = _machine(6)
    m.run_once(solver.prep_state(params, q))
    loop = _loop_sum(m.read_state(), solver.exp_list)
    assert solver.expectation(params) == pytest.approx(loop, rel=1e-12, abs=0)


def test_zero_qubits_and_hadamard_state():
    solver = _quiet(QAOA, 0, _Terms([({}, 1.5)]))
    assert solver.expectation([0.2, 0.3]) == 1.5 and solver.possibility_of_opt([]) == 1.0
    solver = _solver(3, [(0, 1), (1, 2)])
    assert solver.expectation([0.0, 0.0]) == pytest.approx(np.mean(solver.exp_list), abs=1e-12)
    assert solver.possibility_of_opt([]) == pytest.approx(len(solver.min_id_list) / 8, abs=1e-12)
    solver.min_id_list = []
    assert solver.possibility_of_opt([0.1, 0.2]) == 0


def test_verb_func(capsys):
    solver = _solver(2, [(0, 1)])
    with pytest.raises(IndexError):
        solver.verb_func([0.1, 0.2])
    assert capsys.readouterr().out == ""
    value = solver.expectation([0.1, 0.2])
    assert solver.verb_func([0.1, 0.2]) is False
    assert capsys.readouterr().out == f"Iteration :  2  exp =  {value} len of exp =  1\nparams =  [0.1, 0.2]\n"


# ---------------------------------------------------------------- start angles, interpolation, keep-best

@pytest.mark.parametrize("beta,gamma,expected", [
    ([1.0], [2.0], [1.0, 1.0, 2.0, 2.0]),
    ([1.0, 3.0], [2.0, 6.0], [1.0, 2.0, 3.0, 2.0, 4.0, 6.0]),
    ([3.0, 6.0, 9.0], [0.0, 3.0, 6.0], [3.0, 5.0, 7.0, 9.0, 0.0, 2.0, 4.0, 6.0]),
    (np.array([0.1, 0.7]), np.array([0.2, 0.4]), [0.1, 0.4, 0.7, 0.2, 0.30000000000000004, 0.4]),
])
def test_interp(beta, gamma, expected):
    result = INTERP(beta, gamma)
    assert type(result) is list and result == pytest.approx(expected, abs=1e-15)
    assert result[0] == beta[0] and result[len(beta)] == beta[-1]
    with pytest.raises(IndexError):
        INTERP([], [])


def test_start_angles_and_bounds():
    solver = _solver(2, [(0, 1)])
    pb, pg = 0.25 * np.pi, np.pi
    np.random.seed(3)
    first, bound = solver.beta_gamma_params_bound_init(1, pb, pg, None, None, None, None)
    np.random.seed(3)
    assert solver.beta_gamma_params_bound_init(1, pb, pg, "x", "y", "z", "w")[0] == first
    assert bound == [(0, pb), (0, pg)] and 0 <= first[0] < pb and 0 <= first[1] < pg
    np.random.seed(3)
    draws = np.random.uniform(0, pb, 1)[0], np.random.uniform(0, pg, 1)[0]
    assert first == list(draws)

    np.random.seed(4)
    params, bound = solver.beta_gamma_params_bound_init(2, pb, pg, [0.11], [0.22], [9], [9])
    np.random.seed(4)
    assert params == [0.11, np.random.uniform(0, pb, 1)[0], 0.22, np.random.uniform(0, pg, 1)[0]]
    assert bound == [(0, pb), (0, pb), (0, pg), (0, pg)]
    assert len(solver.beta_gamma_params_bound_init(2, pb, pg, [], [], [], [])[0]) == 2

    state = np.random.get_state()[1].copy()
    params, bound = solver.beta_gamma_params_bound_init(3, pb, pg, None, None, [0.1, 0.3], [0.5, 0.9])
    assert params == INTERP([0.1, 0.3], [0.5, 0.9]) and bound == [(0, pb)] * 3 + [(0, 2 * pg)] * 3
    assert (np.random.get_state()[1] == state).all()


class _ProbabilitySpy(QAOA):
    calls = []

    def possibility_of_opt(self, params):
        self.calls.append(list(params))
        return 0.5


@pytest.mark.parametrize("p,exp_inter,accepted", [
    (1, -1.0, True), (1, -0.5, False), (1, 0.0, False),
    (2, -1.0, True), (2, -0.5, False),
    (3, -1.0, True), (3, 4.0, True),
])
def test_keep_best(capsys, p, exp_inter, accepted):
    solver = _quiet(_ProbabilitySpy, 2, Hamiltonian_MaxCut([(0, 1)], [1]))
    solver.calls = []
    beta_inter, gamma_inter = np.array([0.1] * p), np.array([0.2] * p)
    old = ([9.0], -0.5, [1.0], [2.0], [3.0], [4.0])
    result = solver.compute_params_opt(p, old[0], exp_inter, old[1], beta_inter, gamma_inter, old[4], old[5],
                                       old[2], old[3])
    out = capsys.readouterr().out
    if not accepted:
        assert all(a is b for a, b in zip(result, old)) and out == "" and solver.calls == []
        return
    params_opt, exp_opt, beta_opt, gamma_opt, beta_opt_1, gamma_opt_1 = result
    assert exp_opt == exp_inter and params_opt == [0.1] * p + [0.2] * p and solver.calls == [params_opt]
    changed, kept = ((beta_opt_1, gamma_opt_1), (beta_opt, gamma_opt)) if p == 1 else \
        ((beta_opt, gamma_opt), (beta_opt_1, gamma_opt_1))
    assert kept[0] is (old[2] if p == 1 else old[4]) and kept[1] is (old[3] if p == 1 else old[5])
    beta_inter[0] = 7.0
    assert list(changed[0]) == [0.1] * p and list(changed[1]) == [0.2] * p
    label = "beta_opt1" if p == 1 else "beta_opt"
    assert out.startswith(f"\n exp_opt={exp_inter} \n {label}=") and out.endswith("poss of opt =  0.5\n")


# the message's Chinese text, exactly as it has always been printed
LAYER2_CHINESE = "!!! 第 2 层的结果没有好于 1 层，很有可能是初参随机次数不够 !!!"


def test_layer_two_check(capsys):
    solver = _solver(2, [(0, 1)])
    for args in (([0.1, 0.2], 2), ([0.1], 3), (None, 1)):
        assert solver.assert_beta_opt(*args) is None
    with pytest.raises(RuntimeError) as info:
        solver.assert_beta_opt([0.1], 2)
    message = str(info.value)
    assert message == qaoa._LAYER2_MESSAGE
    assert capsys.readouterr().out == "\n" + message + "\n"
    # the Chinese text first and unchanged, then an English sentence naming both remedies
    assert message.startswith(LAYER2_CHINESE + " ")
    english = message[len(LAYER2_CHINESE) + 1:]
    assert english.isascii() and english.startswith("Depth 2 is no better than depth 1")
    assert "period_beta" in english and "N_random" in english


# ---------------------------------------------------------------- the run

@pytest.fixture
def minimize_spy(monkeypatch):
    calls = []
    real = qaoa.minimize

    def spy(fun, x0, **kwargs):
        calls.append((fun, list(x0), kwargs))
        return real(fun, x0, **kwargs)

    monkeypatch.setattr(qaoa, "minimize", spy)
    return calls


def test_run_on_k4(minimize_spy):
    solver = _solver(4, K4)
    np.random.seed(0)
    info, params_info, energies = _quiet(solver.run, layer=3, N_random=3)
    assert energies is solver.exp_list and info.shape == (4, 3)
    assert info[0, -1] < -3.999
    assert len(minimize_spy) == 3 + 3 + 1
    for fun, x0, kwargs in minimize_spy:
        assert fun == solver.expectation
        assert kwargs["method"] == "L-BFGS-B" and kwargs["jac"] is False and kwargs["tol"] == 1e-5
        assert kwargs["options"] == {"eps": 0.001} and kwargs["callback"] == solver.verb_func
        assert len(kwargs["bounds"]) == len(x0)
    assert [len(p) for p in params_info] == [2, 4, 6]
    counts = info[3].tolist()
    assert counts == sorted(counts) and counts[-1] == len(solver.iter_exp)
    for p, params in enumerate(params_info):
        assert info[0, p] == pytest.approx(solver.expectation(params), abs=1e-12)
        assert info[1, p] == pytest.approx(1 - info[0, p] / solver.min_v)
        assert info[2, p] == pytest.approx(solver.possibility_of_opt(params), abs=1e-12)
    assert info[2, 2] > 0.99


def test_run_open_points(minimize_spy, capsys):
    solver = _solver(2, [(0, 1)])
    with pytest.raises(TypeError, match="layer"):
        solver.run()
    assert capsys.readouterr().out == "" and solver.iter_exp == [] and minimize_spy == []

    empty = _quiet(QAOA, 2, Hamiltonian_MaxCut([], []))       # lowest energy 0; no start improves on it
    options = {"maxiter": 3}
    info, params_info, _ = _quiet(empty.run, 1, 2, options=options)
    assert params_info == [[]] and info[0, 0] == 0 and np.isnan(info[1, 0])
    assert info[2, 0] == pytest.approx(1.0) and info[3, 0] == len(empty.iter_exp)
    assert all(kwargs["options"] is options for _, _, kwargs in minimize_spy)


def test_failed_layer_two_raises_in_a_child_process():
    code = ("from pytarvel.qnn.qaoa import qaoa\n"
            "solver = qaoa.QAOA(2, qaoa.Hamiltonian_MaxCut([(0, 1)], [1]))\n"
            "try:\n"
            "    solver.run(layer=3, N_random=0)\n"
            "finally:\n"
            "    print('cleanup ran')\n")
    done = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert done.returncode == 1
    assert "\n\n" + qaoa._LAYER2_MESSAGE + "\ncleanup ran\n" in done.stdout
    assert done.stderr.rstrip().endswith("RuntimeError: " + qaoa._LAYER2_MESSAGE)
    assert LAYER2_CHINESE in done.stderr and "period_beta" in done.stderr


# ---------------------------------------------------------------- workbooks and the module

def _sheet(path):
    book = xlrd.open_workbook(str(path))
    assert book.nsheets == 1
    return book.sheet_by_index(0)


def test_write_excel_xls(tmp_path, capsys):
    path = tmp_path / "exp.xls"
    write_excel_xls(str(path), "exp_r_poss_iter", [[1, 2, 3], [4.5]])
    assert capsys.readouterr().out == f"value =  [[1, 2, 3], [4.5]]\nxls格式表格写入数据成功到 {path}\n"
    sheet = _sheet(path)
    assert sheet.name == "exp_r_poss_iter" and (sheet.nrows, sheet.ncols) == (3, 2)
    assert sheet.col_values(0) == [1, 2, 3] and sheet.col_values(1) == [4.5, "", ""]

    table = np.arange(40.0).reshape(4, 10)
    _quiet(write_excel_xls, str(path), "beta_gamma", table)           # replaces the first workbook
    sheet = _sheet(path)
    assert sheet.name == "beta_gamma" and (sheet.nrows, sheet.ncols) == (10, 4)
    for i in range(4):
        assert sheet.col_values(i) == table[i].tolist()

    _quiet(write_excel_xls, str(path), "empty", [])
    assert _sheet(path).nrows == 0 and sorted(os.listdir(tmp_path)) == ["exp.xls"]


@pytest.mark.parametrize("path", [b"exp.xls", bytearray(b"exp.xls"), 3, None])
def test_write_excel_xls_refuses_a_path_that_is_no_name_or_file(tmp_path, capsys, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match="write_excel_xls: path must be a file name .* or a writable binary file, "
                                        "not %s" % type(path).__name__):
        write_excel_xls(path, "s", [[1]])
    assert capsys.readouterr().out == "" and os.listdir(tmp_path) == []


def test_write_excel_xls_failures(tmp_path, capsys, monkeypatch):
    with pytest.raises(FileNotFoundError):
        write_excel_xls(str(tmp_path / "missing" / "a.xls"), "s", [[1]])
    assert capsys.readouterr().out == "value =  [[1]]\n" and not (tmp_path / "missing").exists()
    with pytest.raises(Exception):
        write_excel_xls(str(tmp_path / "bad.xls"), "s", [[{"not": "a cell"}]])
    assert os.listdir(tmp_path) == []

    path = tmp_path / "kept.xls"
    _quiet(write_excel_xls, str(path), "old", [[1]])

    def broken_save(self, stream):
        stream.write(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(xlwt.Workbook, "save", broken_save)
    for target in (path, tmp_path / "new.xls"):
        with pytest.raises(OSError, match="disk full"):
            _quiet(write_excel_xls, str(target), "new", [[2]])
    assert os.listdir(tmp_path) == ["kept.xls"] and _sheet(path).name == "old"


def test_module_namespace_and_demonstration():
    names = [n for n in vars(qaoa) if not n.startswith("_")]
    assert names[-5:] == ["write_excel_xls", "Hamiltonian_MaxCut", "INTERP", "pauli_zoperator_to_circuit", "QAOA"]
    assert pauli_zoperator_to_circuit.__defaults__ == (np.pi,)
    assert QAOA.run.__defaults__ == (None, 20, "L-BFGS-B", 1e-5, None, 0.25 * np.pi, np.pi)
    done = subprocess.run([sys.executable, "-m", "pytarvel.qnn.qaoa.qaoa"], cwd=ROOT, capture_output=True, text=True,
                          timeout=600, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("edge:  ") and done.stdout.count("\n\nlayer: ") == 48
