"""Reading value files: the record stream, walked over the file's bytes."""

from __future__ import annotations

import io
import mmap as _mmap
import os
import struct
from typing import Any, BinaryIO, Optional, Union

import numpy as np

from ._format import (
    COMPOUND_SIGNATURE,
    HOST_LIMIT,
    STREAM_NAME,
    TAG_COMPLEX_MATRIX,
    TAG_END,
    TAG_HEADER,
    TAG_NAME,
    TAG_REAL_MATRIX,
    TAG_STRING_MATRIX,
    TAG_STRING_MATRIX_ALT,
    FormatError,
)

_U16 = struct.Struct("<H")
_U32 = struct.Struct("<I")
_SHAPE = struct.Struct("<II")
_REAL = np.dtype("<f8")
_COMPLEX = np.dtype("<c16")

_HEADER_SHORT = "the file ends inside the header"
_NOT_VALUE_FILE = (
    "not a value file: it must begin with 31 23 02 00 01 00 (version 1), FF 31 23 02 02 00 (version 2) "
    "or FF 31 23 02 03 00 (version 3)"
)
_NO_END = "the file ends before the end record (TAG_END)"
_HEAD_SHORT = "the file ends inside a record head"
_NAME_SHORT = "the file ends inside a name record"
# Runs from this size on are copied out as bytes, into aligned storage.
_COPY_AS_BYTES_FROM = 1 << 16
_KIND_OF_TAG = {TAG_REAL_MATRIX: "real", TAG_COMPLEX_MATRIX: "complex"}


try:
    from ._speedups import records as _fast_records
except ImportError:  # the pure-Python reader alone
    _fast_records = None

if os.environ.get("TNMAP_PURE_PYTHON"):
    _fast_records = None


class _SawName(Exception):
    """A Container read met a name record: the file is to be read as a Map."""


# ---- the stream's bytes ----


class Stream:
    """The bytes of one record stream, and whether values may be views on
    them (else they are copied out, from a private memory map of the file)."""

    def __init__(self, data: Any, compound: bool, views: bool) -> None:
        self.view = memoryview(data)
        self.compound = compound
        self.views = views


def _read_all(file: BinaryIO) -> bytearray:
    data = bytearray()
    while True:
        piece = file.read(1 << 20)
        if not piece:
            return data
        data += piece


def _read_path(path: Union[str, bytes, os.PathLike], use_mmap: bool) -> Stream:
    """A file's bytes through a memory map: with use_mmap the values are
    read-only views on it, else each is copied out of it once, into storage
    of its own. (A read into memory placed otherwise within a cache line than
    the file's bytes in their pages runs at half speed; elements start at odd
    offsets.)"""
    with open(path, "rb", buffering=0) as file:
        size = os.fstat(file.fileno()).st_size
        if size > 0:
            try:
                return Stream(_mmap.mmap(file.fileno(), 0, access=_mmap.ACCESS_READ), False, use_mmap)
            except (OSError, ValueError):  # a file that cannot be mapped is read
                pass
        return Stream(_read_all(file), False, True)


def _compound_stream(source: Any) -> bytes:
    try:
        import olefile
    except ImportError as error:  # pragma: no cover - olefile is a dependency
        raise FormatError(None, "a compound file, and olefile is not installed") from error
    try:
        storage = olefile.OleFileIO(source)
    except Exception as error:  # olefile raises several kinds
        raise FormatError(None, f"not a readable compound file: {error}") from error
    try:
        if not storage.exists(STREAM_NAME) or storage.get_type(STREAM_NAME) != olefile.STGTY_STREAM:
            raise FormatError(None, 'the compound file has no stream "Container 1"')
        try:
            return storage.openstream(STREAM_NAME).read()
        except Exception as error:
            raise FormatError(None, 'the stream "Container 1" cannot be read') from error
    finally:
        storage.close()


def _starts_compound(path: Union[str, bytes, os.PathLike]) -> bool:
    with open(path, "rb") as file:
        return file.read(len(COMPOUND_SIGNATURE)) == COMPOUND_SIGNATURE


def open_stream(file: Any, use_mmap: bool) -> Stream:
    """The record stream of a path or binary file object: the whole file, or
    the stream "Container 1" of a compound file."""
    if isinstance(file, (str, bytes, os.PathLike)):
        if _starts_compound(file):
            return Stream(bytearray(_compound_stream(os.fspath(file))), True, True)
        return _read_path(file, use_mmap)
    data = _read_all(file)
    if data[: len(COMPOUND_SIGNATURE)] == COMPOUND_SIGNATURE:
        return Stream(bytearray(_compound_stream(io.BytesIO(data))), True, True)
    return Stream(data, False, True)


# ---- the header ----


