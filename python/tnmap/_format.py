"""What the readers and the writer share: tags, limits and the error."""

from __future__ import annotations

from typing import Optional

TAG_HEADER = 9009
TAG_REAL_MATRIX = 4
TAG_STRING_MATRIX = 5
TAG_COMPLEX_MATRIX = 6
TAG_STRING_MATRIX_ALT = 161
TAG_NAME = 114
TAG_END = 26

HEADER_V3 = b"\xff\x31\x23\x02\x03\x00"
END_RECORD = b"\x1a\x00"

# Rows, cols and their product as the host takes them: signed 32-bit.
HOST_LIMIT = 0x7FFFFFFF
# A record length is a uint32: a body of 4 GiB or more cannot be stated.
RECORD_BODY_LIMIT = 1 << 32

COMPOUND_SIGNATURE = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"
STREAM_NAME = "Container 1"


class FormatError(ValueError):
    """A value file that is damaged or is no value file.

    ``offset`` is the byte offset in the record stream of the record (or
    header field) where reading stopped, None where the damage lies outside
    the stream (a compound file without its stream); ``reason`` says what is
    wrong, in the words of ``tnmap show``.
    """

    def __init__(self, offset: Optional[int], reason: str) -> None:
        super().__init__(reason if offset is None else f"offset {offset}: {reason}")
        self.offset = offset
        self.reason = reason
