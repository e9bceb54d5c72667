// The values of a file that `tnmap export` and `tnmap show` are asked for:
// selectors from the command line, each a key of a Map, or an index (from 1)
// or a range of indexes (2:5) of a Container. A selection holds the
// selectors only, never the file's values or keys, so it costs the same for
// a file of any size.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/record_reader.h"
#include "host/tn_char.h"
#include "tools/tnmap/value_file.h"

namespace tnmap {

class Selection {
 public:
  // The selectors given for a file read as `as` (kContainer or kMap). False
  // with *problem when one is no index or range of a Container.
  bool Parse(const std::vector<std::string>& selectors, ReadAs as, std::string* problem);
  // No selector given: every value is chosen.
  bool empty() const { return given_.empty(); }
  // Whether the value at index (from 1, in the order the load reads the
  // values) under key (a Map's) is chosen.
  bool Chooses(uint64_t index, TnStringView key) const;
  // Reads file as the selection's load reads it, without its values, and
  // checks that each selector names a value there. False with *problem,
  // which says what the file holds (a Container: how many values; a Map:
  // its first keys).
  bool Check(ValueFile& file, std::string* problem) const;

 private:
  struct Range {
    uint64_t first = 0;
    uint64_t last = 0;
  };
  ReadAs as_ = ReadAs::kContainer;
  std::vector<std::string> given_;  // as given, for messages
  std::vector<Range> ranges_;       // a Container's, as given
  std::vector<Range> merged_;       // the same indexes in order, no two touching
  std::vector<TnString> keys_;      // a Map's, as given
  // Each key (a view of keys_, which no longer changes) and its first place there.
  std::unordered_map<TnStringView, size_t> key_index_;
};

// A taker that hands the chosen values to next and releases the others.
class ChosenValues final : public ValueTaker {
 public:
  ChosenValues(const Selection& selection, ValueTaker& next) : selection_(selection), next_(next) {}
  bool Take(ScriptValue* record, TnStringView key) override;
  void KeyChanged(TnStringView key) override { next_.KeyChanged(key); }

 private:
  const Selection& selection_;
  ValueTaker& next_;
  uint64_t index_ = 0;
};

}  // namespace tnmap
