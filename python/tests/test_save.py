"""Saving: the bytes written, round trips of every kind of value and shape,
what a value may be given as, and what is refused before anything is written."""

from __future__ import annotations

import errno
import io
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import tnmap
from conftest import EXAMPLES, FIXTURES, V3, hexbytes


def saved(values) -> bytes:
    out = io.BytesIO()
    tnmap.save(out, values)
    return out.getvalue()


def same_bits(a, b) -> bool:
    """Equal shape, dtype and bytes (NaN payloads and -0 included)."""
    a = np.asarray(a)
    b = np.asarray(b)
    if a.dtype == object or b.dtype == object:
        return a.shape == b.shape and a.dtype == b.dtype and all(
            type(x) is type(y) and x == y for x, y in zip(a.ravel(), b.ravel()))
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes(order="F") == b.tobytes(order="F")


def test_the_bytes_of_small_files():
    assert saved([]) == hexbytes(V3, "1A 00")
    assert saved({}) == hexbytes(V3, "1A 00")
    assert saved([1.0]) == hexbytes(V3, "04 10 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F 1A 00")
    assert saved({"a": 2.5}) == hexbytes(V3, "72 02 01 61 04 10 01 00 00 00 01 00 00 00 00 00 00 00 00 00 04 40 1A 00")
    assert saved([None, np.array([["ab", None]], dtype=object), None]) == hexbytes(
        V3, "05 14 01 00 00 00 02 00 00 00 04 00 00 00 61 00 62 00 00 00 00 00 1A 00")
    matrix = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    assert saved([matrix])[6:16] == hexbytes("04 38 02 00 00 00 03 00 00 00")
    assert np.frombuffer(saved([matrix])[16:64]).tolist() == [1, 4, 2, 5, 3, 6]


@pytest.mark.parametrize("n, head", [
    (30, "04 F8"),  # 8 + 240
    (31, "04 FF 00 01"),  # 256
    (8190, "04 FF F8 FF"),  # 65528
    (8191, "04 FF FF FF 00 00 01 00"),  # 65536
])
def test_record_heads_take_the_shortest_form(n, head):
    assert saved([np.zeros((1, n))])[6:6 + len(hexbytes(head))] == hexbytes(head)


@pytest.mark.parametrize("n, prefix", [(0, "72 01 00"), (253, "72 FE FD"), (254, "72 FF FF 00 FE"),
                                       (255, "72 FF 02 01 FF FF 00"), (65533, "72 FF FF FF 00 00 01 00 FF FD FF"),
                                       (65534, "72 FF FF FF 05 00 01 00 FF FF FF FE FF 00 00")])
def test_name_records_take_the_prefix_of_their_length(n, prefix):
    data = saved({"k" * n: 1.0})
    assert data[6:6 + len(hexbytes(prefix))] == hexbytes(prefix)
    assert tnmap.load(io.BytesIO(data), squeeze=True) == {"k" * n: 1.0}


NAN_PAYLOAD = np.array([0x7FF0000000000001, 0xFFF8000000000ABC], dtype=np.uint64).view(np.float64)
ROUND_TRIPS = [
    np.array([[1.5, -0.0, math.inf], [-math.inf, math.nan, 5e-324]]),
    NAN_PAYLOAD.reshape(2, 1),
    np.array([[complex(NAN_PAYLOAD[0], -0.0), 1j]]),
    np.empty((0, 0)), np.empty((0, 4)), np.empty((3, 0)), np.empty((0, 2), dtype=np.complex128),
    np.full((1, 1), 7.0), np.full((1, 1), 2 - 3j),
    np.array([["x", None, "", "\U0001F600"], ["\ud800", b"odd", "a\x00b", "\u00e4"]], dtype=object),
    np.empty((0, 3), dtype=object), np.empty((2, 0), dtype=object),
    np.arange(3_000_000, dtype=np.float64).reshape(1000, 3000, order="F"),
    np.arange(200_000).astype(np.complex128).reshape(400, 500) * (1 + 1j),
]


def expected_after_load(value):
    """What loading gives back: None (no text) is written as "", and comes back so."""
    if value.dtype != object:
        return value
    out = value.copy()
    out[out == None] = ""  # noqa: E711 (elementwise)
    return out


