"""However the suite was started, the children that its tests stop with SIGINT get Ctrl-C as a user's program
does. A script's background job (`make test &`) starts with SIGINT ignored, which every process it starts
inherits, and in which Python installs no KeyboardInterrupt handler."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

_SIGINT_IN_CHILD = "import signal; print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)"

_IGNORING_SIGINT = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                    "os.execv(sys.argv[1], sys.argv[1:])")


def test_a_tests_child_gets_ctrl_c(children):
    out = children.run([sys.executable, "-c", _SIGINT_IN_CHILD], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "True", out.stderr


def test_a_suite_started_with_sigint_ignored_gives_its_children_ctrl_c_back(children):
    here = os.path.relpath(__file__, ROOT) + "::test_a_tests_child_gets_ctrl_c"
    out = children.run([sys.executable, "-c", _IGNORING_SIGINT, sys.executable, "-m", "pytest", "-q", "-p",
                        "no:cacheprovider", "-p", "no:xdist", here], capture_output=True, text=True, timeout=120,
                       cwd=ROOT)
    assert out.returncode == 0, out.stdout[-3000:]
