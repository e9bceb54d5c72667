"""Reading value files made of hand-written bytes: headers, heads, tags, names,
string elements of every version, damage and its offsets."""

from __future__ import annotations

import io
import math
import struct
import warnings

import numpy as np
import pytest

import tnmap
from conftest import FIXTURES, V1, V2, V3, hexbytes

ONE = "04 10 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F"  # the real 1x1 value 1.0
TWO = "04 10 01 00 00 00 01 00 00 00 00 00 00 00 00 00 00 40"  # 2.0
KNOWN_HEADERS = ("a value file begins with 31 23 02 00 01 00 (version 1), FF 31 23 02 02 00 (version 2) or "
                 "FF 31 23 02 03 00 (version 3)")
NOT_VALUE_FILE = "not a value file: " + KNOWN_HEADERS


def load_bytes(data: bytes, **options):
    return tnmap.load(io.BytesIO(data), **options)


@pytest.mark.parametrize("data, version", [
    (hexbytes(V1, "1A 00 00 00"), 1),
    (hexbytes(V2, "1A 00"), 2),
    (hexbytes(V3, "1A 00"), 3),
])
def test_every_version_header_gives_an_empty_file(data, version):
    assert load_bytes(data) == []
    assert load_bytes(data, kind="map") == {}


@pytest.mark.parametrize("text, offset, reason", [
    ("", None, "the file is empty"),
    ("FF 31 23", 0, "the file ends inside the header"),
    ("31 23 02 00", 0, "the file ends inside the header"),
    ("23 31 02 00 01 00", 0, NOT_VALUE_FILE),
    ("31 24 02 00 01 00", 1, NOT_VALUE_FILE),
    ("31 23 02 00 02 00", 4, "unknown version 2 in a header of the form of version 1: " + KNOWN_HEADERS),
    ("FF 31 23 02 01 00", 4, "unknown version 1 in a header of the form of version 2: " + KNOWN_HEADERS),
    ("FF 31 23 02 04 00", 4, "unknown version 4 in a header of the form of version 2: " + KNOWN_HEADERS),
    ("FF 31 23 FF 02 00 00", 3, NOT_VALUE_FILE),  # a longer form of the header's length
    ("FF 32 23 02 03 00", 1, NOT_VALUE_FILE),
])
def test_headers_that_are_refused(text, offset, reason):
    with pytest.raises(tnmap.FormatError) as caught:
        load_bytes(hexbytes(text))
    assert (caught.value.offset, caught.value.reason) == (offset, reason)
    assert str(caught.value) == (reason if offset is None else f"offset {offset}: {reason}")


@pytest.mark.parametrize("text, kind, offset, reason", [
    (V3, None, 6, "the file ends before the end record (TAG_END)"),
    (V3 + ONE, None, 24, "the file ends before the end record (TAG_END)"),
    (V3 + "FF 04", None, 6, "the file ends inside a record head"),
    (V3 + "04 FF FF FF 10 00", None, 6, "the file ends inside a record head"),
    (V1 + "04 00 10", None, 6, "the file ends inside a record head"),
    (V3 + "04 10 01 00 00 00 01 00 00 00 00 00 00 00", None, 6, "the file ends inside a real matrix record"),
    (V3 + "04 10 01 00 00 00", None, 6, "the file ends inside a real matrix record"),
    (V1 + "06 00 18 00 01 00 00 00 01 00 00 00", None, 6, "the file ends inside a complex matrix record"),
    (V3 + "05 14 01 00 00 00 02 00 00 00 04 00 00 00 61 00 62 00 09 00 00 00 61", None, 6,
     "the file ends inside a string matrix record (element 2)"),
    (V3 + "05 0C 01 00 00 00 01 00 00 00 FF FF FF FF 1A 00", None, 6,
     "the file ends inside a string matrix record (element 1)"),
    (V3 + ONE + "04 08 00 00 00 80 01 00 00 00 1A 00", None, 24,
     "a real matrix of 2147483648 x 1: the host refuses it (rows, cols and their product must fit a signed "
     "32-bit integer)"),
    (V3 + "05 08 00 00 01 00 00 80 00 00 1A 00", None, 6,
     "a string matrix of 65536 x 32768: the host refuses it (rows, cols and their product must fit a signed "
     "32-bit integer)"),
    (V3 + "72 03 02 61", None, 6, "the file ends inside a name record"),
    (V3 + "72 03 FF FF", None, 6, "the file ends inside a name record"),
    (V3 + "FF 2C 01 05 00 00 1A", None, 6, "the record says it is 5 bytes long, which runs past the end of the file"),
    # In a Container file a name record is skipped by its length.
    (V3 + "72 09 02 61 62", "container", 6, "the record says it is 9 bytes long, which runs past the end of the file"),
    # FF FE FF states no length: the key is empty and the next head is read
    # right after the prefix, here 61 1A, a record of 26 bytes.
    (V3 + "72 04 FF FE FF 61 1A 00", None, 11,
     "the record says it is 26 bytes long, which runs past the end of the file"),
])
def test_damage_names_the_record_and_what_is_wrong(text, kind, offset, reason):
    with pytest.raises(tnmap.FormatError) as caught:
        load_bytes(hexbytes(text), kind=kind)
    assert (caught.value.offset, caught.value.reason) == (offset, reason)


