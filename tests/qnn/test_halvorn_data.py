"""The built-in kernel-SVM dataset: the value table, the label map and the seeded draws."""
import importlib.util
import os

import numpy as np
import pytest

from pytarvel.qnn.svm import halvorn
from pytarvel.qnn.svm._halvorn_grid import GRID

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TABLE = np.array(GRID)


def _generator_script():
    loader_spec = importlib.util.spec_from_file_location("gen_halvorn_grid", os.path.join(ROOT, "tools", "gen_halvorn_grid.py"))
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


def test_table_is_the_rule_rounded_to_six_decimals():
    script = _generator_script()
    regenerated = np.array(script.grid_rows())
    assert TABLE.shape == (200, 200) and TABLE.dtype == np.float64
    assert np.array_equal(regenerated, TABLE)
    # the exact values keep clear of rounding midpoints, so the rounding cannot depend on evaluation order
    scaled = np.abs(script.exact_values() * 1e6)
    assert np.min(np.abs(scaled - np.floor(scaled) - 0.5)) > 5e-5


def test_table_statistics():
    values = TABLE.ravel()
    distinct, multiplicity = np.unique(values, return_counts=True)
    assert len(distinct) == 39085
    assert np.bincount(multiplicity).tolist() == [0, 38198, 867, 16, 3, 0, 0, 0, 1]
    assert distinct[multiplicity == 8].tolist() == [0.289309]
    assert sorted(distinct[multiplicity == 4].tolist()) == [0.344664, 0.619659, 0.725368]
    assert values.sum() == pytest.approx(5022.076115, abs=1e-6)
    assert np.std(values) == pytest.approx(0.454550, abs=1e-6)
    assert np.median(values) == pytest.approx(0.183305, abs=1e-6)
    assert not np.any(values == 0)
    assert np.count_nonzero(values == 0.3) == 1 and not np.any(values == -0.3)
    assert np.argmin(values) == 42 * 200 + 159 and values.min() == -0.997419
    assert np.argmax(values) == 124 * 200 + 48 and values.max() == 0.993557
    edges = [round(-1 + 0.1 * k, 1) for k in range(21)]  # the doubles nearest the decimal edges
    assert np.histogram(values, bins=edges)[0].tolist() == [
        222, 566, 838, 1270, 1761, 1984, 1795, 2095, 2070, 2174, 2539, 3201, 3274, 3464, 3302, 2918, 2618,
        1973, 1373, 563]


@pytest.mark.parametrize("cells, values", [
    ([(0, k) for k in range(10)], [-0.333266, -0.298571, -0.266502, -0.237092, -0.209959, -0.185059, -0.163521,
                                   -0.148223, -0.143843, -0.156228]),
    ([(k, 0) for k in range(5)], [-0.333266, -0.30054, -0.273863, -0.254841, -0.24723]),
    ([(0, k) for k in range(195, 200)], [-0.068852, -0.104767, -0.144069, -0.184016, -0.222813]),
    ([(199, k) for k in range(8)], [-0.184051, -0.164026, -0.158018, -0.163516, -0.177706, -0.198163, -0.22328,
                                    -0.252343]),
    ([(199, 199), (100, 100), (0, 100), (100, 0)], [-0.198756, -0.18504, -0.18504, -0.18504]),
    ([(50, 50), (150, 150), (50, 150), (150, 50)], [-0.599117, -0.599117, -0.507462, -0.507462]),
    ([(112, 58), (196, 97), (191, 78), (70, 63), (79, 17)], [0.3, 0.000038, 0.000092, -0.000065, -0.000074]),
])
def test_telling_cells(cells, values):
    assert [TABLE[c] for c in cells] == values


def test_exact_coincidences():
    k = np.arange(100)
    assert np.array_equal(TABLE[k, 100], TABLE[k + 100, 100])
    assert np.array_equal(TABLE[100, k], TABLE[100, k + 100])
    assert np.array_equal(TABLE[k, k + 100], TABLE[k + 100, k])
    assert np.array_equal(TABLE[k, 100 - k], TABLE[k + 100, (200 - k) % 200])
    eights = [(25, 25), (25, 125), (75, 75), (75, 175), (125, 25), (125, 125), (175, 75), (175, 175)]
    assert sorted(zip(*np.nonzero(TABLE == 0.289309))) == eights
    assert len(np.unique(TABLE[::25, ::25])) == 40


CLASS_SIZES = [  # gap, +1, -1, 0
    (-0.3, 31564, 8436, 0), (0.0, 25225, 14775, 0), (0.1, 22686, 12601, 4713), (0.2, 19485, 10531, 9984),
    (0.3, 16210, 8436, 15354), (0.4, 12747, 6641, 20612), (0.5, 9445, 4657, 25898), (0.6, 6527, 2896, 30577),
    (0.7, 3909, 1626, 34465), (0.8, 1936, 788, 37276), (0.9, 563, 222, 39215), (0.95, 118, 65, 39817),
    (0.99, 3, 8, 39989), (0.993557, 0, 4, 39996), (0.997419, 0, 0, 40000),
]


def _labels(gap):
    return np.where(TABLE > gap, 1.0, np.where(TABLE < -gap, -1.0, 0.0))


