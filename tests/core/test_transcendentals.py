"""exp, log, the trigonometric and hyperbolic functions, the activations built on exp, and the gradients of tanh and
of the activations: accuracy against correctly rounded and exact values, the edges of each range against the C
library, special values, and results that no thread count or chunking moves."""
import math

import numpy as np
import pytest

from _ulps import correctly_rounded, exact_ulps, most_ulps, sample, ulps_between
from pytarvel._core import Tensor, tarvel
from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor

INF, NAN = math.inf, math.nan
TINY = 5e-324  # the smallest subnormal
MAX_ULPS = {  # the README states the same bounds
    "exp": 1, "log": 1, "sin": 1, "cos": 1, "tan": 1, "sinh": 2, "cosh": 2, "tanh": 1, "asin": 1, "acos": 1,
    "atan": 1, "sigmoid": 1, "softplus": 2, "elu": 1,
}
# the most ulps from the exact value (not its rounding) of the functions built on exp; the README states them
EXACT_ULPS = {"exp": 1, "tanh": 1, "sigmoid": 1.5, "softplus": 2, "elu": 1, "sigmoid'": 1.5, "elu'": 1}


def _activation(kind):
    layer = tarvel._Activation(kind, [], "")
    return lambda t: layer._forward(t)


FUNCTIONS = {name: (lambda t, name=name: getattr(t, name)()) for name in
             ("exp", "log", "sin", "cos", "tan", "sinh", "cosh", "tanh", "asin", "acos", "atan")}
FUNCTIONS.update({kind: _activation(kind) for kind in ("sigmoid", "softplus", "elu")})


def _activation_gradient(kind):
    # the gradient for an incoming gradient of ones: the softplus layer's is sigmoid(x), the elu layer's exp(x)
    # below 0
    layer = tarvel._Activation(kind, [], "")

    def gradient(t):
        return layer._backward(Tensor(np.ones(t.shape)), layer._forward(t), t)
    return gradient


FUNCTIONS.update({"sigmoid'": _activation_gradient("softplus"), "elu'": _activation_gradient("elu")})


def _apply(name, x):
    return np.array(FUNCTIONS[name](Tensor(np.asarray(x, dtype=float))))


@pytest.mark.parametrize("name", sorted(MAX_ULPS))
def test_results_lie_within_the_stated_ulps_of_the_correctly_rounded_value(name):
    x = sample(name, 3000, np.random.default_rng(sorted(MAX_ULPS).index(name)))
    worst, at = most_ulps(name, x, _apply(name, x))
    assert worst <= MAX_ULPS[name], f"{name}({at!r}) is {worst} ulps off"


# arguments where the functions were worst, now and before (sigmoid was 2.06 ulps from the exact value at -2.76...)
SIGMOID_WORST = [-2.7602888521597038, -1.953487726159544, -4.158259494837939, -4.849607657969706]
WORST = {"sigmoid": SIGMOID_WORST, "sigmoid'": SIGMOID_WORST, "elu": [-36.73688771430192],
         "tanh": [-1.295933656754099e-16], "softplus": [-707.9689275842059]}


@pytest.mark.parametrize("name", sorted(EXACT_ULPS))
def test_functions_of_exp_lie_within_the_stated_ulps_of_the_exact_value(name):
    rng = np.random.default_rng(20 + sorted(EXACT_ULPS).index(name))
    x = np.concatenate([sample(name, 4000, rng), rng.uniform(-6.0, 6.0, 1000),
                        WORST.get(name, [])])
    d = exact_ulps(name, x, _apply(name, x))
    assert d.max() <= EXACT_ULPS[name], f"{name}({x[np.argmax(d)]!r}) is {d.max():.3f} ulps from the exact value"


def _up(x):
    return float(np.nextafter(x, INF))


LAST_EXP = 709.782712893384     # the largest argument whose exp is finite
LAST_SINH = 710.4758600739439   # the same for sinh and cosh
LAST_TINY = -745.1332191019411  # the smallest whose exp is not 0 (rounds to the smallest subnormal)
FIRST_NORMAL = -708.3964185322641  # the smallest whose exp is normal
BIGGEST = 1.7976931348623157e308
SMALLEST_NORMAL = 2.2250738585072014e-308
# the last finite argument and the first that overflows, the underflow edge and the subnormal range, for each
# function; with the common ones below
EDGES = {
    "exp": [LAST_EXP, _up(LAST_EXP), 709.7827111495575, _up(709.7827111495575), 709.78, FIRST_NORMAL,
            _up(FIRST_NORMAL), -720.0, LAST_TINY, LAST_TINY - 1e-13],
    "sinh": [LAST_SINH, _up(LAST_SINH), -LAST_SINH, -_up(LAST_SINH), 709.0, _up(709.0), LAST_EXP, _up(LAST_EXP),
             TINY, 1e-310],
    "cosh": [LAST_SINH, _up(LAST_SINH), -LAST_SINH, -_up(LAST_SINH), 709.0, _up(709.0), LAST_EXP, _up(LAST_EXP)],
    "log": [TINY, 1e-310, SMALLEST_NORMAL, BIGGEST],
    "sin": [TINY, -1e-310, SMALLEST_NORMAL, BIGGEST, -BIGGEST],
    "cos": [TINY, -1e-310, BIGGEST, -BIGGEST],
    "tan": [TINY, -1e-310, SMALLEST_NORMAL, -SMALLEST_NORMAL, BIGGEST, -BIGGEST],
    "tanh": [TINY, -1e-310, 19.0, 19.1, BIGGEST, -BIGGEST],
    "asin": [TINY, -1e-310, 1.0, _up(1.0), -1.0],
    "acos": [TINY, -1e-310, 1.0, _up(1.0), -1.0],
    "atan": [TINY, -1e-310, BIGGEST, -BIGGEST],
    "sigmoid": [LAST_TINY, LAST_TINY - 1e-13, FIRST_NORMAL, -720.0, 36.7, 37.5, BIGGEST, -BIGGEST, TINY],
    "softplus": [BIGGEST, -BIGGEST, LAST_EXP, LAST_TINY, LAST_TINY - 1e-13, FIRST_NORMAL, -720.0, TINY],
    "elu": [-TINY, -1e-310, -36.7, -BIGGEST, BIGGEST, LAST_EXP, _up(LAST_EXP)],
    "sigmoid'": [LAST_TINY, LAST_TINY - 1e-13, FIRST_NORMAL, -720.0, 36.7, BIGGEST, -BIGGEST],
    "elu'": [LAST_TINY, LAST_TINY - 1e-13, FIRST_NORMAL, -720.0, -TINY, BIGGEST, -BIGGEST],
}
COMMON = [0.0, -0.0, INF, -INF, NAN]
C_LIBRARY = {"exp": np.exp, "log": np.log, "sin": np.sin, "cos": np.cos, "tan": np.tan, "sinh": np.sinh,
             "cosh": np.cosh, "tanh": np.tanh, "asin": np.arcsin, "acos": np.arccos, "atan": np.arctan}


