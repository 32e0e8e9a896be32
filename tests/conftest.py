"""Fixtures shared by the test folders."""
import pytest

from pytarvel.tensor.tensor import QTensor


@pytest.fixture
def no_grad():
    """Switch graph recording off for one test, and back on whatever the test does."""
    QTensor.NO_GRAD = True
    try:
        yield
    finally:
        QTensor.NO_GRAD = False
