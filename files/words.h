// The words of every stop and event of a value file's read: what follows
// "FILE: offset N: ". {field} is put in by the one who tells it (the table
// files/format.toml says what each field holds).
// Generated from files/format.toml by python3 files/generate_format.py: edit the table, not this file.
#pragma once

namespace words {

inline constexpr const char kEmpty[] = "the file is empty";
inline constexpr const char kHeaderShort[] = "the file ends inside the header";
// The bytes quoted here are kHeaderVersion1, kHeaderVersion2 and kHeaderVersion3 from tags.h typed
// out again, as they are in kUnknownVersion, so the three places must agree.
inline constexpr const char kNotValueFile[] = "not a value file: a value file begins with 31 23 02 00 01 00 (version 1), FF 31 23 02 02 00 (version 2) or FF 31 23 02 03 00 (version 3)";
// Form 2 covers both headers beginning FF: FF 31 23 02 04 00 is version 4 in form 2. A known
// version can also land here in the wrong form: 31 23 02 00 03 00 is version 3 in form 1.
inline constexpr const char kUnknownVersion[] = "unknown version {version} in a header of the form of version {form}: a value file begins with 31 23 02 00 01 00 (version 1), FF 31 23 02 02 00 (version 2) or FF 31 23 02 03 00 (version 3)";
inline constexpr const char kNoEndRecord[] = "the file ends before the end record (TAG_END)";
inline constexpr const char kHeadShort[] = "the file ends inside a record head";
// ByteSource::Skip cannot show this by itself, since a seek past the end may succeed; the length
// has to be held against the bytes left.
inline constexpr const char kSkipPastEnd[] = "the record says it is {length} bytes long, which runs past the end of the file";
// After the escape FF, the bytes FE FF are the little-endian uint16 0xFFFE. The namespace keeps
// this text apart from the number of the same name in tags.h.
inline constexpr const char kNamePrefixInvalid[] = "the name's length prefix FF FE FF is no length; a Map reader loses its place here";
inline constexpr const char kNameShort[] = "the file ends inside a name record";
inline constexpr const char kMatrixShort[] = "the file ends inside a {kind} matrix record";
inline constexpr const char kMatrixShortElement[] = "the file ends inside a {kind} matrix record (element {element})";
// The product counts too: 65536 x 32768 is 2147483648, one above kHostLimit, though each factor
// fits.
inline constexpr const char kHostRefuses[] = "a {kind} matrix of {rows} x {cols}: the host refuses it (rows, cols and their product must fit a signed 32-bit integer)";
inline constexpr const char kNoMemory[] = "the reference host refused the memory to read this record";
inline constexpr const char kNotCompoundFile[] = "not a readable compound file";
inline constexpr const char kNoContainerStream[] = "the compound file has no stream \"Container 1\"";
// A Container reads tag 161 as tag 5, so the same record is a value there and an event for a Map.
inline constexpr const char kSkippedAltStringAfterName[] = "a string record (tag 161) after the name {key} was skipped: a Map takes tags 4, 5 and 6 only";
inline constexpr const char kSkippedAltStringBeforeName[] = "a string record (tag 161) before any name was skipped: a Map takes tags 4, 5 and 6 only";
// {byte_count} has to bring its own unit, as no noun follows it here or in the other texts that
// use it.
inline constexpr const char kSkippedUnknownTag[] = "a record of unknown tag {tag} ({byte_count}) was skipped: no reader takes it";
inline constexpr const char kValueReplaced[] = "this value replaces the one at offset {other_offset} under the key {key}: a Map keeps one value per key";
inline constexpr const char kNameNotUtf8[] = "the name (bytes {bytes}) is not UTF-8; the module reads it as the empty key";
// With the name bytes 61 00 62, only 61 is read.
inline constexpr const char kNameZeroByte[] = "the name holds a zero byte; the module reads only the {byte_count} before it";
inline constexpr const char kNameNoLength[] = "the name's length prefix states no length; the module reads on from right after it, under the empty key";
inline constexpr const char kNameCodePage[] = "the name (bytes {bytes}) does not come back through code page {code_page} as the same bytes; the module reads it as {text}";
inline constexpr const char kElementCodePage[] = "string element {index} (bytes {bytes}) does not come back through code page {code_page} as the same bytes; the module reads it as {text}";
inline constexpr const char kElementZeroByte[] = "string element {index} holds a zero byte; the module reads only the {byte_count} before it";
inline constexpr const char kBytesAfterEnd[] = "{byte_count} after the end record, which no reader takes";
// The 1000 is plain text, not a field, and must match kEventsReported: of 1003 events, this line
// counts the last 3.
inline constexpr const char kEventsNotReported[] = "{event_count} from here on, not reported one by one: a read reports its first 1000 events one by one";

}  // namespace words
