"""Metric kernels of the GAN evaluation module, against worked numbers and independent references."""
import math

import numpy as np
import pytest
import torch
from scipy.optimize import linear_sum_assignment, linprog
from scipy.spatial.distance import cdist

import pytarvel.utils.fennimark as fm


def t(rows, dtype=torch.float32):
    return torch.tensor(rows, dtype=dtype)


@pytest.mark.parametrize("fn, args, expected", [
    (fm.inception_score, ([[0.9, 0.1], [0.1, 0.9]],), 1.444935),
    (fm.inception_score, ([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 0, 0]],), 2.828427),
    (fm.inception_score, ([[1.8, 0.2], [0.2, 1.8]],), 2.087837),
    (fm.inception_score, ([[1.0, 0.0], [0.0, 1.0]],), 2.0),
    (fm.inception_score, ([[0.3, 0.7]],), 1.0),
    (fm.mode_score, ([[0.9, 0.1], [0.2, 0.8]], [[0.5, 0.5]]), 1.310472),
    (fm.mode_score, ([[1.0, 0.0], [0.0, 1.0]], [[0.5, 0.5]]), 2.0),
    (fm.mode_score, ([[1.0, 0.0], [0.0, 1.0]], [[1.0, 0.0]] * 3), 4e-10),
    (fm.mode_score, ([[1.0, 0.0]], [[1.0, 0.0]]), 1.0),
])
def test_softmax_scores_worked_numbers(fn, args, expected):
    got = float(fn(*[t(a) for a in args]))
    assert math.isfinite(got)
    assert got == pytest.approx(expected, rel=1e-5)


def test_ent_worked_examples_and_entropy_score():
    e = fm.ent(t([[0.5, 3.0], [0.5, 0.2]]), 1)
    assert e["probs"].tolist() == pytest.approx([0.25, 0.75, 0.0])
    assert float(e["ent"]) == pytest.approx(0.562335, rel=1e-6)
    e = fm.ent(t([[0.5, 3.0], [2.0, 4.0]]), 1)
    assert e["probs"].tolist() == pytest.approx([0.5, 0.0, 0.5])
    assert float(e["ent"]) == pytest.approx(math.log(2), rel=1e-6)
    # a bound nobody is below: all mass on the unmatched outcome
    e = fm.ent(t([[0.5, 3.0], [2.0, 4.0]]), 0.1)
    assert e["probs"].tolist() == [0.0, 0.0, 1.0] and float(e["ent"]) == 0.0
    # entropy_score hands ent the transposed squared distances, one dict per bound
    X, Y = t([[0.0], [1.0]]), t([[0.0], [0.2], [5.0]])
    scores = fm.entropy_score(X, Y, [0.05, 0.05, 100.0])
    assert len(scores) == 3 and scores[0] is not scores[1]
    assert scores[0]["probs"].tolist() == pytest.approx([0.25, 0.25, 0.0, 0.5])
    assert float(scores[2]["ent"]) == pytest.approx(math.log(3), rel=1e-5)
    assert fm.entropy_score(X, Y, []) == []


def _brute_knn(real, fake, k):
    points = np.concatenate([real, fake])
    label = np.r_[np.ones(len(real)), np.zeros(len(fake))]
    d = cdist(points, points, "sqeuclidean")
    np.fill_diagonal(d, np.inf)
    nearest = np.argsort(d, axis=0, kind="stable")[:k]
    pred = (label[nearest].sum(0) >= k / 2).astype(float)
    tp = (pred * label).sum(); fp = (pred * (1 - label)).sum()
    fn = ((1 - pred) * label).sum(); tn = ((1 - pred) * (1 - label)).sum()
    return dict(tp=tp, fp=fp, fn=fn, tn=tn, acc=(pred == label).mean(),
                acc_real=tp / (tp + fn), acc_fake=tn / (tn + fp))


@pytest.mark.parametrize("k", range(1, 8))
def test_knn_against_brute_force_leave_one_out(k):
    rng = np.random.default_rng(k)
    real = rng.normal(size=(23, 5))
    fake = rng.normal(loc=0.4, size=(19, 5))
    R, Fk = torch.from_numpy(real), torch.from_numpy(fake)
    s = fm.knn(fm.distance(R, R, False), fm.distance(R, Fk, False), fm.distance(Fk, Fk, False), k, False)
    want = _brute_knn(real, fake, k)
    for name, value in want.items():
        assert float(getattr(s, name)) == pytest.approx(value, abs=1e-6), name
    assert s.k is k and len(vars(s)) == 10


