"""numpy linear algebra on the calling thread alone.

numpy's BLAS opens its whole thread team for every call it makes, and a small decomposition makes hundreds of
them: the team costs far more than the work, and on a busy machine one descheduled member holds up every step
(an eigendecomposition of 60 x 60 took half a second with 16 threads against 0.3 ms on one). The decompositions
our models make are small, so they run on the calling thread; numpy calls elsewhere keep their threads.
"""
from pytarvel._core import tarvel as _tarvel


def serial_blas(fn, *args, **kwargs):
    """``fn(*args, **kwargs)`` with the BLAS calls it makes on this thread alone."""
    return _tarvel._call_with_one_blas_thread(lambda: fn(*args, **kwargs))
