"""Helpers shared by the quantum modules.

The quantum SDK is imported inside the functions that need it, so importing this module stays
cheap and never loads an outside circuit framework.
"""
import re

import numpy as np

_DEFAULT_NOISY_GATES = ["X", "Y", "Z", "RX", "RY", "RZ", "CNOT"]
_DEFAULT_NOISE_PROB = 0.01


# ---------------------------------------------------------------------------------------------
# Argument checks and symbol bindings of the adapter layers. The adapters only call methods of the
# user's circuit objects, so nothing here imports an outside circuit framework.

_SYMBOL_RE = re.compile(r"([px])([0-9]+)")


def validate_compatible_input(sample):
    """One sample as a float64 one-dimensional copy of its features.

    :param sample: an array of shape [N] or [1, N]
    :return: a new numpy array [N]
    """
    a = np.array(sample, dtype=np.float64)
    if a.ndim == 2 and a.shape[0] == 1:
        return a.reshape(a.shape[1])
    if a.ndim != 1:
        raise ValueError("a sample should have shape [N] or [1, N], got %s" % (list(a.shape),))
    return a


def _real_result(result, index):
    """A circuit result as float64 numbers. Complex numbers whose imaginary parts are rounding noise
    (numpy's real_if_close: below 100 machine epsilons) give their real parts; other complex results are
    refused, since a cast would drop their imaginary parts silently."""
    a = np.asarray(result)
    if a.dtype.kind == "c":
        real = np.real_if_close(a, tol=100)
        if real.dtype.kind == "c":
            raise ValueError("circuit result %d is complex (imaginary part up to %g); the layer takes real "
                             "numbers, such as a probability or the real part of an expectation"
                             % (index, np.max(np.abs(a.imag))))
        a = real
    return np.asarray(a, dtype=np.float64)


def validate_compatible_output(results, flag):
    """The circuit results of a forward pass as a float64 array [R, O], one flattened result per row.

    :param results: list of ``run`` results (numbers or sequences of numbers), one per sample
    :param flag: true for one result per batch row, false for the single result of one sample; the
        rows come out the same either way
    :return: numpy array [R, O]; an empty list gives [0, 0]
    """
    rows = [_real_result(r, k).reshape(-1) for k, r in enumerate(results)]
    if not rows:
        return np.zeros((0, 0))
    width = rows[0].shape[0]
    for k, r in enumerate(rows):
        if r.shape[0] != width:
            raise ValueError("circuit result %d has %d values, result 0 has %d" % (k, r.shape[0], width))
    return np.stack(rows)


def validate_compatible_grad(g):
    """The gradient arriving at an adapter output as a float64 array [R, O]: a one-dimensional
    gradient is one row, axes after the first are folded into the outputs.

    :param g: a core tensor or array
    :return: numpy array [R, O]
    """
    a = np.array(g, dtype=np.float64)
    if a.ndim < 2:
        return a.reshape(1, -1)
    # the width is named: a gradient of no rows leaves -1 undetermined
    return a.reshape(a.shape[0], int(np.prod(a.shape[1:])))


def get_circuit_symbols(circuit):
    """The weight and input symbol names of a Cirq-style circuit, from its ``_parameter_names_()``.

    Weights are named ``p<k>`` and inputs ``x<k>``; each list is ordered by k as a number.

    :param circuit: object with a ``_parameter_names_()`` method
    :return: (weight names, input names), two lists of str
    """
    weights, inputs = [], []
    for name in set(circuit._parameter_names_()):
        m = _SYMBOL_RE.fullmatch(name) if isinstance(name, str) else None
        if m is None:
            raise ValueError("circuit parameter %r should be named p<k> (weight) or x<k> (input)" % (name,))
        (weights if m.group(1) == "p" else inputs).append((int(m.group(2)), name))
    return [n for _, n in sorted(weights)], [n for _, n in sorted(inputs)]


def bind_cirq_symbol(values, symbols):
    """Bind value k to symbol k.

    :param values: a numpy array of values, or None for no values
    :param symbols: list of symbol names
    :return: dict from name to float; None gives {}
    """
    if values is None:
        return {}
    flat = np.asarray(values, dtype=np.float64).reshape(-1)
    if flat.shape[0] != len(symbols):
        raise ValueError("%d values for %d circuit symbols" % (flat.shape[0], len(symbols)))
    return dict(zip(symbols, flat.tolist()))


def merge_cirq_paramsolver(weight_binding, input_binding):
    """One resolver (a new plain dict, which Cirq accepts as a resolver) holding both bindings.

    :raises ValueError: when a name is bound in both
    """
    both = weight_binding.keys() & input_binding.keys()
    if both:
        raise ValueError("circuit symbols bound twice: %s" % ", ".join(sorted(both)))
    merged = dict(weight_binding)
    merged.update(input_binding)
    return merged


def default_noise_config(machine, qubits):
    """Install the default noise model on a noise machine: bit flip with p = 0.01 after every
    X, Y, Z, RX, RY, RZ and CNOT acting on ``qubits``.

    :param machine: a booted ``NoiseEngine``
    :param qubits: the qubits the noise applies to (usually the machine's ``take_qubits`` list)
    :return: None

    Example::

        import pylattira as vbx
        from pytarvel.utils.utils import default_noise_config
        m = vbx.NoiseEngine(); m.boot_engine()
        q = m.take_qubits(2)
        default_noise_config(m, q)
    """
    from pylattira import pyLattira

    machine.set_noise_model(pyLattira.NoiseKind.BIT_FLIP, list(_DEFAULT_NOISY_GATES), _DEFAULT_NOISE_PROB, qubits)


# ---------------------------------------------------------------------------------------------
# size helpers of the patch extraction


def pair(v):
    """Height and width of a size argument: an integer ``v`` gives ``(v, v)``, a pair (a tuple, a list or
    the last two entries of a numpy shape) is returned unchanged.

    :param v: an integer or a pair of integers, height first
    :return: a value that unpacks as ``(height, width)``

    Example::

        pair(3)        # (3, 3)
        pair((2, 1))   # (2, 1)
    """
    if isinstance(v, (tuple, list)):
        if len(v) != 2:
            raise ValueError("expected an integer or a pair of integers, got %d values" % len(v))
        return v
    return (v, v)


def get_conv_outsize(size, k, s, p):
    """Number of output positions of a convolution along one axis: ``(size + 2 p - k) // s + 1``.

    :param size: axis length
    :param k: kernel length
    :param s: stride
    :param p: zero padding at each end
    :return: the number of window positions, an integer

    Example::

        get_conv_outsize(12, 2, 2, 0)   # 6
    """
    return (size + 2 * p - k) // s + 1


def unwrap_padding(a, pad):
    """The 4-dimensional array ``a`` without its padding border: ``pad[0]`` entries cut at each end of axis 2
    and ``pad[1]`` at each end of axis 3; ``a`` itself for ``(0, 0)``.

    :param a: array of shape (N, C, H, W)
    :param pad: the pair (PH, PW)
    :return: a view of shape (N, C, H - 2 PH, W - 2 PW)

    Example::

        import numpy as np
        from pytarvel.utils.utils import unwrap_padding
        unwrap_padding(np.zeros((1, 1, 6, 6)), (1, 2)).shape   # (1, 1, 4, 2)
    """
    ph, pw = pad
    if ph == 0 and pw == 0:
        return a
    return a[:, :, ph:a.shape[2] - ph, pw:a.shape[3] - pw]
