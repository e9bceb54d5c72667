#!/usr/bin/env python3
"""Writes the files that hold the format's facts and words from their one
table, files/format.toml: files/tags.h and files/words.h (C++),
python/tnmap/_format.h (the package's C part) and
python/tnmap/_format_table.py (the package).

    python3 files/generate_format.py          writes them
    python3 files/generate_format.py --check  fails, naming each, when one differs
"""

from __future__ import annotations

import re
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TABLE = ROOT / "files" / "format.toml"
COMMAND = "python3 files/generate_format.py"
FIELD = re.compile(r"\{(\w+)\}")
CPP_TYPES = {"uint8": "uint8_t", "uint16": "uint16_t", "uint32": "uint32_t", "uint64": "uint64_t", "int32": "int32_t"}


def generated_by(comment: str) -> str:
    return f"{comment} Generated from files/format.toml by {COMMAND}: edit the table, not this file."


def python_name(name: str) -> str:
    """kVersionWritten -> VERSION_WRITTEN; TAG_END stays."""
    if not name.startswith("k"):
        return name
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name[1:]).upper()


def cpp_word_name(name: str) -> str:
    """header_short -> kHeaderShort."""
    return "k" + "".join(part.capitalize() for part in name.split("_"))


def hex_facts(text: str) -> set:
    """The facts whose value the table writes in hex, to be written so again."""
    found, current = set(), None
    for line in text.splitlines():
        section = re.match(r"\[facts\.(\w+)\]", line)
        if section:
            current = section.group(1)
        elif current and re.match(r"value\s*=\s*0x", line):
            found.add(current)
    return found


def comment_lines(doc: str, prefix: str) -> list:
    return [f"{prefix} {line}".rstrip() for line in doc.strip().splitlines()]


class Table:
    def __init__(self, text: str) -> None:
        data = tomllib.loads(text)
        self.tags = {}
        self.tag_docs = {}
        for name, entry in data["tags"].items():
            if isinstance(entry, dict):
                self.tags[name], self.tag_docs[name] = entry["value"], entry.get("doc", "")
            else:
                self.tags[name] = entry
        self.facts = data["facts"]
        self.hex = hex_facts(text)
        self.stops = data["stops"]
        self.events = data["events"]
        duplicated = set(self.stops) & set(self.events)
        if duplicated:
            raise SystemExit(f"{TABLE}: a word named twice: {', '.join(sorted(duplicated))}")
        self.parts = data["parts"]

    def shown(self, name: str) -> str:
        """A fact or part as a word shows it."""
        if name in self.tags:
            return str(self.tags[name])
        if name in self.parts:
            return self.expanded(self.parts[name])
        fact = self.facts[name]
        return fact["value"] if fact["type"] in ("bytes", "text") else str(fact["value"])

    def expanded(self, words: str) -> str:
        """The word with its facts and parts put in; fields are left."""
        known = set(self.tags) | set(self.facts) | set(self.parts)
        return FIELD.sub(lambda m: self.shown(m.group(1)) if m.group(1) in known else m.group(0), words)

    def words(self) -> dict:
        return {name: self.expanded(text) for name, text in {**self.stops, **self.events}.items()}

    def number(self, name: str) -> str:
        value = self.facts[name]["value"]
        return f"0x{value:X}" if name in self.hex else str(value)


def byte_list(text: str) -> list:
    return [int(pair, 16) for pair in text.split()]


def cpp_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def tags_h(table: Table) -> str:
    out = [
        "// Value files: the format's facts (tags, header forms, sizes, limits),",
        "// shared by every writer and reader of the record stream.",
        generated_by("//"),
        "#pragma once",
        "",
        "#include <cstddef>",
        "#include <cstdint>",
        "",
        '#include "host/tn_char.h"',
        "",
        "// Record tags.",
        "enum : uint16_t {",
    ]
    for name, value in table.tags.items():
        doc = table.tag_docs.get(name)
        out.append(f"  {name} = {value},{'  // ' + doc if doc else ''}")
    out.append("};")
    for name, fact in table.facts.items():
        if fact.get("doc"):  # a fact without a doc goes with the one before
            out.append("")
            out += comment_lines(fact["doc"], "//")
        kind = fact["type"]
        if kind == "bytes":
            values = ", ".join(f"0x{b:02X}" for b in byte_list(fact["value"]))
            out.append(f"inline constexpr unsigned char {name}[] = {{{values}}};")
        elif kind == "text":
            out.append(f"inline constexpr const tn_char* {name} = TN_TEXT({cpp_string(fact['value'])});")
        else:
            out.append(f"constexpr {CPP_TYPES[kind]} {name} = {table.number(name)};")
    return "\n".join(out) + "\n"


