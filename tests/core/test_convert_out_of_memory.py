"""Conversions of numpy arrays, lists and scalars under an address-space limit: when the tensor or a copy that a
conversion needs has no room, the call raises MemoryError and the process goes on working.

Each case runs in a child process with the source made first and then a limit of 1.5 tensors ("tensor fits":
room for the result but not for numpy's converted copy as well) or half a tensor ("nothing fits"). Layouts that
are read in place (C-contiguous float64 and int64, alone or as the leaves of a list) need no copy, so with room
for the tensor they convert.
"""
import os
import sys

import pytest

from _children import ROOT

_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

_CHILD = r'''
import sys
sys.path[:0] = [sys.argv[1], sys.argv[1] + "/tests"]
import numpy as np
# Loaded before the limit: in a process of more than one thread, a failed allocation makes the C library try a
# fresh arena, which can take the address space that loading the module would need under the limit.
import numpy.testing
from _heap import address_space_limit, with_heap_used_up
import pylattira as lt
from pytarvel._core import Tensor
from pytarvel.tensor.tensor import QTensor

N = 1 << 24                                   # a tensor of 128 MiB
SOURCES = {
    "float64": lambda: np.ones(N),
    "float64 reversed": lambda: np.ones(N)[::-1],
    "float64 Fortran order": lambda: np.asfortranarray(np.ones((1 << 12, 1 << 12))),
    "float64 big-endian": lambda: np.ones(N, dtype=">f8"),
    "float32": lambda: np.ones(N, dtype=np.float32),
    "float16 reversed": lambda: np.ones(N, dtype=np.float16)[::-1],
    "int64": lambda: np.ones(N, dtype=np.int64),
    "int64 reversed": lambda: np.ones(N, dtype=np.int64)[::-1],
    "int32": lambda: np.ones(N, dtype=np.int32),
    "int32 every other": lambda: np.ones(2 * N, dtype=np.int32)[::2],
    "uint8": lambda: np.ones(N, dtype=np.uint8),
    "uint64 reversed": lambda: np.ones(N, dtype=np.uint64)[::-1],
    "bool": lambda: np.ones(N, dtype=bool),
    "bool reversed": lambda: np.ones(N, dtype=bool)[::-1],
    "object": lambda: np.full(N, 1.0, dtype=object),
    "object reversed": lambda: np.full(N, 1.0, dtype=object)[::-1],
    "nested list": lambda: [[1.0] * (1 << 12) for _ in range(1 << 12)],
    "list of arrays": lambda: [np.ones(1 << 12) for _ in range(1 << 12)],
}

machine = lt.CpuEngine()
machine.boot_engine()
q = machine.take_qubits(2)
v = lt.var(0.3)
prog = lt.LtProgram() << lt.RY(q[0], v)
ham = lt.PauliExpr({"Z0": 1.0})


def batch_rows(a):
    return machine.observe_mean_batch(prog, [ham], q, [v], np.reshape(a, (-1, 1)))


CALLS = {
    "QTensor": lambda a: np.array(Tensor.sum(QTensor(a).data))[0],
    "amplitude_prep": lambda a: lt.amplitude_prep([], a),
    "observe_mean_batch": batch_rows,
    "HhlSolver": lambda a: lt.HhlSolver(machine).build_solver_circuit(a, [1.0, 1.0], 3),
}


def works():
    """Conversions and computations of every kind after the refusal."""
    small = np.arange(12, dtype=np.int64).reshape(3, 4)[:, ::-1]
    t = QTensor(small)
    np.testing.assert_array_equal(t.to_numpy(), small)
    np.testing.assert_array_equal((t * 2.0).to_numpy(), 2 * small)
    np.testing.assert_array_equal(QTensor([[1.0, 2], [3, True]]).to_numpy(), [[1, 2], [3, 1]])
    np.testing.assert_array_equal(QTensor(np.array([True, False, False])[::-1]).to_numpy(), [0, 0, 1])
    np.testing.assert_allclose(machine.probs_as_list(lt.amplitude_prep(q, np.array([0.0, 3.0, 0.0, 4.0])[::-1]), q),
                               [0.64, 0.0, 0.36, 0.0], atol=1e-12)
    np.testing.assert_allclose(batch_rows(np.array([0.0, np.pi], dtype=np.float32)[::-1]), [[-1.0], [1.0]],
                               atol=1e-6)


source, call, room = SOURCES[sys.argv[2]](), CALLS[sys.argv[3]], float(sys.argv[4])
with address_space_limit(room=int(room * N * 8)):
    try:
        got = call(source)
        print("returned")
        if sys.argv[3] == "QTensor":
            assert got == N, got
    except MemoryError:
        print("MemoryError")
    works()
if sys.argv[3] == "QTensor":
    assert call(source) == N                  # the same source once there is room
works()
'''