def test_partial_gives_the_values_before_the_damage_with_the_error():
    container = hexbytes(V3, ONE, TWO, "04 10 01 00")
    values, error = load_bytes(container, partial=True, squeeze=True)
    assert values == [1.0, 2.0]
    assert error.offset == 42 and error.reason == "the file ends inside a real matrix record"
    assert load_bytes(hexbytes(V3, ONE, "1A 00"), partial=True, squeeze=True) == ([1.0], None)
    entries, error = load_bytes(hexbytes(V3, "72 02 01 61", ONE, "72 02 01 62", TWO, "72 02 01"), partial=True,
                                squeeze=True)
    assert entries == {"a": 1.0, "b": 2.0} and error.offset == 50
    assert load_bytes(b"", partial=True)[0] == []


@pytest.mark.parametrize("records", [
    "FF 04 00 10 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F",  # tag in its 3-byte form
    "04 FF 10 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F",  # length in its 3-byte form
    "04 FF FF FF 10 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F",  # and its 7-byte form
    "04 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F",  # a wrong length: the body is read by its fields
    "FF 2C 01 03 AA BB CC " + ONE,  # an unknown tag, skipped by its length
    "FF 31 23 02 03 00 " + ONE,  # a second header, skipped
    "07 00 " + ONE,
])
def test_heads_in_every_form_and_records_skipped(records):
    assert load_bytes(hexbytes(V3, records, "1A 00 DE AD"), squeeze=True) == [1.0]


def test_version_1_heads():
    data = hexbytes(V1, "2C 01 FF FF 03 00 00 00 AA BB CC",  # tag 300, length 3 in the long form
                    "04 00 10 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F", "1A 00 00 00")
    assert load_bytes(data, squeeze=True) == [1.0]


def test_tag_161_is_a_string_value_in_a_container_and_skipped_in_a_map():
    alt = "A1 0E 01 00 00 00 01 00 00 00 02 00 00 00 61 00"
    data = hexbytes(V3, "72 02 01 61", alt, "72 02 01 62", ONE, "1A 00")
    assert load_bytes(data, squeeze=True) == {"b": 1.0}  # the key a has no value
    assert load_bytes(data, kind="container", squeeze=True) == ["a", 1.0]


def test_kind_by_name_records_and_the_map_reader_rules():
    a_then_values = hexbytes(V3, ONE, "72 02 01 61", ONE, TWO, "72 01 00", TWO, "72 02 01 61", ONE, "1A 00")
    # A value before any name is under the empty key; of two values after a
    # name the second stays; a key seen again keeps its place.
    assert load_bytes(a_then_values, squeeze=True) == {"": 2.0, "a": 1.0}
    assert list(load_bytes(a_then_values)) == ["", "a"]
    assert load_bytes(a_then_values, kind="container", squeeze=True) == [1.0, 1.0, 2.0, 2.0, 1.0]
    container = hexbytes(V3, ONE, TWO, "1A 00")
    assert load_bytes(container, squeeze=True) == [1.0, 2.0]
    assert load_bytes(container, kind="map", squeeze=True) == {"": 2.0}
    with pytest.raises(ValueError):
        load_bytes(container, kind="table")


