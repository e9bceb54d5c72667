"""tnmap import of JSON as Python's json module writes it: nested lists give
the same file as tnmap.save of the same lists."""
import io
import json
import math

import pytest

import tnmap

# A row, a matrix (rows as written), strings, a string matrix, an empty list
# of rows, numbers JSON cannot tell from integers, and the words Python's json
# writes for NaN and the infinities.
MAP = {
    "row": [1, 2.5, -3],
    "matrix": [[1, 2, 3], [4, 5, 6]],
    "column": [[1], [2]],
    "names": ["a", "Grüße", ""],
    "grid": [["a", "b"], ["c", "d"]],
    "large": 2 ** 53,
    "tiny": 5e-324,
    "words": [math.nan, math.inf, -math.inf],
    "text": "x",
}
CONTAINER = [[1, 2], [[1, 2], [3, 4]], "z", 7.5]


@pytest.mark.parametrize("values", [MAP, CONTAINER], ids=["map", "container"])
def test_json_dumps_of_lists_imports_as_tnmap_saves_them(tool, tmp_path, values):
    source = tmp_path / "plain.json"
    source.write_text(json.dumps(values), encoding="utf-8")
    result = tool.run("import", str(source), str(tmp_path / "imported.tnv"))
    assert result.returncode == 0, result.stderr.decode()
    saved = io.BytesIO()
    tnmap.save(saved, values)
    assert (tmp_path / "imported.tnv").read_bytes() == saved.getvalue()


def test_bools_as_numbers_only_when_asked(tool, tmp_path):
    source = tmp_path / "bools.json"
    source.write_text(json.dumps({"flags": [True, False, True]}), encoding="utf-8")
    out = tmp_path / "bools.tnv"
    refused = tool.run("import", str(source), str(out))
    assert refused.returncode == 1 and b"true at $.flags[0]" in refused.stderr and not out.exists()
    assert tool.run("import", "--bools", str(source), str(out)).returncode == 0
    saved = io.BytesIO()
    tnmap.save(saved, {"flags": [True, False, True]})
    assert out.read_bytes() == saved.getvalue()
