"""The SPSA optimiser of the kernel-SVM module and its mini-batch helpers."""
import numpy as np
import pytest

from pytarvel.qnn.svm import halvorn as h
from pytarvel.qnn.svm.halvorn import SPSA


class _Index:
    def __index__(self):
        return 3


class _Float:
    def __float__(self):
        return 0.25


@pytest.mark.parametrize("args, kwargs, options, maxiter, parameters, skip", [
    ((), {}, {"last_avg": 1, "save_steps": 1}, 1000, [0.6283185307179586, 0.1, 0.602, 0.101, 0.0], False),
    ((), {"maxiter": 40, "c0": 4.0, "skip_calibration": True}, {"last_avg": 1, "save_steps": 1}, 40,
     [4.0, 0.1, 0.602, 0.101, 0.0], True),
    ((10, 2, 3), {}, {"last_avg": 3, "save_steps": 2}, 10, [0.6283185307179586, 0.1, 0.602, 0.101, 0.0], False),
    ((), {"save_steps": 2.5, "c0": 2, "c4": 1}, {"last_avg": 1, "save_steps": 2.5}, 1000,
     [2.0, 0.1, 0.602, 0.101, 1.0], False),
    ((), {"c1": np.float32(0.5), "c2": _Index(), "c3": _Float(), "c4": True}, {"last_avg": 1, "save_steps": 1},
     1000, [0.6283185307179586, 0.5, 3.0, 0.25, 1.0], False),
])
def test_constructor(args, kwargs, options, maxiter, parameters, skip):
    opt = SPSA(*args, **kwargs)
    assert opt._options == options and list(opt._options) == ["last_avg", "save_steps"]
    assert opt._maxiter == maxiter and opt._skip_calibration is skip
    assert opt._parameters.dtype == np.float64 and opt._parameters.tolist() == parameters


@pytest.mark.parametrize("kwargs, error", [
    ({"save_steps": 0}, AssertionError), ({"last_avg": 0}, AssertionError), ({"save_steps": None}, TypeError),
    ({"c1": "0.1"}, TypeError), ({"c4": b"1"}, TypeError), ({"c2": None}, TypeError), ({"c3": 1j}, TypeError),
])
def test_constructor_refusals(kwargs, error):
    with pytest.raises(error) as info:
        SPSA(**kwargs)
    if error is AssertionError:
        assert str(info.value) == ""


def test_c0_default_is_fixed_when_the_class_is_made(monkeypatch):
    monkeypatch.setattr(SPSA, "_C0", 1.5)
    assert SPSA()._parameters[0] == 0.6283185307179586
    assert SPSA.__init__.__defaults__[3] == 0.6283185307179586


def _linear_run(maxiter, last_avg, **kw):
    opt = SPSA(c0=0.5, c1=0.5, c2=0, c3=0, c4=0)
    calls = []

    def cost(theta):
        calls.append(theta.copy())
        return theta[0]
    train_para = np.array([0.0])
    result = opt.optimize(cost, train_para, maxiter, last_avg=last_avg, **kw)
    assert train_para.tolist() == [0.0]
    return result, calls


@pytest.mark.parametrize("last_avg, best", [(1, -1.5), (2, -1.25), (4, -0.75), (0, 0.0)])
def test_worked_example(last_avg, best):
    result, calls = _linear_run(3, last_avg, save_steps=1)
    assert isinstance(result, list) and len(result) == 6
    assert result[1].tolist() == [best] and result[0] == best
    assert len(calls) == 7
    iterates = [0.0, -0.5, -1.0]
    for k in range(3):  # plus point, then minus point, around each iterate
        assert abs(calls[2 * k][0] - iterates[k]) == 0.5 and calls[2 * k][0] + calls[2 * k + 1][0] == 2 * iterates[k]
    assert calls[6].tolist() == [best]
    assert [p - m for p, m in zip(result[2], result[3])] == [c[0] - d[0] for c, d in zip(calls[0:6:2], calls[1:6:2])]
    assert all(abs(p - m) == 1.0 for p, m in zip(result[2], result[3]))


@pytest.mark.parametrize("maxiter, save_steps, saved", [(3, None, 1), (40, 5, 8), (40, 1, 40), (0, None, 0)])
def test_saving_interval(maxiter, save_steps, saved):
    kw = {} if save_steps is None else {"save_steps": save_steps}
    result, calls = _linear_run(maxiter, 1, **kw)
    assert [len(r) for r in result[2:]] == [saved] * 4
    assert len(calls) == 2 * maxiter + 1
    if maxiter == 0:
        assert result[1].tolist() == [0.0] and calls == [np.zeros(1)]
    ids = [id(a) for a in result[4] + result[5]]
    assert len(set(ids)) == len(ids)


def _published_spsa(cost, theta, maxiter, a, c, alpha, gamma, big_a, seed):
    """theta_{k+1} = theta_k - a_k g_k, a_k = a / (k + 1 + A)^alpha, c_k = c / (k + 1)^gamma,
    g_k = (f(theta + c_k d) - f(theta - c_k d)) / (2 c_k) * d, d of random signs."""
    np.random.seed(seed)
    for k in range(maxiter):
        a_k = a / (k + 1 + big_a) ** alpha
        c_k = c / (k + 1) ** gamma
        d = 2 * np.random.randint(2, size=len(theta)) - 1
        g = (cost(theta + c_k * d) - cost(theta - c_k * d)) / (2 * c_k) * d
        theta = theta - a_k * g
    return theta


