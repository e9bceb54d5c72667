#!/usr/bin/env python3
"""The JSON differential: every document of the given folders (a fuzz
corpus: build/fuzz/corpus/json_import after a run) read by tnmap's JSON
parser (fuzz/json_dump, built in build/fuzz) and by Python's json module
with the same reading of values on top (tnmap.1's JSON FORM and PLAIN
JSON). Where both take a document, the values must be the same bit for
bit: numbers by their 64 bits, strings code unit by code unit. Where one
refuses what the other takes, the reason is counted: docs/json-import.md
names each such difference as a decision. Exits 1 on any difference in what
both take, or on a refusal that is no decision written down.

Usage: json_differential.py [--dump JSON_DUMP] FOLDER..."""
import argparse
import json
import math
import os
import struct
import subprocess
import sys
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class Refused(Exception):
    pass


def bits(x):
    return struct.pack(">d", x).hex()


def units_hex(text):
    return text.encode("utf-16-le", "surrogatepass").hex()


def pairs_no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise Refused("a key given twice")
    return dict(pairs)


def real(element):
    """A real element as tnmap reads it: a number, NaN/Infinity words (bare,
    which json gives as floats, or in quotes), {"float64_hex": ...}."""
    if isinstance(element, bool):
        raise Refused("not a number")
    if isinstance(element, int):  # as a reader of doubles takes Python's int: the nearest
        try:
            return bits(float(element))
        except OverflowError:
            return bits(math.copysign(math.inf, element))
    if isinstance(element, float):
        return bits(element)
    if isinstance(element, str):
        words = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}
        if element not in words:
            raise Refused("not a number")
        return bits(words[element])
    if isinstance(element, dict) and list(element) == ["float64_hex"]:
        digits = element["float64_hex"]
        if not isinstance(digits, str) or len(digits) != 16 or not all(c in "0123456789abcdefABCDEF" for c in digits):
            raise Refused("bad float64_hex")
        return digits.lower()
    raise Refused("not a number")


def string(element):
    if element is None:
        return "null"
    if isinstance(element, str):
        return units_hex(element)
    if isinstance(element, dict) and list(element) == ["utf16le_hex"]:
        digits = element["utf16le_hex"]
        if not isinstance(digits, str) or len(digits) % 2 or not all(c in "0123456789abcdefABCDEF" for c in digits):
            raise Refused("bad utf16le_hex")
        return digits.lower() + ("!" if len(digits) % 4 else "")
    raise Refused("not a string element")


def shape(n):
    if isinstance(n, bool) or not isinstance(n, (int, float)) or not (0 <= n <= 2 ** 31 - 1) or n != int(n):
        raise Refused("bad shape")
    return int(n)


def plain(v):
    """A plain array as tnmap reads it: numbers or strings a row, equal-length
    arrays of them a matrix (rows as written), [] an empty real; no true,
    false, null, mix or deeper array."""
    if not v:
        return "real/0x0/"
    rows = v if isinstance(v[0], list) else [v]
    if any(not isinstance(row, list) for row in rows) or len({len(row) for row in rows}) != 1:
        raise Refused("a ragged or mixed array")
    flat = [e for row in rows for e in row]
    if all(isinstance(e, (int, float)) and not isinstance(e, bool) for e in flat):  # rows of nothing too
        kind, texts = "real", [real(e) for e in flat]
    elif all(isinstance(e, str) for e in flat):
        kind, texts = "string", [units_hex(e) for e in flat]
    else:
        raise Refused("a ragged or mixed array")
    n_rows, n_cols = len(rows), len(rows[0])
    if n_rows * n_cols > 2 ** 31 - 1:
        raise Refused("bad type or size")
    by_columns = [texts[r * n_cols + c] for c in range(n_cols) for r in range(n_rows)]
    return f"{kind}/{n_rows}x{n_cols}/" + ",".join(by_columns)


