"""For child processes of the memory tests: calls made with the heap used up under an address-space limit.

A child imports it with the checkout's ``tests`` folder on ``sys.path``; it changes the process's limits, so it
never runs inside pytest's own process.
"""
import contextlib
import ctypes
import resource

_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p
_libc.malloc.argtypes = [ctypes.c_size_t]
_libc.free.argtypes = [ctypes.c_void_p]


@contextlib.contextmanager
def address_space_limit(room=256 << 20):
    """The process's address space capped at what it uses now plus ``room`` bytes, for the scope."""
    vm = [int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize")][0] << 10
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm + room, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def with_heap_used_up(call, cushion=0):
    """``call()`` with every block malloc can still give taken but ``cushion`` bytes (under an address-space
    limit): "returned" or "MemoryError". The heap is given back afterwards either way."""
    held = [0] * 100000                      # made first: filling the heap must not need the heap
    n = 0
    spare = _libc.malloc(cushion) if cushion else None
    size = 1 << 26
    while size:
        p = _libc.malloc(size)
        if p:
            held[n] = p
            n += 1
        else:
            size >>= 1
    if spare:
        _libc.free(spare)
    try:
        call()
        return "returned"
    except MemoryError:
        return "MemoryError"
    finally:
        for i in range(n):
            _libc.free(held[i])
