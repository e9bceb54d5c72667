"""Writing value files: every value is turned into its record before the
first byte is written, so a value the format cannot hold is refused with
nothing written."""

from __future__ import annotations

import numbers
import os
import struct
import threading
from typing import Any, BinaryIO, Iterable, List, Tuple, Union

import numpy as np

from ._format import (
    END_RECORD,
    HEADER_V3,
    HOST_LIMIT,
    RECORD_BODY_LIMIT,
    TAG_COMPLEX_MATRIX,
    TAG_NAME,
    TAG_REAL_MATRIX,
    TAG_STRING_MATRIX,
)

_REAL = np.dtype("<f8")
_COMPLEX = np.dtype("<c16")
_SHAPE = struct.Struct("<II")
_U32 = struct.Struct("<I")
_DOUBLE = struct.Struct("<d")
# The records of a 1x1 real and a 1x1 complex up to their element.
_REAL_1X1 = b"\x04\x10\x01\x00\x00\x00\x01\x00\x00\x00"
_COMPLEX_1X1 = b"\x06\x18\x01\x00\x00\x00\x01\x00\x00\x00"
# The heads and prefixes of name records of 0 to 253 bytes.
_SHORT_NAME_HEADS = [bytes((TAG_NAME, n + 1, n)) for n in range(254)]
# Element runs from this size on are kept as views on their arrays, not copied.
_DIRECT_BYTES = 1 << 16


def record_head(tag: int, length: int) -> bytes:
    """A version-2/3 record head, in the shortest form."""
    out = bytes((tag,)) if tag < 0xFF else b"\xff" + struct.pack("<H", tag)
    if length < 0xFF:
        return out + bytes((length,))
    if length < 0xFFFF:
        return out + b"\xff" + struct.pack("<H", length)
    return out + b"\xff\xff\xff" + _U32.pack(length)


class Records:
    """The bytes of a file as pieces: small records gathered in one buffer,
    large element runs kept as views on their arrays."""

    def __init__(self) -> None:
        self.pieces: List[Any] = []
        self.small = bytearray(HEADER_V3)

    def run(self, data: Any) -> None:
        if len(self.small):
            self.pieces.append(self.small)
            self.small = bytearray()
        self.pieces.append(data)

    def finish(self) -> List[Any]:
        self.small += END_RECORD
        self.pieces.append(self.small)
        return self.pieces


# ---- values to records ----


def _shape_of(array: np.ndarray) -> np.ndarray:
    if array.ndim > 2:
        raise ValueError(f"a value has at most 2 dimensions; this array has {array.ndim} (shape {array.shape})")
    if array.ndim < 2:
        array = array.reshape((1, -1)) if array.ndim == 1 else array.reshape((1, 1))
    rows, cols = array.shape
    if rows > HOST_LIMIT or cols > HOST_LIMIT or rows * cols > HOST_LIMIT:
        raise ValueError(f"a matrix of {rows} x {cols}: rows, cols and their product must fit a signed 32-bit integer")
    return array


def _is_text(element: Any) -> bool:
    return element is None or isinstance(element, (str, bytes))


def _matrix(value: Any) -> Tuple[str, Any]:
    """The kind ("real", "complex", "string") and the 2-D array of a value."""
    if isinstance(value, (bool, np.bool_, numbers.Integral, float, np.floating)):
        return "real", np.array([[value]], dtype=_REAL)
    if isinstance(value, (complex, np.complexfloating)):
        return "complex", np.array([[value]], dtype=_COMPLEX)
    if isinstance(value, (str, bytes)):
        cell = np.empty((1, 1), dtype=object)
        cell[0, 0] = value
        return "string", cell
    if isinstance(value, (list, tuple)):
        try:
            array = np.array(value, dtype=object)
        except ValueError as error:
            raise ValueError(f"a list that is no matrix (rows of different lengths?): {error}") from None
        if array.ndim > 2:
            # np.array of a list of strings never nests; deeper lists are numbers
            raise ValueError(f"a value has at most 2 dimensions; this list has {array.ndim}")
        value = array
    if not isinstance(value, np.ndarray):
        raise TypeError(f"a value file holds numbers, strings and matrices of them, not {type(value).__name__}")
    array = _shape_of(value)
    kind = array.dtype.kind
    if kind in "biuf":
        return "real", array
    if kind == "c":
        return "complex", array
    if kind == "U":
        return "string", array
    if kind == "O":
        flat = array.ravel(order="K")
        texts = [_is_text(e) for e in flat]
        if all(texts):
            return "string", array
        if any(texts):
            raise TypeError("an object array that mixes strings with numbers (or None) is no value")
        if not all(isinstance(e, numbers.Number) for e in flat):
            bad = next(e for e in flat if not isinstance(e, numbers.Number))
            raise TypeError(f"an object array holding {type(bad).__name__} is no value")
        is_complex = any(isinstance(e, (complex, np.complexfloating)) for e in flat)
        return ("complex", array.astype(_COMPLEX)) if is_complex else ("real", array.astype(_REAL))
    raise TypeError(f"an array of dtype {array.dtype} is no value (real, complex and string matrices are)")


