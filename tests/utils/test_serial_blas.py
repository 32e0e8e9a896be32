"""Linear algebra on the calling thread alone: same results, and every thread keeps its own budget."""
import threading

import numpy as np
import pytest

from pytarvel._core import tarvel
from pytarvel.utils._serial_blas import serial_blas


def test_result_and_arguments_pass_through_and_the_budget_comes_back():
    a = np.random.default_rng(0).normal(size=(60, 60))
    a = a + a.T
    before = tarvel.get_num_threads()
    values, vectors = serial_blas(np.linalg.eigh, a, UPLO="U")
    np.testing.assert_allclose(vectors @ np.diag(values) @ vectors.T, a, atol=1e-10)
    assert serial_blas(tarvel.get_num_threads) == 1
    assert tarvel.get_num_threads() == before


def test_an_error_comes_through_with_its_type_and_the_budget_still_comes_back():
    before = tarvel.get_num_threads()
    with pytest.raises(np.linalg.LinAlgError):
        serial_blas(np.linalg.cholesky, -np.eye(3))
    assert tarvel.get_num_threads() == before


def test_other_threads_keep_their_budget_while_one_thread_runs_serial():
    inside, release, seen = threading.Event(), threading.Event(), []

    def hold():
        inside.set()
        release.wait(10)

    worker = threading.Thread(target=serial_blas, args=(hold,))
    worker.start()
    try:
        assert inside.wait(10)
        seen.append(tarvel.get_num_threads())
    finally:
        release.set()
        worker.join(10)
    assert seen == [tarvel.get_num_threads()]
