"""The circuit linear layer Rhombel, against a dense numpy simulation."""
import gc
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from pytarvel.qnn.rhombel import rhombel
from pytarvel.qnn.rhombel.rhombel import Rhombel, _q_linear_grad, rhombel_circuit
from pytarvel.tensor import QTensor

from fd_reference import rhombel_values

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEMO = [[0.37454012, 0.95071431, 0.73199394, 0.59865848, 0.15601864, 0.15599452],
        [1.37454012, 0.95071431, 0.73199394, 0.59865848, 0.15601864, 0.15599452],
        [1.37454012, 1.95071431, 0.73199394, 0.59865848, 0.15601864, 0.15599452],
        [1.37454012, 1.95071431, 1.73199394, 1.59865848, 0.15601864, 0.15599452]]
SHAPES = [(6, 2), (5, 3), (4, 1)]


def _rows(n_in, rows=4, seed=0):
    return np.random.default_rng(seed).uniform(-2, 2, size=(rows, n_in))


def _grad_reference(a, G, n_in, n_out, h=1e-6):
    """sum_k G[j, k] dE_k/da[j, i] by central differences of the dense simulation."""
    grad = np.zeros(a.shape)
    for j, row in enumerate(a):
        for i in range(n_in):
            up, down = row.copy(), row.copy()
            up[i] += h
            down[i] -= h
            grad[j, i] = np.dot(G[j], rhombel_values(up, n_in, n_out) - rhombel_values(down, n_in, n_out)) / (2 * h)
    return grad


@pytest.mark.parametrize("n_in,n_out", SHAPES)
def test_forward_and_input_gradient_match_dense_simulation(n_in, n_out):
    layer = Rhombel(n_in, n_out)
    a = _rows(n_in)
    x = QTensor(a, requires_grad=True)
    out = layer(x)
    expected = np.array([rhombel_values(r, n_in, n_out) for r in a])
    assert out.shape == [4, n_out]
    np.testing.assert_allclose(np.array(out.data), expected, atol=1e-10)
    np.testing.assert_allclose(layer.history_expectation, expected, atol=1e-10)
    assert layer.history_expectation[1] == rhombel_circuit(a[1], n_in, layer.qlist, layer.machine, n_out)
    G = np.random.default_rng(1).normal(size=(4, n_out))  # a non-uniform arriving gradient
    out.backward(QTensor(G))
    np.testing.assert_allclose(np.array(x.grad.data), _grad_reference(a, G, n_in, n_out), atol=1e-8)


def test_demonstration_gradient_is_per_feature():
    layer = Rhombel(6, 2)
    x = QTensor(DEMO, requires_grad=True)
    layer(x).backward()
    grad = np.array(x.grad.data)
    assert grad.shape == (4, 6)
    np.testing.assert_allclose(grad, _grad_reference(np.array(DEMO), np.ones((4, 2)), 6, 2), atol=1e-8)
    assert not np.any(np.all(grad == grad[:, :1], axis=1))  # not one value spread over a row


def test_backward_uses_its_own_forward_pass():
    layer = Rhombel(5, 3)
    a, b = _rows(5, 3, seed=2), _rows(5, 2, seed=3)
    xa = QTensor(a, requires_grad=True)
    out_a = layer(xa)
    layer(QTensor(b))
    G = np.random.default_rng(4).normal(size=(3, 3))
    out_a.backward(QTensor(G))
    np.testing.assert_allclose(np.array(xa.grad.data), _grad_reference(a, G, 5, 3), atol=1e-8)


def test_gradient_function_base_and_step():
    layer = Rhombel(4, 1)
    a = _rows(4, 3)
    args = (a, 4, layer.qlist, layer.machine, 1)
    G = np.ones((3, 1))
    with_history = np.array(_q_linear_grad(G, *args, rhombel._q_linear(*args)))
    np.testing.assert_allclose(np.array(_q_linear_grad(G, *args, None)), with_history, atol=0)
    np.testing.assert_allclose(with_history, _grad_reference(a, G, 4, 1), atol=1e-8)
    # the shifted pair gives the exact derivative whatever the step
    for delta in (0.1, np.pi / 2):
        coarse = np.array(_q_linear_grad(G, *args, None, delta=delta))
        np.testing.assert_allclose(coarse, with_history, atol=1e-10)


@pytest.mark.parametrize("input_grad,no_grad,requires,nodes", [
    (True, False, True, 1), (True, True, False, 1), (False, False, False, 0)])
def test_output_flags_and_nodes(input_grad, no_grad, requires, nodes, monkeypatch):
    layer = Rhombel(6, 2)
    monkeypatch.setattr(QTensor, "NO_GRAD", no_grad)
    x = QTensor(DEMO, requires_grad=input_grad)
    out = layer(x)
    assert out.requires_grad is requires and len(out.nodes) == nodes
    assert all(n.tensor is x and n.name == "" for n in out.nodes)


def test_new_layer_state():
    layer = Rhombel(6, 2, machine="CPU")
    assert list(layer.parameters()) == [] and len(layer.state_dict()) == 0
    assert layer.history_expectation == [] and len(layer.qlist) == 6
    assert (layer.input_channel, layer.quantum_number, layer.out_dim) == (6, 6, 2)


@pytest.mark.parametrize("args,kwargs,error,text", [
    ((6, 2), {"machine": "Cpu"}, ValueError, "machine only tested on cpu simulation"),
    ((6, 2), {"machine": "gpu"}, ValueError, "machine only tested on cpu simulation"),
    ((6, 2), {"machine": None}, ValueError, "machine only tested on cpu simulation"),
    ((6, 2), {"machine": 0}, TypeError, "machine"),
    ((6, 0), {}, ValueError, "output_channels=0 with input_channels=6"),
    ((6, 6), {}, ValueError, "output_channels=6 with input_channels=6"),
    ((3, 6), {}, ValueError, "output_channels=6 with input_channels=3"),
])
def test_refused_construction(args, kwargs, error, text, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(error, match=text):
        Rhombel(*args, **kwargs)
    gc.collect()
    assert unraisable == []  # the deleter of a refused layer has nothing to release


@pytest.mark.parametrize("value", [np.zeros((4, 5)), np.zeros(6), np.zeros((2, 1, 6))])
def test_bad_input_shapes(value):
    layer = Rhombel(6, 2)
    layer(QTensor(DEMO))
    before = layer.history_expectation
    with pytest.raises(ValueError) as info:
        layer(QTensor(value))
    if value.ndim == 2:
        assert str(info.value) == "Input feature dim and input channels not same."
    assert layer.history_expectation is before


def _run_module(name):
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    return subprocess.run([sys.executable, "-m", name], capture_output=True, text=True, env=env,
                          cwd=ROOT, check=True).stdout


def test_script_demonstration_and_silent_modules():
    lines = _run_module("pytarvel.qnn.rhombel.rhombel").splitlines()
    rule = lines.index("#" * 29)
    assert rule == 4  # four output rows before the rule
    grad = [np.array(line.strip(" [],").split(", "), dtype=float) for line in lines[rule + 1:]]
    assert len(grad) == 4 and all(len(r) == 6 for r in grad)
    assert _run_module("pytarvel.qnn.qvc.dorvique") == ""
    assert _run_module("pytarvel.qnn.qdrl.kelmoor") == ""
