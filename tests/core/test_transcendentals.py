"""exp, log, the trigonometric and hyperbolic functions, the activations built on exp, and the gradient of tanh:
accuracy against correctly rounded values, special values, and results that no thread count or chunking moves."""
import math

import numpy as np
import pytest

from _ulps import most_ulps, sample
from pytarvel._core import Tensor, tarvel
from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor

INF, NAN = math.inf, math.nan
TINY = 5e-324  # the smallest subnormal
MAX_ULPS = {  # the README states the same bounds
    "exp": 1, "log": 1, "sin": 1, "cos": 1, "tan": 1, "sinh": 2, "cosh": 2, "tanh": 1, "asin": 1, "acos": 1,
    "atan": 1, "sigmoid": 2, "softplus": 2, "elu": 1,
}


def _activation(kind):
    layer = tarvel._Activation(kind, [], "")
    return lambda t: layer._forward(t)


FUNCTIONS = {name: (lambda t, name=name: getattr(t, name)()) for name in
             ("exp", "log", "sin", "cos", "tan", "sinh", "cosh", "tanh", "asin", "acos", "atan")}
FUNCTIONS.update({kind: _activation(kind) for kind in ("sigmoid", "softplus", "elu")})


def _apply(name, x):
    return np.array(FUNCTIONS[name](Tensor(np.asarray(x, dtype=float))))


@pytest.mark.parametrize("name", sorted(MAX_ULPS))
def test_results_lie_within_the_stated_ulps_of_the_correctly_rounded_value(name):
    x = sample(name, 3000, np.random.default_rng(sorted(MAX_ULPS).index(name)))
    worst, at = most_ulps(name, x, _apply(name, x))
    assert worst <= MAX_ULPS[name], f"{name}({at!r}) is {worst} ulps off"


# (function, argument, result); zeros compare with their sign, NaN as NaN
SPECIAL = [
    ("exp", 0.0, 1.0), ("exp", -0.0, 1.0), ("exp", TINY, 1.0), ("exp", 709.78, 1.7928227943945155e308),
    ("exp", 709.79, INF), ("exp", -745.1, TINY), ("exp", -746.0, 0.0), ("exp", INF, INF), ("exp", -INF, 0.0),
    ("exp", NAN, NAN),
    ("log", 0.0, -INF), ("log", -0.0, -INF), ("log", TINY, -744.4400719213812), ("log", 1.0, 0.0),
    ("log", -1.0, NAN), ("log", INF, INF), ("log", -INF, NAN), ("log", NAN, NAN),
    ("sin", 0.0, 0.0), ("sin", -0.0, -0.0), ("sin", -TINY, -TINY), ("sin", 1e22, -0.8522008497671888),
    ("sin", INF, NAN), ("sin", -INF, NAN), ("sin", NAN, NAN),
    ("cos", -0.0, 1.0), ("cos", 1e22, 0.523214785395139), ("cos", 1e300, -0.5753861119575491),
    ("cos", INF, NAN), ("cos", NAN, NAN),
    ("tan", -0.0, -0.0), ("tan", TINY, TINY), ("tan", -TINY, -TINY), ("tan", math.pi / 2, 1.633123935319537e16),
    ("tan", INF, NAN), ("tan", NAN, NAN),
    ("sinh", -0.0, -0.0), ("sinh", 710.5, INF), ("sinh", -710.5, -INF), ("sinh", -INF, -INF), ("sinh", NAN, NAN),
    ("cosh", -0.0, 1.0), ("cosh", -710.5, INF), ("cosh", -INF, INF), ("cosh", NAN, NAN),
    ("tanh", -0.0, -0.0), ("tanh", -TINY, -TINY), ("tanh", 20.0, 1.0), ("tanh", INF, 1.0), ("tanh", -INF, -1.0),
    ("tanh", NAN, NAN),
    ("asin", -0.0, -0.0), ("asin", 1.0, math.pi / 2), ("asin", 1.5, NAN), ("asin", NAN, NAN),
    ("acos", 1.0, 0.0), ("acos", -1.0, math.pi), ("acos", -1.5, NAN), ("acos", NAN, NAN),
    ("atan", -0.0, -0.0), ("atan", INF, math.pi / 2), ("atan", -INF, -math.pi / 2), ("atan", NAN, NAN),
    ("sigmoid", -0.0, 0.5), ("sigmoid", 40.0, 1.0), ("sigmoid", -745.0, TINY), ("sigmoid", INF, 1.0),
    ("sigmoid", -INF, 0.0), ("sigmoid", NAN, NAN),
    ("softplus", 1e300, 1e300), ("softplus", -746.0, 0.0), ("softplus", INF, INF), ("softplus", -INF, 0.0),
    ("softplus", NAN, NAN),
    ("elu", -0.0, -0.0), ("elu", -TINY, -TINY), ("elu", -INF, -1.0), ("elu", INF, INF), ("elu", NAN, NAN),
]


@pytest.mark.parametrize("name, x, expected", SPECIAL)
def test_special_values(name, x, expected):
    # each value alone and amid other values, so the vector body and the tail both see it
    alone = _apply(name, [x])[0]
    amid = _apply(name, [0.5] * 9 + [x] + [0.5] * 7)[9]
    for got in (alone, amid):
        if math.isnan(expected):
            assert math.isnan(got)
        else:
            assert got == expected and math.copysign(1, got) == math.copysign(1, expected), got


def _mixed_values(n, rng):
    x = rng.normal(scale=4.0, size=n)
    x[rng.integers(0, n, n // 50)] = rng.choice([0.0, -0.0, TINY, -TINY, 1e300, -1e300, 709.9, -745.1, INF, -INF, NAN],
                                              n // 50)
    return x


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_results_do_not_depend_on_the_thread_count_nor_on_where_chunks_end(name):
    x = _mixed_values(200_003, np.random.default_rng(7))  # odd: chunks and vector tails end anywhere
    before = tarvel.get_num_threads()
    try:
        results = []
        for threads in (1, 3, 4, 7):
            tarvel.set_num_threads(threads)
            results.append(_apply(name, x))
    finally:
        tarvel.set_num_threads(before)
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])
    # an element alone goes through the tail of a pass: the same result as in the body of a long one
    picked = np.random.default_rng(8).integers(0, x.size, 200)
    alone = np.array([_apply(name, [x[i]])[0] for i in picked])
    np.testing.assert_array_equal(alone, results[0][picked])


def test_tanh_backward_is_the_incoming_gradient_over_cosh_squared_of_the_input():
    rng = np.random.default_rng(11)
    x_np = np.concatenate([rng.normal(scale=3.0, size=5000), [0.0, -0.0, 360.0, -360.0, INF, -INF]])
    g_np = rng.normal(size=x_np.size)
    x = QTensor(x_np, requires_grad=True)
    T.tanh(x).backward(g_np)
    got = x.grad.to_numpy()
    with np.errstate(over="ignore"):
        plain = g_np / np.cosh(x_np) ** 2
    np.testing.assert_allclose(got, plain, rtol=1e-14, atol=0)   # 0 where cosh(x)^2 overflows


def main():
    """Prints the most ulps over 10^5 arguments of each function (the figures the README gives)."""
    for name in sorted(MAX_ULPS):
        x = sample(name, 100_000, np.random.default_rng(100 + sorted(MAX_ULPS).index(name)))
        worst, at = most_ulps(name, x, _apply(name, x))
        print(f"{name:10s} {worst} ulps at most (at {at!r}) over {x.size} arguments", flush=True)


if __name__ == "__main__":
    main()
