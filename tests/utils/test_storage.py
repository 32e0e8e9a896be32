import contextlib
import errno
import fcntl
import io
import os
import pathlib
import pickle
import signal
import stat
import subprocess
import sys
import threading
import time
from collections import OrderedDict

import numpy as np
import pytest
from _children import Children

from pytarvel.nn import Module, Parameter
from pytarvel.tensor.tensor import QTensor
from pytarvel.utils import storage
from pytarvel.utils.storage import save_parameters, load_parameters


class Child(Module):
    def __init__(self):
        super().__init__()
        self.weight = Parameter([3, 2])
        self.register_buffer("mean", QTensor(np.random.normal(size=2)))

    def forward(self, x):
        return x


class Model(Module):
    def __init__(self):
        super().__init__()
        self.scale = Parameter([1])
        self.fc = Child()
        self.out = Child()

    def forward(self, x):
        return x


def as_arrays(model):
    return OrderedDict((k, v.to_numpy()) for k, v in model.state_dict().items())


@pytest.fixture(params=["str", "pathlib", "buffer"])
def target(request, tmp_path):
    if request.param == "buffer":
        return io.BytesIO()
    path = tmp_path / "model.pkl"
    return str(path) if request.param == "str" else path


def rewind(target):
    if isinstance(target, io.BytesIO):
        target.seek(0)
    return target


def test_round_trip_restores_values_into_the_same_parameters(target):
    src, dst = Model(), Model()
    dst_objects = [id(v) for v in dst.state_dict().values()]
    dst_params = dst.parameters()
    save_parameters(src.state_dict(), target)
    loaded = load_parameters(rewind(target))
    assert list(loaded) == list(src.state_dict())
    for v in loaded.values():
        assert type(v) is QTensor and v.requires_grad is False and v.device == 0 and v.nodes == [] and v.grad is None
    dst.load_state_dict(loaded)
    assert [id(v) for v in dst.state_dict().values()] == dst_objects
    assert dst.parameters() == dst_params
    for (k, a), b in zip(as_arrays(src).items(), as_arrays(dst).values()):
        np.testing.assert_array_equal(a, b)
    if isinstance(target, io.BytesIO):
        assert not target.closed
        assert target.tell() == len(target.getvalue())


def test_file_format_is_plain_protocol_2_pickle(tmp_path):
    m = Model()
    path = tmp_path / "p.pkl"
    save_parameters(m.state_dict(), path)
    raw = path.read_bytes()
    assert raw[:2] == b"\x80\x02"
    with open(path, "rb") as fh:
        obj = pickle.load(fh)
    assert type(obj) is dict
    assert list(obj) == list(m.state_dict())
    for k, a in as_arrays(m).items():
        assert type(obj[k]) is np.ndarray
        np.testing.assert_array_equal(obj[k], a)


def test_non_tensor_values_are_left_out_and_empty_mapping_round_trips():
    buf = io.BytesIO()
    t = QTensor(np.arange(3.0))
    save_parameters({"t": t, "none": None, "n": 3, "arr": np.ones(2)}, buf)
    assert list(pickle.loads(buf.getvalue())) == ["t"]
    buf = io.BytesIO()
    save_parameters({}, buf)
    buf.seek(0)
    assert load_parameters(buf) == {}


def test_writes_at_buffer_position_and_keeps_it_open():
    buf = io.BytesIO()
    buf.write(b"HEAD")
    save_parameters({"a": QTensor(np.ones(2))}, buf)
    buf.seek(4)
    out = load_parameters(buf)
    np.testing.assert_array_equal(out["a"].to_numpy(), np.ones(2))
    assert not buf.closed


def test_bytes_path_is_a_buffer_and_fails(tmp_path):
    with pytest.raises((TypeError, AttributeError)):
        save_parameters({"a": QTensor(np.ones(1))}, bytes(tmp_path / "x.pkl"))
    assert not (tmp_path / "x.pkl").exists()


def test_open_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_parameters(str(tmp_path / "missing.pkl"))
    with pytest.raises(FileNotFoundError):
        save_parameters({}, tmp_path / "no" / "dir.pkl")
    with pytest.raises(IsADirectoryError):
        save_parameters({}, tmp_path)
    with pytest.raises(RuntimeError, match="Expected 'r' or 'w' in mode but got ab"):
        storage._open_file_like(io.BytesIO(), "ab")
    assert os.listdir(tmp_path) == []


class _Marker:
    """Reduces to a call of a named function that would leave a file behind."""

    def __init__(self, func, arg):
        self.func, self.arg = func, arg

    def __reduce__(self):
        return (self.func, (self.arg,))


