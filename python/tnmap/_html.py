"""HTML tables of what a file holds, for notebooks (``_repr_html_``): an
opened file and the results of info() show as tables, as pandas and xarray
objects do."""

from __future__ import annotations

import html
from typing import Callable, Iterable, List, Optional, Tuple, Union

# Rows shown of a long table: its first ones, a row that says how many are
# left out, and its last ones.
HEAD_ROWS = 20
TAIL_ROWS = 5

Row = Tuple[Union[int, str], str, Tuple[int, int], int, int]


def _shown(count: int) -> List[Optional[int]]:
    """The indexes of the rows shown, None where rows are left out."""
    if count <= HEAD_ROWS + TAIL_ROWS:
        return list(range(count))
    return list(range(HEAD_ROWS)) + [None] + list(range(count - TAIL_ROWS, count))


def table(caption: str, name_header: str, count: int, row_at: Callable[[int], Row]) -> str:
    """An HTML table of count rows (name, type, shape, bytes, offset); row_at(i)
    gives row i, and is asked only for the rows shown."""
    cells = ["<table class=\"tnmap\">", f"<caption>{html.escape(caption, quote=False)}</caption>",
             "<thead><tr>" + "".join(f"<th>{h}</th>" for h in (name_header, "type", "shape", "bytes", "offset")) +
             "</tr></thead>", "<tbody>"]
    for i in _shown(count):
        if i is None:
            left_out = count - HEAD_ROWS - TAIL_ROWS
            cells.append(f"<tr><td colspan=\"5\">… {left_out} more …</td></tr>")
            continue
        name, kind, shape, nbytes, offset = row_at(i)
        name_text = repr(name) if isinstance(name, str) else str(name)
        cells.append("<tr>" + "".join(f"<td>{html.escape(str(v), quote=False)}</td>" for v in (
            name_text, kind, f"{shape[0]} × {shape[1]}", nbytes, offset)) + "</tr>")
    cells.append("</tbody></table>")
    return "".join(cells)


def rows_table(caption: str, name_header: str, rows: Iterable[Row]) -> str:
    listed = list(rows)
    return table(caption, name_header, len(listed), lambda i: listed[i])
