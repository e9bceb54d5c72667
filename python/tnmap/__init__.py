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
from typing import TYPE_CHECKING as _TYPE_CHECKING, Any as _Any, BinaryIO as _BinaryIO, Dict as _Dict
from typing import List as _List, Union as _Union, overload as _overload

from ._format import FormatError, ReadWarning
from ._lazy import ContainerFile, MapFile, ValueInfo, emit as _emit, info_of as _info_of, load_keys as _load_keys
from ._lazy import open_file as _open_file
from ._read import check_options as _check_options, open_stream as _open_stream, read_values as _read_values
from ._write import save as _save

if _TYPE_CHECKING:
    from typing import Any, Iterable, Literal

for _public in (FormatError, ReadWarning, ContainerFile, MapFile, ValueInfo):
    _public.__module__ = __name__

__all__ = ["load", "save", "open", "info", "FormatError", "ReadWarning", "ContainerFile", "MapFile", "ValueInfo",
           "__version__"]

try:
    from importlib.metadata import PackageNotFoundError as _NotFound, version as _installed_version
    __version__ = _installed_version("tnmap")
except _NotFound:  # imported from the source folder, not installed
    __version__ = "unknown"

# What the signatures name: a path or a binary file object; a path; the
# values of a Container file and of a Map file.
FileLike = _Union[str, bytes, "_os.PathLike[str]", "_os.PathLike[bytes]", _BinaryIO]
PathLike = _Union[str, bytes, "_os.PathLike[str]", "_os.PathLike[bytes]"]
Container = _List[_Any]
Map = _Dict[str, _Any]


@_overload
def load(file: FileLike, *, kind: Literal["map"], keys: None = ..., encoding: str = ..., mmap: bool = ...,
         partial: Literal[False] = ..., squeeze: bool = ..., strict: bool = ...) -> Map: ...


@_overload
def load(file: FileLike, *, kind: str | None = ..., keys: Iterable[str], encoding: str = ..., mmap: bool = ...,
         partial: Literal[False] = ..., squeeze: bool = ..., strict: bool = ...) -> Map: ...


@_overload
def load(file: FileLike, *, kind: Literal["container"], keys: None = ..., encoding: str = ..., mmap: bool = ...,
         partial: Literal[False] = ..., squeeze: bool = ..., strict: bool = ...) -> Container: ...


@_overload
def load(file: FileLike, *, kind: Literal["map"], keys: None = ..., encoding: str = ..., mmap: bool = ...,
         partial: Literal[True], squeeze: bool = ..., strict: bool = ...) -> tuple[Map, FormatError | None]: ...


@_overload
def load(file: FileLike, *, kind: Literal["container"], keys: None = ..., encoding: str = ..., mmap: bool = ...,
         partial: Literal[True], squeeze: bool = ...,
         strict: bool = ...) -> tuple[Container, FormatError | None]: ...


@_overload
def load(file: FileLike, *, kind: None = ..., keys: None = ..., encoding: str = ..., mmap: bool = ...,
         partial: Literal[True], squeeze: bool = ...,
         strict: bool = ...) -> tuple[Container | Map, FormatError | None]: ...


@_overload
def load(file: FileLike, *, kind: str | None = ..., keys: None = ..., encoding: str = ..., mmap: bool = ...,
         partial: bool = ..., squeeze: bool = ..., strict: bool = ...) -> Container | Map: ...


