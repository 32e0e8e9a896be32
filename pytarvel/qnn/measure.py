"""Measurement helpers for circuits of the quantum SDK: expectation values of Pauli-string
Hamiltonians, shot counts, probabilities, reduced density matrices, von Neumann entropy and
mutual information."""
from string import ascii_letters as ABC
import warnings

from pylattira import *  # noqa: F401,F403  (PauliExpr and Measure are used bare)
import pylattira.pyLattira as vbx
from pylattira.pyLattira import _probs_measure
import numpy as np
from collections import OrderedDict

from pytarvel.utils._serial_blas import serial_blas as _serial_blas

__all__ = ["expval", "QuantumMeasure", "ProbsMeasure", "DensityMatrixFromQstate", "VN_Entropy", "Mutal_Info"]

_DOC_ADDRESS = "the pylattira package documentation"
_ALL_QUBITS_WARNING = "measure_qubits not set, default output probs of all qubits"
_NOT_IN_QUBITS = "measure_qubits should be included in qubits"
_ONLY_CPU_OR_CLOUD = "Only support lattira CpuEngine or NIMBREX"


def _check_measure_qubits_type(measure_qubits):
    if measure_qubits is not None and type(measure_qubits) is not list:
        raise TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                        % ("measure_qubits", "list", type(measure_qubits).__name__))


def _check_measure_indices(measure_qubits, n_qubits):
    # Every index is checked before anything is taken from the machine or added to the program;
    # a negative index counts from the end, as Python indexing does.
    for e in measure_qubits:
        if not isinstance(e, int) or e > n_qubits - 1 or e < -n_qubits:
            raise ValueError(_NOT_IN_QUBITS)


def expval(machine, prog, pauli_str_dict, qlists):
    """Expectation value of a Hamiltonian given as Pauli strings.

    :param machine: a booted ``CpuEngine``
    :param prog: the program (or circuit) whose final state is measured
    :param pauli_str_dict: dict from Pauli string ("Z0 X1", "Y2") to real coefficient
    :param qlists: the qubit list; index k of a string is ``qlists[k]``
    :return: the expectation value, a float

    Example::

        import pylattira as vbx
        from pytarvel.qnn.measure import expval
        m = vbx.CpuEngine(); m.boot_engine()
        q = m.take_qubits(2)
        prog = vbx.LtProgram(); prog.insert(vbx.RX(q[0], 0.3))
        expval(m, prog, {"Z0": 1.0}, q)   # cos(0.3)
    """
    if not isinstance(pauli_str_dict, dict):
        raise ValueError("Pauli string should be a dict")
    hamiltonian = PauliExpr()  # noqa: F405
    for key in pauli_str_dict:
        hamiltonian += PauliExpr({key: pauli_str_dict[key]})  # noqa: F405
    pauli_map = hamiltonian.toTermList(False)
    if not isinstance(machine, vbx.CpuEngine):
        raise RuntimeError("expval api only supports on Lattira CpuEngine now.Please checks"
                           + " " * 16 + _DOC_ADDRESS + " for alternative api.")
    return machine.observe_mean(prog, pauli_map, qlists)


def QuantumMeasure(measure_qubits, prog, machine, qubits, slots=1000):
    """Shot counts of the chosen qubits.

    Appends one measurement per chosen qubit to ``prog`` (into new classical bits, which are
    given back afterwards) and samples ``slots`` shots.

    :param measure_qubits: None (all qubits, with a warning) or a list of indices into ``qubits``
    :param prog: the caller's program; measurement nodes are appended to it
    :param machine: a ``CpuEngine`` or ``Nimbrex``
    :param qubits: the qubit list from ``take_qubits``
    :param slots: number of shots (default 1000)
    :return: list of 2^k counts, entry j for the bit string of j in base 2 (first chosen qubit
        as the last character)

    Example::

        import pylattira as vbx
        from pytarvel.qnn.measure import QuantumMeasure
        m = vbx.CpuEngine(); m.boot_engine()
        q = m.take_qubits(2)
        prog = vbx.LtProgram(); prog.insert(vbx.H(q[0]))
        counts = QuantumMeasure([0, 1], prog, m, q, 1000)   # [n00, n01, n10, n11], about [500, 500, 0, 0]
    """
    _check_measure_qubits_type(measure_qubits)
    if measure_qubits is None:
        warnings.warn(_ALL_QUBITS_WARNING)
        measure_qubits = list(range(len(qubits)))
    else:
        _check_measure_indices(measure_qubits, len(qubits))
    if isinstance(machine, vbx.CpuEngine):
        local = True
    elif isinstance(machine, vbx.Nimbrex):
        local = False
    else:
        raise RuntimeError(_ONLY_CPU_OR_CLOUD)
    n = len(measure_qubits)
    cbits = machine.take_cbits(n)
    try:
        for idx, e in enumerate(measure_qubits):
            prog << Measure(qubits[e], cbits[idx])  # noqa: F405
        if local:
            result = machine.sample_counts(prog, cbits, slots)
        else:
            result = machine.cloud_sample_counts(prog, slots)
        return _parse_dict_fun(result, len(measure_qubits))
    finally:
        machine.drop_cbits(cbits)


