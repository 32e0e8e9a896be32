"""Distance in ulps of float64 results from the correctly rounded value, against mpmath at 160 bits.

`sample(name, n, rng)` draws arguments for a function over the ranges where its accuracy is in question (its
whole domain on a logarithmic scale, the ranges of everyday arguments, and the neighbourhoods of overflow,
underflow and the zeros of the trigonometric functions); `most_ulps(name, x, y)` is the largest distance of
the results y from the correctly rounded values at x, in whole ulps; `exact_ulps(name, x, y)` the distances
from the exact values, in ulps of the exact value (a correctly rounded result is at most 0.5 off)."""
import math
import struct

import mpmath
import numpy as np

mpmath.mp.prec = 160


def _sigmoid(x):
    return 1 / (1 + mpmath.exp(-x))


def _softplus(x):
    return mpmath.log1p(mpmath.exp(x))


def _elu(x):
    return x if x > 0 else mpmath.expm1(x)


def _elu_gradient(x):
    return mpmath.mpf(1) if x > 0 else mpmath.exp(x)


# sigmoid' and elu' are the gradients of the softplus and elu layers (sigmoid(x), and exp(x) below 0)
REFERENCES = {
    "exp": mpmath.exp, "log": mpmath.log, "sin": mpmath.sin, "cos": mpmath.cos, "tan": mpmath.tan,
    "sinh": mpmath.sinh, "cosh": mpmath.cosh, "tanh": mpmath.tanh, "asin": mpmath.asin, "acos": mpmath.acos,
    "atan": mpmath.atan, "sigmoid": _sigmoid, "softplus": _softplus, "elu": _elu, "sigmoid'": _sigmoid,
    "elu'": _elu_gradient,
}


def _log_uniform(rng, n, low, high, signed=True):
    x = np.exp(rng.uniform(math.log(low), math.log(high), n))
    return x * rng.choice([-1.0, 1.0], n) if signed else x


def _near_multiples_of_half_pi(rng, n, k_max):
    # the doubles nearest k·pi/2 and a few of their neighbours: where argument reduction loses the most digits
    k = rng.integers(1, k_max, n)
    x = np.array([float(mpmath.mpf(int(i)) * mpmath.pi / 2) for i in k])
    moved = rng.random(n) < 0.5
    x[moved] = np.nextafter(x[moved], np.inf * rng.choice([-1.0, 1.0], int(moved.sum())))
    return x


def sample(name, n, rng):
    """n arguments of the function `name` (a key of REFERENCES), drawn by `rng`."""
    part = max(n // 4, 1)
    if name == "exp":
        parts = [rng.uniform(-745.2, 709.8, part), rng.uniform(-40, 40, part), _log_uniform(rng, part, 1e-300, 1),
                 rng.uniform(-745.2, -708, part)]
    elif name == "log":
        parts = [_log_uniform(rng, 2 * part, 5e-324, 1.7e308, signed=False), rng.uniform(0.5, 2.0, part),
                 1 + _log_uniform(rng, part, 1e-16, 1e-3)]
    elif name in ("sin", "cos", "tan"):
        parts = [rng.uniform(-10, 10, part), _log_uniform(rng, part, 1e-300, 1e300),
                 _near_multiples_of_half_pi(rng, part // 2, 10 ** 6), _near_multiples_of_half_pi(rng, part // 2, 10 ** 15),
                 _log_uniform(rng, part, 1e5, 1e22)]
    elif name in ("sinh", "cosh"):
        parts = [rng.uniform(-710.47, 710.47, part), rng.uniform(-5, 5, part), _log_uniform(rng, part, 1e-300, 1),
                 rng.uniform(700, 710.47, part) * rng.choice([-1.0, 1.0], part)]
    elif name == "tanh":
        parts = [rng.uniform(-20, 20, 2 * part), _log_uniform(rng, part, 1e-300, 1), _log_uniform(rng, part, 1, 400)]
    elif name in ("asin", "acos"):
        parts = [rng.uniform(-1, 1, 2 * part), 1 - _log_uniform(rng, part, 1e-16, 1e-2, signed=False),
                 _log_uniform(rng, part, 1e-300, 1)]
    elif name == "atan":
        parts = [_log_uniform(rng, 2 * part, 1e-300, 1e300), rng.uniform(-5, 5, part)]
    elif name in ("sigmoid", "softplus", "elu", "sigmoid'", "elu'"):
        parts = [rng.uniform(-40, 40, 2 * part), _log_uniform(rng, part, 1e-300, 1), rng.uniform(-745, 700, part)]
    else:
        raise KeyError(name)
    if name in ("asin", "acos"):
        parts[1] = parts[1] * rng.choice([-1.0, 1.0], parts[1].size)
    return np.concatenate(parts)


def _ordinal(d):
    """The double's place on a line where neighbouring doubles are one apart (and -0 == +0)."""
    i = struct.unpack("<q", struct.pack("<d", d))[0]
    return i if i >= 0 else -(i & 0x7FFFFFFFFFFFFFFF)


def _round(r):
    # mpmath rounds to 53 bits before it scales, which rounds twice below the normal range
    if r != 0 and abs(r) < 2.2250738585072014e-308:
        return math.ldexp(int(mpmath.nint(r * mpmath.mpf(2) ** 1074)), -1074)
    return float(r)


def correctly_rounded(name, x):
    return np.array([_round(REFERENCES[name](mpmath.mpf(float(v)))) for v in x])


def ulps_between(a, b):
    """How many doubles apart a and b are (0 for -0 and +0)."""
    return abs(_ordinal(float(a)) - _ordinal(float(b)))


def ulps(name, x, y):
    """Distance of each result y[i] from the correctly rounded value at x[i], in ulps."""
    ref = correctly_rounded(name, x)
    return np.array([ulps_between(a, b) for a, b in zip(y, ref)])


def exact_ulps(name, x, y):
    """Distance of each result y[i] from the exact value at x[i], in ulps of the exact value (the spacing of
    the doubles in its binade, 2^-1074 below the normal range); inf where a finite value is inf."""
    out = np.empty(len(x))
    for i, (v, got) in enumerate(zip(x, y)):
        exact = REFERENCES[name](mpmath.mpf(float(v)))
        got, rounded = float(got), _round(exact)
        if math.isnan(got) or math.isinf(got) or math.isinf(rounded) or exact == 0:
            same = got == rounded or (math.isnan(got) and math.isnan(rounded))
            out[i] = 0.0 if same else math.inf
            continue
        _, e = mpmath.frexp(exact)
        ulp = mpmath.mpf(2) ** max(int(e) - 53, -1074)
        out[i] = float(abs(mpmath.mpf(got) - exact) / ulp)
    return out


def most_ulps(name, x, y):
    """The largest of ulps(name, x, y), with the argument where it occurs."""
    d = ulps(name, x, y)
    i = int(np.argmax(d))
    return int(d[i]), float(x[i])
