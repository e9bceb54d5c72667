"""What a read drops or changes: one crafted file per kind of event, the
warning (or with strict=True the FormatError) that load, open and info give
for it, the same words and offsets as tnmap export prints for the same file,
and none for the files the module and the package write."""

from __future__ import annotations

import io
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

import tnmap
from conftest import EXAMPLES, FIXTURES, REPOSITORY, V1, V2, V3, hexbytes

ONE = "04 10 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F"
TWO = "04 10 01 00 00 00 01 00 00 00 00 00 00 00 00 00 00 40"
ALT = "A1 10 01 00 00 00 01 00 00 00 04 00 00 00 68 00 69 00"  # "hi" as tag 161
MAP_ONLY = "a Map takes tags 4, 5 and 6 only"
KEEPS_ONE = "a Map keeps one value per key"

# name: (bytes, kind, [(offset, message), ...])
CASES = {
    "tag 161 after a name": (V3 + "72 02 01 61" + ALT + "72 02 01 62" + ONE + "1A 00", None, [
        (10, f'a string record (tag 161) after the name "a" was skipped: {MAP_ONLY}')]),
    "tag 161 before any name": (V3 + ALT + "72 02 01 62" + ONE + "1A 00", None, [
        (6, f"a string record (tag 161) before any name was skipped: {MAP_ONLY}")]),
    "tag 161 in a Container": (V3 + ONE + ALT + "1A 00", None, []),
    "unknown tags": (V3 + ONE + "FF 2C 01 03 AA BB CC 07 01 00 FF 31 23 02 03 00 1A 00", None, [
        (24, "a record of unknown tag 300 (3 bytes) was skipped: no reader takes it"),
        (31, "a record of unknown tag 7 (1 byte) was skipped: no reader takes it")]),
    "two values after one name": (V3 + "72 02 01 61" + ONE + TWO + "1A 00", None, [
        (28, f'this value replaces the one at offset 10 under the key "a": {KEEPS_ONE}')]),
    "two names that read as one key": (V3 + "72 02 01 61" + ONE + "72 04 03 61 00 62" + TWO + "1A 00", None, [
        (28, "the name holds a zero byte; the module reads only the 1 byte before it"),
        (34, f'this value replaces the one at offset 10 under the key "a": {KEEPS_ONE}')]),
    "a Container read as a Map": (V3 + ONE + TWO + ONE + "1A 00", "map", [
        (24, f'this value replaces the one at offset 6 under the key "": {KEEPS_ONE}'),
        (42, f'this value replaces the one at offset 24 under the key "": {KEEPS_ONE}')]),
    "names that are not UTF-8": (V3 + "72 02 01 FF" + ONE + "72 05 04 ED A0 80 00" + TWO + "1A 00", None, [
        (6, "the name (bytes FF) is not UTF-8; the module reads it as the empty key"),
        (28, "the name holds a zero byte; the module reads only the 3 bytes before it"),
        (28, "the name (bytes ED A0 80) is not UTF-8; the module reads it as the empty key"),
        (35, f'this value replaces the one at offset 10 under the key "": {KEEPS_ONE}')]),
    "a long name not UTF-8": (V3 + "72 12 11" + "FE" * 17 + ONE + "1A 00", None, [
        (6, "the name (bytes " + " ".join(["FE"] * 16) + " \u2026) is not UTF-8; the module reads it as the empty "
            "key")]),
    "name prefixes that state no length": (V3 + "72 03 FF FE FF" + ONE + "72 07 FF FF FF FF FF FF FF" + TWO + "1A 00",
                                           None, [
        (6, "the name's length prefix states no length; the module reads on from right after it, under the empty key"),
        (29, "the name's length prefix states no length; the module reads on from right after it, under the empty "
             "key"),
        (38, f'this value replaces the one at offset 11 under the key "": {KEEPS_ONE}')]),
    "version-2 names": (V2 + "72 05 04 81 41 00 62" + ONE + "72 05 04 47 72 FC DF" + TWO + "1A 00", None, [
        (6, "the name holds a zero byte; the module reads only the 2 bytes before it")]),
    "version-2 strings": (V2 + "05 1D 01 00 00 00 03 00 00 00 03 00 00 00 61 00 62 02 00 00 00 90 41"
                               "04 00 00 00 47 72 FC DF 1A 00", None, [
        (6, "string element 1 holds a zero byte; the module reads only the 1 byte before it")]),
    "a long version-1 text": ("31 23 02 00 01 00 05 00 39 00 01 00 00 00 01 00 00 00 2D 00 00 00 22"
                              + "81" * 44 + "1A 00 00 00", None, []),  # 81, undefined in 1252, reads as Windows reads it: U+0081
    "bytes after the end record": (V3 + ONE + "1A 00 00 00", None, [
        (26, "2 bytes after the end record, which no reader takes")]),
    "quoted keys": (V3 + "72 08 07 61 22 5C 0A 01 7F 62" + ONE + "72 08 07 61 22 5C 0A 01 7F 62" + TWO + "1A 00",
                    None, [(44, 'this value replaces the one at offset 16 under the key "a\\"\\\\\\n\\u0001\\u007Fb": '
                                + KEEPS_ONE)]),
}


