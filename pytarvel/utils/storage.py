"""Parameter files: a state dictionary stored as one pickle of numpy arrays."""
import contextlib
import errno
import fcntl
import pickle
import os
import re
import stat
import io
import pathlib
import threading
import time
from typing import Union

import numpy as np

from pytarvel.tensor.tensor import QTensor

DEFAULT_PROTOCOL = 2


def _is_path(name_or_buffer, /):
    return isinstance(name_or_buffer, (str, pathlib.Path))


class _opener(object):
    def __init__(self, file_like):
        self.file_like = file_like

    def __enter__(self):
        return self.file_like

    def __exit__(self, *args):
        pass


# ".<target name>.<pid>.<8 hex digits>.tmp": the temporary files _open_file writes before renaming
_TEMPORARY_NAME = re.compile(r"\.(.+)\.([0-9]+)\.[0-9a-f]{8}\.tmp\Z", re.DOTALL)

# A temporary file exists unlocked between its creation and its writer's flock. One younger than this is
# never removed, even unlocked; the writer also checks after locking that its name still holds its file.
_YOUNGEST_ABANDONED_SECONDS = 10.0

# A pid in a temporary name is a pid_t of the process that made it, in its own pid namespace: names with
# any other number are no save's.
_PID_LIMIT = 2 ** 31

class _TemporaryFileIndex:
    """Temporary files found in each folder, by target name: a folder is listed once per process (listing
    a folder of many files costs far more than a save). Each target's leftovers are looked at by its next
    save; one too young to judge then, or held by a live save, is kept here and looked at again by a later save
    of that target."""

    def __init__(self):
        self.pid = os.getpid()
        self.lock = threading.Lock()
        self.by_folder = {}


_index = _TemporaryFileIndex()


def _current_index():
    global _index
    index = _index
    if index.pid != os.getpid():             # a forked child: the parent's listing and lock are not its own
        index = _index = _TemporaryFileIndex()
    return index


def _list_temporary_files(folder):
    by_target = {}
    try:
        with os.scandir(folder) as entries:
            for entry in entries:
                match = _TEMPORARY_NAME.match(entry.name)
                if match is not None:
                    by_target.setdefault(match.group(1), []).append((entry.name, int(match.group(2))))
    except OSError:
        pass
    return by_target


def _temporary_files_of(folder, base):
    """(name, pid) of the temporary files of target ``base`` that this process has yet to judge: those it
    has not looked at and those it could not judge yet. They are this caller's until it hands any back."""
    index = _current_index()
    with index.lock:
        by_target = index.by_folder.get(folder)
        if by_target is None:
            by_target = index.by_folder[folder] = _list_temporary_files(folder)
        return by_target.pop(base, ())


def _look_at_again_later(folder, base, entries):
    """Hand back (name, pid) entries of ``base`` that could not be judged yet, for a later save to look at.
    In a child forked meanwhile they are dropped: its own listing of the folder finds them anew."""
    index = _current_index()
    with index.lock:
        by_target = index.by_folder.get(folder)
        if by_target is not None:
            by_target.setdefault(base, []).extend(entries)


