"""Drawing to PNG headless, and the text mode."""
import os
import subprocess
import sys
import textwrap

import pytest

import pylattira as lt

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_png_is_written_while_pyplot_uses_an_interactive_backend(tmp_path):
    target = tmp_path / "cir.png"
    script = textwrap.dedent(f"""
        import math, sys
        import matplotlib
        matplotlib.use("TkAgg")
        import pylattira as lt
        m = lt.CpuEngine(); m.boot_engine(); q = m.take_qubits(4); c = m.take_cbits(2)
        p = lt.LtProgram()
        p << lt.H(q[0]) << lt.CNOT(q[0], q[1]) << lt.RX(q[2], math.pi / 4) << lt.SWAP(q[1], q[2]).control(q[0])
        p << lt.amplitude_prep(q[2:], [1, 2, 3]) << lt.Reset(q[1]) << lt.Measure(q[0], c[0])
        for i in range(60):
            p << lt.RY(q[i % 4], 0.1 * i)
        assert lt.render_program(p, "pic", filename={str(target)!r}) is None
        assert matplotlib.get_backend().lower() == "tkagg"
    """)
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    env["PYTHONPATH"] = ROOT
    subprocess.run([sys.executable, "-c", script], env=env, check=True, timeout=120)
    data = target.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 5000


def test_text_mode_and_errors(tmp_path):
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(2)
    circ = lt.LtCircuit() << lt.H(q[0]) << lt.CNOT(q[0], q[1])
    out = tmp_path / "c.txt"
    text = lt.render_program(circ, "text", filename=out)
    assert text.splitlines()[0] == "LtCircuit: 2 qubits, 2 operations" and out.read_text().startswith(text)
    with pytest.raises(ValueError):
        lt.render_program(circ, "pic")
    with pytest.raises(ValueError):
        lt.render_program(circ, "svg", filename=tmp_path / "x")
    with pytest.raises(TypeError):
        lt.render_program("circuit", "text")
    with pytest.raises(FileNotFoundError):
        lt.render_program(circ, "pic", filename=tmp_path / "missing" / "x.png")
    from pylattira.Visualization import circuit_draw
    assert circuit_draw.render_program is lt.render_program and circuit_draw.__all__ == ["render_program"]


def test_import_does_not_load_matplotlib():
    code = "import sys, pylattira; assert 'matplotlib' not in sys.modules"
    subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=ROOT), check=True, timeout=60)


def test_star_import_binds_exactly_all():
    ns = {}
    exec("from pylattira import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(lt.__all__)
    forbidden = {"np", "numpy", "math", "os", "re", "error", "vbx", "ABC", "warnings", "pi", "Module", "expval"}
    assert not forbidden & set(lt.__all__)
    assert isinstance(lt.__version__, str)


@pytest.mark.slow  # resident-size check: meaningless under the sanitizer's quarantine
def test_many_machines_do_not_leak():
    def rss_kb():
        with open("/proc/self/status") as fh:
            return next(int(line.split()[1]) for line in fh if line.startswith("VmRSS"))
    def machines(count):
        for _ in range(count):
            m = lt.CpuEngine()
            m.boot_engine()
            m.take_qubits(4)
            m.take_cbits(1)
    # A first round settles whatever the worker's heap held from earlier tests; a leak grows in every round.
    machines(100000)
    before = rss_kb()
    machines(100000)
    assert rss_kb() - before < 1024
