"""Finite-difference helpers shared by the probability models of `qvc` and `qdrl`: running one program
per batch row and contracting one-sided differences against the cached base probabilities; and the check of
a finite-difference step that every layer taking one makes."""
import math

import numpy as np


def check_step(step, name):
    """``step`` unchanged when it can serve as a finite-difference step; ValueError naming ``name`` otherwise.

    The difference is divided by the step, so it must be finite and above zero, and adding it to an angle of
    order one must change that angle: a smaller step leaves every shifted value equal to the unshifted one
    and the gradient silently 0. A value that is not a real number raises the interpreter's TypeError."""
    if not (math.isfinite(step) and step > 0):
        raise ValueError("%s must be a finite number > 0 with finite differences, got %r" % (name, step))
    if 1.0 + step == 1.0:
        raise ValueError("%s must be large enough to move a value of order one (1 + %s != 1), got %r"
                         % (name, name, step))
    return step


def row_probs(machine, prog, read):
    """The outcome probabilities of `read` after `prog`, in basis-index order."""
    return list(machine.probs_as_dict(prog, read, -1).values())


def shifted_row_sum(G_row, probs, base, offset, delta):
    """sum_j G_row[j] * (probs[j] - base[offset + j]) / delta."""
    total = 0.0
    for j, p in enumerate(probs):
        total += (G_row[j] * (p - base[offset + j])) / delta
    return total


def weight_grad(g, rows, shifted_weights, build, delta, machine, nqubits, read, base, grad):
    """One-sided difference gradient of the batch probabilities for every shifted weight vector.

    `shifted_weights[k]` is the weight tensor with element k raised by `delta`; `base` holds the
    unshifted probabilities of all rows, flattened row by row. Element k of the flat `grad` receives
    (1/B) sum_i sum_j G[i, j] (p_j(w + delta e_k, x_i) - p_j(w, x_i)) / delta; an empty batch (B = 0) leaves
    `grad` as it is (the mean of no rows would be 0/0)."""
    if not rows:
        return grad
    G = np.array(g, dtype=np.float64).tolist()  # plain floats: cheaper in the scalar loop below
    for k, weights in enumerate(shifted_weights):
        m = 0
        for i, row in enumerate(rows):
            p = row_probs(machine, build(weights, row, nqubits), read)
            grad[k] += shifted_row_sum(G[i], p, base, m, delta)
            m += len(p)
        grad[k] /= len(rows)
    return grad
