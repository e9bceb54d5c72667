#!/usr/bin/python3
"""Writes cut-compound.cfb: a compound file whose stream "Container 1" (16384
bytes: a version-3 Container of one real 1.0, its end record, then zeros) is
cut short with the file, after the end record. The module reads the stream
up to its end record and loads it; a reader that takes the whole stream at
once, as its directory entry states its size, cannot.

The directory lies before the data (sector 1), so the cut loses only data."""
import os
import struct

SECTOR = 512
END_OF_CHAIN, FREE, FAT_SECTOR, NO_STREAM = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD, 0xFFFFFFFF

stream = bytes.fromhex("FF3123020300" "0410" "01000000" "01000000" "000000000000F03F" "1A00")
stream += bytes(16384 - len(stream))
data_sectors = len(stream) // SECTOR

header = bytes.fromhex("D0CF11E0A1B11AE1") + bytes(16)
header += struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + bytes(6)
# directory sectors (0 in version 3), FAT sectors, first directory sector,
# transaction, mini-stream cutoff, first mini FAT sector, mini FAT sectors,
# first DIFAT sector, DIFAT sectors; then the DIFAT: the FAT is sector 0.
header += struct.pack("<9I", 0, 1, 1, 0, 0x1000, END_OF_CHAIN, 0, END_OF_CHAIN, 0)
header += struct.pack("<I", 0) + struct.pack("<108I", *[FREE] * 108)

fat = [FAT_SECTOR, END_OF_CHAIN] + [3 + i for i in range(data_sectors - 1)] + [END_OF_CHAIN]
fat = struct.pack("<128I", *(fat + [FREE] * (128 - len(fat))))


def entry(name, kind, child, start, size):
    encoded = (name + "\0").encode("utf-16le") if name else b""
    out = encoded + bytes(64 - len(encoded)) + struct.pack("<HBB", len(encoded), kind, 1 if kind else 0)
    out += struct.pack("<III", NO_STREAM, NO_STREAM, child) + bytes(16 + 4 + 16)
    return out + struct.pack("<III", start, size, 0)


directory = entry("Root Entry", 5, 1, END_OF_CHAIN, 0) + entry("Container 1", 2, NO_STREAM, 2, len(stream))
directory += entry("", 0, NO_STREAM, 0, 0) * 2

whole = header + fat + directory + stream
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "cut-compound.cfb"), "wb") as out:
    out.write(whole[:len(stream)])  # the file no shorter than the stream's stated size, its last sectors gone