@pytest.mark.parametrize("gap, plus, minus, zero", CLASS_SIZES)
def test_class_sizes_by_gap(gap, plus, minus, zero):
    labels = _labels(gap)
    assert [np.count_nonzero(labels == v) for v in (1, -1, 0)] == [plus, minus, zero]


@pytest.mark.parametrize("gap", [0.3, -0.3, 0.0, 0.29, 0.55, 0.3 - 1e-12, np.nextafter(0.3, -1.0),
                                 0.993557, np.nextafter(0.993557, -1.0), 0.997419, np.nextafter(0.997419, 2.0),
                                 -0.997419, np.nextafter(-0.997419, 0.0), 0.289309, 0.000038, -0.18504, 1.5])
def test_label_map_follows_the_rule(gap):
    *_, sample_total = halvorn.gen_vqc_qsvm_data(0, 0, gap)
    assert sample_total.shape == (200, 200) and sample_total.dtype == np.float64
    assert np.array_equal(sample_total, _labels(gap))


def test_cell_equal_to_gap_is_unlabelled():
    assert halvorn.gen_vqc_qsvm_data(0, 0)[4][112, 58] == 0.0
    assert halvorn.gen_vqc_qsvm_data(0, 0, 0.29)[4][112, 58] == 1.0


def _replay(training_size, test_size, gap, seed):
    """The documented draw order: +1 class first, row index before column index, rejection sampling."""
    np.random.seed(seed)
    labels = _labels(gap)
    n = training_size + test_size
    groups = []
    for wanted in (1.0, -1.0):
        points = []
        while len(points) < n:
            r, c = np.random.choice(200), np.random.choice(200)
            if labels[r, c] == wanted:
                points.append([2 * np.pi * r / 200, 2 * np.pi * c / 200])
        groups.append(np.array(points).reshape(n, 2))
    plus, minus = groups  # label 0 goes with the +1 cells, label 1 with the -1 cells
    t = training_size
    return (np.concatenate((minus[:t], plus[:t])), np.concatenate((minus[t:], plus[t:])),
            np.array([1] * t + [0] * t, dtype=int), np.array([1] * test_size + [0] * test_size, dtype=int))


@pytest.mark.parametrize("training_size, test_size, gap, seed", [
    (20, 10, 0.3, 0), (3, 4, 0.0, 1), (0, 5, 0.5, 2), (6, 0, 0.9, 3), (2, 2, -0.3, 4)])
def test_seeded_draws_replay(training_size, test_size, gap, seed):
    expected = _replay(training_size, test_size, gap, seed)
    np.random.seed(seed)
    got = halvorn.gen_vqc_qsvm_data(training_size, test_size, gap)
    for e, g in zip(expected, got):
        assert g.dtype == e.dtype and np.array_equal(g, e)
    assert got[0].shape == (2 * training_size, 2) and got[1].shape == (2 * test_size, 2)
    # label 1 sits on -1 cells and label 0 on +1 cells, every coordinate a lattice angle
    for data, label in ((got[0], got[2]), (got[1], got[3])):
        idx = data * 200 / (2 * np.pi)
        assert np.allclose(idx, np.round(idx), atol=1e-9)
        cells = got[4][np.round(idx[:, 0]).astype(int), np.round(idx[:, 1]).astype(int)]
        assert np.array_equal(cells, np.where(label == 1, -1.0, 1.0))


def test_defaults_and_empty_sizes():
    np.random.seed(5)
    train_data, test_data, train_label, test_label, sample_total = halvorn.gen_vqc_qsvm_data()
    assert [a.shape for a in (train_data, test_data, train_label, test_label)] == [(40, 2), (20, 2), (40,), (20,)]
    assert train_label.tolist() == [1] * 20 + [0] * 20 and test_label.tolist() == [1] * 10 + [0] * 10
    state = np.random.get_state()[1].copy()
    empty = halvorn.gen_vqc_qsvm_data(0, 0)
    assert np.array_equal(np.random.get_state()[1], state)  # no draw at all
    assert [a.shape for a in empty[:4]] == [(0, 2), (0, 2), (0,), (0,)]
    assert np.array_equal(empty[4], sample_total)
    # more points than the class has cells: repeats are allowed and the call completes
    data = halvorn.gen_vqc_qsvm_data(70, 0, 0.95)[0]
    assert len({tuple(p) for p in data[:70]}) <= 65


@pytest.mark.parametrize("gap", [0.993557, 1.0, np.nextafter(-0.997419, -1.0), -2.0, float("nan")])
def test_gap_leaving_a_class_empty_raises_before_drawing(gap):
    state = np.random.get_state()[1].copy()
    with pytest.raises(ValueError, match="no grid cell of class"):
        halvorn.gen_vqc_qsvm_data(1, 0, gap)
    assert np.array_equal(np.random.get_state()[1], state)
    halvorn.gen_vqc_qsvm_data(0, 0, gap)  # nothing to draw: any gap is accepted


def test_each_call_builds_its_own_arrays():
    a = halvorn.gen_vqc_qsvm_data(0, 0)[4]
    a[:] = 7
    assert not np.any(halvorn.gen_vqc_qsvm_data(0, 0)[4] == 7)
