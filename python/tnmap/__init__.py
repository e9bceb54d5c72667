"""Value files of the tn_map module as numpy arrays.

``load`` reads a Container file into a list and a Map file into a dict;
``save`` writes a list (or tuple) as a Container file and a dict as a Map
file, byte for byte as the module writes the same values. ``open`` reads
values one at a time, when asked; ``info`` tells what a file holds without
reading its elements. Every value is a 2-D matrix in column-major order:
real values are ``float64`` arrays, complex values ``complex128`` arrays and
string values ``object`` arrays of ``str``.

A read that drops or changes what the file holds (a record skipped, a value
replaced by a later one under the same key, a text the module reads
otherwise, bytes after the end) warns with ``ReadWarning``, once per event,
as tnmap reports it; ``strict=True`` makes the first such event a
``FormatError``.

A small C extension reads the common records and writes saves where it was
built; the pure-Python code does the rest, and everything where it was not
(or with the environment variable TNMAP_PURE_PYTHON set), with the same
results.
"""

from __future__ import annotations

import os as _os
from typing import (
    Any as _Any,
    BinaryIO as _BinaryIO,
    Dict as _Dict,
    Iterable as _Iterable,
    List as _List,
    Optional as _Optional,
    Tuple as _Tuple,
    Union as _Union,
    overload as _overload,
)
from typing import Literal as _Literal

from ._format import FormatError, ReadWarning
from ._lazy import ContainerFile, MapFile, ValueInfo, emit as _emit, info_of as _info_of, load_keys as _load_keys
from ._lazy import open_file as _open_file
from ._read import check_options as _check_options, open_stream as _open_stream, read_values as _read_values
from ._write import save as _save

for _public in (FormatError, ReadWarning, ContainerFile, MapFile, ValueInfo):
    _public.__module__ = __name__

__all__ = ["load", "save", "open", "info", "FormatError", "ReadWarning", "ContainerFile", "MapFile", "ValueInfo",
           "__version__"]

try:
    from importlib.metadata import PackageNotFoundError as _NotFound, version as _installed_version
    __version__ = _installed_version("tnmap")
except _NotFound:  # imported from the source folder, not installed
    __version__ = "unknown"

FileLike = _Union[str, bytes, "_os.PathLike[str]", "_os.PathLike[bytes]", _BinaryIO]
PathLike = _Union[str, bytes, "_os.PathLike[str]", "_os.PathLike[bytes]"]
Container = _List[_Any]
Map = _Dict[str, _Any]


@_overload
def load(file: FileLike, *, kind: _Literal["map"], keys: None = ..., encoding: str = ..., mmap: bool = ...,
         partial: _Literal[False] = ..., squeeze: bool = ..., strict: bool = ...) -> Map: ...


@_overload
def load(file: FileLike, *, kind: _Optional[str] = ..., keys: _Iterable[str], encoding: str = ..., mmap: bool = ...,
         partial: _Literal[False] = ..., squeeze: bool = ..., strict: bool = ...) -> Map: ...


@_overload
def load(file: FileLike, *, kind: _Literal["container"], keys: None = ..., encoding: str = ..., mmap: bool = ...,
         partial: _Literal[False] = ..., squeeze: bool = ..., strict: bool = ...) -> Container: ...


@_overload
def load(file: FileLike, *, kind: _Literal["map"], keys: None = ..., encoding: str = ..., mmap: bool = ...,
         partial: _Literal[True], squeeze: bool = ..., strict: bool = ...) -> _Tuple[Map, _Optional[FormatError]]: ...


@_overload
def load(file: FileLike, *, kind: _Literal["container"], keys: None = ..., encoding: str = ..., mmap: bool = ...,
         partial: _Literal[True], squeeze: bool = ...,
         strict: bool = ...) -> _Tuple[Container, _Optional[FormatError]]: ...


@_overload
def load(file: FileLike, *, kind: None = ..., keys: None = ..., encoding: str = ..., mmap: bool = ...,
         partial: _Literal[True], squeeze: bool = ...,
         strict: bool = ...) -> _Tuple[_Union[Container, Map], _Optional[FormatError]]: ...


@_overload
def load(file: FileLike, *, kind: _Optional[str] = ..., keys: None = ..., encoding: str = ..., mmap: bool = ...,
         partial: bool = ..., squeeze: bool = ..., strict: bool = ...) -> _Union[Container, Map]: ...


