#!/usr/bin/env python3
"""Writes the seed corpora of the text parsers' targets: json_import from the
JSON files of tests/tnmap and the JSON texts of the case tables, script from
the scripts of tests/tnmap/scripts, examples/tour.tn and the script texts of
the case tables. Run from anywhere; the files are committed into
fuzz/corpus/<target>/, named by a hash of their bytes."""
import glob
import hashlib
import os
import re
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TABLES = os.path.join(ROOT, "tests", "tnmap")
LONGEST = 16384  # scripts/fuzz.sh's -max_len


def table_texts(command_word):
    """The SCRIPT(...) texts of the case tables' rows whose command is command_word."""
    texts = []
    for table in sorted(glob.glob(os.path.join(TABLES, "*.cases"))):
        for line in open(table, encoding="utf-8"):
            if line.startswith("#") or "|" not in line:
                continue
            command = line.split("|")[1].strip()
            found = re.match(command_word + r" .*?SCRIPT\((.*)\)", command)
            if found:
                # check.sh writes the text with printf %b: its escapes as bytes.
                texts.append(found.group(1).encode("utf-8").decode("unicode_escape").encode("latin-1"))
    return texts


def write(target, texts):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for text in texts:
        if len(text) <= LONGEST:
            name = hashlib.sha1(text).hexdigest()[:16]
            with open(os.path.join(folder, name), "wb") as f:
                f.write(text)


def files(pattern):
    return [open(path, "rb").read() for path in sorted(glob.glob(pattern))]


# Numbers that are hard to read as the nearest double, and the integers
# around 2^53 and 2^64.
NUMBERS = [b"[0.1, 1e23, 2.2250738585072011e-308, 2.2250738585072012e-308, 5e-324, 2.4703282292062328e-324, "
           b"1.7976931348623157e308, 1.7976931348623158e308, 9007199254740992, -9007199254740994, "
           b"18446744073709551616, 0.30000000000000004, 123456789012345678e-20, -0, -0.0, 1E+2]",
           b'{"a": 9007199254740993}', b'{"b": 1e400}', b'[{"type":"complex","rows":1,"cols":1,"elements":[[1e-400, -1e-400]]}]']
write("json_import", files(os.path.join(TABLES, "*.json")) + table_texts("import") + NUMBERS)
# What the script target once met: a Map's table asked for 1.1e14 slots.
FOUND = [b'm = Map();\nm.Set("a", 2.5)\nm.InitHash(111111111111111.5)\nm.Count\n']
write("script", files(os.path.join(TABLES, "scripts", "*.tn")) + files(os.path.join(ROOT, "examples", "*.tn"))
      + table_texts("run") + FOUND)
