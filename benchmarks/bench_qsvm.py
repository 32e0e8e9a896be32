"""Speed of the quantum-kernel SVM.

1. `get_kernel_matrix` with swap tests on 32 rows of 4 features (1,024 tests of 5 qubits), against a numpy
   state-vector reference running the same tests (the same amplitude preparations, controlled SWAPs and
   Hadamards, one tensordot per gate). Target: at least 3x faster.
2. One `QSVM.predict` on 7 training rows of 3 values (17 simulated qubits, about 2,300 operations), against
   the numpy reference running the operations of the same program, post-selected on its measurement.
   Target: at least 20x faster.
3. The same prediction with all cores against one thread, each in its own interpreter (the OpenMP thread
   count is fixed at start-up), once as the machine is and once while 16 busy processes started by this
   benchmark load it. Target: all cores at most 1.2x the one-thread time.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import json
import os
import pathlib
import subprocess
import sys
import time
import warnings

os.environ.setdefault("OMP_NUM_THREADS", "1")
warnings.filterwarnings("ignore", category=PendingDeprecationWarning)  # the kernels use numpy matrices

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

import _statevector as sv  # noqa: E402
from _timing import HEADER, best, fmt_time, print_table  # noqa: E402

import pylattira as vbx  # noqa: E402
from pytarvel.qnn.qsvm import qsvm  # noqa: E402
from pytarvel.qnn.qsvm.twinlode import get_kernel_matrix  # noqa: E402

KERNEL_ROWS, KERNEL_FEATURES = 32, 4
BUSY = 16
THREAD_TARGET = 1.2
PREDICTS = 5
SEEDS = range(1, 9)
CHILD_TIMEOUT_S = 30


# ---- swap-test kernel

def swap_test_reference(a, b):
    k = int(np.ceil(np.log2(len(a))))
    reg1, reg2, anc = list(range(k)), list(range(k, 2 * k)), 2 * k
    state = sv.zero_state(2 * k + 1)
    state = sv.apply(state, sv.amplitude_unitary(a, k), reg1)
    state = sv.apply(state, sv.amplitude_unitary(b, k), reg2)
    state = sv.apply(state, sv.H, [anc])
    for i in range(k):
        state = sv.apply(state, sv.SWAP, [reg1[i], reg2[i]], controls=[anc])
    state = sv.apply(state, sv.H, [anc])
    p0 = sv.probs(state, [anc])[0]
    return np.sqrt(max(2 * p0 - 1, 0.0))


def _kernel_row():
    x = np.random.default_rng(0).normal(size=(KERNEL_ROWS, KERNEL_FEATURES))
    result = {}

    def ours():
        result["ours"] = np.asarray(get_kernel_matrix(x))

    def baseline():
        result["ref"] = np.array([[swap_test_reference(x[j], x[i]) for i in range(len(x))] for j in range(len(x))])

    ours_s = best(ours, repeat=5)
    base_s = best(baseline, repeat=2)
    np.testing.assert_allclose(result["ours"], result["ref"], atol=1e-7)
    return dict(name=f"swap-test kernel matrix {KERNEL_ROWS}x{KERNEL_FEATURES} ({KERNEL_ROWS ** 2} tests)",
                ours_s=ours_s, baseline_s=base_s, ratio=ours_s / base_s, target="<= 0.33x",
                passed=ours_s / base_s <= 1 / 3)


# ---- one prediction

def _iris_model():
    """7 training rows of iris (setosa and versicolor, petal features, prepared), and a test row."""
    from sklearn.datasets import load_iris
    from pytarvel.qnn.qsvm.prepvane import prepvane
    data = load_iris()
    two_classes = data.target < 2
    x = prepvane(data.data[two_classes, 2:])
    y = 2.0 * data.target[two_classes] - 1
    order = np.random.default_rng(1).permutation(len(y))
    train = [i for i in order if y[i] < 0][:3] + [i for i in order if y[i] > 0][:4]
    return qsvm.QSVM(x[train], y[train]), x[60]


def _traced_prediction(model, testvec):
    """One prediction through a copy of the post-selection loop that records the program, the number of
    runs and the probability read afterwards; the same seed replays the same runs in the real code."""
    trace = {}
    real = qsvm._postselect

    def traced(machine, prog):
        runs = 1
        while not machine.run_once(prog)["c0"]:
            runs += 1
        trace.update(prog=prog, runs=runs,
                     p1=machine.read_probs_dict(prog.ops()[-1].targets[0])["1"])

    qsvm._postselect = traced
    try:
        model.predict(testvec)
    finally:
        qsvm._postselect = real
    return trace


def program_reference(prog):
    """The program's operations on a numpy state, post-selected on its measurement reading 1; the
    probability of 1 on the last operation's qubit (the control qubit of the interference)."""
    ops = prog.ops()
    qubits = {q.addr for op in ops for q in (op.targets + op.controls if hasattr(op, "targets") else [op.qubit])}
    n = max(qubits) + 1
    state = sv.zero_state(n)
    for op in ops:
        if hasattr(op, "targets"):
            state = sv.apply(state, op.matrix(), [q.addr for q in op.targets], [q.addr for q in op.controls])
        else:
            block = tuple(0 if a == n - 1 - op.qubit.addr else slice(None) for a in range(n))
            state = state.copy()
            state[block] = 0
            state /= np.linalg.norm(state)
    return sv.probs(state, [ops[-1].targets[0].addr])[1]


