"""help() on the SDK's main names says what each takes and returns, not only a signature."""
import pydoc
import re

import numpy as np
import pytest

import pylattira as lt


def _help(obj):
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


# what a user of several threads, Ctrl-C or signal handlers must know, in the help of every machine
THREADS = ["threads take turns, in the order they asked", "interruptible by Ctrl-C while it waits",
           "leaves the machine as it was before that call", "signal handler", "RuntimeError at once",
           "holds nobody back", "again when the handler returns"]

# each entry: the object and words its help must hold (its arguments, its result, its main rule)
CASES = [
    (lt.CpuEngine, ["boot_engine", "take_qubits", "sample_counts", "run_once"] + THREADS),
    (lt.CpuEngine.run_once, ["prog", "Returns", "dict", "read_state"]),
    (lt.CpuEngine.read_state, ["run_once", "complex", "least significant", "RuntimeError"]),
    (lt.CpuEngine.sample_counts, ["cbits", "shots", "Returns", "rightmost", "reads 0"]),
    (lt.CpuEngine.observe_mean, ["hamiltonian", "PauliExpr", "qubits", "float"]),
    (lt.CpuEngine.probs_as_list, ["qubits", "limit", "least significant"]),
    (lt.LtProgram, ["insert", "Measure", "Reset", "sample_counts"]),
    (lt.LtProgram.insert, ["item", "returns"]),
    (lt.LtProgram.__lshift__, ["insert(item)", "this program itself", "LtProgram() << prog << measure_all(q, c)"]),
    (lt.LtCircuit.__lshift__, ["insert(item)", "this circuit itself", "LtCircuit() << c << X(q)"]),
    (lt.Measure, ["qubit", "cbit", "mid-circuit"]),
    (lt.Reset, ["qubit", "|0>"]),
    (lt.measure_all, ["qubits", "cbits", "LtProgram"]),
    (lt.sample_counts, ["cbits", "shots", "machine", "Returns"]),
    (lt.set_seed, ["None", "repeat", "ValueError"]),
    (lt.PauliExpr, ["PauliExpr(\"Z0 Z1\", c)", "dict", "identity", "observe_mean"]),
    (lt.PauliExpr.toTermList, ["keep_zero", "mapping", "coefficient"]),
    (lt.var, ["value", "set_value", "once when it starts"]),
    (lt.QGate, ["control", "dagger"]),
    (lt.QGate.control, ["qubits", "ValueError"]),
    (lt.RY, ["angle", "var", "QGate"]),
    (lt.LtCircuit.dagger, ["inverse"]),
    (lt, ["Bit order", "CpuEngine", "LtProgram"]),
    (lt.EngineKind, ["open_engine", "CpuEngine", "NoiseEngine"]),
    (lt.NoiseKind, ["Kraus", "BIT_PHASE_FLIP", "a I, b Y", "p/3", "AMPLITUDE_DAMPING", "[[0, b], [0, 0]]",
                    "PHASE_DAMPING", "[[0, 0], [0, b]]", "upper or lower case"]),
    (lt.NoiseEngine, ["12", "set_noise_model", "read_density_matrix", "mid-circuit Measure"] + THREADS),
    (lt.NoiseEngine.set_noise_model, ["dagger()", "control(p)", "CNOT", "controls alike",
                                      "qubits", "order", "upper or lower case", "lists the names"]),
    (lt.NoiseEngine.probs_as_list, ["noise included", "Measure and Reset may stand anywhere", "RuntimeError"]),
    (lt.NoiseEngine.observe_mean, ["noise included", "averaged over the outcomes"]),
    (lt.NoiseEngine.run_once, ["read_density_matrix", "exact channel", "Returns"]),
    (lt.NoiseEngine.read_density_matrix, ["run_once", "least significant", "RuntimeError"]),
]


@pytest.mark.parametrize("obj, words", CASES, ids=[getattr(o, "__qualname__", getattr(o, "__name__", "?"))
                                                    for o, _ in CASES])
def test_help_explains_arguments_and_results(obj, words):
    text = _help(obj)
    missing = [w for w in words if w not in text]
    assert not missing, "help(%r) lacks %s" % (obj, missing)


def test_every_public_name_has_a_docstring_beyond_its_signature():
    bare = []
    for name in lt.pyLattira.__dict__:
        obj = getattr(lt.pyLattira, name)
        if name.startswith("_") or not callable(obj):
            continue
        doc = obj.__doc__ or ""
        # pybind11 puts the signature on the first line; an undocumented function has nothing after it
        body = doc.split("\n", 1)[1].strip() if doc.startswith(name + "(") else doc.strip()
        if len(body) < 20:
            bare.append(name)
    assert not bare


# ---------------------------------------------------------------- machines name only their own methods

MACHINES = lt.Engine.__subclasses__()
# a name, with the qualifier before it ("m.run_once", "PauliExpr.toTermList") and whether a call follows
_NAME = re.compile(r"(?<![\w.])(?:(\w+)\.)?([A-Za-z_]\w*)(\()?")


def _methods(cls):
    return {n for n in dir(cls) if not n.startswith("_")}


@pytest.mark.parametrize("cls", MACHINES, ids=lambda c: c.__name__)
def test_machine_help_names_no_method_its_class_lacks(cls):
    # texts shared between machines once sent NoiseEngine users to CpuEngine's read_state
    siblings = set().union(*map(_methods, MACHINES)) - _methods(cls)
    wrong = []
    for name in [None] + sorted(_methods(cls)):
        text = (getattr(cls, name) if name else cls).__doc__ or ""
        for owner, word, call in _NAME.findall(text):
            if owner and hasattr(lt, owner):       # another class's method, named with its class
                continue
            named = (call and not hasattr(lt, word)) or word in siblings
            if named and not hasattr(cls, word):
                wrong.append("%s: %s" % (name or cls.__name__, word))
    assert not wrong, "help(%s) names methods it does not have: %s" % (cls.__name__, wrong)


