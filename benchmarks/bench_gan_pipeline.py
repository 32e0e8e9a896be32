"""The metric pipeline's two heavy stages against plain references measured in the same run:
the image generator's forward pass (against the same architecture in torch float64) and the feature
saver over a folder of generated pictures (against a plain single-process loop doing the same work).

Run directly (prints a table) or through run_all.py, which calls run().
"""
import contextlib
import io
import os
import pathlib
import sys
import tempfile
import types

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import interleaved_best, print_rows, row  # noqa: E402

import torch  # noqa: E402
import torchvision  # noqa: E402
from PIL import Image  # noqa: E402

import pytarvel.utils.fennimark as fm  # noqa: E402
from pytarvel._core import tarvel  # noqa: E402
from pytarvel.tensor import tensor  # noqa: E402


class _TorchAttention(torch.nn.Module):
    def __init__(self, channels, hidden):
        super().__init__()
        self.query = torch.nn.Conv2d(channels, hidden, 1)
        self.key = torch.nn.Conv2d(channels, hidden, 1)
        self.value = torch.nn.Conv2d(channels, channels, 1)
        self.gamma = torch.nn.Parameter(torch.zeros(1))

    def forward(self, x):
        b, c, w, h = x.shape
        q = self.query(x).view(b, -1, w * h).permute(0, 2, 1)
        k = self.key(x).view(b, -1, w * h)
        attention = torch.softmax(torch.bmm(q, k), dim=-1)
        v = self.value(x).view(b, c, w * h)
        out = torch.bmm(v, attention.permute(0, 2, 1)).view(b, c, w, h)
        return self.gamma * out + x, attention


class _TorchGenerator(torch.nn.Module):
    """The generator's layer stack at image size 64 in torch: same shapes, same work per call."""

    def __init__(self, z_dim=64, c=64):
        super().__init__()
        up = lambda i, o: torch.nn.ConvTranspose2d(i, o, 4, 2, 1)  # noqa: E731  doubles the side
        self.block1 = torch.nn.Sequential(torch.nn.ConvTranspose2d(z_dim, 8 * c, 4), torch.nn.BatchNorm2d(8 * c),
                                          torch.nn.ReLU())
        self.block2 = torch.nn.Sequential(up(8 * c, 4 * c), torch.nn.BatchNorm2d(4 * c), torch.nn.ReLU())
        self.block3 = torch.nn.Sequential(up(4 * c, 2 * c), torch.nn.BatchNorm2d(2 * c), torch.nn.ReLU())
        self.attn1 = _TorchAttention(2 * c, c)
        self.block4 = torch.nn.Sequential(up(2 * c, c), torch.nn.BatchNorm2d(c), torch.nn.ReLU())
        self.attn2 = _TorchAttention(c, c // 4)
        self.last = torch.nn.Sequential(up(c, 3), torch.nn.Tanh())

    def forward(self, z):
        out = self.block3(self.block2(self.block1(z.view(z.shape[0], z.shape[1], 1, 1))))
        out, p1 = self.attn1(out)
        out, p2 = self.attn2(self.block4(out))
        return self.last(out), p1, p2


def _generator_rows():
    tarvel.manual_seed(0)
    ours = fm.Generator(64, 64)
    theirs = _TorchGenerator().double()
    rows = []
    for batch in (4, 16):
        ours_s, torch_s = interleaved_best([lambda: ours(tensor.randn([batch, 64, 1, 1])),
                                            lambda: theirs(torch.randn(batch, 64, 1, 1, dtype=torch.float64))],
                                           rounds=5, min_time=0.2)
        rows.append(row(f"Generator(64, 64) forward, batch {batch}, recording (vs torch float64)",
                        ours_s, torch_s, 1.0))
    return rows


def _picture_folder(folder, count=512):
    rng = np.random.default_rng(0)
    for i in range(count):
        Image.fromarray(rng.integers(0, 256, size=(218, 178, 3), dtype=np.uint8)).save(
            os.path.join(folder, fm.giveName(i) + ".png"))


def _plain_loop(folder, network, head, size=64, batch=64):
    chain = fm.transform(size, True, True, True, True)
    paths = sorted(os.path.join(folder, name) for name in os.listdir(folder))
    outputs = []
    with torch.no_grad():
        for start in range(0, len(paths), batch):
            images = torch.stack([chain(Image.open(p).convert("RGB")) for p in paths[start:start + batch]])
            features = network(images).mean(3).mean(2)
            outputs.append(torch.softmax(head(features), dim=1))
    return torch.cat(outputs)


def _saver_row():
    torch.manual_seed(0)
    fm.models = types.SimpleNamespace(
        resnet18=lambda pretrained=False, **kw: torchvision.models.resnet18(weights=None, **kw))
    with tempfile.TemporaryDirectory() as folder:
        _picture_folder(folder)
        saver = fm.ConvNetFeatureSaver("resnet18", folder, 4, 64, 64)
        with contextlib.redirect_stdout(io.StringIO()):
            ours, theirs = interleaved_best([lambda: saver.save(folder),
                                             lambda: _plain_loop(folder, saver.resnet_feature, saver.resnet.fc)],
                                            rounds=3, min_time=0.0)
    return row("feature saver, 512 PNGs 218x178, resnet18, 4 workers (vs one-process loop)", ours, theirs, 1.0)


def run():
    return _generator_rows() + [_saver_row()]


if __name__ == "__main__":
    print_rows(run())
