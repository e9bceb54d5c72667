"""Writing value files, the mirror of _read: write_head, write_name,
write_matrix and write_string_matrix beside read_head, read_name,
read_matrix and read_string_matrix. A path's save writes a new file that
_replace puts in place only when it is complete, so a value the format cannot
hold is refused with the old file as it was and nothing left behind; there
the C extension writes each record as it is made. A file object, or a file written in place,
gets its first byte only once every value is turned into its record. The
records are pieces: bytes gathered in buffers, and large element runs kept as
their arrays, written column by column (a C-order matrix through a blocked
transpose, never copied whole). The C extension encodes and writes where it
was built; the code here does the same, with the same bytes, where it was
not."""

from __future__ import annotations

import io
import numbers
import os
import struct
from typing import Any, BinaryIO, Callable, Iterable, List, Tuple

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
    naming_value,
)
from ._replace import replace_file

try:
    from . import _speedups
except ImportError:  # pure Python alone
    _speedups = None  # type: ignore[assignment]
if os.environ.get("TNMAP_PURE_PYTHON"):
    _speedups = None  # type: ignore[assignment]

_REAL = np.dtype("<f8")
_COMPLEX = np.dtype("<c16")
_SHAPE = struct.Struct("<II")
_U32 = struct.Struct("<I")
_DOUBLE = struct.Struct("<d")
# The records of a 1x1 real and a 1x1 complex up to their element.
# Element runs from this size on are pieces of their own, not copied.
_DIRECT_BYTES = 1 << 16
REAL, COMPLEX, STRING = 0, 1, 2
_EXACT = 1 << 53  # integers up to this size are all held exactly by float64


# ---- values to matrices ----


def _inexact(value: Any, where: str = "") -> ValueError:
    return ValueError(f"the integer {value}{where} has no exact float64 form (a value file holds reals as "
                      "float64): save it as a float, or as a string")


def _exact_integer(value: Any) -> float:
    number = int(value)
    if -_EXACT <= number <= _EXACT:
        return float(number)
    try:
        as_float = float(number)
    except OverflowError:
        raise _inexact(number) from None
    if int(as_float) != number:
        raise _inexact(number)
    return as_float


def _integer_reals(array: np.ndarray) -> np.ndarray:
    """An integer or bool array as float64, refused unless every element is
    held exactly."""
    if array.dtype.kind == "b" or array.dtype.itemsize <= 4:
        return array.astype(_REAL)
    reals = array.astype(_REAL)
    large = (array > _EXACT) | (array < -_EXACT) if array.dtype.kind == "i" else array > _EXACT
    if large.any():
        limit = 2.0 ** (63 if array.dtype.kind == "i" else 64)
        wide = array[large]
        back = reals[large]
        fits = back < limit
        exact = np.zeros(len(wide), dtype=bool)
        exact[fits] = back[fits].astype(array.dtype) == wide[fits]
        if not exact.all():
            first = int(np.flatnonzero(large.ravel(order="F"))[0]) if array.ndim else 0
            bad = wide[~exact][0]
            raise _inexact(int(bad), f" (element {first + 1} in column order, or after it)" if array.size > 1 else "")
    return reals


def _rounded_check(array: np.ndarray, to: np.dtype) -> np.ndarray:
    """A long double array as float64 (complex128), refused where an element
    would be rounded."""
    out = array.astype(to)
    back = out.astype(array.dtype)
    bad = (back != array) & ~np.isnan(array)
    if bad.any():
        element = array.ravel(order="F")[int(np.argmax(bad.ravel(order="F")))]
        raise ValueError(f"the long double {element!r} would be rounded to {element.astype(to)!r} in float64; "
                         "a value file holds reals as float64 (round it first, np.float64(x), if that is meant)")
    return out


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


