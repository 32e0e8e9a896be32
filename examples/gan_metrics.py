"""GAN metrics between image folders with fennimark, on a checkpoint this program makes itself.

fennimark scores image sets through a pretrained torchvision network, whose weights file it only reads from
$TORCH_HOME/hub/checkpoints/. This example writes a resnet18 checkpoint with RANDOM weights into a torch home of
its own, demo-output/gan_metrics/torch-home, and never touches your torch cache: its scores compare folders
through an untrained network, which is enough to show the calls, not to judge a real GAN. Put the real
checkpoint there (or in your own $TORCH_HOME) for meaningful numbers.

Three folders of 32x32 PNGs: "real" digits, "similar" (other digits of the same kind) and "noise". One
ConvNetFeatureSaver per folder: save() always reads the folder the saver was made for.
"""
import contextlib
import io
import os
import shutil
import sys
import time
import warnings

import _common
import numpy as np


def use_own_torch_home(out_dir):
    """Point torch's hub at a folder under out_dir before torch loads anything."""
    home = os.path.abspath(os.path.join(out_dir, "gan_metrics", "torch-home"))
    os.environ["TORCH_HOME"] = home
    import torch

    torch.hub.set_dir(os.path.join(home, "hub"))
    return home


def write_random_checkpoint(name="resnet18"):
    """The weights file torchvision names for `name`, filled with freshly initialised (random) weights."""
    from urllib.parse import urlparse

    import torch
    import torchvision.models as models

    file_name = os.path.basename(urlparse(models.get_model_weights(name).IMAGENET1K_V1.url).path)
    folder = os.path.join(torch.hub.get_dir(), "checkpoints")
    path = os.path.join(folder, file_name)
    if not os.path.isfile(path):
        os.makedirs(folder, exist_ok=True)
        torch.manual_seed(0)
        torch.save(getattr(models, name)(weights=None).state_dict(), path)
    return path


def write_folders(root, per_folder):
    """real: digits; similar: other digits; noise: random pixels. Returns {name: folder}."""
    from PIL import Image
    from sklearn.datasets import load_digits

    digits = load_digits().images / 16.0
    order = np.random.default_rng(0).permutation(len(digits))
    noise = np.random.default_rng(1).uniform(0, 1, (per_folder, 8, 8))
    sets = {"real": digits[order[:per_folder]], "similar": digits[order[per_folder:2 * per_folder]],
            "noise": noise}
    folders = {}
    for name, images in sets.items():
        folder = folders[name] = os.path.join(root, name)
        shutil.rmtree(folder, ignore_errors=True)  # images of an earlier run would be scored too
        os.makedirs(folder)
        for i, image in enumerate(images):
            pixels = np.kron(image, np.ones((4, 4)))  # 8x8 -> 32x32
            Image.fromarray((255 * pixels).astype(np.uint8)).convert("RGB").save(
                os.path.join(folder, f"{i:04d}.png"))
    return folders


def features(folders):
    from pytarvel.utils import fennimark

    found = {}
    for name, folder in folders.items():
        with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
            # torchvision's notes on its old 'pretrained' argument, and save()'s batch shapes
            warnings.simplefilter("ignore", UserWarning)
            saver = fennimark.ConvNetFeatureSaver(model="resnet18", dataroot=folder, workers=0, batchSize=64)
            _, conv, _, _ = saver.save(folder)  # reads saver.dataroot: one saver per folder
        found[name] = conv
    return found


def scores(found):
    from pytarvel.utils import fennimark

    table = {}
    for name in ("real", "similar", "noise"):
        s = fennimark.compute_score(found["real"], found[name])
        table[name] = {"Wasserstein": float(s.emd), "MMD": float(s.mmd), "1-NN accuracy": float(s.knn.acc),
                       "FID": float(fennimark.fid(found["real"], found[name]))}
    return table


def plot(folders, table, out_dir):
    from PIL import Image

    plt = _common.pyplot()
    fig = plt.figure(figsize=(10, 5.5))
    for row, (name, folder) in enumerate(folders.items()):
        for col in range(4):
            ax = fig.add_subplot(3, 8, row * 8 + col + 1)
            ax.imshow(Image.open(os.path.join(folder, f"{col:04d}.png")))
            ax.set_xticks([]), ax.set_yticks([])
            if col == 0:
                ax.set_ylabel(name)
    metrics = ["Wasserstein", "MMD", "FID"]
    for k, metric in enumerate(metrics):
        ax = fig.add_subplot(len(metrics), 2, 2 * k + 2)
        values = [table[name][metric] for name in table]
        ax.barh(list(table), values, color=["tab:green", "tab:blue", "tab:red"])
        ax.set_title(f"{metric} to 'real'", fontsize=10)
    fig.suptitle("three image folders scored against 'real' through resnet18 features (RANDOM weights)")
    return _common.save_figure(fig, out_dir, "gan_metrics.png")


def main(argv=None):
    args = _common.parse_args(__doc__.splitlines()[0], argv)
    per_folder = 24 if args.quick else 200
    started = time.time()
    home = use_own_torch_home(args.out)
    checkpoint = write_random_checkpoint()
    print(f"torch home {home}; checkpoint {os.path.basename(checkpoint)} holds RANDOM weights, not trained ones")
    folders = write_folders(os.path.join(args.out, "gan_metrics"), per_folder)
    table = scores(features(folders))
    for name, row in table.items():
        print(f"real vs {name:<8}" + "".join(f"  {metric} {value:9.4f}" for metric, value in row.items()))
    plot(folders, table, args.out)
    print(f"done in {time.time() - started:.1f}s")
    # a set against itself: zero up to the rounding of the distance matrix
    assert table["real"]["FID"] < 1e-6 and table["real"]["Wasserstein"] < 0.01 * table["similar"]["Wasserstein"]
    for metric in ("Wasserstein", "MMD", "FID"):
        assert table["similar"][metric] < table["noise"][metric], metric
    return 0


if __name__ == "__main__":
    sys.exit(main())