def _same_file(a, b):
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _remove_if_abandoned(path):
    """Remove ``path`` if no save holds it any more; True when it is to be looked at again: too young to tell, or
    held by a live save, which may yet die before its rename.

    A save holds an exclusive flock on its temporary file until the file is renamed or removed. The lock dies
    with its process, whatever PID namespace that process lives in, where a pid seen from here means nothing:
    a save in a container sharing the folder, or on another NFS client, may look dead, and a container's main
    process (pid 1) always looks alive. flock is advisory, which is enough: every save takes it. So a file
    whose lock can be taken without waiting is abandoned, whatever its pid. Where the file system gives no
    locks nothing tells a live save from a dead one, and the file stays."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
        return False
    if st.st_mtime > time.time() - _YOUNGEST_ABANDONED_SECONDS:
        return True
    flags = os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
    try:
        try:
            fd = os.open(path, os.O_RDWR | flags)   # NFS grants an exclusive lock only to a writable file
        except PermissionError:
            fd = os.open(path, os.O_RDONLY | flags)
    except OSError:
        return False
    try:
        if not _same_file(os.fstat(fd), st):
            return False
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if _same_file(os.lstat(path), st):
            os.unlink(path)
    except BlockingIOError:
        return True                          # a live save holds it
    except OSError:
        pass                                 # gone meanwhile, or no locks here: the file stays
    finally:
        os.close(fd)
    return False


def _remove_abandoned_temporary_files(folder, base):
    """Remove the temporary files that saves to ``base`` in ``folder`` left behind when their process was
    killed before the rename: our own regular files of that target's temporary name that no live save holds.
    Those too young to judge, or held by a live save, are looked at again by a later save of ``base``."""
    undecided = [(name, pid) for name, pid in _temporary_files_of(folder, base)
                 if 0 < pid < _PID_LIMIT and _remove_if_abandoned(os.path.join(folder, name))]
    if undecided:
        _look_at_again_later(folder, base, undecided)


def _hold_new_temporary_file(fd, path):
    """Lock a temporary file just created; False when a clean-up took it away before the lock."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False                         # a clean-up holds it and is removing it
    except OSError:
        pass                                 # no locks on this file system: leftovers there are never removed
    try:
        return _same_file(os.fstat(fd), os.lstat(path))
    except FileNotFoundError:
        return False


_TEMPORARY_FILE_ATTEMPTS = 5


def _unlink_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def _read_only_error(name):
    return OSError(errno.EROFS, os.strerror(errno.EROFS), os.fspath(name))


def _refusal_to_write(target, st, name):
    """The error of a target that may not be written, as opening it would give: on a read-only mount a
    regular file refuses with EROFS whatever its permissions (a device or a pipe there is still writable)."""
    if stat.S_ISREG(st.st_mode):
        try:
            read_only = bool(os.statvfs(target).f_flag & os.ST_RDONLY)
        except (OSError, AttributeError):
            read_only = False
        if read_only:
            return _read_only_error(name)
    return PermissionError(errno.EACCES, os.strerror(errno.EACCES), os.fspath(name))


