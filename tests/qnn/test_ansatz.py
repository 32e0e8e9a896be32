"""Hardware-efficient ansatz: rules, checks, parameter count and gate layout."""
import numpy as np
import pytest

import pylattira as vbx
import pytarvel.qnn
from pytarvel.qnn.ansatz import HardwareEfficientAnsatz, _check_single_rot_gate_list
from pytarvel.tensor import QTensor


@pytest.fixture
def qubits():
    m = vbx.CpuEngine()
    m.boot_engine()
    return m.take_qubits(5)


@pytest.mark.parametrize("n,rules,expected", [
    (4, "all", [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
    (4, "linear", [(0, 1), (1, 2), (2, 3)]),
    (4, [(0, 1), (2, 3)], [(1, 0), (3, 2)]),
    (4, [], []),
    (1, "linear", []),
    (1, "all", []),
])
def test_entangle_rules(qubits, n, rules, expected):
    assert HardwareEfficientAnsatz(n, ["rx"], qubits, entangle_rules=rules)._entangle_rules == expected


@pytest.mark.parametrize("kwargs,error,message", [
    (dict(entangle_rules="All"), ValueError, "entangle_rules can only be 'all', 'linear', or a list of tuple "
                                              "of the qubits that the entanglement gate act on."),
    (dict(entangle_rules="LINEAR"), ValueError, "entangle_rules can only be 'all', 'linear', or a list of "
                                                 "tuple of the qubits that the entanglement gate act on."),
    (dict(entangle_rules=[[0, 1]]), TypeError, "Element of entangle_rules need a tuple, but get <class 'list'>"),
    (dict(entangle_rules=((0, 1),)), ValueError, "entangle_rules can only be 'all' or 'linear'"),
    (dict(entangle_rules=[(0, 1, 2)]), ValueError, "entanglement only act on two qubits, but get (0, 1, 2)"),
    (dict(depth=0), ValueError, "depth requires a positive int, but get 0"),
    (dict(depth=-1), ValueError, "depth requires a positive int, but get -1"),
    (dict(depth=1.0), ValueError, "depth requires a positive int, but get 1.0"),
    (dict(depth="1"), ValueError, "depth requires a positive int, but get 1"),
    (dict(entangle_gate="swap"), ValueError, "entangle gate supports cnot and cz gate, but get swap"),
    (dict(entangle_gate=None), ValueError, "entangle gate supports cnot and cz gate, but get None"),
    (dict(single_rot_gate_list=("rx",)), TypeError, "single rot gate list requires a list, but get <class 'tuple'>"),
    (dict(single_rot_gate_list=["rx", 1]), TypeError, "gate should be str"),
    (dict(single_rot_gate_list=["RXX"]), ValueError, "single rotation gate required, but get RXX"),
    # the rotation list is checked first, then depth, gate and rules
    (dict(single_rot_gate_list=["RXX"], depth=0, entangle_gate="x"), ValueError,
     "single rotation gate required, but get RXX"),
    (dict(depth=0, entangle_gate="x"), ValueError, "depth requires a positive int, but get 0"),
])
def test_constructor_errors(qubits, kwargs, error, message):
    args = dict(n_qubits=4, single_rot_gate_list=["rx"], qubits=qubits)
    args.update(kwargs)
    with pytest.raises(error) as info:
        HardwareEfficientAnsatz(**args)
    assert str(info.value) == message


@pytest.mark.parametrize("gate", ["Cnot", "cZ", "CNOT"])
def test_gate_names_in_any_case(qubits, gate):
    HardwareEfficientAnsatz(3, ["Rx", "rY"], qubits, entangle_gate=gate)


def test_parameter_count_and_positional_only(qubits):
    a = HardwareEfficientAnsatz(5, ["ry", "rz"], qubits, depth=3)
    assert a.get_para_num() == 40
    with pytest.raises(TypeError):
        a.get_para_num(1)
    with pytest.raises(TypeError):
        _check_single_rot_gate_list(single_rot_gate_list=["rx"])
    assert pytarvel.qnn.HardwareEfficientAnsatz is HardwareEfficientAnsatz


def test_layout_of_the_24_angle_example(qubits):
    a = HardwareEfficientAnsatz(4, ["rx", "RY", "rz"], qubits, entangle_gate="cnot", entangle_rules="linear")
    assert a.get_para_num() == 24
    w = np.arange(24, dtype=float) / 10
    ops = a.create_ansatz(QTensor(w)).ops()
    names = [(o.name, [t.addr for t in o.controls] + [t.addr for t in o.targets], o.params) for o in ops]
    expected = []
    for layer in range(2):
        for q in range(4):
            for g, name in enumerate(["RX", "RY", "RZ"]):
                expected.append((name, [qubits[q].addr], (w[layer * 12 + q * 3 + g],)))
        if layer == 0:
            expected += [("CNOT", [qubits[c].addr, qubits[c + 1].addr], ()) for c in range(3)]
    assert names == [(n, a_, tuple(p)) for n, a_, p in expected]


@pytest.mark.parametrize("rules, controls_and_targets", [
    ([(0, 1), (2, 3)], [(1, 0), (3, 2)]),                       # a given pair puts the control second
    ("linear", [(0, 1), (1, 2), (2, 3)]),                        # the named rules put the lower qubit first
    ("all", [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
], ids=["given pairs", "linear", "all"])
def test_which_qubit_of_a_pair_controls_the_cnot(qubits, rules, controls_and_targets):
    a = HardwareEfficientAnsatz(4, ["rz"], qubits, entangle_rules=rules)
    cnots = [o for o in a.create_ansatz(np.zeros(8)).ops() if o.name == "CNOT"]
    assert [(o.controls[0].addr, o.targets[0].addr) for o in cnots] == [(qubits[c].addr, qubits[t].addr)
                                                                        for c, t in controls_and_targets]


def test_ansatz_state_matches_numpy(qubits):
    m = vbx.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(2)
    a = HardwareEfficientAnsatz(2, ["ry"], q, entangle_gate="cz", depth=1)
    w = np.array([0.3, 1.1, -0.7, 0.4])
    prog = vbx.LtProgram()
    prog.insert(a.create_ansatz(w))

    def ry(t):
        return np.array([[np.cos(t / 2), -np.sin(t / 2)], [np.sin(t / 2), np.cos(t / 2)]])
    # index = b0 + 2 b1, so the matrix of qubit 1 stands left in the Kronecker product
    psi = np.kron(ry(w[1]), ry(w[0])) @ np.array([1.0, 0, 0, 0])
    psi = np.diag([1, 1, 1, -1]) @ psi
    psi = np.kron(ry(w[3]), ry(w[2])) @ psi
    np.testing.assert_allclose(m.probs_as_list(prog, q, -1), np.abs(psi) ** 2, atol=1e-12)


def test_weight_errors_and_empty_gate_list(qubits):
    a = HardwareEfficientAnsatz(4, ["rx", "RY", "rz"], qubits)
    with pytest.raises(ValueError, match="^parameter data in quantum circuits should not more than 1 dim$"):
        a.create_ansatz(np.zeros((1, 24)))
    with pytest.raises(AssertionError):
        a.create_ansatz(np.zeros(23))
    empty = HardwareEfficientAnsatz(4, [], qubits)
    assert empty.get_para_num() == 0
    assert [o.name for o in empty.create_ansatz(np.zeros(0)).ops()] == ["CNOT"] * 3
