"""Image input of the GAN evaluation module: dataset scan, transform chain, real-image sample writer."""
import os
import subprocess
import sys

import numpy as np
import pytest
import torch
from PIL import Image

import pytarvel.utils.fennimark as fm

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _png(path, colour, size=(180, 170), mode="RGB"):
    Image.new(mode, size, colour).save(path, format="PNG")


@pytest.fixture
def image_folder(tmp_path):
    folder = tmp_path / "images"
    folder.mkdir()
    _png(folder / "white.png", (255, 255, 255))
    _png(folder / "black.jpg.txt", (0, 0, 0))                 # a PNG under another name counts
    _png(folder / "grey", 128, mode="L")                      # grey-scale, no extension
    (folder / "notes.png").write_text("not an image")         # a picture name without picture content does not
    (folder / "empty.png").write_bytes(b"")
    (folder / "sub").mkdir()
    _png(folder / "sub" / "nested.png", (10, 20, 30))
    return folder


def test_scan_flat_and_recursive(image_folder):
    flat = fm.ImageDataset(str(image_folder))
    names = sorted(os.path.basename(p) for p in flat.imgpaths)
    assert names == ["black.jpg.txt", "grey", "white.png"]
    deep = fm.ImageDataset(str(image_folder), recursive_search=1)
    assert len(deep) == 4 and deep.imgpaths[-1].endswith(os.path.join("sub", "nested.png"))
    assert len(fm.ImageDataset(str(image_folder / "missing"), None, True)) == 0
    with pytest.raises(FileNotFoundError):
        fm.ImageDataset(str(image_folder / "missing"))
    grey = flat.imgpaths.index(str(image_folder / "grey"))
    assert flat[grey].mode == "RGB" and flat.__getitem__(grey, "L").mode == "L"
    assert fm.ImageDataset._ImageDataset__is_imgfile.__qualname__ == "ImageDataset.__is_imgfile"


def test_transform_order_is_fixed_whatever_the_keyword_order():
    chain = fm.transform(centercrop=False, normalize=True, totensor=True, resize=True, imsize=32).transforms
    assert [type(s).__name__ for s in chain] == ["Resize", "ToTensor", "Normalize"]
    assert chain[0].size == (32, 32)
    chain = fm.transform(64, True, True, True, True).transforms
    assert [type(s).__name__ for s in chain] == ["CenterCrop", "Resize", "ToTensor", "Normalize"]
    assert fm.transform(None, 0, "", None, False).transforms == []
    with pytest.raises(TypeError):
        fm.transform(64, True, True, True)


def test_make_dataset_gives_plus_and_minus_one_for_white_and_black(image_folder):
    ds = fm.make_dataset(None, str(image_folder), 16)
    by_name = {os.path.basename(p): ds[i] for i, p in enumerate(ds.imgpaths)}
    assert by_name["white.png"].shape == (3, 16, 16)
    assert torch.all(by_name["white.png"] == 1) and torch.all(by_name["black.jpg.txt"] == -1)
    assert fm.make_dataset(dataroot=str(image_folder), imageSize=16, dataset="x").imgpaths == ds.imgpaths


def test_image_less_folder_fails_before_a_sample_folder_exists(tmp_path):
    (tmp_path / "none").mkdir()
    with pytest.raises(AssertionError):
        fm.sampleTrue("custom", 16, str(tmp_path / "none"), 5, 2, str(tmp_path / "out/"), workers=0)
    assert not (tmp_path / "out").exists()


def _distinct_images(tmp_path, count):
    folder = tmp_path / "real"
    folder.mkdir()
    for i in range(count):
        _png(folder / f"{i}.png", (i * 20, 255 - i * 20, 7))
    return folder