@pytest.mark.parametrize("value", ROUND_TRIPS, ids=lambda v: f"{v.dtype}-{v.shape}")
def test_round_trips_of_every_kind_and_shape(value, tmp_path):
    path = tmp_path / "v.tnv"
    tnmap.save(path, [value])
    tnmap.save(tmp_path / "m.tnv", {"k": value})
    for loaded in (tnmap.load(path)[0], tnmap.load(path, mmap=True)[0], tnmap.load(tmp_path / "m.tnv")["k"]):
        assert same_bits(loaded, expected_after_load(value))
    assert saved(tnmap.load(path)) == path.read_bytes()


def test_what_a_value_may_be_given_as():
    real = lambda *rows: np.array(rows, dtype=np.float64)
    cases = [
        (3, real([3.0])), (True, real([1.0])), (np.float32(0.5), real([0.5])), (np.int64(-2), real([-2.0])),
        (1 + 2j, np.array([[1 + 2j]])), (np.complex64(1j), np.array([[1j]])),
        ("t", np.array([["t"]], dtype=object)), (b"\x01", np.array([[b"\x01"]], dtype=object)),
        (np.array(4.0), real([4.0])),  # 0-d: 1x1
        (np.array([1, 2, 3], dtype=np.int8), real([1.0, 2.0, 3.0])),  # 1-D: a row
        (np.array([[True, False]]), real([1.0, 0.0])),
        (np.array([1, 2], dtype=np.uint64), real([1.0, 2.0])),
        (np.array([[1.5], [2.5]], dtype=np.float16), real([1.5], [2.5])),
        (np.array(["ab", "c"]), np.array([["ab", "c"]], dtype=object)),
        (["ab", None, "c"], np.array([["ab", None, "c"]], dtype=object)),
        ([["a", "b"], ["c", "d"]], np.array([["a", "b"], ["c", "d"]], dtype=object)),
        ([[1, 2], [3, 4]], real([1.0, 2.0], [3.0, 4.0])),
        ([1, 2j], np.array([[1, 2j]])),
        (np.array([1, 2.5], dtype=object), real([1.0, 2.5])),
        (np.arange(6.0).reshape(2, 3)[:, ::2], real([0.0, 2.0], [3.0, 5.0])),  # not contiguous
        (np.arange(6.0).reshape(2, 3).astype(">f8"), np.arange(6.0).reshape(2, 3)),  # big-endian
    ]
    for given, expected in cases:
        assert saved([given]) == saved([expected]), given
        assert same_bits(tnmap.load(io.BytesIO(saved([given])))[0], expected_after_load(expected)), given


@pytest.mark.parametrize("values, error, says", [
    ([np.zeros((1, 2, 3))], ValueError, "the value at index 0: a value has at most 2 dimensions"),
    ({"good": 1.0, "bad": np.zeros((2, 2, 2))}, ValueError, "the value of key 'bad': a value has at most 2"),
    ([np.array(["a", 1], dtype=object)], TypeError, "the value at index 0: an object array that mixes"),
    ([np.array([None, 1], dtype=object)], TypeError, "mixes strings with numbers"),
    ([["a", 1]], TypeError, "mixes strings with numbers"),
    ([1.0, [[1, 2], [3]]], TypeError, "the value at index 1: a ragged list (rows of different lengths)"),
    ([[np.zeros(2), np.zeros(3)]], TypeError, "a ragged list"),
    ([{1, 2}], TypeError, "not set"),
    ([np.array(["2020-01-01"], dtype="datetime64[D]")], TypeError, "dtype datetime64"),
    ([np.array([b"a"], dtype="S1")], TypeError, "dtype |S1"),
    ({"k": None}, TypeError, "the value of key 'k' is None"),
    ({1: 2.0}, TypeError, "a Map key is a str"),
    ({"\ud800": 1.0}, ValueError, "has no UTF-8 form"),  # a key with no UTF-8 form
    ({"a\x00b": 1.0}, ValueError, "zero character"),
    ([np.broadcast_to(np.float64(0), (1, 1 << 29))], ValueError, "index 0: a 1 x 536870912 matrix needs a record"),
    ([np.full((64, 64), b"x" * (1 << 20), dtype=object)], ValueError, "a record holds less than 4 GiB"),
    ([np.broadcast_to(np.float64(0), (1 << 16, 1 << 16))], ValueError, "must fit a signed 32-bit integer"),
    ("text", TypeError, "save takes a list or tuple"),
])
def test_refusals_write_nothing(values, error, says, tmp_path):
    path = tmp_path / "old.tnv"
    tnmap.save(path, [1.0])
    before = path.read_bytes()
    with pytest.raises(error):
        tnmap.save(path, [2.0, *values] if isinstance(values, list) else values)
    out = io.BytesIO()
    with pytest.raises(error) as caught:
        tnmap.save(out, values)
    assert says in str(caught.value)
    assert path.read_bytes() == before and out.getvalue() == b""
    assert sorted(os.listdir(tmp_path)) == ["old.tnv"]


