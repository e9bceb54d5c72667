"""tnmap.open, info and load(keys=): values read when asked, from an index
of the records; and the package's namespace."""

from __future__ import annotations

import contextlib
import importlib.resources
import io
import warnings
from typing import Any

import numpy as np
import pytest

import tnmap
from tnmap import _lazy, _read
from conftest import FIXTURES, V2, V3, hexbytes


@pytest.fixture
def files(tmp_path):
    container = tmp_path / "c.tnv"
    values = [np.full((1, 1), float(i)) for i in range(50)] + [np.arange(6.0).reshape(2, 3), "text"]
    tnmap.save(container, values)
    entries = tmp_path / "m.tnv"
    tnmap.save(entries, {"z": 1.0, "a": np.array([["x", ""]], dtype=object), "m": 2j})
    return container, entries


def test_a_container_file_is_a_sequence(files):
    with tnmap.open(files[0]) as opened:
        assert isinstance(opened, tnmap.ContainerFile) and len(opened) == 52
        assert opened[3].tolist() == [[3.0]] and opened[-2].tolist() == [[0, 1, 2], [3, 4, 5]]
        assert opened[-1][0, 0] == "text" and not opened[-2].flags.writeable  # views on the memory map
        assert [v[0, 0] for v in opened[10:13]] == [10.0, 11.0, 12.0] and len(opened[::10]) == 6
        assert sum(1 for _ in opened) == 52 and opened.offset(0) == 6
        with pytest.raises(IndexError):
            opened[52]
    assert opened.closed and len(opened) == 52 and opened.offset(0) == 6  # what the index holds stays known
    for read in (lambda: opened[0], lambda: opened[1:3], lambda: next(iter(opened))):
        with pytest.raises(ValueError, match="the file is closed"):
            read()
    with tnmap.open(files[0], mmap=False, squeeze=True) as opened:
        assert opened[0] == 0.0 and opened[-2].flags.writeable


def test_a_map_file_is_a_mapping_in_file_order(files):
    with tnmap.open(files[1]) as opened:
        assert isinstance(opened, tnmap.MapFile) and len(opened) == 3
        assert list(opened) == list(opened.keys()) == ["z", "a", "m"]
        assert "a" in opened and "b" not in opened and opened["a"].tolist() == [["x", ""]]
        assert [k for k, _ in opened.items()] == ["z", "a", "m"] and opened.get("b") is None
        with pytest.raises(KeyError):
            opened["b"]
    assert list(opened) == ["z", "a", "m"]
    with pytest.raises(ValueError, match="the file is closed"):
        opened["a"]
    assert tnmap.open(FIXTURES / "container_values.cfb")[1].tolist() == [["", "Gr\u00fc\u00dfe \u20ac", "\U0001F600"]]


def test_load_keys_reads_only_those_entries(files):
    assert tnmap.load(files[1], keys=["m", "z"], squeeze=True) == {"z": 1.0, "m": 2j}  # in file order
    assert tnmap.load(files[1], keys="a")["a"].shape == (1, 2)
    with pytest.raises(KeyError, match="'b'"):
        tnmap.load(files[1], keys=["a", "b"])
    with pytest.raises(ValueError, match="Container"):
        tnmap.load(files[0], keys=["a"])
    with pytest.raises(ValueError):
        tnmap.load(files[1], keys=["a"], kind="container")


def test_info_tells_each_value_without_its_elements(files, tmp_path):
    assert tnmap.info(files[1]) == [("z", "real", (1, 1), 8, 10), ("a", "string", (1, 2), 2, 32),
                                    ("m", "complex", (1, 1), 16, 56)]
    entries = tnmap.info(files[0])
    assert entries[-2] == tnmap.ValueInfo(50, "real", (2, 3), 48, 906) and entries[-1].nbytes == 8
    version2 = tmp_path / "v2.tnv"
    version2.write_bytes(hexbytes(V2, "05 12 01 00 00 00 01 00 00 00 06 00 00 00 4B F6 6C 6E 21 3F", "1A 00"))
    assert tnmap.info(version2)[0].nbytes == 6  # the bytes the file holds
    with pytest.raises(tnmap.FormatError):
        tnmap.info(io.BytesIO(files[0].read_bytes()[:-1]))


def test_damage_is_found_when_opening_and_names_the_file(files):
    cut = files[0].with_name("cut.tnv")
    cut.write_bytes(files[0].read_bytes()[:20])
    for read in (tnmap.open, tnmap.info, tnmap.load, lambda path: tnmap.load(path, keys=["z"])):
        with pytest.raises(tnmap.FormatError) as caught:
            read(cut)
        assert str(caught.value) == f"{cut}: offset 6: the file ends inside a real matrix record"
        assert caught.value.path == str(cut) and caught.value.offset == 6
    assert tnmap.load(cut, partial=True)[1].path == str(cut)
    with open(cut, "rb") as file:  # a file object: no path to name
        assert tnmap.load(file, partial=True)[1].path is None


