"""A short run of the README's main job: the loss falls and a reloaded model predicts the same."""
import importlib.util
import pathlib

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "hybrid_iris.py"


@pytest.fixture(scope="module")
def demo():
    loader_spec = importlib.util.spec_from_file_location("hybrid_iris", DEMO)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


def test_short_training_run_learns_and_reloads(demo, tmp_path):
    _, history, same, out_dir = demo.train(epochs=4, out_dir=str(tmp_path), quiet=True)
    assert history["loss"][-1] < history["loss"][0]
    assert same
    assert (tmp_path / "hybrid_iris.params").stat().st_size > 0
    png = demo.plot(history, out_dir)
    assert pathlib.Path(png).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