def _open_regular_file(name):
    """``name`` opened for reading bytes, refused with an ``OSError`` that names it unless it is a regular file.

    A named pipe with no writer would hold a plain open up forever, so the open never waits, and the check is
    made on the open descriptor: nothing put in the file's place between a check and the open is read."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0))
    except OSError as error:
        if error.errno != errno.ENXIO:       # how opening a socket fails, naming nothing
            raise
        try:
            mode = os.stat(name).st_mode
        except OSError:
            raise error from None
        raise _not_a_regular_file(name, mode) from error
    handed_over = False
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise _not_a_regular_file(name, mode)
        os.set_blocking(fd, True)
        file_like = os.fdopen(fd, "rb")
        handed_over = True
    finally:
        if not handed_over:
            os.close(fd)
    return file_like


def _not_a_regular_file(name, mode):
    """A directory keeps the IsADirectoryError that open() gives it."""
    code = errno.EISDIR if stat.S_ISDIR(mode) else errno.EINVAL
    return OSError(code, "not a regular file but a {}; parameters are read from regular files only".format(
        _kind_of(mode)), os.fspath(name))


def _kind_of(mode):
    """What a file of this mode is, in words (the sample-folder locks of the GAN metrics share it)."""
    for test, kind in ((stat.S_ISLNK, "symbolic link"), (stat.S_ISDIR, "directory"), (stat.S_ISFIFO, "named pipe"),
                       (stat.S_ISSOCK, "socket"), (stat.S_ISCHR, "device"), (stat.S_ISBLK, "device")):
        if test(mode):
            return kind
    return "file of another kind"


class _open_file(_opener):
    """A file opened by path. Writing to a new path or over a regular file goes to a temporary file in
    the same folder that replaces the target only once everything is written, so a failed save never
    destroys the previous file. Anything else (a device, a pipe) is written in place: renaming over it
    would replace the node itself. So is a regular file in a folder where no temporary file can be made.
    With ``regular_only``, reading refuses anything but a regular file (see ``_open_regular_file``)."""

    def __init__(self, name, mode, regular_only=False):
        self._target = None
        self._tmp = None
        if "w" in mode:
            target = os.path.realpath(os.fspath(name))
            if os.path.isdir(target):
                raise IsADirectoryError(21, "Is a directory", os.fspath(name))
            try:
                st = os.stat(target)
            except FileNotFoundError:
                st = None
            if st is not None and not os.access(target, os.W_OK):
                raise _refusal_to_write(target, st, name)
            if st is not None and not stat.S_ISREG(st.st_mode):
                super().__init__(open(target, mode))
                return
            folder, base = os.path.split(target)
            folder = folder or os.curdir
            _remove_abandoned_temporary_files(folder, base)
            for _ in range(_TEMPORARY_FILE_ATTEMPTS):
                tmp = os.path.join(folder, ".{}.{}.{}.tmp".format(base, os.getpid(), os.urandom(4).hex()))
                # 0o666 under the process umask, as open() would create the target.
                try:
                    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666)
                except PermissionError:
                    if st is None:
                        raise PermissionError(13, "Permission denied", os.fspath(name)) from None
                    # The folder refuses new files but the target itself may be written.
                    super().__init__(open(target, mode))
                    return
                except OSError as e:
                    if e.errno == errno.EROFS:
                        raise _read_only_error(name) from None
                    raise
                try:
                    held = _hold_new_temporary_file(fd, tmp)
                except BaseException:
                    _unlink_quietly(tmp)
                    os.close(fd)
                    raise
                if held:
                    break
                os.close(fd)
            else:
                raise OSError(errno.EAGAIN, "temporary files next to the target were removed before they could be "
                              "locked", os.fspath(name))
            try:
                if os.path.exists(target):
                    os.fchmod(fd, os.stat(target).st_mode & 0o7777)
                file_like = os.fdopen(fd, mode)
            except BaseException:
                _unlink_quietly(tmp)
                os.close(fd)
                raise
            self._target = target
            self._tmp = tmp
        elif regular_only:
            file_like = _open_regular_file(name)
        else:
            file_like = open(name, mode)
        super().__init__(file_like)

    def __exit__(self, *args):
        tmp, self._tmp = self._tmp, None
        if tmp is None:
            self.file_like.close()
            return
        try:
            if args[0] is None:
                self.file_like.flush()
                os.fsync(self.file_like.fileno())
                # renamed before closing: an unlocked file of the temporary name would look abandoned
                os.replace(tmp, self._target)
                tmp = None
        finally:
            if tmp is None:
                self.file_like.close()
            else:
                _unlink_quietly(tmp)
                try:
                    self.file_like.close()
                except OSError:
                    pass                     # the error that failed the save is the one to see


class _open_buf_reader(_opener):
    def __init__(self, buffer):
        super().__init__(buffer)


class _open_buf_writer(_opener):
    def __exit__(self, *args):
        self.file_like.flush()


def _open_file_like(name_or_buffer, mode, regular_only=False):
    if _is_path(name_or_buffer):
        return _open_file(name_or_buffer, mode, regular_only)
    if "w" in mode:
        return _open_buf_writer(name_or_buffer)
    if "r" in mode:
        return _open_buf_reader(name_or_buffer)
    raise RuntimeError("Expected 'r' or 'w' in mode but got " + str(mode))


def _to_numpy_dict(obj):
    python_np_dict = {}
    for k, v in obj.items():
        if isinstance(v, QTensor):
            python_np_dict[k] = QTensor._to_numpy(v)
    return python_np_dict


def _save(obj, f, pickle_module, pickle_protocol):
    pickle_module.dump(_to_numpy_dict(obj), f, protocol=pickle_protocol)
    return None


def _reconstruct():
    try:
        from numpy.core.multiarray import _reconstruct as fn
    except ImportError:  # numpy 2 moved it
        from numpy._core.multiarray import _reconstruct as fn
    return fn


# The only names a parameter file may refer to: what numpy arrays and protocol-2
# byte strings need. Anything else is refused before it can be called.
_SAFE_GLOBALS = {
    ("numpy.core.multiarray", "_reconstruct"): _reconstruct,
    ("numpy._core.multiarray", "_reconstruct"): _reconstruct,
    ("numpy", "ndarray"): lambda: np.ndarray,
    ("numpy", "dtype"): lambda: _numeric_dtype,
    ("_codecs", "encode"): lambda: _latin1_encode,
    ("__builtin__", "bytes"): lambda: bytes,
    ("builtins", "bytes"): lambda: bytes,
}


class ObjectArrayError(TypeError):
    """``load_parameters``: the file holds an array whose elements are Python objects (or raw records), which the
    reader refuses before they are made. A ``TypeError``."""


class NotAParameterFileError(pickle.UnpicklingError, AttributeError):
    """``load_parameters``: the file is a valid pickle of something other than a dict. A
    ``pickle.UnpicklingError``, and also an ``AttributeError``, what such a file gave when its object was walked
    for ``items``, so callers that caught that still do."""


class ParameterEntryTypeError(TypeError):
    """``load_parameters``: an entry of the file that no tensor can be made of (text, None, a dict, an array of
    objects), named in the message. A ``TypeError``, as the tensor's own refusal of such a value."""


