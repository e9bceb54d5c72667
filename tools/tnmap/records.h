// Value files at the byte level, for `tnmap show` and for telling a Map file
// from a Container file: the record stream of a plain or compound file, read
// piece by piece, and its records with offsets, decoded values and the first
// damage found.
//
// This walks the bytes itself rather than through the module's stream readers:
// it needs each record's byte offset and, on damage, where and what went
// wrong, which the readers (working on a host file handle, answering 0 or
// null) do not tell. It reads the format the same way they do, through the
// same host file handles: bodies of known tags field by field, other records
// skipped by their length; the module's own code decides what is a compound
// file, opens it and converts the text of versions 1 and 2.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tools/tnmap/value.h"

struct x_file;

namespace tnmap {

// The record stream of a value file, opened as the module opens it: the whole
// of a plain file, or the stream "Container 1" of a compound file.
class RecordSource {
 public:
  RecordSource() = default;
  RecordSource(const RecordSource&) = delete;
  RecordSource& operator=(const RecordSource&) = delete;
  ~RecordSource();

  // False with *problem (the system's reason, or what is wrong with a
  // compound file) when it cannot be opened.
  bool Open(const std::string& path, std::string* problem);
  bool compound() const { return storage_ != nullptr; }
  // The stream's size as its file or directory entry states it.
  uint64_t size() const { return size_; }
  // Reads up to n bytes; answers the number read (0 at the end or on failure).
  size_t Read(void* out, size_t n);
  // Moves n bytes forward; false past the end.
  bool Skip(uint64_t n);

 private:
  x_file* file_ = nullptr;
  void* storage_ = nullptr;
  uint64_t size_ = 0;
};

// One record as the walk finds it.
struct RecordLine {
  enum class Body { Header, Name, Matrix, End, Skipped };
  Body body = Body::Skipped;
  uint64_t offset = 0;      // of the record's head
  uint16_t tag = 0;
  std::string tag_name;     // "TAG_REAL_MATRIX", "unknown tag 300"
  uint32_t length = 0;      // as the head states it
  uint64_t body_length = 0; // as read; differs from length in a damaged file
  uint64_t value_index = 0; // the value this record is (a matrix) or precedes (a name); 0 for others
  int version = 0;          // Header
  // Name: its text, cut after the shown length (name_shortened).
  TnString name;
  bool name_shortened = false;
  // Matrix: the value's kind and shape, and its first elements (value holds
  // them: its rows x cols is the record's, its element vector the shown ones).
  Value value;
  uint64_t count = 0;
  // Per shown element: its bytes when it cannot be text (a version-3 string
  // element of odd length), and whether its text was cut.
  std::vector<std::string> odd_bytes;   // empty string: not odd
  std::vector<uint64_t> element_bytes;  // stored length of each shown string element
  std::vector<bool> shortened;
};

struct WalkOptions {
  size_t element_limit = 8;     // matrix elements decoded per record
  size_t text_limit = 40;       // characters of a string element or name kept
  uint64_t from = 1;            // the first value reported (counted from 1)
  uint64_t limit = std::numeric_limits<uint64_t>::max();  // values reported; the walk stops after them
};

struct Listing {
  int version = 0;                   // 0 when no header was read
  bool complete = false;             // read up to the end record
  bool stopped = false;              // the walk stopped after options.limit values
  std::string problem;               // when neither: "offset 14: ..."
  uint64_t bytes_after_end = 0;      // not read by any reader
  bool has_names = false;            // a TAG_NAME record was seen: a Map file
  uint64_t values = 0;               // matrix records read
};

// Walks the records of source, handing each to report (when given) if it is
// the header, the end or belongs to a value within options' range, and
// stopping at the end record, at the first damage or after the range.
Listing WalkRecords(RecordSource& source, const WalkOptions& options,
                    const std::function<void(const RecordLine&)>& report);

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
// listing's outcome and the text changes.
struct RecordCheck {
  Listing listing;
  std::vector<TextChange> text_changes;
};
RecordCheck CheckRecords(RecordSource& source);

// What `tnmap show` prints.
enum class ShowForm { Records, Summary, Json };
struct ShowOptions {
  ShowForm form = ShowForm::Records;
  uint64_t from = 1;
  uint64_t limit = std::numeric_limits<uint64_t>::max();
};

// Lists the value file at path (named shown in the output) on standard
// output, piece by piece. False with *problem when it cannot be opened or is
// damaged (what was read is listed first).
bool ShowRecords(const std::string& path, const std::string& shown, const ShowOptions& options,
                 std::string* problem);

}  // namespace tnmap
