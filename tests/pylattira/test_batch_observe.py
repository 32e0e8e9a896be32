"""Variable angles on the plain gates and CpuEngine.observe_mean_batch through the Python interface: rows
against one-at-a-time runs and the shift rule, result forms, and the argument checks made before any row."""
import numpy as np
import pytest

import pylattira as lt
from _children import skip_hung_forks_under_the_sanitizer
from pylattira import pyLattira as native


@pytest.fixture
def machine():
    m = lt.CpuEngine()
    m.boot_engine()
    yield m
    m.release_engine()


def template(q, v):
    """Every plain gate that takes an angle, one of them under a gate control and all under a circuit control."""
    inner = lt.LtCircuit()
    inner.insert(lt.RX(q[0], v[0])).insert(lt.RZ(q[0], v[2])).insert(lt.RY(q[1], v[1]))
    inner.insert(lt.U1(q[1], v[3])).insert(lt.U2(q[0], v[4], 0.3)).insert(lt.U3(q[1], v[5], -0.2, v[6]))
    inner.insert(lt.RXX(q[0], q[1], v[7])).insert(lt.RY(q[0], v[0]))
    inner.set_control(q[2])
    prog = lt.LtProgram()
    prog.insert(lt.H(q[2])).insert(lt.RX(q[0], 0.4)).insert(inner)
    prog.insert(lt.RY(q[1], v[1]).control(q[0])).insert(lt.U3(q[2], v[8], v[0], 0.1))
    return prog


def test_gates_read_their_variables_at_each_run(machine):
    q = machine.take_qubits(1)
    v = lt.var(0.0)
    prog = lt.LtProgram()
    prog.insert(lt.RY(q[0], v))
    assert "var=" in str(prog)
    z = lt.PauliExpr("Z0", 1).toTermList(True)
    assert machine.observe_mean(prog, z, q) == pytest.approx(1.0)
    v.set_value(np.pi)
    assert machine.observe_mean(prog, z, q) == pytest.approx(-1.0)


def test_rows_match_single_runs_and_the_shift_rule(machine):
    q = machine.take_qubits(3)
    v = [lt.var(0.0) for _ in range(9)]
    prog = template(q, v)
    hams = [lt.PauliExpr("Z0 X1", 1.0).toTermList(True), lt.PauliExpr({"Y2": 0.5, "Z1": -1.0})]
    listed = v[:8]  # v[8] keeps its present value
    v[8].set_value(0.9)
    values = np.random.default_rng(0).uniform(-3, 3, size=(4, 8))
    out, grad = machine.observe_mean_batch(prog, hams, q, listed, values, grad=True)
    assert out.shape == (4, 2) and grad.shape == (4, 2, 8)
    np.testing.assert_allclose(machine.observe_mean_batch(prog, hams, q, listed, values), out, rtol=0, atol=1e-14)
    _, some = machine.observe_mean_batch(prog, hams, q, listed, values, grad=[v[5], v[0]])
    np.testing.assert_allclose(some, grad[:, :, [5, 0]], rtol=0, atol=1e-14)
    h = 1e-6
    for r in range(4):
        for var, x in zip(listed, values[r]):
            var.set_value(x)
        for t, ham in enumerate(hams):
            assert out[r, t] == pytest.approx(machine.observe_mean(prog, ham, q), abs=1e-12)
            for j, var in enumerate(listed):
                var.set_value(values[r, j] + h)
                fp = machine.observe_mean(prog, ham, q)
                var.set_value(values[r, j] - h)
                fm = machine.observe_mean(prog, ham, q)
                var.set_value(values[r, j])
                assert grad[r, t, j] == pytest.approx((fp - fm) / (2 * h), abs=1e-8)