class ParameterEntryValueError(ValueError):
    """``load_parameters``: an entry of the file that the tensor refuses as a value (ragged rows), named in the
    message. A ``ValueError``, as the tensor's own refusal."""


def _numeric_dtype(*args):
    # Object and record dtypes would let the file's raw bytes stand for object pointers.
    dt = np.dtype(*args)
    if dt.hasobject or dt.kind == "V":
        raise ObjectArrayError("load_parameters: the parameter file holds an array of dtype {}; only arrays of "
                               "numbers can be loaded".format(dt))
    return dt


def _latin1_encode(text, encoding="latin1"):
    # Protocol 2 writes a byte string as encode(text, "latin1"); no other codec is looked up.
    if encoding not in ("latin1", "latin-1") or not isinstance(text, str):
        raise pickle.UnpicklingError("parameter file holds a byte string in an unexpected form")
    return text.encode("latin1")


def _numpy_scalar():
    try:
        from numpy.core.multiarray import scalar as fn
    except ImportError:  # numpy 2 moved it
        from numpy._core.multiarray import scalar as fn
    return fn


# Numpy scalars, admitted only where a reader asks for them (results files hold numpy numbers).
_NUMPY_SCALAR_GLOBALS = {
    ("numpy.core.multiarray", "scalar"): _numpy_scalar,
    ("numpy._core.multiarray", "scalar"): _numpy_scalar,
}


class _RestrictedUnpickler(pickle.Unpickler):
    def __init__(self, file, allow_numpy_scalars=False, what="parameter file"):
        super().__init__(file)
        self._allow_numpy_scalars = allow_numpy_scalars
        self._what = what

    def find_class(self, module, name):
        make = _SAFE_GLOBALS.get((module, name))
        if make is None and self._allow_numpy_scalars:
            make = _NUMPY_SCALAR_GLOBALS.get((module, name))
        if make is None:
            raise pickle.UnpicklingError(
                "{0} refers to '{1}.{2}', which is not allowed in a {0}".format(self._what, module, name))
        return make()


