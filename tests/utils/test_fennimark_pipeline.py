"""Generator, samplers, feature saver, score pipeline and multi-model runner of the GAN evaluation module."""
import contextlib
import errno
import functools
import gc
import json
import multiprocessing
import os
import pathlib
import re
import select
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time
import types

import numpy as np
import pytest
import torch
import torchvision
from PIL import Image

import pytarvel.utils.fennimark as fm
from pytarvel._core import tarvel
from pytarvel.tensor import QTensor
from pytarvel.utils.storage import save_parameters

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Data loader workers as many as the cores this process may use, up to the library's default of 4: torch warns
# of more.
LOADER_WORKERS = min(4, len(os.sched_getaffinity(0)))


# ---------------------------------------------------------------- generator

def _weight_shapes(module):
    return {k: tuple(v.shape) for k, v in module.state_dict().items()}


def test_generator_layers_keys_and_shapes():
    tarvel.manual_seed(3)
    g = fm.Generator()
    children = [name for name, _ in g.named_children()] if hasattr(g, "named_children") else list(g._modules)
    assert children == ["layer11", "layer12", "layer13", "layer21", "layer22", "layer23", "layer31", "layer32",
                        "layer33", "attn1", "layer41", "layer42", "layer43", "last1", "last2", "attn2"]
    prefixes = []
    for key in g.state_dict():
        head = key.split(".")[0]
        if head not in prefixes:
            prefixes.append(head)
    assert prefixes == ["layer11", "layer12", "layer21", "layer22", "layer31", "layer32", "attn1", "layer41",
                        "layer42", "last1", "attn2"]
    assert g.imsize == 64 and fm.Generator.__doc__ == "Generator."
    small = fm.Generator(image_size=32)
    assert "layer41" not in small._modules and small.attn2.chanel_in == 128 and small.attn2.hidden_dim == 32
    assert small.attn1.chanel_in == 64 and small.attn1.hidden_dim == 32
    with pytest.raises(ValueError, match="built for image size 32"):
        small(np.zeros((1, 100)))
    small.imsize = 64                   # the attribute is not what the layers were built for
    with pytest.raises(ValueError, match="built for image size 32"):
        small(np.zeros((1, 100)))
    relabelled = fm.Generator(64, 4, 4)
    relabelled.imsize = 32
    assert relabelled(np.zeros((1, 4)))[0].shape == [1, 3, 64, 64]
    assert _weight_shapes(fm.config().tarvel_G) == _weight_shapes(fm.Generator(image_size=64, z_dim=64))


def test_generator_outputs_and_input_forms_agree():
    tarvel.manual_seed(4)
    g = fm.Generator(64, 16, 8)
    g.eval()
    z = np.random.default_rng(0).normal(size=(2, 16))
    images, p1, p2 = g(QTensor(z))
    assert images.shape == [2, 3, 64, 64] and p1.shape == [2, 256, 256] and p2.shape == [2, 1024, 1024]
    assert np.all(np.abs(images.to_numpy()) <= 1)
    same = [g(z.reshape(2, 16, 1, 1))[0].to_numpy(), g(z)[0].to_numpy()]
    for other in same:
        np.testing.assert_array_equal(other, images.to_numpy())


def test_generator_parameter_file_round_trip(tmp_path):
    tarvel.manual_seed(5)
    a, b = fm.Generator(64, 8, 8), fm.Generator(64, 8, 8)
    save_parameters(a.state_dict(), str(tmp_path / "g.pkl"))
    b.load_state_dict(fm.load_parameters(str(tmp_path / "g.pkl")))
    for (ka, va), (kb, vb) in zip(a.state_dict().items(), b.state_dict().items()):
        assert ka == kb
        np.testing.assert_array_equal(np.asarray(va.to_numpy() if hasattr(va, "to_numpy") else va),
                                      np.asarray(vb.to_numpy() if hasattr(vb, "to_numpy") else vb))


# ---------------------------------------------------------------- fake-image sampler

class _Painter:
    """A generator stand-in: image k of the whole run is the constant (k / 10) - 0.9, in a tuple."""

    def __init__(self, per_call=None):
        self.calls = 0
        self.made = 0
        self.per_call = per_call

    def __call__(self, noise):
        self.calls += 1
        n = self.per_call or noise.shape[0]
        values = (self.made + np.arange(n)) / 10.0 - 0.9
        self.made += n
        images = np.broadcast_to(values[:, None, None, None], (n, 3, 4, 5)).copy()
        return QTensor(images), "attention", "maps"


def test_sample_fake_files_pixels_and_call_counts(tmp_path, capsys):
    painter = _Painter()
    out = str(tmp_path / "fake") + "/"
    os.makedirs(out + "0")
    Image.new("RGB", (2, 2)).save(out + "0/0000150.png")      # a file of an earlier, larger run stays
    fm.sampleFake(painter, 7, 10, 4, out)
    assert capsys.readouterr().out == "sampling fake images ...\n"
    assert painter.calls == 3
    names = sorted(os.listdir(out + "0"))
    assert names == [fm.giveName(i) + ".png" for i in range(10)] + ["0000150.png"]
    for k in range(10):
        pixel = np.asarray(Image.open(out + "0/" + fm.giveName(k) + ".png"))
        value = (k / 10.0 - 0.9) * 0.5 + 0.5
        assert pixel.shape == (4, 5, 3) and np.all(pixel == np.floor(value * 255 + 0.5))

    painter = _Painter()
    fm.sampleFake(painter, 7, 0, 4, str(tmp_path / "zero"))
    assert painter.calls == 1 and os.listdir(tmp_path / "zero0") == []
    with pytest.raises(ZeroDivisionError):
        fm.sampleFake(_Painter(), 7, 3, 0, str(tmp_path / "z"))
    short = _Painter(per_call=2)
    fm.sampleFake(short, 7, 10, 4, str(tmp_path / "short"))
    assert short.calls == 3 and len(os.listdir(tmp_path / "short0")) == 6


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_sample_fake_refuses_non_finite_images(tmp_path, bad):
    class Broken(_Painter):
        def __call__(self, noise):
            images = super().__call__(noise)[0].to_numpy()
            images[1, 0, 2, 3] = bad
            return QTensor(images)

    with pytest.raises(ValueError, match="non-finite values .* in image 1"):
        fm.sampleFake(Broken(), 7, 3, 4, str(tmp_path / "f"))
    assert os.listdir(tmp_path / "f0") == [fm.giveName(0) + ".png"]


def test_generator_fed_nan_noise_gives_nan_images_and_no_samples(tmp_path):
    tarvel.manual_seed(6)
    g = fm.Generator(64, 4, 4)
    assert np.isnan(g(np.full((2, 4), np.nan))[0].to_numpy()).all()
    with pytest.raises(ValueError, match="non-finite"):
        fm.sampleFake(lambda noise: g(QTensor(np.full(noise.shape, np.nan))), 4, 2, 2, str(tmp_path / "f"))


# ---------------------------------------------------------------- feature saver with injected networks

def _fake_models():
    def seeded(builder):
        def build(pretrained=False, **kwargs):
            assert pretrained is True
            torch.manual_seed(0)
            return builder(weights=None, **kwargs)
        return build
    return types.SimpleNamespace(resnet18=seeded(torchvision.models.resnet18),
                                 vgg13=seeded(torchvision.models.vgg13),
                                 inception_v3=seeded(lambda **kw: torchvision.models.inception_v3(
                                     init_weights=False, aux_logits=False, **kw)))


@pytest.fixture
def fake_models(monkeypatch):
    monkeypatch.setattr(fm, "models", _fake_models())