def read_header(view: memoryview) -> int:
    """The version of the stream; FormatError unless it begins with one of the
    three header sequences, at the first byte that does not fit."""
    size = len(view)
    if size < 1:
        raise FormatError(0, _HEADER_SHORT)
    first = view[0]

    def word(at: int) -> int:
        if size < at + 2:
            raise FormatError(0, _HEADER_SHORT)
        return view[at] | view[at + 1] << 8

    def byte(at: int) -> int:
        if size < at + 1:
            raise FormatError(0, _HEADER_SHORT)
        return view[at]

    if first == 0x31:
        if byte(1) != 0x23:
            raise FormatError(1, _NOT_VALUE_FILE)
        if word(2) != 2:
            raise FormatError(2, _NOT_VALUE_FILE)
        if word(4) != 1:
            raise FormatError(4, _NOT_VALUE_FILE)
        return 1
    if first != 0xFF:
        raise FormatError(0, _NOT_VALUE_FILE)
    if word(1) != TAG_HEADER:
        raise FormatError(1, _NOT_VALUE_FILE)
    if byte(3) != 2:
        raise FormatError(3, _NOT_VALUE_FILE)
    version = word(4)
    if version not in (2, 3):
        raise FormatError(4, _NOT_VALUE_FILE)
    return version


# ---- the records ----


class Reader:
    """Walks the records of a stream after its header, as the module's
    Container or Map reader does, collecting the values."""

    def __init__(self, stream: Stream, version: int, as_map: bool, encoding: str, squeeze: bool,
                 stop_at_name: bool) -> None:
        self.view = stream.view
        self.copies = not stream.views
        self.read_only = stream.view.readonly and stream.views
        self.version = version
        self.as_map = as_map
        self.encoding = encoding
        self.squeeze = squeeze
        self.stop_at_name = stop_at_name
        self.values: Any = {} if as_map else []

    def run(self) -> None:
        view = self.view
        size = len(view)
        version = self.version
        as_map = self.as_map
        pos = 6
        key = ""
        values = self.values
        append = None if as_map else values.append
        real_matrix = self.run_matrix
        squeeze = self.squeeze
        u32 = _U32.unpack_from
        fast = _fast_records if version == 3 else None
        copies = self.copies
        while True:
            if fast is not None:
                # The common records of version 3 in C, up to one it leaves to
                # the code below (damage among them).
                pos, key, done = fast(view, pos, as_map, copies, squeeze, values, key)
                if done:
                    return
            at = pos
            if pos >= size:
                raise FormatError(at, _NO_END)
            # the head
            if version != 1:
                tag = view[pos]
                pos += 1
                if tag == 0xFF:
                    if pos + 2 > size:
                        raise FormatError(at, _HEAD_SHORT)
                    tag = view[pos] | view[pos + 1] << 8
                    pos += 2
                if pos >= size:
                    raise FormatError(at, _HEAD_SHORT)
                length = view[pos]
                pos += 1
                if length == 0xFF:
                    if pos + 2 > size:
                        raise FormatError(at, _HEAD_SHORT)
                    length = view[pos] | view[pos + 1] << 8
                    pos += 2
                    if length == 0xFFFF:
                        if pos + 4 > size:
                            raise FormatError(at, _HEAD_SHORT)
                        length = u32(view, pos)[0]
                        pos += 4
            else:
                if pos + 4 > size:
                    raise FormatError(at, _HEAD_SHORT)
                tag = view[pos] | view[pos + 1] << 8
                length = view[pos + 2] | view[pos + 3] << 8
                pos += 4
                if length == 0xFFFF:
                    if pos + 4 > size:
                        raise FormatError(at, _HEAD_SHORT)
                    length = u32(view, pos)[0]
                    pos += 4
            # the body
            if tag == TAG_REAL_MATRIX or tag == TAG_COMPLEX_MATRIX:
                value, pos = real_matrix(tag, at, pos)
            elif tag == TAG_STRING_MATRIX or (tag == TAG_STRING_MATRIX_ALT and not as_map):
                value, pos = self.string_matrix(at, pos)
            elif tag == TAG_END:
                return
            elif tag == TAG_NAME and as_map:
                key, pos = self.name(at, pos)
                continue
            else:
                if tag == TAG_NAME and self.stop_at_name:
                    raise _SawName()
                if length > size - pos:
                    raise FormatError(
                        at, f"the record says it is {length} bytes long, which runs past the end of the file")
                pos += length
                continue
            if squeeze:
                value = _squeezed(value)
            if append is not None:
                append(value)
            else:
                values[key] = value

    def run_matrix(self, tag: int, at: int, pos: int) -> Any:
        view = self.view
        what = _KIND_OF_TAG[tag]
        if pos + 8 > len(view):
            raise FormatError(at, f"the file ends inside a {what} matrix record")
        rows, cols = _SHAPE.unpack_from(view, pos)
        pos += 8
        count = _checked_count(at, what, rows, cols)
        dtype = _REAL if tag == TAG_REAL_MATRIX else _COMPLEX
        nbytes = count * dtype.itemsize
        if nbytes > len(view) - pos:
            raise FormatError(at, f"the file ends inside a {what} matrix record")
        if count == 0:
            value = np.empty((rows, cols), dtype=dtype, order="F")
            if self.read_only:
                value.flags.writeable = False
        elif not self.copies:
            value = np.ndarray((rows, cols), dtype, view, pos, order="F")
        elif nbytes < _COPY_AS_BYTES_FROM:
            value = np.ndarray((rows, cols), dtype, view, pos, order="F").copy(order="F")
        else:
            flat = np.empty(count, dtype=dtype)
            flat.view(np.uint8)[:] = np.frombuffer(view, np.uint8, nbytes, pos)
            value = flat.reshape((cols, rows)).T
        return value, pos + nbytes

    def string_matrix(self, at: int, pos: int) -> Any:
        view = self.view
        size = len(view)
        if pos + 8 > size:
            raise FormatError(at, "the file ends inside a string matrix record")
        rows, cols = _SHAPE.unpack_from(view, pos)
        pos += 8
        count = _checked_count(at, "string", rows, cols)
        # Each element takes at least its 4-byte count, so the list below grows
        # only with what the file holds.
        elements = []
        add = elements.append
        u32 = _U32.unpack_from
        version = self.version
        encoding = self.encoding
        for i in range(count):
            if pos + 4 > size:
                raise FormatError(at, f"the file ends inside a string matrix record (element {i + 1})")
            n = u32(view, pos)[0]
            pos += 4
            if n == 0:
                add(None)
                continue
            if n > size - pos:
                raise FormatError(at, f"the file ends inside a string matrix record (element {i + 1})")
            piece = view[pos:pos + n]
            pos += n
            if version == 3:
                add(bytes(piece) if n & 1 else str(piece, "utf-16-le", "surrogatepass"))
            else:
                add(_code_page_text(bytes(piece), encoding))
        flat = np.empty(count, dtype=object)
        flat[:] = elements
        return flat.reshape((cols, rows)).T, pos

    def name(self, at: int, pos: int) -> Any:
        """The key of a name record and the position after what was read. A
        prefix that states no length, or a text that is not UTF-8 (version 3),
        gives the empty key, as in the module; reading goes on from there."""
        view = self.view
        size = len(view)
        if pos >= size:
            raise FormatError(at, _NAME_SHORT)
        n = view[pos]
        pos += 1
        if n == 0xFF:
            if pos + 2 > size:
                raise FormatError(at, _NAME_SHORT)
            n = view[pos] | view[pos + 1] << 8
            pos += 2
            if n == 0xFFFE:
                return "", pos
            if n == 0xFFFF:
                if pos + 4 > size:
                    raise FormatError(at, _NAME_SHORT)
                n = _U32.unpack_from(view, pos)[0]
                pos += 4
                if n == 0xFFFFFFFF:
                    return "", pos
        if n > size - pos:
            raise FormatError(at, _NAME_SHORT)
        text = bytes(view[pos:pos + n])
        pos += n
        zero = text.find(0)
        if zero >= 0:
            text = text[:zero]
        if self.version != 3:
            return text.decode(self.encoding, "replace"), pos
        try:
            return text.decode("utf-8"), pos
        except UnicodeDecodeError:
            return "", pos


