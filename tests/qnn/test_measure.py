"""Expectation values, shot counts and probabilities of SDK circuits."""
from collections import OrderedDict

import numpy as np
import pytest

import pylattira as vbx
from pytarvel.qnn import measure
from pytarvel.qnn.measure import expval, QuantumMeasure, ProbsMeasure, _parse_dict_fun, _parse_vbx_fun


def _machine(n=3, cls=None):
    m = (cls or vbx.CpuEngine)()
    m.boot_engine()
    return m, m.take_qubits(n)


def _x_on(q, which):
    prog = vbx.LtProgram()
    for i in which:
        prog.insert(vbx.X(q[i]))
    return prog


def test_module_contents():
    assert measure.__all__ == ["expval", "QuantumMeasure", "ProbsMeasure", "DensityMatrixFromQstate",
                               "VN_Entropy", "Mutal_Info"]
    assert measure.ABC[:3] == "abc" and measure.vbx is vbx.pyLattira


@pytest.mark.parametrize("hamiltonian,expected", [
    ({"Z0": 1.0}, np.cos(0.3)),
    (OrderedDict([("Z0", 0.5), ("Z1", 2.0)]), 0.5 * np.cos(0.3) - 2.0),
    ({"Z0 Z1": 1.0, "X0": 0.0}, -np.cos(0.3)),
    ({"X0": 1.0}, 0.0),
])
def test_expval_values(hamiltonian, expected):
    m, q = _machine(2)
    prog = _x_on(q, [1])
    prog.insert(vbx.RX(q[0], 0.3))
    assert expval(m, prog, hamiltonian, q) == pytest.approx(expected, abs=1e-12)


def test_expval_refusals():
    m, q = _machine(1)
    with pytest.raises(ValueError, match="^Pauli string should be a dict$"):
        expval(m, vbx.LtProgram(), [("Z0", 1.0)], q)
    noisy = vbx.NoiseEngine()
    noisy.boot_engine()
    for machine in (noisy, vbx.Nimbrex()):
        with pytest.raises(RuntimeError) as info:
            expval(machine, vbx.LtProgram(), {"Z0": 1.0}, q)
        assert str(info.value).startswith("expval api only supports on Lattira CpuEngine now.Please checks" + " " * 16)
        assert str(info.value).endswith(" for alternative api.")
    with pytest.raises(ValueError):  # the SDK refuses the Pauli string before the machine is looked at
        expval(noisy, vbx.LtProgram(), {"Q0": 1.0}, q)


@pytest.mark.parametrize("measure_qubits,ones,expected_key", [
    ([2, 0], [2], 1),        # qubit 2 into the first bit: "01"
    ([2, 0], [0], 2),        # qubit 0 into the second bit: "10"
    ([-1], [2], 1),
    ([True], [1], 1),
    ([0, 1, 2], [0, 2], 0b101),
])
def test_quantum_measure_counts(measure_qubits, ones, expected_key):
    m, q = _machine(3)
    counts = QuantumMeasure(measure_qubits, _x_on(q, ones), m, q, 1000)
    assert len(counts) == 2 ** len(measure_qubits)
    assert counts[expected_key] == 1000 and sum(counts) == 1000
    assert m.take_cbits(1)[0].addr == 0  # the bits were given back


@pytest.mark.parametrize("cloud", [False, True])
def test_quantum_measure_twice_on_one_program(cloud):
    m = vbx.Nimbrex() if cloud else vbx.CpuEngine()
    m.boot_engine("token", True) if cloud else m.boot_engine()
    q = m.take_qubits(3)
    prog = _x_on(q, [2])
    # each call appends its measurements to the caller's program; earlier ones go into bits given back
    assert QuantumMeasure([2, 0], prog, m, q, 100) == [0, 100, 0, 0]
    assert QuantumMeasure([2, 0], prog, m, q, 100) == [0, 100, 0, 0]
    assert QuantumMeasure([0, 2], prog, m, q, 100) == [0, 0, 100, 0]
    assert len(prog.ops()) == 7


def test_quantum_measure_counts_are_counts_not_frequencies():
    m, q = _machine(1)
    prog = vbx.LtProgram()
    prog.insert(vbx.H(q[0]))
    counts = QuantumMeasure([0], prog, m, q, 500)
    assert sum(counts) == 500 and all(isinstance(c, int) for c in counts) and min(counts) > 150


def test_quantum_measure_empty_and_all():
    m, q = _machine(2)
    assert QuantumMeasure([], _x_on(q, [0]), m, q, 7) == [7]
    with pytest.warns(UserWarning, match="^measure_qubits not set, default output probs of all qubits$"):
        counts = QuantumMeasure(None, _x_on(q, [0]), m, q)
    assert counts == [0, 1000, 0, 0]


