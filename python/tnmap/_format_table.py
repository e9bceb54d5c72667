"""The format's facts (tags, header forms, sizes, limits) and the words of
every stop and event of a read, as tnmap prints them after "FILE: offset N: "
and FormatError and ReadWarning give them as their reason: words(name,
**fields) puts the fields in.

Generated from files/format.toml by python3 files/generate_format.py: edit the table, not this file."""

from __future__ import annotations

from typing import Any

TAG_REAL_MATRIX = 4
TAG_STRING_MATRIX = 5
TAG_COMPLEX_MATRIX = 6
TAG_END = 26
TAG_NAME = 114
TAG_STRING_MATRIX_ALT = 161
TAG_HEADER = 9009

VERSION_FIRST = 1
VERSION_WRITTEN = 3
HEADER_VERSION1 = b"\x31\x23\x02\x00\x01\x00"
HEADER_VERSION2 = b"\xff\x31\x23\x02\x02\x00"
HEADER_VERSION3 = b"\xff\x31\x23\x02\x03\x00"
HEADER_BODY_LENGTH = 2
END_RECORD = b"\x1a\x00"
BYTE_ESCAPE = 0xFF
WORD_ESCAPE = 0xFFFF
NAME_PREFIX_INVALID = 0xFFFE
NAME_LONG_FROM = 0xFFFE
TEXT_LENGTH_INVALID = 0xFFFFFFFF
RECORD_BODY_LIMIT = 0x100000000
MATRIX_SHAPE_BYTES = 8
STRING_COUNT_BYTES = 4
REAL_ELEMENT_BYTES = 8
COMPLEX_ELEMENT_BYTES = 16
HOST_LIMIT = 0x7FFFFFFF
COMPOUND_SIGNATURE = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"
CONTAINER_STREAM_NAME = 'Container 1'
EVENTS_REPORTED = 1000

WORDS = {
    'empty': 'the file is empty',
    'header_short': 'the file ends inside the header',
    'not_value_file': 'not a value file: a value file begins with 31 23 02 00 01 00 (version 1), FF 31 23 02 02 00 (version 2) or FF 31 23 02 03 00 (version 3)',
    'unknown_version': 'unknown version {version} in a header of the form of version {form}: a value file begins with 31 23 02 00 01 00 (version 1), FF 31 23 02 02 00 (version 2) or FF 31 23 02 03 00 (version 3)',
    'no_end_record': 'the file ends before the end record (TAG_END)',
    'head_short': 'the file ends inside a record head',
    'skip_past_end': 'the record says it is {length} bytes long, which runs past the end of the file',
    'name_prefix_invalid': "the name's length prefix FF FE FF is no length; a Map reader loses its place here",
    'name_short': 'the file ends inside a name record',
    'matrix_short': 'the file ends inside a {kind} matrix record',
    'matrix_short_element': 'the file ends inside a {kind} matrix record (element {element})',
    'host_refuses': 'a {kind} matrix of {rows} x {cols}: the host refuses it (rows, cols and their product must fit a signed 32-bit integer)',
    'no_memory': 'the reference host refused the memory to read this record',
    'not_compound_file': 'not a readable compound file',
    'no_container_stream': 'the compound file has no stream "Container 1"',
    'skipped_alt_string_after_name': 'a string record (tag 161) after the name {key} was skipped: a Map takes tags 4, 5 and 6 only',
    'skipped_alt_string_before_name': 'a string record (tag 161) before any name was skipped: a Map takes tags 4, 5 and 6 only',
    'skipped_unknown_tag': 'a record of unknown tag {tag} ({byte_count}) was skipped: no reader takes it',
    'value_replaced': 'this value replaces the one at offset {other_offset} under the key {key}: a Map keeps one value per key',
    'name_not_utf8': 'the name (bytes {bytes}) is not UTF-8; the module reads it as the empty key',
    'name_zero_byte': 'the name holds a zero byte; the module reads only the {byte_count} before it',
    'name_no_length': "the name's length prefix states no length; the module reads on from right after it, under the empty key",
    'name_code_page': 'the name (bytes {bytes}) does not come back through code page {code_page} as the same bytes; the module reads it as {text}',
    'element_code_page': 'string element {index} (bytes {bytes}) does not come back through code page {code_page} as the same bytes; the module reads it as {text}',
    'element_zero_byte': 'string element {index} holds a zero byte; the module reads only the {byte_count} before it',
    'bytes_after_end': '{byte_count} after the end record, which no reader takes',
    'events_not_reported': '{event_count} from here on, not reported one by one: a read reports its first 1000 events one by one',
}


def words(name: str, **fields: Any) -> str:
    """The words of a stop or an event, with its fields put in."""
    return WORDS[name].format(**fields)
