"""Notebooks: opened files and info() results as HTML tables."""

from __future__ import annotations

import re

import numpy as np

import tnmap


def rows_of(page):
    return [re.findall(r"<td[^>]*>(.*?)</td>", row) for row in re.findall(r"<tr>(.*?)</tr>", page)[1:]]


def test_a_long_container_shows_its_first_and_last_values(tmp_path):
    path = tmp_path / "c.tnv"
    tnmap.save(path, [np.full((1, 1), float(i)) for i in range(50)] + [np.arange(6.0).reshape(2, 3), "text"])
    with tnmap.open(path) as opened:
        page = opened._repr_html_()
    rows = rows_of(page)
    assert "52 values" in page and len(rows) == 20 + 1 + 5
    assert rows[0] == ["0", "real", "1 × 1", "8", "6"]
    assert rows[20] == ["… 27 more …"]
    assert rows[-2][:4] == ["50", "real", "2 × 3", "48"] and rows[-1][:4] == ["51", "string", "1 × 1", "8"]


def test_a_map_and_info_escape_their_keys(tmp_path):
    path = tmp_path / "m.tnv"
    tnmap.save(path, {"z": 1.0, "<b>&": np.array([["x", ""]], dtype=object), "m": 2j})
    with tnmap.open(path) as opened:
        rows = rows_of(opened._repr_html_())
    assert [row[:3] for row in rows] == [["'z'", "real", "1 × 1"], ["'&lt;b&gt;&amp;'", "string", "1 × 2"],
                                         ["'m'", "complex", "1 × 1"]]
    listed = tnmap.info(path)
    assert isinstance(listed, list) and listed[2].type == "complex"
    assert rows_of(listed._repr_html_()) == rows
