"""Data preparation and swap-test kernels of the quantum-kernel SVM."""
import io

import numpy as np
import pytest

import pylattira as vbx
from pytarvel.qnn.qsvm.prepvane import input_normalize, load_data, prepvane
from pytarvel.qnn.qsvm.twinlode import (construct_swap_test_circuit, get_kernel_matrix, kerneltrans,
                                        swap_test_result)

# the kernels work on numpy matrices, which numpy marks as pending deprecation
pytestmark = pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")


# ---- preparation

@pytest.mark.parametrize("args,kwargs,expected", [
    (([[1, 2], [3, 4]],), {}, np.array([[2, 2, 24 ** .5], [4, 4, 0]]) / 32 ** .5),
    (([[1, 2], [3, 4]],), {"positive": 0}, [[0.2, 0.4, 20 ** .5 / 5], [0.6, 0.8, 0.0]]),
    (([[1, 2], [3, 4]],), {"positive": 0, "norm_method": 30}, np.array([[1, 2, 5], [3, 4, 5 ** .5]]) / 30 ** .5),
    (([[1, 2], [3, 4]],), {"positive": 0, "norm_method": "general"}, [[1 / 5 ** .5, 2 / 5 ** .5], [0.6, 0.8]]),
    # a column of -1 and 1 becomes 2 and 4; a constant column becomes zeros
    (([[-1, 7], [1, 7]],), {"norm_method": "general"}, [[1, 0], [1, 0]]),
    (([[1, 2], [3, 4]],), {"positive": True, "norm_method": "general"}, [[1 / 2 ** .5, 1 / 2 ** .5]] * 2),
    (([[1, 2], [3, 4]],), {"positive": 2, "norm_method": "general"}, [[1 / 5 ** .5, 2 / 5 ** .5], [0.6, 0.8]]),
])
def test_prepvane_worked_numbers(args, kwargs, expected):
    data = np.array(args[0])
    result = prepvane(*args, **kwargs)
    np.testing.assert_allclose(result, expected, atol=1e-12)
    assert result.dtype == np.float64
    assert np.array_equal(np.array(args[0]), data)  # the caller's data are untouched


@pytest.mark.parametrize("value,expected,norm", [
    ([[3.0, 4.0], [0.0, 0.0]], [[0.6, 0.8], [0.0, 0.0]], 5.0),
    ([[0.0, 0.0], [1.0, 0.0]], [[0.0, 0.0], [1.0, 0.0]], 0.001),
    ([[0, 0], [3, 4]], [[0.0, 0.0], [0.6, 0.8]], 0.001),    # an integer zero row stays zero
])
def test_input_normalize(value, expected, norm):
    x, first = input_normalize(value)
    np.testing.assert_allclose(x, expected, atol=1e-15)
    assert type(first) is float and first == pytest.approx(norm, rel=1e-15)


def test_preparation_errors():
    with pytest.raises(TypeError):
        input_normalize(vector_x=[[1.0]])
    for method in (None, "MAXNORM", "other"):
        with pytest.raises(NameError, match="^Method is not recognized$"):
            prepvane([[1, 2], [3, 4]], norm_method=method)
    # a number below a row's squared norm: refused, naming the row, instead of a NaN row
    with pytest.raises(ValueError, match="row 1"):
        prepvane([[1, 2], [3, 4]], positive=0, norm_method=20)


@pytest.mark.parametrize("text,kwargs,expected", [
    ("a,b,c\n1,2,0\n3,4,1\n", {}, [[1, 2, 0], [3, 4, 1]]),
    ("a,b,c\n1,2,0\n3,4,1\n", {"with_lable": True}, ([[1, 2], [3, 4]], [0, 1])),
    ("a,b,c\n1,2,0\n3,4,1\n", {"dtype": int}, [[1, 2, 0], [3, 4, 1]]),
    ("# note\n1;2;1\n5;6;0\n", {"delimiter": ";", "skiprows": 0, "with_lable": True}, ([[1, 2], [5, 6]], [1, 0])),
    ("a,b,c\n1,2,0\n", {"with_lable": True}, ([[1, 2]], [0])),     # one data line
    ("a,b,c\n1,2,0\n", {}, [[1, 2, 0]]),
])
def test_load_data(tmp_path, text, kwargs, expected):
    path = tmp_path / "data.csv"
    path.write_text(text)
    result = load_data(str(path), **kwargs)
    parts = result if isinstance(result, tuple) else (result,)
    wanted = expected if isinstance(expected, tuple) else (expected,)
    for got, want in zip(parts, wanted):
        assert got.dtype == np.float64
        np.testing.assert_array_equal(got, want)
    assert len(parts) == len(wanted)