def test_uncontrolled_rotation_derivatives_are_the_shift_rule(machine):
    q = machine.take_qubits(2)
    v = [lt.var(0.0) for _ in range(4)]
    prog = lt.LtProgram()
    prog.insert(lt.U3(q[0], v[0], v[1], v[2])).insert(lt.CNOT(q[0], q[1])).insert(lt.RXX(q[0], q[1], v[3]))
    ham = lt.PauliExpr("Y0 Z1", 1)
    values = np.array([0.3, -1.1, 2.0, 0.7])
    _, grad = machine.observe_mean_batch(prog, [ham], q, v, values[None], grad=True)
    for var, x in zip(v, values):
        var.set_value(x)
    for j, var in enumerate(v):
        var.set_value(values[j] + np.pi / 2)
        plus = machine.observe_mean(prog, ham, q)
        var.set_value(values[j] - np.pi / 2)
        minus = machine.observe_mean(prog, ham, q)
        var.set_value(values[j])
        assert grad[0, 0, j] == pytest.approx((plus - minus) / 2, abs=1e-12)


def test_result_forms_and_untouched_arguments(machine):
    q = machine.take_qubits(1)
    v = lt.var(0.25)
    prog = lt.LtProgram()
    prog.insert(lt.RY(q[0], v))
    z = [lt.PauliExpr("Z0", 1)]
    values = np.array([[0.0], [np.pi]])
    out = machine.observe_mean_batch(prog, z, q, [v], values)
    np.testing.assert_allclose(out, [[1.0], [-1.0]], atol=1e-15)
    assert v.get_value() == 0.25 and values[1, 0] == np.pi
    empty, d = machine.observe_mean_batch(prog, z, q, [v], np.zeros((0, 1)), grad=True)
    assert empty.shape == (0, 1) and d.shape == (0, 1, 1)
    ints = machine.observe_mean_batch(prog, z, q, [v], [[0]])
    assert ints.dtype == np.float64 and ints[0, 0] == pytest.approx(1.0)
    assert not hasattr(lt.NoiseEngine(), "observe_mean_batch")


def _chain(m, n, v):
    """RY(v) on the first of n qubits, then a CNOT/RX chain over all of them."""
    q = m.take_qubits(n)
    prog = lt.LtProgram()
    prog.insert(lt.RY(q[0], v))
    for i in range(n - 1):
        prog.insert(lt.CNOT(q[i], q[i + 1])).insert(lt.RX(q[i + 1], 0.3))
    return q, prog


# (rows, observables, with the variable, grad): work that is empty or the same for every row is done once
EMPTY_WORK = [
    (2**40, 0, False, False),    # no observables, no variables: nothing to compute for any row
    (10**6, 0, True, True),      # no observables: no values and no derivatives
    (10**6, 1, False, True),     # no variables: every row is the first
]


@pytest.mark.parametrize("rows, n_obs, with_var, grad", EMPTY_WORK)
def test_empty_or_repeated_work_returns_at_once(machine, rows, n_obs, with_var, grad):
    v = lt.var(0.7)
    q, prog = _chain(machine, 16, v)
    hams = [lt.PauliExpr("Z15", 1)] * n_obs
    variables = [v] if with_var else []
    values = np.full((rows, len(variables)), 0.7)
    result = machine.observe_mean_batch(prog, hams, q, variables, values, grad=grad)
    out = result[0] if grad else result
    assert out.shape == (rows, n_obs)
    if grad:
        assert result[1].shape == (rows, n_obs, len(variables))
    if n_obs:
        one = machine.observe_mean_batch(prog, hams, q, [v], [[0.7]])
        assert np.all(out == one[0])


def test_long_batch_stops_on_interrupt(machine):
    import signal

    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop

    v = lt.var(0.0)
    q, prog = _chain(machine, 18, v)
    values = np.zeros((10**6, 1))  # hours of work
    previous = signal.signal(signal.SIGALRM, stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Stop):
            machine.observe_mean_batch(prog, [lt.PauliExpr("Z17", 1)], q, [v], values, grad=True)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert machine.observe_mean_batch(prog, [lt.PauliExpr("Z17", 1)], q, [v], values[:2]).shape == (2, 1)


