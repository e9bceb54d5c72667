"""python3 -m tnmap: what a value file holds, and conversions to and from the
formats other tools read."""

from __future__ import annotations

import argparse
import codecs
import sys
import warnings
from typing import List, Optional

from . import FormatError, ReadWarning, __version__
from ._convert import STANDARD_STREAM, ConvertError, convert
from ._lazy import listing
from ._read import check_options, open_stream

_DESCRIPTION = """\
Value files of the tn_map module (Container and Map files).

  python3 -m tnmap FILE              what FILE holds: one line per value (its
                                     index or key, size, the bytes of its
                                     record in the file, class and the offset
                                     of its record)
  python3 -m tnmap convert IN OUT    IN to OUT, each by its file name's ending:
                                     .mat, .npz (numpy), .h5 or .hdf5 (h5py),
                                     anything else a value file; "-" is a
                                     value file on standard input or output.
                                     OUT is replaced only when complete.

What a read drops or changes is said on standard error, one line each.
Exit status: 0, or 1 when a file cannot be read or written."""


def table(path: str, kind: Optional[str] = None, encoding: str = "cp1252") -> List[str]:
    """The lines that describe the file's values."""
    check_options(kind, encoding)
    entries = listing(open_stream(path, True), kind, encoding, False, stacklevel=2)
    is_map = any(isinstance(e.name, str) for e, _length in entries) or (kind == "map")
    what = "Map" if is_map else "Container"
    lines = [f"{path}: {what} of {len(entries)} value{'' if len(entries) == 1 else 's'}"]
    rows = [("name" if is_map else "index", "size", "bytes", "class", "offset")]
    for e, length in entries:
        rows.append((repr(e.name) if is_map else str(e.name), f"{e.shape[0]}x{e.shape[1]}", str(length), e.type,
                     str(e.offset)))
    widths = [max(len(row[i]) for row in rows) for i in range(5)]
    for row in rows:
        lines.append(f"  {row[0]:<{widths[0]}}  {row[1]:>{widths[1]}}  {row[2]:>{widths[2]}}  {row[3]:<{widths[3]}}  "
                     f"{row[4]:>{widths[4]}}".rstrip())
    return lines


def _encoding(name: str) -> str:
    try:
        codecs.lookup(name)
    except LookupError:
        raise argparse.ArgumentTypeError(f"unknown encoding {name!r} (a code page such as cp1252 or cp932)") from None
    return name


def main(argv: Optional[List[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    parser = argparse.ArgumentParser(prog="python3 -m tnmap", description=_DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"tnmap {__version__}")
    parser.add_argument("--as", dest="kind", choices=("container", "map"),
                        help="read a value file as this kind (by default a file with names is a Map)")
    parser.add_argument("--encoding", type=_encoding, default="cp1252",
                        help="the code page of the text of versions 1 and 2 (default cp1252)")
    if args[:1] == ["convert"]:
        parser.add_argument("command", choices=("convert",))
        parser.add_argument("source", metavar="IN")
        parser.add_argument("target", metavar="OUT")
    else:
        parser.add_argument("file", metavar="FILE")
    options = parser.parse_args(args)

    def say(text: str) -> None:
        print(f"tnmap: {text}", file=sys.stderr)

    def show_warning(message, category, *rest) -> None:  # type: ignore[no-untyped-def]
        say(str(message) if issubclass(category, ReadWarning) else f"{category.__name__}: {message}")

    with warnings.catch_warnings():
        warnings.showwarning = show_warning
        warnings.simplefilter("always", ReadWarning)
        if getattr(options, "command", None) == "convert":
            try:
                convert(options.source, options.target, options.kind, options.encoding,
                        lambda text: say(f"{options.target}: {text}"))
            except (OSError, FormatError, ValueError, TypeError, KeyError, ConvertError) as error:
                source = "standard input" if options.source == STANDARD_STREAM else options.source
                target = "standard output" if options.target == STANDARD_STREAM else options.target
                say(f"{source} -> {target}: {error}")
                return 1
            return 0
        try:
            lines = table(options.file, options.kind, options.encoding)
        except (OSError, FormatError, ValueError) as error:
            names_it = getattr(error, "path", None) or getattr(error, "filename", None)
            say(str(error) if names_it else f"{options.file}: {error}")
            return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