def _run_record(out: Records, tag: int, array: np.ndarray, dtype: np.dtype) -> None:
    rows, cols = array.shape
    count = rows * cols
    body = 8 + dtype.itemsize * count
    if body >= RECORD_BODY_LIMIT:
        raise ValueError(f"a {rows} x {cols} matrix needs a record of {body} bytes; a record holds less than 4 GiB")
    out.small += record_head(tag, body)
    out.small += _SHAPE.pack(rows, cols)
    if count == 0:
        return
    # Column by column: the transpose of a column-major array is a row-major one.
    columns = array.T
    if columns.dtype != dtype or not columns.flags.c_contiguous:
        columns = np.ascontiguousarray(columns, dtype=dtype)
    if columns.nbytes >= _DIRECT_BYTES:
        out.run(memoryview(columns).cast("B"))
    else:
        out.small += columns.tobytes()


def _string_record(out: Records, array: np.ndarray) -> None:
    rows, cols = array.shape
    texts = []
    body = 8
    for element in array.ravel(order="F"):
        if element is None:
            data = b""
        elif isinstance(element, bytes):
            data = element
        else:
            data = str(element).encode("utf-16-le", "surrogatepass")
        body += 4 + len(data)
        texts.append(data)
    if body >= RECORD_BODY_LIMIT:
        raise ValueError(
            f"a {rows} x {cols} string matrix needs a record of {body} bytes; a record holds less than 4 GiB")
    small = out.small
    small += record_head(TAG_STRING_MATRIX, body)
    small += _SHAPE.pack(rows, cols)
    pack = _U32.pack
    for data in texts:
        small += pack(len(data))
        small += data


def add_value(out: Records, value: Any) -> None:
    """Appends the record of one value."""
    # The common small values first, without the general conversion.
    kind_of = type(value)
    if kind_of is float:
        out.small += _REAL_1X1
        out.small += _DOUBLE.pack(value)
        return
    if kind_of is np.ndarray and value.shape == (1, 1):
        dtype = value.dtype
        if dtype == _REAL:
            out.small += _REAL_1X1
            out.small += value.tobytes()
            return
        if dtype == _COMPLEX:
            out.small += _COMPLEX_1X1
            out.small += value.tobytes()
            return
    kind, array = _matrix(value)
    if kind == "real":
        _run_record(out, TAG_REAL_MATRIX, array, _REAL)
    elif kind == "complex":
        _run_record(out, TAG_COMPLEX_MATRIX, array, _COMPLEX)
    else:
        _string_record(out, array)


def add_name(out: Records, key: Any) -> None:
    """Appends the name record of a Map key."""
    if not isinstance(key, str):
        raise TypeError(f"a Map key is a str, not {type(key).__name__}")
    if "\0" in key:
        raise ValueError(f"the key {key!r} holds a zero character, which a name record cannot hold")
    try:
        text = key.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"the key {key!r} has no UTF-8 form (a lone surrogate?)") from None
    n = len(text)
    if n < 0xFF:
        prefix = bytes((n,))
    elif n < 0xFFFE:
        prefix = b"\xff" + struct.pack("<H", n)
    else:
        prefix = b"\xff\xff\xff" + _U32.pack(n)
    if len(prefix) + n >= RECORD_BODY_LIMIT:
        raise ValueError("a key of 4 GiB or more cannot be held in a name record")
    out.small += record_head(TAG_NAME, len(prefix) + n)
    out.small += prefix
    out.small += text