def bad_calls(m, q, prog, v):
    z = [lt.PauliExpr("Z0", 1)]
    measured = lt.LtProgram()
    measured.insert(prog).insert(lt.Measure(q[0], m.take_cbits(1)[0]))
    reset = lt.LtProgram()
    reset.insert(prog).insert(lt.Reset(q[0]))
    return [
        (lambda: m.observe_mean_batch(prog, lt.PauliExpr("Z0", 1), q, [v], [[0.0]]), TypeError),
        (lambda: m.observe_mean_batch(prog, z, q, v, [[0.0]]), TypeError),
        (lambda: m.observe_mean_batch(prog, z, q, [0.5], [[0.0]]), TypeError),
        (lambda: m.observe_mean_batch(prog, z, q, [v], [["a"]]), TypeError),
        (lambda: m.observe_mean_batch(prog, z, q, [v], [[1j]]), TypeError),
        (lambda: m.observe_mean_batch(prog, z, q, [v], [0.0]), ValueError),
        (lambda: m.observe_mean_batch(prog, z, q, [v], [[0.0, 1.0]]), ValueError),
        (lambda: m.observe_mean_batch(prog, z, q, [v], [[np.nan]]), ValueError),
        (lambda: m.observe_mean_batch(prog, z, q, [v], [[np.inf]]), ValueError),
        (lambda: m.observe_mean_batch(prog, z, q, [v, v], [[0.0, 1.0]]), ValueError),
        (lambda: m.observe_mean_batch(prog, z, q, [v], [[0.0]], grad=[lt.var(0.0)]), ValueError),
        (lambda: m.observe_mean_batch(prog, z, q, [v], [[0.0]], grad=[0]), TypeError),
        (lambda: m.observe_mean_batch(prog, [lt.PauliExpr("Z3", 1)], q, [v], [[0.0]]), ValueError),
        (lambda: m.observe_mean_batch(prog, z, [q[0], q[0]], [v], [[0.0]]), ValueError),
        (lambda: m.observe_mean_batch(measured, z, q, [v], [[0.0]]), ValueError),
        (lambda: m.observe_mean_batch(reset, z, q, [v], [[0.0]]), ValueError),
        (lambda: m.observe_mean_batch("prog", z, q, [v], [[0.0]]), TypeError),
    ]


def test_bad_arguments_are_refused(machine):
    q = machine.take_qubits(2)
    v = lt.var(0.0)
    prog = lt.LtProgram()
    prog.insert(lt.RY(q[0], v))
    for call, exc in bad_calls(machine, q, prog, v):
        with pytest.raises(exc):
            call()
    other = lt.CpuEngine()
    other.boot_engine()
    with pytest.raises(ValueError):
        other.observe_mean_batch(prog, [lt.PauliExpr("Z0", 1)], other.take_qubits(1), [v], [[0.0]])
    machine.release_engine()
    with pytest.raises((RuntimeError, ValueError)):
        machine.observe_mean_batch(prog, [lt.PauliExpr("Z0", 1)], q, [v], [[0.0]])
    machine.boot_engine()


def _ring_batch(rows, seed):
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(4)
    v = [lt.var(0.0) for _ in range(4)]
    prog = lt.LtProgram()
    for i in range(4):
        prog.insert(lt.RY(q[i], v[i])).insert(lt.CNOT(q[i], q[(i + 1) % 4]))
    values = np.random.default_rng(seed).uniform(-3, 3, size=(rows, 4))
    return m.observe_mean_batch(prog, [lt.PauliExpr("Z0 Z3", 1)], q, v, values, grad=True)


def test_batches_in_forked_workers_after_the_parent_ran_one():
    import multiprocessing

    parent = _ring_batch(20000, 1)  # big enough for the thread pool
    with multiprocessing.get_context("fork").Pool(2) as pool:
        try:
            results = pool.starmap_async(_ring_batch, [(20000, 1), (50, 2)], chunksize=1).get(timeout=120)
        except multiprocessing.TimeoutError:
            skip_hung_forks_under_the_sanitizer(1)
            raise
    np.testing.assert_array_equal(results[0][0], parent[0])
    np.testing.assert_array_equal(results[0][1], parent[1])
    assert results[1][0].shape == (50, 1)
