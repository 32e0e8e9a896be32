"""Argument checks and symbol bindings used by the adapter layers."""
import re

import numpy as np
import pytest

from pytarvel import _core
from pytarvel.utils.utils import (validate_compatible_input, validate_compatible_output, validate_compatible_grad,
                                  get_circuit_symbols, bind_cirq_symbol, merge_cirq_paramsolver)


class _Names:
    def __init__(self, names):
        self._names = names

    def _parameter_names_(self):
        return self._names


@pytest.mark.parametrize("sample", [np.array([1, 2, 3]), np.array([[1.0, 2.0, 3.0]]), np.float32([1, 2, 3])])
def test_input_becomes_a_float64_row_copy(sample):
    out = validate_compatible_input(sample)
    assert out.dtype == np.float64 and out.shape == (3,)
    np.testing.assert_array_equal(out, [1.0, 2.0, 3.0])
    out[0] = 99.0
    assert sample.ravel()[0] == 1


@pytest.mark.parametrize("sample", [np.float64(2.0), np.zeros((2, 3)), np.zeros((1, 1, 3))])
def test_input_of_other_shapes_is_refused(sample):
    with pytest.raises(ValueError):
        validate_compatible_input(sample)


@pytest.mark.parametrize("results, expected", [
    ([0.5, 1.5], [[0.5], [1.5]]),
    ([np.float32(0.25)], [[0.25]]),
    ([[1, 2], np.array([3.0, 4.0])], [[1.0, 2.0], [3.0, 4.0]]),
    ([np.array([[1.0, 2.0]])], [[1.0, 2.0]]),
])
def test_output_rows_are_flattened_results(results, expected):
    for flag in (False, True):
        out = validate_compatible_output(results, flag)
        assert out.dtype == np.float64
        np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("results, expected", [
    ([np.array([0.5 + 0j, 1.5 + 1e-17j])], [[0.5, 1.5]]),           # rounding noise in the imaginary part
    ([complex(0.25, 0.0), 0.75], [[0.25], [0.75]]),
])
def test_complex_results_with_negligible_imaginary_parts_are_their_real_parts(results, expected):
    out = validate_compatible_output(results, True)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("results, index", [
    ([np.array([0.5, 0.5 + 0.5j])], 0), ([0.5, 1j], 1), ([[0.1, 0.2], np.array([0.3, 0.4 + 1e-9j])], 1),
])
def test_complex_results_are_refused_not_cast(results, index):
    with pytest.raises(ValueError, match="circuit result %d is complex" % index):
        validate_compatible_output(results, True)


def test_output_edge_cases():
    assert validate_compatible_output([], True).shape == (0, 0)
    with pytest.raises(ValueError):
        validate_compatible_output([[1.0, 2.0], [3.0]], True)


@pytest.mark.parametrize("shape, expected", [((3,), (1, 3)), ((2, 3), (2, 3)), ((2, 3, 4), (2, 12)),
                                             ((0, 3), (0, 3)), ((0, 0), (0, 0)), ((0, 2, 4), (0, 8))])
def test_grad_is_rows_by_outputs(shape, expected):
    values = np.arange(np.prod(shape), dtype=np.float64).reshape(shape)
    out = validate_compatible_grad(_core.Tensor(values))
    assert out.dtype == np.float64 and out.shape == expected
    np.testing.assert_array_equal(out.ravel(), values.ravel())


def test_symbols_are_split_and_ordered_by_number():
    weights, inputs = get_circuit_symbols(_Names({"p10", "x2", "p9", "x10", "p1", "x0"}))
    assert weights == ["p1", "p9", "p10"] and inputs == ["x0", "x2", "x10"]
    assert get_circuit_symbols(_Names(set())) == ([], [])


@pytest.mark.parametrize("bad", ["theta", "p", "P1", "x-1", "px1", "p1 "])
def test_unknown_symbol_names_are_refused_by_name(bad):
    with pytest.raises(ValueError, match=re.escape(repr(bad))):
        get_circuit_symbols(_Names({"p1", bad}))


def test_bindings_and_resolver():
    assert bind_cirq_symbol(None, ["p1"]) == {}
    binding = bind_cirq_symbol(np.array([0.5, 2]), ["p1", "p2"])
    assert binding == {"p1": 0.5, "p2": 2.0} and all(type(v) is float for v in binding.values())
    with pytest.raises(ValueError):
        bind_cirq_symbol(np.array([0.5, 2]), ["p1"])
    inputs = {"x0": 1.0}
    merged = merge_cirq_paramsolver(binding, inputs)
    assert merged == {"p1": 0.5, "p2": 2.0, "x0": 1.0} and type(merged) is dict
    assert merged is not binding and merged is not inputs and binding == {"p1": 0.5, "p2": 2.0}
    with pytest.raises(ValueError, match="p2"):
        merge_cirq_paramsolver(binding, {"p2": 1.0})