def normalize(value: Any) -> Tuple[int, np.ndarray]:
    """The kind (REAL, COMPLEX, STRING) and the 2-D array of a value: float64
    or complex128 in native order, or an object or str array of text."""
    if isinstance(value, (bool, np.bool_)):
        return REAL, np.array([[float(value)]])
    if isinstance(value, numbers.Integral):
        return REAL, np.array([[_exact_integer(value)]])
    if isinstance(value, np.floating) and value.dtype.itemsize > 8:
        return REAL, _rounded_check(np.array([[value]]), _REAL)
    if isinstance(value, np.complexfloating) and value.dtype.itemsize > 16:
        return COMPLEX, _rounded_check(np.array([[value]]), _COMPLEX)
    if isinstance(value, (float, np.floating)):
        return REAL, np.array([[value]], dtype=_REAL)
    if isinstance(value, (complex, np.complexfloating)):
        return COMPLEX, np.array([[value]], dtype=_COMPLEX)
    if isinstance(value, (str, bytes)):
        cell = np.empty((1, 1), dtype=object)
        cell[0, 0] = value
        return STRING, cell
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError("a masked array is no value (a value file has no mask): save np.ma.filled(a, fill) and "
                        "the mask apart, as np.save asks too")
    if isinstance(value, (list, tuple)):
        try:
            array = np.array(value, dtype=object)
        except ValueError:
            raise ValueError("a ragged list (rows of different lengths) is no matrix") from None
        if array.dtype == object and any(isinstance(e, (list, tuple, np.ndarray)) for e in array.ravel(order="K")):
            raise TypeError("a ragged list (rows of different lengths) is no matrix")
        if array.ndim > 2:
            # np.array of a list of strings never nests; deeper lists are numbers
            raise ValueError(f"a value has at most 2 dimensions; this list has {array.ndim}")
        value = array
    if not isinstance(value, np.ndarray):
        raise TypeError(f"a value file holds numbers, strings and matrices of them, not {type(value).__name__}")
    array = _shape_of(np.asarray(value))
    kind = array.dtype.kind
    if kind in "biu":
        return REAL, _integer_reals(array)
    if kind == "f":
        if array.dtype.itemsize > 8:
            return REAL, _rounded_check(array, _REAL)
        return REAL, array if array.dtype == np.float64 and array.dtype.isnative else array.astype(np.float64)
    if kind == "c":
        if array.dtype.itemsize > 16:
            return COMPLEX, _rounded_check(array, _COMPLEX)
        return COMPLEX, array if array.dtype == np.complex128 and array.dtype.isnative else array.astype(np.complex128)
    if kind == "U":
        return STRING, array if array.dtype.isnative else array.astype(array.dtype.newbyteorder("="))
    if kind == "O":
        flat = array.ravel(order="K")
        texts = [_is_text(e) for e in flat]
        if all(texts):
            return STRING, array
        if any(texts):
            raise TypeError("an object array that mixes strings with numbers (or None) is no value")
        if not all(isinstance(e, numbers.Number) for e in flat):
            bad = next(e for e in flat if not isinstance(e, numbers.Number))
            raise TypeError(f"an object array holding {type(bad).__name__} is no value")
        if any(isinstance(e, (complex, np.complexfloating)) for e in flat):
            return COMPLEX, array.astype(_COMPLEX)
        out = np.empty(array.shape, dtype=_REAL)
        for index, element in np.ndenumerate(array):
            if isinstance(element, numbers.Integral) and not isinstance(element, (bool, np.bool_)):
                out[index] = _exact_integer(element)
            elif isinstance(element, np.floating) and element.dtype.itemsize > 8:
                out[index] = _rounded_check(np.array([element]), _REAL)[0]
            else:
                out[index] = element
        return REAL, out
    raise TypeError(f"an array of dtype {array.dtype} is no value (real, complex and string matrices are)")


# ---- values to records (without the C extension) ----


def write_head(tag: int, length: int) -> bytes:
    """A version-2/3 record head, in the shortest form (read_head's mirror)."""
    out = bytes((tag,)) if tag < 0xFF else b"\xff" + struct.pack("<H", tag)
    if length < 0xFF:
        return out + bytes((length,))
    if length < 0xFFFF:
        return out + b"\xff" + struct.pack("<H", length)
    return out + b"\xff\xff\xff" + _U32.pack(length)


# The record of a 1x1 real up to its element.
_REAL_1X1 = write_head(TAG_REAL_MATRIX, 16) + _SHAPE.pack(1, 1)


