"""Replacing a file whole: the new file is written beside the target and put
in place only when it is complete, so a failure part-way (a full disk, a size
limit, a value refused, the process killed) leaves the old file as it was and
no other file behind. Shared by save and the converters.

On Linux the new file is an unnamed file in the target's folder
(O_TMPFILE), given a name only once it is complete; elsewhere, or where the
folder's file system refuses unnamed files, a temporary file
".NAME.PID.N.tmp" beside the target. Where the folder takes no new file but
the target is writable, the target is written in place, and only once the
room for the whole new file is reserved."""

from __future__ import annotations

import errno
import os
import stat
import sys
import threading
from typing import Callable, Optional, Tuple

from ._format import naming

# What writes the new file: given a descriptor open for reading and writing,
# at position 0, of an empty file.
Write = Callable[[int], None]
# What makes the new file's contents whole, for a write in place: their size
# and what writes them.
MadeWhole = Callable[[], Tuple[int, Write]]

_O_BINARY = getattr(os, "O_BINARY", 0)
# Linux: a file with no name until it is linked into place (by /proc/self/fd).
_O_TMPFILE = getattr(os, "O_TMPFILE", 0) if sys.platform.startswith("linux") and os.path.isdir("/proc/self/fd") else 0
# Old files from this size on are released in a thread of their own.
_RELEASED_APART_FROM = 16 << 20
_NAMES_TRIED = 100


def replace_file(path: str, write: Write, made_whole: MadeWhole) -> None:
    """Replaces the file at path (or makes it) with what write writes.

    An OSError names path (not a temporary file), with the step that failed.
    A symbolic link stays: the file it points to is replaced. The new file
    keeps the old one's mode, and its owner and group where the process may
    set them. A target that is not writable, or a folder, is refused before
    anything is made.
    """
    real = os.path.realpath(path)
    try:
        with naming(path):
            old: Optional[os.stat_result] = os.stat(real)
    except FileNotFoundError:
        old = None
    if old is not None:
        if stat.S_ISDIR(old.st_mode):
            raise IsADirectoryError(f"{path} is a folder")
        if not os.access(real, os.W_OK):
            raise PermissionError(f"{path} is not writable (read-only)")
    folder, name = os.path.split(real)
    descriptor = _unnamed_file(folder)
    if descriptor is not None:
        try:
            _keep_owner_and_mode(descriptor, old)
            with naming(path, "writing the new file"):
                write(descriptor)
            # Named only now that it is complete: under a temporary name beside
            # the target for the moment of the rename, then the target's.
            with naming(path, "naming the new file"):
                temporary = _link_unnamed(descriptor, folder, name, path)
        finally:
            with naming(path, "writing the new file"):
                os.close(descriptor)
        try:
            with naming(path, "putting the new file in place"):
                _rename(temporary, real, old)
        except BaseException:
            _unlink_quietly(temporary)
            raise
        return
    try:
        with naming(path):
            descriptor, temporary = _named_file(folder, name, path)
    except PermissionError:
        if old is None or not stat.S_ISREG(old.st_mode):
            raise
        # The folder takes no new file, the file itself is writable.
        size, write_whole = made_whole()  # every value taken before a byte of the old file changes
        with naming(path, "writing the file in place"):
            _write_in_place(real, size, write_whole, old.st_size)
        return
    try:
        try:
            _keep_owner_and_mode(descriptor, old)
            with naming(path, "writing the new file"):
                write(descriptor)
        finally:
            with naming(path, "writing the new file"):
                os.close(descriptor)
        with naming(path, "putting the new file in place"):
            _rename(temporary, real, old)
    except BaseException:
        _unlink_quietly(temporary)
        raise