def file_pieces(values: Any) -> List[Any]:
    """The pieces of the whole file for a list/tuple (a Container) or a dict (a
    Map); raises before returning for anything the format cannot hold."""
    out = Records()
    if isinstance(values, dict):
        for key, value in values.items():
            if value is None:
                raise TypeError(f"the value of key {key!r} is None; a Map holds no empty values")
            # The common entry, a short ASCII key with a 1x1 real, without the
            # general conversion.
            if type(key) is str and len(key) < len(_SHORT_NAME_HEADS) and key.isascii() and "\0" not in key:
                small = out.small
                small += _SHORT_NAME_HEADS[len(key)]
                small += key.encode("ascii")
                if type(value) is np.ndarray and value.shape == (1, 1) and value.dtype == _REAL:
                    small += _REAL_1X1
                    small += value.tobytes()
                    continue
            else:
                add_name(out, key)
            add_value(out, value)
    elif isinstance(values, (list, tuple)):
        for value in values:
            if value is not None:  # an empty slot leaves no trace
                add_value(out, value)
    else:
        raise TypeError(f"save takes a list or tuple (a Container) or a dict (a Map), not {type(values).__name__}")
    return out.finish()


# Large runs go to the file in pieces through a buffer placed at the file
# position's offset within a page: the system copies memory into a file at
# about half speed when the two are placed differently within a cache line,
# and a record's elements start at an odd offset.
_PIECE_BYTES = 2 << 20
_PAGE_BYTES = 4096


def _write_all(file: BinaryIO, view: memoryview) -> None:
    while len(view):
        written = file.write(view)
        if written is None or written >= len(view):  # a buffered file writes all
            return
        view = view[written:]


def write_pieces(file: BinaryIO, pieces: Iterable[Any]) -> None:
    try:
        position = file.tell()
    except (OSError, AttributeError, ValueError):
        position = 0
    staging = None
    for piece in pieces:
        view = memoryview(piece).cast("B")
        if len(view) < 2 * _PIECE_BYTES:
            _write_all(file, view)
            position += len(view)
            continue
        if staging is None:
            staging = np.empty(_PIECE_BYTES + _PAGE_BYTES, dtype=np.uint8)
        source = np.frombuffer(view, dtype=np.uint8)
        for start in range(0, len(source), _PIECE_BYTES):
            part = source[start:start + _PIECE_BYTES]
            shift = (position - staging.ctypes.data) % _PAGE_BYTES
            buffer = staging[shift:shift + len(part)]
            buffer[:] = part
            _write_all(file, memoryview(buffer))
            position += len(part)


def write_file(target: Union[str, bytes, os.PathLike, BinaryIO], pieces: List[Any]) -> None:
    """Writes the pieces to a binary file object, or to a path through a
    temporary file beside it that is renamed into place when complete."""
    if not isinstance(target, (str, bytes, os.PathLike)):
        write_pieces(target, pieces)
        return
    path = os.fspath(target)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    folder, name = os.path.split(os.path.abspath(path))
    for attempt in range(100):
        temporary = os.path.join(folder, f".{name}.{os.getpid()}.{attempt}.tmp")
        try:
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
            break
        except FileExistsError:
            continue
    else:
        raise FileExistsError(f"no temporary file could be made beside {path}")
    try:
        with open(descriptor, "wb", buffering=0) as file:
            write_pieces(file, pieces)
        _replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


# Old files from this size on are released in a thread of their own.
_RELEASED_APART_FROM = 16 << 20


def _replace(temporary: str, path: str) -> None:
    """Renames temporary to path. An old file at path keeps its mode, and is
    released after the rename, in a thread of its own: a file system frees
    the blocks of a large file slowly, and the save is complete without it."""
    try:
        old_file = os.stat(path)
    except OSError:
        os.replace(temporary, path)
        return
    try:
        os.chmod(temporary, old_file.st_mode & 0o7777)
    except OSError:
        pass
    if old_file.st_size < _RELEASED_APART_FROM:
        os.replace(temporary, path)
        return
    old = f"{temporary}.old"
    try:
        os.link(path, old)
    except OSError:  # no hard links here: the rename releases the old file
        os.replace(temporary, path)
        return
    try:
        os.replace(temporary, path)
    finally:
        threading.Thread(target=_unlink_quietly, args=(old,), name="tnmap: release of an old file").start()


def _unlink_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def save(target: Any, values: Any) -> None:
    write_file(target, file_pieces(values))