def events_of(caught) -> list:
    return [(w.message.offset, w.message.reason) for w in caught if issubclass(w.category, tnmap.ReadWarning)]


def load_warned(data: bytes, kind, **options):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        values = tnmap.load(io.BytesIO(data), kind=kind, **options)
    return values, events_of(caught)


@pytest.mark.parametrize("name", sorted(CASES))
def test_each_event_is_warned_once_with_its_offset_or_raised_with_strict(name):
    text, kind, expected = CASES[name]
    data = hexbytes(text)
    values, events = load_warned(data, kind)
    assert events == expected
    if not expected:
        tnmap.load(io.BytesIO(data), kind=kind, strict=True)
        return
    with pytest.raises(tnmap.FormatError) as caught:
        tnmap.load(io.BytesIO(data), kind=kind, strict=True)
    assert (caught.value.offset, caught.value.reason) == expected[0]
    # partial: the values read before the first event
    before, error = tnmap.load(io.BytesIO(data), kind=kind, strict=True, partial=True)
    assert error.offset == expected[0][0] and len(before) <= len(values)


@pytest.mark.parametrize("name", sorted(CASES))
def test_open_and_info_warn_as_load_does(name, tmp_path):
    text, kind, expected = CASES[name]
    path = tmp_path / "case.tnv"
    path.write_bytes(hexbytes(text))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with tnmap.open(path, kind=kind) as opened:
            values = [opened[k] for k in opened] if isinstance(opened, tnmap.MapFile) else list(opened)
    assert sorted(events_of(caught)) == sorted(expected)
    assert all(str(w.message).startswith(f"{path}: offset ") for w in caught)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tnmap.info(path, kind=kind)
    assert sorted(events_of(caught)) == sorted(expected)
    assert len(values) == len(load_warned(hexbytes(text), kind)[0])
    if expected:  # strict: the first event as the file's error, when opening or when reading its value
        with pytest.raises(tnmap.FormatError) as raised:
            with tnmap.open(path, kind=kind, strict=True) as opened:
                list(opened.values()) if isinstance(opened, tnmap.MapFile) else list(opened)
        assert (raised.value.path, raised.value.offset) == (str(path), expected[0][0])
        assert str(raised.value) == f"{path}: offset {expected[0][0]}: {expected[0][1]}"


def test_a_read_reports_its_first_thousand_events_one_by_one():
    data = hexbytes(V3) + b"\x07\x00" * 1500 + hexbytes("1A 00")
    _, events = load_warned(data, None)
    assert len(events) == 1001 and events[999][0] == 6 + 2 * 999
    assert events[1000] == (6 + 2 * 1000, "500 more events from here on, not reported one by one: a read reports "
                                          "its first 1000 events one by one")


def test_files_the_module_and_the_package_write_give_no_event(tmp_path):
    files = [*EXAMPLES.glob("*.tnv"), *EXAMPLES.glob("*.cfb"), *FIXTURES.glob("*.tnv"), *FIXTURES.glob("*.cfb")]
    saved = tmp_path / "saved.tnv"
    tnmap.save(saved, {"": 1.0, "a": np.array([["", "x"]], dtype=object), "b" * 300: np.zeros((3, 0))})
    for path in [*files, saved]:
        with warnings.catch_warnings():
            warnings.simplefilter("error", tnmap.ReadWarning)
            tnmap.load(path, strict=True)
            tnmap.info(path, strict=True)


# tnmap's table of the same events (tests/tnmap/events.cases): each export line
# gives a file and what tnmap prints; the package must warn the same.
EVENT_CASES = REPOSITORY / "tests" / "tnmap" / "events.cases"


def export_lines():
    out = []
    lines = EVENT_CASES.read_text(encoding="utf-8").splitlines() if EVENT_CASES.exists() else []
    for line in lines:
        parts = [part.strip() for part in line.split(" | ", 2)]
        found = re.fullmatch(r"export (--as (\w+) )?HEX\(([0-9A-F ]+)\)", parts[1]) if len(parts) == 3 else None
        if found and not line.startswith("#"):
            out.append((found.group(2), bytes.fromhex(found.group(3)), parts[2]))
    return out


@pytest.mark.parametrize("kind, data, stderr", export_lines())
def test_the_events_of_tnmaps_table(kind, data, stderr, tmp_path):
    path = tmp_path / "case.tnv"
    path.write_bytes(data)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tnmap.load(path, kind=kind)
    printed = [f"tnmap: case.tnv: offset {w.message.offset}: {w.message.reason}" for w in caught]
    assert "\\n".join(printed) == stderr


@pytest.mark.parametrize("name", sorted(CASES))
def test_tnmap_export_reports_the_same_events(name, tool):
    text, kind, expected = CASES[name]
    path = Path(tool.work) / "case.tnv"
    path.write_bytes(hexbytes(text))
    result = tool.run("export", str(path), *(["--as", kind] if kind else []))
    assert result.returncode == 0, result.stderr.decode()
    printed = [line for line in result.stderr.decode().splitlines() if line.startswith(f"tnmap: {path}: offset ")]
    assert printed == [f"tnmap: {path}: offset {offset}: {reason}" for offset, reason in expected]
