// `tnmap show`: the records of a value file listed with their offsets, as
// the module's reader reads them (files/record_reader.h, as a listing),
// piece by piece, in little memory.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tools/tnmap/value_file.h"
#include "tools/tnmap/value.h"

namespace tnmap {

// One record as a listing shows it.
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
  // What the read drops or changes here (EventText), in file order.
  std::vector<std::string> events;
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
  uint64_t values = 0;               // matrix records read
};

// Lists the records of file, handing each to report if it is the header, the
// end or belongs to a value within options' range, and stopping at the end
// record, at the first damage or after the range.
Listing ListRecords(ValueFile& file, const WalkOptions& options, const std::function<void(const RecordLine&)>& report);

// What `tnmap show` prints.
enum class ShowForm { Records, Summary, Json };
struct ShowOptions {
  ShowForm form = ShowForm::Records;
  uint64_t from = 1;
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  bool all = false;  // --all: every element and the whole of every text
};

// Lists the value file at path (named shown in the output) on standard
// output, piece by piece. False with *problem when it cannot be opened or is
// damaged (what was read is listed first).
bool ShowRecords(const std::string& path, const std::string& shown, const ShowOptions& options,
                 std::string* problem);

}  // namespace tnmap
