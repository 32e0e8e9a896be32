"""Thread counts beyond the machine or the CPUs the process may use: clamped, and harmless under an
address-space limit."""
import os
import subprocess
import sys
import textwrap

import pytest

from pytarvel._core import tarvel

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_thread_count_is_clamped_to_the_cpus():
    before = tarvel.get_num_threads()
    try:
        tarvel.set_num_threads(4096)
        assert 1 <= tarvel.get_num_threads() <= min(os.cpu_count(), 64)
    finally:
        tarvel.set_num_threads(before)


def test_many_threads_under_an_address_space_limit_finish():
    # The BLAS library used to retry buffers for 64 threads forever once the address space was nearly full.
    # The child starts with the default thread count, as a user's interpreter does.
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    script = textwrap.dedent("""
        import resource, sys
        sys.path.insert(0, sys.argv[1])
        import numpy as np
        from pytarvel._core import Tensor, tarvel
        vm = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize")][0] << 10
        limit = vm + (256 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        tarvel.set_num_threads(64)
        a = Tensor(np.ones((300, 300)))
        print(float(np.array(Tensor.mult2D(a, a))[0, 0]))
    """)
    out = subprocess.run([sys.executable, "-c", script, ROOT], capture_output=True, text=True, timeout=60,
                         env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "300.0"


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs CPUs to leave out")
def test_threads_follow_the_cpus_the_process_is_pinned_to_after_it_started(children):
    # As a job's own code (os.sched_setaffinity) or `taskset -p` pins it to two CPUs: the default becomes 2,
    # a larger budget set before runs on a team of two threads on those CPUs, and a larger setting is
    # clamped to them.
    script = textwrap.dedent("""
        import os, sys, time
        sys.path.insert(0, sys.argv[1])
        import numpy as np
        from pytarvel._core import tarvel
        from pytarvel.tensor import QTensor, tensor as T

        def ticks():  # CPU time of each thread of the process
            out = {}
            for tid in os.listdir("/proc/self/task"):
                with open(f"/proc/self/task/{tid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                out[int(tid)] = int(fields[11]) + int(fields[12])
            return out

        def burst():
            for _ in range(20):
                T.matmul(a, a)
                T.add(a, a)

        a = QTensor(np.ones((1000, 1000)))
        everywhere, cpus = os.sched_getaffinity(0), set(sorted(os.sched_getaffinity(0))[:2])
        os.sched_setaffinity(0, cpus)
        default = tarvel.get_num_threads()
        os.sched_setaffinity(0, everywhere)
        tarvel.set_num_threads(8)
        burst()                          # a team of up to eight threads on every CPU
        os.sched_setaffinity(0, cpus)
        budget = tarvel.get_num_threads()
        burst()
        time.sleep(0.1)                  # the threads left out of the team stop spinning
        before = ticks()
        burst()
        burst()
        ran = [tid for tid, t in ticks().items() if t > before.get(tid, 0)]
        on_cpus = all(os.sched_getaffinity(tid) <= cpus for tid in ran)
        tarvel.set_num_threads(8)
        print(default, budget, tarvel.get_num_threads(), len(ran), on_cpus)
    """)
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    out = children.run([sys.executable, "-c", script, ROOT], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    default, budget, clamped, ran, on_cpus = out.stdout.split()
    assert (int(default), int(budget), int(clamped)) == (2, 2, 2)
    assert 1 <= int(ran) <= 2 and on_cpus == "True"


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs CPUs to widen to")
def test_a_count_set_while_pinned_narrow_is_kept_when_the_pin_widens(children):
    # The count is the user's; the CPUs bound it at each job, so a wider pin later lets it use them.
    script = textwrap.dedent("""
        import os, sys
        sys.path.insert(0, sys.argv[1])
        import numpy as np
        from pytarvel._core import tarvel
        from pytarvel.tensor import QTensor, tensor as T

        cpus = sorted(os.sched_getaffinity(0))
        wide = set(cpus[:4])
        a = np.arange(10 ** 6, dtype=float).reshape(1000, 1000)
        seen = []
        for pin in ({cpus[0]}, wide, {cpus[0]}, wide):
            os.sched_setaffinity(0, pin)
            if not seen:
                tarvel.set_num_threads(4)
            seen.append(tarvel.get_num_threads())
            assert np.array_equal(T.add(QTensor(a), QTensor(a[0])).to_numpy(), a + a[0])
        print(*seen)
    """)
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    out = children.run([sys.executable, "-c", script, ROOT], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    wide = min(4, len(os.sched_getaffinity(0)))
    assert [int(n) for n in out.stdout.split()] == [1, wide, 1, wide]
