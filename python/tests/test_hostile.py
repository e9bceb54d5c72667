"""Hostile value files (the table the C++ suite loads in tests/hostile): huge
claimed counts of every kind, names and strings of 4 GiB, skips past the end,
long runs of unknown records, deep cuts. Each is loaded in a process of its
own, which must give the expected result and offset and stay small whatever
the file claims."""

from __future__ import annotations

import json
import struct
import subprocess
import sys

import pytest

from conftest import V1, V3, hexbytes

MOST = 0x7FFFFFFF
# What a load may allocate, and add to the peak resident memory; the largest file is 4 MB.
MAX_GROWTH_BYTES = 64 << 20
# A load that takes longer than this is walking what the file does not hold.
MAX_CPU_SECONDS = 10.0


def u32(v: int) -> bytes:
    return struct.pack("<I", v)


def shape(tag: int, rows: int, cols: int) -> bytes:
    """A matrix head (its length in the 7-byte form) and shape."""
    return hexbytes(V3) + bytes((tag,)) + b"\xff\xff\xff" + u32(0xFFFFFFFF) + u32(rows) + u32(cols)


def refused(what: str, rows: int, cols: int) -> str:
    return (f"a {what} matrix of {rows} x {cols}: the host refuses it (rows, cols and their product must fit a "
            "signed 32-bit integer)")


def in_string(element: int) -> str:
    return f"the file ends inside a string matrix record (element {element})"


NO_END = "the file ends before the end record (TAG_END)"
REAL_CUT = "the file ends inside a real matrix record"
ONE_BY_ONE = b"\x04\x10" + u32(1) + u32(1) + bytes(8)
NAME_4G = bytes.fromhex("72 07 FF FF FF FF FF FF FF")

# name, kind, bytes, expected: (offset, reason) of the damage, None for a sound file, "any" for damage anywhere.
CASES = [
    ("real 1 x 2^31-1, 10 elements held", "container", shape(4, 1, MOST) + bytes(80), (6, REAL_CUT)),
    ("real 2^31-1 x 1, 100000 elements held", "map", shape(4, MOST, 1) + bytes(800000), (6, REAL_CUT)),
    ("complex 1 x 2^31-1, 10 elements held", "container", shape(6, 1, MOST) + bytes(160),
     (6, "the file ends inside a complex matrix record")),
    ("complex 46341 x 46341", "container", shape(6, 46341, 46341), (6, refused("complex", 46341, 46341))),
    ("real -1 x 1", "container", shape(4, 0xFFFFFFFF, 1), (6, refused("real", 0xFFFFFFFF, 1))),
    ("string 1 x 2^31-1, 3 elements held", "container", shape(5, 1, MOST) + (u32(2) + b"a\0") * 3, (6, in_string(4))),
    ("string 2^31-1 x 1, 10^6 empty elements held", "map", shape(5, MOST, 1) + bytes(4_000_000),
     (6, in_string(1_000_001))),
    ("string 1 x 1000, all held, then the end", "container", shape(5, 1, 1000) + (u32(2) + b"a\0") * 1000 + b"\x1a\0",
     None),
    ("string 65536 x 65536", "container", shape(5, 65536, 65536), (6, refused("string", 65536, 65536))),
    ("string element of 0xFFFFFFFF bytes", "container", shape(5, 1, 1) + u32(0xFFFFFFFF), (6, in_string(1))),
    ("string element of 2^31-1 bytes, 100 held", "container", shape(5, 1, 2) + u32(MOST) + bytes(100),
     (6, in_string(1))),
    ("string 1 x 1000, the last element cut", "container",
     shape(5, 1, 1000) + (u32(4000) + b"A" * 4000) * 999 + u32(0x7FFFFFF0) + bytes(1000), (6, in_string(1000))),
    ("name of 0xFFFFFFFF bytes, then the end", "map", hexbytes(V3) + NAME_4G, (15, NO_END)),
    ("name of 0xFFFFFFFE bytes, 2 held", "map", hexbytes(V3, "72 07 FF FF FF FE FF FF FF 41 42"),
     (6, "the file ends inside a name record")),
    ("10^5 names of 0xFFFFFFFF bytes, then the end", "map", hexbytes(V3) + NAME_4G * 100_000 + b"\x1a\0", None),
    ("skip of 0xFFFFFFFF bytes past the end", "container", hexbytes(V3, "07 FF FF FF FF FF FF FF"),
     (6, "the record says it is 4294967295 bytes long, which runs past the end of the file")),
    ("version 1: skip of 2^31-1 bytes past the end", "map", hexbytes(V1, "2C 01 FF FF") + u32(MOST) + bytes(100),
     (6, "the record says it is 2147483647 bytes long, which runs past the end of the file")),
    ("10^6 unknown records, no end", "container", hexbytes(V3) + b"\x07\x00" * 1_000_000, (2_000_006, NO_END)),
    ("10^6 unknown records, then the end", "map", hexbytes(V3) + hexbytes("FF 2C 01 01 00") * 1_000_000 + b"\x1a\0",
     None),
    ("10^5 values under one key, cut before the end", "map", hexbytes(V3) + ONE_BY_ONE * 100_000,
     (6 + 18 * 100_000, NO_END)),
    ("10^5 values, the last one cut", "container", (hexbytes(V3) + ONE_BY_ONE * 100_000)[:-5],
     (6 + 18 * 99_999, REAL_CUT)),
    ("real 1000 x 1000, cut in half", "container", shape(4, 1000, 1000) + bytes(4_000_000), (6, REAL_CUT)),
    ("10^5 stray headers, no end", "container", hexbytes(V3) + b"\x31\x23\x02" * 100_000, "any"),
]

# The child may map no more than MAX_GROWTH_BYTES of address space beyond
# what it has after its imports, so an allocation for a claimed count fails
# even where its pages would never be touched.
CHILD = r"""
import json, mmap, os, resource, sys
import tnmap
path, kind, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * mmap.PAGESIZE
resource.setrlimit(resource.RLIMIT_AS, (mapped + limit, resource.RLIM_INFINITY))
before = resource.getrusage(resource.RUSAGE_SELF)
values, error = tnmap.load(path, kind=kind, partial=True)
after = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({
    "count": len(values),
    "offset": None if error is None else error.offset,
    "reason": None if error is None else error.reason,
    "growth": (after.ru_maxrss - before.ru_maxrss) * 1024,
    "cpu": after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime,
}))
"""


@pytest.mark.parametrize("name, kind, data, expected", CASES, ids=[c[0] for c in CASES])
def test_hostile_files_fail_at_once_and_small(name, kind, data, expected, tmp_path):
    path = tmp_path / "hostile.tnv"
    path.write_bytes(data)
    result = subprocess.run([sys.executable, "-c", CHILD, str(path), kind, str(MAX_GROWTH_BYTES)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    if expected is None:
        assert seen["reason"] is None
    elif expected == "any":
        assert seen["reason"] is not None and 6 <= seen["offset"] < len(data)
    else:
        assert (seen["offset"], seen["reason"]) == expected
    assert seen["growth"] < MAX_GROWTH_BYTES
    assert seen["cpu"] < MAX_CPU_SECONDS
