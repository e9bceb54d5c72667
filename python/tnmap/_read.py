"""Reading value files: the record stream, walked over the file's bytes, as
the module's Container and Map readers walk it, with an account of what the
read did (the events: records skipped, values replaced, text changed, bytes
after the end) in the words of the format's table, which tnmap prints too.
Every bounds check goes through one named read, read_span; _write mirrors
the readers of heads, names and matrices."""

from __future__ import annotations

import codecs
import io
import mmap as _mmap
import os
import re
import stat
import struct
from typing import Any, BinaryIO, Callable, Dict, List, Optional, Tuple, Union

import numpy as np

from ._compound import compound_stream
from ._format import (
    COMPOUND_SIGNATURE,
    EVENTS_REPORTED,
    HEADER_BODY_LENGTH,
    HOST_LIMIT,
    NAME_PREFIX_INVALID,
    TAG_COMPLEX_MATRIX,
    TAG_END,
    TAG_HEADER,
    TAG_NAME,
    TAG_REAL_MATRIX,
    TAG_STRING_MATRIX,
    TAG_STRING_MATRIX_ALT,
    TEXT_LENGTH_INVALID,
    FormatError,
    count_of_bytes,
    hex_bytes,
    naming,
    quoted_key,
    quoted_text,
    words,
)

_U32 = struct.Struct("<I")
_I64 = struct.Struct("<q")
_SHAPE = struct.Struct("<II")
_REAL = np.dtype("<f8")
_COMPLEX = np.dtype("<c16")

_HEADER_SHORT = words("header_short")
_NOT_VALUE_FILE = words("not_value_file")
_NO_END = words("no_end_record")
_HEAD_SHORT = words("head_short")
_NAME_SHORT = words("name_short")
_NO_LENGTH = words("name_no_length")
# Runs from this size on are copied out as bytes, into aligned storage.
_COPY_AS_BYTES_FROM = 1 << 16
# Runs from this size on are read from the file straight into their array
# (where the file is at hand), not copied from its memory map: the map's
# pages would add the run's size again to the peak.
_READ_FROM = 1 << 20
_KIND_OF_TAG = {TAG_REAL_MATRIX: "real", TAG_STRING_MATRIX: "string", TAG_COMPLEX_MATRIX: "complex"}
_SHORT_OF_TAG = {tag: words("matrix_short", kind=kind) for tag, kind in _KIND_OF_TAG.items()}
_STRING_ELEMENT_SHORT = words("matrix_short_element", kind="string", element="{element}")
# The longest record head: an escaped tag and a length in the 7-byte form.
_LONGEST_HEAD = 10
# The longest length prefix of a name: FF FF FF and a uint32.
_LONGEST_PREFIX = 7
# A read reports this many events one by one, then how many more there were.
_KNOWN_TAGS = (TAG_REAL_MATRIX, TAG_STRING_MATRIX, TAG_COMPLEX_MATRIX, TAG_END, TAG_NAME, TAG_STRING_MATRIX_ALT,
               TAG_HEADER)


try:
    from ._speedups import records as _fast_records
except ImportError:  # the pure-Python reader alone
    _fast_records = None

if os.environ.get("TNMAP_PURE_PYTHON"):
    _fast_records = None


def new_map() -> Dict[str, Any]:
    """An empty dict for a Map's values whose table keeps each key's hash
    beside the key, as a dict's table does once it has held a key that is not
    a str (CPython 3.11 on): where a new key's slot is taken, the hashes then
    compare without reading the other key's object, which in a large Map is
    a wait for memory each time. It costs 8 bytes per entry; a Map of 10^6
    entries loads about a fifth faster."""
    values: Dict[Any, Any] = {None: None}
    del values[None]
    return values


class _SawName(Exception):
    """A Container read met a name record: the file is to be read as a Map."""


# ---- the stream's bytes ----


