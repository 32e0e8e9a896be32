"""Helpers shared by the quantum modules.

The quantum SDK is imported inside the functions that need it, so importing this module stays
cheap and never loads an outside circuit framework.
"""

_DEFAULT_NOISY_GATES = ["X", "Y", "Z", "RX", "RY", "RZ", "CNOT"]
_DEFAULT_NOISE_PROB = 0.01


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

        unwrap_padding(np.zeros((1, 1, 6, 6)), (1, 2)).shape   # (1, 1, 4, 2)
    """
    ph, pw = pad
    if ph == 0 and pw == 0:
        return a
    return a[:, :, ph:a.shape[2] - ph, pw:a.shape[3] - pw]