@pytest.mark.parametrize("version, name, key", [
    (V3, "72 03 02 C3 A4", "\u00e4"),
    (V3, "72 01 00", ""),
    (V3, "72 04 03 61 00 62", "a"),  # the text ends at its first zero byte
    (V3, "72 02 01 FF", ""),  # not UTF-8: the empty key
    (V3, "72 04 03 ED A0 80", ""),  # an encoded surrogate is not UTF-8
    (V3, "72 03 02 C0 80", ""),  # nor is an overlong form
    (V3, "72 05 04 F4 90 80 80", ""),  # nor a code point past U+10FFFF
    (V3, "72 05 04 F0 9F 98 80", "\U0001F600"),
    (V3, "72 03 FF FE FF", ""),  # no length: the empty key, reading goes on after the prefix
    (V3, "72 07 FF FF FF FF FF FF FF", ""),  # 0xFFFFFFFF is no length either
    (V3, "72 09 FF FF FF 02 00 00 00 61 62", "ab"),
    (V2, "72 04 03 41 00 42", "A"),
    (V2, "72 04 03 80 81 E4", "\u20ac\u0081\u00e4"),  # Windows-1252; 81, undefined there, as Windows reads it
])
def test_name_records(version, name, key):
    values = load_bytes(hexbytes(version, name, ONE, "1A 00"), squeeze=True)
    assert values == {key: 1.0}


def test_names_in_another_code_page():
    data = hexbytes(V1, "72 00 03 00 02 C4 E4", "04 00 10 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F",
                    "1A 00 00 00")
    assert load_bytes(data, squeeze=True) == {"\u00c4\u00e4": 1.0}
    assert load_bytes(data, encoding="cp1251", squeeze=True) == {"\u0414\u0434": 1.0}


def code_page_table():
    """tests/fixtures/code_pages.txt: how Windows reads each byte of its ANSI
    code pages (the module's tests hold both of its builds to the same table)."""
    table = {}
    for line in (FIXTURES / "code_pages.txt").read_text(encoding="ascii").splitlines():
        if line and not line.startswith("#"):
            code_page, *units = line.split()
            table[int(code_page)] = [int(unit, 16) for unit in units]
    return table


@pytest.mark.parametrize("code_page, units", sorted(code_page_table().items()))
def test_every_byte_of_each_code_page_reads_as_on_windows(code_page, units):
    units = list(units)
    # Where Python's codecs differ from Windows' tables: U+05BA of 1255 they
    # lack, 80 of 936, 949 and 950 they take for the first byte of a longer
    # character, and four bytes of 932 they map into the private use area,
    # which Windows reads as undefined.
    codec_reads = {1255: {0xCA: 0xFFFD}, 936: {0x80: 0xFFFD}, 949: {0x80: 0xFFFD}, 950: {0x80: 0xFFFD},
                   932: {0xA0: 0xF8F0, 0xFD: 0xF8F1, 0xFE: 0xF8F2, 0xFF: 0xF8F3}}
    for byte, unit in codec_reads.get(code_page, {}).items():
        units[byte] = unit
    elements = b"".join(struct.pack("<I", 1) + bytes((byte,)) if byte else struct.pack("<I", 0) for byte in range(256))
    body = struct.pack("<II", 1, 256) + elements
    data = hexbytes(V2) + b"\x05\xff\xff\xff" + struct.pack("<I", len(body)) + body + hexbytes("1A 00")
    with pytest.warns() if 0xFFFD in units else warnings.catch_warnings() as caught:
        if 0xFFFD not in units:
            warnings.simplefilter("error")
        values = load_bytes(data, kind="container", encoding=f"cp{code_page}")
    assert [ord(text) if text else 0 for text in values[0][0]] == units
    undefined = [f"string element {byte + 1} (bytes {byte:02X}) does not come back" for byte in range(256)
                 if units[byte] == 0xFFFD]
    reported = [str(w.message.reason).split(" through")[0] for w in (caught or [])
                if issubclass(w.category, tnmap.ReadWarning)]
    assert reported == undefined