def ProbsMeasure(measure_qubits, prog, machine, qubits):
    """Exact probabilities of the chosen qubits.

    :param measure_qubits: None (all qubits, with a warning) or a list of indices into ``qubits``
    :param prog: the program; it is not changed
    :param machine: a ``CpuEngine`` or ``Nimbrex``
    :param qubits: the qubit list from ``take_qubits``
    :return: list of 2^k probabilities in basis-state order

    Example::

        import pylattira as vbx
        from pytarvel.qnn.measure import ProbsMeasure
        m = vbx.CpuEngine(); m.boot_engine()
        q = m.take_qubits(2)
        prog = vbx.LtProgram(); prog.insert(vbx.RY(q[0], 0.5))
        ProbsMeasure([0], prog, m, q)   # [P(0), P(1)] of qubit 0: [cos(0.25)^2, sin(0.25)^2]
    """
    probs = _probs_measure(measure_qubits, prog, machine, qubits)  # the plain call, in one native step
    if probs is not NotImplemented:
        return probs
    if type(measure_qubits) is list:
        n_qubits = len(qubits)
        _check_measure_indices(measure_qubits, n_qubits)
        if isinstance(machine, vbx.CpuEngine):
            return machine.probs_as_list(prog, [qubits[e] for e in measure_qubits], -1)
        # the cloud call takes positions, which are never negative
        actual_qlist_idx = [e + n_qubits if e < 0 else e for e in measure_qubits]
    else:
        _check_measure_qubits_type(measure_qubits)
        warnings.warn(_ALL_QUBITS_WARNING)
        if isinstance(machine, vbx.CpuEngine):
            return machine.probs_as_list(prog, qubits, -1)
        actual_qlist_idx = list(range(len(qubits)))
    if isinstance(machine, vbx.Nimbrex):
        result = machine.cloud_probs(prog, actual_qlist_idx)
        return _parse_dict_fun(result, len(actual_qlist_idx))
    raise RuntimeError(_ONLY_CPU_OR_CLOUD)


def _bit_string(j, all_len):
    st = "{0:b}".format(j)
    while len(st) < all_len:
        st = "0" + st
    return st


def _parse_dict_fun(input, all_len):
    """List over all 2^all_len bit strings (lexicographic order) of the values of ``input``;
    a missing string counts 0."""
    out = []
    keys = input.keys()
    for j in range(2 ** all_len):
        st = _bit_string(j, all_len)
        if st in keys:
            out.append(input[st])
        elif all_len == 0 and "" in keys:
            # the SDK keys a result over no bits by the empty string
            out.append(input[""])
        else:
            out.append(0)
    return out


def _parse_vbx_fun(x, all_len):
    """The 2^all_len values of ``x`` with the bit order of their index reversed."""
    d = OrderedDict()
    for j in range(2 ** all_len):
        d[_bit_string(j, all_len)[::-1]] = x[j]
    return [d[k] for k in sorted(d.keys())]