def load(file: FileLike, *, kind: str | None = None, keys: Iterable[str] | None = None, encoding: str = "cp1252",
         mmap: bool = False, partial: bool = False, squeeze: bool = False,
         strict: bool = False) -> Container | Map | tuple[Container | Map, FormatError | None]:
    """Reads a value file: a Container file into a list, a Map file into a dict.

    Parameters
    ----------
    file : str, bytes, os.PathLike or binary file object
        A value file of version 1, 2 or 3: plain, or the stream "Container 1"
        of a compound file. An fsspec URL (memory://, http://,
        zip://NAME::ARCHIVE, ...) or OpenFile is read by ranges: the heads
        and names of the records, then the bytes of the values read (this
        needs fsspec).
    kind : {None, "container", "map"}
        How the file is read. By default a file with name records is a Map and
        any other a Container; a compound file is always a Container.
    keys : iterable of str, optional
        Of a Map file, only the entries of these keys, in file order.
    encoding : str
        The code page of the text of versions 1 and 2; a byte it does not
        define becomes U+FFFD.
    mmap : bool
        With a path, real and complex values as read-only views on a memory map
        of the file, so that a file of any size opens at once.
    partial : bool
        Give (values, error) instead of raising for a damaged file: the values
        read before the damage, and the FormatError (None for a sound file).
    squeeze : bool
        Python scalars (float, complex, str or bytes) for 1x1 values.
    strict : bool
        Raise FormatError at the first event of the read (see Warns).

    Returns
    -------
    list or dict
        The values, each a 2-D matrix (rows, cols) in column-major order:
        float64 and complex128 arrays, each in storage of its own (from a file
        object, views on the bytes read), and object arrays of str for string
        values ("" for an element of no bytes: the module does not tell an
        empty text from no text; bytes for a version-3 element of an odd byte
        count). With partial, the pair (values, error).

    Raises
    ------
    FormatError
        The file is damaged or no value file; it gives the offset of the damage
        and the path (for a path).
    KeyError
        A key of keys that the file does not hold.
    TypeError
        A file object opened in text mode.
    OSError
        The file cannot be read.

    Warns
    -----
    ReadWarning
        Once for each thing the read drops or changes that the file alone does
        not show (a record skipped, a value replaced by a later one under the
        same key, a text the module reads otherwise, bytes after the end), as
        tnmap reports it.

    Examples
    --------
    >>> tnmap.save("m.tnv", {"a": 2.5, "s": "text"})
    >>> tnmap.load("m.tnv", squeeze=True)
    {'a': 2.5, 's': 'text'}
    >>> tnmap.load("m.tnv")["a"]
    array([[2.5]])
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


def open(file: FileLike, *, kind: str | None = None, encoding: str = "cp1252", mmap: bool = True,
         squeeze: bool = False, strict: bool = False) -> ContainerFile | MapFile:
    """Opens a value file for reading its values one at a time, when asked.

    Opening reads the records' heads and names only, to find each value's
    record; a value is read when asked, as load reads it. Use the result in a
    with block, or close() it; a closed file reads no more values.

    Parameters
    ----------
    file : str, bytes, os.PathLike or binary file object
        The value file, or an fsspec URL or OpenFile, as for load.
    kind, encoding, squeeze, strict
        As for load.
    mmap : bool
        Values as read-only views on a memory map of the file (the default).

    Returns
    -------
    ContainerFile or MapFile
        A ContainerFile (a sequence: len, f[i] with negative indices, slices,
        iteration) for a Container, a MapFile (a mapping: len, f[key], in,
        keys(), items(), iteration in file order) for a Map.

    Raises
    ------
    FormatError
        The file is damaged or no value file.
    OSError
        The file cannot be read.

    Warns
    -----
    ReadWarning
        The events of the records (skipped, replaced, names) when opening;
        those of a value's text (versions 1 and 2) when it is read.

    Examples
    --------
    >>> tnmap.save("c.tnv", [1.0, "two", [[3, 4]]])
    >>> with tnmap.open("c.tnv", squeeze=True) as values:
    ...     print(len(values), values[1], values[-1].shape)
    3 two (1, 2)
    """
    _check_options(kind, encoding)
    return _open_file(_open_stream(file, mmap), kind, encoding, squeeze, strict, stacklevel=2)


def info(file: FileLike, *, kind: str | None = None, encoding: str = "cp1252",
         strict: bool = False) -> list[ValueInfo]:
    """What a value file holds, without reading its elements.

    Parameters
    ----------
    file : str, bytes, os.PathLike or binary file object
        The value file.
    kind, encoding, strict
        As for load.

    Returns
    -------
    list of ValueInfo
        One per value, in file order: its index (from 0) or key, its type, its
        shape, the bytes of its elements (a string's as the file holds them)
        and the offset of its record, as ``python -m tnmap FILE`` prints them.

    Raises
    ------
    FormatError
        The file is damaged or no value file.
    OSError
        The file cannot be read.

    Warns
    -----
    ReadWarning
        As load warns for the same file.

    Examples
    --------
    >>> tnmap.save("m.tnv", {"a": [[1.0, 2.0]]})
    >>> tnmap.info("m.tnv")
    [ValueInfo(name='a', type='real', shape=(1, 2), nbytes=16, offset=10)]
    """
    _check_options(kind, encoding)
    return _info_of(_open_stream(file, True), kind, encoding, strict, stacklevel=2)


def save(file: FileLike, values: list[Any] | tuple[Any, ...] | dict[str, Any]) -> None:
    """Writes a list or tuple as a Container file and a dict as a Map file.

    The file is of version 3, with the same bytes as the module's save of the
    same values.

    Parameters
    ----------
    file : str, bytes, os.PathLike or binary file object
        Where to write. A path is written whole before it replaces the old
        file, so a failed save leaves the old file as it was (see Notes); a
        file object gets its first byte only once every value is taken.
    values : list, tuple or dict
        A value is a number (real or complex), a str, bytes (a string
        element's bytes as they are), a list of them, or a numpy array of at
        most two dimensions: bool, integer and float arrays are real, complex
        arrays complex, str arrays and object arrays of str (None for no text)
        strings; 0-d and 1-D arrays become 1 x n rows. None in a list is an
        empty slot and is left out, as the module leaves out empty slots.

    Raises
    ------
    TypeError, ValueError
        A value the format cannot hold, named by its key or index: more than
        two dimensions, a ragged list, object arrays that mix strings and
        numbers, integers float64 does not hold exactly (2**53 + 1, 2**63 - 1,
        large uint64), long doubles that would be rounded, masked arrays, a
        record of 4 GiB or more; a key with no UTF-8 form or a zero character;
        a file object opened in text mode. Nothing written stays: the old
        file as it was, no new file left behind, a file object with no byte.
    OSError
        A step of writing failed; it names the path given, not a temporary
        file, and says which step.

    Notes
    -----
    On Linux the new file is an unnamed file in the target's folder
    (O_TMPFILE), given the target's name only when complete, so a save killed
    part-way leaves nothing behind; elsewhere, or where the folder's file
    system refuses that, a temporary file ".NAME.PID.N.tmp" beside the target
    is renamed into place (a save killed part-way may leave that file). Saving
    onto a symbolic link replaces the file it points to and keeps the link;
    the new file keeps the old one's mode, and its owner and group where the
    process may set them. Where the folder takes no new file but the target is
    writable, the target is written in place once the room for the whole new
    file is reserved (posix_fallocate); where it cannot be, the save is
    refused with the old file as it was (a failure of the disk part-way still
    leaves it cut short). A target that is not writable is refused before
    anything is made.

    Examples
    --------
    >>> import numpy as np
    >>> tnmap.save("c.tnv", [np.eye(2), "text", 1 + 2j])
    >>> tnmap.save("m.tnv", {"signal": np.linspace(0, 1, 5)})
    """
    _save(file, values)


def __dir__() -> _List[str]:
    return sorted(__all__)
