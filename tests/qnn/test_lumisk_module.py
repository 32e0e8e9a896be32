"""Module set-up of the quantum-layer module, its validators and circuit-variable helpers."""
import inspect
from collections import OrderedDict

import numpy as np
import pytest

from pytarvel.qnn import lumisk
from pytarvel.tensor import QTensor

CLASSES = ["NoiseLumisk", "Lumisk", "LumiskV2", "VQCLayer", "VQC_wrapper", "QuantumVariableLayer",
           "LumiskMultiProcess"]
FUNCTIONS = [
    "_helper_function_for_mp_forward_circuit", "_helper_function_for_mp_x_grad_ps", "_helper_function_for_mp_x_grad_fd",
    "_helper_function_for_mp_w_grad_ps", "_helper_function_for_mp_w_grad_fd", "_helper_function_for_mp_forward",
    "_helper_function_for_calc_x_grad", "_helper_function_for_calc_w_grad", "_helper_function_for_calc_x_grad_paralled",
    "_helper_function_for_calc_w_grad_paralled", "_helper_function_for_calc_x_grad_multiprocess",
    "_helper_function_for_calc_w_grad_multiprocess", "_helper_function_for_calc_x_grad_v2",
    "_helper_function_for_calc_w_grad_v2", "_validate_tarvel_grad", "_validate_tarvel_weights",
    "_validate_tarvel_output", "_validate_tarvel_input", "_validate_tarvel_batchsize", "_array2var", "_var2array",
    "updatevar"]


def test_namespace():
    assert lumisk.__all__ == CLASSES
    for name in FUNCTIONS:
        params = inspect.signature(getattr(lumisk, name)).parameters.values()
        assert all(p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD for p in params), name
    for name in ("Module", "Parameter", "CoreTensor", "normal", "Nimbrex", "var", "Parallel", "delayed",
                 "default_noise_config", "initializer", "QTensor"):
        assert hasattr(lumisk, name)
    star = {}
    exec("from pytarvel.qnn.lumisk import *", star)
    assert sorted(k for k in star if not k.startswith("__")) == sorted(CLASSES)
    assert lumisk.VQC_wrapper.__bases__ == (object,)
    with pytest.raises(TypeError):
        lumisk._validate_tarvel_output([1.0])


@pytest.mark.parametrize("value,flag,shape", [
    (2.5, True, (1, 1)), ([1, 2, 3, 4], True, (4, 1)), ([1, 2, 3, 4], False, (1, 4)),
    (np.zeros((2, 3)), True, (2, 3)), (np.zeros((2, 3, 4)), False, (2, 3, 4)), (QTensor([[1.0, 2.0]]), True, (1, 2)),
])
def test_output_validator(value, flag, shape):
    assert lumisk._validate_tarvel_output(value, flag).shape == shape


@pytest.mark.parametrize("shape,expected", [((), (1, 1)), ((1, 4), (4,)), ((4,), (4,)), ((3, 4), (3, 4)), ((0, 4), (0, 4))])
def test_input_validator(shape, expected):
    a = np.zeros(shape)
    out = lumisk._validate_tarvel_input(a)
    assert out.shape == expected
    out[...] = 1
    assert not a.any()


def test_validator_refusals_and_copies():
    with pytest.raises(ValueError, match="^Input data for quantum circuits should not more than two dim.$"):
        lumisk._validate_tarvel_input(np.zeros((2, 2, 2)))
    with pytest.raises(ValueError, match="^parameter data in quantum circuits should not more than 1 dim$"):
        lumisk._validate_tarvel_weights(np.zeros((2, 2)))
    assert lumisk._validate_tarvel_weights(np.array(1.5)).shape == ()
    t1, t2 = QTensor([1.0, 2.0]), QTensor([3.0])
    d = lumisk._validate_tarvel_weights(OrderedDict([("b", t1), ("a", t2)]))
    assert isinstance(d, OrderedDict) and list(d) == ["b", "a"]
    d["b"][0] = 9
    assert t1.to_numpy()[0] == 1.0
    g = QTensor([[1.0, 2.0]])
    out = lumisk._validate_tarvel_grad(g)
    out[0, 0] = 7
    assert g.to_numpy()[0, 0] == 1.0
    assert lumisk._validate_tarvel_batchsize(np.zeros(5)) == 1
    assert lumisk._validate_tarvel_batchsize(np.zeros((5, 3))) == 5
    with pytest.raises(IndexError):
        lumisk._validate_tarvel_batchsize(np.array(1.0))
    with pytest.raises(AttributeError):
        lumisk._validate_tarvel_weights([1.0, 2.0])


def test_circuit_variables_round_trip_and_update():
    a = np.arange(6, dtype=float).reshape(2, 3) / 7
    v = lumisk._array2var(a)
    assert v.shape == (2, 3) and v.dtype == object
    np.testing.assert_array_equal(lumisk._var2array(v), a)
    w = lumisk._array2var(np.zeros(6))
    lumisk.updatevar(w, np.arange(6.0).reshape(2, 3))
    np.testing.assert_array_equal(lumisk._var2array(w), np.arange(6.0))
    lumisk.updatevar(w, np.arange(8.0) + 10)
    np.testing.assert_array_equal(lumisk._var2array(w), np.arange(6.0) + 10)
    with pytest.raises(IndexError):
        lumisk.updatevar(w, np.array([1.0, 2.0]))


@pytest.mark.parametrize("diff_method,calls,expected", [
    ("finite_diff", 1, [(np.sin(0.31) - np.sin(0.3)) / 0.01, 2.0]),
    ("parameter_shift", 2, [np.cos(0.3), 2.0 * np.pi / 2]),
])
def test_column_rules(diff_method, calls, expected):
    seen = []

    def f(x, w):
        seen.append(np.array(x))
        return [np.sin(x[0]), x[0] * x[1]]

    x = np.array([0.3, 2.0])
    history = np.array([[0.0, 0.0], f(x, None)])
    seen.clear()
    col = lumisk._helper_function_for_calc_x_grad_v2(f, x, 0, 1, np.array([1.0]), history, 0.01, diff_method)
    np.testing.assert_allclose(col, expected, rtol=1e-5)
    assert len(seen) == calls and seen[0][0] > 0.3  # the upward shift runs first
    np.testing.assert_array_equal(x, [0.3, 2.0])