def test_the_namespace_is_the_api():
    assert sorted(dir(tnmap)) == sorted(tnmap.__all__)
    assert {"load", "save", "open", "info", "FormatError", "ReadWarning"} <= set(tnmap.__all__)
    assert all(hasattr(tnmap, name) for name in tnmap.__all__)
    assert issubclass(tnmap.ReadWarning, UserWarning) and issubclass(tnmap.FormatError, ValueError)
    assert importlib.resources.files("tnmap").joinpath("py.typed").is_file()


def test_the_examples_of_the_docstrings_run_as_written(tmp_path, monkeypatch):
    import doctest
    monkeypatch.chdir(tmp_path)
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for documented in (tnmap, tnmap.ContainerFile.offset, tnmap.MapFile.offset):
        for test in finder.find(documented, globs={"tnmap": tnmap}):
            runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.attempted >= 6 and result.failed == 0


def _real(value: str) -> str:
    return "04 10 01 00 00 00 01 00 00 00 " + np.array([float(value)], "<f8").tobytes().hex(" ")


def _name(text: bytes) -> str:
    prefix = f"{len(text):02X}" if len(text) < 255 else "FF " + len(text).to_bytes(2, "little").hex(" ")
    body = bytes.fromhex(prefix) + text
    return (f"72 {len(body):02X} " if len(body) < 255 else "72 FF " + len(body).to_bytes(2, "little").hex(" ") +
            " ") + body.hex(" ")


# Streams that the C scan of the record heads indexes (plain) and streams with
# an event or an error, which it leaves to the Python reader: each is opened
# both ways, with the same answers.
_INDEXED = [
    ("a Map", None, [_name(b"b"), _real("1"), V3, _name("\u00e9".encode()), _real("2"), _name(b"k" * 300),
                     "06 18 01 00 00 00 01 00 00 00" + " 00" * 16], True),
    ("a value before the first name", None, [_real("1"), _name(b"a"), _real("2")], True),
    ("a Map asked for of one value", "map", [_real("1")], True),
    ("a head whose length is not its shape's", None, [_name(b"a"), "04 20 01 00 00 00 01 00 00 00" + " 00" * 8],
     True),
    ("a Container", None, [_real("1"), V3, "05 0D 01 00 00 00 01 00 00 00 01 00 00 00 41", _real("2")], True),
    ("runs of one head", None, [_real(str(i)) for i in range(40)] + [_real("1")] * 3 + ["04 08 00 00 00 00 00 00 00 00"] * 20
     + ["04 18 01 00 00 00 02 00 00 00" + " 00" * 16] * 17 + ["04 18 02 00 00 00 01 00 00 00" + " 00" * 16] * 17
     + ["06 18 01 00 00 00 01 00 00 00" + " 00" * 16] * 30 + [_real("2")], True),
    ("a record whose length is not its shape's after a run", None,
     [_real("1")] * 20 + ["04 10 02 00 00 00 01 00 00 00" + " 00" * 16] + [_real("2")] * 20, True),
    ("a shape of the stride's length after a run", None,
     [_real("1")] * 20 + ["04 10 01 00 00 00 01 00 01 00" + " 00" * (8 * 0x10001)] + [_real("2")] * 20, True),
    ("a run before the first name", None, [_real("1")] * 20 + [_name(b"a"), _real("2")], False),
    ("a run asked for as a Map", "map", [_real("1")] * 20, False),
    ("a key twice", None, [_name(b"a"), _real("1"), _name(b"b"), _real("2"), _name(b"a"), _real("3")], False),
    ("two values under one name", None, [_name(b"a"), _real("1"), _real("2")], False),
    ("a name with a zero byte", None, [_name(b"a\0b"), _real("1")], False),
    ("a name not UTF-8", None, [_name(b"\xed\xa0\x80"), _real("1"), _name(b"b"), _real("2")], False),
    ("an alternative string in a Map", None, [_name(b"a"), _real("1"), "A1 0C 01 00 00 00 01 00 00 00 00 00 00 00"],
     False),
    ("an unknown record", None, [_name(b"a"), "07 02 AA BB", _real("1")], False),
    ("a Container asked for of a Map", "container", [_name(b"a"), _real("1"), _real("2")], False),
    ("a Map asked for of a Container", "map", [_real("1"), _real("2")], False),
    ("bytes after the end", None, [_name(b"a"), _real("1"), "1A 00 00"], False),
    ("a cut record", None, [_name(b"a"), _real("1")[:-3]], False),
]


