"""A small writer of compound files for the tests: version 3 (512-byte
sectors), one FAT sector per 128 sectors, the directory, then each stream in
sectors of its own (big streams) or in the mini stream (those under the
cutoff), with hooks to damage the FAT, the directory entries and the header
(cycles, claims the sectors do not hold, chains past the end)."""

from __future__ import annotations

import struct
from typing import Dict, List, Optional

SECTOR = 512
MINI = 64
CUTOFF = 4096
END_OF_CHAIN, FREE, FAT_SECTOR = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD
NO_STREAM = 0xFFFFFFFF


def _entry(name: str, kind: int, left: int, right: int, child: int, start: int, size: int) -> bytes:
    encoded = (name + "\0").encode("utf-16-le") if name else b""
    out = encoded + bytes(64 - len(encoded)) + struct.pack("<HBB", len(encoded), kind, 1)
    out += struct.pack("<III", left, right, child) + bytes(16 + 4 + 16)
    return out + struct.pack("<III", start, size, 0)


def _sectors(data: bytes, size: int) -> int:
    return (len(data) + size - 1) // size


class Compound:
    """Streams in the root storage, as a balanced-enough tree: each entry's
    right sibling is the next, so every name is found by a walk from the root."""

    def __init__(self, streams: Dict[str, bytes]) -> None:
        self.streams = streams
        self.sizes: Dict[str, int] = {}  # claimed sizes that differ from the data's
        self.fat: Dict[int, int] = {}  # FAT entries set over the computed ones
        self.cut: Optional[int] = None  # the file cut to this many bytes

    def build(self) -> bytes:
        names = list(self.streams)
        mini_data = b""
        mini_fat: List[int] = []
        big: List[str] = []
        starts: Dict[str, int] = {}
        for name in names:
            data = self.streams[name]
            if len(data) < CUTOFF and data:
                count = _sectors(data, MINI)
                starts[name] = len(mini_fat)
                mini_fat += [len(mini_fat) + i + 1 for i in range(count - 1)] + [END_OF_CHAIN]
                mini_data += data + bytes(count * MINI - len(data))
            elif data:
                big.append(name)
            else:
                starts[name] = END_OF_CHAIN
        entries = 1 + len(names)
        dir_sectors = _sectors(bytes(128 * entries), SECTOR)
        mini_fat_sectors = _sectors(bytes(4 * len(mini_fat)), SECTOR)
        data_sectors = _sectors(mini_data, SECTOR) + sum(_sectors(self.streams[n], SECTOR) for n in big)
        fat_sectors = 1
        while fat_sectors * 128 < fat_sectors + dir_sectors + mini_fat_sectors + data_sectors:
            fat_sectors += 1
        assert fat_sectors <= 109, "a DIFAT sector is not written here"
        fat = [FAT_SECTOR] * fat_sectors
        body = b""

        def chain(count: int) -> int:
            first = len(fat)
            fat.extend(first + i + 1 for i in range(count - 1))
            fat.append(END_OF_CHAIN)
            return first

        dir_start = chain(dir_sectors)
        mini_fat_start = chain(mini_fat_sectors) if mini_fat else END_OF_CHAIN
        mini_start = chain(_sectors(mini_data, SECTOR)) if mini_data else END_OF_CHAIN
        for name in big:
            starts[name] = chain(_sectors(self.streams[name], SECTOR))
        fat += [FREE] * (fat_sectors * 128 - len(fat))
        for at, value in self.fat.items():
            fat[at] = value
        directory = _entry("Root Entry", 5, NO_STREAM, NO_STREAM, 1 if names else NO_STREAM, mini_start,
                           len(mini_data))
        for i, name in enumerate(names):
            following = i + 2 if i + 1 < len(names) else NO_STREAM
            directory += _entry(name, 2, NO_STREAM, following, NO_STREAM, starts[name],
                                self.sizes.get(name, len(self.streams[name])))
        directory += bytes(dir_sectors * SECTOR - len(directory))
        header = bytes.fromhex("D0CF11E0A1B11AE1") + bytes(16)
        header += struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + bytes(6)
        header += struct.pack("<9I", 0, fat_sectors, dir_start, 0, CUTOFF, mini_fat_start, mini_fat_sectors,
                              END_OF_CHAIN, 0)
        difat = list(range(fat_sectors)) + [FREE] * (109 - fat_sectors)
        header += struct.pack("<109I", *difat)
        body = struct.pack(f"<{len(fat)}I", *fat) + directory
        if mini_fat:
            table = struct.pack(f"<{len(mini_fat)}I", *mini_fat)
            body += table + b"\xff" * (mini_fat_sectors * SECTOR - len(table))
        if mini_data:
            body += mini_data + bytes(_sectors(mini_data, SECTOR) * SECTOR - len(mini_data))
        for name in big:
            data = self.streams[name]
            body += data + bytes(_sectors(data, SECTOR) * SECTOR - len(data))
        whole = header + body
        return whole if self.cut is None else whole[:self.cut]


