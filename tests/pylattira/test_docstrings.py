"""help() on the SDK's main names says what each takes and returns, not only a signature."""
import pydoc

import pytest

import pylattira as lt


def _help(obj):
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


# each entry: the object and words its help must hold (its arguments, its result, its main rule)
CASES = [
    (lt.CpuEngine, ["boot_engine", "take_qubits", "sample_counts", "run_once"]),
    (lt.CpuEngine.run_once, ["prog", "Returns", "dict", "read_state"]),
    (lt.CpuEngine.read_state, ["run_once", "complex", "least significant", "RuntimeError"]),
    (lt.CpuEngine.sample_counts, ["cbits", "shots", "Returns", "rightmost", "reads 0"]),
    (lt.CpuEngine.observe_mean, ["hamiltonian", "PauliExpr", "qubits", "float"]),
    (lt.CpuEngine.probs_as_list, ["qubits", "limit", "least significant"]),
    (lt.LtProgram, ["insert", "Measure", "Reset", "sample_counts"]),
    (lt.LtProgram.insert, ["item", "returns"]),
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
