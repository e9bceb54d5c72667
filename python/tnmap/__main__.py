"""python3 -m tnmap FILE: one line per value of a value file."""

from __future__ import annotations

import sys
from typing import Any, List, Optional

import numpy as np

from . import FormatError, load


def _kind(value: np.ndarray) -> str:
    return {"f": "real", "c": "complex"}.get(value.dtype.kind, "string")


def _bytes(value: np.ndarray) -> int:
    if value.dtype.kind != "O":
        return int(value.nbytes)
    total = 0
    for element in value.ravel(order="F"):
        if isinstance(element, bytes):
            total += len(element)
        elif element is not None:
            total += len(element.encode("utf-16-le", "surrogatepass"))
    return total


def summary(path: str) -> List[str]:
    """The lines that describe the file's values: name (a Map's key, a
    Container's index from 1), size, bytes of the elements, class."""
    values, error = load(path, partial=True)
    names: List[Any] = list(values) if isinstance(values, dict) else list(range(1, len(values) + 1))
    items = list(values.values()) if isinstance(values, dict) else list(values)
    kind = "Map" if isinstance(values, dict) else "Container"
    lines = [f"{path}: {kind} of {len(items)} value{'' if len(items) == 1 else 's'}"]
    rows = [("name", "size", "bytes", "class")]
    for name, value in zip(names, items):
        rows.append((str(name) if isinstance(values, list) else repr(name), f"{value.shape[0]}x{value.shape[1]}",
                     str(_bytes(value)), _kind(value)))
    widths = [max(len(row[i]) for row in rows) for i in range(4)]
    for row in rows:
        lines.append(f"  {row[0]:<{widths[0]}}  {row[1]:>{widths[1]}}  {row[2]:>{widths[2]}}  {row[3]}".rstrip())
    if error is not None:
        lines.append(f"damaged: {error}")
    return lines


def main(argv: Optional[List[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 1 or args[0] in ("-h", "--help"):
        print("usage: python3 -m tnmap FILE", file=sys.stderr)
        return 2
    try:
        lines = summary(args[0])
    except (OSError, FormatError, ValueError) as error:
        print(f"tnmap: {args[0]}: {error}", file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 1 if lines[-1].startswith("damaged: ") else 0


if __name__ == "__main__":
    sys.exit(main())