@pytest.mark.parametrize("version, element, value", [
    (V3, "04 00 00 00 61 00 62 00", "ab"),
    (V3, "00 00 00 00", ""),
    (V3, "03 00 00 00 61 00 62", b"a\x00b"),  # an odd byte count: the bytes as they are
    (V3, "02 00 00 00 00 D8", "\ud800"),  # a lone surrogate keeps its code unit
    (V3, "04 00 00 00 00 00 61 00", "\x00a"),
    (V3, "04 00 00 00 3D D8 00 DE", "\U0001F600"),
    (V2, "04 00 00 00 61 62 00 63", "ab"),
    (V2, "02 00 00 00 00 61", ""),  # text, of no characters
    (V2, "00 00 00 00", ""),
    (V2, "03 00 00 00 80 81 FF", "\u20ac\u0081\u00ff"),
])
def test_string_elements(version, element, value):
    n = len(hexbytes(element))
    data = hexbytes(version, f"05 {8 + n:02X} 01 00 00 00 01 00 00 00", element, "1A 00")
    loaded = load_bytes(data)[0]
    assert loaded.shape == (1, 1) and loaded.dtype == object
    assert type(loaded[0, 0]) is type(value) and loaded[0, 0] == value
    assert load_bytes(data, squeeze=True) == [value]


def test_version_1_string_elements():
    data = hexbytes(V1, "05 00 16 00 02 00 00 00 01 00 00 00 05 00 00 00 47 72 FC DF 65 01 00 00 00 9D", "1A 00 00 00")
    assert load_bytes(data)[0].tolist() == [["Gr\u00fc\u00dfe"], ["\u009d"]]


def test_matrices_are_column_major_with_their_bits():
    bits = [0x7FF0000000000123, 0xFFF8000000000000, 0x8000000000000000, 0x0000000000000001, 0x7FF0000000000000,
            0x3FF0000000000000]
    body = struct.pack("<II", 2, 3) + b"".join(struct.pack("<Q", b) for b in bits)
    data = hexbytes(V3) + bytes((4, len(body))) + body + hexbytes("1A 00")
    value = load_bytes(data)[0]
    assert value.shape == (2, 3) and value.dtype == np.float64 and value.flags.f_contiguous
    assert value.flags.writeable
    assert value.T.reshape(-1).view(np.uint64).tolist() == bits
    assert math.copysign(1.0, value[0, 1]) == -1.0  # -0 is element 3: row 1, column 2
    complex_body = struct.pack("<II", 1, 2) + struct.pack("<4d", 1, -0.0, math.inf, 2)
    value = load_bytes(hexbytes(V3) + bytes((6, len(complex_body))) + complex_body + hexbytes("1A 00"))[0]
    assert value.dtype == np.complex128 and value.tolist() == [[1 - 0j, complex(math.inf, 2)]]


@pytest.mark.parametrize("tag, rows, cols, dtype", [
    (4, 0, 0, np.float64), (4, 0, 5, np.float64), (6, 7, 0, np.complex128), (5, 0, 3, object),
    (4, 0, 0x7FFFFFFF, np.float64), (5, 0x7FFFFFFF, 0, object),
])
def test_empty_matrices_keep_their_shape(tag, rows, cols, dtype):
    data = hexbytes(V3) + bytes((tag, 8)) + struct.pack("<II", rows, cols) + hexbytes("1A 00")
    value = load_bytes(data)[0]
    assert value.shape == (rows, cols) and value.dtype == dtype


