"""Helpers shared by the tests: hex bytes, and the tnmap command-line host
of the C++ module for the cross-checks (TNMAP_TOOL, else the default build's)."""

from __future__ import annotations

import json
import os
import subprocess
import tempfile
from pathlib import Path
from typing import Any, List, Optional

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
FIXTURES = REPOSITORY / "tests" / "fixtures"
EXAMPLES = REPOSITORY / "examples" / "files"
V1 = "31 23 02 00 01 00"
V2 = "FF 31 23 02 02 00"
V3 = "FF 31 23 02 03 00"

try:  # hypothesis keeps what it caches under build/, not in the checkout
    from hypothesis.configuration import set_hypothesis_home_dir
    set_hypothesis_home_dir(str(REPOSITORY / "build" / "hypothesis"))
except ImportError:
    pass


def hexbytes(*parts: str) -> bytes:
    """Bytes from hex text, spaces ignored: hexbytes(V3, "1A 00")."""
    return bytes.fromhex(" ".join(parts))


class Tool:
    """Runs tnmap: the module's own reading and writing of value files."""

    def __init__(self, path: str, work: Path) -> None:
        self.path = path
        self.work = work

    def run(self, *args: str, input: Optional[bytes] = None) -> subprocess.CompletedProcess:
        return subprocess.run([self.path, *args], input=input, capture_output=True, cwd=self.work)

    def convert(self, data: bytes, kind: Optional[str] = None, name: str = "in.tnv") -> Optional[bytes]:
        """The module's load of data and save as version 3; None when the load fails.
        (--force: tnmap's refusal of files whose text the module reads other
        than the file holds it is tnmap's policy, not the module's reading.)"""
        source = self.work / name
        source.write_bytes(data)
        out = self.work / "converted.tnv"
        if out.exists():
            out.unlink()
        result = self.run("convert", "--force", str(source), str(out), *(["--as", kind] if kind else []))
        return out.read_bytes() if result.returncode == 0 else None

    def import_json(self, values: Any) -> bytes:
        """The file the module saves for values given as tnmap's JSON."""
        source = self.work / "values.json"
        source.write_text(json.dumps(values), encoding="utf-8")
        out = self.work / "imported.tnv"
        result = self.run("import", str(source), str(out))
        assert result.returncode == 0, result.stderr.decode()
        return out.read_bytes()

    def export(self, path: Path, kind: Optional[str] = None) -> Any:
        result = self.run("export", str(path), *(["--as", kind] if kind else []))
        assert result.returncode == 0, result.stderr.decode()
        return json.loads(result.stdout)

    def script(self, text: str) -> List[str]:
        result = self.run("run", "-", input=text.encode())
        assert result.returncode == 0, result.stdout.decode() + result.stderr.decode()
        return result.stdout.decode().splitlines()


@pytest.fixture
def tool(tmp_path: Path) -> Tool:
    path = os.environ.get("TNMAP_TOOL")
    if path is None:
        path = str(REPOSITORY / "build" / "default" / "bin" / "tnmap")
        if not os.path.exists(path):
            pytest.skip("no tnmap: build the default preset, or set TNMAP_TOOL")
    assert os.access(path, os.X_OK), f"TNMAP_TOOL={path} is not a program"
    return Tool(path, tmp_path)


@pytest.fixture
def small_disk():
    """A folder on a file system of 1 MiB (a tmpfs mounted for the test: root
    only), so that a write of more fails with ENOSPC; in the system's
    temporary folder, which every user may pass through."""
    folder = Path(tempfile.mkdtemp())
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=755", "tmpfs", str(folder)],
                             capture_output=True)
    if mounted.returncode != 0:
        folder.rmdir()
        pytest.skip("no tmpfs of 1 MiB can be mounted here (root only)")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)
        folder.rmdir()
