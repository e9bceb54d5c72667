#!/usr/bin/env python3
"""Writes the seed corpora: small valid value files of each kind and version
into fuzz/corpus/<target>/. Run from anywhere; the files are committed."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
HEADERS = {1: bytes.fromhex("31 23 02 00 01 00"), 2: bytes.fromhex("FF 31 23 02 02 00"),
           3: bytes.fromhex("FF 31 23 02 03 00")}


def head(version, tag, length):
    if version == 1:
        out = struct.pack("<H", tag)
        return out + (struct.pack("<H", length) if length < 0xFFFF else struct.pack("<HI", 0xFFFF, length))
    out = bytes([tag]) if tag < 255 else b"\xff" + struct.pack("<H", tag)
    if length < 255:
        return out + bytes([length])
    if length < 0xFFFF:
        return out + b"\xff" + struct.pack("<H", length)
    return out + b"\xff" + struct.pack("<HI", 0xFFFF, length)


def end(version):
    return head(version, 26, 0)


def real(version, rows, cols, values):
    body = struct.pack("<II", rows, cols) + b"".join(struct.pack("<d", v) for v in values)
    return head(version, 4, len(body)) + body


def complex_(version, rows, cols, pairs):
    body = struct.pack("<II", rows, cols) + b"".join(struct.pack("<dd", a, b) for a, b in pairs)
    return head(version, 6, len(body)) + body


def strings(version, rows, cols, texts, tag=5):
    body = struct.pack("<II", rows, cols)
    for text in texts:
        raw = b"" if text is None else (text.encode("utf-16-le") if version == 3 else text.encode("cp1252"))
        body += struct.pack("<I", len(raw)) + raw
    return head(version, tag, len(body)) + body


def name(version, key):
    raw = key.encode("utf-8") if version == 3 else key.encode("cp1252")
    n = len(raw)
    prefix = bytes([n]) if n < 255 else b"\xff" + struct.pack("<H", n) if n < 0xFFFE else b"\xff" + struct.pack("<HI", 0xFFFF, n)
    return head(version, 114, len(prefix) + n) + prefix + raw


def container(version, *records):
    return HEADERS[version] + b"".join(records) + end(version)


def values(version):
    return [real(version, 1, 1, [1.0]), real(version, 2, 3, [1, -0.0, 2.5, 1e300, 4, 5]), real(version, 0, 0, []),
            strings(version, 1, 3, ["ab", None, "\u00e4\u20ac" if version == 3 else "\u00e4"]),
            complex_(version, 1, 2, [(1, 2), (3, 4)])]


def files():
    out = {"container_load": {}, "map_load": {}, "compound_load": {}, "record_stream": {}}
    for v in (1, 2, 3):
        vals = values(v)
        c = container(v, *vals)
        out["container_load"][f"v{v}-values.tnv"] = c
        out["container_load"][f"v{v}-empty.tnv"] = container(v)
        out["container_load"][f"v{v}-skipped.tnv"] = container(v, head(v, 300, 2) + b"\xaa\xbb", vals[0],
                                                              HEADERS[v], strings(v, 1, 1, ["x"], tag=161))
        out["compound_load"][f"v{v}-values.tnv"] = c
        m = HEADERS[v] + name(v, "a") + vals[0] + name(v, "") + vals[3] + name(v, "k" * 300) + vals[4] + \
            vals[1] + end(v)
        out["map_load"][f"v{v}-entries.tnv"] = m
        out["map_load"][f"v{v}-empty.tnv"] = container(v)
        out["record_stream"][f"v{v}-names"] = bytes([v - 1]) + name(v, "a") + name(v, "") + \
            name(v, "\u00e4" * 200) + head(v, 7, 3) + b"xyz" + end(v)
    out["map_load"]["v3-invalid-name.tnv"] = HEADERS[3] + head(3, 114, 3) + b"\xff\xfe\xff" + vals[0] + \
        head(3, 114, 3) + b"\x02\xc3\x28" + vals[0] + end(3)
    out["record_stream"]["header-v1.tnv"] = container(1)
    out["record_stream"]["header-v3.tnv"] = container(3)
    return out


# Value files of the tests and examples, as they are.
COPIED = {"container_load": ["tests/fixtures/container_values.tnv", "examples/files/container-v1.tnv",
                             "examples/files/container-v3.tnv"],
          "compound_load": ["tests/fixtures/container_values.tnv"],
          "map_load": ["tests/fixtures/map_values.tnv", "examples/files/map-v2.tnv", "examples/files/map-v3.tnv"]}


def main():
    named_files = files()
    for target, paths in COPIED.items():
        for path in paths:
            with open(os.path.join(HERE, "..", path), "rb") as f:
                named_files[target]["copy-" + os.path.basename(path)] = f.read()
    for target, named in named_files.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for file_name, data in named.items():
            with open(os.path.join(folder, file_name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
