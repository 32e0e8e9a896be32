"""Reduced density matrices, von Neumann entropy and mutual information."""
import numpy as np
import pytest

from pytarvel.qnn.measure import (DensityMatrixFromQstate, reduced_dm, VN_Entropy, Mutal_Info,
                                  _density_matrix_from_matrix, _partial_trace)

BELL = [0.70710678, 0, 0, 0.70710678]
EIGHT = [0.9022961387408862, -0.06676534788028633j, 0.18290448232350312, -0.3293638014158896j,
         0.03707657410649268, -0.06676534788028635j, 0.18290448232350312, -0.013534006039561714j]


def _e(n, i, j):
    m = np.zeros((n, n))
    m[i, j] = 1
    return m


@pytest.mark.parametrize("indices,expected", [
    ([0], _e(2, 1, 1)), ([1], _e(2, 0, 0)), ([0, 1], _e(4, 2, 2)), ([1, 0], _e(4, 2, 2)),
])
def test_vector_path_orders_qubit_zero_lowest(indices, expected):
    np.testing.assert_array_equal(DensityMatrixFromQstate([0, 1, 0, 0], indices), expected)


@pytest.mark.parametrize("indices,expected", [([0], _e(2, 0, 0)), ([1], _e(2, 1, 1))])
def test_matrix_path_orders_qubit_zero_highest(indices, expected):
    np.testing.assert_array_equal(reduced_dm(_e(4, 1, 1), indices), expected)


def test_matrix_identity_cases_and_traces():
    rho = np.outer(np.arange(4.0), np.arange(4.0))
    assert _density_matrix_from_matrix(rho, [0, 1]) is rho
    np.testing.assert_array_equal(_density_matrix_from_matrix(rho, [1, 0]), rho)
    np.testing.assert_allclose(_partial_trace(rho, [0, 1]), [[np.trace(rho)]])
    state = np.array([1, 2j, 0, 1])
    np.testing.assert_allclose(DensityMatrixFromQstate(state, []), [[6]])
    # a length that is not a power of two keeps its first 2^n amplitudes
    np.testing.assert_allclose(DensityMatrixFromQstate([0, 1, 0, 0, 5, 5], [0]), _e(2, 1, 1))
    # three qubits, tracing 0 and 2 of a product state leaves qubit 1
    psi = np.kron(np.kron([1, 0], [0.6, 0.8]), [0, 1])   # qubit 0 = |0>, qubit 1 = .6|0>+.8|1>, qubit 2 = |1>
    np.testing.assert_allclose(_partial_trace(np.outer(psi, psi), [0, 2]), [[0.36, 0.48], [0.48, 0.64]])


@pytest.mark.parametrize("as_matrix", [False, True])
def test_bell_numbers(as_matrix):
    state = np.outer(BELL, BELL) if as_matrix else BELL
    assert VN_Entropy(state, [0]) == pytest.approx(np.log(2), abs=1e-6)
    assert VN_Entropy(state, [0], base=2) == pytest.approx(1.0, abs=1e-6)
    assert VN_Entropy(state, [0, 1]) == pytest.approx(0.0, abs=1e-6)
    assert Mutal_Info(state, [0], [1], 2) == pytest.approx(2.0, abs=1e-6)
    assert isinstance(VN_Entropy(state, [0]), np.float64)


def test_eight_amplitude_fixture_and_product_state():
    assert VN_Entropy(EIGHT, [0, 1]) == pytest.approx(0.14592917648464448, rel=1e-11)
    assert Mutal_Info(EIGHT, [0], [2], 2) == pytest.approx(0.13763425302805887, rel=1e-11)
    product = np.kron([0.6, 0.8], [1 / np.sqrt(2), 1j / np.sqrt(2)])
    assert Mutal_Info(product, [0], [1]) == pytest.approx(0.0, abs=1e-12)


@pytest.mark.parametrize("base", [None, 0, False])
def test_falsy_base_is_natural(base):
    assert VN_Entropy(BELL, [1], base=base) == pytest.approx(np.log(2), abs=1e-6)


def test_errors():
    with pytest.raises(ValueError, match="^indices for computing mutual information must not overlap.$"):
        Mutal_Info(np.zeros((2, 4)), [0], [0, 1])
    for bad in (np.zeros((2, 4)), np.zeros((2, 2, 2)), np.array(1.0)):
        with pytest.raises(ValueError, match="^The state is not a state vector or a density matrix.$"):
            Mutal_Info(bad, [0], [1])
    with pytest.raises(ValueError):
        VN_Entropy(np.zeros((2, 4)), [1])
    with pytest.raises(AttributeError):
        VN_Entropy(tuple(BELL), [0])
    state = list(BELL)
    VN_Entropy(state, [0])
    assert state == BELL