def _folder_of_images(path, count, size=(64, 64)):
    path.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(count)
    for i in range(count):
        Image.fromarray(rng.integers(0, 256, size=(size[1], size[0], 3), dtype=np.uint8)).save(path / f"{i:03d}.png")
    return path


def test_resnet_saver_features_and_files(tmp_path, fake_models, capsys):
    images = _folder_of_images(tmp_path / "imgs", 5)
    saver = fm.ConvNetFeatureSaver("resnet18", str(images), 0, 2, 64)
    assert (saver.imgsize, saver.batch_size, saver.workers) == (64, 2, 0) and not hasattr(saver, "vgg")
    assert len(saver.resnet_feature) == 8 and saver.resnet_feature[0] is saver.resnet.conv1
    pixl, conv, logit, smax = saver.save(str(tmp_path), save2disk=True)
    assert [tuple(t.shape) for t in (pixl, conv, logit, smax)] == [(5, 3, 64, 64), (5, 512), (5, 1000), (5, 1000)]
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "extracting features..." and len(out) == 4           # batches of 2, 2 and 1
    with torch.no_grad():
        want_conv = saver.resnet_feature(pixl).mean((2, 3))
        np.testing.assert_allclose(conv, want_conv, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(logit, saver.resnet.fc(want_conv), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(smax.sum(1), np.ones(5), rtol=1e-6)
    for name, value in zip(("pixl", "conv", "logit", "smax"), (pixl, conv, logit, smax)):
        assert torch.equal(torch.load(tmp_path / f"feature_{name}.pth"), value)
    # a 64x64 image reaches the network unpadded: the crop is skipped for images smaller than it
    first = np.asarray(Image.open(saver_path := os.path.join(str(images), sorted(os.listdir(images))[0])))
    index = [os.path.basename(p) for p in fm.ImageDataset(str(images)).imgpaths].index(os.path.basename(saver_path))
    np.testing.assert_allclose(pixl[index].permute(1, 2, 0).numpy(), first / 255.0 * 2 - 1, atol=1e-6)


def test_vgg_and_inception_savers(tmp_path, fake_models):
    images = _folder_of_images(tmp_path / "imgs", 2, size=(170, 200))
    vgg = fm.ConvNetFeatureSaver("vgg13", str(images), 0, 2, 64)
    pixl, conv, logit, smax = vgg.save(str(tmp_path))
    assert tuple(conv.shape) == (2, 512 * 2 * 2) and tuple(logit.shape) == (2, 1000)
    inception = fm.ConvNetFeatureSaver("inception", str(images), 0, 2, 299)
    assert len(inception.inception_feature) == 17
    pools = inception.inception_feature[3], inception.inception_feature[6]
    assert pools[0] is not pools[1] and all(isinstance(p, torch.nn.MaxPool2d) for p in pools)
    pixl, conv, logit, smax = inception.save(str(tmp_path))
    assert tuple(conv.shape) == (2, 2048) and tuple(smax.shape) == (2, 1000)


def _failing_save(saver, folder):
    """The error of ``saver.save(folder)``, kept as pytest.raises keeps one: the frame holds the error, whose
    traceback holds the frame (and the frames of the loader's iterator), so that only the collector frees them."""
    try:
        saver.save(folder)
    except Exception as error:
        caught = error
        return type(caught)
    return None


def test_a_save_failing_in_a_worker_ends_its_workers_and_leaves_the_collector_no_descriptor(tmp_path, fake_models,
                                                                                         monkeypatch):
    images = tmp_path / "imgs"
    images.mkdir()
    # a PNG's signature, then no image: the one batch fails in a worker, and the other workers get no index
    (images / "000.png").write_bytes(b"\x89PNG\r\n\x1a\n no image")
    saver = fm.ConvNetFeatureSaver("resnet18", str(images), LOADER_WORKERS, 4, 64)
    raised = []
    monkeypatch.setattr(threading, "excepthook", lambda hook: raised.append(hook.exc_value))
    before = set(multiprocessing.active_children())
    files = []
    gc.disable()
    try:
        assert issubclass(_failing_save(saver, str(tmp_path)), OSError)
        deadline = time.monotonic() + 60
        while set(multiprocessing.active_children()) - before and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not set(multiprocessing.active_children()) - before    # ended by save, not by the collector
        gc.collect()
        # a program's files, on the lowest free descriptors: the ones the collector may just have let go
        files = [open(images / "000.png", "rb") for _ in range(8)]
        for thread in threading.enumerate():
            if thread.name == "QueueFeederThread":
                thread.join(30)
        assert raised == []
        for file in files:
            os.fstat(file.fileno())
            assert file.read().endswith(b" no image")
    finally:
        gc.enable()
        for file in files:
            with contextlib.suppress(OSError):
                file.close()


@pytest.mark.parametrize("name, error", [
    ("Inception", NotImplementedError),
    ("", NotImplementedError),
    ("resnet", TypeError),              # torchvision's sub-module of that name: calling it fails
    ("vgg", TypeError),
    ("resnet_missing", AttributeError),
])
def test_model_names_give_the_lookup_or_call_error(tmp_path, name, error):
    # the real torchvision namespace; none of these gets as far as any weights
    with pytest.raises(error):
        fm.ConvNetFeatureSaver(name, str(tmp_path), 0, 2, 64)


def test_pretrained_weights_come_only_from_the_hub_cache(tmp_path, children):
    code = r"""
import os, socket, sys, torch, torchvision
def refuse(*a, **k):
    raise OSError("network use in a test")
socket.socket.connect = refuse
import pytarvel.utils.fennimark as fm
try:
    fm.ConvNetFeatureSaver("resnet18", ".", 0, 2, 64)
except FileNotFoundError as error:
    print("missing:", "resnet18-f37072fd.pth" in str(error), os.path.join(sys.argv[1], "hub", "checkpoints") in str(error))
folder = os.path.join(sys.argv[1], "hub", "checkpoints")
os.makedirs(folder)
torch.manual_seed(1)
reference = torchvision.models.resnet18(weights=None)
torch.save(reference.state_dict(), os.path.join(folder, "resnet18-f37072fd.pth"))
saver = fm.ConvNetFeatureSaver("resnet18", ".", 0, 2, 64)
print("loaded:", torch.equal(saver.resnet.conv1.weight, reference.conv1.weight), saver.resnet.training)
"""
    env = {**os.environ, "TORCH_HOME": str(tmp_path), "PYTHONPATH": ROOT}
    done = children.run([sys.executable, "-W", "ignore", "-c", code, str(tmp_path)], cwd=tmp_path, env=env,
                        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["missing: True True", "loaded: True False"]


# ---------------------------------------------------------------- score pipeline

KEYS = [f"{space}_{suffix}" for space in ("feature_pixl", "feature_conv", "feature_logit", "feature_smax")
        for suffix in ("wasserstein", "mmd", "knn.acc", "knn.acc_real", "knn.acc_fake", "knn.precision",
                       "knn.recall")] + ["inception_score", "mode_score", "fid"]


@pytest.mark.parametrize("workers", [0, LOADER_WORKERS], ids=["in-process", "worker-processes"])
def test_compute_score_raw_scores_exactly_the_written_samples(tmp_path, fake_models, capsys, workers):
    real = _folder_of_images(tmp_path / "real", 7, size=(180, 170))
    out_r, out_f = str(tmp_path / "r") + "/", str(tmp_path / "f") + "/"
    for stale_folder in (out_r + "0", out_f + "0"):                 # leftovers of a larger earlier run
        _folder_of_images(tmp_path / stale_folder, 9)
        for i in range(9):
            os.rename(os.path.join(stale_folder, f"{i:03d}.png"), os.path.join(stale_folder, fm.giveName(i + 10) + ".png"))
    torch.manual_seed(0)
    score, score_dict = fm.compute_score_raw("custom", 64, str(real), 6, 4, out_r, out_f, _Painter(), 3,
                                             "resnet18", workers)
    assert score.dtype == np.float64 and score.shape == (31,) and list(score_dict) == KEYS
    for i, key in enumerate(KEYS):
        assert score_dict[key] == score[i]
        assert type(score_dict[key]) is (float if "_knn." in key else np.float64)
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("compute score")]
    assert lines == [f"compute score in space: {i}" for i in range(4)]

    # the same kernels on the two written samples, read back independently, give the same vector
    saver = fm.ConvNetFeatureSaver("resnet18", out_r + "0/", 0, 4, 64)
    saver._selected_files = {fm.giveName(i) + ".png" for i in range(6)}
    feature_r = saver.save(out_r)
    saver.dataroot = out_f + "0/"
    feature_f = saver.save(out_f)
    assert feature_r[0].shape[0] == feature_f[0].shape[0] == 6
    assert float(feature_f[0].max()) == pytest.approx(-0.4, abs=2 / 255)   # painter images 0..5: values up to -0.4, in 8 bits
    for i in range(4):
        s = fm.compute_score(feature_r[i], feature_f[i], 1, 1, False)
        assert score[7 * i + 1] == pytest.approx(s.mmd, rel=1e-5, abs=1e-7)
        assert score[7 * i + 2] == pytest.approx(float(s.knn.acc))
    assert score[28] == pytest.approx(float(fm.inception_score(feature_f[3])), rel=1e-5)


def _folder_is_locked(folder):
    import fcntl
    with open(os.path.join(folder, fm._LOCK_NAME), "rb") as other:
        try:
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(other, fcntl.LOCK_UN)
        return False


def _users_fake_sampler(count, first=0):
    """A sampler of a user's own: writes ``count`` numbered PNGs from ``first`` on and records nothing."""
    def sampler(netG, nz, sampleSize, batchSize, saveFolder):
        folder = saveFolder + "0/"
        os.makedirs(folder, exist_ok=True)
        assert _folder_is_locked(folder)
        for k in range(first, first + count):
            Image.new("RGB", (64, 64), (k * 30, 0, 0)).save(folder + fm.giveName(k) + ".png")
    return sampler


@pytest.mark.parametrize("replaced, sampler, scored_fakes", [
    (None, None, 3),                                      # the module's own: its exact list
    ("sampleFake", _users_fake_sampler(6), 6),            # more than the previous call recorded
    ("sampleFake", _users_fake_sampler(2, first=4), 2),   # rewrites two of the six files left in the folder
    ("sampleFake", _users_fake_sampler(0), 0),            # writes nothing: nothing of the older files
])
def test_compute_score_raw_scores_what_a_replaced_sampler_wrote(tmp_path, fake_models, monkeypatch, replaced,
                                                                sampler, scored_fakes):
    real = _folder_of_images(tmp_path / "real", 4)
    out_r, out_f = str(tmp_path / "r") + "/", str(tmp_path / "f") + "/"
    _folder_of_images(tmp_path / "f" / "0", 6)            # an earlier run's six fakes
    for i in range(6):
        os.rename(tmp_path / "f" / "0" / f"{i:03d}.png", tmp_path / "f" / "0" / (fm.giveName(i) + ".png"))
    fm.compute_score_raw("custom", 64, str(real), 3, 4, out_r, out_f, _Painter(), 3, "resnet18", 0)
    counted = []
    save = fm.ConvNetFeatureSaver.save

    def counting_save(saver, folder, save2disk=False):
        assert _folder_is_locked(saver.dataroot)         # the lock lasts until the features are read
        if saver._selected_files is not None and not saver._selected_files:
            counted.append(0)
            raise RuntimeError("no image")
        result = save(saver, folder, save2disk)
        counted.append(result[0].shape[0])
        return result
    monkeypatch.setattr(fm.ConvNetFeatureSaver, "save", counting_save)
    if replaced:
        monkeypatch.setattr(fm, replaced, sampler)
    try:
        fm.compute_score_raw("custom", 64, str(real), 3, 4, out_r, out_f, _Painter(), 3, "resnet18", 0)
    except RuntimeError:
        assert scored_fakes == 0
    assert counted == [3, scored_fakes]


@pytest.mark.parametrize("folder_r, folder_f", [
    ("s/", "s/"),
    ("s/", "./s/"),
    ("s/x/../", "s/"),
    ("s", "s"),
])
def test_equal_sample_folders_are_refused_before_anything_is_written(tmp_path, monkeypatch, folder_r, folder_f):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as caught:
        fm.compute_score_raw("custom", 64, str(tmp_path), 3, 4, folder_r, folder_f, _Painter(), 3, "resnet18", 0)
    assert repr(folder_r) in str(caught.value) and repr(folder_f) in str(caught.value)
    assert os.listdir(tmp_path) == []


def test_a_second_run_waits_for_the_sample_folder(tmp_path, children):
    import threading
    folder = str(tmp_path / "f0") + "/"
    entered = threading.Event()

    def second_run():
        with fm._sample_folder_locks(folder):
            entered.set()
    with fm._sample_folder_locks(str(tmp_path / "r0/"), folder):
        waiting = threading.Thread(target=second_run)
        waiting.start()
        assert not entered.wait(0.5)
        child = children.fork()           # like a data loader's worker, it inherits the lock's descriptor
        if child == 0:
            import time
            try:
                time.sleep(3)
            finally:
                os._exit(0)
    assert entered.wait(2)                # free at once, not when the child ends (it is killed with the test)
    waiting.join()
    assert sorted(os.listdir(tmp_path)) == ["f0", "r0"] and os.listdir(folder) == [fm._LOCK_NAME]


_ONE_DIRECTORY_UNDER_TWO_MOUNTS = r"""
import fcntl, os, subprocess, sys
import pytarvel.utils.fennimark as fm
top = sys.argv[1]
real, fake = os.path.join(top, "r", "0"), os.path.join(top, "f", "0")
os.makedirs(real)
os.makedirs(fake)
if subprocess.run(["mount", "--bind", real, fake], capture_output=True).returncode != 0:
    sys.exit(77)
try:
    fm.compute_score_raw("custom", 64, top, 3, 4, os.path.join(top, "r") + "/", os.path.join(top, "f") + "/", None, 3,
                         "resnet18", 0)
except ValueError as refused:
    print("refused:", repr(os.path.join(top, "f") + "/") in str(refused))
print("written:", os.listdir(real))
with fm._sample_folder_locks(real + "/", fake + "/"):
    with open(os.path.join(fake, fm._LOCK_NAME), "rb") as other:
        try:
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
            print("free")
        except BlockingIOError:
            print("locked")
"""


def test_one_directory_under_two_mounts_is_refused_and_locked_once(tmp_path, children):
    # a private mount namespace: the bind mount ends with the child, whatever happens to it
    command = ["unshare", "--mount", "--propagation", "private",
               sys.executable, "-W", "ignore", "-c", _ONE_DIRECTORY_UNDER_TWO_MOUNTS, str(tmp_path)]
    try:
        done = children.run(command, cwd=tmp_path, env={**os.environ, "PYTHONPATH": ROOT}, capture_output=True,
                            text=True, timeout=120)
    except FileNotFoundError:
        pytest.skip("no unshare here")
    if done.returncode == 77 or "unshare failed" in done.stderr:
        pytest.skip("bind mounts need root and a mount namespace: " + done.stderr.strip())
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["refused: True", "written: []", "locked"]


_HARD_LINKED_LOCK_FILES = r"""
import fcntl, os, sys
import pytarvel.utils.fennimark as fm
top = sys.argv[1]
real, fake = os.path.join(top, "r", "0"), os.path.join(top, "f", "0")
os.makedirs(real)
os.makedirs(fake)
open(os.path.join(real, fm._LOCK_NAME), "wb").close()
os.link(os.path.join(real, fm._LOCK_NAME), os.path.join(fake, fm._LOCK_NAME))
for folders in ((real, fake), (fake, real)):
    with fm._sample_folder_locks(*folders):
        with open(os.path.join(real, fm._LOCK_NAME), "rb") as other:
            try:
                fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
                print("free")
            except BlockingIOError:
                print("locked")
with open(os.path.join(fake, fm._LOCK_NAME), "rb") as other:
    fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("released")
"""


def test_hard_linked_lock_files_are_locked_once(tmp_path, children):
    done = children.run([sys.executable, "-W", "error", "-c", _HARD_LINKED_LOCK_FILES, str(tmp_path)], cwd=tmp_path,
                        env={**os.environ, "PYTHONPATH": ROOT}, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["locked", "locked", "released"]


def _locked_in_a_child(children, folder, uid=None):
    """In a forked child (of ``children``), of ``uid`` when given: lock ``folder`` and report "locked" (holding the
    lock until told to go on), or the name of the exception. Returns the child's id and the pipe ends to read the
    report and release the child."""
    report_r, report_w = os.pipe()
    release_r, release_w = os.pipe()
    child = children.fork()
    if child == 0:
        code = 0
        try:
            os.close(report_r)
            if uid is not None:
                os.setgid(uid)
                os.setuid(uid)
                if not os.access(folder, os.X_OK):
                    os.write(report_w, b"unreachable")
                    os.read(release_r, 1)
                    return None
            try:
                with fm._sample_folder_locks(folder):
                    os.write(report_w, b"locked")
                    os.read(release_r, 1)
            except Exception as error:
                os.write(report_w, type(error).__name__.encode())
        except BaseException:
            code = 1
        finally:
            os._exit(code)
    os.close(report_w)
    os.close(release_r)
    return child, report_r, release_w


@pytest.mark.parametrize("folder_mode, left_lock, outcome", [
    (0o777, True, "locked"),             # writable folder, lock file of another user: locked read-only
    (0o755, False, "PermissionError"),   # no lock file and no right to make one: the refusal of creating it
], ids=["lock-file-of-another-user", "no-right-to-make-one"])
def test_a_lock_file_left_by_another_user(children, folder_mode, left_lock, outcome):
    with _folder_for_another_user(folder_mode) as (top, folder):
        lock = os.path.join(folder, fm._LOCK_NAME)
        if left_lock:
            with open(lock, "w"):
                pass
            os.chmod(lock, 0o644)
        child, report, release = _locked_in_a_child(children, folder + "/", 65534)
        try:
            said = os.read(report, 100).decode()
            if said == "unreachable":
                pytest.skip("the temporary folder is out of reach of other users")
            assert said == outcome
            if outcome == "locked":
                assert _folder_is_locked(folder)     # a read-only descriptor holds a real lock
        finally:
            os.write(release, b"x")
            os.close(release)
            os.close(report)
            _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert sorted(os.listdir(folder)) == ([fm._LOCK_NAME] if left_lock else [])
        if left_lock:
            assert not _folder_is_locked(folder)
            assert os.stat(lock).st_uid == 0 and os.stat(lock).st_mode & 0o777 == 0o644


@contextlib.contextmanager
def _folder_for_another_user(mode):
    """(a temporary folder that other users may enter, its sub-folder f0 of ``mode``); the test is skipped unless it
    runs as root, which acting as a second user needs."""
    if os.geteuid() != 0:
        pytest.skip("acting as a second user needs root")
    import tempfile
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        folder = os.path.join(top, "f0")
        os.mkdir(folder)
        os.chmod(folder, mode)
        yield top, folder


def _lock_in_a_child(folder, uid=None, seconds=20):
    """Take the lock of ``folder`` in a forked child (of ``uid`` when given) that gives up after ``seconds``:
    what the child saw, as (exception type name, errno, filename, message), or ("locked",) or ("blocked",).
    A child that hangs anyway is killed, so a lock file that blocks the open fails the test instead of hanging."""
    import select
    import signal
    report_r, report_w = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(report_r)
            if uid is not None:
                os.setgid(uid)
                os.setuid(uid)

            def give_up(*_):
                os.write(report_w, b"blocked")
                os._exit(0)
            signal.signal(signal.SIGALRM, give_up)
            signal.alarm(seconds)
            try:
                with fm._sample_folder_locks(folder):
                    said = "locked"
            except Exception as error:
                said = "\0".join([type(error).__name__, str(getattr(error, "errno", None)),
                                  str(getattr(error, "filename", None)), str(error)])
            signal.alarm(0)
            os.write(report_w, said.encode())
        finally:
            os._exit(0)
    os.close(report_w)
    ready = []
    try:
        ready, _, _ = select.select([report_r], [], [], seconds + 30)
        said = os.read(report_r, 10000).decode() if ready else "blocked"
    finally:
        os.close(report_r)
        if not ready:
            os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    return tuple(said.split("\0"))


def _tree(top):
    """Everything under ``top``, as it would show any change: names, kinds, modes, owners, sizes, times, bytes."""
    import stat as st_
    seen = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            s = os.lstat(path)
            content = open(path, "rb").read() if st_.S_ISREG(s.st_mode) else None
            seen[os.path.relpath(path, top)] = (s.st_mode, s.st_uid, s.st_size, s.st_mtime_ns, s.st_ctime_ns, content)
    return seen


def _dangling_link(lock, outside):
    os.symlink(os.path.join(outside, "made-by-the-lock"), lock)


def _link_to_a_file_outside(lock, outside):
    target = os.path.join(outside, "precious")
    with open(target, "wb") as f:
        f.write(b"someone else's file")
    os.chmod(target, 0o600)
    os.symlink(target, lock)


def _fifo(lock, outside):
    os.mkfifo(lock, 0o666)


def _fifo_of_another_user(lock, outside):
    os.mkfifo(lock, 0o644)               # not writable by the run: the read-only fallback opens it


def _directory(lock, outside):
    os.mkdir(lock)
    with open(os.path.join(lock, "inside"), "wb") as f:
        f.write(b"x")


@pytest.mark.parametrize("make, kind, errno_, other_user", [
    (_dangling_link, "symbolic link", 40, False),
    (_link_to_a_file_outside, "symbolic link", 40, False),
    (_fifo, "named pipe", 22, False),
    (_fifo_of_another_user, "named pipe", 22, True),
    (_directory, "directory", 21, False),
], ids=["dangling-link", "link-to-a-file-outside", "fifo", "fifo-of-another-user", "directory"])
def test_a_lock_name_that_is_no_regular_file_is_refused_and_nothing_outside_changes(make, kind, errno_, other_user):
    if other_user and os.geteuid() != 0:
        pytest.skip("acting as a second user needs root")
    import errno
    import tempfile
    assert errno_ == {"symbolic link": errno.ELOOP, "named pipe": errno.EINVAL, "directory": errno.EISDIR}[kind]
    with tempfile.TemporaryDirectory() as top:
        top = os.path.realpath(top)
        os.chmod(top, 0o755)
        folder, outside = os.path.join(top, "f0"), os.path.join(top, "outside")
        os.mkdir(folder)
        os.mkdir(outside)
        os.chmod(folder, 0o777)
        lock = os.path.join(folder, fm._LOCK_NAME)
        make(lock, outside)
        before, lock_before = _tree(outside), os.lstat(lock)
        said = _lock_in_a_child(folder + "/", 65534 if other_user else None)
        assert said != ("blocked",), "opening the lock file blocked"
        assert said != ("locked",), "the lock file was used"
        name, code, filename, message = said
        assert name == ("IsADirectoryError" if kind == "directory" else "OSError")
        assert int(code) == errno_ and filename == lock
        assert repr(lock) in message and "lock file is a %s, not a regular file" % kind in message
        assert _tree(outside) == before
        assert sorted(os.listdir(top)) == ["f0", "outside"] and os.listdir(folder) == [fm._LOCK_NAME]
        after = os.lstat(lock)
        assert (after.st_mode, after.st_ino, after.st_mtime_ns) == (lock_before.st_mode, lock_before.st_ino,
                                                                     lock_before.st_mtime_ns)


def test_a_refused_lock_file_stops_the_scores_before_any_sample_is_written(tmp_path):
    os.makedirs(tmp_path / "f" / "0")
    os.symlink(tmp_path / "elsewhere", tmp_path / "f" / "0" / fm._LOCK_NAME)
    with pytest.raises(OSError) as caught:
        fm.compute_score_raw("custom", 64, str(tmp_path), 3, 4, str(tmp_path / "r") + "/", str(tmp_path / "f") + "/",
                             _Painter(), 3, "resnet18", 0)
    assert caught.value.filename == os.path.join(os.path.realpath(tmp_path / "f" / "0"), fm._LOCK_NAME)
    assert not os.path.lexists(tmp_path / "elsewhere")
    assert os.listdir(tmp_path / "r" / "0") in ([], [fm._LOCK_NAME])
    assert os.listdir(tmp_path / "f" / "0") == [fm._LOCK_NAME]


def test_a_forked_child_leaving_the_block_keeps_the_parents_lock(tmp_path, children):
    folder = str(tmp_path / "f0") + "/"
    parent = os.getpid()

    def leave_in_child():
        with fm._sample_folder_locks(folder):
            child = children.fork()
            if child == 0:
                return None                  # the child unwinds through the block, as user code may
            _, status = os.waitpid(child, 0)
            return os.waitstatus_to_exitcode(status), _folder_is_locked(folder)
    try:
        outcome = leave_in_child()
    finally:
        if os.getpid() != parent:
            os._exit(0)
    assert outcome == (0, True)
    assert not _folder_is_locked(folder)


def _removed(lock):
    os.remove(lock)


def _replaced(lock):
    with open(lock + ".new", "wb"):
        pass
    os.replace(lock + ".new", lock)


def _run_in_a_thread(folder):
    """A second run in this process (its own open files, so its own locks): the event it sets once in ``folder``'s
    locks, and its thread."""
    import threading
    entered = threading.Event()

    def run():
        with fm._sample_folder_locks(folder):
            entered.set()
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return entered, thread


def _release(child, report, release):
    os.write(release, b"x")
    os.close(release)
    os.close(report)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0


@pytest.mark.parametrize("change", [_removed, _replaced], ids=["removed", "replaced"])
def test_a_run_after_the_held_lock_file_was_removed_or_replaced_waits(tmp_path, children, change):
    folder = str(tmp_path / "f0") + "/"
    held = _locked_in_a_child(children, folder)
    try:
        assert os.read(held[1], 100) == b"locked"
        change(folder + fm._LOCK_NAME)                 # a clean-up or a sync, while the first run writes
        entered, second = _run_in_a_thread(folder)
        assert not entered.wait(0.5), "the second run entered while the first held the folder"
    finally:
        _release(*held)
    assert entered.wait(10)
    second.join()


def _open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def _wait_until_open(path, seconds=30):
    """Until a descriptor of this process is open on ``path``."""
    import time
    path, deadline = os.path.realpath(path), time.monotonic() + seconds
    while time.monotonic() < deadline:
        for fd in _open_descriptors():
            try:
                if os.readlink(f"/proc/self/fd/{fd}") == path:
                    return
            except OSError:
                pass                                   # closed meanwhile
        time.sleep(0.01)
    raise AssertionError(f"{path} was not opened")


@pytest.mark.parametrize("change", [_removed, _replaced], ids=["removed", "replaced"])
def test_a_run_that_waited_on_a_lock_file_since_removed_or_replaced_locks_the_new_one(tmp_path, children, change):
    import fcntl
    folder = str(tmp_path / "f0") + "/"
    before = _open_descriptors()
    held = _locked_in_a_child(children, folder)
    try:
        assert os.read(held[1], 100) == b"locked"
        entered, second = _run_in_a_thread(folder)
        _wait_until_open(folder + fm._LOCK_NAME)
        assert not entered.wait(0.2)
        change(folder + fm._LOCK_NAME)
        # a run that locks the new file alone (one that cannot lock the folder itself) enters meanwhile
        other = os.open(folder + fm._LOCK_NAME, os.O_RDWR | os.O_CREAT)
        fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        _release(*held)
    try:
        assert not entered.wait(0.5), "the waiting run entered on the lock file that is gone"
    finally:
        os.close(other)
    assert entered.wait(10)
    second.join()
    assert _open_descriptors() == before


@pytest.mark.parametrize("stale", [0, 1], ids=["first-in-order", "second-in-order"])
@pytest.mark.parametrize("change", [_removed, _replaced], ids=["removed", "replaced"])
def test_a_stale_lock_lets_every_lock_go_and_all_are_taken_again_in_order(tmp_path, monkeypatch, change, stale):
    import fcntl
    import stat
    import types
    real_flock, taken, changed = fcntl.flock, [], []

    def flock(descriptor, operation):
        status = os.fstat(descriptor)
        files_locked = sum(1 for op, _, regular in taken if op == "lock" and regular)
        locking = operation & ~fcntl.LOCK_NB == fcntl.LOCK_EX
        if locking and stat.S_ISREG(status.st_mode) and files_locked == stale and not changed:
            # this lock file changes while its run waits for it
            changed.append(os.readlink(f"/proc/self/fd/{descriptor}"))
            change(changed[0])
        real_flock(descriptor, operation)
        taken.append(("lock" if locking else "unlock", (status.st_dev, status.st_ino), stat.S_ISREG(status.st_mode)))
    monkeypatch.setattr(fm, "fcntl", types.SimpleNamespace(flock=flock, LOCK_EX=fcntl.LOCK_EX, LOCK_NB=fcntl.LOCK_NB,
                                                           LOCK_UN=fcntl.LOCK_UN))
    folders = [str(tmp_path / "r0") + "/", str(tmp_path / "f0") + "/"]
    before = _open_descriptors()
    with fm._sample_folder_locks(*folders):
        assert all(_folder_is_locked(folder) for folder in folders)
        inside = _open_descriptors()
    assert not any(_folder_is_locked(folder) for folder in folders)
    assert _open_descriptors() == before and len(inside) == len(before) + 4     # two folders, two lock files
    assert len(changed) == 1
    # the first try locks in order up to the stale lock, then lets every lock go before the second try starts
    ops = [op for op, _, _ in taken]
    tried = ops.index("unlock")
    assert ops == ["lock"] * tried + ["unlock"] * tried + ["lock"] * 4 + ["unlock"] * 4
    for attempt in (taken[:tried], taken[2 * tried:2 * tried + 4]):
        identities = [identity for _, identity, _ in attempt]
        assert identities == sorted(identities)


def _moved_away_and_made_again(folder):
    os.rename(folder, folder.rstrip("/") + ".moved")
    os.mkdir(folder)                                   # another run's, which locks it at once


def _emptied_and_removed(folder):
    shutil.rmtree(folder)


@pytest.mark.parametrize("step, side, change, code, steps", [
    # seen before the next sampler writes
    ("sampleTrue", "r", _moved_away_and_made_again, errno.ESTALE, ["sampleTrue"]),
    # seen before the samples are read for the scores
    ("sampleFake", "f", _moved_away_and_made_again, errno.ESTALE, ["sampleTrue", "sampleFake"]),
    ("sampleFake", "r", _emptied_and_removed, errno.ENOENT, ["sampleTrue", "sampleFake"]),
    # seen before the scores are computed from what was read
    ("save", "r", _moved_away_and_made_again, errno.ESTALE, ["sampleTrue", "sampleFake", "save", "save"]),
], ids=["before-a-sampler", "before-reading", "removed-before-reading", "before-scoring"])
def test_a_sample_folder_moved_away_while_held_stops_the_run_and_lets_its_locks_go(tmp_path, fake_models, monkeypatch,
                                                                                   step, side, change, code, steps):
    real = _folder_of_images(tmp_path / "real", 3)
    out_r, out_f = str(tmp_path / "r") + "/", str(tmp_path / "f") + "/"
    folder = (out_r if side == "r" else out_f) + "0/"
    taken = []

    def changing(name, original):
        def run_then_change(*args, **kwargs):
            taken.append(name)
            result = original(*args, **kwargs)
            if name == step and taken.count(name) == 1:
                change(folder)
            return result
        return run_then_change
    for name in ("sampleTrue", "sampleFake"):
        monkeypatch.setattr(fm, name, changing(name, getattr(fm, name)))
    monkeypatch.setattr(fm.ConvNetFeatureSaver, "save", changing("save", fm.ConvNetFeatureSaver.save))
    with pytest.raises(OSError) as caught:
        fm.compute_score_raw("custom", 64, str(real), 3, 4, out_r, out_f, _Painter(), 3, "resnet18", 0)
    assert (caught.value.errno, caught.value.filename) == (code, folder)
    assert "moved away or removed while this run held its lock" in str(caught.value)
    assert taken == steps
    # every lock was let go and closed: the folders' lock files are free, and nothing under tmp_path is open
    for left in (out_r + "0", out_f + "0", folder.rstrip("/") + ".moved"):
        if os.path.exists(os.path.join(left, fm._LOCK_NAME)):
            assert not _folder_is_locked(left)
    assert not [fd for fd in _open_descriptors() if _names_under(fd, str(tmp_path))]


def _names_under(fd, top):
    try:
        return os.readlink(f"/proc/self/fd/{fd}").startswith(os.path.realpath(top) + "/")
    except OSError:
        return False                                   # closed meanwhile

def _pixels_of(value):
    """The 8-bit value a sample file holds for a painter value in [-1, 1]."""
    return np.floor((value * 0.5 + 0.5) * 255 + 0.5)


def _files_of(folder):
    """Name -> (bytes, inode, mtime) of every file in ``folder``: what another run must find unchanged."""
    return {entry.name: (_bytes_of(entry.path), entry.inode(), entry.stat().st_mtime_ns)
            for entry in os.scandir(folder)}


def _bytes_of(path):
    with open(path, "rb") as file:
        return file.read()


def _marker_files(folder):
    """Files that another run's sample set might hold, in a folder no lock protects."""
    for k in range(20):
        Image.new("RGB", (64, 64), (255, k, 0)).save(folder + fm.giveName(k) + ".png")


def _second_run(folder):
    """Another run in a thread of this process: it locks the folder and writes its 20 samples, and holds the folder
    until the test ends. The event that ends it is returned."""
    import threading
    written, done = threading.Event(), threading.Event()

    def run():
        with fm._sample_folder_locks(folder):
            fm.sampleFake(lambda noise: QTensor(np.full((noise.shape[0], 3, 8, 8), 0.75)), 3, 20, 4, folder[:-2])
            written.set()
            done.wait(60)
    threading.Thread(target=run, daemon=True).start()
    assert written.wait(60)
    return done


def _removed_meanwhile(folder):
    shutil.rmtree(folder)


@pytest.mark.parametrize("at_call", [1, 2], ids=["before-the-first-batch", "between-two-batches"])
@pytest.mark.parametrize("holder", [_marker_files, _second_run, None], ids=["marker-files", "second-run", "removed"])
def test_a_fake_folder_moved_during_the_sampler_gets_every_image_and_its_new_one_none(tmp_path, fake_models, at_call,
                                                                                      holder):
    real = _folder_of_images(tmp_path / "real", 3)
    out_r, out_f = str(tmp_path / "r") + "/", str(tmp_path / "f") + "/"
    folder, moved = out_f + "0/", out_f + "0.moved/"
    found, ends = {}, []

    class Moving(_Painter):
        def __call__(self, noise):
            if self.calls + 1 == at_call:
                if holder is None:
                    _removed_meanwhile(folder)
                else:
                    os.rename(folder, moved)
                    os.mkdir(folder)
                    ends.append(holder(folder))
                    found.update(_files_of(folder))
            return super().__call__(noise)
    try:
        with pytest.raises(OSError) as caught:
            fm.compute_score_raw("custom", 64, str(real), 8, 4, out_r, out_f, Moving(), 3, "resnet18", 0)
        assert caught.value.filename == folder and "moved away or removed" in str(caught.value)
        if holder is None:
            assert caught.value.errno == errno.ENOENT and not os.path.lexists(folder)     # nothing made at the path
            return
        assert caught.value.errno == errno.ESTALE
        assert _files_of(folder) == found                  # nothing of the run in the new folder, nothing changed
        names = [fm.giveName(k) + ".png" for k in range(8)]
        assert sorted(os.listdir(moved)) == [fm._LOCK_NAME] + names
        for k, name in enumerate(names):                  # all eight in the folder locked, in order
            assert np.all(np.asarray(Image.open(moved + name)) == _pixels_of(k / 10.0 - 0.9))
    finally:
        for end in ends:
            if end is not None:
                end.set()


@pytest.mark.parametrize("workers", [0, LOADER_WORKERS], ids=["in-process", "worker-processes"])
def test_fakes_are_read_from_the_folder_locked_after_it_moved(tmp_path, fake_models, monkeypatch, workers):
    real = _folder_of_images(tmp_path / "real", 3)
    out_r, out_f = str(tmp_path / "r") + "/", str(tmp_path / "f") + "/"
    folder = out_f + "0/"
    read = []
    save = fm.ConvNetFeatureSaver.save

    def moving_after_the_reals(saver, where, save2disk=False):
        result = save(saver, where, save2disk)
        if where == out_r:           # after the check before reading: another run's images take the fakes' path
            os.rename(folder, out_f + "0.moved")
            os.mkdir(folder)
            for k in range(3):
                Image.new("RGB", (4, 5), (255, 255, 255)).save(folder + fm.giveName(k) + ".png")
        else:
            read.append(result[0])
        return result
    monkeypatch.setattr(fm.ConvNetFeatureSaver, "save", moving_after_the_reals)
    with pytest.raises(OSError) as caught:
        fm.compute_score_raw("custom", 64, str(real), 3, 4, out_r, out_f, _Painter(), 3, "resnet18", workers)
    assert (caught.value.errno, caught.value.filename) == (errno.ESTALE, folder)
    if workers:
        assert read == []            # a worker refuses the folder at the path: it is not the one locked
    else:                            # the run's own fakes, values -0.9 to -0.7, never the white images
        assert read[0].shape[0] == 3 and float(read[0].max()) == pytest.approx(-0.7, abs=2 / 255)


@pytest.mark.parametrize("held", [False, True], ids=["no-lock", "locked"])
def test_samples_are_the_files_save_image_writes_and_nothing_else_stays(tmp_path, held):
    out = str(tmp_path / "f") + "/"
    with fm._sample_folder_locks(out + "0/") if held else contextlib.nullcontext():
        fm.sampleFake(_Painter(), 7, 6, 4, out)
    names = [fm.giveName(k) + ".png" for k in range(6)]
    assert sorted(os.listdir(out + "0")) == ([fm._LOCK_NAME] if held else []) + names
    for k, name in enumerate(names):
        by_path = str(tmp_path / name)
        torchvision.utils.save_image(torch.full((3, 4, 5), k / 10.0 - 0.9, dtype=torch.float64).mul(0.5).add(0.5),
                                     by_path)
        assert _bytes_of(out + "0/" + name) == _bytes_of(by_path)


@pytest.mark.parametrize("taken_by", ["symbolic-link", "hard-link", "read-only-file", "directory"])
def test_a_sample_replaces_what_has_its_name_and_never_writes_through_it(tmp_path, taken_by):
    out = str(tmp_path / "f") + "/"
    os.makedirs(out + "0")
    name = out + "0/" + fm.giveName(0) + ".png"
    outside = tmp_path / "another-runs.png"
    outside.write_bytes(b"another run's sample")
    if taken_by == "symbolic-link":
        os.symlink(outside, name)
    elif taken_by == "hard-link":
        os.link(outside, name)
    elif taken_by == "read-only-file":
        shutil.copy(outside, name)
        os.chmod(name, 0o440)
    else:
        os.mkdir(name)
        with pytest.raises(IsADirectoryError) as caught:
            fm.sampleFake(_Painter(), 7, 1, 4, out)
        assert caught.value.filename == name and os.listdir(out + "0") == [os.path.basename(name)]
        return
    fm.sampleFake(_Painter(), 7, 1, 4, out)
    assert outside.read_bytes() == b"another run's sample" and os.listdir(out + "0") == [os.path.basename(name)]
    status = os.lstat(name)
    assert stat.S_ISREG(status.st_mode) and status.st_nlink == 1
    assert np.all(np.asarray(Image.open(name)) == _pixels_of(-0.9))
    if taken_by == "read-only-file":
        assert stat.S_IMODE(status.st_mode) == 0o440


def test_a_failed_sample_write_leaves_the_previous_file_whole(tmp_path, monkeypatch):
    out = str(tmp_path / "f") + "/"
    fm.sampleFake(_Painter(), 7, 1, 4, out)
    before = _files_of(out + "0")

    def disk_full(tensor, file, format=None):
        file.write(b"\x89PNG\r\n\x1a\n half an image")
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    monkeypatch.setattr(fm.vutils, "save_image", disk_full)
    with pytest.raises(OSError, match="No space left") as caught:
        fm.sampleFake(_Painter(), 7, 1, 4, out)
    assert caught.value.filename == out + "0/" + fm.giveName(0) + ".png"
    assert _files_of(out + "0") == before                # no temporary file stays either


# Runs sampleFake into the folder argv[2] + "f0/" with its first image's write failing as argv[1] says; prints the
# error (or, for "refused", the ValueError's notes) and what the folder holds then, as JSON.
_FAILING_SAMPLE_WRITE = r"""
import json, os, resource, shutil, signal, subprocess, sys
import numpy as np
import pytarvel.utils.fennimark as fm
from pytarvel.tensor import QTensor
case, top = sys.argv[1], sys.argv[2]
folder = os.path.join(top, "f0")
save_image = fm.vutils.save_image
if case == "disk full":
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", top]).returncode != 0:
        sys.exit(77)
    filler = os.open(os.path.join(top, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(filler, bytes(4096))
    except OSError:
        os.close(filler)
if case == "size limit":
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)    # the write then fails with EFBIG instead
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
if case in ("read-only", "read-only, then refused") and os.geteuid() == 0:
    os.setgid(65534)                                 # root writes into a read-only folder
    os.setuid(65534)


def and_then(tensor, file, **kwargs):
    save_image(tensor, file, **kwargs)
    if case == "removed":
        shutil.rmtree(folder)
    elif case.startswith("read-only"):
        os.chmod(folder, 0o555)
    if case.endswith("refused"):
        raise ValueError("the image was refused")


fm.vutils.save_image = and_then
try:
    fm.sampleFake(lambda noise: QTensor(np.full((noise.shape[0], 3, 16, 16), 0.25)), 7, 2, 4, os.path.join(top, "f"))
    told = None
except OSError as error:
    told = [type(error).__name__, error.errno, error.filename, error.filename2, error.strerror]
except ValueError as error:
    told = [type(error).__name__, getattr(error, "__notes__", [])]
print(json.dumps([told, sorted(os.listdir(folder)) if os.path.isdir(folder) else None]))
"""

_TEMPORARY = "\\.0000000\\.png\\.[0-9]+\\.[0-9a-f]{8}\\.tmp"
_LEFT = "a temporary file was left where it could not be removed: '{folder}/(%s)' \\(Permission denied\\)" % _TEMPORARY

# case: (the error's type, errno and strerror as a pattern ({folder} is the sample folder), whether a temporary file
# stays); every error names the image as the folder and its name
FAILING_SAMPLE_WRITES = {
    "size limit": ("OSError", errno.EFBIG, "File too large", False),
    "disk full": ("OSError", errno.ENOSPC, "No space left on device", False),
    "removed": ("FileNotFoundError", errno.ENOENT, "No such file or directory", False),
    "read-only": ("PermissionError", errno.EACCES, "Permission denied; " + _LEFT, True),
    "read-only, then refused": ("ValueError", None, _LEFT, True),
}


def _run_failing_sample_write(children, case, top):
    """The error that the child running ``_FAILING_SAMPLE_WRITE`` saw, and what the folder held then."""
    command = [sys.executable, "-B", "-W", "ignore", "-c", _FAILING_SAMPLE_WRITE, case, str(top)]
    if case == "disk full":            # a private mount namespace: the small file system ends with the child
        command = ["unshare", "--mount", "--propagation", "private"] + command
    try:
        done = children.run(command, env={**os.environ, "PYTHONPATH": ROOT}, capture_output=True, text=True,
                            timeout=300)
    except FileNotFoundError:
        pytest.skip("no unshare")
    if done.returncode == 77 or (case == "disk full" and done.returncode != 0 and "unshare" in done.stderr):
        pytest.skip("no file system of its own for the child")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", list(FAILING_SAMPLE_WRITES))
def test_a_failed_sample_write_names_the_image_and_any_temporary_file_left(tmp_path, children, case):
    kind, code, told, stays = FAILING_SAMPLE_WRITES[case]
    with contextlib.ExitStack() as stack:
        if case.startswith("read-only") and os.geteuid() == 0:
            # the child acts as another user, who must reach the folder
            top = pathlib.Path(stack.enter_context(_folder_for_another_user(0o777))[1])
        else:
            top = tmp_path
        error, listed = _run_failing_sample_write(children, case, top)
        told = re.compile(told.replace("{folder}", re.escape(str(top / "f0"))))
        assert error[0] == kind
        if kind == "ValueError":
            assert len(error[1]) == 1
            said = told.fullmatch(error[1][0])
        else:
            assert error[1:4] == [code, str(top / "f0" / fm.giveName(0)) + ".png", None]
            said = told.fullmatch(error[4])
        assert said, error
        assert listed == ([said.group(1)] if stays else None if case == "removed" else [])


def test_a_locked_folder_that_cannot_be_read_is_written_through_its_descriptor(children):
    with _folder_for_another_user(0o733) as (top, folder):       # others may write and search, not list
        child = children.fork()
        if child == 0:
            code = 1
            try:
                os.setgid(65534)
                os.setuid(65534)
                if not os.access(folder, os.X_OK):
                    code = 77
                else:
                    with fm._sample_folder_locks(folder + "/"):
                        fm.sampleFake(_Painter(), 7, 3, 4, os.path.join(top, "f"))
                    code = 0
            finally:
                os._exit(code)
        _, status = os.waitpid(child, 0)
        if os.waitstatus_to_exitcode(status) == 77:
            pytest.skip("the temporary folder is out of reach of other users")
        assert os.waitstatus_to_exitcode(status) == 0
        assert sorted(os.listdir(folder)) == [fm._LOCK_NAME] + [fm.giveName(k) + ".png" for k in range(3)]


_WAITING_RUN = r"""
import sys
import pytarvel.utils.fennimark as fm
with fm._sample_folder_locks(sys.argv[1]):
    print("entered", flush=True)
"""


def test_a_run_waiting_for_a_held_lock_says_once_which_and_goes_on_when_it_is_let_go(tmp_path, children):
    folder = str(tmp_path / "f0") + "/"
    held = _locked_in_a_child(children, folder)
    try:
        assert os.read(held[1], 100) == b"locked"
        real = os.path.realpath(folder)
        # the locks are taken in the order of (device, inode): the first one is the one waited for
        first = min((real, os.path.join(real, fm._LOCK_NAME)), key=lambda path: (os.stat(path).st_dev,
                                                                                os.stat(path).st_ino))
        kind = "sample folder" if first == real else "sample-folder lock file"
        waiting = children.popen([sys.executable, "-W", "error", "-c", _WAITING_RUN, folder], cwd=tmp_path,
                                 env={**os.environ, "PYTHONPATH": ROOT}, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        assert select.select([waiting.stderr], [], [], 60)[0], "the waiting run said nothing"
        assert waiting.stderr.readline() == f"waiting for the {kind} {first!r}: another run holds its lock\n"
        assert not select.select([waiting.stdout], [], [], 0.3)[0], "the run entered while the lock was held"
    finally:
        _release(*held)
    out, err = waiting.communicate(timeout=60)
    assert (waiting.returncode, out, err) == (0, "entered\n", "")


# ---------------------------------------------------------------- multi-model runner

def _small_config(tmp_path, real):
    c = fm.config()
    c.dataroot, c.sampleSize, c.batchSize = str(real), 3, 2
    c.saveFolder_r, c.saveFolder_f = str(tmp_path / "sr"), str(tmp_path / "sf")
    c.model_path, c.save_result_dir = str(tmp_path / "models"), str(tmp_path / "rlt") + "/"
    return c


def test_runner_writes_one_line_per_model_file_and_keeps_rows_on_failure(tmp_path, fake_models, capsys, monkeypatch):
    # the runner leaves the loader workers at their default
    monkeypatch.setattr(fm, "compute_score_raw", functools.partial(fm.compute_score_raw, workers=LOADER_WORKERS))
    real = _folder_of_images(tmp_path / "real", 4)
    c = _small_config(tmp_path, real)
    models = tmp_path / "models"
    (models / "sub").mkdir(parents=True)
    tarvel.manual_seed(7)
    for path in (models / "g1.pkl", models / "sub" / "g2.pkl", models / "gD.pkl"):
        save_parameters(fm.Generator(64, 64).state_dict(), str(path))
    fm.run_multi_models_gan_metric_on_tarvel(c)
    report = (tmp_path / "rlt" / "tarvel_angle_quantum_sagan_metric.txt").read_text().splitlines()
    assert len(report) == 2 and all(len(line.split(" ")) == 31 for line in report)
    assert all("e" in number and len(number.split("e")[0].split(".")[1]) == 18 for number in report[0].split(" "))
    assert capsys.readouterr().out.count("load_state_dict done") == 2

    (models / "sub" / "g2.pkl").write_bytes(b"not a parameter file")
    os.remove(models / "gD.pkl")
    with pytest.raises(Exception):
        fm.run_multi_models_gan_metric_on_tarvel(c)
    report = (tmp_path / "rlt" / "tarvel_angle_quantum_sagan_metric.txt").read_text().splitlines()
    assert len(report) == 1


def _stub_scores(monkeypatch, interruption=None):
    """compute_score_raw replaced by a row of the file's index; the second file raises ``interruption``."""
    calls = []

    def scores(*args):
        calls.append(args)
        if interruption is not None and len(calls) == 2:
            raise interruption
        return np.full(31, float(len(calls))), {}
    monkeypatch.setattr(fm, "compute_score_raw", scores)
    return calls


@pytest.mark.parametrize("interruption", [KeyboardInterrupt(), SystemExit(1), RuntimeError("network failed")])
def test_runner_writes_the_rows_so_far_on_any_interruption(tmp_path, monkeypatch, interruption):
    c = _small_config(tmp_path, tmp_path)
    (tmp_path / "models").mkdir()
    for name in ("g1.pkl", "g2.pkl", "g3.pkl"):
        save_parameters(c.tarvel_G.state_dict(), str(tmp_path / "models" / name))
    calls = _stub_scores(monkeypatch, interruption)
    with pytest.raises(type(interruption)):
        fm.run_multi_models_gan_metric_on_tarvel(c)
    assert len(calls) == 2
    np.testing.assert_array_equal(np.loadtxt(tmp_path / "rlt" / "tarvel_angle_quantum_sagan_metric.txt"),
                                  np.ones(31))


def test_runner_skips_pipes_and_broken_links(tmp_path, monkeypatch):
    import signal
    c = _small_config(tmp_path, tmp_path)
    models = tmp_path / "models"
    models.mkdir()
    save_parameters(c.tarvel_G.state_dict(), str(models / "g1.pkl"))
    os.mkfifo(models / "pipe.pkl")                 # opening it for reading would wait for a writer for ever
    os.symlink(models / "gone.pkl", models / "broken.pkl")
    save_parameters(c.tarvel_G.state_dict(), str(models / "g2.pkl"))
    calls = _stub_scores(monkeypatch)
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.alarm(60)
    try:
        fm.run_multi_models_gan_metric_on_tarvel(c)
    finally:
        signal.alarm(0)
    assert len(calls) == 2
    assert len((tmp_path / "rlt" / "tarvel_angle_quantum_sagan_metric.txt").read_text().splitlines()) == 2


def test_find_all_file_skips_capital_d_and_is_lazy(tmp_path):
    walk = fm.findAllFile(str(tmp_path / "later"))
    (tmp_path / "later" / "Dsub").mkdir(parents=True)
    for name in ("a.pkl", "Dmodel.pkl", "model_d.pkl"):
        (tmp_path / "later" / name).write_text("x")
    (tmp_path / "later" / "Dsub" / "b.pkl").write_text("x")
    found = sorted(os.path.relpath(p, tmp_path / "later") for p in walk)
    assert found == ["Dsub/b.pkl", "a.pkl", "model_d.pkl"]
    assert list(fm.findAllFile(str(tmp_path / "missing"))) == []


def test_main_block_in_an_empty_folder_writes_an_empty_report(tmp_path, children):
    done = children.run([sys.executable, "-W", "ignore", "-m", "pytarvel.utils.fennimark"], cwd=tmp_path,
                        env={**os.environ, "PYTHONPATH": ROOT}, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "rlt" / "tarvel_angle_quantum_sagan_metric.txt").read_text() == ""
