"""Threads that share one busy machine get it in the order they asked for it: the main thread too, which wakes
now and then for Ctrl-C while it waits. A wait is counted in the calls the other threads finish meanwhile,
never in seconds.

Every case runs in its own interpreter with a timeout, so a hang fails the test instead of the suite."""
import ast
import os
import subprocess
import sys

import pytest

from _children import skip_hung_forks_under_the_sanitizer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Threads loop on probs_as_list of a layered 16-qubit circuit on machine m and count the calls they finish.
# Prints one line (a child of fork() one more before it): a repr'd result.
_SCRIPT = r"""
import atexit, os, signal, sys, threading, time
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "tests")]
import pylattira as lt
import _circuits as circuits

case, threads = sys.argv[2], int(sys.argv[3])
n = 16

m = lt.CpuEngine()
m.boot_engine()
q = m.take_qubits(n)


def layered(layers):
    return circuits.layered(q, layers)


def layers_lasting(seconds):
    return circuits.layers_lasting(seconds, lambda layers: m.probs_as_list(layered(layers), q[:2]), 10)


# Calls longer than the main thread's wake-ups for Ctrl-C, as a user's often are.
circuit = layered(layers_lasting(0.1))
want = m.probs_as_list(circuit, q[:2])
finished = [0]
wrong = []


def call():
    if m.probs_as_list(circuit, q[:2]) != want:
        wrong.append(1)
    finished[0] += 1


stop = threading.Event()


def start_loops(daemon=False, loops=60):
    # `loops` bounds a wait that never gets the machine
    def loop():
        for _ in range(loops):
            if stop.is_set():
                break
            call()

    for _ in range(threads):
        threading.Thread(target=loop, daemon=daemon).start()
    while finished[0] < 2 * threads:  # every thread is in its loop
        time.sleep(0.01)


def one_call():
    # -> (calls the other threads finished while the main thread's call waited and ran, its result is right)
    before = finished[0]
    right = m.probs_as_list(circuit, q[:2]) == want
    return finished[0] - before, right


def start_long_run():
    # another thread's run of about two seconds
    run = threading.Thread(target=m.probs_as_list, args=(layered(layers_lasting(2)), q[:2]))
    run.start()
    time.sleep(0.2)
    return run


def wait_for_child(pid):
    deadline = time.monotonic() + 60
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print(repr(["child hung"]), flush=True)
            os._exit(0)
        time.sleep(0.01)


out = None
if case == "main":  # the main thread calls three times while the other threads loop
    start_loops()
    out = [one_call() for _ in range(3)] + [wrong]
    stop.set()

elif case == "atexit":  # daemon threads loop until the script's end; an atexit handler calls the machine
    atexit.register(lambda: print(repr(one_call()), flush=True))
    start_loops(daemon=True)  # never stopped

elif case == "sigint":  # Ctrl-C while the main thread waits, three times; a thread that asks after it still gets it
    signal.signal(signal.SIGALRM, lambda *a: os.kill(os.getpid(), signal.SIGINT))
    out = []
    for _ in range(3):
        run = start_long_run()
        behind = threading.Timer(0.1, call)
        behind.start()
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            m.probs_as_list(circuit, q[:2])
            out.append(["returned", run.is_alive()])
        except KeyboardInterrupt:
            out.append(["KeyboardInterrupt", run.is_alive()])
        run.join()
        behind.join()
    out.append([finished[0], wrong, one_call()[1]])

elif case == "fork":  # the main thread forks while the other threads hold and wait for the machine
    start_loops()
    pid = os.fork()
    if pid == 0:
        try:
            m.probs_as_list(circuit, q[:2])
            out = ["no error"]
        except RuntimeError as exc:
            out = [str(exc)]
        m.boot_engine()
        q2 = m.take_qubits(1)
        out.append([m.probs_as_list(lt.LtCircuit() << lt.X(q2[0]), q2) for _ in range(3)])
        print(repr(out), flush=True)
        os._exit(0)
    wait_for_child(pid)
    out = [one_call(), wrong]
    stop.set()

elif case in ("handler join", "handler call"):  # a handler joins the thread queued behind the main thread
    run = start_long_run()
    behind = threading.Timer(0.1, call)  # asks after the main thread
    seen = []

    def join_behind(signum, frame):
        seen.append(run.is_alive())  # the main thread is still waiting
        if case == "handler call":  # its own call shares the main thread's place
            seen.append(m.probs_as_list(circuit, q[:2]) == want)
        behind.join(30)
        seen.append(behind.is_alive())

    signal.signal(signal.SIGALRM, join_behind)
    behind.start()
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    right = m.probs_as_list(circuit, q[:2]) == want
    run.join()
    out = [seen, right, finished[0], wrong]

elif case == "handler sleep":  # a handler sleeps until the threads queued behind the main thread had turns
    run = start_long_run()
    for _ in range(threads):
        threading.Thread(target=lambda: [call() for _ in range(40) if not stop.is_set()]).start()
    seen = []

    def sleep_until_others_ran(signum, frame):
        seen.append(run.is_alive())
        target, deadline = finished[0] + 2 * threads, time.monotonic() + 30
        while finished[0] < target and time.monotonic() < deadline:
            time.sleep(0.01)
        seen.append(finished[0] >= target)
        seen.append(finished[0])

    signal.signal(signal.SIGALRM, sleep_until_others_ran)
    time.sleep(0.05)  # the threads queue behind the run first
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    right = m.probs_as_list(circuit, q[:2]) == want
    after_handler = finished[0] - seen.pop()
    stop.set()
    out = [seen, after_handler, right, wrong]

elif case in ("fork in wait", "fork when free"):  # a handler forks while the main thread waits (when free: once
    # the run ended); the child's wait goes on there
    children = []
    run = start_long_run()

    def fork_here(signum, frame):
        if case == "fork when free":
            run.join()
        children.append(os.fork())

    signal.signal(signal.SIGALRM, fork_here)
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    try:
        out = [m.probs_as_list(circuit, q[:2]) == want]
    except RuntimeError as exc:
        out = [str(exc)]
    if children == [0]:
        if case == "fork in wait":
            m.boot_engine()
            q2 = m.take_qubits(1)
            out.append(m.probs_as_list(lt.LtCircuit() << lt.X(q2[0]), q2))
        print(repr(out), flush=True)
        os._exit(0)
    if case == "fork in wait":
        out.append(run.is_alive())  # the main thread's call came after the run
    wait_for_child(children[0])

if out is not None:
    print(repr(out), flush=True)
"""


