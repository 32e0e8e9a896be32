"""Files of one folder reached through a descriptor of the folder itself rather than through its path: they are
written and read in the folder that was opened, wherever it has been moved since, and never in a folder that was
made at its path meanwhile."""
import contextlib
import errno
import os
import stat

# A descriptor that reaches the files of a folder without reading it: writing needs write and search rights only.
REACH_FLAGS = getattr(os, "O_PATH", os.O_RDONLY) | os.O_DIRECTORY | os.O_CLOEXEC

_TEMPORARY_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
_TEMPORARY_ATTEMPTS = 5


class FolderByDescriptor:
    """The folder ``folder`` (a path ending in a separator, named in errors): opened at its path at the first
    write or read, and reached through that descriptor until ``close``."""

    def __init__(self, folder):
        self.folder = folder
        self._opened = None

    def close(self):
        opened, self._opened = self._opened, None
        if opened is not None:
            os.close(opened)

    @contextlib.contextmanager
    def reached(self):
        """A descriptor of the folder, to reach its files relative to."""
        if self._opened is None:
            self._opened = os.open(self.folder, REACH_FLAGS)
        yield self._opened

    def write(self, name, write):
        """Makes the file ``name`` of the folder from what ``write(file)`` writes to a binary file: written to a
        temporary file of the folder first and renamed over the target once complete, so that a failed write leaves
        the file it was to replace whole. Whatever else has the name is replaced, never followed or written into
        (a link may lead out of the folder, a hard-linked file be another folder's too); a folder there is refused
        with ``IsADirectoryError`` naming it. A regular file replaced keeps its permissions.

        An ``OSError`` of the write (a full disk, a file size limit), of the close or of the rename (a folder made
        read-only or removed meanwhile) names the file as the folder and ``name``, never the temporary file; the
        temporary file is removed, and an error says so when it could not be."""
        with self.reached() as descriptor:
            try:
                target = os.stat(name, dir_fd=descriptor, follow_symlinks=False)
            except FileNotFoundError:
                target = None
            if target is not None and stat.S_ISDIR(target.st_mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), self.folder + name)
            temporary, made = self._new_temporary_file(descriptor, name)
            pending = True          # the temporary file is there, to be removed unless renamed
            try:
                try:
                    if target is not None and stat.S_ISREG(target.st_mode):
                        os.fchmod(made, stat.S_IMODE(target.st_mode))
                    with open(made, "wb", closefd=False) as file:
                        write(file)
                finally:
                    # before the rename: a file system may tell of a failed write only as the file closes
                    os.close(made)
                os.rename(temporary, name, src_dir_fd=descriptor, dst_dir_fd=descriptor)
                pending = False
            except OSError as error:
                pending = False
                left = self._left_behind(descriptor, temporary)
                if error.errno is not None and error.filename in (None, temporary):
                    told = error.strerror or os.strerror(error.errno)
                    named = OSError(error.errno, told if left is None else "{}; {}".format(told, left),
                                    self.folder + name)
                    # its traceback still leads to the write that failed
                    raise named.with_traceback(error.__traceback__) from None
                if left is not None:
                    error.add_note(left)
                raise
            except Exception as error:
                pending = False
                left = self._left_behind(descriptor, temporary)
                if left is not None:
                    error.add_note(left)
                raise
            finally:
                if pending:         # an interruption, which no message is added to
                    self._left_behind(descriptor, temporary)

    def _left_behind(self, descriptor, temporary):
        """Removes the temporary file ``temporary`` of the folder: None once it is gone, or the words that say it
        was left where it could not be removed (the folder made read-only, say)."""
        try:
            os.unlink(temporary, dir_fd=descriptor)
        except FileNotFoundError:
            return None             # removed with its folder
        except OSError as refused:
            return "a temporary file was left where it could not be removed: {!r} ({})".format(
                self.folder + temporary, refused.strerror)
        return None

    def _new_temporary_file(self, descriptor, name):
        """The name and descriptor of a new file of the folder, open for writing: named after the target and this
        process, with random digits so that no two writers ever share one."""
        for _ in range(_TEMPORARY_ATTEMPTS):
            temporary = ".{}.{}.{}.tmp".format(name, os.getpid(), os.urandom(4).hex())
            try:
                return temporary, os.open(temporary, _TEMPORARY_FLAGS, 0o666, dir_fd=descriptor)
            except FileExistsError:
                continue
            except OSError as refused:       # named as the file it was to become, as writing it by path would
                raise OSError(refused.errno, refused.strerror, self.folder + name) from None
        raise FileExistsError(errno.EEXIST, "no free temporary name next to the file", self.folder + name)

    def open(self, name):
        """The file ``name`` of the folder, open to read bytes; opening it never waits (a named pipe there)."""
        with self.reached() as descriptor:
            opened = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC, dir_fd=descriptor)
        return open(opened, "rb")

    def regular_files(self):
        """Name -> status of the regular files in the folder, links followed, in the order the folder lists them;
        a folder that cannot be read raises ``PermissionError`` naming it."""
        with self.reached() as descriptor:
            try:
                listed = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=descriptor)
            except PermissionError as refused:
                raise PermissionError(refused.errno, refused.strerror, self.folder) from None
        try:
            files = {}
            with os.scandir(listed) as entries:
                for entry in entries:
                    with contextlib.suppress(FileNotFoundError):
                        if entry.is_file():
                            files[entry.name] = entry.stat()
            return files
        finally:
            os.close(listed)
