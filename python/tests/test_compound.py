"""Compound files: the stream "Container 1" read with bounds of its own. A
table of FAT chains (cycles, chains cut short or past the file, claims the
file cannot hold), the compound files of the module's hostile table, each
loaded in a process of its own that may allocate no more than the file's size
and 64 KiB beyond the values it returns, and mutated files read as the module
reads them."""

from __future__ import annotations

import json
import random
import struct
import subprocess
import sys

import pytest

import tnmap
from compound import END_OF_CHAIN, FREE, compound, damaged
from conftest import REPOSITORY, V3, hexbytes

ONE = hexbytes(V3, "04 10 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F 1A 00")
# A real 1 x 1000 of zeros, then the end and 3000 bytes the reader never takes:
# 11026 bytes in sectors 2 to 23 (the FAT is sector 0, the directory 1).
BIG = hexbytes(V3, "04 FF FF FF") + struct.pack("<III", 8 + 8 * 1000, 1, 1000) + bytes(8000) + hexbytes("1A 00")
PADDED = BIG + bytes(3000)
STREAM = "Container 1"
CLAIMS_MORE = 'the stream "Container 1" claims'
SLACK = 64 << 10


def patched(data: bytes, fields: dict) -> bytes:
    """data with little-endian fields put in: {offset: (format, value)}."""
    out = bytearray(data)
    for at, (form, value) in fields.items():
        struct.pack_into(form, out, at, value)
    return bytes(out)


def renamed(data: bytes, entry: int, name: str) -> bytes:
    """data with directory entry (of sector 1, as compound() writes it) renamed."""
    at = 2 * 512 + 128 * entry
    encoded = (name + "\0").encode("utf-16-le")
    return patched(data[:at] + encoded + data[at + len(encoded):], {at + 64: ("<H", len(encoded))})