def _reference(name, x):
    """The C library's values where it has the function (through numpy), else the correctly rounded ones."""
    if name in C_LIBRARY:
        with np.errstate(all="ignore"):
            return C_LIBRARY[name](x)
    finite = np.isfinite(x)
    out = np.empty_like(x)
    out[finite] = correctly_rounded(name, x[finite])
    limits = {"sigmoid": (0.0, 1.0), "softplus": (0.0, INF), "elu": (-1.0, INF), "sigmoid'": (0.0, 1.0),
              "elu'": (0.0, 1.0)}[name]
    out[x == -INF], out[x == INF], out[np.isnan(x)] = limits[0], limits[1], NAN
    return out


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_the_edges_of_each_range_agree_with_the_c_library(name):
    # finite wherever the C library's result is, within the stated ulps of it, through the body and the tail
    x = np.array(EDGES[name] + COMMON)
    expected = _reference(name, x)
    bound = MAX_ULPS.get(name, EXACT_ULPS.get(name))
    for got in (_apply(name, x), np.array([_apply(name, [0.5] * 9 + [v] + [0.5] * 7)[9] for v in x])):
        for v, g, e in zip(x, got, expected):
            if math.isnan(e) or math.isinf(e):
                assert g == e or (math.isnan(g) and math.isnan(e)), f"{name}({v!r}) = {g!r}, not {e!r}"
            else:
                assert math.isfinite(g) and ulps_between(g, e) <= bound, f"{name}({v!r}) = {g!r}, not {e!r}"


def test_exp_and_its_gradient_are_finite_up_to_the_last_finite_argument():
    x = QTensor([LAST_EXP, 709.7827111495576, _up(LAST_EXP)], requires_grad=True)
    y = T.exp(x)
    y.backward(QTensor([1.0, 1.0, 1.0]))
    values = y.to_numpy()
    exact = [1.7976931348622732e308, 1.7976900000003056e308]   # correctly rounded
    assert all(ulps_between(v, e) <= MAX_ULPS["exp"] for v, e in zip(values[:2], exact)) and values[2] == INF
    np.testing.assert_array_equal(x.grad.to_numpy(), values)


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
    x[rng.integers(0, n, n // 50)] = rng.choice([0.0, -0.0, TINY, -TINY, 1e300, -1e300, 709.9, 709.7827125, -745.1, INF,
                                               -INF, NAN], n // 50)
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



@pytest.mark.parametrize("x_shape, g_shape", [((200_003,), (200_003,)), ((7,), (7,)), ((3, 4), (4,))],
                         ids=["long", "tail", "broadcast"])
def test_the_one_pass_tanh_gradient_has_the_bits_of_its_three_passes(x_shape, g_shape):
    rng = np.random.default_rng(12)
    x = _mixed_values(int(np.prod(x_shape)), rng).reshape(x_shape)
    g = rng.normal(size=g_shape)
    g.flat[::5] = -0.0
    x_t, g_t = Tensor(x), Tensor(g)
    fused = np.array(x_t._tanh_grad(g_t))
    passes = np.array(g_t.div(x_t.cosh().sqr()))
    np.testing.assert_array_equal(fused, passes)
    np.testing.assert_array_equal(np.signbit(fused), np.signbit(passes))
    assert np.array(x_t).tobytes() == x.tobytes() and np.array(g_t).tobytes() == g.tobytes()


def main():
    """Prints the most ulps over 10^5 arguments of each function from the correctly rounded value, and of the
    functions built on exp from the exact value (the figures the README gives)."""
    for name in sorted(MAX_ULPS):
        x = sample(name, 100_000, np.random.default_rng(100 + sorted(MAX_ULPS).index(name)))
        worst, at = most_ulps(name, x, _apply(name, x))
        print(f"{name:10s} {worst} ulps at most (at {at!r}) over {x.size} arguments", flush=True)
    for name in sorted(EXACT_ULPS):
        x = sample(name, 100_000, np.random.default_rng(200 + sorted(EXACT_ULPS).index(name)))
        d = exact_ulps(name, x, _apply(name, x))
        print(f"{name:10s} {d.max():.3f} ulps at most from the exact value (at {x[np.argmax(d)]!r})", flush=True)


if __name__ == "__main__":
    main()
