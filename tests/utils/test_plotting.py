import os
import subprocess
import sys
import warnings

import pytest

from pytarvel.utils import _plotting

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _backend_after_request(env_updates):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    env.update(env_updates)
    code = ("from pytarvel.utils._plotting import use_interactive_backend\n"
            "import matplotlib\n"
            "try:\n    chosen = use_interactive_backend()\nexcept Exception:\n    chosen = 'error'\n"
            "import matplotlib.pyplot as plt\n"
            "print(chosen, matplotlib.get_backend())")
    done = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True, check=True)
    return done.stdout.split()


@pytest.mark.parametrize("env, chosen, backend", [
    ({}, "False", "agg"),                                  # headless: left alone, Agg fallback works
    ({"MPLBACKEND": "svg", "DISPLAY": ":0"}, "False", "svg"),  # the user's choice wins
    ({"MPLBACKEND": "pdf"}, "False", "pdf"),
])
def test_backend_left_alone_without_display_or_with_user_choice(env, chosen, backend):
    got_chosen, got_backend = _backend_after_request(env)
    assert got_chosen == chosen
    assert got_backend.lower() == backend


def test_display_selects_tkagg(monkeypatch):
    calls = []
    import matplotlib
    monkeypatch.setattr(matplotlib, "use", lambda name: calls.append(name))
    monkeypatch.delenv("MPLBACKEND", raising=False)
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.setenv("WAYLAND_DISPLAY", "wayland-0")
    assert _plotting.use_interactive_backend() is True
    assert calls == ["TkAgg"]


def test_save_figure_reports_failure_as_warning(tmp_path):
    from matplotlib.figure import Figure
    figure = Figure()
    figure.add_subplot().plot([0, 1], [1, 0])
    assert _plotting.save_figure(figure, tmp_path / "ok.png")
    assert (tmp_path / "ok.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    target = tmp_path / "missing-folder" / "plot.png"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert _plotting.save_figure(figure, target) is False
    assert any(str(target) in str(w.message) for w in caught)
