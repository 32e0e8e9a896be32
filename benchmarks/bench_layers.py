"""Dense layers against torch (float64, same run): one Linear(256, 256) forward+backward on a batch
of 64, and one training step of a 3-layer MLP (forward, cross-entropy, backward, Adam update)."""
import pathlib
import sys
import timeit

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

TARGET = 1.5  # ours may take at most this multiple of the baseline


def _best_pair(ours, base, number, repeat=9):
    """Best time per call of each, measured alternately so a change of machine load hits both."""
    ours(), base()  # warm up
    best_ours = best_base = float("inf")
    for _ in range(repeat):
        best_ours = min(best_ours, timeit.timeit(ours, number=number) / number)
        best_base = min(best_base, timeit.timeit(base, number=number) / number)
    return best_ours, best_base


def _ours_linear(x_np):
    from pytarvel.tensor import QTensor
    from pytarvel.nn import Linear
    layer = Linear(256, 256)
    x = QTensor(x_np, requires_grad=True)

    def step():
        layer.weights.zero_grad()
        layer.bias.zero_grad()
        x.zero_grad()
        layer(x).backward()
    return step


def _torch_linear(x_np):
    import torch
    layer = torch.nn.Linear(256, 256).double()
    x = torch.tensor(x_np, requires_grad=True)

    def step():
        layer.zero_grad(set_to_none=False)
        x.grad = None
        y = layer(x)
        y.backward(torch.ones_like(y))
    return step


def _ours_mlp(x_np, labels):
    from pytarvel.tensor import QTensor
    from pytarvel.nn import Module, Linear, ReLu, CrossEntropyLoss
    from pytarvel.optim.adam import Adam

    class MLP(Module):
        def __init__(self):
            super().__init__()
            self.fc1, self.fc2, self.fc3 = Linear(256, 256), Linear(256, 256), Linear(256, 10)
            self.a1, self.a2 = ReLu(), ReLu()

        def forward(self, x):
            return self.fc3(self.a2(self.fc2(self.a1(self.fc1(x)))))

    model = MLP()
    opt = Adam(model.parameters(), lr=1e-3)
    loss_fn = CrossEntropyLoss()
    x, y = QTensor(x_np), QTensor(labels)

    def step():
        opt.zero_grad()
        loss_fn(y, model(x)).backward()
        opt._step()
    return step


def _torch_mlp(x_np, labels):
    import torch
    model = torch.nn.Sequential(torch.nn.Linear(256, 256), torch.nn.ReLU(), torch.nn.Linear(256, 256),
                                torch.nn.ReLU(), torch.nn.Linear(256, 10)).double()
    opt = torch.optim.Adam(model.parameters(), lr=1e-3)
    loss_fn = torch.nn.CrossEntropyLoss()
    x, y = torch.tensor(x_np), torch.tensor(labels.astype(np.int64))

    def step():
        opt.zero_grad(set_to_none=False)
        loss_fn(model(x), y).backward()
        opt.step()
    return step


def run():
    rng = np.random.default_rng(0)
    x_np = rng.standard_normal((64, 256))
    labels = rng.integers(0, 10, 64)
    rows = []
    for name, ours, base, number in (
        ("Linear(256,256) fwd+bwd, batch 64", _ours_linear(x_np), _torch_linear(x_np), 200),
        ("MLP 256-256-256-10 train step, batch 64", _ours_mlp(x_np, labels), _torch_mlp(x_np, labels), 100),
    ):
        ours_s, base_s = _best_pair(ours, base, number)
        ratio = ours_s / base_s
        rows.append(dict(name=name, ours_s=ours_s, baseline_s=base_s, ratio=ratio,
                         target="<= %.1fx torch" % TARGET, passed=ratio <= TARGET))
    return rows


if __name__ == "__main__":
    for r in run():
        print("%-42s ours %9.1f us  torch %9.1f us  ratio %5.2fx  %s" % (
            r["name"], r["ours_s"] * 1e6, r["baseline_s"] * 1e6, r["ratio"], "pass" if r["passed"] else "MISS"))