def value(v):
    """KIND/ROWSxCOLS/ELEMENTS, as json_dump writes a value."""
    if isinstance(v, list):
        return plain(v)
    if isinstance(v, str):
        return "string/1x1/" + units_hex(v)
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return "real/1x1/" + real(v)
    if not isinstance(v, dict) or sorted(v) != ["cols", "elements", "rows", "type"]:
        raise Refused("not a value")
    kind, rows, cols = v["type"], shape(v["rows"]), shape(v["cols"])
    if kind not in ("real", "string", "complex") or rows * cols > 2 ** 31 - 1:
        raise Refused("bad type or size")
    elements = v["elements"]
    if not isinstance(elements, list) or len(elements) != rows * cols:
        raise Refused("elements of another count")
    if kind == "real":
        texts = [real(e) for e in elements]
    elif kind == "string":
        texts = [string(e) for e in elements]
    else:
        texts = []
        for e in elements:
            if not isinstance(e, list) or len(e) != 2:
                raise Refused("a complex element is [re, im]")
            texts.append(real(e[0]) + ":" + real(e[1]))
    return f"{kind}/{rows}x{cols}/" + ",".join(texts)


def python_reading(data):
    """The dump line of what Python's json module gives for data."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        text = data.decode("utf-8")
        document = json.loads(text, object_pairs_hook=pairs_no_duplicates)
    except Refused:
        raise
    except (ValueError, RecursionError) as error:
        raise Refused("json: " + type(error).__name__) from None
    if isinstance(document, list):
        return " ".join(["container"] + ["-/" + value(v) for v in document])
    if isinstance(document, dict):
        return " ".join(["map"] + [units_hex(k) + "/" + value(v) for k, v in document.items()])
    raise Refused("not an array or an object")


# What tnmap refuses and Python's json takes, as decided (docs/json-import.md),
# by the start of tnmap's message.
DECIDED = {
    "the key": "a Map key a value file cannot hold (a lone surrogate, U+0000), or given twice",
    "the integer": "an integer no double holds exactly",
    "the number": "a number beyond the doubles' range",
    "a number longer": "a number longer than the limit",
    "a string longer": "a string longer than the limit",
    "arrays and objects nested": "nesting deeper than the limit",
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dump", default=os.path.join(ROOT, "build", "fuzz", "bin", "json_dump"))
    parser.add_argument("folders", nargs="+")
    args = parser.parse_args()
    paths = sorted(os.path.join(folder, name) for folder in args.folders for name in os.listdir(folder))
    ours = []
    for start in range(0, len(paths), 500):
        chunk = paths[start:start + 500]
        done = subprocess.run([args.dump] + chunk, capture_output=True, text=True, errors="surrogateescape", check=True)
        ours += done.stdout.splitlines()
    assert len(ours) == len(paths), "json_dump gave another number of lines"
    counts = Counter()
    differences = 0
    for path, line in zip(paths, ours):
        data = open(path, "rb").read()
        try:
            theirs, their_reason = python_reading(data), None
        except Refused as refusal:
            theirs, their_reason = None, str(refusal)
        if line.startswith("refused "):
            message = line.split(" ", 2)[2]
            if theirs is None:
                counts["both refuse"] += 1
                continue
            decided = next((why for start, why in DECIDED.items() if message.startswith(start)), None)
            counts["tnmap refuses, Python takes: " + (decided or "NOT DECIDED: " + message)] += 1
            if not decided:
                differences += 1
                print(f"{path}: tnmap refuses ({message}), Python takes it")
        elif theirs is None:
            counts["Python refuses, tnmap takes: " + their_reason] += 1
            if their_reason != "a key given twice":  # ours, in the value object's fields only: never for a Map
                differences += 1
                print(f"{path}: Python refuses ({their_reason}), tnmap takes it")
        elif line == theirs:
            counts["both take, the same values"] += 1
        else:
            counts["both take, OTHER VALUES"] += 1
            differences += 1
            print(f"{path}: other values:\n  tnmap  {line[:300]}\n  Python {theirs[:300]}")
    print(f"{len(paths)} documents")
    for what, n in sorted(counts.items()):
        print(f"  {n:8}  {what}")
    print(f"{differences} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
