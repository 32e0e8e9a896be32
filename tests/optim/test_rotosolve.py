import math

import numpy as np
import pytest

from pytarvel.optim.rotosolve import Rotosolve
from pytarvel.tensor import QTensor


def recorder(fn):
    calls = []

    def cost(params):
        assert isinstance(params, QTensor)
        calls.append(params.to_numpy().copy())
        return fn(params.to_numpy())
    return cost, calls


def test_defaults():
    r = Rotosolve()
    assert (r.max_iter, r.total_cost, r.cost_last_iter) == (50, [], None)
    assert Rotosolve(max_iter=3).max_iter == 3


@pytest.mark.parametrize("a, b, c", [
    (1.0, 2.0, 0.0),     # cos t + 2 sin t: minimum -sqrt(5)
    (1.0, -2.0, 0.0),    # a negative denominator still goes to the minimum
    (-3.0, 0.5, 1.0),
    (0.0, -1.0, 0.2),
    (2.0, 0.0, 0.0),     # minimum at t = pi, the wrapped end of the range
    (-2.0, 0.0, 0.0),
])
def test_one_sweep_reaches_the_minimum_of_a_sinusoid(a, b, c):
    cost, _ = recorder(lambda x: a * math.cos(x[0]) + b * math.sin(x[0]) + c)
    params = QTensor(np.array([0.7]))
    storage = params.data
    history = Rotosolve(max_iter=1).minimize(params, cost)
    theta = params.to_numpy()[0]
    assert cost(params) == pytest.approx(c - math.hypot(a, b), abs=1e-12)
    assert -math.pi < theta <= math.pi
    assert params.data is storage
    assert history == [pytest.approx(a * math.cos(0.7) + b * math.sin(0.7) + c)]


def test_cos_plus_two_sin_sets_the_published_angle():
    params = QTensor(np.array([2.0]))
    Rotosolve(max_iter=1).minimize(params, lambda p: math.cos(p.to_numpy()[0]) + 2 * math.sin(p.to_numpy()[0]))
    assert params.to_numpy()[0] == pytest.approx(-math.pi / 2 - math.atan(0.5), abs=1e-14)


def test_cost_independent_of_a_coordinate_writes_no_nan():
    params = QTensor(np.array([0.3, 1.1]))
    Rotosolve(max_iter=2).minimize(params, lambda p: math.cos(p.to_numpy()[1]))
    x = params.to_numpy()
    assert np.all(np.isfinite(x))
    assert math.cos(x[1]) == pytest.approx(-1.0)


def test_call_sequence_of_one_sweep():
    cost, calls = recorder(lambda x: math.cos(x[0]) + 0.5 * math.sin(x[1]) + x[0] * 0)
    params = QTensor(np.array([0.4, -0.9]))
    opt = Rotosolve(max_iter=1)
    history = opt.minimize(params, cost)
    y0 = params.to_numpy()[0]
    h = math.pi / 2
    expected = [[0.4, -0.9], [0.4, -0.9], [0.0, -0.9], [h, -0.9], [-h, -0.9], [y0, 0.0], [y0, h], [y0, -h]]
    assert len(calls) == 8
    for got, want in zip(calls, expected):
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-15)
    assert history == [opt.cost_last_iter]


def test_history_is_shared_across_calls_and_multi_coordinate_cost_converges():
    # a separable cost: each coordinate is solved exactly in one sweep
    def cost(p):
        x = p.to_numpy()
        return math.cos(x[0]) - 2 * math.sin(x[1]) + 0.5 * math.cos(x[2] + 1.0)

    opt = Rotosolve(max_iter=3)
    params = QTensor(np.array([0.1, 0.2, 0.3]))
    first = opt.minimize(params, cost)
    assert len(first) == 3
    assert first[1] == pytest.approx(-1 - 2 - 0.5)
    second = opt.minimize(QTensor(np.array([1.0, 1.0, 1.0])), cost)
    assert second is first and len(first) == 6
    assert opt.cost_last_iter == pytest.approx(cost(QTensor(np.array([1.0, 1.0, 1.0]))))


@pytest.mark.parametrize("params, text", [
    (np.array([0.1, 0.2]), "params should be QTensor"),
    ([0.1], "params should be QTensor"),
    (QTensor(np.zeros((2, 2))), "params should be 1 dim"),
])
def test_argument_errors_before_any_cost_call(params, text):
    cost, calls = recorder(lambda x: 0.0)
    with pytest.raises(ValueError) as info:
        Rotosolve().minimize(params, cost)
    assert str(info.value) == text
    assert calls == []


def test_failing_cost_restores_the_coordinate():
    count = {"n": 0}

    def cost(p):
        count["n"] += 1
        if count["n"] == 7:  # fails at the second probe of coordinate 1
            raise RuntimeError("machine lost")
        return math.cos(p.to_numpy()[0])

    params = QTensor(np.array([0.25, 0.75]))
    opt = Rotosolve(max_iter=1)
    with pytest.raises(RuntimeError, match="machine lost"):
        opt.minimize(params, cost)
    x = params.to_numpy()
    assert x[1] == 0.75
    assert x[0] == pytest.approx(math.pi)  # coordinate 0 was already solved
    assert len(opt.total_cost) == 1


def test_tensor_and_numpy_costs_and_zero_iterations():
    params = QTensor(np.array([0.5]))
    opt = Rotosolve(max_iter=0)
    assert opt.minimize(params, lambda p: np.float64(1.0)) == []
    assert params.to_numpy()[0] == 0.5
    opt = Rotosolve(max_iter=1)
    opt.minimize(params, lambda p: QTensor(np.cos(p.to_numpy())))
    assert params.to_numpy()[0] == pytest.approx(math.pi)
