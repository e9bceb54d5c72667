"""What the readers and the writer share: the format's facts and the words
of its stops and events (from the one table of them, _format_table), the
errors, and how a value, a key or a text is named in them."""

from __future__ import annotations

import contextlib
import os
from typing import Any, Iterator, Optional

from ._format_table import (  # noqa: F401 (the readers and the writer take them from here)
    COMPOUND_SIGNATURE,
    COMPLEX_ELEMENT_BYTES,
    CONTAINER_STREAM_NAME as STREAM_NAME,
    END_RECORD,
    EVENTS_REPORTED,
    HEADER_BODY_LENGTH,
    HEADER_VERSION3 as HEADER_V3,
    HOST_LIMIT,
    NAME_PREFIX_INVALID,
    REAL_ELEMENT_BYTES,
    RECORD_BODY_LIMIT,
    TAG_COMPLEX_MATRIX,
    TAG_END,
    TAG_HEADER,
    TAG_NAME,
    TAG_REAL_MATRIX,
    TAG_STRING_MATRIX,
    TAG_STRING_MATRIX_ALT,
    TEXT_LENGTH_INVALID,
    words,
)


class FormatError(ValueError):
    """A value file that is damaged or is no value file.

    ``offset`` is the byte offset in the record stream of the record (or
    header field) where reading stopped, None where the damage lies outside
    the stream (a compound file without its stream) or there is no stream
    (an empty file); ``reason`` says what is wrong, in the words of ``tnmap
    show``; ``path`` is the file's path, or
    None for a file object. ``str()`` gives "PATH: offset N: reason" (without
    "PATH: " for a file object, without "offset N: " where offset is None).
    """

    def __init__(self, offset: Optional[int], reason: str, path: Optional[str] = None) -> None:
        text = reason if offset is None else f"offset {offset}: {reason}"
        super().__init__(text if path is None else f"{path}: {text}")
        self.offset = offset
        self.reason = reason
        self.path = path

    def __reduce__(self) -> Any:  # whole across processes (Dask workers), not from its text alone
        return type(self), (self.offset, self.reason, self.path)

    def of_file(self, path: Optional[str]) -> "FormatError":
        """This error, naming the file at path (where it names none yet)."""
        if path is not None and self.path is None:
            self.path = path
            self.args = (f"{path}: {self.args[0]}",)
        return self


@contextlib.contextmanager
def naming(path: Optional[str], doing: str = "") -> Iterator[None]:
    """An OSError of a step of a load or a save as the error of the user's
    path (not of a temporary file, /proc/self/fd/N or the folder that the
    step used, nor of no file at all), with what the step was doing where the
    reason alone does not say. An OSError without an errno is the package's
    own, which names the path already."""
    try:
        yield
    except OSError as error:
        if path is None or error.errno is None:
            raise
        reason = error.strerror or os.strerror(error.errno)
        winerror = getattr(error, "winerror", None)
        raise OSError(error.errno, f"{reason} ({doing})" if doing else reason, path,
                      *((winerror,) if winerror else ())) from None


def value_name(name: Any) -> str:
    """How a refused value is named: by its key (a str) or its index from 0."""
    return f"the value of key {name!r}" if isinstance(name, str) else f"the value at index {name}"


@contextlib.contextmanager
def naming_value(name: Any) -> Iterator[None]:
    """A TypeError or ValueError of a value as one that names the value (its
    key or index), in front of what is wrong with it."""
    try:
        yield
    except (TypeError, ValueError) as error:
        if type(error) not in (TypeError, ValueError):
            raise
        raise type(error)(f"{value_name(name)}: {error}") from None


class ReadWarning(UserWarning):
    """What a read did to a file's values that the file alone does not show:
    a record skipped, a value replaced by a later one under the same key, a
    text that the module reads otherwise than the file holds it, bytes after
    the end record. Each is reported once, as the module's tools report it.

    ``offset`` is the byte offset in the record stream of the record
    concerned; ``reason`` says what happened; ``path`` is the file's path, or
    None for a file object. ``str()`` gives "PATH: offset N: reason" (without
    "PATH: " for a file object).
    """

    def __init__(self, offset: int, reason: str, path: Optional[str] = None) -> None:
        text = f"offset {offset}: {reason}"
        super().__init__(text if path is None else f"{path}: {text}")
        self.offset = offset
        self.reason = reason
        self.path = path

    def __reduce__(self) -> Any:
        return type(self), (self.offset, self.reason, self.path)


# ---- the words of read events, as tnmap prints them ----


def _escaped(text: str) -> str:
    out = []
    for ch in text:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif code < 0x20 or code == 0x7F or 0xD800 <= code < 0xE000:
            out.append(f"\\u{code:04X}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def quoted_key(key: str) -> str:
    """A key in double quotes, escaped as tnmap escapes it."""
    return _escaped(key)


def quoted_text(text: str) -> str:
    """A text as quoted_key, cut after 40 characters with "…" after the quote."""
    return _escaped(text[:40]) + ("\u2026" if len(text) > 40 else "")


def hex_bytes(data: bytes) -> str:
    """Upper-case hex pairs of the first 16 bytes, " …" when there are more."""
    return " ".join(f"{b:02X}" for b in data[:16]) + (" \u2026" if len(data) > 16 else "")


def count_of_bytes(n: int) -> str:
    return "1 byte" if n == 1 else f"{n} bytes"
