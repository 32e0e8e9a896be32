"""Use of the core from Python threads stays memory-safe, also for threads that the interpreter ends at exit."""
import threading

import numpy as np
import pytest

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
    w = Tensor(np.random.default_rng(4).normal(size=(900, 600)))
    linear = tarvel._Linear(600, False, "")

    def results():
        return [np.array(r) for r in (Tensor.sum(x), Tensor.sum(x, [0]), Tensor.mean(x, [1]), x.exp(),
                                      linear._forward(w, None, x), linear._backward(w, None, x, linear._forward(w, None, x), 1))]

    before = tarvel.get_num_threads()
    try:
        tarvel.set_num_threads(1)
        one = results()
        tarvel.set_num_threads(4)
        four = results()
    finally:
        tarvel.set_num_threads(before)
    for a, b in zip(one, four):
        np.testing.assert_array_equal(a, b)


# Six daemon threads loop on tensor operations whose arguments are converted by Python code that lets other
# threads run (its __float__, __index__ or __iter__ sleeps), and the script ends 0.2 s in. At
# interpreter shutdown such a thread is ended (pthread_exit) as it takes the interpreter lock back inside that
# code. The process must exit with the script's status: the forced unwind may neither be swallowed nor pass
# frames that may not throw (an abort), nor release the conversion's Python objects without the interpreter
# lock (a segfault in the final garbage collection).
_DAEMONS = r"""
import numbers, sys, threading, time
sys.path.insert(0, sys.argv[1])
from pytarvel._core import Tensor, tarvel
form = sys.argv[2]


def pause():
    time.sleep(0.0005)


class Slow:
    def __float__(self):
        pause()
        return 1.5

    def __index__(self):
        pause()
        return 2


class SlowList(list):
    def __iter__(self):
        pause()
        return iter([Tensor([1.0, 2.0]), Tensor([3.0, 4.0])])


numbers.Real.register(Slow)
slow = Slow()


def loop(k):
    t, u, w = Tensor([1.0] * 1000), Tensor([2.0] * 1000), Tensor([2.0] * 4)
    while True:
        if form == "operand":
            if k % 2 == 0:
                t.add(slow)  # a direct entry point
            else:
                t.add(u)  # no Python code inside
        elif form == "nested list":
            Tensor([[slow, slow], [slow, slow]])
        elif form == "iterable":
            Tensor(SlowList())
        elif form == "shape":
            w.reshape([slow, slow])
        elif form == "tensor list":
            tarvel.concat(SlowList(), 0)


for k in range(6):
    threading.Thread(target=loop, args=(k,), daemon=True).start()
time.sleep(0.2)
"""


@pytest.mark.parametrize("form", ["operand", "nested list", "iterable", "shape", "tensor list"])
def test_a_script_that_ends_while_daemon_threads_convert_arguments_in_python_exits_with_its_status(children, form):
    results = children.exits(_DAEMONS, form)
    assert results == [(0, [])] * len(results), results


# A list subclass whose __iter__ yields new Tensors: each must live while the call reads it.
@pytest.mark.parametrize("call", [
    lambda items: tarvel.concat(items, 0),
    lambda items: tarvel.stack(items, 0).reshape([4]),
])
def test_tensor_lists_keep_the_tensors_an_iterator_made_alive(call):
    class Fresh(list):
        def __iter__(self):
            return iter([Tensor([1.0, 2.0]), Tensor([3.0, 4.0])])

    for _ in range(50):
        assert np.array(call(Fresh())).tolist() == [1.0, 2.0, 3.0, 4.0]