class _RestrictedPickle:
    # Stands in for the pickle module on reading.
    UnpicklingError = pickle.UnpicklingError

    @staticmethod
    def load(f, allow_numpy_scalars=False, what="parameter file"):
        """``what`` names the kind of file in the messages."""
        try:
            return _RestrictedUnpickler(f, allow_numpy_scalars, what).load()
        except (pickle.UnpicklingError, ObjectArrayError):
            raise
        except EOFError as e:
            raise EOFError("{} is empty or truncated".format(what)) from e
        except (ValueError, KeyError, IndexError, TypeError, AttributeError, OverflowError,
                UnicodeDecodeError, MemoryError) as e:
            raise pickle.UnpicklingError("not a valid {}: {}".format(what, _short_reason(e))) from e


def _short_reason(error, limit=200):
    """What went wrong in a few words: the repr of a decoding error holds the whole buffer it decoded, which
    for a damaged file of many megabytes made a message of as many characters."""
    if isinstance(error, UnicodeDecodeError):
        text = "a stored string is not {} (byte {} of it: {})".format(error.encoding, error.start, error.reason)
    else:
        text = "{}: {}".format(type(error).__name__, error) if str(error) else type(error).__name__
    return _shortened(text, limit)


def _shortened(text, limit):
    return text if len(text) <= limit else text[:limit - 3] + "..."


class _CountingReader:
    """Hands the unpickler the file's bytes and counts how many it took."""

    def __init__(self, f):
        self._f = f
        self.count = 0
        if hasattr(f, "peek"):
            # the unpickler reads ahead with peek and later reads what it used, so the count stays exact
            self.peek = f.peek

    def read(self, size=-1):
        data = self._f.read(size)
        self.count += len(data)
        return data

    def readline(self, size=-1):
        data = self._f.readline(size)
        self.count += len(data)
        return data

    def readinto(self, buffer):
        data = self.read(len(buffer))
        buffer[:len(data)] = data
        return len(data)


def _expanded_size(value, limit):
    """How many numbers ``value`` becomes as an array. A list or tuple that stands in several places (a
    pickle stores it once) counts at every place; a list inside itself counts as endless. Counts are held
    just past ``limit``, so the walk visits each stored object once."""
    open_ = object()
    sizes = {}
    stack = [(value, False)]
    while stack:
        node, children_done = stack.pop()
        if not isinstance(node, (list, tuple)):
            continue
        key = id(node)
        if children_done:
            total = 0
            for item in node:
                if isinstance(item, (list, tuple)):
                    total += sizes[id(item)]
                else:
                    total += item.size if isinstance(item, np.ndarray) else 1
            sizes[key] = min(total, limit + 1)
            continue
        if key in sizes:
            if sizes[key] is open_:          # reached from inside itself
                return limit + 1
            continue
        sizes[key] = open_
        stack.append((node, True))
        stack.extend((item, False) for item in node if isinstance(item, (list, tuple)))
    if isinstance(value, (list, tuple)):
        return sizes[id(value)]
    return value.size if isinstance(value, np.ndarray) else 1


def _load(f, pickle_module):
    reader = _CountingReader(f)
    python_np_dict = pickle_module.load(reader)
    # Every stored number takes at least one byte of the file, but a pickle may refer to one list many
    # times: a few hundred bytes could ask for billions of numbers. Nothing is converted past the bound.
    limit = reader.count
    if not isinstance(python_np_dict, dict):
        raise NotAParameterFileError("not a parameter file: it holds a value of type {} where a parameter file "
                                     "holds a dict of arrays".format(type(python_np_dict).__name__))
    total = 0
    for v in python_np_dict.values():
        total += _expanded_size(v, limit - total)
        if total > limit:
            raise pickle.UnpicklingError(
                "parameter file of {} bytes expands to more than {} numbers; a parameter file holds at most "
                "one number per byte".format(limit, limit))
    qtensor_dict = {}
    for k, v in python_np_dict.items():
        if isinstance(v, np.ndarray) and v.dtype.hasobject:
            raise ParameterEntryTypeError("load_parameters: entry {} is an array of dtype object; only arrays of "
                                          "numbers can be loaded".format(_entry_name(k)))
        try:
            qtensor_dict[k] = QTensor(v)
        except TypeError as e:
            raise ParameterEntryTypeError(_entry_refusal(k, v, e)) from e
        except ValueError as e:
            raise ParameterEntryValueError(_entry_refusal(k, v, e)) from e
    return qtensor_dict


