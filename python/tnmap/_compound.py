"""The stream "Container 1" of a compound file (the Compound File Binary
format), read with bounds of its own and by the rules of docs/format.md
("Damaged compound files"), which the module's reader of compound files
follows too: sectors of 512 or 4096 bytes, mini sectors of 64 and a cutoff
of 4096; the FAT the header and every DIFAT sector it counts list (a count beyond the file's
sectors standing for those the header lists); chains that end at a marker,
at a number the table does not cover, or at a sector visited before; the
directory walked from its root entry, leaving out entries reached twice or
of no known type; a name of a length above 64 bytes matching nothing, and
"Container 1" twice in the root making the file unreadable; a stream of the
cutoff or more in sectors of its own, a smaller one in the mini stream, all
of its mini sectors there.

Every chain is walked once with a bitmap of the sectors visited, so a cycle
ends it at once, and nothing is read for a claim before it is checked against
the file's size. A stream whose sectors lie one after the other (as writers
place them) is a view on the file's bytes, and so is the FAT; anything else is
gathered into a copy no larger than the sectors it has. So a load allocates
little beyond the file's size and its values.
"""

from __future__ import annotations

import struct
from array import array
from typing import Any, Iterator, Optional, Tuple

import numpy as np

from ._format import COMPOUND_SIGNATURE, STREAM_NAME, FormatError

_END_OF_CHAIN = 0xFFFFFFFE
_FREE = 0xFFFFFFFF
_FIRST_MARKER = 0xFFFFFFFC  # DIFAT sector, FAT sector, end of chain, free
_NO_ENTRY = 0xFFFFFFFF
_MINI_SHIFT = 6  # mini sectors of 64 bytes, the only size
_CUTOFF = 4096  # streams below it lie in the mini stream, the only cutoff
_NAME_BYTES = 64
_HEADER_BYTES = 512
_ENTRY_BYTES = 128
_STORAGE, _STREAM, _ROOT = 1, 2, 5
_HEADER = struct.Struct("<8s16xHHHHH6xIIIIIIIII")
_BLOCK = 1 << 14  # table entries looked at in one go


def _unreadable(reason: str) -> FormatError:
    return FormatError(None, f"not a readable compound file: {reason}")