@pytest.mark.parametrize("make", [
    lambda marker: {"w": _Marker(os.system, "touch " + marker)},
    lambda marker: {"w": _Marker(eval, "open(%r, 'w')" % marker)},
    lambda marker: _Marker(pathlib.Path.touch, pathlib.Path(marker)),
    lambda marker: {"w": np.ones(2), "x": _Marker(os.system, "touch " + marker)},
])
def test_hostile_file_is_refused_before_anything_runs(tmp_path, make):
    marker = str(tmp_path / "ran")
    data = pickle.dumps(make(marker), protocol=2)
    path = tmp_path / "evil.pkl"
    path.write_bytes(data)
    with pytest.raises(pickle.UnpicklingError, match="not allowed"):
        load_parameters(path)
    with pytest.raises(pickle.UnpicklingError):
        load_parameters(io.BytesIO(data))
    assert not os.path.exists(marker)


def _nested_pairs(depth):
    value = 0
    for _ in range(depth):
        value = (value, value)            # both entries the same object: stored once, 2**depth numbers
    return value


def _list_inside_itself():
    value = [1.0, 2.0]
    value.append(value)
    return value


@pytest.mark.parametrize("make", [
    lambda: {"weight": _nested_pairs(30)},
    lambda: {"weight": _nested_pairs(31)},
    lambda: {"w": _list_inside_itself()},
    lambda: dict.fromkeys(["k%d" % i for i in range(100)], np.zeros(1000)),  # one array under many names
], ids=["2**30 numbers", "2**31 numbers", "list inside itself", "one array, 100 keys"])
def test_file_that_expands_past_its_size_is_refused_before_converting(tmp_path, make):
    data = pickle.dumps(make(), protocol=2)
    path = tmp_path / "hostile.pkl"
    path.write_bytes(data)
    for source in (path, io.BytesIO(data)):
        with pytest.raises(pickle.UnpicklingError) as info:
            load_parameters(source)
        where = "" if isinstance(source, io.BytesIO) else ": {}".format(path)
        assert str(info.value) == ("parameter file of {0} bytes expands to more than {0} numbers; a parameter "
                                   "file holds at most one number per byte{1}".format(len(data), where))


def test_shared_rows_within_the_file_size_load():
    row = [1.0, 2.0, 3.0]
    out = load_parameters(io.BytesIO(pickle.dumps({"w": [row, row, row], "b": np.arange(4.0)}, protocol=2)))
    np.testing.assert_array_equal(out["w"].to_numpy(), [row] * 3)
    np.testing.assert_array_equal(out["b"].to_numpy(), np.arange(4.0))


@pytest.mark.parametrize("protocol", [2, 3, 4])
def test_arrays_of_other_protocols_and_dtypes_load(protocol):
    data = {"a": np.arange(6, dtype=np.int64).reshape(2, 3), "b": np.zeros(0), "c": np.array([True, False])}
    out = load_parameters(io.BytesIO(pickle.dumps(data, protocol=protocol)))
    for k, a in data.items():
        np.testing.assert_array_equal(out[k].to_numpy(), a.astype(np.float64))


@pytest.mark.parametrize("blob, exc", [
    (b"", EOFError),
    (b"not a pickle at all", pickle.UnpicklingError),
    (b"\x80\x02}q\x00(X\x01", (EOFError, pickle.UnpicklingError)),
])
def test_garbage_gives_clear_errors(blob, exc):
    with pytest.raises(exc):
        load_parameters(io.BytesIO(blob))