class Writer:
    """The records of a file as pieces, the mirror of the reader's walk: small
    records gathered in one buffer, large element runs kept as their arrays.
    Begins with the header; finish() adds the end record."""

    def __init__(self) -> None:
        self.pieces: List[Any] = []
        self.small = bytearray(HEADER_V3)

    def write_values(self, values: Any) -> List[Any]:
        """The pieces of the whole file of a list or tuple (a Container) or a
        dict (a Map)."""
        if isinstance(values, dict):
            for key, value in values.items():
                if value is None:
                    raise TypeError(f"the value of key {key!r} is None; a Map holds no empty values")
                self.write_name(key)
                with naming_value(key):
                    self.write_value(value)
        elif isinstance(values, (list, tuple)):
            for index, value in enumerate(values):
                if value is not None:  # an empty slot leaves no trace
                    with naming_value(index):
                        self.write_value(value)
        else:
            raise TypeError(f"save takes a list or tuple (a Container) or a dict (a Map), not {type(values).__name__}")
        return self.finish()

    def write_name(self, key: Any) -> None:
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
        self.small += write_head(TAG_NAME, len(prefix) + n)
        self.small += prefix
        self.small += text

    def write_value(self, value: Any) -> None:
        if type(value) is float:
            self.small += _REAL_1X1
            self.small += _DOUBLE.pack(value)
            return
        kind, array = normalize(value)
        if kind == REAL:
            self.write_matrix(TAG_REAL_MATRIX, array)
        elif kind == COMPLEX:
            self.write_matrix(TAG_COMPLEX_MATRIX, array)
        else:
            self.write_string_matrix(array)

    def write_matrix(self, tag: int, array: np.ndarray) -> None:
        """A real (tag 4) or complex (tag 6) matrix record."""
        dtype = _REAL if tag == TAG_REAL_MATRIX else _COMPLEX
        array = _shape_of(array)
        rows, cols = array.shape
        count = rows * cols
        body = 8 + dtype.itemsize * count
        if body >= RECORD_BODY_LIMIT:
            raise ValueError(f"a {rows} x {cols} matrix needs a record of {body} bytes; a record holds less than 4 GiB")
        self.small += write_head(tag, body)
        self.small += _SHAPE.pack(rows, cols)
        if count == 0:
            return
        if dtype.itemsize * count >= _DIRECT_BYTES:
            self.pieces.append(self.small)
            self.small = bytearray()
            self.pieces.append(array)
        else:
            self.small += array.tobytes(order="F")

    def write_string_matrix(self, array: np.ndarray) -> None:
        array = _shape_of(array)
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
        small = self.small
        small += write_head(TAG_STRING_MATRIX, body)
        small += _SHAPE.pack(rows, cols)
        pack = _U32.pack
        for data in texts:
            small += pack(len(data))
            small += data

    def finish(self) -> List[Any]:
        self.small += END_RECORD
        self.pieces.append(self.small)
        return self.pieces


def python_pieces(values: Any) -> List[Any]:
    """file_pieces without the C extension."""
    return Writer().write_values(values)


def file_pieces(values: Any) -> List[Any]:
    """The pieces of the whole file for a list/tuple (a Container) or a dict (a
    Map): bytearrays and arrays (large element runs, any layout); raises
    before returning for anything the format cannot hold."""
    if _speedups is not None:
        return _speedups.encode(values, normalize)
    return python_pieces(values)


# ---- pieces to a file ----

# Large runs go to the file in parts through a buffer placed at the file
# position's offset within a page: the system copies memory into a file at
# about half speed when the two are placed differently within a cache line,
# and a record's elements start at odd offsets.
_PART_BYTES = 1 << 20
_PAGE_BYTES = 4096


def _write_all(file: BinaryIO, view: memoryview) -> None:
    while len(view):
        written = file.write(view)
        if written is None or written >= len(view):  # a buffered file writes all
            return
        view = view[written:]


