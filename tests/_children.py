"""Child processes of a test that never outlive it (the ``children`` fixture of conftest.py)."""
import os
import signal
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# `make asan` loads the sanitizer's runtime into the interpreter. A child forked while another thread of its parent
# held that runtime's allocator lock blocks on it for ever: the runtime's fault, not one of the project's.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def fork_status(pid, seconds):
    """The exit code of the forked child `pid`, or None when it did not end within `seconds` (it is killed then)."""
    deadline = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.002)


def skip_hung_forks_under_the_sanitizer(hung):
    """Skips the test, with the reason, when forked children did not end under the sanitizer's runtime."""
    if hung and SANITIZED:
        import pytest
        pytest.skip(f"{hung} forked children did not end: under the sanitizer a child blocks in its runtime's "
                    "allocator lock when another thread of the parent held it at the fork")


class Children:
    """The processes a test starts. Each starts in a process group of its own, so that ending the group also ends
    whatever the child started; when the test ends (passed, failed, timed out or interrupted) every group is killed
    and every child reaped, so that no child outlives its test."""

    def __init__(self):
        self._popens = []
        self._forks = []

    def popen(self, args, **kwargs):
        """``subprocess.Popen`` in a session (and group) of its own."""
        child = subprocess.Popen(args, start_new_session=True, **kwargs)
        self._popens.append(child)
        return child

    def run(self, args, *, input=None, capture_output=False, timeout=None, check=False, **kwargs):
        """``subprocess.run`` in a session of its own; what the child started and left is killed on return."""
        if capture_output:
            kwargs["stdout"] = kwargs["stderr"] = subprocess.PIPE
        if input is not None:
            kwargs["stdin"] = subprocess.PIPE
        child = self.popen(args, **kwargs)
        try:
            out, err = child.communicate(input, timeout)
        finally:
            _end_popen(child)
            self._popens.remove(child)
        if check and child.returncode:
            raise subprocess.CalledProcessError(child.returncode, args, out, err)
        return subprocess.CompletedProcess(args, child.returncode, out, err)

    def exits(self, script, *args, runs=12, at_once=4):
        """[(status, last line of stderr as a list)] of `runs` runs of the Python `script` by /usr/bin/python3, `at_once`
        at a time, with the checkout then `args` as its arguments; ("hung", []) for a run that did not end within
        60 s of its batch's start."""
        results = []
        for first in range(0, runs, at_once):
            started = [self.popen(["/usr/bin/python3", "-c", script, ROOT, *args], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True) for _ in range(min(at_once, runs - first))]
            deadline = time.monotonic() + 60
            for child in started:
                try:
                    _, err = child.communicate(timeout=max(1.0, deadline - time.monotonic()))
                    results.append((child.returncode, err.strip().splitlines()[-1:]))
                except subprocess.TimeoutExpired:
                    _end_popen(child)
                    results.append(("hung", []))
        return results

    def fork(self):
        """``os.fork()`` with the child in a group of its own: 0 in the child, which must end with ``os._exit``, and
        the child's id in the parent, which may reap it itself (``os.waitpid``)."""
        pid = os.fork()
        if pid == 0:
            os.setpgid(0, 0)
            return 0
        try:
            os.setpgid(pid, pid)   # either call may come first; the other finds it done
        except OSError:
            pass
        self._forks.append(pid)
        return pid

    def end_all(self):
        """Kill every group and reap every child not reaped yet."""
        while self._popens:
            _end_popen(self._popens.pop())
        while self._forks:
            _end_fork(self._forks.pop())


def _kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass   # nothing of the group is left


def _end_popen(child):
    # the group outlives a reaped child while anything it started is left, and keeps its id so long
    _kill_group(child.pid)
    for stream in (child.stdin, child.stdout, child.stderr):
        if stream is not None:
            stream.close()
    child.wait()


def _end_fork(pid):
    try:
        # a child not reaped yet still holds its id, so the id (and its group's) is still this child's
        if os.waitpid(pid, os.WNOHANG) == (0, 0):
            _kill_group(pid)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    except ChildProcessError:
        pass   # the test reaped it
