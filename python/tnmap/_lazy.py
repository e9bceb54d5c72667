"""open() and info(): a value file's records indexed by their offsets (heads
and names only, no element data), and values decoded when asked."""

from __future__ import annotations

import operator
import struct
import warnings
from collections.abc import Mapping, Sequence
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union, overload

import numpy as np

from . import _html
from ._format import (
    COMPLEX_ELEMENT_BYTES,
    REAL_ELEMENT_BYTES,
    TAG_COMPLEX_MATRIX,
    TAG_REAL_MATRIX,
    FormatError,
    ReadWarning,
)
from . import _read
from ._read import Reader, Result, Stream, check_options, read_header, read_values

_SHAPE = struct.Struct("<II")
_U32 = struct.Struct("<I")


def emit(result: Result, stream: Stream, stacklevel: int) -> None:
    """The events of a read as warnings, one each, in file order."""
    for offset, reason in result.events:
        warnings.warn(ReadWarning(offset, reason, stream.path), stacklevel=stacklevel + 1)


class ValueInfo(NamedTuple):
    """What info() tells of one value: its index from 0 (a Container's) or
    key (a Map's), its type ("real", "complex" or "string"), its shape
    (rows, cols), the bytes of its elements (a string's as the file holds
    them) and the offset of its record in the record stream."""

    name: Union[int, str]
    type: str
    shape: Tuple[int, int]
    nbytes: int
    offset: int


class _Entries(Mapping):
    """A Map file's keys, in file order, and the offsets of their value
    records, as the C scan of its records (RecordIndex) holds them: a key's
    text is made when it is asked for."""

    def __init__(self, index: Any) -> None:
        self._index = index

    def __len__(self) -> int:
        return len(self._index)

    def __getitem__(self, key: Any) -> int:
        i = self._index.find(key)
        if i < 0:
            hash(key)  # an unhashable key raises TypeError, as a dict's lookup does
            raise KeyError(key)
        return self._index.offset(i)

    def __contains__(self, key: object) -> bool:
        hash(key)
        return self._index.find(key) >= 0

    def __iter__(self) -> Iterator[str]:
        key = self._index.key
        return (key(i) for i in range(len(self._index)))

    def items(self) -> Any:
        key, offset = self._index.key, self._index.offset
        return ((key(i), offset(i)) for i in range(len(self._index)))


class _Positions(Sequence):
    """A Container file's positions of its value records, as the C scan of
    its records (RecordIndex) holds them: one position is found where it is
    asked for; a slice, iteration or tolist() takes the array of them all
    (int64), which is written out at the first such call."""

    def __init__(self, index: Any) -> None:
        self._index = index

    def __len__(self) -> int:
        return len(self._index)

    def __getitem__(self, i: Any) -> Any:
        try:
            at = operator.index(i)
        except TypeError:  # a slice, or what the array answers with an error
            return self._index.offsets()[i]
        n = len(self._index)
        if not -n <= at < n:
            raise IndexError(f"index {at} is out of bounds for {n} values")
        return self._index.offset(at + n if at < 0 else at)

    def __iter__(self) -> Iterator[int]:
        return iter(self._index.offsets())

    def tolist(self) -> List[int]:
        return self._index.offsets().tolist()


def _record_index(stream: Stream, kind: Optional[str], give_back: bool) -> Any:
    """The value records of a version-3 stream that reads with no event, by
    the C scan of its record heads: the entries of a Map (_Entries), or the
    offsets of a Container's values (_Positions). None for any other
    stream (another version, one read by ranges, a compound file, one with
    an event or an error), which the Python reader then reads. With
    give_back, the pages of the file's map are given back behind the scan
    (info, which keeps none of them; else they stay for the values read)."""
    if _read._fast_records is None or stream.compound or stream.need is not None:
        return None
    from ._speedups import RecordIndex
    view = stream.view
    try:
        if read_header(view) != 3:
            return None
    except FormatError:
        return None
    index = RecordIndex(view, 6, {None: 0, "map": 1, "container": 2}[kind])
    if stream.map is None or not give_back:
        state = index.scan(len(view))
    else:  # the map's pages given back behind the scan
        released = 0
        while True:
            state = index.scan(min(index.pos + _read._RELEASE_EVERY, len(view)))
            stream.release(released, index.pos)
            released = index.pos
            if state != 0 or index.pos >= len(view):
                break
    if state != 1 or index.pos != stream.claimed:
        return None
    return _Entries(index) if index.named or kind == "map" else _Positions(index)


