"""Runtime behaviour: fork safety, results that do not depend on the thread count, compact stored circuits."""
import multiprocessing

import numpy as np
import pytest

import pylattira as lt


def _layered_expectation(n=16, layers=2, shift=0.0):
    """<Z0> and three marginals of a layered circuit that is large enough to use the worker threads."""
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(n)
    c = lt.LtCircuit()
    for layer in range(layers):
        for i in range(n):
            c << lt.RY(q[i], 0.1 * (i + 1) + layer + shift)
        for i in range(n - 1):
            c << lt.CNOT(q[i], q[i + 1])
    return m.observe_mean(c, lt.PauliExpr("Z0"), q), m.probs_as_list(c, [q[0], q[7], q[15]])


def _in_worker(shift):
    return _layered_expectation(shift=shift)


def test_forked_pool_after_a_parallel_run_in_the_parent_finishes_with_the_parents_results():
    parent = [_layered_expectation(shift=s) for s in (0.0, 0.5)]
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(4) as pool:
        got = pool.map_async(_in_worker, [0.0, 0.5, 0.0, 0.5], chunksize=1).get(timeout=120)
    # Sums are taken in fixed chunks, so the serial child reproduces the parent's bits exactly.
    assert got == parent * 2


def test_reads_do_not_depend_on_the_thread_count():
    from pytarvel._core import tarvel
    before = tarvel.get_num_threads()
    try:
        results = []
        for threads in (1, 2, 3):
            tarvel.set_num_threads(threads)
            results.append(_layered_expectation(n=17, layers=1))
    finally:
        tarvel.set_num_threads(before)
    assert results[0] == results[1] == results[2]
    assert abs(sum(results[0][1]) - 1.0) < 1e-12


@pytest.mark.parametrize("make", [
    lambda q: lt.U3(q[0], 0.1, 0.2, 0.3).control(q[2:6]),
    lambda q: lt.RXX(q[0], q[1], 0.4).control(q[2:6]),
    lambda q: lt.SWAP(q[0], q[1]).control(q[2:14]),          # more controls than fit inline
    lambda q: lt.TrainableGate_RY(q[0], lt.var(0.7)).control(q[1:11]),
])
def test_stored_gates_keep_their_qubits_angles_and_text(make):
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(14)
    g = make(q)
    c = lt.LtCircuit() << g << g.dagger()
    stored = c.ops()
    assert [x.targets for x in stored] == [g.targets, g.targets]
    assert [x.controls for x in stored] == [g.controls, g.controls]
    assert stored[0].params == g.params and str(stored[0]) == str(g)
    assert stored[1].is_dagger and not stored[0].is_dagger
    assert np.allclose(stored[1].matrix(), g.matrix().conj().T)
    # The gate and its inverse give back |0...0>, also through the controlled paths.
    prep = lt.LtCircuit()
    for k in q:
        prep << lt.H(k)
    probs = m.probs_as_list(prep << g << g.dagger() << prep, q[:3])
    assert probs[0] == pytest.approx(1.0, abs=1e-12)


def test_gate_with_qubits_of_two_machines_is_kept_and_refused_at_run():
    a, b = lt.CpuEngine(), lt.CpuEngine()
    a.boot_engine()
    b.boot_engine()
    qa, qb = a.take_qubits(2), b.take_qubits(1)
    g = lt.X(qa[0]).control([qa[1], qb[0]])
    assert g.controls == [qa[1], qb[0]]
    with pytest.raises(ValueError, match="another machine"):
        a.probs_as_list(lt.LtCircuit() << g, qa)


def test_variable_stays_live_in_copies_and_feed_freezes_it():
    m = lt.CpuEngine()
    m.boot_engine()
    q = m.take_qubits(1)
    v = lt.var(0.0)
    c = lt.TrainableCircuit() << lt.TrainableGate_RX(q[0], v)
    copy = lt.LtCircuit() << c
    frozen = c.feed()
    v.set_value(np.pi)
    assert m.probs_as_list(copy, q)[1] == pytest.approx(1.0)
    assert m.probs_as_list(frozen, q)[1] == pytest.approx(0.0)
    assert "var=" in str(copy) and "var=" not in str(frozen)
