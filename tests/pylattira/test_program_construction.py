"""LtProgram construction: the plain call, subclasses and bad arguments behave as the bound constructor does."""
import gc
import weakref

import pytest

import pylattira as lt


class _Sub(lt.LtProgram):
    def __init__(self):
        super().__init__()
        self.tag = 1


class _Plain(lt.LtProgram):
    pass


class _NoBase(lt.LtProgram):
    def __init__(self):
        pass


@pytest.mark.parametrize("cls", [lt.LtProgram, _Sub, _Plain])
def test_programs_hold_gates_and_go_away(cls):
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(2)
    progs = [cls() for _ in range(3)]
    for p in progs:
        p << lt.H(q[0]) << lt.CNOT(q[0], q[1])
        assert m.probs_as_list(p, q, -1) == pytest.approx([0.5, 0.0, 0.0, 0.5])
    ref = weakref.ref(progs[0])
    del progs, p
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("make,message", [
    (lambda: lt.LtProgram(1), "incompatible constructor arguments"),
    (lambda: lt.LtProgram(item=1), "incompatible constructor arguments"),
    (_NoBase, "__init__() must be called when overriding __init__"),
])
def test_bad_construction(make, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        make()


def test_second_init_keeps_the_program():
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(1)
    p = lt.LtProgram()
    p << lt.X(q[0])
    p.__init__()
    assert len(p.ops()) == 1