@pytest.mark.parametrize("fn", [QuantumMeasure, ProbsMeasure])
@pytest.mark.parametrize("measure_qubits,error", [
    ((0, 1), TypeError), (range(2), TypeError), (type("L", (list,), {})([0]), TypeError),
    ([3], ValueError), ([0, 1.0], ValueError), ([-4], ValueError), (["0"], ValueError),
])
def test_refused_indices_touch_nothing(fn, measure_qubits, error):
    m, q = _machine(3)
    prog = _x_on(q, [0])
    with pytest.raises(error) as info:
        fn(measure_qubits, prog, m, q)
    if error is TypeError:
        assert str(info.value) == ("Argument 'measure_qubits' has incorrect type (expected list, got %s)"
                                   % type(measure_qubits).__name__)
    else:
        assert str(info.value) == "measure_qubits should be included in qubits"
    assert len(prog.ops()) == 1 and m.take_cbits(1)[0].addr == 0


def test_refused_machine_touches_nothing():
    m, q = _machine(2)
    noisy = vbx.NoiseEngine()
    noisy.boot_engine()
    prog = _x_on(q, [0])
    for fn in (QuantumMeasure, ProbsMeasure):
        with pytest.raises(RuntimeError, match="^Only support lattira CpuEngine or NIMBREX$"):
            fn([0], prog, noisy, q)
    assert len(prog.ops()) == 1 and noisy.take_cbits(1)[0].addr == 0


def test_bits_given_back_when_the_run_fails():
    class Failing(vbx.CpuEngine):
        def sample_counts(self, prog, cbits, shots):
            raise RuntimeError("run failed")

    m, q = _machine(2, Failing)
    with pytest.raises(RuntimeError, match="run failed"):
        QuantumMeasure([0, 1], _x_on(q, [0]), m, q)
    assert [c.addr for c in m.take_cbits(2)] == [0, 1]


@pytest.mark.parametrize("measure_qubits,ones,expected", [
    ([0], [0], [0.0, 1.0]),
    ([2, 0], [2], [0.0, 1.0, 0.0, 0.0]),
    ([-1, 1], [1], [0.0, 0.0, 1.0, 0.0]),
    ([], [0], [1.0]),
])
def test_probs_measure_local_and_cloud_agree(measure_qubits, ones, expected):
    m, q = _machine(3)
    np.testing.assert_allclose(ProbsMeasure(measure_qubits, _x_on(q, ones), m, q), expected, atol=1e-12)
    cloud = vbx.Nimbrex()
    cloud.boot_engine("token", True)
    cq = cloud.take_qubits(3)
    np.testing.assert_allclose(ProbsMeasure(measure_qubits, _x_on(cq, ones), cloud, cq), expected, atol=1e-12)


def test_probs_measure_all_qubits_and_program_unchanged():
    m, q = _machine(2)
    prog = vbx.LtProgram()
    prog.insert(vbx.RY(q[1], 0.4))
    with pytest.warns(UserWarning):
        probs = ProbsMeasure(None, prog, m, q)
    c, s = np.cos(0.2) ** 2, np.sin(0.2) ** 2
    np.testing.assert_allclose(probs, [c, 0, s, 0], atol=1e-12)
    assert len(prog.ops()) == 1


def test_cloud_counts_match_local_keys():
    cloud = vbx.Nimbrex()
    cloud.boot_engine("token", True)
    q = cloud.take_qubits(3)
    assert QuantumMeasure([2, 0], _x_on(q, [2]), cloud, q, 100) == [0, 100, 0, 0]
    assert cloud.take_cbits(1)[0].addr == 0


@pytest.mark.parametrize("data,all_len,expected", [
    ({"01": 5, "1": 7, "111": 2}, 2, [0, 5, 0, 0]),
    ({"0": 3}, 0, [3]),
    ({}, 0, [0]),
    ({"": 9}, 0, [9]),
    ({"10": 1.5}, 2, [0, 0, 1.5, 0]),
])
def test_parse_dict_fun(data, all_len, expected):
    assert _parse_dict_fun(data, all_len) == expected


def test_parse_vbx_fun():
    assert _parse_vbx_fun(list("abcdefgh"), 3) == list("aecgbfdh")
    assert _parse_vbx_fun(_parse_vbx_fun(list("abcd"), 2), 2) == list("abcd")
    with pytest.raises(IndexError):
        _parse_vbx_fun([1, 2, 3], 2)