def test_a_file_object_must_take_bytes(tmp_path):
    path = tmp_path / "f.tnv"
    with open(path, "w") as text, pytest.raises(TypeError, match="not a text file"):
        tnmap.save(text, [1.0])
    assert path.read_bytes() == b""
    tnmap.save(path, [1.0])
    with open(path) as text, pytest.raises(TypeError, match="not a text file"):
        tnmap.load(text)


def failing(number: int, writes: bool = False):
    """A system call of a save's step that fails, naming what it was given
    (a write names nothing), after writing some bytes where it writes."""
    def call(*args, **kwargs):
        if writes:
            os.write(args[0], b"\xff\x31")
        raise OSError(number, os.strerror(number), *[a for a in args[:2] if isinstance(a, str)])
    return call


@pytest.mark.parametrize("step, unnamed, number, doing", [
    ("write_new", True, errno.ENOSPC, "writing the new file"),
    ("write_new", False, errno.ENOSPC, "writing the new file"),
    ("link", True, errno.EMLINK, "naming the new file"),  # /proc/self/fd/N linked in beside the target
    ("replace", True, errno.EBUSY, "putting the new file in place"),
    ("replace", False, errno.EBUSY, "putting the new file in place"),
])
def test_a_failed_step_leaves_the_old_file_and_names_the_users_path(step, unnamed, number, doing, tmp_path,
                                                                    monkeypatch):
    import tnmap._replace as replacing
    import tnmap._write as writing
    if unnamed and not replacing._O_TMPFILE:
        pytest.skip("no unnamed files here")
    target = tmp_path / "real.tnv"
    tnmap.save(target, [1.0])
    before = target.read_bytes()
    path = tmp_path / "link.tnv"  # the path given: not the target's, nor a temporary file's
    path.symlink_to(target.name)
    if not unnamed:
        monkeypatch.setattr(replacing, "_O_TMPFILE", 0)
    monkeypatch.setattr(writing if step == "write_new" else os, step, failing(number, writes=step == "write_new"))
    with pytest.raises(OSError) as caught:
        tnmap.save(path, [np.zeros((100, 100))])
    monkeypatch.undo()
    assert (caught.value.errno, caught.value.filename, caught.value.filename2) == (number, str(path), None)
    assert str(caught.value) == f"[Errno {number}] {os.strerror(number)} ({doing}): '{path}'"
    assert target.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["link.tnv", "real.tnv"]


FILE_SIZE_LIMIT = r"""
import resource, signal, sys
import numpy as np
import tnmap
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
for values in ([np.zeros((400, 400))], [0.5] * 100_000):  # a large run; many records
    try:
        tnmap.save(sys.argv[1], values)
    except OSError as error:
        print(error.errno, error.filename, error)
"""