def with_difat(data: bytes, cut: int) -> bytes:
    """data whose header names its last sector as a DIFAT sector, cut short by cut bytes."""
    return patched(data, {68: ("<I", len(data) // 512 - 2), 72: ("<I", 1)})[:len(data) - cut]


TWO_STREAMS = compound({"a": bytes(100), STREAM: ONE})
ENTRY_1 = 2 * 512 + 128  # the first entry after the root, in compound()'s layout

# name, file, what a load gives: "values", or a piece of the FormatError's text
FAT_CASES = [
    ("a small stream, in the mini stream", compound({STREAM: ONE}), "values"),
    ("a stream of sectors of its own", compound({STREAM: PADDED}), "values"),
    ("256 MiB claimed in 2560 bytes, a self-cycle", compound({STREAM: ONE}, sizes={STREAM: 256 << 20}, fat={2: 2}),
     CLAIMS_MORE),
    ("0xFFFFFFFF bytes claimed", compound({STREAM: PADDED}, sizes={STREAM: 0xFFFFFFFF}), CLAIMS_MORE),
    ("one byte more than the file claimed", compound({STREAM: BIG}, sizes={STREAM: 9729}), CLAIMS_MORE),
    ("as many bytes as the file claimed", compound({STREAM: BIG}, sizes={STREAM: 9728}), "values"),
    ("a self-cycle at the first sector", compound({STREAM: PADDED}, fat={2: 2}),
     "the file ends inside a real matrix record"),
    ("a cycle back in the middle", compound({STREAM: PADDED}, fat={6: 4}), "the file ends inside a real matrix"),
    ("a cycle after the end record", compound({STREAM: PADDED}, fat={20: 3}), "values"),
    ("a free sector after the end record", compound({STREAM: PADDED}, fat={20: FREE}), "values"),
    ("the chain ends before the end record", compound({STREAM: PADDED}, fat={10: END_OF_CHAIN}),
     "the file ends inside a real matrix"),
    ("the chain runs past the file after the end record", compound({STREAM: PADDED}, fat={20: 100}), "values"),
    ("a FAT entry that is no sector", compound({STREAM: PADDED}, fat={60: 128}), "neither a sector nor a marker"),
    ("the directory's chain a self-cycle", compound({STREAM: PADDED}, fat={1: 1}), "values"),
    ("a cycle in the mini stream's chain", compound({STREAM: ONE + bytes(1000), "pad": bytes(5000)}, fat={4: 3}),
     "cannot be opened"),
    ("a claim the mini FAT chain does not hold", compound({STREAM: ONE, "pad": bytes(5000)}, sizes={STREAM: 2000}),
     "cannot be opened"),
    ("the file cut inside the stream", compound({STREAM: PADDED}, cut=4000), CLAIMS_MORE),
    ("the file cut after the end record", compound({STREAM: PADDED + bytes(8000)}, sizes={STREAM: 11026}, cut=11500),
     "values"),
    # The header, as every reader takes it (docs/format.md, "Damaged compound files").
    ("a FAT-sector count of 0x7FFFFFFF, the header listing the one FAT sector",
     patched(compound({STREAM: ONE}), {44: ("<I", 0x7FFFFFFF)}), "values"),
    ("a FAT-sector count of 0x7FFFFFFF and a DIFAT chain", with_difat(patched(compound({STREAM: ONE}), {
        44: ("<I", 0x7FFFFFFF)}), 0), "FAT sectors claimed"),
    ("a DIFAT sector cut short by the end of the file", with_difat(compound({STREAM: PADDED}), 5),
     "a DIFAT sector is cut short"),
    ("mini sectors as large as sectors", patched(compound({STREAM: ONE}), {32: ("<H", 9)}), "mini sectors of 2^9"),
    ("mini sectors of 128 bytes", patched(compound({STREAM: ONE}), {32: ("<H", 7)}), "mini sectors of 2^7"),
    ("a cutoff of 64 bytes", patched(compound({STREAM: ONE}), {56: ("<I", 64)}), "a cutoff of 64 bytes"),
    # The directory and the names in it.
    ("no root entry: entry 0 a storage", patched(compound({STREAM: ONE}), {2 * 512 + 66: ("<B", 1)}), "no root entry"),
    ("a name length of 23, one byte into the zero unit", patched(TWO_STREAMS, {ENTRY_1 + 128 + 64: ("<H", 23)}),
     "values"),
    ("a name length of 65, past the name's 64 bytes", patched(TWO_STREAMS, {ENTRY_1 + 128 + 64: ("<H", 65)}),
     'no stream "Container 1"'),
    ("a second entry renamed \"Container 1\"", renamed(TWO_STREAMS, 1, STREAM), '"Container 1" twice'),
    ("the mini FAT's chain past the end of the file", patched(compound({STREAM: ONE}), {60: ("<I", 0x75)}),
     "the mini FAT reaches a sector"),
]

CHILD = r"""
import json, sys, tracemalloc, warnings
import numpy as np
import tnmap
warnings.simplefilter("ignore")
tracemalloc.start()
try:
    values, error = tnmap.load(sys.argv[1], partial=True)
    reason = None if error is None else str(error)
except tnmap.FormatError as error:
    values, reason = [], str(error)
peak = tracemalloc.get_traced_memory()[1]
kept = sum(v.nbytes if isinstance(v, np.ndarray) else 0 for v in values)
print(json.dumps({"count": len(values), "reason": reason, "beyond": peak - kept}))
"""


def load_in_a_child(path) -> dict:
    result = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("name, data, expected", FAT_CASES, ids=[c[0] for c in FAT_CASES])
def test_fat_chains(name, data, expected, tmp_path):
    path = tmp_path / "case.cfb"
    path.write_bytes(data)
    seen = load_in_a_child(path)
    if expected == "values":
        assert seen["reason"] is None and seen["count"] == 1
    else:
        assert expected in seen["reason"]
    assert seen["beyond"] <= len(data) + SLACK


def shape(tag: int, rows: int, cols: int) -> bytes:
    return hexbytes(V3) + bytes((tag, 0xFF, 0xFF, 0xFF)) + struct.pack("<III", 0xFFFFFFFF, rows, cols)


HOSTILE = [  # the compound cases of tests/hostile: (name, stream, offset and reason of the damage, or None)
    ("real 1 x 0x60000000 in 46 bytes", shape(4, 1, 0x60000000) + bytes(24),
     "offset 6: the file ends inside a real matrix record"),
    ("complex 65536 x 32767, 1000 elements held", shape(6, 0x10000, 0x7FFF) + bytes(16000),
     "offset 6: the file ends inside a complex matrix record"),
    ("complex 100 x 100, all held, then the end", shape(6, 100, 100) + bytes(160000) + hexbytes("1A 00"), None),
]


@pytest.mark.parametrize("name, stream, expected", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_the_hostile_compound_files(name, stream, expected, tmp_path):
    path = tmp_path / "hostile.cfb"
    path.write_bytes(compound({STREAM: stream}))
    seen = load_in_a_child(path)
    assert seen["reason"] == (expected and f"{path}: {expected}")  # the error names the file
    assert seen["beyond"] <= path.stat().st_size + SLACK


def test_fat_chains_as_the_module_reads_them(tool):
    for name, data, expected in FAT_CASES:
        path = tool.work / "case.cfb"
        path.write_bytes(data)
        module_loads = tool.run("export", str(path)).returncode == 0
        assert module_loads == (expected == "values"), name


def mutated(seed: int, files: list) -> bytes:
    rng = random.Random(seed)
    data = bytearray(rng.choice(files))
    for _ in range(rng.randint(1, 3)):
        at = rng.randrange(0, min(len(data), rng.choice([512, 1536, 4096, len(data)])) - 4) & ~3
        choice = rng.random()
        if choice < 0.4:
            value = rng.choice([0, 1, 2, 3, END_OF_CHAIN, FREE, 0xFFFFFFFD, 0x7FFFFFFF, rng.randrange(64),
                                rng.randrange(1 << 32)])
            data[at:at + 4] = struct.pack("<I", value)
        elif choice < 0.8:
            data[at + rng.randrange(4)] ^= 1 << rng.randrange(8)
        else:
            data = data[:rng.randrange(512, len(data))]
    return bytes(data)


def test_mutated_compound_files_read_as_in_the_module(tool):
    """The seeds of the module's compound fuzz target, mutated in their header,
    FAT, directory and mini FAT: the module and the package load the same
    values, or both refuse."""
    seeds = [p.read_bytes() for p in sorted((REPOSITORY / "fuzz" / "corpus" / "compound_file").glob("*.cfb"))
             if p.stat().st_size < 100_000]
    assert seeds
    disagreements = []
    for seed in range(300):
        data = mutated(seed, seeds)
        converted = tool.convert(data, name="m.cfb")
        values, error = tnmap.load(tool.work / "m.cfb", partial=True)
        if (converted is None) != (error is not None) or (converted is not None and tnmap_bytes(values) != converted):
            disagreements.append((seed, converted is not None, str(error)))
    assert disagreements == []


def test_damaged_compound_files_read_as_in_the_module(tool):
    """2000 compound files, each damaged in one to three places (a header
    field, a directory entry's name, type, links, start or size, a second
    "Container 1", a FAT, mini FAT or DIFAT entry, a bit, the file cut short):
    the module and the package load the same values or both refuse, the
    package raising only FormatError, and nothing of libgsf's reaches
    standard error. (The same run over 50,000 seeds agrees on every file.)"""
    good = [compound({STREAM: ONE}), compound({"a": bytes(100), STREAM: ONE * 3, "z": bytes(5000)}),
            compound({STREAM: PADDED}), *[p.read_bytes() for p in sorted(
                (REPOSITORY / "fuzz" / "corpus" / "compound_file").glob("*.cfb")) if p.stat().st_size < 100_000]]
    path = tool.work / "d.cfb"
    disagreements = []
    for seed in range(2000):
        path.write_bytes(damaged(random.Random(seed), good))
        out = tool.work / "converted.tnv"
        if out.exists():
            out.unlink()
        run = tool.run("convert", "--force", str(path), str(out))
        assert b"libgsf" not in run.stderr and b"WARNING" not in run.stderr, run.stderr
        converted = out.read_bytes() if run.returncode == 0 else None
        values, error = tnmap.load(path, partial=True)
        if (converted is None) != (error is not None) or (converted is not None and tnmap_bytes(values) != converted):
            disagreements.append((seed, converted is not None, str(error)))
    assert disagreements == []


def tnmap_bytes(values) -> bytes:
    import io
    out = io.BytesIO()
    tnmap.save(out, values)
    return out.getvalue()