def test_knn_worked_cases():
    a = torch.randn(6, 3)
    far = a + 100.0
    s = fm.compute_score(a, far, k=1).knn
    assert [float(getattr(s, f)) for f in ("acc", "acc_real", "acc_fake", "precision", "recall")] == \
        pytest.approx([1, 1, 1, 1, 1])
    spread = torch.arange(18.0).reshape(6, 3) * 10          # points well apart; the copy is the nearest
    s = fm.compute_score(spread, spread.clone(), k=1).knn
    assert (float(s.tp), float(s.tn), float(s.fn), float(s.fp)) == (0, 0, 6, 6)
    assert float(s.acc) == 0 and float(s.precision) == 0
    M = fm.distance(spread, spread, False)
    s = fm.knn(M, M, M, 0, False)                            # no neighbours: all predicted real
    assert (float(s.tp), float(s.fp), float(s.fn), float(s.tn)) == (6, 6, 0, 0)
    assert float(s.recall) == pytest.approx(1) and float(s.acc_fake) == 0
    assert fm.Score_knn.acc == 0 and fm.Score.knn is None


def _lp_emd(C):
    n, m = C.shape
    rows = [np.kron(np.eye(n)[i], np.ones(m)) for i in range(n)]
    cols = [np.kron(np.ones(n), np.eye(m)[j]) for j in range(m)]
    res = linprog(C.ravel(), A_eq=np.array(rows + cols), b_eq=np.r_[np.full(n, 1 / n), np.full(m, 1 / m)],
                  bounds=(0, None), method="highs")
    return res.fun


@pytest.mark.parametrize("n, m", [(12, 12), (7, 11), (9, 4)])
def test_references_distance_wasserstein_mmd(n, m):
    rng = np.random.default_rng(n * 31 + m)
    X, Y = rng.normal(size=(n, 2, 3)), rng.normal(loc=0.5, size=(m, 2, 3))
    Xt, Yt = torch.from_numpy(X), torch.from_numpy(Y)
    Xs, Ys = Xt.clone(), Yt.clone()
    ref = cdist(X.reshape(n, -1), Y.reshape(m, -1), "sqeuclidean")
    M = fm.distance(Xt, Yt, False)
    assert M.dtype == torch.get_default_dtype() and tuple(M.shape) == (n, m)
    np.testing.assert_allclose(M.numpy(), ref, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(fm.distance(Xt, Yt, True).numpy(), np.sqrt(ref), rtol=1e-5, atol=1e-5)

    cost = np.sqrt(np.abs(M.numpy().astype(np.float64)))
    if n == m:
        r, c = linear_sum_assignment(cost)
        want = cost[r, c].mean()
    else:
        want = _lp_emd(cost)
    assert float(fm.wasserstein(M, True)) == pytest.approx(want, rel=1e-5)

    Mxx, Myy = fm.distance(Xt, Xt, False), fm.distance(Yt, Yt, False)
    dxx = cdist(X.reshape(n, -1), X.reshape(n, -1), "sqeuclidean")
    dyy = cdist(Y.reshape(m, -1), Y.reshape(m, -1), "sqeuclidean")
    scale = dxx.mean()
    k = [np.exp(-d / (2 * scale * 1.5 ** 2)).mean() for d in (dxx, dyy, ref)]
    got = fm.mmd(Mxx, M, Myy, 1.5)
    assert type(got) is float and got == pytest.approx(math.sqrt(k[0] + k[1] - 2 * k[2]), rel=1e-4)
    # inputs untouched, also their shapes
    assert torch.equal(Xt, Xs) and torch.equal(Yt, Ys) and tuple(Xt.shape) == (n, 2, 3)


def test_mmd_of_identical_sets_is_zero_even_when_rounding_goes_negative():
    M = fm.distance(torch.ones(4, 3), torch.ones(4, 3) * 2, False)
    assert fm.mmd(M, M, M, 1) == 0.0
    tiny = torch.full((3, 3), 1.0)
    cross = tiny - 1e-7                        # slightly closer across than within: estimate < 0
    assert fm.mmd(tiny, cross, tiny, 1) == 0.0
    assert math.isnan(fm.mmd(torch.zeros(1, 1), torch.zeros(1, 1), torch.zeros(1, 1), 1))


def _fid_reference(X, Y):
    m, mw = X.mean(0), Y.mean(0)
    C1, C2 = np.cov(X.T), np.cov(Y.T)
    w, V = np.linalg.eigh(C1)
    S = (V * np.sqrt(np.clip(w, 0, None))) @ V.T
    tr_sqrt = np.sqrt(np.clip(np.linalg.eigvalsh(S @ C2 @ S), 0, None)).sum()
    return math.sqrt(((m - mw) ** 2).sum() + np.trace(C1) + np.trace(C2) - 2 * tr_sqrt)


def test_fid_against_eigen_reference_and_shift():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(60, 6))
    Y = rng.normal(size=(45, 6)) @ rng.normal(size=(6, 6)) * 0.5 + 1.0
    got = float(fm.fid(torch.from_numpy(X), torch.from_numpy(Y)))
    assert got == pytest.approx(_fid_reference(X, Y), abs=1e-6)
    s = np.array([3.0, 0, 4.0, 0, 0, 0])
    assert float(fm.fid(torch.from_numpy(X), torch.from_numpy(X + s))) == pytest.approx(5.0, abs=1e-6)
    same = float(fm.fid(torch.from_numpy(X), torch.from_numpy(X)))
    assert math.isfinite(same) and same < 1e-3