def _checked_count(at: int, what: str, rows: int, cols: int) -> int:
    count = rows * cols
    if rows > HOST_LIMIT or cols > HOST_LIMIT or count > HOST_LIMIT:
        raise FormatError(
            at, f"a {what} matrix of {rows} x {cols}: the host refuses it "
            "(rows, cols and their product must fit a signed 32-bit integer)")
    return count


def _code_page_text(raw: bytes, encoding: str) -> str:
    """Text of versions 1 and 2: the bytes before the first zero byte, from the
    code page; a byte the code page does not define becomes U+FFFD."""
    zero = raw.find(0)
    if zero >= 0:
        raw = raw[:zero]
    return raw.decode(encoding, "replace")


def _squeezed(value: np.ndarray) -> Any:
    if value.shape != (1, 1):
        return value
    element = value[0, 0]
    if value.dtype == object:
        return element
    return element.item()


def read_values(stream: Stream, kind: Optional[str], encoding: str, squeeze: bool) -> Any:
    """The values of the stream, a list or a dict, and the error that ended it
    early (None for a stream read up to its end record)."""
    if kind not in (None, "container", "map"):
        raise ValueError(f'kind must be None, "container" or "map", not {kind!r}')
    if kind == "map" and stream.compound:
        raise ValueError("a compound file loads only into a Container; leave out kind=\"map\"")
    "".encode(encoding)  # an unknown encoding fails here, before any reading
    try:
        version = read_header(stream.view)
    except FormatError as error:
        return ({} if kind == "map" else []), error
    as_map = kind == "map"
    reader = Reader(stream, version, as_map, encoding, squeeze, stop_at_name=kind is None and not stream.compound)
    try:
        reader.run()
    except _SawName:
        reader = Reader(stream, version, True, encoding, squeeze, stop_at_name=False)
        try:
            reader.run()
        except FormatError as error:
            return reader.values, error
    except FormatError as error:
        return reader.values, error
    return reader.values, None