def load(file: FileLike, *, kind: _Optional[str] = None, keys: _Optional[_Iterable[str]] = None,
         encoding: str = "cp1252", mmap: bool = False, partial: bool = False, squeeze: bool = False,
         strict: bool = False) -> _Any:
    """Reads a value file (version 1, 2 or 3; plain, or the stream
    "Container 1" of a compound file): a path, a binary file object, or an
    fsspec URL (memory://, http://, zip://NAME::ARCHIVE, ...) or OpenFile,
    which is read by ranges, only the bytes needed (fsspec must be there).

    Returns a list for a Container, a dict (keys in file order) for a Map.
    ``kind`` is "container" or "map"; by default a file with name records is
    a Map and any other a Container, and a compound file is always a
    Container. ``keys`` (a Map file's) reads only the entries of those keys,
    in file order; a key the file does not hold is a KeyError.

    Real and complex values are 2-D arrays (rows, cols) in column-major
    order, each in storage of its own (from a file object, views on the bytes
    read); with ``mmap=True`` and a path they are read-only views on a memory
    map of the file, so that a file of any size opens at once. String values
    are 2-D object arrays: ``str`` per element ("" for an element of no bytes:
    the module does not tell an empty text from no text), ``bytes`` for a
    version-3 element of an odd byte count. Text of versions 1 and 2 is
    decoded with ``encoding`` as Windows decodes it: a byte from 80 to 9F that
    it does not define is the character of the same number, any other byte it
    does not define becomes U+FFFD.
    ``squeeze=True`` gives Python scalars (float, complex, str or bytes) for
    1x1 values.

    What the read drops or changes is a ReadWarning each (see the module's
    help); ``strict=True`` raises FormatError at the first instead. A damaged
    file raises FormatError, with the offset of the damage and the path (for
    a path); with
    ``partial=True`` the result is instead the pair (values read before the
    damage, the FormatError), or (values, None) for a sound file.
    """
    if keys is not None:
        if kind not in (None, "map"):
            raise ValueError('keys= picks entries of a Map file: leave out kind or give kind="map"')
        _check_options(kind, encoding)
        return _load_keys(_open_stream(file, mmap), keys, encoding, squeeze, strict, stacklevel=2)
    _check_options(kind, encoding)
    try:
        stream = _open_stream(file, mmap)
    except FormatError as error:  # a compound file without a readable stream
        if partial:
            return ({} if kind == "map" else []), error
        raise
    try:
        result = _read_values(stream, kind, encoding, squeeze, strict)
    finally:
        stream.close()
    _emit(result, stream, stacklevel=2)
    if partial:
        return result.values, result.error
    if result.error is not None:
        raise result.error
    return result.values


def open(file: FileLike, *, kind: _Optional[str] = None, encoding: str = "cp1252", mmap: bool = True,
         squeeze: bool = False, strict: bool = False) -> _Union[ContainerFile, MapFile]:
    """Opens a value file for reading values one at a time: a ContainerFile
    (a sequence: len, f[i] with negative indices, slices, iteration) for a
    Container, a MapFile (a mapping: len, f[key], in, keys(), items(),
    iteration in file order) for a Map; use it in a with block, or close()
    it.

    file is what load takes. Opening reads the records' heads and names
    only, to find each value's record; a value is read when asked, as load
    reads it (with ``mmap=True``, the default, as read-only views on a
    memory map of the file). ``kind``, ``encoding``, ``squeeze`` and
    ``strict`` are load's. A damaged file raises
    FormatError here. The events of the records (skipped, replaced, names)
    warn here; those of a value's text (versions 1 and 2) when it is read.
    """
    _check_options(kind, encoding)
    return _open_file(_open_stream(file, mmap), kind, encoding, squeeze, strict, stacklevel=2)


def info(file: FileLike, *, kind: _Optional[str] = None, encoding: str = "cp1252",
         strict: bool = False) -> _List[ValueInfo]:
    """What a value file holds, without reading its elements (as
    ``python -m tnmap FILE`` prints it): a ValueInfo per value, in file
    order, with its index (from 0) or key, type, shape, bytes of its elements
    and the offset of its record. Warns, or raises with ``strict=True``, as
    load does for the same file; a damaged file raises FormatError.
    """
    _check_options(kind, encoding)
    return _info_of(_open_stream(file, True), kind, encoding, strict, stacklevel=2)


def save(file: FileLike, values: _Union[_List[_Any], _Tuple[_Any, ...], _Dict[str, _Any]]) -> None:
    """Writes a list or tuple as a Container file and a dict as a Map file,
    version 3, with the same bytes as the module's save of the same values.

    A value is a number (real or complex), a str, bytes (a string element's
    bytes as they are), a list of them, or a numpy array of at most two
    dimensions: bool, integer and float arrays are real, complex arrays
    complex, str arrays and object arrays of str (None for no text) strings;
    0-d and 1-D arrays become 1 x n rows. ``None`` in a list is an empty slot
    and is left out, as the module leaves out empty slots.

    Refused (TypeError or ValueError), with nothing written that stays (the
    old file as it was, no new file left behind; a file object gets no
    byte): what the format cannot hold (more than two dimensions, object
    arrays that mix strings and numbers, a key with no UTF-8 form or a zero
    character, a record of 4 GiB or more), integers that float64 does not
    hold exactly (2**53 + 1, 2**63 - 1, large uint64), long doubles that
    would be rounded, and masked arrays.

    A path is written whole before it replaces the old file, so a failed
    save leaves the old file as it was: on Linux into an unnamed file in the
    target's folder (O_TMPFILE), given the target's name only when complete;
    elsewhere, or where the folder's file system refuses that, into a
    temporary file ".NAME.PID.N.tmp" beside the target, renamed into place (a
    save killed part-way may leave that file behind). Saving onto a symbolic
    link replaces the file it points to and keeps the link; the new file keeps
    the old one's mode, and its owner and group where the process may set
    them. Where the folder takes no new file but the target is writable, the
    target is written in place (a failure part-way then leaves it cut short).
    A target that is not writable is refused before anything is made. An
    OSError names the path given, not a temporary file.
    """
    _save(file, values)


def __dir__() -> _List[str]:
    return sorted(__all__)