# ---------------------------------------------------------------- the noise machine does what its help says

_I, _X, _Y, _Z = np.eye(2), np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.diag([1.0, -1.0])


def _documented_kraus(kind, p):
    a, b, t = np.sqrt(1 - p), np.sqrt(p), np.sqrt(p / 3)
    return {"BIT_FLIP": [a * _I, b * _X], "PHASE_FLIP": [a * _I, b * _Z], "BIT_PHASE_FLIP": [a * _I, b * _Y],
            "DEPOLARIZING": [a * _I, t * _X, t * _Y, t * _Z],
            "AMPLITUDE_DAMPING": [np.array([[1, 0], [0, a]]), np.array([[0, b], [0, 0]])],
            "PHASE_DAMPING": [np.array([[1, 0], [0, a]]), np.array([[0, 0], [0, b]])]}[kind]


@pytest.fixture
def noise_machine():
    m = lt.NoiseEngine()
    m.boot_engine()
    yield m
    m.release_engine()


@pytest.mark.parametrize("kind", list(lt.NoiseKind.__members__))
def test_noise_kind_help_gives_the_channel_the_machine_applies(kind, noise_machine):
    p, q = 0.3, noise_machine.take_qubit()
    noise_machine.set_noise_model(kind.lower(), ["U3"], p)
    gate = lt.U3(q, 1.1, 0.4, -0.7)                          # complex coherences tell Y from X and the dampings apart
    noise_machine.run_once(lt.LtProgram() << gate)
    psi = gate.matrix()[:, 0]
    pure = np.outer(psi, psi.conj())
    expected = sum(k @ pure @ k.conj().T for k in _documented_kraus(kind, p))
    assert np.allclose(noise_machine.read_density_matrix(), expected, atol=1e-12)
    if kind == "DEPOLARIZING":
        assert np.allclose(expected, (1 - 4 * p / 3) * pure + (2 * p / 3) * _I)


@pytest.mark.parametrize("kind", list(lt.NoiseKind.__members__.values()), ids=str)
def test_set_noise_model_takes_the_member_and_its_name_in_either_case(kind, noise_machine):
    for spelling in (kind, kind.name, kind.name.lower()):
        noise_machine.set_noise_model(spelling, ["X"], 0.25)
    assert [rule[0] for rule in noise_machine.noise_model()] == [kind.name.lower()] * 3


@pytest.mark.parametrize("name", ["phase-damping", "PHASEDAMPING", "depolarising", ""])
def test_an_unknown_noise_kind_names_the_accepted_ones(name, noise_machine):
    with pytest.raises(ValueError) as raised:
        noise_machine.set_noise_model(name, ["X"], 0.25)
    text = str(raised.value)
    assert repr(name) in text and all(kind.lower() in text for kind in lt.NoiseKind.__members__)
    assert noise_machine.noise_model() == []


# (gates of the rule, its qubits (indices) or None, the program's gate on q0 with q1 as control, qubits the noise hits)
FIRING = [
    (["X"], None, lambda q: lt.X(q[0]).dagger(), {0}),
    (["X"], None, lambda q: lt.X(q[0]).control(q[1]), {0, 1}),
    (["X"], None, lambda q: (lt.LtCircuit() << lt.X(q[0])).control([q[1]]), {0, 1}),
    (["X"], None, lambda q: lt.CNOT(q[1], q[0]), set()),
    (["CNOT"], None, lambda q: lt.X(q[0]).control(q[1]), set()),
    (["CNOT"], None, lambda q: lt.CNOT(q[1], q[0]), {0, 1}),
    (["CNOT"], [0], lambda q: lt.CNOT(q[1], q[0]), {0}),
    (["RXX"], None, lambda q: lt.RXX(q[0], q[1], 0.0), {0, 1}),
    (["RX"], None, lambda q: lt.TrainableGate_RX(q[0], 0.0), {0}),
]


@pytest.mark.parametrize("gates, only, gate, hit", FIRING)
def test_set_noise_model_help_says_which_gates_and_qubits_a_rule_hits(gates, only, gate, hit, noise_machine):
    q = noise_machine.take_qubits(2)
    prog = lt.LtProgram() << gate(q)

    def ones():                                                   # P(qubit reads 1), per qubit
        probs = noise_machine.probs_as_list(prog, q)
        return [probs[1] + probs[3], probs[2] + probs[3]]

    clean = ones()
    noise_machine.set_noise_model("bit_flip", gates, 0.25, None if only is None else [q[i] for i in only])
    flipped = {i for i, (a, b) in enumerate(zip(clean, ones())) if abs(a - b) > 1e-9}
    assert flipped == hit


def test_noise_rules_apply_in_the_order_added(noise_machine):
    q = noise_machine.take_qubit()
    prog = lt.LtProgram() << lt.X(q)
    noise_machine.set_noise_model("bit_flip", ["X"], 0.2)
    noise_machine.set_noise_model("amplitude_damping", ["X"], 0.5)
    assert noise_machine.probs_as_list(prog, [q])[1] == pytest.approx(0.8 * 0.5)     # flip, then decay
    noise_machine.clear_noise_model()
    noise_machine.set_noise_model("amplitude_damping", ["X"], 0.5)
    noise_machine.set_noise_model("bit_flip", ["X"], 0.2)
    assert noise_machine.probs_as_list(prog, [q])[1] == pytest.approx(0.5 * 0.8 + 0.5 * 0.2)
