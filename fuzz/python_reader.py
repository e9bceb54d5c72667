#!/usr/bin/env python3
"""The Python package's side of the python_reader fuzz target, which embeds
Python with the package's C decoding core (tnmap._speedups) compiled in under
the sanitizers and imports this file.

Each input is read as a Container or a Map (by its size: kind_and_way) in
one way: values as copies of the bytes or as views on them, 1 x 1 values as
scalars (squeeze), or the offsets of the value records (index); by the
package's reader with its C core, forming no events. tnmap.open's scan of
the same bytes is held to that read. The target then holds the count to the
module's load.

Every way, held to the pure Python reader: with TN_MAP_FUZZ_EVERY_WAY=1 the
target reads each input as both kinds in every way, each time with the C core
and with the pure reader, which must give the same values bit for bit, the
same events, or the same error (scripts/fuzz.sh runs this over the corpus a
run grew). Run as a program it does the same to the files of the given
folders, with the installed package (its C part built), and exits 1 on any
difference:

    python3 fuzz/python_reader.py build/fuzz/corpus/python_reader fuzz/corpus/python_reader
"""
import os
import sys
import warnings

import numpy as np

# (copies, squeeze, index)
WAYS = [(True, False, False), (False, False, False), (True, True, False), (False, True, False),
        (True, False, True), (False, False, True)]
KINDS = ("container", "map")
COMPOUND_SIGNATURE = b"\xD0\xCF\x11\xE0"  # compound files have targets of their own

_read = _lazy = _fast = FormatError = None


def setup(speedups=None):
    """Imports the package; speedups: its C core where it is not
    tnmap._speedups (the fuzz target's, built in as a top-level module)."""
    global _read, _lazy, _fast, FormatError
    if speedups is not None:
        sys.modules["tnmap._speedups"] = speedups
    import tnmap
    from tnmap import _lazy as lazy, _read as read
    _read, _lazy, FormatError = read, lazy, tnmap.FormatError
    _fast = _read._fast_records
    if _fast is None:
        raise ImportError("the package's C core (tnmap._speedups) did not load")


def unshown_warnings():
    """The events are compared, not shown (tnmap.open warns of them): for
    "always", as "ignore" would keep each message in a registry, which grows
    input by input."""
    warnings.simplefilter("always")
    warnings.showwarning = lambda *arguments, **keywords: None


def kind_and_way(size):
    return KINDS[size % 2], WAYS[size // 2 % len(WAYS)]


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):  # element by element, flat: a 10^7 x 0 matrix holds no element
        if a.dtype != b.dtype or a.shape != b.shape or a.flags.writeable != b.flags.writeable:
            return False
        return same(a.ravel().tolist(), b.ravel().tolist()) if a.dtype == object else a.tobytes() == b.tobytes()
    if isinstance(a, (float, complex)):
        return np.array(a).tobytes() == np.array(b).tobytes()
    return a == b


def _without_frames(error):
    # An error's frames hold the values (views on the input): they go with
    # the read, not when the collector finds them.
    while error is not None:
        error.__traceback__ = None
        error = error.__context__


def _read_values(view, kind, way, records):
    copies, squeeze, index = way
    _read._fast_records = records
    try:
        result = _read.read_values(_read.Stream(view, False, not copies), kind, squeeze=squeeze, index=index)
    finally:
        _read._fast_records = _fast
    _without_frames(result.error)
    return result


def _check_open(view, kind, result):
    """tnmap.open of the bytes (the C scan of the record heads, or where that
    leaves the file, an index read) finds the value records that the index
    read `result` found, or refuses the bytes with its error."""
    try:
        opened = _lazy.open_file(_read.Stream(view, False, True), kind, "cp1252", False, False, 1)
    except FormatError as error:
        _without_frames(error)
        assert str(error) == str(result.error), f"open refuses: {error} / {result.error}"
        return
    assert result.error is None, f"open takes what the read refuses: {result.error}"
    if kind == "container":
        offsets = np.frombuffer(bytes(result.values), dtype="<i8").tolist()
        assert [opened.offset(i) for i in range(len(opened))] == offsets, "open finds other records"
    else:
        assert list(opened) == list(result.values), "open finds other keys"
        assert all(opened.offset(key) == at for key, at in result.values.items()), "open finds other records"
        assert "\ud800" not in opened  # no name read as UTF-8 has a lone surrogate
    opened.close()