# A save over a file of more than 16 MiB, which is released after the
# rename in a thread of its own, and the process killed before that thread
# has run.
KILLED_AFTER_A_LARGE_SAVE = r"""
import os, signal, sys, threading
import numpy as np
import tnmap
tnmap.save(sys.argv[1], [np.zeros((1, 3 << 20))])
threading.Thread.start = lambda thread: None
tnmap.save(sys.argv[1], [np.ones((1, 3 << 20))])
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.skipif(os.name != "posix", reason="POSIX signals")
def test_a_save_killed_leaves_no_file_behind(tmp_path):
    path = tmp_path / "f.tnv"
    result = subprocess.run([sys.executable, "-c", KILLED_AFTER_A_LARGE_SAVE, str(path)], capture_output=True)
    assert result.returncode == -9, result.stderr
    assert os.listdir(tmp_path) == ["f.tnv"] and tnmap.load(path)[0].min() == 1.0


@pytest.mark.skipif(os.name != "posix", reason="POSIX file size limits")
def test_a_write_the_system_refuses_names_the_users_path(tmp_path):
    path = tmp_path / "f.tnv"
    with pytest.raises(FileNotFoundError) as caught:
        tnmap.save(tmp_path / "no folder" / "f.tnv", [1.0])
    assert caught.value.filename == str(tmp_path / "no folder" / "f.tnv")
    result = subprocess.run([sys.executable, "-c", FILE_SIZE_LIMIT, str(path)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    line = f"{errno.EFBIG} {path} [Errno {errno.EFBIG}] {os.strerror(errno.EFBIG)} (writing the new file): '{path}'"
    assert result.stdout.splitlines() == [line, line]
    assert os.listdir(tmp_path) == []


def test_mmap_gives_read_only_views_and_paths_of_every_form(tmp_path):
    path = tmp_path / "big.tnv"
    tnmap.save(str(path), [np.ones((500, 400)), np.array([["s"]], dtype=object)])
    mapped = tnmap.load(path, mmap=True)
    assert not mapped[0].flags.writeable and mapped[0].sum() == 200_000
    assert mapped[1][0, 0] == "s"
    assert tnmap.load(os.fsencode(path))[0].flags.writeable
    with open(path, "rb") as file:
        assert same_bits(tnmap.load(file)[0], mapped[0])


@pytest.mark.parametrize("fixture", ["container_values.tnv", "map_values.tnv"])
def test_the_committed_files_are_saved_again_byte_for_byte(fixture):
    data = (FIXTURES / fixture).read_bytes()
    assert saved(tnmap.load(FIXTURES / fixture)) == data
    compound = tnmap.load(FIXTURES / "container_values.cfb")
    assert saved(compound) == (FIXTURES / "container_values.tnv").read_bytes()


def test_older_versions_are_saved_as_version_3():
    assert tnmap.load(EXAMPLES / "container-v1.tnv", squeeze=True)[1] == "Gr\u00fc\u00dfe"
    values = tnmap.load(EXAMPLES / "map-v2.tnv", squeeze=True)
    assert values == {"Gr\u00f6\u00dfe": 1.75, "Stadt": "K\u00f6ln"}
    assert tnmap.load(io.BytesIO(saved(values)), squeeze=True) == values


@pytest.mark.parametrize("value, match", [
    (np.array([2**53 + 1]), "9007199254740993"),
    (2**63 - 1, "9223372036854775807"),
    (np.uint64(2**64 - 1), "18446744073709551615"),
    (np.array([[1, 2**62 + 1]], dtype=np.int64), "4611686018427387905"),
    ([1, 2**60 + 1], "1152921504606846977"),
    (10**400, "no exact float64"),
    (np.array([1.0, np.longdouble(1) + np.longdouble(2) ** -60]), "would be rounded"),
    (np.array([(np.longdouble(1) + np.longdouble(2) ** -60) * np.clongdouble(1j)]), "would be rounded"),
    (np.longdouble(1) + np.longdouble(2) ** -60, "would be rounded"),
])
def test_values_float64_cannot_hold_are_refused(value, match, tmp_path):
    if isinstance(value, np.ndarray) and value.dtype.kind in "fc" and np.finfo(value.dtype).nmant <= 52:
        pytest.skip("long double is double here")
    with pytest.raises(ValueError, match=match):
        tnmap.save(tmp_path / "x.tnv", [1.0, value])
    assert os.listdir(tmp_path) == []


def test_exact_integers_bools_and_long_doubles_save_as_reals():
    exact = [2**53, -2**53, np.array([2**62, -2**63], dtype=np.int64), np.array([2**63], dtype=np.uint64),
             np.array([True, False]), np.longdouble(0.5), 10**20, np.int64(-7)]
    for value in exact:
        assert saved([value]) == saved([np.asarray(value, dtype=np.float64)]), value
    with pytest.raises(TypeError, match="masked array"):
        saved([np.ma.masked_array([1.0, 2.0], mask=[0, 1])])


def test_c_order_and_strided_matrices_give_the_column_major_bytes():
    """Large matrices are written by columns (a C-order one through tiles of
    8 x 8): odd shapes, complex, views, long columns."""
    rng = np.random.default_rng(3)
    for shape, dtype in [((1001, 301), np.float64), ((9, 20000), np.complex128), ((300000, 3), np.float64),
                         ((3, 70001), np.float64), ((17, 9), np.complex128)]:
        c_order = np.ascontiguousarray(rng.random(shape).astype(dtype))
        expected = saved([np.asfortranarray(c_order)])
        assert saved([c_order]) == expected, shape
        assert saved([c_order.T.T]) == expected
    base = rng.random((600, 900))
    assert saved([base[::3, 1::2]]) == saved([np.asfortranarray(base[::3, 1::2])])


def joined(pieces) -> bytes:
    return b"".join(bytes(p) if not isinstance(p, np.ndarray) else p.tobytes(order="F") for p in pieces)


def test_the_c_and_python_encoders_give_the_same_bytes(tmp_path):
    import tnmap._write as writing
    if writing._speedups is None:
        pytest.skip("pure Python here")
    values = [1.5, 3, True, 2 - 1j, "t\u00e4xt \U0001F600", b"odd", "", None, np.array(["ab", "c\u20ac"]),
              np.array([[1, 2], [3, 4]], dtype=np.int16), np.arange(20000.0).reshape(100, 200),
              np.full((1, 1), 7.0), np.array([["x", None]], dtype=object), np.zeros((0, 3)), [[1, 2.5]]]
    for container in (values, {f"k{i}": v for i, v in enumerate(values) if v is not None}, {"\u00e4" * 300: 1.0}):
        assert joined(writing._speedups.encode(container, writing.normalize)) == joined(
            writing.python_pieces(container))
    # A path's save writes the records as they are made, through a buffer of
    # 1 MiB: records on both sides of its fills, records larger than it, and
    # large runs (a C-order one through tiles) between small records.
    large = [0.5] * 70_000 + [np.arange(20000.0).reshape(100, 200), "x" * 600_000, np.full((1, 1), 2.0)] * 3 + [
        np.array([["ab"] * 300_000], dtype=object), 1j]
    for container in (large, {**{f"k{i}": 0.5 for i in range(70_000)}, "s": "y" * 600_000}):
        tnmap.save(tmp_path / "large.tnv", container)
        assert (tmp_path / "large.tnv").read_bytes() == joined(writing.python_pieces(container))


def test_a_path_save_writes_c_order_matrices_by_columns(tmp_path):
    """A path's save writes a large C-order matrix from C, through tiles of
    8 x 8 into fills of the staging buffer: rows and columns across the
    tiles' and the fills' edges, a single row or column, complex, a strided
    view, each with the bytes of the pure-Python writer."""
    import tnmap._write as writing
    rng = np.random.default_rng(4)
    values = [rng.random((1001, 301)), rng.random((9, 20000)) + 1j * rng.random((9, 20000)),
              rng.random((1000, 1000)) * (1 - 2j), rng.random((300000, 3)), rng.random((3, 70001)),
              rng.random((1, 70001)), rng.random((70001, 1)), rng.random((17, 9)) * 1j,
              rng.random((1800, 900))[::3, 1::2]]
    assert not any(value.flags.f_contiguous for value in values[:5])
    for value in values:
        tnmap.save(tmp_path / "m.tnv", [value])
        assert (tmp_path / "m.tnv").read_bytes() == joined(writing.python_pieces([value])), value.shape


def owner_of(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid, st.st_mode & 0o7777


@pytest.mark.skipif(os.name != "posix", reason="POSIX links, modes and owners")
def test_saving_onto_a_link_a_mode_and_an_owner(tmp_path):
    target = tmp_path / "real.tnv"
    tnmap.save(target, [1.0])
    os.chmod(target, 0o640)
    if os.geteuid() == 0:
        os.chown(target, 65534, 65534)
    link = tmp_path / "link.tnv"
    link.symlink_to(target.name)
    before = owner_of(target)
    tnmap.save(link, [2.0])
    assert link.is_symlink() and os.readlink(link) == target.name
    assert tnmap.load(target, squeeze=True) == [2.0] and owner_of(target) == before
    dangling = tmp_path / "dangling.tnv"
    dangling.symlink_to("made.tnv")
    tnmap.save(dangling, [3.0])
    assert dangling.is_symlink() and tnmap.load(tmp_path / "made.tnv", squeeze=True) == [3.0]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dangling.tnv", "link.tnv", "made.tnv", "real.tnv"]


def test_the_new_file_has_no_name_until_it_is_complete(tmp_path, monkeypatch):
    import tnmap._replace as replacing
    import tnmap._write as writing
    path = tmp_path / "f.tnv"
    tnmap.save(path, [1.0])
    seen = []
    real_write = writing.write_new

    def looking(descriptor, values):
        seen.append(sorted(os.listdir(tmp_path)))
        real_write(descriptor, values)

    monkeypatch.setattr(writing, "write_new", looking)
    tnmap.save(path, [2.0])
    if replacing._O_TMPFILE:
        assert seen == [["f.tnv"]]  # an unnamed file while it is written
    monkeypatch.setattr(replacing, "_O_TMPFILE", 0)  # a file system that refuses unnamed files
    tnmap.save(path, [3.0])
    assert seen[-1][0].startswith(".f.tnv.") and seen[-1][0].endswith(".tmp")
    assert os.listdir(tmp_path) == ["f.tnv"] and tnmap.load(path, squeeze=True) == [3.0]


# tnmap is imported before the user changes: the checkout it comes from need
# not be readable by that user.
AS_NOBODY = r"""
import os, sys
import tnmap
os.setgid(65534); os.setuid(65534)
folder = sys.argv[1]
tnmap.save(os.path.join(folder, "writable.tnv"), [2.0])   # the folder takes no new file: in place
try:
    tnmap.save(os.path.join(folder, "read-only.tnv"), [2.0])
    print("saved")
