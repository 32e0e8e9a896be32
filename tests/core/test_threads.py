"""Kernels release the GIL on large tensors: concurrent use from Python threads must stay memory-safe."""
import threading

import numpy as np

from pytarvel._core import Tensor, tarvel


def test_concurrent_kernels_and_inplace_changes_on_shared_tensors():
    square = Tensor(np.arange(300.0 * 300).reshape(300, 300))
    other = Tensor(np.ones((300, 300)))
    errors = []

    def readers():
        try:
            for _ in range(40):
                assert square.add(other).shape == [300, 300]
                Tensor.sum(square, [0])
                Tensor.mult2D(square, other)
                np.array(square)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    def writers():
        try:
            for _ in range(40):
                Tensor.transpose_(square, [1, 0])
                square.add_(other)
                square.mult_(0.5)
                Tensor.fill_rand_normal_(other, 1.0, 0.1)
        except Exception as exc:  # pragma: no cover
            errors.append(exc)

    threads = [threading.Thread(target=f) for f in (readers, writers, readers, writers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert square.shape == [300, 300] and np.isfinite(np.array(square)).all()


def test_results_do_not_depend_on_the_thread_count():
    x = Tensor(np.random.default_rng(3).normal(size=(700, 900)))
    before = tarvel.get_num_threads()
    try:
        tarvel.set_num_threads(1)
        one = [np.array(Tensor.sum(x)), np.array(Tensor.sum(x, [0])), np.array(Tensor.mean(x, [1])), np.array(x.exp())]
        tarvel.set_num_threads(4)
        four = [np.array(Tensor.sum(x)), np.array(Tensor.sum(x, [0])), np.array(Tensor.mean(x, [1])), np.array(x.exp())]
    finally:
        tarvel.set_num_threads(before)
    for a, b in zip(one, four):
        np.testing.assert_array_equal(a, b)
