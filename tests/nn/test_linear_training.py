"""End to end: a small MLP of Linear and ReLu learns a two-class set with CrossEntropyLoss."""
import numpy as np

from pytarvel import _core
from pytarvel.tensor import QTensor
from pytarvel.nn import Module, Linear, ReLu, CrossEntropyLoss


class _MLP(Module):
    def __init__(self):
        super().__init__()
        self.fc1 = Linear(2, 16)
        self.act = ReLu()
        self.fc2 = Linear(16, 2)

    def forward(self, x):
        return self.fc2(self.act(self.fc1(x)))


def _two_moons_like(n, rng):
    # Two interleaved arcs: not linearly separable, so the hidden layer has to work.
    t = rng.uniform(0, np.pi, n)
    upper = np.stack([np.cos(t), np.sin(t)], 1)
    lower = np.stack([1 - np.cos(t), 0.5 - np.sin(t)], 1)
    x = np.concatenate([upper, lower]) + rng.normal(0, 0.1, (2 * n, 2))
    y = np.concatenate([np.zeros(n), np.ones(n)]).astype(np.int64)
    return x, y


def test_mlp_learns_a_two_class_set():
    rng = np.random.default_rng(0)
    np.random.seed(0)
    _core.tarvel.manual_seed(0)  # the bias fill draws from the core's own generator
    x, y = _two_moons_like(100, rng)
    model = _MLP()
    loss_fn = CrossEntropyLoss()
    try:
        from pytarvel.optim.adam import Adam
    except ImportError:  # pragma: no cover - the optimisers are another area
        Adam = None
    opt = Adam(model.parameters(), lr=0.05) if Adam is not None else None
    first = None
    for epoch in range(300):
        if opt is not None:
            opt.zero_grad()
        else:
            for p in model.parameters():
                p.zero_grad()
        loss = loss_fn(y, model(QTensor(x)))
        first = first if first is not None else loss.item()
        loss.backward()
        if opt is not None:
            opt._step()
        else:
            for p in model.parameters():
                p.data = type(p.data)(p.data.getdata() - 0.1 * p.grad.data.getdata())
    scores = model(QTensor(x)).data.getdata()
    accuracy = (scores.argmax(1) == y).mean()
    assert loss.item() < first
    assert accuracy > 0.95
