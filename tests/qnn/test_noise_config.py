"""The default noise model of the helper module."""
import sys

import pylattira as vbx
from pytarvel.utils import utils
from pytarvel.utils.utils import default_noise_config


def test_default_noise_config_installs_one_bit_flip_rule():
    calls = []

    class Recorder:
        def set_noise_model(self, *args):
            calls.append(args)

    qubits = object()
    assert default_noise_config(Recorder(), qubits) is None
    assert calls == [(vbx.pyLattira.NoiseKind.BIT_FLIP, ["X", "Y", "Z", "RX", "RY", "RZ", "CNOT"], 0.01, qubits)]


def test_bit_flip_on_x_reads_one_minus_p():
    m = vbx.NoiseEngine()
    m.boot_engine()
    q = m.take_qubits(1)
    default_noise_config(m, q)
    prog = vbx.LtProgram()
    prog.insert(vbx.X(q[0]))
    p = m.probs_as_list(prog, q, -1)
    assert abs(p[1] - 0.99) < 1e-12


def test_no_outside_framework_imported():
    assert "cirq" not in sys.modules or utils.__dict__.get("cirq") is None
    assert "cirq" not in utils.__dict__
