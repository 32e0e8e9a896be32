"""The process-parallel layer on a dask cluster: joblib's dask backend sends its rows to worker processes."""
import faulthandler
import os
import time

import numpy as np
import pytest

from pytarvel.qnn.lumisk import LumiskMultiProcess
from pytarvel.tensor import QTensor

import qnn_circuits as qc

distributed = pytest.importorskip("distributed")
joblib = pytest.importorskip("joblib")

pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

X = np.array([[0.3, 0.7], [1.1, -0.4], [-0.9, 2.0], [0.1, 0.2], [2.5, -1.5]])
# a hung cluster must fail the run, not stall it: the watchdog dumps the stacks and ends this process
WATCHDOG_SECONDS = 180


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
    worker_pids = []
    try:
        # no dashboard; the scheduler's own HTTP server on a free loopback port, not the shared 8787
        with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                      dashboard_address=None, worker_dashboard_address=None,
                                      scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                                      local_directory=str(tmp_path_factory.mktemp("dask"))) as cluster, \
                distributed.Client(cluster, timeout=60) as c:
            c.wait_for_workers(2, timeout=60)
            worker_pids = list(c.run(os.getpid).values())
            yield c
        # leave no worker process behind for the rest of the session
        deadline = time.monotonic() + 30
        while any(_alive(p) for p in worker_pids) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not any(_alive(p) for p in worker_pids), "dask workers outlived their cluster"
    finally:
        faulthandler.cancel_dump_traceback_later()


def _run(layer, g, backend, **kwargs):
    x = QTensor(X, requires_grad=True)
    layer.m_para.grad = None
    with joblib.parallel_backend(backend, **kwargs):
        y = layer(x)
        y.backward(g)
    return y.to_numpy(), x.grad.to_numpy(), layer.m_para.grad.to_numpy()


@pytest.mark.parametrize("diff_method", ["parameter_shift", "finite_diff"])
def test_rows_on_workers_equal_the_in_process_run(client, diff_method):
    layer = LumiskMultiProcess(qc.two_z_mp, 2, "cpu", 2, diff_method=diff_method)
    g = np.random.default_rng(5).normal(size=(len(X), 2))
    expected = _run(layer, g, "sequential")
    with distributed.get_task_stream(client) as tasks:
        got = _run(layer, g, "dask")
    ran_on = {t["worker"] for t in tasks.data}
    assert ran_on and ran_on <= set(client.scheduler_info()["workers"])
    for a, b in zip(expected, got):
        np.testing.assert_allclose(b, a, rtol=0, atol=1e-12)
    np.testing.assert_allclose(got[0], qc.analytic(X, layer.m_para.to_numpy())[0], atol=1e-12)