def _column_parts(array: np.ndarray) -> Iterable[np.ndarray]:
    """The elements of a matrix in column-major order, in parts of about
    _PART_BYTES (whole columns, or parts of one long column)."""
    if array.flags.f_contiguous:
        flat = array.reshape(-1, order="F")
        step = max(1, _PART_BYTES // array.itemsize)
        for start in range(0, len(flat), step):
            yield flat[start:start + step]
        return
    rows, cols = array.shape
    column = rows * array.itemsize
    if column <= _PART_BYTES:
        per = max(1, _PART_BYTES // column)
        for start in range(0, cols, per):
            yield np.ascontiguousarray(array[:, start:start + per].T).reshape(-1)
        return
    step = max(1, _PART_BYTES // array.itemsize)
    for c in range(cols):
        for start in range(0, rows, step):
            yield np.ascontiguousarray(array[start:start + step, c])


def write_pieces(file: BinaryIO, pieces: Iterable[Any]) -> None:
    try:
        position = file.tell()
    except (OSError, AttributeError, ValueError):
        position = 0
    staging = None
    for piece in pieces:
        if isinstance(piece, np.ndarray):
            parts: Iterable[Any] = _column_parts(_shape_of(piece))
        else:
            view = memoryview(piece).cast("B")
            if len(view) < 2 * _PART_BYTES:
                _write_all(file, view)
                position += len(view)
                continue
            parts = (view[start:start + _PART_BYTES] for start in range(0, len(view), _PART_BYTES))
        for part in parts:
            data = np.frombuffer(part, dtype=np.uint8) if not isinstance(part, np.ndarray) else part.view(np.uint8)
            if staging is None:
                staging = np.empty(_PART_BYTES + _PAGE_BYTES, dtype=np.uint8)
            shift = (position - staging.ctypes.data) % _PAGE_BYTES
            buffer = staging[shift:shift + len(data)]
            buffer[:] = data
            _write_all(file, memoryview(buffer))
            position += len(data)


def write_descriptor(descriptor: int, pieces: List[Any]) -> None:
    """Writes pieces at the descriptor's position."""
    if _speedups is not None and hasattr(_speedups, "write_fd"):
        _speedups.write_fd(descriptor, pieces, os.lseek(descriptor, 0, os.SEEK_CUR))
        return
    with open(descriptor, "wb", buffering=0, closefd=False) as file:
        write_pieces(file, pieces)


def write_new(descriptor: int, values: Any) -> None:
    """Writes the file of values into a new file, one that is thrown away if
    this fails: with the C part, each record as it is made (a value refused
    part-way leaves only that file), else made whole first."""
    if _speedups is not None and hasattr(_speedups, "save_fd"):
        _speedups.save_fd(descriptor, values, normalize, os.lseek(descriptor, 0, os.SEEK_CUR))
        return
    write_descriptor(descriptor, file_pieces(values))


def _size_of(pieces: List[Any]) -> int:
    return sum(piece.nbytes if isinstance(piece, np.ndarray) else len(piece) for piece in pieces)


def _made_whole(values: Any) -> Tuple[int, Callable[[int], None]]:
    pieces = file_pieces(values)
    return _size_of(pieces), lambda descriptor: write_descriptor(descriptor, pieces)


def save(target: Any, values: Any) -> None:
    """Saves values to a path, replaced whole, or to a binary file object, which
    gets its first byte only once every value is taken (see tnmap.save)."""
    if not isinstance(target, (str, bytes, os.PathLike)):
        if isinstance(target, io.TextIOBase) or not _writes_bytes(target):
            raise TypeError("save needs a path or a file opened for writing bytes (mode \"wb\"), not a text file")
        write_pieces(target, file_pieces(values))
        return
    path = os.fspath(target)
    replace_file(os.fsdecode(path) if isinstance(path, bytes) else path,
                 lambda descriptor: write_new(descriptor, values), lambda: _made_whole(values))


def _writes_bytes(file: Any) -> bool:
    """Whether a file object takes bytes (a text file's mode or encoding says it
    takes str)."""
    mode = getattr(file, "mode", None)
    if isinstance(mode, str) and mode and "b" not in mode:
        return False
    return not isinstance(getattr(file, "encoding", None), str)