def _keep_owner_and_mode(descriptor: int, old: Optional[os.stat_result]) -> None:
    """The old file's owner and group where the process may set them, then its
    mode (a change of owner may clear the set-id bits)."""
    if old is None:
        return
    if hasattr(os, "fchown"):
        for uid, gid in ((old.st_uid, old.st_gid), (-1, old.st_gid)):
            try:
                os.fchown(descriptor, uid, gid)
                break
            except OSError:
                continue
    if hasattr(os, "fchmod"):
        try:
            os.fchmod(descriptor, stat.S_IMODE(old.st_mode))
        except OSError:
            pass


def _unnamed_file(folder: str) -> Optional[int]:
    """An unnamed file in folder (O_TMPFILE), or None where that is refused."""
    if not _O_TMPFILE:
        return None
    try:
        return os.open(folder, _O_TMPFILE | os.O_RDWR, 0o666)
    except OSError:
        return None


def _named_file(folder: str, name: str, path: str) -> Tuple[int, str]:
    for attempt in range(_NAMES_TRIED):
        temporary = os.path.join(folder, f".{name}.{os.getpid()}.{attempt}.tmp")
        try:
            return os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_EXCL | _O_BINARY, 0o666), temporary
        except FileExistsError:
            continue
    raise FileExistsError(f"no temporary file could be made beside {path} ({_NAMES_TRIED} names tried)")


def _link_unnamed(descriptor: int, folder: str, name: str, path: str) -> str:
    # linkat(AT_SYMLINK_FOLLOW) names the file /proc/self/fd/N points to; os.link
    # calls linkat, not link, only when given a folder's descriptor.
    folder_descriptor = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        for attempt in range(_NAMES_TRIED):
            temporary = f".{name}.{os.getpid()}.{attempt}.tmp"
            try:
                os.link(f"/proc/self/fd/{descriptor}", temporary, dst_dir_fd=folder_descriptor, follow_symlinks=True)
                return os.path.join(folder, temporary)
            except FileExistsError:
                continue
    finally:
        os.close(folder_descriptor)
    raise FileExistsError(f"no temporary name could be given beside {path} ({_NAMES_TRIED} names tried)")


def _unlink_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def _rename(temporary: str, path: str, old: Optional[os.stat_result]) -> None:
    """Renames temporary to path. A large old file is released after the
    rename, in a thread of its own: a file system frees the blocks of a large
    file slowly, and the save is complete without them. The thread holds the
    old file open, not by a name, so a process killed meanwhile leaves no
    file behind (the system frees the blocks when it closes the file)."""
    if old is None or old.st_size < _RELEASED_APART_FROM or os.name != "posix":
        os.replace(temporary, path)
        return
    try:
        kept = os.open(path, os.O_RDONLY)
    except OSError:  # not readable: the rename releases the old file
        os.replace(temporary, path)
        return
    try:
        os.replace(temporary, path)
    except BaseException:
        os.close(kept)
        raise
    threading.Thread(target=os.close, args=(kept,), name="tnmap: release of an old file").start()


def _write_in_place(path: str, size: int, write: Write, old_size: int) -> None:
    """Writes the file at path in place, once the room for size bytes is
    reserved: where it cannot be, the file is left as it was."""
    descriptor = os.open(path, os.O_RDWR | _O_BINARY)
    try:
        _reserve(descriptor, size, old_size)
        write(descriptor)
        os.ftruncate(descriptor, size)
    finally:
        os.close(descriptor)


def _reserve(descriptor: int, size: int, old_size: int) -> None:
    """Reserves the blocks of the first size bytes of the file (its old bytes
    unchanged), or raises with the file as it was."""
    if size <= 0:
        return
    allocate = getattr(os, "posix_fallocate", None)
    if allocate is None:
        raise OSError(errno.ENOTSUP, f"the room for the new file ({size} bytes) cannot be reserved here, and the "
                                     "folder takes no new file: the old file is left as it was")
    try:
        allocate(descriptor, 0, size)
    except OSError:
        try:
            os.ftruncate(descriptor, old_size)  # an allocation part-way may have made the file longer
        except OSError:
            pass
        raise