def words_h(table: Table) -> str:
    out = [
        "// The words of every stop and event of a value file's read: what follows",
        '// "FILE: offset N: ". {field} is put in by the one who tells it (the table',
        "// files/format.toml says what each field holds).",
        generated_by("//"),
        "#pragma once",
        "",
        "namespace words {",
        "",
    ]
    for name, text in table.words().items():
        out.append(f"inline constexpr const char {cpp_word_name(name)}[] = {cpp_string(text)};")
    out += ["", "}  // namespace words"]
    return "\n".join(out) + "\n"


def format_h(table: Table) -> str:
    out = [
        "/* Value files: the format's facts, for the package's C part.",
        " * " + generated_by("").strip() + " */",
        "#ifndef TNMAP_FORMAT_H",
        "#define TNMAP_FORMAT_H",
        "",
        "#include <stdint.h>",
        "",
        "enum {",
    ]
    out += [f"  {name} = {value}," for name, value in table.tags.items()]
    out.append("};")
    out.append("")
    c_types = {**CPP_TYPES}
    for name, fact in table.facts.items():  # unused, a header's static consts draw no warning
        kind = fact["type"]
        if kind == "bytes":
            values = byte_list(fact["value"])
            listed = ", ".join(f"0x{b:02X}" for b in values)
            out.append(f"static const unsigned char {name}[{len(values)}] = {{{listed}}};")
        elif kind == "text":
            out.append(f"static const char {name}[] = {cpp_string(fact['value'])};")
        else:
            out.append(f"static const {c_types[kind]} {name} = {table.number(name)};")
    out += ["", "#endif"]
    return "\n".join(out) + "\n"


def format_table_py(table: Table) -> str:
    out = [
        '"""The format\'s facts (tags, header forms, sizes, limits) and the words of',
        "every stop and event of a read, as tnmap prints them after \"FILE: offset N: \"",
        "and FormatError and ReadWarning give them as their reason: words(name,",
        "**fields) puts the fields in.",
        "",
        generated_by("").strip() + '"""',
        "",
        "from __future__ import annotations",
        "",
        "from typing import Any",
        "",
    ]
    out += [f"{name} = {value}" for name, value in table.tags.items()]
    out.append("")
    for name, fact in table.facts.items():
        kind = fact["type"]
        if kind == "bytes":
            value = "b\"" + "".join(f"\\x{b:02x}" for b in byte_list(fact["value"])) + "\""
        elif kind == "text":
            value = repr(fact["value"])
        else:
            value = table.number(name)
        out.append(f"{python_name(name)} = {value}")
    out += ["", "WORDS = {"]
    out += [f"    {name!r}: {text!r}," for name, text in table.words().items()]
    out += [
        "}",
        "",
        "",
        "def words(name: str, **fields: Any) -> str:",
        '    """The words of a stop or an event, with its fields put in."""',
        "    return WORDS[name].format(**fields)",
    ]
    return "\n".join(out) + "\n"


def main() -> int:
    table = Table(TABLE.read_text(encoding="utf-8"))
    outputs = {
        ROOT / "files" / "tags.h": tags_h(table),
        ROOT / "files" / "words.h": words_h(table),
        ROOT / "python" / "tnmap" / "_format.h": format_h(table),
        ROOT / "python" / "tnmap" / "_format_table.py": format_table_py(table),
    }
    if sys.argv[1:] == ["--check"]:
        stale = [path for path, text in outputs.items()
                 if not path.exists() or path.read_text(encoding="utf-8") != text]
        for path in stale:
            print(f"{path.relative_to(ROOT)} is not what files/format.toml gives: run {COMMAND}", file=sys.stderr)
        return 1 if stale else 0
    if sys.argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    for path, text in outputs.items():
        if not path.exists() or path.read_text(encoding="utf-8") != text:
            path.write_text(text, encoding="utf-8", newline="\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
