"""The words of every stop and event come from one table (files/format.toml,
made into tnmap/_format_table.py and files/words.h): tnmap's case tables of
damaged files and of events, read through tnmap and through both of the
package's readers (with its C part and without), give the same reasons, and
each reason is one of the table's words. A language that keeps words of its
own fails here."""

from __future__ import annotations

import re
import warnings
from pathlib import Path
from typing import List, Optional

import pytest

import tnmap
from tnmap import _read
from tnmap._format_table import WORDS
from conftest import REPOSITORY

CASES = REPOSITORY / "tests" / "tnmap"
ROW = re.compile(r"(\d) \| (show|export) (?:--as (\w+) )?HEX\(([0-9A-F ]*)\) \| (.*)")
PREFIX = "tnmap: case.tnv: "


def rows(table: str, command: str) -> list:
    """(kind, bytes, [reason lines]) of each row of the table that runs
    command on a file given in hex."""
    out = []
    path = CASES / table
    for line in path.read_text(encoding="utf-8").splitlines() if path.exists() else []:
        found = ROW.fullmatch(line)
        if found and found.group(2) == command:
            lines = [part[len(PREFIX):] for part in found.group(5).split("\\n") if part.startswith(PREFIX)]
            out.append(pytest.param(found.group(3), bytes.fromhex(found.group(4)), lines, id=found.group(4)[:60]))
    return out


def one_of_the_words(text: str) -> bool:
    reason = re.sub(r"^offset \d+: ", "", text)
    for words in WORDS.values():
        pattern = re.escape(words)
        pattern = re.sub(r"\\\{\w+\\\}", ".+", pattern)
        if re.fullmatch(pattern, reason):
            return True
    return False


@pytest.fixture(params=["with its C part", "pure Python"])
def reader(request, monkeypatch):
    if request.param == "pure Python":
        monkeypatch.setattr(_read, "_fast_records", None)
    elif _read._fast_records is None:
        pytest.skip("the package's C part is not built")
    return request.param


def python_stop(path: Path) -> Optional[str]:
    try:
        tnmap.load(path)
    except tnmap.FormatError as error:
        return error.reason if error.offset is None else f"offset {error.offset}: {error.reason}"
    return None


def python_events(path: Path, kind: Optional[str]) -> List[str]:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tnmap.load(path, kind=kind)
    return [f"offset {w.message.offset}: {w.message.reason}" for w in caught if isinstance(w.message, tnmap.ReadWarning)]


# A listing (tnmap show) stops at a name's prefix FF FE FF, where a load
# reads on under the empty key (an event, in the events table).
LISTING_ONLY = (WORDS["name_prefix_invalid"],)


@pytest.mark.parametrize("kind, data, lines", rows("damaged.cases", "show"))
def test_the_stops_of_tnmaps_table(kind, data, lines, reader, tool):
    assert len(lines) == 1 and one_of_the_words(lines[0]), lines
    path = Path(tool.work) / "case.tnv"
    path.write_bytes(data)
    shown = tool.run("show", str(path)).stderr.decode().splitlines()
    assert shown[-1] == f"tnmap: {path}: {lines[0]}"
    if not lines[0].endswith(LISTING_ONLY):
        assert python_stop(path) == lines[0]


@pytest.mark.parametrize("kind, data, lines", rows("events.cases", "export"))
def test_the_events_of_tnmaps_table(kind, data, lines, reader, tool):
    assert all(one_of_the_words(line) for line in lines), lines
    path = Path(tool.work) / "case.tnv"
    path.write_bytes(data)
    exported = tool.run("export", str(path), *(["--as", kind] if kind else [])).stderr.decode().splitlines()
    assert exported == [f"tnmap: {path}: {line}" for line in lines]
    assert python_events(path, kind) == lines