def _opened(path, kind):
    """What open, load(keys=) and info tell of a file: values, warnings, errors."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            with tnmap.open(path, kind=kind) as opened:
                if isinstance(opened, tnmap.MapFile):
                    told: Any = [(key, opened[key].tolist(), opened.offset(key)) for key in opened]
                    told += [("b" in opened, "\ud800" in opened, opened.get("missing"))]
                    if len(opened) and kind is None:
                        key = next(iter(opened))
                        told += [sorted(tnmap.load(path, keys=[key], kind=kind))]
                else:
                    told = [(value.tolist(), opened.offset(i)) for i, value in enumerate(opened)]
                told += [tuple(tnmap.info(path, kind=kind))]
        except tnmap.FormatError as error:
            told = str(error)
    return told, [str(warning.message) for warning in caught]


@pytest.mark.parametrize("case,kind,records,indexed", _INDEXED, ids=[case[0] for case in _INDEXED])
def test_the_c_index_of_the_records_answers_as_the_python_reader(case, kind, records, indexed, tmp_path,
                                                                  monkeypatch):
    if _read._fast_records is None:
        pytest.skip("the package's C part is not built")
    path = tmp_path / "f.tnv"
    ends = records[-1].endswith("1A 00 00") or case == "a cut record"
    path.write_bytes(hexbytes(V3, *records, *([] if ends else ["1A 00"])))
    with tnmap.open(path, kind=kind) if case != "a cut record" else contextlib.nullcontext() as opened:
        if opened is not None:
            offsets = opened._index.offsets
            assert isinstance(offsets, (_lazy._Entries, _lazy._Positions)) == indexed
            opened.close()
    with_c = _opened(path, kind)
    monkeypatch.setattr(_read, "_fast_records", None)
    assert with_c == _opened(path, kind)


@pytest.mark.parametrize("reader", ["with its C part", "pure Python"])
def test_reads_that_give_the_maps_pages_back_answer_as_the_others(reader, tmp_path, monkeypatch):
    if reader == "pure Python":
        monkeypatch.setattr(_read, "_fast_records", None)
    elif _read._fast_records is None:
        pytest.skip("the package's C part is not built")
    rng = np.random.default_rng(3)
    entries = {f"k{i}": rng.random((i % 7, 40)) if i % 3 else np.array([["x" * i, "\u00e9"]], dtype=object)
               for i in range(300)}
    entries["c"] = np.full((30, 30), 1 + 2j)
    plain, replaced = tmp_path / "plain.tnv", tmp_path / "replaced.tnv"
    tnmap.save(plain, entries)
    data = plain.read_bytes()
    first = data.index(bytes.fromhex("72 03 02 6B 31"))  # the name record of "k1"
    replaced.write_bytes(data[:-2] + data[first:first + 5] + bytes.fromhex(_real("9")) + data[-2:])

    def told(path):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            loaded = tnmap.load(path)
            with tnmap.open(path) as opened:
                values = {key: opened[key] for key in opened}
            listed = tnmap.info(path)
        return ({key: value.tolist() for key, value in loaded.items()}, {k: v.tolist() for k, v in values.items()},
                listed, [str(w.message) for w in caught])

    expected = [told(plain), told(replaced)]
    assert len(expected[1][3]) == 3 and "replaces the one at offset" in expected[1][3][0]  # load, open, info
    given_back = []
    release = _read.Stream.release
    monkeypatch.setattr(_read.Stream, "release", lambda self, a, b: given_back.append(b - a) or release(self, a, b))
    monkeypatch.setattr(_read, "_RELEASE_EVERY", 4096)
    assert [told(plain), told(replaced)] == expected
    assert len(given_back) > 20


def test_a_containers_runs_of_records_answer_as_the_python_reader(tmp_path, monkeypatch):
    """Runs of records of one head, cut by other records and by the stops of
    a scan that gives the map's pages back as it goes (info)."""
    if _read._fast_records is None:
        pytest.skip("the package's C part is not built")
    rng = np.random.default_rng(5)
    values: list = []
    for _ in range(60):
        shape = [(1, 1), (1, 1), (0, 0), (1, 2), (2, 1), (3, 3)][rng.integers(6)]
        values += [rng.random(shape) * (1j if rng.random() < 0.2 else 1) for _ in range(rng.integers(1, 200))]
        if rng.random() < 0.2:
            values.append("text")
    path = tmp_path / "c.tnv"
    tnmap.save(path, values)

    def told():
        with tnmap.open(path) as opened:
            taken = isinstance(opened._index.offsets, _lazy._Positions)
            positions = [opened.offset(i) for i in range(len(opened))] + [opened.offset(-1)]
            picked = [opened[i].tolist() for i in (0, len(opened) // 3, -1)] + [len(opened[5:-5:7])]
            every = [value.tolist() for value in opened]
        return taken, positions, picked, every, tnmap.info(path)

    with_c = told()
    monkeypatch.setattr(_read, "_RELEASE_EVERY", 4096)
    assert told() == with_c and with_c[0]
    monkeypatch.setattr(_read, "_fast_records", None)
    assert told()[1:] == with_c[1:]
