"""Value files on any storage that fsspec reaches: URLs (memory://,
http://, zip://NAME::ARCHIVE, s3:// with s3fs, ...) and fsspec's open files.
The record stream is read by ranges, as the reader asks for its bytes: the
heads and names of the records, then the elements of the values read. A
local file (file://) is opened as a path is, through a memory map.

fsspec is imported only when such a source is given."""

from __future__ import annotations

import bisect
import contextlib
import errno
import mmap
import re
import sys
from typing import Any, Iterator, List, Tuple

from ._compound import compound_stream
from ._format import COMPOUND_SIGNATURE, FormatError
from ._read import Stream, open_stream

# A protocol, then "://" or "::" (a chain: simplecache::http://...). A
# Windows drive (C:\, C:/) has one letter, so it is never taken for one.
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.\-]+(://|::)")

# The first fetch of a run of records; each further one that follows the
# last closely doubles, up to the largest.
FIRST_FETCH = 32
LARGEST_FETCH = 1 << 20


def is_fsspec_source(file: Any) -> bool:
    """Whether file is a URL, or an open file (or OpenFile) of fsspec."""
    if isinstance(file, str):
        return _URL.match(file) is not None
    return any(kind.__module__.split(".")[0] == "fsspec" for kind in type(file).__mro__)


def _located(file: Any) -> Tuple[Any, str, str]:
    """The file system, the path in it, and the name that errors give."""
    try:
        import fsspec
    except ImportError as error:
        raise ImportError(f"reading {file!r} needs fsspec (Debian: python3-fsspec; pip: fsspec)") from error
    if isinstance(file, str):
        with reaching(file):
            fs, path = fsspec.core.url_to_fs(file)
        return fs, path, file
    fs = getattr(file, "fs", None)
    path = getattr(file, "path", None)
    if fs is None or not isinstance(path, str):
        raise TypeError(f"{type(file).__name__} is an fsspec object without a file system and path to read")
    return fs, path, getattr(file, "full_name", None) or fs.unstrip_protocol(path)


@contextlib.contextmanager
def reaching(name: str) -> Iterator[None]:
    """An error of the storage as an OSError that names the file and says
    why it cannot be read (a FileNotFoundError where it is not there)."""
    try:
        yield
    except (FormatError, ImportError, TypeError):
        raise
    except FileNotFoundError as error:
        # fsspec's http gives FileNotFoundError(url) for any failure to learn
        # the size, with the reason (a refused connection, a status) as its cause.
        cause = error.__cause__ if error.__cause__ is not None and str(error) in (name, "") else error
        raise FileNotFoundError(errno.ENOENT, f"not found or not reached ({_reason(cause)})", name) from error
    except Exception as error:  # the storage's own errors: aiohttp's, botocore's, zipfile's ...
        raise OSError(f"{name}: cannot be read: {_reason(error)}") from error


def _reason(error: BaseException) -> str:
    return f"{type(error).__name__}: {error}" if str(error) else type(error).__name__


def fsspec_stream(file: Any, use_mmap: bool) -> Stream:
    fs, path, name = _located(file)
    local = "file" in ((fs.protocol,) if isinstance(fs.protocol, str) else fs.protocol)
    if local:
        return open_stream(path, use_mmap)
    with reaching(name):
        size = fs.size(path)
    if size is None:
        raise OSError(f"{name}: cannot be read: the storage does not tell its size, which reading by ranges needs")
    stream = RangedStream(fs, path, size, name)
    if bytes(stream.view[:len(COMPOUND_SIGNATURE)]) == COMPOUND_SIGNATURE:
        # A compound file's stream lies in sectors all over it: read it whole.
        stream.need(0, size)
        try:
            data, claimed = compound_stream(stream.view)
        except FormatError as error:
            raise error.of_file(name)
        return Stream(bytes(data), True, True, claimed, name)
    return stream


def _sparse_buffer(size: int) -> mmap.mmap:
    """Anonymous memory of size bytes whose pages are taken only once
    written. Where the system has MAP_NORESERVE (Linux) none of it is
    reserved ahead either, so a file larger than memory can be read in part;
    elsewhere the system may reserve (commit) the whole size."""
    flags = getattr(mmap, "MAP_NORESERVE", 0x4000 if sys.platform.startswith("linux") else 0)
    if flags and hasattr(mmap, "MAP_PRIVATE") and hasattr(mmap, "MAP_ANONYMOUS"):
        return mmap.mmap(-1, max(size, 1), flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | flags)
    return mmap.mmap(-1, max(size, 1))


class RangedStream(Stream):
    """A record stream whose bytes are fetched from the storage when the
    reader needs them (need), into a buffer of the file's size whose pages
    take memory only once written. Values are copied out; a large run is
    fetched straight into its array (read_into), not kept here.

    fetched and requests count what was asked of the storage."""

    def __init__(self, fs: Any, path: str, size: int, name: str) -> None:
        self.buffer = _sparse_buffer(size)
        super().__init__(memoryview(self.buffer)[:size], False, False, size, name)
        self.fs = fs
        self.remote = path
        self.size = size
        self.starts: List[int] = []  # the ranges held, sorted, apart
        self.stops: List[int] = []
        self.fetched = 0
        self.requests = 0
        self.last_stop = -1
        self.window = FIRST_FETCH
        self.need(0, FIRST_FETCH)  # the header, or a compound file's signature

    def fetch(self, start: int, stop: int) -> bytes:
        with reaching(self.path or self.remote):
            data = self.fs.cat_file(self.remote, start=start, end=stop)
        self.requests += 1
        self.fetched += len(data)
        if len(data) == stop - start:
            return data
        if len(data) == self.size:  # a server that answers a range with the whole file
            return data[start:stop]
        raise OSError(f"{self.path}: cannot be read: asked for bytes {start} to {stop}, the storage gave "
                      f"{len(data)} (has the file changed?)")

    def need(self, start: int, stop: int) -> None:  # type: ignore[override]
        stop = min(stop, self.size)
        if start >= stop:
            return
        i = bisect.bisect_right(self.starts, start) - 1
        if i >= 0 and self.stops[i] >= stop:
            return
        # Small records one after the other: fetch more at a time.
        if self.last_stop <= start <= self.last_stop + self.window:
            self.window = min(2 * self.window, LARGEST_FETCH)
        else:
            self.window = FIRST_FETCH
        stop = min(max(stop, start + self.window), self.size)
        for a, b in self.missing(start, stop):
            self.view[a:b] = self.fetch(a, b)
        self.hold(start, stop)
        self.last_stop = stop

    def missing(self, start: int, stop: int) -> List[Tuple[int, int]]:
        gaps = []
        at = start
        i = max(bisect.bisect_right(self.starts, start) - 1, 0)
        while i < len(self.starts) and self.starts[i] < stop:
            if self.stops[i] > at:
                if self.starts[i] > at:
                    gaps.append((at, self.starts[i]))
                at = max(at, self.stops[i])
            i += 1
        if at < stop:
            gaps.append((at, stop))
        return gaps

    def hold(self, start: int, stop: int) -> None:
        """Marks start..stop held, merged with the ranges it meets."""
        i = bisect.bisect_left(self.stops, start)
        j = bisect.bisect_right(self.starts, stop)
        if i < j:
            start = min(start, self.starts[i])
            stop = max(stop, self.stops[j - 1])
        self.starts[i:j] = [start]
        self.stops[i:j] = [stop]

    def read_into(self, target: memoryview, offset: int) -> bool:
        target[:] = self.fetch(offset, offset + len(target))
        return True

    def close(self) -> None:
        """Nothing to close: the buffer goes with the last reference to the
        stream (a read in another thread may still hold it: xarray's file
        cache closes files of its own accord)."""