def test_seeded_replay_on_a_quadratic():
    target = np.array([0.5, -1.0, 2.0])

    def cost(theta):
        return np.array([np.sum((theta - target) ** 2)])
    start = np.array([1.0, 1.0, 1.0])
    want = _published_spsa(cost, start, 25, 0.3, 0.1, 0.602, 0.101, 2.0, seed=4)
    np.random.seed(4)
    result = SPSA(c0=0.3, c4=2.0).optimize(cost, start, 25, last_avg=1)
    np.testing.assert_allclose(result[1], want, rtol=0, atol=1e-12)
    assert np.sum((result[1] - target) ** 2) < np.sum((start - target) ** 2)


def test_optimize_argument_errors():
    with pytest.raises(AttributeError):
        SPSA().optimize(lambda t: 0.0, [0.0], 3)
    with pytest.raises(TypeError):
        SPSA().optimize(lambda t: 0.0, np.zeros(2), 2.0)
    with pytest.raises(ZeroDivisionError):
        SPSA().optimize(lambda t: 0.0, np.zeros(2), 2, save_steps=0)


DATA = np.arange(80.0).reshape(40, 2)
LABELS = np.arange(40)


@pytest.mark.parametrize("size, sizes", [(12, [14, 13, 13]), (15, [20, 20]), (7, [8] * 5), (1, [1] * 40),
                                         (10, [10] * 4), (39, [40]), (30, [40])])
def test_batches_replay_the_seeded_permutation(size, sizes):
    np.random.seed(21)
    batches, label_batches = h._batch_data(DATA, LABELS, size)
    np.random.seed(21)
    order = np.arange(40)
    np.random.shuffle(order)
    assert [len(b) for b in batches] == sizes and [len(b) for b in label_batches] == sizes
    for got, want in zip(batches, np.array_split(DATA[order], len(sizes))):
        np.testing.assert_array_equal(got, want)
    for got, want in zip(label_batches, np.array_split(LABELS[order], len(sizes))):
        np.testing.assert_array_equal(got, want)
    for b, lb in zip(batches, label_batches):  # every row stays with its own label
        np.testing.assert_array_equal(b[:, 0] / 2, lb)


@pytest.mark.parametrize("size", [-1, 0, 40, 50, -7])
def test_single_unshuffled_batch(size):
    state = np.random.get_state()[1].copy()
    batches, label_batches = h._batch_data(DATA, LABELS, size)
    assert batches.shape == (1, 40, 2) and label_batches.shape == (1, 40)
    np.testing.assert_array_equal(batches[0], DATA)
    np.testing.assert_array_equal(label_batches[0], LABELS)
    assert np.array_equal(np.random.get_state()[1], state)
    batches, label_batches = h._batch_data(DATA)
    assert label_batches.dtype == object and label_batches.tolist() == [None]


def test_batch_edge_sizes_and_label_counts():
    batches, label_batches = h._batch_data(DATA[:10], None, 0.5)
    assert len(batches) == 10 and label_batches is None
    batches, label_batches = h._batch_data(DATA, np.arange(50), 10)
    assert np.concatenate(label_batches).max() < 40
    with pytest.raises(IndexError):
        h._batch_data(DATA, np.arange(30), 10)
    with pytest.raises(TypeError):
        h._batch_data(DATA, LABELS, None)


def test_random_state_argument():
    assert h._check_random_state(None) is np.random.mtrand._rand
    assert h._check_random_state(np.random) is np.random.mtrand._rand
    a, b = h._check_random_state(7), h._check_random_state(7)
    assert a is not b and a.randint(1000, size=5).tolist() == b.randint(1000, size=5).tolist()
    state = np.random.RandomState(1)
    assert h._check_random_state(state) is state
    for bad in (np.int64(3), 1.5, "abc"):
        with pytest.raises(ValueError) as info:
            h._check_random_state(bad)
        assert str(info.value) == "%r cannot be used to seed a numpy.random.RandomState instance" % (bad,)
    with pytest.raises(TypeError):
        h._check_random_state(seed=0)


def test_resample_and_shuffle():
    x, y = np.arange(6).reshape(3, 2), np.arange(3)
    assert h._shuffle() is None
    assert isinstance(h._shuffle(x), np.ndarray)
    sx, sy = h._shuffle(x, y, random_state=3)
    np.testing.assert_array_equal(sx[:, 0] // 2, sy)
    assert len({tuple(r) for r in h._shuffle(x, n_samples=2)}) == 2
    assert h._resample(x, n_samples=5).shape == (5, 2)
    with pytest.raises(ValueError) as info:
        h._resample(x, n_samples=5, replace=False)
    assert str(info.value) == "Cannot sample 5 out of arrays with dim 3 when replace is False"
    np.testing.assert_array_equal(h._resample(x, random_state=0), h._resample(x, random_state=0))
    with pytest.raises(ValueError):
        h._resample(random_state="bad")