def test_softmax_scores_against_float64_numpy_and_eps_lookup(monkeypatch):
    rng = np.random.default_rng(2)
    P = rng.dirichlet(np.ones(5), size=40)
    Q = rng.dirichlet(np.ones(5) * 3, size=30)
    m, mq = P.mean(0), Q.mean(0)
    e = 1e-20
    is_ref = np.exp((P * (np.log(P + e) - np.log(m + e))).sum(1).mean())
    ms_ref = np.exp((P * (np.log(P + e) - np.log(m + e))).sum(1).mean() - (m * (np.log(m + e) - np.log(mq + e))).sum())
    Pt, Qt = torch.from_numpy(P), torch.from_numpy(Q)
    assert float(fm.inception_score(Pt)) == pytest.approx(is_ref, rel=1e-12)
    assert float(fm.mode_score(Pt, Qt)) == pytest.approx(ms_ref, rel=1e-12)
    with pytest.raises(TypeError):
        fm.inception_score(X=Pt)
    # the module constant is read at every call
    zeros = t([[1.0, 0.0], [0.5, 0.5]])
    before = float(fm.inception_score(zeros))
    monkeypatch.setattr(fm, "eps", 0.0)
    assert math.isfinite(before) and math.isnan(float(fm.inception_score(zeros)))
    monkeypatch.delattr(fm, "eps")
    with pytest.raises(NameError):
        fm.mode_score(zeros, zeros)


def test_records_are_plain_classes_and_compute_score_fills_a_fresh_one(monkeypatch):
    for cls, fields in ((fm.Score_knn, ["acc", "acc_real", "acc_fake", "precision", "recall", "tp", "fp", "fn", "tn"]),
                        (fm.Score, ["emd", "mmd", "knn"])):
        assert cls.__bases__ == (object,) and cls.__doc__ is None and cls.__module__ == "pytarvel.utils.fennimark"
        assert [f for f in vars(cls) if not f.startswith("__")] == fields
        with pytest.raises(TypeError):
            cls(1)
    a, b = torch.randn(8, 3), torch.randn(9, 3)
    s1, s2 = fm.compute_score(a, b), fm.compute_score(a, b, 2, 2, False)
    assert s1 is not s2 and isinstance(s1.knn, fm.Score_knn) and s1.knn.k == 1 and s2.knn.k == 2
    assert type(s1.mmd) is float and fm.Score.emd == 0 and fm.Score.mmd == 0

    class Other:
        pass
    monkeypatch.setattr(fm, "Score", Other)
    assert isinstance(fm.compute_score(a, b), Other)
