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
