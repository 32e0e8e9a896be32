"""Fixtures shared by the test folders."""
import signal

import pytest

from _children import Children
from pytarvel import _core
from pytarvel.tensor.tensor import QTensor


def _take_ctrl_c_back():
    """A script's background job (`make test &`, `nohup`) starts with SIGINT ignored, and Python then installs no
    KeyboardInterrupt handler in it nor in the interpreters it starts: the tests that stop runs with SIGINT would
    see it do nothing. Each test process catches it again, so its children start with SIGINT's default."""
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


_take_ctrl_c_back()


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
