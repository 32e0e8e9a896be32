"""Bounds for sampled results that a sound sampler breaks only with a negligible chance, however it is seeded.

Each check spends FALSE_FAILURE over everything it looks at in one call (a union bound), so a call that checks a
thousand counts is no likelier to fail a sound sampler than one that checks a single count. The tails are exact
(binomial, normal, chi-square) or proven bounds, never the normal rule of thumb, which small counts break."""
import math
import warnings

import numpy as np
from scipy import optimize, stats

FALSE_FAILURE = 1e-9


def count_range(shots, probs, checked=None):
    """The lowest and highest count that outcomes of probability ``probs`` may take in ``shots`` draws: exact
    binomial tails of FALSE_FAILURE / 2 each, shared among ``checked`` counts (by default, as many as ``probs``)."""
    probs = np.clip(np.asarray(probs, dtype=float), 0.0, 1.0)
    tail = FALSE_FAILURE / (2 * (probs.size if checked is None else checked))
    # scipy's quantile search gives up next to tiny probabilities (and calls a sure outcome's quantile 0): its
    # answer is only a start, moved a count at a time to the exact one
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        low, high = stats.binom.ppf(tail, shots, probs), stats.binom.isf(tail, shots, probs)
    low, high = np.where(probs < 1, np.nan_to_num(low), shots), np.nan_to_num(high, nan=shots)
    below, above = (lambda k: stats.binom.cdf(k - 1, shots, probs)), (lambda k: stats.binom.sf(k, shots, probs))
    while np.any(step := above(high) > tail):
        high = high + step
    while np.any(step := (high > 0) & (above(high - 1) <= tail)):
        high = high - step
    while np.any(step := below(low) > tail):
        low = low - step
    while np.any(step := (low < shots) & (below(low + 1) <= tail)):
        low = low + step
    return low, high


def assert_counts_fit(counts, shots, probs):
    """Every count of ``counts`` (``shots`` draws each) lies within count_range of its probability; the two
    arrays broadcast, and the chance is shared among all the counts checked."""
    counts, probs = np.broadcast_arrays(np.asarray(counts, dtype=float), np.asarray(probs, dtype=float))
    low, high = count_range(shots, probs, counts.size)
    out = np.flatnonzero((counts < low) | (counts > high))
    assert out.size == 0, "counts out of range at %s: %s, allowed %s to %s" % (
        out[:5].tolist(), counts.ravel()[out[:5]].tolist(), low.ravel()[out[:5]].tolist(), high.ravel()[out[:5]].tolist())


def divergence(counts, probs):
    """The relative entropy D(observed shares || probs) of ``counts``, in nats (infinite for a count where the
    probability is 0)."""
    counts, probs = np.asarray(counts, dtype=float), np.asarray(probs, dtype=float)
    seen = counts > 0
    shares = counts[seen] / counts.sum()
    with np.errstate(divide="ignore"):
        return float(np.sum(shares * (np.log(shares) - np.log(probs[seen]))))


def divergence_bound(shots, outcomes):
    """The relative entropy that the observed shares of ``shots`` draws over ``outcomes`` outcomes exceed with a
    chance of at most FALSE_FAILURE, whatever the probabilities: its moment generating function is at most a
    gamma(outcomes - 1, shots) one (Agrawal, "Finite-sample concentration of the multinomial in relative entropy",
    2020), so P(D >= t / shots) <= exp(-t) (e t / k)^k for t > k = outcomes - 1."""
    k, spend = outcomes - 1, math.log(1 / FALSE_FAILURE)
    excess = lambda t: t - k - k * math.log(t / k) - spend
    return optimize.brentq(excess, k, 2 * k + 4 * spend + 1) / shots


def assert_normal_fit(draws, mean, std, checked=2):
    """Independent normal draws of ``mean`` and ``std``: their average and their spread (numpy's std) within
    exact normal and chi-square tails; ``checked`` is how many such checks share the chance."""
    draws = np.asarray(draws, dtype=float).ravel()
    n, tail = draws.size, FALSE_FAILURE / (2 * checked)
    z = stats.norm.isf(tail)
    assert abs(draws.mean() - mean) <= z * std / math.sqrt(n), (draws.mean(), mean, std, n)
    # n * var / std**2 is chi-square with n - 1 degrees of freedom
    low, high = (std * math.sqrt(spread / n) for spread in (stats.chi2.ppf(tail, n - 1), stats.chi2.isf(tail, n - 1)))
    assert low <= draws.std() <= high, (draws.std(), low, high)