class _Indexed:
    """A record stream read for the offsets of its value records."""

    def __init__(self, stream: Stream, kind: Optional[str], encoding: str, squeeze: bool, strict: bool,
                 stacklevel: int, give_back: bool = False) -> None:
        self.stream = stream
        self.closed = False
        check_options(kind, encoding)
        indexed = _record_index(stream, kind, give_back)
        if indexed is not None:
            self.is_map = isinstance(indexed, _Entries)
            self.reader = Reader(stream, 3, self.is_map, encoding, squeeze, strict=strict)
            self.offsets = indexed
            return
        result = read_values(stream, kind, encoding, squeeze, strict=strict, index=True)
        if result.error is not None:
            stream.close()
            raise result.error
        emit(result, stream, stacklevel + 1)
        self.reader: Reader = result.reader  # type: ignore[assignment]
        self.reader.index = False
        self.reader.tentative = False  # its read is over: with strict, an event of a value's text raises
        self.is_map = isinstance(result.values, dict)
        if self.is_map:
            self.offsets: Any = result.values
        else:
            self.offsets = np.frombuffer(bytes(result.values), dtype="<i8")
        self.reader.events = []

    def value(self, offset: int) -> Any:
        """The value of the record at offset, with the events of decoding it
        (text of versions 1 and 2) as warnings."""
        if self.closed:
            raise ValueError(f"{self.stream.path}: the file is closed; read its values before close() (or inside "
                             "its with block)")
        reader = self.reader
        try:
            value = reader.read_value(offset)
        except FormatError as error:  # strict: an event of its text
            raise error.of_file(self.stream.path)
        for event_offset, reason in reader.events:
            warnings.warn(ReadWarning(event_offset, reason, self.stream.path), stacklevel=3)
        reader.events = []
        return value

    def record_length(self, offset: int) -> int:
        """The length that the head of the record at offset states."""
        return self.reader.read_head(offset)[1]

    def info(self, offset: int) -> Tuple[str, Tuple[int, int], int]:
        """The type, shape and bytes of the elements of the value whose record
        is at offset."""
        view = self.reader.view
        need = self.reader.need
        tag, _length, pos = self.reader.read_head(offset)
        if need is not None:
            need(pos, pos + 8)
        rows, cols = _SHAPE.unpack_from(view, pos)
        if tag == TAG_REAL_MATRIX or tag == TAG_COMPLEX_MATRIX:
            kind = "real" if tag == TAG_REAL_MATRIX else "complex"
            return kind, (rows, cols), rows * cols * (REAL_ELEMENT_BYTES if tag == TAG_REAL_MATRIX else
                                                      COMPLEX_ELEMENT_BYTES)
        total = 0
        pos += 8
        u32 = _U32.unpack_from
        for _ in range(rows * cols):  # every count was read once by the index
            if need is not None:
                need(pos, pos + 4)
            n = u32(view, pos)[0]
            total += n
            pos += 4 + n
        return "string", (rows, cols), total


class _File:
    _index: _Indexed

    def close(self) -> None:
        """Closes the file: it reads no more values (a value then raises
        ValueError); values already read stay (views on a memory map keep
        it). Its length, keys and offsets stay known."""
        self._index.closed = True
        self._index.stream.close()

    @property
    def closed(self) -> bool:
        """Whether the file is closed."""
        return self._index.closed

    def __enter__(self) -> Any:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def path(self) -> Optional[str]:
        """The path of the file."""
        return self._index.stream.path


class ContainerFile(_File, Sequence):
    """A Container file opened by tnmap.open(): a read-only sequence of its
    values, each read from the file when asked."""

    def __init__(self, index: _Indexed) -> None:
        self._index = index

    def __len__(self) -> int:
        return len(self._index.offsets)

    @overload
    def __getitem__(self, i: int) -> Any: ...

    @overload
    def __getitem__(self, i: slice) -> List[Any]: ...

    def __getitem__(self, i: Any) -> Any:
        offsets = self._index.offsets
        if isinstance(i, slice):
            return [self._index.value(int(offset)) for offset in offsets[i]]
        i = int(i)
        if not -len(offsets) <= i < len(offsets):
            raise IndexError(f"index {i} out of range for a Container of {len(offsets)} values")
        return self._index.value(int(offsets[i]))

    def __iter__(self) -> Iterator[Any]:
        for offset in self._index.offsets:
            yield self._index.value(int(offset))

    def offset(self, i: int) -> int:
        """The offset of a value's record in the record stream.

        Parameters
        ----------
        i : int
            The value's index, from 0 (negative from the end).

        Returns
        -------
        int
            The byte offset of its record.

        Raises
        ------
        IndexError
            No value has that index.

        Examples
        --------
        >>> tnmap.save("c.tnv", [1.0, 2.0])
        >>> with tnmap.open("c.tnv") as values:
        ...     print(values.offset(0), values.offset(-1))
        6 24
        """
        return int(self._index.offsets[i])

    def __repr__(self) -> str:
        return f"<tnmap.ContainerFile {self.path!r}: {len(self)} values>"

    def _repr_html_(self) -> str:
        offsets = self._index.offsets
        return _html.table(f"Container file {self.path}: {len(self)} values", "index", len(self),
                           lambda i: (i,) + self._index.info(int(offsets[i])) + (int(offsets[i]),))