class _File:
    """The header, the FAT and the sectors of a compound file in data."""

    def __init__(self, data: Any) -> None:
        self.data = memoryview(data).cast("B")
        self.size = size = len(self.data)
        if size < _HEADER_BYTES:
            raise _unreadable("the file ends inside its header")
        (signature, _minor, _major, _order, shift, mini_shift, _dir_sectors, self.fat_sectors, self.first_dir,
         _transaction, self.cutoff, self.first_mini_fat, self.mini_fat_sectors, self.first_difat,
         self.difat_sectors) = _HEADER.unpack_from(self.data, 0)
        if signature != COMPOUND_SIGNATURE:
            raise _unreadable("no compound file signature")
        if shift not in (9, 12) or mini_shift != _MINI_SHIFT:
            raise _unreadable(f"sectors of 2^{shift} bytes and mini sectors of 2^{mini_shift} bytes")
        if self.cutoff != _CUTOFF:
            raise _unreadable(f"a cutoff of {self.cutoff} bytes for the mini stream, not {_CUTOFF}")
        self.shift = shift
        self.sector = 1 << shift
        self.mini_sector = 1 << mini_shift
        # The sectors whose first byte the file holds; sector 0 follows the header's sector.
        self.sectors = max(0, -(-size // self.sector) - 1)
        self.fat = self._fat()
        if self.mini_fat_sectors >= self.sectors:
            raise _unreadable(f"a mini FAT of {self.mini_fat_sectors} sectors in a file of {self.sectors}")

    def sector_bytes(self, number: int) -> memoryview:
        """The bytes of a sector that the file holds (fewer at its end)."""
        start = (number + 1) << self.shift
        return self.data[start:start + self.sector]

    def _fat(self) -> np.ndarray:
        count = self.fat_sectors
        listed = struct.unpack_from("<109I", self.data, 76)
        if count >= self.sectors:
            # As many as the file holds or more, leaving no room for the rest: the FAT is the sectors the header
            # lists before its first free entry, where it lists them all.
            if _FREE not in listed or self.difat_sectors:
                raise _unreadable(f"{count} FAT sectors claimed in a file of {self.sectors} sectors")
            count = listed.index(_FREE)
        numbers = array("I", listed[:count])
        per_sector = self.sector // 4 - 1
        visited = bytearray(self.sectors)
        difat = self.first_difat
        # Every DIFAT sector the header counts is read, each in the file and
        # none twice, listing FAT sectors until they are all listed.
        read = 0
        while read < self.difat_sectors:
            if difat >= self.sectors or visited[difat]:
                raise _unreadable("the DIFAT chain reaches a sector that is not in the file, or runs in a cycle")
            visited[difat] = 1
            raw = self.sector_bytes(difat)
            if len(raw) < self.sector:
                raise _unreadable("a DIFAT sector is cut short by the end of the file")
            entries = np.frombuffer(raw, dtype="<u4")
            numbers.extend(entries[:max(0, min(per_sector, count - len(numbers)))].tolist())
            difat = int(entries[per_sector])
            read += 1
        if len(numbers) < count:
            raise _unreadable(f"the header and the DIFAT list {len(numbers)} of the {count} FAT sectors")
        step = self.sector // 4
        for number in numbers:
            if number != _FREE and (number >= self.sectors or len(self.sector_bytes(number)) < self.sector):
                raise _unreadable(f"FAT sector {number} lies past the end of the file")
        if count and _FREE not in numbers and list(numbers) == list(range(numbers[0], numbers[0] + count)):
            start = (numbers[0] + 1) << self.shift
            fat = np.frombuffer(self.data[start:start + count * self.sector], dtype="<u4")
        else:
            fat = np.full(count * step, _FREE, dtype="<u4")
            for i, number in enumerate(numbers):
                if number != _FREE:
                    fat[i * step:(i + 1) * step] = np.frombuffer(self.sector_bytes(number), dtype="<u4")
        entries = len(fat)
        for start in range(0, entries, _BLOCK):
            block = fat[start:start + _BLOCK]
            bad = (block >= entries) & (block < _FIRST_MARKER)
            if bad.any():
                raise _unreadable(f"FAT entry {start + int(np.argmax(bad))} holds "
                                  f"{int(block[np.argmax(bad)]):#x}, neither a sector nor a marker")
        return fat

    def walk(self, first: int, table: np.ndarray, needed: Optional[int]) -> Iterator[int]:
        """The sector numbers of a chain, each at most once: up to needed of
        them (all when None). The chain ends at a number the table does not
        cover (a marker: end of chain, free) or one it has been to."""
        visited = bytearray((len(table) + 7) >> 3)
        number = first
        taken = 0
        while (needed is None or taken < needed) and number < len(table):
            if visited[number >> 3] & (1 << (number & 7)):
                return
            visited[number >> 3] |= 1 << (number & 7)
            yield number
            taken += 1
            number = int(table[number])

    def one_run(self, first: int, needed: int) -> bool:
        """Whether the chain from first goes on to the next sector each time
        for needed sectors, all of them in the file."""
        if first + needed > min(len(self.fat), self.sectors):
            return False
        for start in range(first, first + needed - 1, _BLOCK):
            stop = min(start + _BLOCK, first + needed - 1)
            if not np.array_equal(self.fat[start:stop], np.arange(start + 1, stop + 1, dtype=np.uint32)):
                return False
        return True

    def stream(self, first: int, size: int) -> Any:
        """The bytes of a stream of sectors of its own that the file holds."""
        needed = -(-size // self.sector)
        if needed == 0:
            return memoryview(b"")
        if self.one_run(first, needed):
            start = (first + 1) << self.shift
            return self.data[start:start + size]
        out = bytearray()
        for number in self.walk(first, self.fat, needed):
            if number >= self.sectors:
                break  # past the end of the file: the stream ends here
            piece = self.sector_bytes(number)
            out += piece[:size - len(out)]
            if len(piece) < self.sector:
                break
        return out


class _Chain:
    """The sectors of a chain, in order, as numbers (4 bytes each); with
    in_file, the file must hold each whole (the module's reader reads them
    all when it opens the file); size bounds the chain's bytes."""

    def __init__(self, cfb: _File, first: int, what: str, in_file: bool = False, size: Optional[int] = None) -> None:
        self.cfb = cfb
        needed = None if size is None else -(-size // cfb.sector)
        self.numbers = array("I", cfb.walk(first, cfb.fat, needed))
        self.size = len(self.numbers) * cfb.sector if size is None else size
        if in_file and any(n >= cfb.sectors or len(cfb.sector_bytes(n)) < cfb.sector for n in self.numbers):
            raise _unreadable(f"{what} reaches a sector that is not wholly in the file")

    def at(self, position: int, count: int) -> memoryview:
        """count bytes at a position within the chain's data (fewer where the
        file or the chain's size ends; none past the chain)."""
        count = min(count, self.size - position)
        index, inside = divmod(position, self.cfb.sector)
        if count <= 0 or index >= len(self.numbers) or self.numbers[index] >= self.cfb.sectors:
            return memoryview(b"")
        return self.cfb.sector_bytes(self.numbers[index])[inside:inside + count]


_Entry = Tuple[str, int, int, int, int, int, int]


def _entry(directory: _Chain, index: int) -> Optional[_Entry]:
    raw = directory.at(index * _ENTRY_BYTES, _ENTRY_BYTES)
    if len(raw) < _ENTRY_BYTES:
        return None
    length, kind = struct.unpack_from("<HB", raw, 64)
    left, right, child = struct.unpack_from("<III", raw, 68)
    start, size = struct.unpack_from("<II", raw, 116)
    # The name is its first length bytes, rounded up to whole code units, up
    # to a zero unit; a length past the 64 bytes it has gives no name.
    name = "" if length > _NAME_BYTES else bytes(raw[:(length + 1) // 2 * 2]).decode("utf-16-le", "replace")
    name = name.split("\0", 1)[0]
    return name, kind, left, right, child, start, size


def _find(cfb: _File, directory: _Chain, name: str) -> Tuple[_Entry, Optional[_Entry]]:
    """The root entry, and the root's child stream of this name (None when the
    walk of the tree does not reach one)."""
    count = len(directory.numbers) * cfb.sector // _ENTRY_BYTES
    root = _entry(directory, 0)
    if root is None or root[1] != _ROOT:
        raise _unreadable("the directory has no root entry")
    visited = bytearray((count + 7) >> 3)
    visited[0] = 1
    # (entry, whether the root is its parent); each entry's left sibling, then
    # its right, then its children, as a depth-first walk.
    pending = [(root[4], True), (root[3], False), (root[2], False)]
    found = None
    named = False  # an entry of the root of this name, stream or storage
    while pending:
        index, in_root = pending.pop()
        if index == _NO_ENTRY or index >= count or visited[index >> 3] & (1 << (index & 7)):
            continue
        visited[index >> 3] |= 1 << (index & 7)
        entry = _entry(directory, index)
        if entry is None:
            continue
        entry_name, kind, left, right, child, _start, size = entry
        if kind not in (_STORAGE, _STREAM, _ROOT) or (kind == _STREAM and size > cfb.size):
            if in_root and kind == _STREAM and entry_name == name and found is None:
                raise FormatError(None, f'the stream "{name}" claims {size} bytes, more than the whole file '
                                        f'({cfb.size})')
            continue  # left out, with what lies below it
        if in_root and entry_name == name:
            if named:
                raise _unreadable(f'the root holds "{name}" twice')
            named = True
            if kind == _STREAM:
                found = entry
        if kind != _STREAM:
            pending.append((child, False))
        pending += [(right, in_root), (left, in_root)]
    return root, found


def compound_stream(data: Any) -> Tuple[Any, int]:
    """The bytes of the stream "Container 1" that the file holds (a view on
    data where they lie in one run) and the size the stream claims."""
    cfb = _File(data)
    directory = _Chain(cfb, cfb.first_dir, "the directory")
    mini_fat = _Chain(cfb, cfb.first_mini_fat, "the mini FAT", in_file=True)
    root, found = _find(cfb, directory, STREAM_NAME)
    if found is None:
        raise FormatError(None, 'the compound file has no stream "Container 1"')
    start, size = found[5], found[6]
    if size >= cfb.cutoff:
        return cfb.stream(start, size), size
    # In the mini stream: the root entry's chain holds it, the mini FAT chains it.
    entries = len(mini_fat.numbers) * cfb.sector // 4
    holder = _Chain(cfb, root[5], "the mini stream", size=root[6])
    needed = -(-size // cfb.mini_sector)
    visited = bytearray((entries + 7) >> 3)
    out = bytearray()
    mini = start
    for _ in range(needed):
        if mini >= entries or visited[mini >> 3] & (1 << (mini & 7)):
            raise FormatError(None, 'the stream "Container 1" cannot be opened: its mini FAT chain holds fewer '
                                    'sectors than its size needs')
        visited[mini >> 3] |= 1 << (mini & 7)
        piece = holder.at(mini * cfb.mini_sector, cfb.mini_sector)
        if len(piece) < min(cfb.mini_sector, size - len(out)):
            raise FormatError(None, 'the stream "Container 1" cannot be opened: a sector of it lies past the '
                                    'mini stream or the file')
        out += piece[:size - len(out)]
        link = mini_fat.at(mini * 4, 4)
        mini = struct.unpack("<I", link)[0] if len(link) == 4 else _END_OF_CHAIN
    return out, size
