// What `tnmap view` shows of a value file: the values a load of it reads,
// found by the module's reader (files/record_reader.h) in one pass, each kept
// as its place in the file and its shape; and, when the page asks, one
// region of one value read from that place: downsampled cells for drawing,
// or exact elements for a table. Nothing of a value is held between
// requests, so the memory stays small whatever the file holds.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "files/record_reader.h"

namespace tnmap {

// One value a load reads.
struct ViewEntry {
  static constexpr uint32_t kNoName = UINT32_MAX;
  uint64_t offset = 0;          // its record's head
  uint32_t name_back = kNoName; // its key's name record lies this many bytes before offset
  uint32_t rows = 0;
  uint32_t cols = 0;
  uint32_t body_bytes = 0;      // as read (UINT32_MAX: that many or more)
  uint8_t head_bytes = 0;       // the body starts this many bytes after offset
  uint8_t tag = 0;              // TAG_REAL_MATRIX, TAG_STRING_MATRIX(_ALT) or TAG_COMPLEX_MATRIX
};

// What a cell of a drawing is made of: the mean of its elements (NaN left
// out; NaN when all are), or their least and greatest (two numbers a cell).
enum class CellStat { Mean, MinMax };
// Which number of a complex element is drawn.
enum class ComplexPart { Magnitude, Real, Imaginary };

// A region of a value: rows [row, row + rows) and columns [col, col + cols),
// counted from 0.
struct Region {
  uint32_t row = 0;
  uint32_t col = 0;
  uint32_t rows = 0;
  uint32_t cols = 0;
};

class ViewValues {
 public:
  // Reads the file at path once, as a load of it reads it (a Map when a name
  // record comes first, as the file commands decide); false with *problem
  // when it cannot be opened. A damaged file is indexed up to its damage.
  bool Index(const std::string& path, std::string* problem);

  // The file as a JSON object: name (shown), bytes, compound, version, as
  // ("Container" or "Map"), values, complete, problem, bytes_after_end, the
  // events at no value, events_omitted.
  std::string FileJson(const std::string& shown) const;
  // Values from (counted from 1), count of them, as a JSON object; false with
  // *problem when the file cannot be read again.
  bool ValuesJson(uint64_t from, uint64_t count, std::string* json, std::string* problem) const;

  size_t count() const { return entries_.size(); }
  ViewEntry entry(size_t i) const;

  // The region of real or complex value i drawn in out_rows x out_cols cells
  // (at most the region's own size), row by row: one number a cell for Mean,
  // two (least, greatest) for MinMax. False with *problem.
  bool Cells(size_t i, const Region& region, uint32_t out_rows, uint32_t out_cols, CellStat stat, ComplexPart part,
             std::vector<double>* cells, std::string* problem) const;
  // The elements of region of value i as a JSON object: "cells", an array of
  // rows, each an array of texts as tnmap shows elements (exact numbers,
  // quoted strings, shortened after text_limit characters). False with
  // *problem.
  bool ElementsJson(size_t i, const Region& region, size_t text_limit, std::string* json,
                    std::string* problem) const;

 private:
  friend class ViewIndexer;
  // A ViewEntry as kept: 16 bytes, so a Map of 10^6 keys is listed in 16 MB.
  // Its offset and name_back as they are; its shape packed into shape when
  // it is small (kWide clear): the tag, head_bytes below 8, rows and cols
  // below 256, and body_bytes at most 1023 more than its shape and its
  // elements' fixed bytes need. Any other shape lies in wide_, at shape's
  // low 31 bits (kWide set): 16 bytes more for each such value.
  struct KeptEntry {
    uint64_t offset = 0;
    uint32_t name_back = ViewEntry::kNoName;
    uint32_t shape = 0;
  };
  struct WideShape {
    uint32_t rows = 0;
    uint32_t cols = 0;
    uint32_t body_bytes = 0;
    uint8_t head_bytes = 0;
    uint8_t tag = 0;
  };
  static constexpr uint32_t kWide = 1u << 31;
  void Keep(const ViewEntry& entry);

  std::string path_;
  bool compound_ = false;
  bool map_ = false;
  uint64_t size_ = 0;
  int version_ = 0;
  bool complete_ = false;
  std::string problem_;
  uint64_t bytes_after_end_ = 0;
  std::deque<KeptEntry> entries_;  // in file order; grows without moving what it holds
  std::deque<WideShape> wide_;
  // What the load drops or changes, by the offset of its record (at most
  // kEventsKept; events_omitted_ counts the rest).
  std::multimap<uint64_t, std::string> events_;
  uint64_t events_omitted_ = 0;
};

}  // namespace tnmap