def test_load_data_errors(tmp_path):
    path = tmp_path / "data.csv"
    path.write_text("a,b,c\n1,2,0\n")
    with pytest.raises(ValueError):
        load_data(str(path), skiprows=0)
    with pytest.raises(OSError):
        load_data(str(tmp_path / "missing.csv"))
    assert load_data(io.StringIO("x\n7,8\n")).tolist() == [[7.0, 8.0]]


# ---- kernels

UNIT_ROWS = [[1, 0], [0.6, 0.8], [-0.6, 0.8]]


def test_worked_kernel_values():
    c = get_kernel_matrix(UNIT_ROWS, "c")
    q = get_kernel_matrix(UNIT_ROWS)
    assert isinstance(c, np.matrix) and isinstance(q, np.matrix) and q.shape == (3, 3)
    np.testing.assert_allclose(c, [[1, 0.6, -0.6], [0.6, 1, 0.28], [-0.6, 0.28, 1]], atol=1e-15)
    np.testing.assert_allclose(q, [[1, 0.6, 0.6], [0.6, 1, 0.28], [0.6, 0.28, 1]], atol=1e-7)
    v = kerneltrans(UNIT_ROWS, UNIT_ROWS[1])
    assert isinstance(v, np.matrix) and v.shape == (3, 1)
    assert kerneltrans(UNIT_ROWS, np.array(UNIT_ROWS[1]), "q").shape == (3, 1)


@pytest.mark.parametrize("d", range(2, 9))
def test_quantum_kernel_is_the_overlap(d):
    rng = np.random.default_rng(d)
    x = rng.normal(size=(4, d))
    q = np.asarray(get_kernel_matrix(x))
    unit = x / np.linalg.norm(x, axis=1, keepdims=True)
    np.testing.assert_allclose(q ** 2, (unit @ unit.T) ** 2, atol=1e-12)
    c = np.asarray(get_kernel_matrix(x, "c"))
    np.testing.assert_allclose(c, x @ x.T, rtol=1e-14, atol=1e-14)
    assert np.array_equal(c, c.T)


def test_orthogonal_rows_give_zero_not_nan():
    rng = np.random.default_rng(7)
    for d in (2, 3, 5, 8):
        basis, _ = np.linalg.qr(rng.normal(size=(d, d)))
        k = np.asarray(get_kernel_matrix(basis.T))
        assert not np.isnan(k).any()
        np.testing.assert_allclose(k, np.eye(d), atol=1e-7)
    assert swap_test_result([1, 0], [0, 1]) == 0.0


@pytest.mark.parametrize("d,qubits", [(2, 3), (3, 5), (4, 5), (5, 7), (9, 9)])
def test_swap_test_qubits_and_machine_reuse(d, qubits):
    machine = vbx.CpuEngine()
    a, b = np.arange(1.0, d + 1), np.ones(d)
    first = swap_test_result(a, b, machine)
    assert swap_test_result(a, b, machine) == first
    assert isinstance(first, np.float64)
    assert repr(machine.take_qubit()) == "Qubit(q[%d])" % qubits  # the next address after the test


def test_swap_circuit_and_errors():
    machine = vbx.CpuEngine()
    machine.boot_engine()
    q1, q2, anc = machine.take_qubits(2), machine.take_qubits(2), machine.take_qubit()
    ops = str(construct_swap_test_circuit(q1, q2, anc)).splitlines()[1:]
    assert ops == ["H q[4]", "SWAP q[0], q[2] ctrl q[4]", "SWAP q[1], q[3] ctrl q[4]", "H q[4]"]
    with pytest.raises(IndexError):
        construct_swap_test_circuit(q1, q2[:1], anc)
    for call in (lambda: kerneltrans(UNIT_ROWS, UNIT_ROWS[0], "Q"), lambda: get_kernel_matrix(UNIT_ROWS, None)):
        with pytest.raises(NameError, match="^Method is not recognized$"):
            call()