class MapFile(_File, Mapping):
    """A Map file opened by tnmap.open(): a read-only mapping of its keys
    (in file order) to its values, each read from the file when asked."""

    def __init__(self, index: _Indexed) -> None:
        self._index = index

    def __len__(self) -> int:
        return len(self._index.offsets)

    def __getitem__(self, key: str) -> Any:
        return self._index.value(self._index.offsets[key])

    def __iter__(self) -> Iterator[str]:
        return iter(self._index.offsets)

    def __contains__(self, key: object) -> bool:
        return key in self._index.offsets

    def offset(self, key: str) -> int:
        """The offset of a key's value record in the record stream.

        Parameters
        ----------
        key : str
            The key.

        Returns
        -------
        int
            The byte offset of its value record.

        Raises
        ------
        KeyError
            The file holds no value under key.

        Examples
        --------
        >>> tnmap.save("m.tnv", {"a": 2.5})
        >>> with tnmap.open("m.tnv") as values:
        ...     print(values.offset("a"))
        10
        """
        return int(self._index.offsets[key])

    def __repr__(self) -> str:
        return f"<tnmap.MapFile {self.path!r}: {len(self)} entries>"

    def _repr_html_(self) -> str:
        keys = list(self._index.offsets)  # in file order
        return _html.table(f"Map file {self.path}: {len(self)} entries", "key", len(self),
                           lambda i: (keys[i],) + self._index.info(self._index.offsets[keys[i]]) +
                           (int(self._index.offsets[keys[i]]),))


def open_file(stream: Stream, kind: Optional[str], encoding: str, squeeze: bool, strict: bool,
              stacklevel: int) -> Union[ContainerFile, MapFile]:
    index = _Indexed(stream, kind, encoding, squeeze, strict, stacklevel + 1)
    return MapFile(index) if index.is_map else ContainerFile(index)


class InfoList(List[ValueInfo]):
    """What info() answers: a list of ValueInfo, shown in a notebook as a
    table."""

    def _repr_html_(self) -> str:
        return _html.rows_table(f"{len(self)} values", "index or key", self)


def info_of(stream: Stream, kind: Optional[str], encoding: str, strict: bool, stacklevel: int) -> List[ValueInfo]:
    return InfoList(entry for entry, _length in listing(stream, kind, encoding, strict, stacklevel + 1))


def listing(stream: Stream, kind: Optional[str], encoding: str, strict: bool,
            stacklevel: int) -> List[Tuple[ValueInfo, int]]:
    """info_of's entries, each with the length of its record (the bytes of
    the value in the file, as tnmap show counts them)."""
    index = _Indexed(stream, kind, encoding, False, strict, stacklevel + 1, give_back=True)
    try:
        if index.is_map:
            named: Any = index.offsets.items()
        else:
            named = enumerate(index.offsets.tolist())
        out = InfoList()
        released = 0
        for name, offset in named:
            if offset - released >= _read._RELEASE_EVERY:  # the map's pages given back behind the heads read
                index.stream.release(released, offset)
                released = offset
            kind_of, shape, nbytes = index.info(offset)
            if kind_of == "string" and index.reader.version != 3 and shape[0] * shape[1]:
                index.value(offset)  # the events of its text, as a load reports them
            out.append((ValueInfo(name, kind_of, shape, nbytes, offset), index.record_length(offset)))
        return out
    finally:
        stream.close()


def load_keys(stream: Stream, keys: Any, encoding: str, squeeze: bool, strict: bool,
              stacklevel: int) -> Dict[str, Any]:
    index = _Indexed(stream, None, encoding, squeeze, strict, stacklevel + 1)
    try:
        if not index.is_map:
            raise ValueError("keys= picks entries of a Map file; this is a Container file (tnmap.open reads "
                             "part of one)")
        wanted = [keys] if isinstance(keys, str) else list(keys)
        missing = [key for key in wanted if key not in index.offsets]
        if missing:
            raise KeyError(f"not in the file: {', '.join(map(repr, missing))}")
        chosen = set(wanted)
        if isinstance(index.offsets, _Entries):  # no key is replaced: the file's order is that of the offsets
            return {key: index.value(index.offsets[key]) for key in sorted(chosen, key=index.offsets.__getitem__)}
        return {key: index.value(offset) for key, offset in index.offsets.items() if key in chosen}
    finally:
        stream.close()


__all__ = ["ContainerFile", "MapFile", "ValueInfo", "FormatError"]