_READ_IN_PLACE = {"float64", "int64", "list of arrays"}
_CORE_SOURCES = ["float64", "float64 reversed", "float64 Fortran order", "float64 big-endian", "float32",
                 "float16 reversed", "int64", "int64 reversed", "int32", "int32 every other", "uint8",
                 "uint64 reversed", "bool", "bool reversed", "object", "object reversed", "nested list",
                 "list of arrays"]
# The simulator's calls copy every source into values of their own.
_SIMULATOR_CASES = [(call, source) for call in ["amplitude_prep", "observe_mean_batch", "HhlSolver"]
                    for source in ["float64 reversed", "float32", "int64 reversed", "bool reversed"]]
_SIMULATOR_CASES += [("amplitude_prep", "object reversed")]

_ROOMS = {"tensor fits": 1.5, "nothing fits": 0.5}


def _outcome(children, source, call, room):
    done = children.run([sys.executable, "-c", _CHILD, ROOT, source, call, str(_ROOMS[room])],
                        capture_output=True, timeout=120, text=True)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return done.stdout.strip()


@pytest.mark.skipif(_ASAN, reason="the sanitizer's allocator keeps its own reserve under an address-space limit")
@pytest.mark.parametrize("room", list(_ROOMS))
@pytest.mark.parametrize("source", _CORE_SOURCES)
def test_a_tensor_or_copy_without_room_raises_memory_error(children, source, room):
    expected = "returned" if room == "tensor fits" and source in _READ_IN_PLACE else "MemoryError"
    assert _outcome(children, source, "QTensor", room) == expected


@pytest.mark.skipif(_ASAN, reason="the sanitizer's allocator keeps its own reserve under an address-space limit")
@pytest.mark.parametrize("room", list(_ROOMS))
@pytest.mark.parametrize("call,source", _SIMULATOR_CASES)
def test_the_simulators_copies_without_room_raise_memory_error(children, call, source, room):
    assert _outcome(children, source, call, room) == "MemoryError"


_SCALARS = r'''
import sys
sys.path[:0] = [sys.argv[1], sys.argv[1] + "/tests"]
import numpy as np
from _heap import address_space_limit, with_heap_used_up
import pylattira as lt
from pytarvel.tensor.tensor import QTensor

values = [2.5, 7, True, np.float32(0.5), np.int16(-3), np.bool_(True), [1.0, 2.0], [[1, 2], [3, 4]],
          np.arange(6.0)[::-1], np.arange(6, dtype=np.int32)]
expected = [QTensor(x).to_numpy() for x in values]
machine = lt.CpuEngine()
machine.boot_engine()
q = machine.take_qubits(3)
outcomes = set()
with address_space_limit():
    for x, want in zip(values, expected):
        for cushion in (0, 1 << 10, 1 << 14):
            outcomes.add(with_heap_used_up(lambda: QTensor(x), cushion))
            outcomes.add(with_heap_used_up(lambda: lt.amplitude_prep(q, np.ravel(x)), cushion))
        np.testing.assert_array_equal(QTensor(x).to_numpy(), want)
assert outcomes <= {"returned", "MemoryError"}, outcomes
print("ok")
'''


@pytest.mark.skipif(_ASAN, reason="the sanitizer's allocator keeps its own reserve under an address-space limit")
def test_small_conversions_with_the_heap_used_up_raise_memory_error_or_return(children):
    done = children.run([sys.executable, "-c", _SCALARS, ROOT], capture_output=True, timeout=120, text=True)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert done.stdout.strip() == "ok"