def compound(streams: Dict[str, bytes], sizes: Optional[Dict[str, int]] = None,
             fat: Optional[Dict[int, int]] = None, cut: Optional[int] = None) -> bytes:
    """The bytes of a compound file holding streams (name -> bytes)."""
    file = Compound(streams)
    file.sizes = sizes or {}
    file.fat = fat or {}
    file.cut = cut
    return file.build()


# ---- damaged compound files, made from good ones by a seed ----

_HEADER_FIELDS = {  # offset: bytes, for the fields a reader decides by
    30: 2, 32: 2, 44: 4, 48: 4, 56: 4, 60: 4, 64: 4, 68: 4, 72: 4,
}
_MARKERS = [END_OF_CHAIN, FREE, FAT_SECTOR, 0xFFFFFFFC, 0x7FFFFFFF, 0x80000000]


class _Parts:
    """Where the header, the FAT, the directory entries and the mini FAT of
    a good compound file lie (offsets in data)."""

    def __init__(self, data: bytes) -> None:
        shift = struct.unpack_from("<H", data, 30)[0]
        self.sector = 1 << shift
        fat_sectors, first_dir = struct.unpack_from("<II", data, 44)
        first_mini_fat = struct.unpack_from("<I", data, 60)[0]
        fat_numbers = struct.unpack_from(f"<{min(fat_sectors, 109)}I", data, 76)
        self.fat_offsets = [(n + 1) * self.sector for n in fat_numbers]
        fat = b"".join(data[o:o + self.sector] for o in self.fat_offsets)
        entries = len(fat) // 4

        def chain(first: int) -> List[int]:
            out: List[int] = []
            while first < entries and first not in out and len(out) < 10000:
                out.append(first)
                first = struct.unpack_from("<I", fat, 4 * first)[0]
            return out

        self.entries = [(n + 1) * self.sector + i for n in chain(first_dir) for i in range(0, self.sector, 128)]
        self.entries = [o for o in self.entries if o + 128 <= len(data)]
        self.mini_fat = [(n + 1) * self.sector for n in chain(first_mini_fat)]


def damaged(rng, good: List[bytes]) -> bytes:
    """A compound file made from one of good with one to three kinds of
    damage, chosen by rng: a field of the header, of a directory entry
    (name length, type, siblings and child, start and size), an entry
    renamed "Container 1", a FAT, mini FAT or DIFAT entry, a flipped bit, or
    the file cut short."""
    data = bytearray(rng.choice(good))
    parts = _Parts(bytes(data))

    def number() -> int:
        return rng.choice([0, 1, 2, 3, rng.randrange(16), rng.randrange(256), rng.randrange(1 << 32),
                           rng.choice(_MARKERS)])

    def put(at: int, size: int, value: int) -> None:
        if at + size <= len(data):
            data[at:at + size] = value.to_bytes(8, "little")[:size]

    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(10)
        if kind == 0:  # the sizes of sectors and mini sectors
            at = rng.choice([30, 32])
            put(at, 2, rng.choice([6, 9, 12, struct.unpack_from("<H", data, 30)[0], rng.randrange(20)]))
        elif kind == 1:
            at = rng.choice(list(_HEADER_FIELDS))
            put(at, _HEADER_FIELDS[at], number())
        elif kind == 2 and parts.entries:  # a directory entry's name length or type
            entry = rng.choice(parts.entries)
            if rng.random() < 0.5:
                put(entry + 64, 2, rng.choice([0, 2, 22, 23, 24, 25, 63, 64, 65, 66, rng.randrange(256)]))
            else:
                put(entry + 66, 1, rng.randrange(8))
        elif kind == 3 and parts.entries:  # siblings and child
            entry = rng.choice(parts.entries)
            put(entry + rng.choice([68, 72, 76]), 4, rng.choice([NO_STREAM, rng.randrange(len(parts.entries) + 2),
                                                                 parts.entries.index(entry)]))
        elif kind == 4 and parts.entries:  # start and size
            entry = rng.choice(parts.entries)
            put(entry + rng.choice([116, 120]), 4, number())
        elif kind == 5 and len(parts.entries) > 1:  # another entry of the same name
            entry = rng.choice(parts.entries[1:])
            name = "Container 1\0".encode("utf-16-le")
            data[entry:entry + 64] = name + bytes(64 - len(name))
            put(entry + 64, 2, len(name))
        elif kind == 6 and parts.fat_offsets:
            at = rng.choice(parts.fat_offsets) + 4 * rng.randrange(parts.sector // 4)
            put(at, 4, number())
        elif kind == 7 and parts.mini_fat:
            at = rng.choice(parts.mini_fat) + 4 * rng.randrange(parts.sector // 4)
            put(at, 4, number())
        elif kind == 8:  # a bit, in the header, the tables and the directory mostly
            at = rng.randrange(min(len(data), rng.choice([512, 2048, 8192, len(data)])))
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 9:
            del data[rng.randrange(512, len(data)):]
    return bytes(data)
