"""Probability lists share float objects between reads only where nothing else holds them: a list or a float
kept by the caller never changes when later reads return other values."""
import pylattira as lt
from pytarvel.qnn.measure import ProbsMeasure


def _program(q, angle):
    prog = lt.LtProgram()
    prog << lt.RY(q[0], angle) << lt.CNOT(q[0], q[1])
    return prog


def test_kept_lists_and_floats_keep_their_values():
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(2)
    first = m.probs_as_list(_program(q, 0.3), q, -1)
    expected = list(first)
    held = m.probs_as_list(_program(q, 1.1), q, -1)[3]   # the list goes, one float of it stays
    held_value = float(repr(held))
    for angle in (0.7, 2.0, 2.9):
        later = ProbsMeasure([0, 1], _program(q, angle), m, q)
        assert later == m.probs_as_list(_program(q, angle), q, -1)
        assert first == expected
        assert held == held_value


def test_dropped_lists_give_correct_values_each_read():
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(2)
    reads = [tuple(m.probs_as_list(_program(q, a), q, -1)) for a in (0.0, 3.141592653589793, 0.0)]
    assert reads[0] == (1.0, 0.0, 0.0, 0.0)
    assert reads[1][3] > 0.999 and reads[2] == reads[0]
