"""Value files of the tn_map module as numpy arrays.

``load`` reads a Container file into a list and a Map file into a dict;
``save`` writes a list (or tuple) as a Container file and a dict as a Map
file, byte for byte as the module writes the same values. Every value is a
2-D matrix in column-major order: real values are ``float64`` arrays, complex
values ``complex128`` arrays and string values ``object`` arrays of ``str``.

The common records of version-3 files are read by a small C extension where
it was built; the pure-Python reader reads the rest, and everything where it
was not (or with the environment variable TNMAP_PURE_PYTHON set).
"""

from __future__ import annotations

import os
from typing import Any, BinaryIO, Dict, List, Optional, Tuple, Union

from ._format import FormatError
from ._read import open_stream, read_values
from ._write import file_pieces, write_file

__all__ = ["FormatError", "load", "save", "__version__"]

try:
    from importlib.metadata import PackageNotFoundError, version as _installed_version
    __version__ = _installed_version("tnmap")
except PackageNotFoundError:  # imported from the source folder, not installed
    __version__ = "unknown"

FileLike = Union[str, bytes, "os.PathLike[str]", BinaryIO]
Values = Union[List[Any], Dict[str, Any]]


def load(file: FileLike, *, kind: Optional[str] = None, encoding: str = "cp1252", mmap: bool = False,
         partial: bool = False, squeeze: bool = False) -> Union[Values, Tuple[Values, Optional[FormatError]]]:
    """Reads a value file (version 1, 2 or 3; plain, or the stream
    "Container 1" of a compound file).

    Returns a list for a Container, a dict (keys in file order) for a Map.
    ``kind`` is "container" or "map"; by default a file with name records is
    a Map and any other a Container, and a compound file is always a
    Container. Real and complex values are 2-D arrays (rows, cols) in
    column-major order, each copied once from the file's bytes into storage
    of its own (from a file object, views on the bytes read); with
    ``mmap=True`` and a path they are read-only views on a memory map of the
    file, so that a file of any size opens at once (a compound file's stream
    is read into memory). String values are 2-D object arrays: ``str`` per
    element, ``None`` for an element with no text, ``bytes`` for a version-3
    element of an odd byte count. Text of versions 1 and 2 is decoded with
    ``encoding``, a byte it does not define becoming U+FFFD. ``squeeze=True``
    gives Python scalars (float, complex, str, None or bytes) for 1x1 values.

    A damaged file raises FormatError, with the offset of the damage; with
    ``partial=True`` the result is instead the pair (values read before the
    damage, the FormatError), or (values, None) for a sound file.
    """
    stream = open_stream(file, mmap)
    values, error = read_values(stream, kind, encoding, squeeze)
    if partial:
        return values, error
    if error is not None:
        raise error
    return values


def save(file: FileLike, values: Values) -> None:
    """Writes a list or tuple as a Container file and a dict as a Map file,
    version 3, with the same bytes as the module's save of the same values.

    A value is a number (real or complex), a str, bytes (a string element's
    bytes as they are), a list of them, or a numpy array of at most two
    dimensions: bool, integer and float arrays are real, complex arrays
    complex, str arrays and object arrays of str (None for no text) strings;
    0-d and 1-D arrays become 1 x n rows. ``None`` in a list is an empty slot
    and is left out, as the module leaves out empty slots.

    What the format cannot hold (more than two dimensions, object arrays that
    mix strings and numbers, a key with no UTF-8 form or a zero character, a
    record of 4 GiB or more) raises TypeError or ValueError before anything
    is written. A path is written through a temporary file beside it, renamed
    into place when complete, so a failed save leaves the old file as it was.
    """
    write_file(file, file_pieces(values))
