"""Cross-checks with the C++ module, through tnmap: the files it writes load to
the same values, Python's saves are its bytes and load back in it, and every
crafted file is loaded and saved again the same way by both."""

from __future__ import annotations

import io
import math
import subprocess
import struct

import numpy as np
import pytest

import tnmap
from conftest import FIXTURES, V2, V3, hexbytes


def saved(values) -> bytes:
    out = io.BytesIO()
    tnmap.save(out, values)
    return out.getvalue()


def json_number(x: float):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "Infinity" if x > 0 else "-Infinity"
    return x


def to_json(value: np.ndarray):
    """tnmap's JSON form of a value (elements column by column)."""
    rows, cols = value.shape
    flat = value.ravel(order="F")
    if value.dtype == object:
        return {"type": "string", "rows": rows, "cols": cols,
                "elements": [None if e in (None, "") else e for e in flat]}
    if value.dtype.kind == "c":
        return {"type": "complex", "rows": rows, "cols": cols,
                "elements": [[json_number(e.real), json_number(e.imag)] for e in flat]}
    return {"type": "real", "rows": rows, "cols": cols, "elements": [json_number(e) for e in flat]}


VALUES = [
    np.array([[1.5, -0.0, math.nan], [math.inf, -math.inf, 1e-310]]),
    np.array([[0.1 + 2j, complex(-0.0, math.nan)]]),
    np.array([["x", None, "", "Gr\u00fc\u00dfe \u20ac", "\U0001F600"]], dtype=object),
    np.empty((0, 0)), np.empty((0, 3)), np.empty((2, 0), dtype=object), np.full((1, 1), 42.0),
    np.arange(20000.0).reshape(100, 200),
]
KEYS = ["a", "", "Schl\u00fcssel \u20ac", "\U0001F600", "k" * 300]


def test_files_the_module_writes_load_to_the_same_values(tool):
    container = tool.import_json([to_json(v) for v in VALUES])
    assert saved(VALUES) == container
    for loaded, value in zip(tnmap.load(io.BytesIO(container)), VALUES):
        if value.dtype == object:
            # no text and the empty text are one in the file: both load as ""
            assert loaded.tolist() == [["" if e is None else e for e in row] for row in value.tolist()]
        else:
            assert loaded.dtype == value.dtype and loaded.tobytes(order="F") == value.tobytes(order="F")
    entries = dict(zip(KEYS, VALUES))
    map_file = tool.import_json({k: to_json(v) for k, v in entries.items()})
    assert saved(entries) == map_file
    assert list(tnmap.load(io.BytesIO(map_file))) == KEYS


def test_pythons_saves_load_back_in_the_module(tool, tmp_path):
    path = tmp_path / "py.tnv"
    tnmap.save(path, VALUES)
    assert tool.export(path) == [to_json(v) for v in VALUES]
    entries = dict(zip(KEYS, VALUES))
    tnmap.save(path, entries)
    assert tool.export(path) == {k: to_json(v) for k, v in entries.items()}


def test_values_made_by_a_script_load_in_python(tool, tmp_path):
    tool.script('c = Container(1, "two", [1 2; 3 4], 3-4i, ["a" "b"; "c" "d"], [])\n'
                'c.Insert(8, NaN);\nc.Save("c.tnv");\n'
                'm = Map();\nm.Set("k", [1i 2]);\nm.Set("s", "t");\nm.Set("k", -Inf);\nm.Save("m.tnv");\n')
    values = tnmap.load(tmp_path / "c.tnv", squeeze=True)
    assert values[:2] == [1.0, "two"] and values[3] == 3 - 4j and math.isnan(values[6])
    assert values[2].tolist() == [[1, 2], [3, 4]] and values[4].tolist() == [["a", "b"], ["c", "d"]]
    assert values[5].shape == (0, 0) and len(values) == 7  # the empty slot 7 is left out
    assert tnmap.load(tmp_path / "m.tnv", squeeze=True) == {"k": -math.inf, "s": "t"}
    assert saved(tnmap.load(tmp_path / "c.tnv")) == (tmp_path / "c.tnv").read_bytes()


def real(*bits: int) -> str:
    """A real 1 x n record of doubles given by their bits."""
    body = struct.pack("<II", 1, len(bits)) + b"".join(struct.pack("<Q", b) for b in bits)
    return bytes((4, len(body))).hex() + body.hex()


def strings(*elements: str) -> str:
    """A string 1 x n record of elements given as hex bytes."""
    body = struct.pack("<II", 1, len(elements))
    for element in elements:
        data = bytes.fromhex(element)
        body += struct.pack("<I", len(data)) + data
    return bytes((5, len(body))).hex() + body.hex()


def name(hex_text: str) -> str:
    data = bytes.fromhex(hex_text)
    return bytes((0x72, len(data) + 1, len(data))).hex() + data.hex()


