"""Thread counts beyond the machine: clamped, and harmless under an address-space limit."""
import os
import subprocess
import sys
import textwrap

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