@pytest.mark.parametrize("sample_size, batch, expected_files", [
    (100, 4, 10),   # the loader runs out: one file per image
    (3, 4, 3),      # stop inside a batch
    (2.5, 1, 3),
    (0, 4, 0),
    (-1, 4, 0),
])
def test_sample_true_writes_one_png_per_image(tmp_path, capsys, sample_size, batch, expected_files):
    real = _distinct_images(tmp_path, 10)
    out = str(tmp_path / "s") + "/"
    fm.sampleTrue(None, 8, str(real), sample_size, batch, out, workers=0)
    assert capsys.readouterr().out == "sampling real images ...\n"
    written = sorted(os.listdir(out + "0/"))
    assert written == [fm.giveName(i) + ".png" for i in range(expected_files)]
    pixels = [np.asarray(Image.open(out + "0/" + name)) for name in written]
    assert all(p.shape == (8, 8, 3) for p in pixels)
    assert len({p.tobytes() for p in pixels}) == len(pixels)


def _white_centre(size, border):
    """A white image with a black frame ``border`` pixels wide."""
    image = Image.new("RGB", size, (0, 0, 0))
    image.paste((255, 255, 255), (border, border, size[0] - border, size[1] - border))
    return image


@pytest.mark.parametrize("image", [
    Image.new("RGB", (64, 64), (255, 255, 255)),     # smaller than the crop: scaled, never framed in black
    Image.new("RGB", (100, 200), (255, 255, 255)),   # one side smaller: left whole, as the feature saver does
    _white_centre((200, 200), 20),                   # larger: its central 160 pixels, the frame cut away
])
def test_sample_true_crops_only_images_large_enough(tmp_path, image):
    (tmp_path / "real").mkdir()
    image.save(tmp_path / "real" / "a.png")
    fm.sampleTrue(None, 16, str(tmp_path / "real"), 1, 1, str(tmp_path / "s"), workers=0)
    assert np.all(np.asarray(Image.open(tmp_path / "s0" / "0000000.png")) == 255)


def test_sample_true_with_worker_processes(tmp_path):
    real = _distinct_images(tmp_path, 6)
    code = ("import sys, pytarvel.utils.fennimark as fm\n"
            "fm.sampleTrue(None, 8, sys.argv[1], 6, 4, sys.argv[2], workers='2')\n")
    subprocess.run([sys.executable, "-c", code, str(real), str(tmp_path / "w")], cwd=ROOT, check=True,
                   timeout=120, capture_output=True)
    assert sorted(os.listdir(tmp_path / "w0")) == [fm.giveName(i) + ".png" for i in range(6)]


def test_give_name_table():
    assert [fm.giveName(v) for v in (0, 42, 1234567, 12345678, -5, 3.5, "7")] == \
        ["0000000", "0000042", "1234567", "12345678", "-000005", "00003.5", "0000007"]


def test_import_binds_the_table_and_nothing_else_and_warns_nothing(tmp_path):
    code = """
import sys, warnings
warnings.simplefilter("error")
import pytarvel.utils.fennimark as fm
import torch, torchvision, PIL.Image, scipy.linalg, torch.utils.data, pytarvel.nn, pytarvel.tensor.tensor
assert fm.transforms is torchvision.transforms and fm.vutils is torchvision.utils and fm.models is torchvision.models
assert fm.data is torch.utils.data and fm.Image is PIL.Image and fm.linalg is scipy.linalg and fm.F is torch.nn.functional
assert fm.tensor is pytarvel.tensor.tensor and fm.Self_Conv_Attention is pytarvel.nn.Self_Conv_Attention
for name in ("torchvision", "PIL", "scipy", "files_dir", "c"):
    assert not hasattr(fm, name), name
names = [n for n in vars(fm) if not n.startswith("__")]
head = ["os", "math", "np", "ot", "torch", "nn", "F", "transforms", "vutils", "models", "tensor",
        "load_parameters", "imghdr", "data", "Image", "linalg", "Module", "ConvT2D", "BatchNorm2d", "ReLu",
        "Self_Conv_Attention", "Tanh"]
assert names[:len(head)] == head, names[:len(head)]
assert fm.ImageDataset.__bases__ == (torch.utils.data.Dataset,)
import os
print(sorted(os.listdir(".")))
"""
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": ROOT})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"          # nothing written where it was imported