def _entry_name(key):
    # a key is whatever the file holds, of any length
    return _shortened(repr(key), 100)


def _entry_refusal(key, value, error):
    return "load_parameters: entry {} holds a value of type {}, which is no array of numbers ({})".format(
        _entry_name(key), type(value).__name__, _shortened(str(error), 200))


def save_parameters(obj, f: Union[str, os.PathLike]) -> None:
    """Save the tensors of a state dictionary to a path or a writable byte buffer.

    The file is a protocol-2 pickle of a plain dict from key to numpy array; values
    that are not tensors are left out. Saving to a path replaces the file only after
    the whole pickle has been written.

    :param obj: mapping, normally ``model.state_dict()``
    :param f: a path (str or pathlib.Path) or a buffer with ``write`` and ``flush``

    Example::

        from pytarvel.nn import Linear
        from pytarvel.utils.storage import save_parameters, load_parameters
        model = Linear(3, 2)
        save_parameters(model.state_dict(), "model.pkl")
        model.load_state_dict(load_parameters("model.pkl"))
    """
    python_np_dict = _to_numpy_dict(obj)
    with _open_file_like(f, "wb") as opened_file:
        pickle.dump(python_np_dict, opened_file, protocol=DEFAULT_PROTOCOL)


def load_parameters(f: Union[str, os.PathLike], /):
    """Load a parameter file written by ``save_parameters``.

    Only numpy arrays and plain values are read; a file naming any other callable or
    class is refused with ``pickle.UnpicklingError``, and so is a pickle that holds no
    dict (``NotAParameterFileError``, also an ``AttributeError``). An entry no tensor can
    be made of raises ``ParameterEntryTypeError`` (a ``TypeError``) or
    ``ParameterEntryValueError`` (a ``ValueError``), naming the entry; an array of Python
    objects in the file raises ``ObjectArrayError`` (a ``TypeError``). A path that is no
    regular file (a directory, a named pipe, a device) is refused with an ``OSError`` at
    once; errors of a path end in that path.

    :param f: a path or a readable byte buffer
    :return: a dict from key to a new ``QTensor`` (no gradient, on the CPU)
    """
    if not _is_path(f) and not (hasattr(f, "read") and hasattr(f, "readline")):
        # pickle's own refusal, before the reader could turn it into an unpickling error
        raise TypeError("file must have 'read' and 'readline' attributes")
    with _open_file_like(f, "rb", regular_only=True) as opened_file, _naming_path_in_errors(f):
        return _load(opened_file, _RestrictedPickle)


@contextlib.contextmanager
def _naming_path_in_errors(f):
    """A file that cannot be read as a pickle (empty, truncated, damaged, refused), or as a parameter file (no dict,
    an entry no tensor can be made of), raises the same type as from a buffer, its message ending in the file's
    path."""
    try:
        yield
    except (pickle.UnpicklingError, EOFError, ObjectArrayError, ParameterEntryTypeError,
            ParameterEntryValueError) as e:
        if not _is_path(f):
            raise
        raise type(e)("{}: {}".format(e, os.fspath(f))) from e


def _load_plain_pickle(f, what="results file"):
    """Read a pickle of plain values, numpy arrays and numpy scalars (a results file), nothing callable.

    Any other class or function named in the file raises ``pickle.UnpicklingError`` before it runs. A file
    that cannot be read as one (empty, truncated, refused) raises the same type as from a buffer, its message
    ending in the file's path.
    """
    with _open_file_like(f, "rb") as opened_file, _naming_path_in_errors(f):
        return _RestrictedPickle.load(opened_file, allow_numpy_scalars=True, what=what)
