"""Fixtures shared by the test folders."""
import pytest

from _children import Children
from pytarvel import _core
from pytarvel.tensor.tensor import QTensor


@pytest.fixture
def no_grad():
    """Switch graph recording off for one test, and back on whatever the test does."""
    QTensor.NO_GRAD = True
    try:
        yield
    finally:
        QTensor.NO_GRAD = False


@pytest.fixture(autouse=True)
def _repeatable_core_generator():
    """Layers fill some weights from the core's own generator (seeded from the OS at load): every test
    starts it from the same seed, so a test's outcome never depends on the run."""
    _core.tarvel.manual_seed(20261217)


@pytest.fixture
def children():
    """A ``Children`` for the test: the processes it starts through it are killed and reaped when it ends."""
    started = Children()
    try:
        yield started
    finally:
        started.end_all()