END = "1A 00"
ONE = real(0x3FF0000000000000)
CRAFTED = {
    "NaN payloads and -0": (V3, real(0x7FF0000000000001, 0xFFF8000000000ABC, 0x7FF4000000000000, 1 << 63), END),
    "odd and even string bytes": (V3, strings("61", "61 00 62", "00 D8", "00 DC 3D D8", "00 00", "", "41 00"), END),
    "version-2 strings": (V2, strings("61 62 00 63", "00 61", "80 81 8D 8F 90 9D FF", ""), END),
    "version-1 strings": ("31 23 02 00 01 00 05 00 14 00 01 00 00 00 02 00 00 00 03 00 00 00 47 FC 9D "
                          "01 00 00 00 C4 1A 00 00 00",),
    "version-2 names": (V2, name("80 81 41"), ONE, name("61 00 62"), ONE, END),
    "names that are not UTF-8": (V3, name("61"), ONE, name("FF"), ONE, name("ED A0 80"), real(2), name("C0 80"),
                                 real(3), name("F4 90 80 80"), real(4), name("62"), ONE, END),
    "UTF-8 names": (V3, name("C3 A4"), ONE, name("F0 9F 98 80"), ONE, name("61 00 62"), real(5), END),
    "no-length name prefixes": (V3, name("61"), ONE, "72 03 FF FE FF", real(2), "72 07 FF FF FF FF FF FF FF", real(3),
                                END),
    "tag 161": (V3, name("61"), "A1" + strings("61 00")[2:], name("62"), ONE, END),
    "tag 161 in a Container": (V3, ONE, "A1" + strings("61 00")[2:], END),
    "keys again": (V3, name("61"), ONE, name("62"), real(2), name("61"), real(3), ONE, END),
    "a value before any name": (V3, ONE, name("61"), real(2), END),
    "unknown records and heads": (V3, "FF 2C 01 02 AA BB", "FF 31 23 02 03 00", "FF 04 00 FF 10 00" + ONE[4:],
                                  "04 FF FF FF 10 00 00 00" + ONE[4:], END, "99"),
    "a Container file": (V3, ONE, real(2), END),
    "a damaged real": (V3, ONE, "04 10 01 00 00 00 01 00 00 00 00", ),
    "a damaged string": (V3, ONE, "05 0C 01 00 00 00 01 00 00 00 04 00 00 00 61", ),
    "a damaged name": (V3, name("61"), ONE, "72 05 04 61"),
    "a refused shape": (V3, "04 08 FF FF FF FF 01 00 00 00", END),
    "a skip past the end": (V3, ONE, "07 09 00", END),
    "no end record": (V3, ONE),
    "a prefix that puts the reader out of step": (V3, "72 04 FF FE FF 61 1A 00"),
    "no value file": ("FF 31 23 02 01 00", END),
}


@pytest.mark.parametrize("kind", [None, "container", "map"])
@pytest.mark.parametrize("case", sorted(CRAFTED))
def test_crafted_files_load_and_save_as_in_the_module(tool, case, kind):
    data = hexbytes(*CRAFTED[case])
    converted = tool.convert(data, kind)
    values, error = tnmap.load(io.BytesIO(data), kind=kind, partial=True)
    if converted is None:
        assert error is not None, "the module refuses the file, Python loads it"
    else:
        assert error is None, f"the module loads the file, Python: {error}"
        assert saved(values) == converted


def gsf_createole(tmp_path, name: str, streams: dict):
    """A compound file written by libgsf's own writer, one stream per entry."""
    folder = tmp_path / f"{name}.streams"
    folder.mkdir()
    for stream, data in streams.items():
        (folder / stream).write_bytes(data)
    out = tmp_path / name
    subprocess.run(["gsf", "createole", str(out), *streams], cwd=folder, check=True, capture_output=True)
    return out


def test_compound_files(tool, tmp_path):
    plain = (FIXTURES / "container_values.tnv").read_bytes()
    path = gsf_createole(tmp_path, "both.cfb", {"Other": b"x" * 5000, "Container 1": plain})
    assert saved(tnmap.load(path)) == plain == tool.convert(path.read_bytes())
    with open(path, "rb") as file:
        assert saved(tnmap.load(file)) == plain
    assert saved(tnmap.load(FIXTURES / "container_values.cfb")) == plain
    with pytest.raises(ValueError):
        tnmap.load(path, kind="map")  # a compound file is read into a Container only
    without = gsf_createole(tmp_path, "without.cfb", {"Container 2": plain})
    assert tool.convert(without.read_bytes()) is None
    with pytest.raises(tnmap.FormatError, match='no stream "Container 1"'):
        tnmap.load(without)
    cut = gsf_createole(tmp_path, "cut.cfb", {"Container 1": plain[:-1]})
    assert tool.convert(cut.read_bytes()) is None
    with pytest.raises(tnmap.FormatError, match=f"offset {len(plain) - 2}: the file ends inside a record head"):
        tnmap.load(cut)


def test_the_package_and_tnmap_carry_the_project_version(tool):
    """One version, set in the build (project(VERSION)), for the package and tnmap alike."""
    printed = tool.run("--version").stdout.decode().split()
    assert printed == ["tnmap", tnmap.__version__]
