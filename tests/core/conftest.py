"""Fixtures shared by the native-core tests."""
import pytest

from pytarvel._core import tarvel


@pytest.fixture(params=[1, 3, 7])
def threads(request):
    """Run the test with 1, 3 and 7 core threads (odd counts split rows unevenly); restore the count."""
    before = tarvel.get_num_threads()
    tarvel.set_num_threads(request.param)
    yield request.param
    tarvel.set_num_threads(before)
