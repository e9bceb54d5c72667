"""python -m tnmap: the help, the table of a file's values, and convert to
and from .mat, .npz and .h5 (read back, and by the module)."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import tnmap
from tnmap.__main__ import main

VALUES = {
    "signal": np.linspace(0, 1, 5).reshape(1, 5),
    "spectrum": np.fft.fft(np.eye(3)),
    "labels": np.array([["low", "", "h\u00f6ch \U0001F600"]], dtype=object),
    "n": np.array([[2.5]]),
    "words": np.array([["a", "bc"], ["def", "g"]], dtype=object),
}
CONTAINER = [np.array([[1.0, 2.0], [3.0, 4.0]]), np.array([["one"]], dtype=object), np.array([[1j]])]


def run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "tnmap", *args], capture_output=True, text=True)


def test_help_and_the_table_of_a_file(tmp_path, capsys):
    result = run("--help")
    assert result.returncode == 0 and "convert IN OUT" in result.stdout
    path = tmp_path / "m.tnv"
    tnmap.save(path, {"a": np.zeros((2, 3)), "s": ["x", "yz"]})
    assert main([str(path)]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"{path}: Map of 2 values"
    assert [line.split() for line in lines[1:]] == [["name", "size", "bytes", "class", "offset"],
                                                   ["'a'", "2x3", "56", "real", "10"],  # a record's bytes
                                                   ["'s'", "1x2", "22", "string", "72"]]
    assert [tuple(e) for e in tnmap.info(path)] == [("a", "real", (2, 3), 48, 10), ("s", "string", (1, 2), 6, 72)]
    path.write_bytes(path.read_bytes()[:-3])
    result = run(str(path))
    assert result.returncode == 1 and result.stderr.startswith(f"tnmap: {path}: offset ")
    path.write_bytes(bytes.fromhex("FF 31 23 02 03 00 07 00 1A 00"))
    result = run(str(path))
    assert result.returncode == 0 and result.stderr == (
        f"tnmap: {path}: offset 6: a record of unknown tag 7 (0 bytes) was skipped: no reader takes it\n")


@pytest.mark.parametrize("extension", ["mat", "npz", "h5"])
@pytest.mark.parametrize("values", [VALUES, CONTAINER, {"not a name": np.array([[1.0]]), "": np.array([[2.0]])}],
                         ids=["map", "container", "odd keys"])
def test_convert_there_and_back(extension, values, tmp_path):
    source = tmp_path / "in.tnv"
    tnmap.save(source, values)
    other = tmp_path / f"out.{extension}"
    back = tmp_path / "back.tnv"
    there = run("convert", str(source), str(other))
    assert there.returncode == 0, there.stderr
    if extension == "mat" and isinstance(values, dict) and "" in values:
        assert "cannot name a variable in a .mat file: the Map is written as two cell arrays" in there.stderr
    assert run("convert", str(other), str(back)).returncode == 0
    assert back.read_bytes() == source.read_bytes()


def test_files_of_other_tools_convert_to_a_map(tmp_path):
    import h5py
    import scipy.io
    scipy.io.savemat(tmp_path / "x.mat", {"m": np.arange(6.0).reshape(2, 3), "name": "text", "flag": True})
    np.savez(tmp_path / "x.npz", row=np.arange(3), table=np.array([["a", "b"]]))
    with h5py.File(tmp_path / "x.h5", "w") as file:
        file["group/values"] = np.arange(4).reshape(2, 2)
    for name in ("x.mat", "x.npz", "x.h5"):
        assert run("convert", str(tmp_path / name), str(tmp_path / f"{name}.tnv")).returncode == 0
    assert tnmap.load(tmp_path / "x.mat.tnv", squeeze=True)["name"] == "text"
    assert tnmap.load(tmp_path / "x.mat.tnv")["m"].tolist() == [[0, 1, 2], [3, 4, 5]]
    npz = tnmap.load(tmp_path / "x.npz.tnv")
    assert npz["row"].tolist() == [[0, 1, 2]] and npz["table"].tolist() == [["a", "b"]]
    assert tnmap.load(tmp_path / "x.h5.tnv")["group/values"].shape == (2, 2)


def test_convert_says_what_it_cannot_do(tmp_path, monkeypatch):
    source = tmp_path / "in.tnv"
    tnmap.save(source, {"odd": b"abc"})
    result = run("convert", str(source), str(tmp_path / "o.h5"))
    assert result.returncode == 1 and "a string element of an odd byte count" in result.stderr
    monkeypatch.setitem(sys.modules, "h5py", None)  # as if not installed
    tnmap.save(source, [1.0])
    assert main(["convert", str(source), str(tmp_path / "o.h5")]) == 1


def test_the_module_reads_what_convert_writes_back(tool, tmp_path):
    source = tmp_path / "in.tnv"
    tnmap.save(source, VALUES)
    assert run("convert", str(source), str(tmp_path / "o.mat")).returncode == 0
    assert run("convert", str(tmp_path / "o.mat"), str(tmp_path / "back.tnv")).returncode == 0
    assert tool.run("export", str(tmp_path / "back.tnv")).stdout == tool.run("export", str(source)).stdout


# A convert that fails part-way, in a process of its own: OUT keeps the old
# file whole and no other file is left beside it.
FAILING_CONVERT = r"""
import os, resource, signal, sys
import tnmap._convert
from tnmap.__main__ import main
how, source, target = sys.argv[1:]
if how == "size limit":
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
if how == "killed":
    def killed(descriptor, write):
        os.write(descriptor, b"part of a file")
        os.kill(os.getpid(), signal.SIGKILL)
    tnmap._convert._write_file = killed
