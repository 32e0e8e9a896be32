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