def test_file_cut_in_half_raises(tmp_path):
    path = tmp_path / "m.pkl"
    save_parameters(Model().state_dict(), path)
    raw = path.read_bytes()
    for cut in (len(raw) // 2, len(raw) - 1, 3):
        path.write_bytes(raw[:cut])
        with pytest.raises((EOFError, pickle.UnpicklingError)) as info:
            load_parameters(path)
        assert "truncated" in str(info.value) or "not a valid parameter file" in str(info.value)


def test_a_damaged_file_gives_a_short_message_that_names_it(tmp_path):
    # A decoding error's repr holds the whole buffer: a file of megabytes gave a message of millions of
    # characters.
    path = tmp_path / "m.pkl"
    save_parameters({"w": QTensor(np.random.randn(300, 300)), "b": QTensor(np.ones(300))}, path)
    raw = path.read_bytes()
    rng = np.random.default_rng(5)
    for offset in rng.integers(100, len(raw) - 200, 10):
        damaged = raw[:offset] + rng.bytes(100) + raw[offset + 100:]
        path.write_bytes(damaged)
        with pytest.raises((EOFError, pickle.UnpicklingError)) as info:
            load_parameters(path)
        message = str(info.value)
        assert len(message) < 500 and message.endswith(str(path)), message[:1000]
        assert path.read_bytes() == damaged
    assert "not a valid parameter file: a stored string is not utf-8" in message


class _ExplodingPickle:
    """Writes part of a pickle, then fails, as a full disk would."""

    @staticmethod
    def dump(obj, f, protocol):
        f.write(pickle.dumps(obj, protocol=protocol)[:10])
        raise OSError(28, "No space left on device")


class _ExplodingMapping(OrderedDict):
    def items(self):
        yield "a", QTensor(np.ones(2))
        raise RuntimeError("broken mapping")


def test_failed_save_keeps_old_file_byte_for_byte(tmp_path, monkeypatch):
    path = tmp_path / "m.pkl"
    save_parameters(Model().state_dict(), path)
    os.chmod(path, 0o640)
    old = path.read_bytes()
    with pytest.raises(RuntimeError, match="broken mapping"):
        save_parameters(_ExplodingMapping(), path)
    assert path.read_bytes() == old
    monkeypatch.setattr(storage, "pickle", _ExplodingPickle)
    with pytest.raises(OSError, match="No space"):
        save_parameters(Model().state_dict(), path)
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["m.pkl"]
    monkeypatch.undo()
    save_parameters({"z": QTensor(np.zeros(1))}, path)
    assert list(load_parameters(path)) == ["z"]
    assert os.stat(path).st_mode & 0o777 == 0o640


# ---------------------------------------------------------------- temporary files of killed saves

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

_KILLED_SAVE = """
import os, pickle, signal, sys
import numpy as np
from pytarvel.tensor.tensor import QTensor
from pytarvel.utils import storage

class DiesHalfWay:
    @staticmethod
    def dump(obj, f, protocol):
        f.write(pickle.dumps(obj, protocol=protocol)[:100])
        f.flush()
        os.kill(os.getpid(), signal.SIGKILL)

storage.pickle = DiesHalfWay
storage.save_parameters({"w": QTensor(np.ones(50))}, sys.argv[1])
"""

# Writes half of the file, says so, and finishes once it reads a line.
_STALLED_SAVE = """
import pickle, sys
import numpy as np
from pytarvel.tensor.tensor import QTensor
from pytarvel.utils import storage

class StopsHalfWay:
    @staticmethod
    def dump(obj, f, protocol):
        data = pickle.dumps(obj, protocol=protocol)
        f.write(data[:len(data) // 2])
        f.flush()
        print("writing", flush=True)
        sys.stdin.readline()
        f.write(data[len(data) // 2:])

storage.pickle = StopsHalfWay
storage.save_parameters({"w": QTensor(np.arange(5000.0))}, sys.argv[1])
"""

_SAVE_ONES = """
import sys
import numpy as np
from pytarvel.tensor.tensor import QTensor
from pytarvel.utils.storage import save_parameters
save_parameters({"w": QTensor(np.ones(2))}, sys.argv[1])
"""

# Holds an exclusive lock on a file until it reads a line.
_HOLD_LOCK = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.readline()
"""


@contextlib.contextmanager
def _started(args, **kwargs):
    """A child process that is killed, with what it started, and reaped however the block ends: a failing
    test leaves no process behind."""
    started = Children()
    try:
        yield started.popen(args, **kwargs)
    finally:
        started.end_all()


def _dead_pid():
    with _started([sys.executable, "-c", "pass"]) as child:
        child.wait(timeout=120)
    return child.pid


def _age(path):
    """Make a file look written an hour ago, as a save killed long since left it."""
    then = time.time() - 3600
    os.utime(path, (then, then), follow_symlinks=False)


def _temporary_files(folder):
    return [n for n in os.listdir(folder) if n.endswith(".tmp")]


def _save_parameters(path):
    save_parameters({"w": QTensor(np.ones(2))}, path)


def _save_kernel_results(path):
    from pytarvel.qnn.svm.halvorn import vqc_qsvm
    model = vqc_qsvm()
    model.opt = np.zeros(12)
    model.save_thetas(str(path.parent))


def _save_workbook(path):
    from pytarvel.qnn.qaoa.qaoa import write_excel_xls
    write_excel_xls(str(path), "sheet", [[1, 2]])


@pytest.mark.parametrize("save, name", [
    (_save_parameters, "model.pkl"), (_save_kernel_results, "vqc_qsvm_data.pl"), (_save_workbook, "exp.xls"),
])
def test_next_save_removes_what_a_killed_save_left(tmp_path, save, name):
    path = tmp_path / name
    with _started([sys.executable, "-c", _KILLED_SAVE, str(path)], cwd=_REPO) as killed:
        assert killed.wait(timeout=120) == -signal.SIGKILL
    left = _temporary_files(tmp_path)
    assert len(left) == 1 and left[0].startswith(".%s.%d." % (name, killed.pid))
    _age(tmp_path / left[0])
    save(path)
    assert _temporary_files(tmp_path) == []


def test_only_abandoned_temporary_files_of_the_target_are_removed(tmp_path):
    dead = _dead_pid()
    with _started([sys.executable, "-c", "import time; time.sleep(60)"]) as live:
        # Where locks work a file nobody holds is abandoned, whatever process its pid names here: a dead one,
        # a live one (a save in another pid namespace that died), pid 1 (a container's main process), our own.
        removed = [".m.pkl.%d.0123abcd.tmp" % dead, ".m.pkl.%d.ffffffff.tmp" % dead,
                   ".m.pkl.%d.0123abcd.tmp" % live.pid, ".m.pkl.1.0123abcd.tmp", ".m.pkl.%d.0123abcd.tmp" % os.getpid()]
        kept = [".m.pkl.0.0123abcd.tmp", "m.pkl.%d.0123abcd.tmp" % dead, ".m.pkl.%d.0123ABCD.tmp" % dead,
                ".m.pkl.%d.0123abc.tmp" % dead, ".m.pkl.%d.0123abcd.tmp.bak" % dead, ".%d.0123abcd.tmp" % dead,
                ".m.pkl.%d0.0123abcd.tmp" % (10 ** 30), ".m.pkl.%d.0123abcd.tmp" % 2 ** 31,
                # other targets' and other tools' leftovers
                ".a.b.c.%d.ffffffff.tmp" % dead, ".notes.txt.%d.deadbeef.tmp" % dead,
                ".m.pkl.1.%d.0123abcd.tmp" % dead, ".xm.pkl.%d.0123abcd.tmp" % dead]
        for name in removed + kept:
            (tmp_path / name).write_bytes(b"partial")
            _age(tmp_path / name)
        folder, link = ".m.pkl.%d.0000000d.tmp" % dead, ".m.pkl.%d.00000005.tmp" % dead
        (tmp_path / folder).mkdir()
        os.symlink(tmp_path / removed[0], tmp_path / link)
        _age(tmp_path / folder)
        _age(tmp_path / link)
        # unlocked, but as young as a file another save has just made and not locked yet
        young = ".m.pkl.%d.00000001.tmp" % dead
        (tmp_path / young).write_bytes(b"partial")
        save_parameters({"w": QTensor(np.ones(2))}, tmp_path / "m.pkl")
        assert set(os.listdir(tmp_path)) == set(kept) | {"m.pkl", folder, link, young}


@pytest.mark.parametrize("pid", [1, "own", "live"])
def test_a_leftover_named_after_a_live_process_is_removed_unless_a_save_holds_it(tmp_path, pid):
    # pid 1 is always alive: a save that was a container's main process left this, and only its lock tells
    with _started([sys.executable, "-c", "import time; time.sleep(60)"]) as live:
        pid = {"own": os.getpid(), "live": live.pid}.get(pid, pid)
        held, free = tmp_path / (".m.pkl.%d.0123abcd.tmp" % pid), tmp_path / (".n.pkl.%d.0123abcd.tmp" % pid)
        free.write_bytes(b"partial")
        _age(free)
        with _started([sys.executable, "-c", _HOLD_LOCK, str(held)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                      text=True) as holder:
            assert holder.stdout.readline() == "locked\n"
            _age(held)
            for name in ("m.pkl", "n.pkl"):
                save_parameters({"w": QTensor(np.ones(2))}, tmp_path / name)
            assert held.exists() and not free.exists()
            holder.communicate("\n", timeout=60)
        # the holder is gone: the next process that saves there removes what it held
        subprocess.run([sys.executable, "-c", _SAVE_ONES, str(tmp_path / "m.pkl")], cwd=_REPO, check=True,
                       timeout=120)
        assert not held.exists()


def test_without_locks_no_leftover_is_removed(tmp_path, monkeypatch):
    # nothing tells a live save from a dead one there: a save in another pid namespace may look dead
    def no_locks(fd, operation):
        raise OSError(errno.ENOLCK, "No locks available")
    monkeypatch.setattr(fcntl, "flock", no_locks)
    kept = [".m.pkl.%d.0123abcd.tmp" % pid for pid in (_dead_pid(), 1, os.getpid())]
    for name in kept:
        (tmp_path / name).write_bytes(b"partial")
        _age(tmp_path / name)
    save_parameters({"w": QTensor(np.ones(2))}, tmp_path / "m.pkl")
    assert set(os.listdir(tmp_path)) == set(kept) | {"m.pkl"}
    monkeypatch.undo()
    np.testing.assert_array_equal(load_parameters(tmp_path / "m.pkl")["w"].to_numpy(), np.ones(2))


@pytest.fixture
def listings(monkeypatch):
    """The folders that os.scandir lists during the test."""
    listed = []
    real_scandir = os.scandir

    def counted_scandir(path="."):
        listed.append(os.fspath(path))
        return real_scandir(path)
    monkeypatch.setattr(os, "scandir", counted_scandir)
    return listed


def test_a_leftover_too_young_at_the_first_save_is_removed_by_a_later_one(tmp_path, listings):
    dead = _dead_pid()
    young = tmp_path / (".m.pkl.%d.0123abcd.tmp" % dead)
    other = tmp_path / (".n.pkl.%d.0123abcd.tmp" % dead)
    for leftover in (young, other):
        leftover.write_bytes(b"partial")           # just made, maybe by a save that has yet to lock it
    save_parameters({}, tmp_path / "m.pkl")
    save_parameters({}, tmp_path / "n.pkl")
    assert young.exists() and other.exists()
    save_parameters({}, tmp_path / "m.pkl")        # still young: kept again
    assert young.exists()
    _age(young)
    _age(other)
    save_parameters({}, tmp_path / "m.pkl")
    assert not young.exists() and other.exists()   # each target's own save judges its leftovers
    save_parameters({}, tmp_path / "n.pkl")
    assert not other.exists()
    assert listings == [str(tmp_path)]             # the folder is still listed once


@pytest.mark.parametrize("holder_ends", ["releases", "is killed"])
@pytest.mark.parametrize("later_save", ["this process", "another process"])
def test_a_temporary_file_another_process_holds_is_kept_until_that_process_ends(tmp_path, listings, holder_ends,
                                                                                later_save):
    # A save in another pid namespace: its pid means nothing (here, a dead process), but its lock holds.
    leftover = tmp_path / (".m.pkl.%d.0123abcd.tmp" % _dead_pid())
    with _started([sys.executable, "-c", _HOLD_LOCK, str(leftover)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                  text=True) as holder:
        assert holder.stdout.readline() == "locked\n"
        _age(leftover)
        for _ in range(2):
            save_parameters({"w": QTensor(np.ones(2))}, tmp_path / "m.pkl")
            assert leftover.exists()
        if holder_ends == "releases":
            holder.communicate("\n", timeout=60)
        else:
            holder.kill()
            holder.communicate(timeout=60)
    if later_save == "this process":
        # it found the file locked, and looks at it again as at one too young
        save_parameters({"w": QTensor(np.ones(2))}, tmp_path / "m.pkl")
    else:
        subprocess.run([sys.executable, "-c", _SAVE_ONES, str(tmp_path / "m.pkl")], cwd=_REPO, check=True,
                       timeout=120)
    assert not leftover.exists()
    assert listings == [str(tmp_path)]       # looked at again, not listed again


def _skip_without_pid_namespaces():
    try:
        done = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True, timeout=60)
    except OSError as e:
        pytest.skip("unshare is not available: %s" % e)
    if done.returncode != 0:
        pytest.skip("cannot make a pid namespace here: %s" % done.stderr.decode(errors="replace").strip())


def test_a_stalled_save_survives_saves_from_another_pid_namespace(tmp_path):
    _skip_without_pid_namespaces()
    big = tmp_path / "big.pkl"
    with _started([sys.executable, "-c", _STALLED_SAVE, str(big)], cwd=_REPO, stdin=subprocess.PIPE,
                  stdout=subprocess.PIPE, text=True) as writer:
        assert writer.stdout.readline() == "writing\n"
        (tmp,) = _temporary_files(tmp_path)
        _age(tmp_path / tmp)                 # as a long write would leave it
        for name in ("mine.pkl", "big.pkl"):
            done = subprocess.run(["unshare", "--pid", "--fork", sys.executable, "-c", _SAVE_ONES,
                                   str(tmp_path / name)], cwd=_REPO, capture_output=True, text=True, timeout=120)
            assert done.returncode == 0, done.stderr
        assert (tmp_path / tmp).exists()
        writer.communicate("\n", timeout=60)
    assert writer.returncode == 0
    np.testing.assert_array_equal(load_parameters(big)["w"].to_numpy(), np.arange(5000.0))
    np.testing.assert_array_equal(load_parameters(tmp_path / "mine.pkl")["w"].to_numpy(), np.ones(2))
    assert _temporary_files(tmp_path) == []


def test_a_save_holds_the_lock_of_its_temporary_file_while_writing(tmp_path, monkeypatch):
    lock_taken = []

    class TriesTheLock:
        @staticmethod
        def dump(obj, f, protocol):
            (tmp,) = _temporary_files(tmp_path)
            fd = os.open(tmp_path / tmp, os.O_RDONLY)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                lock_taken.append(True)
            except BlockingIOError:
                lock_taken.append(False)
            finally:
                os.close(fd)
            pickle.dump(obj, f, protocol=protocol)
    monkeypatch.setattr(storage, "pickle", TriesTheLock)
    save_parameters({"w": QTensor(np.ones(2))}, tmp_path / "m.pkl")
    assert lock_taken == [False]


@pytest.mark.parametrize("cleaner_locks_it", [False, True],
                         ids=["removed before the save locks it", "locked and removed by a clean-up"])
def test_a_save_whose_new_temporary_file_is_taken_away_makes_another(tmp_path, monkeypatch, cleaner_locks_it):
    real_open = os.open
    created, held = [], []

    def open_then_clean_up(path, flags, mode=0o777, *args, **kwargs):
        fd = real_open(path, flags, mode, *args, **kwargs)
        if flags & os.O_EXCL:
            created.append(path)
            if len(created) == 1:
                if cleaner_locks_it:
                    held.append(real_open(path, os.O_RDONLY))
                    fcntl.flock(held[0], fcntl.LOCK_EX)
                os.unlink(path)
        return fd
    monkeypatch.setattr(os, "open", open_then_clean_up)
    try:
        save_parameters({"a": QTensor(np.arange(3.0))}, tmp_path / "m.pkl")
    finally:
        for fd in held:
            os.close(fd)
    monkeypatch.undo()
    assert len(created) == 2
    np.testing.assert_array_equal(load_parameters(tmp_path / "m.pkl")["a"].to_numpy(), np.arange(3.0))
    assert _temporary_files(tmp_path) == []


def test_threads_saving_into_one_folder(tmp_path):
    leftover = tmp_path / (".shared.pkl.%d.0123abcd.tmp" % _dead_pid())
    leftover.write_bytes(b"partial")
    _age(leftover)
    names = ["shared.pkl", "shared.pkl", "own0.pkl", "own1.pkl"]
    states = [{"w": QTensor(np.full(3, float(i)))} for i in range(len(names))]
    errors = []

    def saves(state, name):
        try:
            for _ in range(20):
                save_parameters(state, tmp_path / name)
        except Exception as e:
            errors.append(e)
    threads = [threading.Thread(target=saves, args=(state, name)) for state, name in zip(states, names)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert load_parameters(tmp_path / "shared.pkl")["w"].to_numpy()[0] in (0.0, 1.0)
    for i, name in enumerate(names[2:], 2):
        np.testing.assert_array_equal(load_parameters(tmp_path / name)["w"].to_numpy(), np.full(3, float(i)))
    assert sorted(os.listdir(tmp_path)) == ["own0.pkl", "own1.pkl", "shared.pkl"]


def test_a_folder_is_listed_once_per_process_and_again_in_a_forked_child(tmp_path, listings):
    for name in ("m.pkl", "m.pkl", "n.pkl"):
        save_parameters({}, tmp_path / name)
    assert len(listings) == 1
    # left after this process listed the folder: only a process that lists it anew can find it
    leftover = tmp_path / (".m.pkl.%d.0123abcd.tmp" % _dead_pid())
    leftover.write_bytes(b"partial")
    _age(leftover)
    child = os.fork()
    if child == 0:
        code = 1
        try:
            save_parameters({}, tmp_path / "m.pkl")
            code = 0 if len(listings) == 2 else 2
        finally:
            os._exit(code)
    assert os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) == 0
    assert not leftover.exists()
    assert len(listings) == 1


def test_loaded_mapping_must_be_a_dict():
    with pytest.raises(AttributeError):
        load_parameters(io.BytesIO(pickle.dumps([1, 2], protocol=2)))


# ---------------------------------------------------------------- targets that are not plain files


def _make_null_device(path):
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except (PermissionError, OSError) as e:
        pytest.skip("cannot make a device node here: %s" % e)


def _refuse_temporary_files(monkeypatch):
    real_open = os.open

    def no_new_files(path, flags, mode=0o777, *args, **kwargs):
        if os.path.basename(path).startswith(".") and path.endswith(".tmp"):
            raise PermissionError(13, "Permission denied", path)
        return real_open(path, flags, mode, *args, **kwargs)
    monkeypatch.setattr(os, "open", no_new_files)


def test_saving_to_a_device_writes_into_it_and_keeps_the_node(tmp_path):
    dev = tmp_path / "null"
    _make_null_device(dev)
    save_parameters(Model().state_dict(), dev)
    assert stat.S_ISCHR(os.stat(dev).st_mode)
    assert os.listdir(tmp_path) == ["null"]


def test_saving_to_a_pipe_streams_the_file_through_it(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    save_parameters({"a": QTensor(np.arange(3.0))}, fifo)
    reader.join(10)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    np.testing.assert_array_equal(load_parameters(io.BytesIO(received[0]))["a"].to_numpy(), np.arange(3.0))


# (name, prepare(tmp_path, monkeypatch) -> target, the exception or None, what the target holds afterwards)
def _readonly_target(tmp_path, monkeypatch):
    path = tmp_path / "m.pkl"
    path.write_bytes(b"old")
    real_access = os.access
    monkeypatch.setattr(os, "access", lambda p, mode, **kw: False if os.fspath(p) == str(path) and mode == os.W_OK
                        else real_access(p, mode, **kw))
    return path


def _target_in_closed_folder(tmp_path, monkeypatch):
    path = tmp_path / "m.pkl"
    path.write_bytes(b"old")
    _refuse_temporary_files(monkeypatch)
    return path


def _new_file_in_closed_folder(tmp_path, monkeypatch):
    _refuse_temporary_files(monkeypatch)
    return tmp_path / "new.pkl"


TARGET_CASES = [
    ("target not writable", _readonly_target, PermissionError, b"old"),
    ("folder refuses new files, target writable", _target_in_closed_folder, None, "saved"),
    ("folder refuses new files, no target yet", _new_file_in_closed_folder, PermissionError, None),
]


@pytest.mark.parametrize("prepare, error, after", [c[1:] for c in TARGET_CASES], ids=[c[0] for c in TARGET_CASES])
def test_targets_the_temporary_file_cannot_serve(tmp_path, monkeypatch, prepare, error, after):
    path = prepare(tmp_path, monkeypatch)
    state = {"a": QTensor(np.arange(4.0))}
    if error is None:
        save_parameters(state, path)
    else:
        with pytest.raises(error) as info:
            save_parameters(state, path)
        assert info.value.filename == os.fspath(path)
    monkeypatch.undo()
    if after is None:
        assert not path.exists()
    elif after == "saved":
        np.testing.assert_array_equal(load_parameters(path)["a"].to_numpy(), np.arange(4.0))
    else:
        assert path.read_bytes() == after
    assert [n for n in os.listdir(tmp_path) if n.endswith(".tmp")] == []


# Saves into a folder bound read-only over itself, in the private mount namespace this runs in.
_SAVES_ON_A_READ_ONLY_MOUNT = r"""
import os, subprocess, sys
import numpy as np
from pytarvel.tensor.tensor import QTensor
from pytarvel.utils.storage import save_parameters
folder = sys.argv[1]
for command in (["mount", "--bind", folder, folder], ["mount", "-o", "remount,bind,ro", folder]):
    if subprocess.run(command, capture_output=True).returncode != 0:
        sys.exit(77)
for name in sys.argv[2:]:
    path = os.path.join(folder, name)
    try:
        save_parameters({"w": QTensor(np.zeros(3))}, path)
        print(name, "saved")
    except OSError as e:
        print(name, type(e).__name__, e.errno, e.filename == path)
"""


def _run_in_a_private_mount_namespace(script, *args):
    """Run ``script`` in a child of its own mount namespace, so the mounts it makes end with it whatever
    happens; skips where that needs rights this run lacks (the script exits 77 when mount refuses)."""
    command = ["unshare", "--mount", "--propagation", "private", sys.executable, "-W", "ignore", "-c", script]
    try:
        done = subprocess.run(command + list(args), cwd=_REPO, env={**os.environ, "PYTHONPATH": _REPO},
                              capture_output=True, text=True, timeout=120)
    except FileNotFoundError:
        pytest.skip("no unshare here")
    if done.returncode == 77 or "unshare failed" in done.stderr:
        pytest.skip("bind mounts need root and a mount namespace: " + done.stderr.strip())
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_saves_on_a_read_only_mount_give_the_read_only_error_and_keep_the_target(tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    save_parameters({"w": QTensor(np.arange(3.0))}, folder / "old.pkl")
    before = (folder / "old.pkl").read_bytes()
    said = _run_in_a_private_mount_namespace(_SAVES_ON_A_READ_ONLY_MOUNT, str(folder), "old.pkl", "new.pkl")
    # errno 30 (EROFS) naming the target, for a target that exists as for a new one
    assert said == ["old.pkl OSError %d True" % errno.EROFS, "new.pkl OSError %d True" % errno.EROFS]
    assert (folder / "old.pkl").read_bytes() == before
    assert os.listdir(folder) == ["old.pkl"]


@pytest.mark.parametrize("source", [b"params.pkl", bytearray(b"x"), 42, object()])
def test_loading_from_an_object_that_cannot_be_read_is_a_type_error(source):
    with pytest.raises(TypeError, match="read"):
        load_parameters(source)


@pytest.mark.parametrize("payload", [
    pickle.dumps({"w": np.array([1.0, 2.0], dtype=object)}, protocol=2),
    pickle.dumps({"w": np.array([1.0, 2.0])}, protocol=2).replace(b"f8", b"O8"),  # raw bytes as pointers
    pickle.dumps({"w": np.zeros(2, dtype=[("a", "f8")])}, protocol=2),
], ids=["object array", "raw bytes typed as objects", "record array"])
def test_object_arrays_in_a_parameter_file_are_refused(payload):
    with pytest.raises(TypeError, match="dtype") as info:
        load_parameters(io.BytesIO(payload))
    assert type(info.value) is storage.ObjectArrayError     # a public name in tracebacks


# ---------------------------------------------------------------- sources that hold no parameter file


class _Stalled(Exception):
    """Not an OSError, so a stalled open never passes for the refusal expected."""


@contextlib.contextmanager
def _stall_fails_after(seconds):
    def stalled(*_):
        raise _Stalled("load_parameters waited")
    previous = signal.signal(signal.SIGALRM, stalled)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def _socket_at(path):
    import socket
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    return server


def _link_to_pipe(path):
    os.mkfifo(path.with_name("pipe"))
    os.symlink(path.with_name("pipe"), path)


NON_REGULAR_SOURCES = [
    ("named pipe", lambda p: os.mkfifo(p), OSError, "named pipe"),   # no writer: a plain open waits for ever
    ("link to a named pipe", _link_to_pipe, OSError, "named pipe"),
    ("directory", lambda p: p.mkdir(), IsADirectoryError, "directory"),
    ("socket", _socket_at, OSError, "socket"),
    ("null device", None, OSError, "device"),
]


@pytest.mark.parametrize("make, error, kind", [c[1:] for c in NON_REGULAR_SOURCES],
                         ids=[c[0] for c in NON_REGULAR_SOURCES])
@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_a_path_that_is_no_regular_file_is_refused_at_once(tmp_path, make, error, kind, as_path):
    path = pathlib.Path(os.devnull) if make is None else tmp_path / "model.pkl"
    kept = None if make is None else make(path)
    try:
        with _stall_fails_after(5), pytest.raises(error) as info:
            load_parameters(as_path(path))
    finally:
        if kept is not None:
            kept.close()
    assert info.value.filename == str(path)
    assert "not a regular file but a " + kind in str(info.value)


def test_an_open_pipe_handed_over_as_a_file_is_still_read():
    read_end, write_end = os.pipe()
    with open(read_end, "rb") as source:
        with open(write_end, "wb") as sink:
            save_parameters({"w": QTensor(np.arange(3.0))}, sink)
        np.testing.assert_array_equal(load_parameters(source)["w"].to_numpy(), np.arange(3.0))


def test_a_link_to_a_parameter_file_is_followed(tmp_path):
    save_parameters({"w": QTensor(np.ones(2))}, tmp_path / "real.pkl")
    os.symlink(tmp_path / "real.pkl", tmp_path / "link.pkl")
    np.testing.assert_array_equal(load_parameters(tmp_path / "link.pkl")["w"].to_numpy(), np.ones(2))


@pytest.mark.parametrize("held", [[1, 2], (np.ones(2),), 7, 2.5, None, "weights", b"raw", np.ones(3)],
                         ids=lambda held: type(held).__name__)
def test_a_pickle_of_no_dict_is_no_parameter_file(tmp_path, held):
    path = tmp_path / "m.pkl"
    path.write_bytes(pickle.dumps(held, protocol=2))
    expected = "not a parameter file: it holds a value of type {} where a parameter file holds a dict of " \
               "arrays".format(type(held).__name__)
    for source, suffix in ((path, ": {}".format(path)), (io.BytesIO(path.read_bytes()), "")):
        with pytest.raises(pickle.UnpicklingError) as info:
            load_parameters(source)
        assert isinstance(info.value, AttributeError)        # what walking it for items gave
        assert type(info.value) is storage.NotAParameterFileError
        assert str(info.value) == expected + suffix


class _Opaque:
    pass


BAD_ENTRIES = [
    ("string", "weights", TypeError, "str"),
    ("bytes", b"\x00\x01", TypeError, "bytes"),
    ("None", None, TypeError, "NoneType"),
    ("nested dict", {"inner": np.ones(2)}, TypeError, "dict"),
    ("list of strings", ["a", "b"], TypeError, "list"),
    ("array of strings", np.array(["a", "b"]), TypeError, "ndarray"),
    ("ragged rows", [[1.0, 2.0], [3.0]], ValueError, "list"),
]


@pytest.mark.parametrize("value, error, type_name", [c[1:] for c in BAD_ENTRIES], ids=[c[0] for c in BAD_ENTRIES])
@pytest.mark.parametrize("key", ["layer.weight", ("odd", 3)], ids=["str key", "tuple key"])
def test_an_entry_no_tensor_can_be_made_of_is_named_with_its_file(tmp_path, value, error, type_name, key):
    path = tmp_path / "m.pkl"
    path.write_bytes(pickle.dumps({"fine": np.ones(2), key: value}, protocol=2))
    for source, suffix in ((path, ": {}".format(path)), (io.BytesIO(path.read_bytes()), "")):
        with pytest.raises(error) as info:
            load_parameters(source)
        assert type(info.value) is {TypeError: storage.ParameterEntryTypeError,
                                    ValueError: storage.ParameterEntryValueError}[error]
        message = str(info.value)
        assert message.startswith("load_parameters: entry {!r} holds a value of type {}, which is no array of "
                                  "numbers (Tensor: ".format(key, type_name)), message
        assert message.endswith(")" + suffix), message


def test_an_object_entry_is_refused_by_the_reader_and_named_with_its_file(tmp_path):
    # only numpy's names may be looked up: an instance of any class is refused before it is made
    path = tmp_path / "m.pkl"
    path.write_bytes(pickle.dumps({"w": _Opaque()}, protocol=2))
    with pytest.raises(pickle.UnpicklingError, match="not allowed") as info:
        load_parameters(path)
    assert str(info.value).endswith(": {}".format(path))


def test_a_long_key_is_cut_short_in_the_message():
    with pytest.raises(TypeError) as info:
        load_parameters(io.BytesIO(pickle.dumps({"k" * 10 ** 6: "text"}, protocol=2)))
    assert len(str(info.value)) < 500
