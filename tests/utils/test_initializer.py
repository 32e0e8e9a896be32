import math

import numpy as np
import pytest

from pytarvel._core import Tensor as CoreTensor
from pytarvel.utils import initializer as init

from _stats import assert_normal_fit


@pytest.mark.parametrize("shape, fans", [
    ([6, 3, 5, 5], (75, 150)),
    ([4, 2], (2, 4)),
    ((4, 2), (2, 4)),
    ([3, 5, 2], (10, 6)),
])
def test_fan_in_and_fan_out(shape, fans):
    assert init._calculate_fan_in_and_fan_out(shape) == fans


@pytest.mark.parametrize("call, exc, text", [
    (lambda: init._calculate_fan_in_and_fan_out([7]), ValueError,
     "Fan in and fan out can not be computed for tensor with fewer than 2 dimensions"),
    (lambda: init._calculate_correct_fan([4, 2], "both"), ValueError,
     "Mode both not supported, please use one of ['fan_in', 'fan_out']"),
    # the mode is checked before the fans
    (lambda: init._calculate_correct_fan([4], "both"), ValueError,
     "Mode both not supported, please use one of ['fan_in', 'fan_out']"),
    (lambda: init.calculate_gain("leaky_relu", True), ValueError, "negative_slope True not a valid number"),
    (lambda: init.calculate_gain("leaky_relu", "0.1"), ValueError, "negative_slope 0.1 not a valid number"),
    (lambda: init.calculate_gain("Tanh"), ValueError, "Unsupported nonlinearity Tanh"),
    (lambda: init.he_uniform([5]), ValueError,
     "Fan in and fan out can not be computed for tensor with fewer than 2 dimensions"),
    (lambda: init.xavier_normal([5]), ValueError,
     "Fan in and fan out can not be computed for tensor with fewer than 2 dimensions"),
    (lambda: init.xavier_uniform([0, 0]), ZeroDivisionError, "float division by zero"),
])
def test_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("shape, mode, fan", [
    ([4, 2], "FAN_OUT", 4),
    ([4, 2], "fan_in", 2),
    ([8, 3, 2, 2], "Fan_Out", 32),
])
def test_correct_fan(shape, mode, fan):
    assert init._calculate_correct_fan(shape, mode) == fan


@pytest.mark.parametrize("args, gain, kind", [
    (("conv2d",), 1, int),
    (("linear",), 1, int),
    (("sigmoid",), 1, int),
    (("tanh",), 1.6666666666666667, float),
    (("relu",), math.sqrt(2), float),
    (("relu", "anything"), math.sqrt(2), float),
    (("leaky_relu",), math.sqrt(2 / 1.0001), float),
    (("leaky_relu", 0), math.sqrt(2), float),
    (("leaky_relu", np.float64(0.5)), math.sqrt(2 / 1.25), float),
    (("leaky_relu", math.sqrt(5)), math.sqrt(2 / 6), float),
])
def test_calculate_gain(args, gain, kind):
    g = init.calculate_gain(*args)
    assert isinstance(g, kind)
    assert g == pytest.approx(gain, rel=1e-15)


@pytest.mark.parametrize("fn", [init.normal, init.uniform, init.quantum_uniform, init.zeros, init.ones])
@pytest.mark.parametrize("shape", [[2, 3], (2, 3), [4], [2, 0, 3]])
def test_plain_initialisers_shape_and_type(fn, shape):
    t = fn(shape)
    assert isinstance(t, CoreTensor)
    assert t.shape == list(shape)
    assert np.array(t).dtype == np.float64


def test_shape_by_keyword_is_refused_for_single_argument_initialisers():
    for fn in (init.normal, init.uniform, init.quantum_uniform, init.zeros, init.ones,
               init._calculate_fan_in_and_fan_out):
        with pytest.raises(TypeError):
            fn(shape=[2, 2])


# (initialiser call, expected low, expected high, expected deviation or None)
N = (400, 500)
RANGE_CASES = [
    (lambda: init.uniform(N), 0.0, 1.0, math.sqrt(1 / 12)),
    (lambda: init.quantum_uniform(N), 0.0, 2 * math.pi, 2 * math.pi * math.sqrt(1 / 12)),
    (lambda: init.he_uniform([400, 10]), -1 / math.sqrt(10), 1 / math.sqrt(10), None),
    (lambda: init.he_uniform([4, 10, 50, 100]), -1 / math.sqrt(10 * 5000), 1 / math.sqrt(10 * 5000), None),
    (lambda: init.he_uniform([400, 10, 50], mode="fan_out"), -1 / math.sqrt(20000), 1 / math.sqrt(20000), None),
    (lambda: init.he_uniform([4, 10, 5000], mode="fan_out"), -0.5 / math.sqrt(5000), 0.5 / math.sqrt(5000), None),
    (lambda: init.xavier_uniform([3, 5, 10000], gain=2), -math.sqrt(3) / math.sqrt(10000),
     math.sqrt(3) / math.sqrt(10000), None),
    (lambda: init.xavier_uniform([300, 500], gain=2), -2 * math.sqrt(3) * math.sqrt(2 / 800),
     2 * math.sqrt(3) * math.sqrt(2 / 800), None),
]


@pytest.mark.parametrize("make, low, high, std", RANGE_CASES)
def test_uniform_ranges(make, low, high, std):
    np.random.seed(3)
    a = np.array(make())
    assert a.min() >= low and a.max() < high
    # the draws fill the interval rather than a corner of it
    span = high - low
    assert a.min() < low + 0.01 * span and a.max() > high - 0.01 * span
    if std is not None:
        assert a.std() == pytest.approx(std, rel=0.02)


@pytest.mark.parametrize("make, std", [
    (lambda: init.normal([300, 400]), 1.0),
    (lambda: init.he_normal([400, 10, 30], nonlinearity="relu"), math.sqrt(2 / 300)),
    (lambda: init.he_normal([400, 300]), math.sqrt(2 / 300)),
    (lambda: init.he_normal([300, 400], mode="fan_out", nonlinearity="tanh"), (5 / 3) / math.sqrt(300)),
    (lambda: init.xavier_normal([300, 500]), math.sqrt(2 / 800)),
    (lambda: init.xavier_normal([300, 500], gain=3), 3 * math.sqrt(2 / 800)),
])
def test_normal_deviations(make, std):
    np.random.seed(4)
    assert_normal_fit(np.array(make()), 0, std)


def test_draws_follow_numpy_global_seed():
    def run():
        np.random.seed(1234)
        return [np.array(f(s)) for f, s in [(init.normal, [3, 2]), (init.he_uniform, [4, 5]),
                                            (init.xavier_normal, [2, 2]), (init.quantum_uniform, [6])]]
    first, second = run(), run()
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a, b)
    # and the values are the numpy draws themselves
    np.random.seed(7)
    expected = np.random.normal(size=[3, 2])
    np.random.seed(7)
    np.testing.assert_array_equal(np.array(init.normal([3, 2])), expected)


def test_constants():
    np.testing.assert_array_equal(np.array(init.zeros([2, 2])), np.zeros((2, 2)))
    np.testing.assert_array_equal(np.array(init.ones((3,))), np.ones(3))
    assert init.he_uniform.__defaults__[0] == 2.23606797749979