def DensityMatrixFromQstate(state, indices):
    """Reduced density matrix of the qubits ``indices`` of a state vector.

    :param state: state vector in the SDK's basis order (qubit 0 is the lowest bit)
    :param indices: the qubits to keep
    :return: numpy array (2^len(indices), 2^len(indices)); the lowest kept qubit is the highest bit

    Example::

        DensityMatrixFromQstate([0, 1, 0, 0], [0])   # [[0, 0], [0, 1]]
    """
    len_state = np.shape(state)[0]
    n = int(np.log2(len_state))
    state = np.array(_parse_vbx_fun(state, n))
    state = np.reshape(state, [2] * n)
    traced = [q for q in range(n) if q not in indices]
    density_matrix = np.tensordot(state, np.conj(state), axes=(traced, traced))
    k = 2 ** len(indices)
    return np.reshape(density_matrix, (k, k))


def reduced_dm(state, indices, c_dtype="complex128"):
    """Reduced density matrix of ``indices`` from a state vector or a density matrix.

    :param state: state vector (list or 1-D array) or density matrix (2-D array)
    :param indices: the qubits to keep
    :param c_dtype: numpy element type of the computation (default "complex128")
    :return: the reduced density matrix
    """
    if isinstance(state, list):
        state = np.array(state)
    state = state.astype(dtype=c_dtype)
    len_state = state.shape[0]
    if state.shape == (len_state,):
        return DensityMatrixFromQstate(state, indices)
    return _density_matrix_from_matrix(state, indices)


def _density_matrix_from_matrix(density_matrix, indices):
    n = int(np.log2(density_matrix.shape[0]))
    consecutive = list(range(n))
    if tuple(indices) == tuple(consecutive):
        return density_matrix
    traced = [q for q in consecutive if q not in indices]
    return _partial_trace(density_matrix, traced)


def _partial_trace(density_matrix, indices):
    n = int(np.log2(density_matrix.shape[0]))
    rho_dim = 2 * n
    density_matrix = np.reshape(density_matrix, [2, 2] * n)
    indices = np.sort(indices)
    for i, t in enumerate(indices):
        t_ = t - i
        m = n - i
        letters = list(ABC[:rho_dim - 2 * i])
        letters[t_ + m] = letters[t_]
        density_matrix = np.einsum("".join(letters), density_matrix)
    m = n - len(indices)
    return np.reshape(density_matrix, (2 ** m, 2 ** m))


def VN_Entropy(state, indices, base=None):
    """Von Neumann entropy of the subsystem ``indices``.

    :param state: state vector or density matrix
    :param indices: the qubits of the subsystem
    :param base: logarithm base (None: natural logarithm)
    :return: the entropy, a numpy float64

    Example::

        VN_Entropy([0.70710678, 0, 0, 0.70710678], [0], base=2)   # 1.0
    """
    c_dtype = "complex128"
    density_matrix = reduced_dm(state, indices, c_dtype)
    div_base = np.log(base) if base else 1
    evs = _serial_blas(np.linalg.eigvalsh, density_matrix)
    evs = np.where(evs > 0, evs, 1.0)
    return -np.sum(evs * np.log(evs)) / div_base


def Mutal_Info(state, indices0, indices1, base=None):
    """Mutual information S(A) + S(B) - S(AB) of two disjoint sets of qubits.

    :param state: state vector or density matrix
    :param indices0: qubits of subsystem A
    :param indices1: qubits of subsystem B
    :param base: logarithm base (None: natural logarithm)
    :return: the mutual information, a numpy float64

    Example::

        Mutal_Info([0.70710678, 0, 0, 0.70710678], [0], [1], 2)   # 2.0
    """
    if any(index in indices1 for index in indices0):
        raise ValueError("indices for computing mutual information must not overlap.")
    c_dtype = "complex128"
    if isinstance(state, list):
        state = np.array(state)
    state = state.astype(dtype=c_dtype)
    state_shape = state.shape
    if len(state_shape) >= 1:
        len_state = state_shape[0]
        if state_shape == (len_state,) or state_shape == (len_state, len_state):
            return _compute_Mutal_Info(state, indices0, indices1, base=base)
    raise ValueError("The state is not a state vector or a density matrix.")


def _compute_Mutal_Info(state, indices0, indices1, base=None):
    all_indices = sorted(list(indices0) + list(indices1))
    vn_entropy_1 = VN_Entropy(state, indices=indices0, base=base)
    vn_entropy_2 = VN_Entropy(state, indices=indices1, base=base)
    vn_entropy_12 = VN_Entropy(state, indices=all_indices, base=base)
    return vn_entropy_1 + vn_entropy_2 - vn_entropy_12