def _predict_row():
    """Predictions rerun their program until the ancilla reads 1, a random number of times: both sides
    are compared per program run, ours over several seeded predictions (setup included)."""
    model, testvec = _iris_model()
    ours_total, runs = 0.0, 0
    for seed in SEEDS:
        vbx.set_seed(seed)
        trace = _traced_prediction(model, testvec)
        vbx.set_seed(seed)
        t = time.perf_counter()
        model.predict(testvec)
        ours_total += time.perf_counter() - t
        runs += trace["runs"]
    result = {}
    base_s = best(lambda: result.setdefault("p1", program_reference(trace["prog"])), repeat=1, min_time=0)
    # the post-selected state is the same whatever the number of runs
    assert abs(result["p1"] - trace["p1"]) < 1e-9, (result["p1"], trace["p1"])
    ours_s = ours_total / runs
    return dict(name=f"QSVM predict per program run, 7 rows ({len(trace['prog'].ops())} operations,"
                     f" {runs} runs in {len(SEEDS)} predictions)", ours_s=ours_s, baseline_s=base_s,
                ratio=ours_s / base_s, target="<= 0.05x", passed=ours_s / base_s <= 0.05)


def _predict_seconds():
    """Best time of one prediction in this interpreter (the child of the thread rows)."""
    model, testvec = _iris_model()
    times = []
    for i in range(PREDICTS):
        vbx.set_seed(100 + i)  # the same run counts in both thread settings
        t = time.perf_counter()
        model.predict(testvec)
        times.append(time.perf_counter() - t)
    return min(times)


def _child_time(threads):
    """Best prediction time with `threads` OpenMP threads, or None when the child needs longer than
    CHILD_TIMEOUT_S for its predictions."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    try:
        done = subprocess.run([sys.executable, __file__, "--predict-seconds"], env=env, capture_output=True,
                              text=True, check=True, timeout=CHILD_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def _thread_rows():
    cores = os.cpu_count() or 1
    rows = []
    for label, busy in (("", 0), (f", {BUSY} busy processes", BUSY)):
        spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(busy)]
        try:
            one = _child_time(1)
            many = _child_time(cores)
        finally:
            for p in spinners:
                p.kill()
                p.wait()
        name = f"QSVM predict, {cores} threads vs 1{label}"
        if one is None or many is None:
            rows.append(dict(name=name + f" ({PREDICTS} predictions over {CHILD_TIMEOUT_S} s)", ours_s=many,
                             baseline_s=one, ratio=None, target=f"<= {THREAD_TARGET}x", passed=False))
        else:
            rows.append(dict(name=name, ours_s=many, baseline_s=one, ratio=many / one,
                             target=f"<= {THREAD_TARGET}x", passed=many / one <= THREAD_TARGET))
    return rows


def run():
    return [_kernel_row(), _predict_row()] + _thread_rows()


if __name__ == "__main__":
    if sys.argv[1:] == ["--predict-seconds"]:
        print(json.dumps(_predict_seconds()))
        sys.exit(0)
    rows = run()
    table = [HEADER] + [(r["name"], fmt_time(r["ours_s"]), fmt_time(r["baseline_s"]),
                         "-" if r["ratio"] is None else f"{r['ratio']:.3f}x",
                         r["target"], "pass" if r["passed"] else "MISS") for r in rows]
    print_table(table, rule=True)
    print("load average:", os.getloadavg())