def _quiet_read(stream, kind, squeeze, index):
    """The values (or offsets) of the stream as read's, without the events: a
    Reader of the package that forms none (their words cost more than the
    records they skip); None where it refuses the stream."""
    try:
        reader = _read.Reader(stream, _read.read_header(stream.view), kind == "map", squeeze=squeeze, index=index,
                              quiet=True)
        reader.run()
    except FormatError as error:
        _without_frames(error)
        return None
    return reader.values


def _quiet_count(view, kind, way):
    copies, squeeze, index = way
    values = _quiet_read(_read.Stream(view, False, not copies), kind, squeeze, index)
    _check_scan(view, kind, values is None, values if index else None)
    if values is None:
        return -1
    return len(values) // 8 if index and kind == "container" else len(values)


def _check_scan(view, kind, refused, offsets):
    """Where tnmap.open's C scan of the record heads takes the bytes, the read
    took them too, and the scan finds the value records that an index read
    finds (offsets, where the read was one)."""
    found = _lazy._record_index(_read.Stream(view, False, True), kind, False)
    if found is None:
        return
    assert not refused, "open's scan takes what the read refuses"
    if offsets is None:
        offsets = _quiet_read(_read.Stream(view, False, True), kind, False, True)
    if kind == "container":
        expected = np.frombuffer(bytes(offsets), dtype="<i8").tolist()
        assert [found[i] for i in range(len(found))] == expected and [int(at) for at in found] == expected, (
            "open's scan finds other records")
    else:
        assert list(found.items()) == list(offsets.items()), "open's scan finds other keys or records"
        assert all(found[key] == at for key, at in offsets.items()), "open's scan finds other records"
        assert "\ud800" not in found  # no name read as UTF-8 has a lone surrogate


def read(view, kind, way, pure):
    """The number of values that the package reads of the bytes of view (a
    memoryview) as kind ("container" or "map") in way (of WAYS), or -1 where
    it refuses them; with pure, held to the pure reader. AssertionError
    where they differ."""
    result = _read_values(view, kind, way, _fast)
    if pure:
        other = _read_values(view, kind, way, None)
        error, other_error = (None if r.error is None else str(r.error) for r in (result, other))
        assert error == other_error and result.events == other.events and same(result.values, other.values), (
            f"the C core and the pure reader differ ({kind}, copies/squeeze/index {way}): "
            f"{error!r} / {other_error!r}, {len(result.events)} / {len(other.events)} events")
    if way[2]:
        _check_open(view, kind, result)
    if result.error is not None:
        return -1
    return len(result.values) // 8 if way[2] and kind == "container" else len(result.values)


def counts(view, every_way):
    """[(kind, count)]: the input read as kind_and_way says, or (every_way)
    as each kind in every way, each with the pure reader too; -1 for a
    refusal. The count of a kind is the same in every way."""
    if not every_way:
        kind, way = kind_and_way(len(view))
        return [(kind, _quiet_count(view, kind, way))]
    out = []
    for kind in KINDS:
        found = {read(view, kind, way, True) for way in WAYS}
        assert len(found) == 1, f"the ways of reading give other counts as a {kind}: {sorted(found)}"
        out.append((kind, found.pop()))
    return out


def main(folders):
    setup()
    unshown_warnings()
    checked = failed = 0
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            with open(path, "rb") as file:
                data = file.read()
            if data[:len(COMPOUND_SIGNATURE)] == COMPOUND_SIGNATURE:
                continue
            checked += 1
            try:
                counts(memoryview(data), True)
            except AssertionError as error:
                failed += 1
                print(f"{path}: {error}")
    print(f"python_reader: {checked} files read every way, {failed} with a difference")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))