def _run(children, case, threads):
    try:
        out = children.run([sys.executable, "-c", _SCRIPT, ROOT, case, str(threads)], capture_output=True,
                           text=True, timeout=120, env=dict(os.environ, OMP_NUM_THREADS="1"))
    except subprocess.TimeoutExpired:
        skip_hung_forks_under_the_sanitizer(int(case.startswith("fork")))
        pytest.fail(f"{case} ({threads} threads): hung")
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    lines = [ast.literal_eval(line) for line in out.stdout.strip().splitlines()]
    skip_hung_forks_under_the_sanitizer(sum(line == ["child hung"] for line in lines))
    return lines


def _finished_ahead(threads):
    """The most calls of `threads` looping threads that may finish while one call waits and runs: each other
    thread is ahead of it once at most, and a call that finished just before it asked or just after it got
    the machine may be counted too. Before, the main thread's call waited for hundreds."""
    return 2 * threads + 2


LOST = "probs: the machine was in use when this process was forked; boot it again (boot_engine) or open a new machine"


@pytest.mark.parametrize("threads", [2, 3])
def test_the_main_thread_gets_a_busy_machine_after_the_calls_that_asked_before_it(children, threads):
    *calls, wrong = _run(children, "main", threads)[0]
    assert wrong == []
    for finished_meanwhile, right in calls:
        assert right and finished_meanwhile <= _finished_ahead(threads), calls


def test_an_atexit_handler_gets_a_machine_that_daemon_threads_loop_on(children):
    # The process exits, with the daemon threads still in their loops.
    [(finished_meanwhile, right)] = _run(children, "atexit", 3)
    assert right and finished_meanwhile <= _finished_ahead(3)


def test_ctrl_c_ends_a_wait_in_the_queue_and_the_threads_behind_still_get_the_machine(children):
    *waits, (finished, wrong, works) = _run(children, "sigint", 1)[0]
    assert waits == [["KeyboardInterrupt", True]] * 3  # raised while the run held the machine
    assert finished == 3 and wrong == [] and works


def test_a_child_forked_while_threads_wait_has_a_free_machine_without_them(children):
    child, parent = _run(children, "fork", 3)
    # Busy at the fork (almost surely: three threads loop on it), it is refused until booted again; then
    # nothing in the child waits for the parent's threads.
    assert child[0] in (LOST, "no error")
    assert child[1] == [[0.0, 1.0]] * 3
    (finished_meanwhile, right), wrong = parent
    assert right and wrong == [] and finished_meanwhile <= _finished_ahead(3)


def test_a_wait_that_a_handler_forks_goes_on_in_the_child(children):
    # The child's machine was busy at the fork: the main thread's wait ends there with the fork's error
    # (instead of waiting for a place in the parent's queue); the parent's goes on after the run.
    child, parent = _run(children, "fork in wait", 1)
    assert child == [LOST, [0.0, 1.0]]
    assert parent == [True, False]


@pytest.mark.parametrize("case, handler_call", [("handler join", []), ("handler call", [True])])
def test_a_handler_that_blocks_while_the_main_thread_waits_lets_the_thread_behind_it_run(children, case,
                                                                                          handler_call):
    # The handler of an alarm joins the thread that asked for the machine after the main thread; a turn that
    # comes to the main thread's place meanwhile goes to that thread (after the handler's own call, if any).
    seen, right, finished, wrong = _run(children, case, 1)[0]
    assert seen == [True, *handler_call, False]  # the run held the machine; the thread behind finished
    assert right and finished == 1 and wrong == []


@pytest.mark.parametrize("threads", [1, 3])
def test_a_wait_is_first_again_when_its_handler_returns(children, threads):
    # A handler that sleeps while the main thread waits holds nobody back, and the main thread's call then
    # comes before the calls that asked after its own.
    (ran_while_waiting, others_ran), after_handler, right, wrong = _run(children, "handler sleep", threads)[0]
    assert ran_while_waiting and others_ran
    assert right and wrong == [] and after_handler <= _finished_ahead(threads)


def test_a_child_forked_while_the_waiting_thread_runs_a_handler_keeps_a_free_machine(children):
    # Nobody was using the machine at the fork (the run had ended; the main thread's wait ran the handler):
    # the machine is whole in the child, and the wait goes on there as in the parent.
    child, parent = _run(children, "fork when free", 1)
    assert child == parent == [True]
