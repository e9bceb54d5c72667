// Value files at the byte level, for `tnmap show` and for telling a Map file
// from a Container file: the bytes of a plain or compound file, and a listing
// of their records with offsets, decoded values and the first damage found.
//
// This walks the bytes itself rather than through the module's stream readers:
// it needs each record's byte offset and, on damage, where and what went
// wrong, which the readers (working on a host file handle, answering 0 or
// null) do not tell. It reads the format the same way they do: bodies of
// known tags field by field, other records skipped by their length; the
// module's own code decides what is a compound file and converts the text of
// versions 1 and 2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tnmap {

// The record stream of a value file: the whole of a plain file, or the stream
// "Container 1" of a compound file.
struct StreamBytes {
  std::vector<unsigned char> bytes;
  bool compound = false;
};
// False with *problem when the file cannot be read, or is a compound file
// without a readable stream "Container 1".
bool ReadStreamBytes(const std::string& path, StreamBytes* out, std::string* problem);

struct RecordLine {
  uint64_t offset = 0;     // of the record's head
  std::string tag;         // "TAG_REAL_MATRIX", "unknown tag 300"
  uint32_t length = 0;     // as the head states it
  std::string detail;      // the decoded body, "skipped", ...
};

struct Listing {
  int version = 0;                   // 0 when no header was read
  std::vector<RecordLine> records;   // the header first
  bool complete = false;             // read up to the end record
  std::string problem;               // when not complete: "offset 14: ..."
  uint64_t bytes_after_end = 0;      // not read by any reader
  bool has_names = false;            // a TAG_NAME record was seen: a Map file
};
// Lists the records of a record stream, stopping at the end record or at the
// first damage. Matrices are shortened after element_limit elements.
Listing ListRecords(const std::vector<unsigned char>& bytes, size_t element_limit = 8);

// A place where the module reads text other than the file holds it:
// "offset N: ..." for a version-3 name that is not UTF-8 (read as the empty
// key) or holds a zero byte (read up to it), a version-1/2 name or string
// element with a byte the code page leaves undefined (read as U+FFFD), and a
// name that so comes to be read as the key of an earlier one.
struct TextChange {
  bool of_name = false;  // counts only when the file loads as a Map
  std::string what;
};
// One walk of a record stream for what loading it needs to know: the
// listing's outcome (its records left out) and the text changes.
struct RecordCheck {
  Listing listing;
  std::vector<TextChange> text_changes;
};
RecordCheck CheckRecords(const std::vector<unsigned char>& bytes);

// The listing as `tnmap show` prints it, starting with a line naming path,
// its kind and version; the problem is not part of it.
std::string ListingText(const std::string& path, const StreamBytes& stream, const Listing& listing);

}  // namespace tnmap