class Stream:
    """The bytes of one record stream held (view), the size it claims (a
    compound file's stream may hold fewer bytes than its entry says), and
    whether values may be views on them; else they are copied out, large runs
    read from the file straight into their arrays.

    need(start, stop), where a stream has it, brings in the bytes of view
    from start up to stop before a reader looks at them (a stream read by
    ranges, _sources.py); None where view holds every byte already."""

    need: Optional[Callable[[int, int], None]] = None
    # The memory map of a file: a read whose values are copies (and a scan of
    # the heads) gives its pages back behind it (release), so that the pages
    # it has read do not add the file's size to its peak.
    map: Optional[_mmap.mmap] = None

    def __init__(self, data: Any, compound: bool, views: bool, claimed: Optional[int] = None,
                 path: Optional[str] = None, file: Optional[BinaryIO] = None) -> None:
        self.view = memoryview(data).cast("B") if not isinstance(data, memoryview) or data.format != "B" else data
        self.compound = compound
        self.views = views
        self.claimed = len(self.view) if claimed is None else claimed
        self.path = path
        self.file = file  # the plain file, open, for large runs (copies only)

    def read_into(self, target: memoryview, offset: int) -> bool:
        """Reads len(target) bytes at offset in the file into target; False
        where the file gives fewer."""
        file = self.file
        if file is None:
            return False
        with naming(self.path):
            file.seek(offset)
            done = 0
            while done < len(target):
                got = file.readinto(target[done:])
                if not got:
                    return False
                done += got
        return True

    def release(self, start: int, stop: int) -> None:
        """Gives back the pages of the map that lie wholly within start to
        stop: the bytes stay readable, read from the file again when asked."""
        page = _mmap.PAGESIZE
        first = -(-start // page) * page
        last = stop // page * page
        if self.map is not None and last > first and _MADV_DONTNEED is not None:
            self.map.madvise(_MADV_DONTNEED, first, last - first)

    def close(self) -> None:
        if self.file is not None:
            self.file.close()
            self.file = None


# A read gives back the pages of a file's map it has read, this many bytes at
# a time (where the system can: madvise).
_RELEASE_EVERY = 8 << 20
_MADV_DONTNEED = getattr(_mmap, "MADV_DONTNEED", None)

# Pieces of a file read whole, at most; a file of known size is read in pieces
# of its size (and one more byte), so a small file takes little memory.
_PIECE_BYTES = 1 << 20
_PIECE_OF_UNKNOWN_SIZE = 1 << 16


def _size_left(file: Any) -> Optional[int]:
    """The bytes from the position of a file object to its end, where the
    system knows them (a regular file)."""
    try:
        status = os.fstat(file.fileno())
        if not stat.S_ISREG(status.st_mode):
            return None
        return max(0, status.st_size - file.tell())
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None


def _read_all(file: Any) -> bytearray:
    if isinstance(file, io.TextIOBase):
        raise TypeError("reading a value file needs a path or a file opened for reading bytes (mode \"rb\"), "
                        "not a text file")
    left = _size_left(file)
    piece_bytes = _PIECE_OF_UNKNOWN_SIZE if left is None else min(_PIECE_BYTES, left + 1)
    data = bytearray()
    while True:
        piece = file.read(piece_bytes)
        if not piece:
            return data
        if not isinstance(piece, (bytes, bytearray, memoryview)):
            raise TypeError("reading a value file needs a path or a file opened for reading bytes (mode \"rb\"), "
                            f"not one that gives {type(piece).__name__}")
        data += piece
        if len(piece) == piece_bytes:  # more may follow; else the end is near, asked for in a small piece
            piece_bytes = _PIECE_BYTES


def _text_of_path(path: Union[str, bytes, os.PathLike]) -> str:
    name = os.fspath(path)
    return os.fsdecode(name) if isinstance(name, bytes) else name


def open_stream(file: Any, use_mmap: bool) -> Stream:
    """The record stream of a path or binary file object: the whole file, or
    the stream "Container 1" of a compound file. A path's file is mapped into
    memory (read whole where it cannot be); with use_mmap the values are
    read-only views on the map. A URL or an open file of fsspec is read by
    ranges (_sources.py)."""
    from ._sources import fsspec_stream, is_fsspec_source
    if is_fsspec_source(file):
        return fsspec_stream(file, use_mmap)
    if not isinstance(file, (str, bytes, os.PathLike)):
        data = _read_all(file)
        if data[:len(COMPOUND_SIGNATURE)] == COMPOUND_SIGNATURE:
            stream, claimed = compound_stream(data)
            return Stream(stream, True, True, claimed)
        return Stream(data, False, True)
    path = _text_of_path(file)
    handle = open(file, "rb", buffering=0)
    try:
        with naming(path):
            size = os.fstat(handle.fileno()).st_size
        data: Any = None
        mapped = False
        if size > 0:
            try:
                data = _mmap.mmap(handle.fileno(), 0, access=_mmap.ACCESS_READ)
                mapped = True
            except (OSError, ValueError):  # a file that cannot be mapped is read
                pass
        if data is None:
            with naming(path):
                data = _read_all(handle)
        if bytes(data[:len(COMPOUND_SIGNATURE)]) == COMPOUND_SIGNATURE:
            try:
                stream, claimed = compound_stream(data)
            except FormatError as error:
                raise error.of_file(path)
            handle.close()
            # The stream is a view on the map where its sectors are one run
            # (read-only: views for use_mmap, else copies), else a copy of ours.
            on_map = mapped and isinstance(stream, memoryview) and len(stream) > 0
            return Stream(stream, True, use_mmap or not on_map, claimed, path)
        if not mapped or use_mmap:
            handle.close()  # a memory map stays valid without it
            stream = Stream(data, False, True, None, path)
        else:
            stream = Stream(data, False, False, None, path, handle)
        if mapped:
            stream.map = data  # a shared, read-only map of the file: its pages can be given back
        return stream
    except BaseException:
        handle.close()
        raise


# ---- the header ----


def read_span(view: memoryview, at: int, pos: int, n: int, stop: str, element: int = 0) -> int:
    """The position after the n bytes at pos, where the stream holds them: the
    one bounds check of every read. Else FormatError at `at`, the record (or
    the header) being read, with the words of what was being read: stop, with
    the number of the string element being read put in where it has one."""
    if n > len(view) - pos:
        raise FormatError(at, stop.format(element=element) if element else stop)
    return pos + n


def read_header(view: memoryview) -> int:
    """The version of the stream; FormatError unless it begins with one of the
    three header sequences, at the first field that does not fit."""
    if not len(view):
        raise FormatError(None, words("empty"))

    def field(pos: int, n: int, expected: int) -> int:
        read_span(view, 0, pos, n, _HEADER_SHORT)
        value = view[pos] if n == 1 else view[pos] | view[pos + 1] << 8
        if expected >= 0 and value != expected:
            raise FormatError(pos, _NOT_VALUE_FILE)
        return value

    first = view[0]
    if first == TAG_HEADER & 0xFF:  # a version-1 head: uint16 tag 9009, uint16 length 2
        field(1, 1, TAG_HEADER >> 8)
        field(2, 2, HEADER_BODY_LENGTH)
        form, versions = 1, (1,)
    elif first == 0xFF:
        field(1, 2, TAG_HEADER)
        field(3, 1, HEADER_BODY_LENGTH)
        form, versions = 2, (2, 3)
    else:
        raise FormatError(0, _NOT_VALUE_FILE)
    version = field(4, 2, -1)
    if version not in versions:
        raise FormatError(4, words("unknown_version", version=version, form=form))
    return version


def code_page_label(encoding: str) -> str:
    """The code page of an encoding as tnmap names it: the number of a cpNNNN
    encoding, else the encoding's name."""
    name = codecs.lookup(encoding).name
    found = re.fullmatch(r"cp(\d+)", name)
    return found.group(1) if found else name


def as_windows_reads(encoding: str) -> str:
    """The name of the error handler that reads and writes text of the code
    page as Windows does where the codec has no character: a byte from 80 to
    9F (only 80 in a code page of double-byte characters) that the code page
    leaves undefined on its own (not the first byte of a longer character) is
    the character of the same number, U+0080 to U+009F, and that character
    writes back as the byte; any other byte it does not define reads as
    U+FFFD, one for each byte, and a character it cannot write stays an
    error."""
    name = codecs.lookup(encoding).name
    handler = f"tnmap.as-windows-reads.{name}"
    if handler not in _WINDOWS_READS:

        def undefined_alone(byte: int) -> bool:
            try:
                bytes((byte,)).decode(name)
            except UnicodeDecodeError as error:
                return error.reason != "incomplete multibyte sequence"
            return False

        def begins_longer(byte: int) -> bool:
            try:
                bytes((byte,)).decode(name)
            except UnicodeDecodeError as error:
                return error.reason == "incomplete multibyte sequence"
            return False

        double_byte = any(begins_longer(b) for b in range(0x81, 0xFF))
        own = bytes(b for b in (range(0x80, 0x81) if double_byte else range(0x80, 0xA0)) if undefined_alone(b))

        def as_windows(error: UnicodeError) -> Tuple[Union[str, bytes], int]:
            if isinstance(error, UnicodeDecodeError):
                byte = error.object[error.start]
                return (chr(byte) if byte in own else "\ufffd"), error.start + 1
            if isinstance(error, UnicodeEncodeError):
                chars = error.object[error.start:error.end]
                if all(ord(c) < 0x100 and ord(c) in own for c in chars):
                    return bytes(ord(c) for c in chars), error.end
            raise error

        codecs.register_error(handler, as_windows)
        _WINDOWS_READS.add(handler)
    return handler


_WINDOWS_READS: set = set()


# ---- the records ----


class Reader:
    """Walks the records of a stream after its header, as the module's
    Container or Map reader does, collecting the values (or, with index,
    the offsets of their records) and the events.

    tentative: a Container read of a file of no stated kind, given up for a
    Map read at the first name record (_SawName). strict: the first event is
    a FormatError (in a tentative read, kept until the read is over: the Map
    read that may follow has events of its own). quiet: no events at all."""

    def __init__(self, stream: Stream, version: int, as_map: bool, encoding: str = "cp1252", squeeze: bool = False,
                 tentative: bool = False, strict: bool = False, index: bool = False, quiet: bool = False) -> None:
        self.stream = stream
        self.view = stream.view
        self.need = stream.need
        self.copies = not stream.views
        self.read_only = stream.view.readonly and stream.views
        self.version = version
        self.as_map = as_map
        self.encoding = encoding
        self.code_page = code_page_label(encoding) if version != 3 else ""
        self.squeeze = squeeze
        self.tentative = tentative
        self.strict = strict
        self.index = index
        self.quiet = quiet
        self.values: Any = new_map() if as_map else (bytearray() if index else [])
        self.events: List[Tuple[int, str]] = []
        self.unreported = 0  # events past EVENTS_REPORTED
        self.first_unreported = 0
        self.strict_error: Optional[FormatError] = None
        self.strict_count = 0
        self.key = ""
        self.named = False  # a name record was read
        self.end: Optional[int] = None  # the position after the end record, once read
        # For the offsets of replaced values, found when first needed: the
        # last value record of each key up to `scanned`, and the state there.
        self.key_offsets: Dict[str, int] = {}
        self.scanned = (6, "", False)

    # -- events --

    def event(self, offset: int, reason: str) -> None:
        if self.quiet:
            return
        if self.strict:
            if not self.tentative:
                raise FormatError(offset, reason)
            if self.strict_error is None:
                self.strict_error = FormatError(offset, reason)
                self.strict_count = len(self.values)
            return
        if len(self.events) < EVENTS_REPORTED:
            self.events.append((offset, reason))
            return
        if not self.unreported:
            self.first_unreported = offset
        self.unreported += 1

    def reported(self) -> List[Tuple[int, str]]:
        """The events, one by one, and a last one that counts those past
        EVENTS_REPORTED."""
        if not self.unreported:
            return self.events
        more = "1 more event" if self.unreported == 1 else f"{self.unreported} more events"
        return self.events + [(self.first_unreported, words("events_not_reported", event_count=more))]

    def replaced(self, at: int, key: str, end: int) -> None:
        """The event of a value at `at` stored under a key that holds one."""
        if self.quiet:
            return
        if self.index:
            before = self.values[key]
        else:
            start, start_key, named = self.scanned
            scan = Reader(self.stream, self.version, True, self.encoding, index=True, quiet=True)
            scan.key, scan.named = start_key, named
            scan.run(start, stop=at)
            self.key_offsets.update(scan.values)
            before = self.key_offsets[key]
            self.key_offsets[key] = at
            self.scanned = (end, key, self.named)
        self.event(at, words("value_replaced", other_offset=before, key=quoted_key(key)))

    # -- the walk --

    def read_head(self, at: int) -> Tuple[int, int, int]:
        """The tag, the length and the position after the head at `at`."""
        view = self.view
        left = len(view) - at
        if self.need is not None and left > 0:
            self.need(at, at + _LONGEST_HEAD)
        if left >= _LONGEST_HEAD:
            data: Any = view
            pos = start = at
        elif left > 0:
            # Near the end, the fields are read from a copy padded with zeros:
            # the bounds check after them finds a head cut short by the end.
            data = bytes(view[at:]) + bytes(_LONGEST_HEAD)
            pos = start = 0
        else:
            raise FormatError(at, _NO_END)
        if self.version != 1:
            tag = data[pos]
            pos += 1
            if tag == 0xFF:
                tag = data[pos] | data[pos + 1] << 8
                pos += 2
            length = data[pos]
            pos += 1
            if length == 0xFF:
                length = data[pos] | data[pos + 1] << 8
                pos += 2
        else:
            tag = data[pos] | data[pos + 1] << 8
            length = data[pos + 2] | data[pos + 3] << 8
            pos += 4
        if length == 0xFFFF:
            length = _U32.unpack_from(data, pos)[0]
            pos += 4
        if data is view:  # the longest head fits before the end
            return tag, length, pos
        return tag, length, read_span(view, at, at, pos - start, _HEAD_SHORT)

    def run(self, pos: int = 6, stop: Optional[int] = None) -> None:
        """Reads records from pos up to the end record (or up to stop)."""
        view = self.view
        as_map = self.as_map
        values = self.values
        fast = _fast_records if self.version == 3 and self.need is None else None
        end = len(view) if stop is None else stop
        # Where the values are copies of a map's bytes, its pages are given back
        # behind the read, every _RELEASE_EVERY bytes (the C reader reads up to
        # the next such point and leaves the record across it to the code below).
        release = self.stream.release if self.copies and self.stream.map is not None else None
        released = pos
        if fast is not None:
            fast_view = view if stop is None else view[:stop]
            # Copies of large runs are read from the file (without the GIL, by the C reader).
            fd = self.stream.file.fileno() if self.copies and self.stream.file is not None else -1
        read_head, read_matrix, read_string_matrix, store = (self.read_head, self.read_matrix,
                                                             self.read_string_matrix, self.store)
        while True:
            if release is not None and pos - released >= _RELEASE_EVERY:
                release(released, pos)
                released = pos
            if fast is not None:
                # The common records of version 3 in C, up to one it leaves to
                # the code below (damage, events, large runs to read).
                if release is not None and end - pos > _RELEASE_EVERY:
                    fast_view = view[:pos + _RELEASE_EVERY]
                elif release is not None:
                    fast_view = view if stop is None else view[:stop]
                pos, self.key, done, named = fast(fast_view, pos, as_map, self.copies, self.squeeze, values, self.key,
                                                  self.index, fd)
                self.named = self.named or named
                if done:
                    self.finish(pos)
                    return
            if stop is not None and pos >= stop:
                return
            at = pos
            tag, length, pos = read_head(at)
            if tag == TAG_REAL_MATRIX or tag == TAG_COMPLEX_MATRIX:
                value, pos = read_matrix(tag, at, pos)
            elif tag == TAG_STRING_MATRIX or (tag == TAG_STRING_MATRIX_ALT and not as_map):
                value, pos = read_string_matrix(at, pos)
            elif tag == TAG_END:
                self.finish(pos)
                return
            elif tag == TAG_NAME and as_map:
                self.key, pos = self.read_name(at, pos)
                self.named = True
                continue
            else:
                if tag == TAG_NAME and self.tentative:
                    raise _SawName()
                if length > len(view) - pos:
                    raise FormatError(at, words("skip_past_end", length=length))
                if tag == TAG_STRING_MATRIX_ALT:
                    self.event(at, words("skipped_alt_string_after_name", key=quoted_key(self.key)) if self.named
                               else words("skipped_alt_string_before_name"))
                elif tag not in _KNOWN_TAGS:
                    self.event(at, words("skipped_unknown_tag", tag=tag, byte_count=count_of_bytes(length)))
                pos += length
                continue
            store(at, value, pos)

    def store(self, at: int, value: Any, end: int) -> None:
        values = self.values
        if self.index:
            if not self.as_map:
                values += _I64.pack(at)
                return
            value = at
        elif self.squeeze:
            value = _squeezed(value)
        if self.as_map:
            if self.key in values:
                self.replaced(at, self.key, end)
            values[self.key] = value
        else:
            values.append(value)

    def finish(self, end: int) -> None:
        self.end = end
        after = self.stream.claimed - end
        if after > 0:
            self.event(end, words("bytes_after_end", byte_count=count_of_bytes(after)))

    def read_value(self, at: int) -> Any:
        """The value of the record at `at` (a value record this reader's walk
        found there)."""
        tag, _length, pos = self.read_head(at)
        if tag == TAG_REAL_MATRIX or tag == TAG_COMPLEX_MATRIX:
            value = self.read_matrix(tag, at, pos)[0]
        else:
            value = self.read_string_matrix(at, pos)[0]
        return _squeezed(value) if self.squeeze else value

    def read_matrix(self, tag: int, at: int, pos: int) -> Any:
        """A real (tag 4) or complex (tag 6) matrix and the position after it."""
        view = self.view
        # The shape read from a padded copy near the end: the one bounds check,
        # of the shape and the elements, finds a record cut short.
        if self.need is not None:
            self.need(pos, pos + 8)
        rows, cols = _SHAPE.unpack_from(view, pos) if len(view) - pos >= 8 else _SHAPE.unpack_from(
            bytes(view[pos:]).ljust(8, b"\0"))
        count = rows * cols
        if rows > HOST_LIMIT or cols > HOST_LIMIT or count > HOST_LIMIT:
            raise _host_refuses(at, tag, rows, cols)
        dtype = _REAL if tag == TAG_REAL_MATRIX else _COMPLEX
        nbytes = count * dtype.itemsize
        pos = read_span(view, at, pos, 8 + nbytes, _SHORT_OF_TAG[tag]) - nbytes
        if self.index:
            return None, pos + nbytes
        if self.need is not None and nbytes < _READ_FROM:  # larger runs come through read_into
            self.need(pos, pos + nbytes)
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
            target = memoryview(flat).cast("B")
            if nbytes < _READ_FROM or not self.stream.read_into(target, pos):
                target[:] = view[pos:pos + nbytes]
            value = flat.reshape((cols, rows)).T
        return value, pos + nbytes

    def read_string_matrix(self, at: int, pos: int) -> Any:
        """A string matrix and the position after it."""
        view = self.view
        pos = read_span(view, at, pos, 8, _SHORT_OF_TAG[TAG_STRING_MATRIX])
        need = self.need
        if need is not None:
            need(pos - 8, pos)
        rows, cols = _SHAPE.unpack_from(view, pos - 8)
        count = rows * cols
        if rows > HOST_LIMIT or cols > HOST_LIMIT or count > HOST_LIMIT:
            raise _host_refuses(at, TAG_STRING_MATRIX, rows, cols)
        u32 = _U32.unpack_from
        # Each element takes at least its 4-byte count, so the list below grows
        # only with what the file holds.
        elements = []
        add = elements.append
        version3 = self.version == 3
        index = self.index
        for i in range(count):
            pos = read_span(view, at, pos, 4, _STRING_ELEMENT_SHORT, i + 1)
            if need is not None:
                need(pos - 4, pos)
            n = u32(view, pos - 4)[0]
            read_span(view, at, pos, n, _STRING_ELEMENT_SHORT, i + 1)
            if index:
                pos += n
                continue
            if n == 0:
                add("")
                continue
            if need is not None:
                need(pos, pos + n)
            piece = view[pos:pos + n]
            pos += n
            if version3:
                add(bytes(piece) if n & 1 else str(piece, "utf-16-le", "surrogatepass"))
            else:
                add(self.code_page_text(bytes(piece), at, i + 1))
        if index:
            return None, pos
        flat = np.empty(count, dtype=object)
        flat[:] = elements
        return flat.reshape((cols, rows)).T, pos

    def code_page_text(self, raw: bytes, at: int, index: int = 0) -> str:
        """Text of versions 1 and 2 (of string element index, from 1, or of
        the name where index is 0): the bytes before the first zero byte, from
        the code page as Windows reads it (as_windows_reads), with the events
        of a zero byte and of text that does not come back as the same bytes."""
        zero = raw.find(0)
        if zero >= 0:
            byte_count = count_of_bytes(zero)
            self.event(at, words("element_zero_byte", index=index, byte_count=byte_count) if index else
                       words("name_zero_byte", byte_count=byte_count))
            raw = raw[:zero]
        errors = as_windows_reads(self.encoding)
        text = raw.decode(self.encoding, errors)
        try:
            back = text.encode(self.encoding, errors)
        except UnicodeEncodeError:
            back = None
        if back != raw:
            fields = dict(bytes=hex_bytes(raw), code_page=self.code_page, text=quoted_text(text))
            self.event(at, words("element_code_page", index=index, **fields) if index else
                       words("name_code_page", **fields))
        return text

    def read_name(self, at: int, pos: int) -> Any:
        """The key of a name record and the position after what was read. A
        prefix that states no length, or a text that is not UTF-8 (version 3),
        gives the empty key, as in the module; reading goes on from there."""
        view = self.view
        # The prefix read from a padded copy near the end: the one bounds check,
        # of the prefix and the text, finds a record cut short.
        if self.need is not None:
            self.need(pos, pos + _LONGEST_PREFIX)
        if len(view) - pos >= _LONGEST_PREFIX:
            prefix, p = view, pos
        else:
            prefix, p = bytes(view[pos:]).ljust(_LONGEST_PREFIX, b"\0"), 0
        n = prefix[p]
        width = 1
        if n == 0xFF:
            n = prefix[p + 1] | prefix[p + 2] << 8
            width = 3
            if n == 0xFFFF:
                n = _U32.unpack_from(prefix, p + 3)[0]
                width = 7
            if n == NAME_PREFIX_INVALID and width == 3 or n == TEXT_LENGTH_INVALID:
                pos = read_span(view, at, pos, width, _NAME_SHORT)
                self.event(at, _NO_LENGTH)
                return "", pos
        pos = read_span(view, at, pos, width + n, _NAME_SHORT) - n
        if self.need is not None:
            self.need(pos, pos + n)
        text = bytes(view[pos:pos + n])
        pos += n
        if self.version != 3:
            return self.code_page_text(text, at), pos
        zero = text.find(0)
        if zero >= 0:
            self.event(at, words("name_zero_byte", byte_count=count_of_bytes(zero)))
            text = text[:zero]
        try:
            return text.decode("utf-8"), pos
        except UnicodeDecodeError:
            self.event(at, words("name_not_utf8", bytes=hex_bytes(text)))
            return "", pos


def _host_refuses(at: int, tag: int, rows: int, cols: int) -> FormatError:
    """The stop of a matrix whose rows, cols or count the host refuses (each
    must fit a signed 32-bit integer)."""
    return FormatError(at, words("host_refuses", kind=_KIND_OF_TAG[tag], rows=rows, cols=cols))


def _squeezed(value: Any) -> Any:
    if not isinstance(value, np.ndarray) or value.shape != (1, 1):
        return value
    element = value[0, 0]
    if value.dtype == object:
        return element
    return element.item()


class Result:
    """What a read gave: the values (or the offsets of their records), the
    error that ended it early (None for a stream read up to its end record),
    the events in file order, and the reader (for values read later)."""

    def __init__(self, reader: Optional[Reader], values: Any, error: Optional[FormatError]) -> None:
        self.reader = reader
        self.values = values
        self.error = error
        self.events = reader.reported() if reader is not None else []


def check_options(kind: Optional[str], encoding: str) -> None:
    if kind not in (None, "container", "map"):
        raise ValueError(f'kind must be None, "container" or "map", not {kind!r}')
    codecs.lookup(encoding)  # an unknown encoding fails here, before any reading


def read_values(stream: Stream, kind: Optional[str], encoding: str = "cp1252", squeeze: bool = False,
                strict: bool = False, index: bool = False) -> Result:
    """Reads the stream as a Container (a list) or a Map (a dict); with
    index, the offsets of the value records instead of the values (a
    bytearray of int64 for a Container)."""
    check_options(kind, encoding)
    if kind == "map" and stream.compound:
        raise ValueError("a compound file loads only into a Container; leave out kind=\"map\"")
    try:
        version = read_header(stream.view)
    except FormatError as error:
        return Result(None, {} if kind == "map" else (bytearray() if index else []), error.of_file(stream.path))
    as_map = kind == "map"
    reader = Reader(stream, version, as_map, encoding, squeeze, tentative=kind is None and not stream.compound,
                    strict=strict, index=index)
    try:
        reader.run()
    except _SawName:
        reader = Reader(stream, version, True, encoding, squeeze, strict=strict, index=index)
        try:
            reader.run()
        except FormatError as error:
            return Result(reader, reader.values, error.of_file(stream.path))
    except FormatError as error:
        if reader.strict_error is not None:
            return Result(reader, reader.values[:reader.strict_count], reader.strict_error.of_file(stream.path))
        return Result(reader, reader.values, error.of_file(stream.path))
    if reader.strict_error is not None:
        return Result(reader, reader.values[:reader.strict_count], reader.strict_error.of_file(stream.path))
    return Result(reader, reader.values, None)
