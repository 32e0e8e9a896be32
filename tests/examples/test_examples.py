"""Every example runs to the end in quick mode, in a fresh folder, and writes its picture into demo-output/."""
import pytest

from _user_run import REPO, run_python, user_env

EXAMPLES = REPO / "examples"
PICTURES = {
    "hybrid_iris.py": ["hybrid_iris_curves.png"],
    "lstm_vs_torch.py": ["lstm_vs_torch.png"],
    "qaoa_maxcut.py": ["qaoa_maxcut.png"],
    "quantum_kernel_svm.py": ["quantum_kernel_svm.png"],
    "hhl_qsvm.py": ["hhl_qsvm.png"],
    "qconv_digits.py": ["qconv_digits.png"],
    "quantum_lstm.py": ["quantum_lstm.png"],
    "quantum_gan.py": ["quantum_gan.png"],
    "gan_metrics.py": ["gan_metrics.png"],
}


def test_every_example_is_listed():
    on_disk = {p.name for p in EXAMPLES.glob("*.py") if not p.name.startswith("_")}
    assert on_disk == set(PICTURES)


@pytest.mark.parametrize("script", sorted(PICTURES))
def test_example_runs_in_quick_mode(script, tmp_path):
    work, home = tmp_path / "work", tmp_path / "home"
    work.mkdir()
    home.mkdir()
    result = run_python(EXAMPLES / script, work, user_env(home, PYTARVEL_EXAMPLE_QUICK="1"))
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    for name in PICTURES[script]:
        assert (work / "demo-output" / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # everything the example writes stays in demo-output/: no ./tmp, nothing in the user's torch cache
    assert [p.name for p in work.iterdir()] == ["demo-output"]
    assert not (home / ".cache" / "torch").exists()