sys.exit(main(["convert", source, target]))
"""
LARGE = {"m": np.arange(300_000.0).reshape(600, 500)}  # 2.4 MB: more than the disk or the limit takes
REFUSED = {**{f"v{i}": float(i) for i in range(13)}, "v13": b"odd"}  # an element with no text, after 13 values


@pytest.mark.parametrize("extension", ["mat", "npz", "h5"])
@pytest.mark.parametrize("how, values, status, says", [
    ("full disk", LARGE, 1, "[Errno 28] No space left on device (writing the new file)"),
    ("size limit", LARGE, 1, "[Errno 27] File too large (writing the new file)"),
    ("a value refused part-way", REFUSED, 1, "the value of key 'v13': a string element of an odd byte count"),
    ("killed", LARGE, -9, ""),
])
def test_a_failed_convert_leaves_the_old_target_whole(extension, how, values, status, says, tmp_path, request):
    folder = request.getfixturevalue("small_disk") if how == "full disk" else tmp_path / "out"
    folder.mkdir(exist_ok=True)
    old, source = tmp_path / "old.tnv", tmp_path / "in.tnv"
    tnmap.save(old, {"kept": np.ones((2, 2))})
    tnmap.save(source, values)
    target = folder / f"t.{extension}"
    assert run("convert", str(old), str(target)).returncode == 0
    before = target.read_bytes()
    result = subprocess.run([sys.executable, "-c", FAILING_CONVERT, how, str(source), str(target)],
                            capture_output=True, text=True)
    assert result.returncode == status, result.stderr
    assert says in result.stderr and "Traceback" not in result.stderr and "Exception" not in result.stderr
    assert target.read_bytes() == before and os.listdir(folder) == [target.name]


def test_mat_strings_read_back_in_octave(tmp_path):
    if shutil.which("octave") is None:
        pytest.skip("no octave here")
    source = tmp_path / "in.tnv"
    tnmap.save(source, {"city": "K\u00f6ln", "face": "\U0001F600!", "words": np.array([["a", "b\u00e4"]], dtype=object),
                        "none": ""})
    assert run("convert", str(source), str(tmp_path / "o.mat")).returncode == 0
    script = ('load("o.mat"); printf("%s %d %d %s|", class(city), size(city), city); '
              'printf("%s %d|", class(face), strcmp(face, "\U0001F600!")); '
              'printf("%s %s %s|%d %d\\n", class(words), words{1}, words{2}, size(none))')
    result = subprocess.run(["octave", "--no-gui", "--quiet", "--no-init-file", "--eval", script], cwd=tmp_path,
                            capture_output=True, text=True, encoding="utf-8")
    assert result.returncode == 0, result.stderr
    # Octave keeps text as UTF-8: "Köln" is a char row of 5 bytes, read as written.
    assert result.stdout.strip() == "char 1 5 K\u00f6ln|char 1|cell a b\u00e4|0 0"


def test_version_encoding_and_the_standard_streams(tmp_path):
    result = run("--version")
    assert result.returncode == 0 and result.stdout.strip() == f"tnmap {tnmap.__version__}"
    japanese = tmp_path / "932.tnv"  # a version-2 Map whose key and text are code page 932
    japanese.write_bytes(bytes.fromhex("FF 31 23 02 02 00  72 05 04 93 FA 96 7B  05 0C 01 00 00 00 01 00 00 00"
                                       "04 00 00 00 93 FA 96 7B  1A 00"))
    plain = run(str(japanese))
    assert plain.returncode == 0 and "does not come back through code page 1252" not in plain.stderr
    read = run(str(japanese), "--encoding", "cp932")
    assert read.returncode == 0 and read.stderr == "" and "'\u65e5\u672c'" in read.stdout
    assert run(str(japanese), "--encoding", "no-such-code").returncode == 2
    out = tmp_path / "utf16.tnv"
    assert run("convert", "--encoding", "cp932", str(japanese), str(out)).returncode == 0
    assert tnmap.load(out, squeeze=True) == {"\u65e5\u672c": "\u65e5\u672c"}
    through = subprocess.run([sys.executable, "-m", "tnmap", "convert", "-", "-"], input=out.read_bytes(),
                             capture_output=True)
    assert through.returncode == 0 and through.stdout == out.read_bytes()
    assert not (tmp_path / "-").exists()