except PermissionError as error:
    print("refused", sorted(os.listdir(folder)))
"""


# In a folder that takes no new file, on a disk of 1 MiB: a save that does
# not fit is refused before a byte of the old file changes.
IN_PLACE_ON_A_FULL_DISK = r"""
import errno, os, sys
import numpy as np
import tnmap
os.setgid(65534); os.setuid(65534)
path = sys.argv[1]
with open(path, "rb") as file:
    before = file.read()
try:
    tnmap.save(path, [np.zeros((1, 1 << 18))])  # 2 MiB
    print("saved")
except OSError as error:
    with open(path, "rb") as file:
        print(errno.errorcode[error.errno], error.filename == path, "whole" if file.read() == before else "cut")
tnmap.save(path, [3.0])  # one that fits, in place
"""


@pytest.mark.skipif(os.name != "posix" or os.geteuid() != 0, reason="needs root to act as another user")
def test_a_save_in_place_reserves_its_room_first(small_disk):
    path = small_disk / "f.tnv"
    tnmap.save(path, [np.full((100, 100), 2.0)])
    os.chmod(path, 0o666)
    os.chmod(small_disk, 0o555)
    try:
        result = subprocess.run([sys.executable, "-c", IN_PLACE_ON_A_FULL_DISK, str(path)], capture_output=True,
                                text=True)
    finally:
        os.chmod(small_disk, 0o755)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ENOSPC", "True", "whole"]
    assert os.listdir(small_disk) == ["f.tnv"] and tnmap.load(path, squeeze=True) == [3.0]


@pytest.mark.skipif(os.name != "posix" or os.geteuid() != 0, reason="needs root to act as another user")
def test_a_folder_that_takes_no_new_file_and_a_read_only_file():
    import shutil
    import tempfile
    from pathlib import Path
    folder = Path(tempfile.mkdtemp())  # in a folder another user can pass through
    try:
        for name, mode in (("writable.tnv", 0o666), ("read-only.tnv", 0o444)):
            tnmap.save(folder / name, [1.0])
            os.chmod(folder / name, mode)
        os.chmod(folder, 0o555)
        result = subprocess.run([sys.executable, "-c", AS_NOBODY, str(folder)], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split()[0] == "refused" and "tmp" not in result.stdout
        assert tnmap.load(folder / "writable.tnv", squeeze=True) == [2.0]
        assert tnmap.load(folder / "read-only.tnv", squeeze=True) == [1.0]
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder)