def test_squeeze_gives_scalars_for_1x1_only():
    data = hexbytes(V3, ONE, "06 18 01 00 00 00 01 00 00 00", "00" * 8, "00 00 00 00 00 00 F0 BF",
                    "04 18 01 00 00 00 02 00 00 00", "00" * 16, "1A 00")
    one, minus_i, row = load_bytes(data, squeeze=True)
    assert type(one) is float and type(minus_i) is complex and minus_i == -1j
    assert row.shape == (1, 2)


def test_a_small_file_object_is_read_in_a_buffer_of_its_size(tmp_path):
    import tracemalloc
    path = tmp_path / "small.tnv"
    path.write_bytes(hexbytes(V3, ONE, "1A 00"))
    load_bytes(path.read_bytes())  # what a first load imports is not measured
    with open(path, "rb", buffering=0) as file:
        tracemalloc.start()
        try:
            assert tnmap.load(file, squeeze=True) == [1.0]
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert peak < 64 << 10


def test_large_runs_load_as_the_files_bytes_in_arrays_apart(tmp_path, monkeypatch):
    """Runs of 64 KiB and more, many in a row (one stretch of the C reader
    holds up to 8 MiB), one past that, and a Map's key that comes again with
    a large value: a path's load (the runs read from the file) and a file
    object's (copied) give what the pure-Python reader gives, each array
    writable and apart from the others; a path's arrays 16-aligned, after a
    run of an odd count of reals too."""
    from tnmap import _read
    rng = np.random.default_rng(5)
    values = [rng.random((100, 100)) for _ in range(150)]
    values[3:3] = [rng.random((1, 8193)), rng.random((300, 40)) + 1j * rng.random((300, 40)), rng.random((1, 1)),
                   "text"]
    values.append(rng.random((1200, 1000)))
    container = tmp_path / "container.tnv"
    tnmap.save(container, values)
    first, again = tmp_path / "first.tnv", tmp_path / "again.tnv"
    tnmap.save(first, {"a": values[0], "b": values[1]})
    tnmap.save(again, {"a": values[2]})
    repeated = tmp_path / "repeated.tnv"
    repeated.write_bytes(first.read_bytes()[:-2] + again.read_bytes()[6:])

    def every_load(path):
        with open(path, "rb") as file:
            from_file = tnmap.load(file)
        return tnmap.load(path), from_file

    for path in (container, repeated):
        with warnings.catch_warnings(record=True) as fast_events:
            warnings.simplefilter("always")
            loads = every_load(path)
        with monkeypatch.context() as pure:
            pure.setattr(_read, "_fast_records", None)
            with warnings.catch_warnings(record=True) as pure_events:
                warnings.simplefilter("always")
                expected = tnmap.load(path)
        said = [str(w.message) for w in pure_events] * 2  # a file object's without the path in front
        assert len(fast_events) == len(said) and all(str(w.message).endswith(m.split(": ", 1)[1])
                                                     for w, m in zip(fast_events, said))
        for way, loaded in enumerate(loads):
            got = list(loaded.values()) if isinstance(loaded, dict) else loaded
            want = list(expected.values()) if isinstance(expected, dict) else expected
            assert list(loaded) == list(expected) if isinstance(loaded, dict) else len(got) == len(want)
            for g, w in zip(got, want):
                if isinstance(w, np.ndarray) and w.dtype != object:
                    assert g.dtype == w.dtype and g.shape == w.shape and g.flags.f_contiguous
                    assert g.flags.writeable and np.array_equal(g, w)
                else:
                    assert g == w
            arrays = [g for g in got if isinstance(g, np.ndarray) and g.dtype != object]
            assert way == 1 or all(a.ctypes.data % 16 == 0 for a in arrays)  # a file object's are views on its bytes
            before = [a.copy() for a in arrays]
            for a in arrays:
                a[...] = -1
            for a, b in zip(arrays[1:], before[1:]):
                a[...] = b
            assert all((a == -1).all() for a in arrays[:1]) and all(np.array_equal(a, b) for a, b in
                                                                     zip(arrays[1:], before[1:]))
