/*
 * Indexes a value file once, then turns that index, and parts of the file read again, into the
 * JSON and cell arrays that ViewAnswers sends. Index runs the reader with a ViewIndexer, which
 * packs each value's place and shape into entries_ and collects events by file offset. Later calls
 * unpack an entry with entry(), and those that need keys, elements or cells reopen the file
 * through a StreamAt of their own. Such a stream only moves forward, so matrices are read column
 * by column, as they are stored. Index has to come first, since the other methods rely on the
 * path, version and entries it sets.
 */
#include "tools/tnmap/view_values.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>

#include "files/matrix_records.h"
#include "files/open_stream.h"
#include "files/record_stream.h"
#include "files/tags.h"
#include "platform/platform.h"
#include "tools/tnmap/platform.h"
#include "tools/tnmap/value_file.h"
#include "tools/tnmap/text.h"
#include "tools/tnmap/value.h"

namespace tnmap {
namespace {

// Events past this number are only counted, in events_omitted_, so that a file with an event at
// nearly every record cannot grow the map without bound.
constexpr size_t kEventsKept = 10000;
// Bounds the buffer in Cells: 65536 complex elements of 16 bytes make 1 MiB, and a taller column
// is read in several runs.
constexpr size_t kRunElements = 1 << 16;  // real or complex elements read at a time

// "offset 14: what" without its offset, which the page shows in a column of its own.
std::string WithoutOffset(const std::string& text, uint64_t offset) {
  const std::string prefix = "offset " + std::to_string(offset) + ": ";
  // rfind with position 0 matches at the start only; a text without the prefix is returned whole.
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

// Both string tags, and whatever is neither real nor complex, come out as "string".
const char* TypeName(uint8_t tag) {
  return tag == TAG_REAL_MATRIX ? "real" : tag == TAG_COMPLEX_MATRIX ? "complex" : "string";
}

std::string Number(uint64_t n) { return std::to_string(n); }

// The caller must have just opened the array: a last character of '[' means that no comma is due.
// This lets ValuesJson call it twice for one array, with either call adding nothing.
void AppendEvents(std::string& json, const std::multimap<uint64_t, std::string>& events, uint64_t offset) {
  for (auto [first, last] = events.equal_range(offset); first != last; ++first) {
    if (json.back() != '[') json += ',';
    json += QuotedText(Utf16FromUtf8Lossy(first->second));
  }
}

// The record stream of a value file, opened again for one request and read
// forward from its start to the places asked for.
class StreamAt {
 public:
  // The source reads from the file, so it goes before the file is closed, and the storage goes
  // last. ValuesJson may never open its stream, hence the test of the file.
  ~StreamAt() {
    source_.reset();
    if (stream_.file) x_file_close(stream_.file);
    CompoundStorageRelease(stream_.storage);
  }
  // Must have succeeded before source(), To or Read is called, since they use source_ without a
  // test.
  bool Open(const std::string& path, std::string* problem) {
    const TnString name = HostPath(path);
    if (OpenRecordStream(name.c_str(), true, &stream_) != StreamOpened::kOpened) {
      *problem = "the file cannot be opened again";
      return false;
    }
    source_ = std::make_unique<ByteSource>(stream_.file, stream_.size);
    return true;
  }
  ByteSource& source() { return *source_; }
  // Moves to offset, which is not before the position; false when the
  // stream ends first.
  bool To(uint64_t offset) {
    // Skip takes a 32-bit count, so a long way is cut into steps: 5 GiB takes two. An offset
    // behind the position runs no step and fails the comparison at the end.
    while (source_->position() < offset) {
      const uint64_t step = std::min<uint64_t>(offset - source_->position(), UINT32_MAX);
      if (!source_->Holds(step) || !source_->Skip(static_cast<uint32_t>(step))) return false;
    }
    return source_->position() == offset;
  }
  bool Read(void* out, size_t n) { return source_->Read(out, n); }

 private:
  OpenedStream stream_;
  std::unique_ptr<ByteSource> source_;
};

// Given when a reopened file does not lead where the index says, since each request opens the path
// anew and the file may have been written to in between.
const char* const kChanged = "the file has changed since it was opened; start tnmap view again";

// Opens the stream and moves to the elements of entry, checking that its
// shape is still the one indexed.
bool ToElements(StreamAt& stream, const std::string& path, const ViewEntry& entry, std::string* problem) {
  if (!stream.Open(path, problem)) return false;
  uint32_t shape[2] = {0, 0};
  // Reading the two counts also leaves the stream at the first element, where the walk over
  // strings in ElementsJson begins.
  if (!stream.To(entry.offset + entry.head_bytes) || !ReadU32(stream.source(), &shape[0]) ||
      !ReadU32(stream.source(), &shape[1]) || shape[0] != entry.rows || shape[1] != entry.cols) {
    *problem = kChanged;
    return false;
  }
  return true;
}

uint64_t ElementsStart(const ViewEntry& entry) { return entry.offset + entry.head_bytes + kMatrixShapeBytes; }

// The cell boundaries of n elements in m cells (m <= n, m > 0): cell k holds
// elements [k * n / m, (k + 1) * n / m).
std::vector<uint32_t> CellOf(uint32_t n, uint32_t m) {
  std::vector<uint32_t> cell(n);
  for (uint32_t k = 0; k < m; ++k) {
    // The product is taken in 64 bits because k * n can pass 32. For n = 10 and m = 4 the
    // boundaries are 0, 2, 5, 7, 10, so the cells hold 2, 3, 2 and 3 elements; m <= n gives each
    // cell at least one.
    const auto first = static_cast<uint32_t>(uint64_t{k} * n / m);
    const auto last = static_cast<uint32_t>(uint64_t{k + 1} * n / m);
    std::fill(cell.begin() + first, cell.begin() + last, k);
  }
  return cell;
}

// The packed shape of a ViewValues::KeptEntry, from its low bit: the bytes
// of body beyond what a small shape needs (10 bits), cols (8), rows (8),
// head_bytes (3), the tag's place in kPackedTags (2).
constexpr uint8_t kPackedTags[] = {TAG_REAL_MATRIX, TAG_STRING_MATRIX, TAG_COMPLEX_MATRIX, TAG_STRING_MATRIX_ALT};
constexpr uint32_t kExtraBits = 10;
constexpr uint32_t kSideBits = 8;
constexpr uint32_t kHeadBits = 3;
constexpr int kColsShift = kExtraBits;
constexpr int kRowsShift = kColsShift + kSideBits;
constexpr int kHeadShift = kRowsShift + kSideBits;
constexpr int kTagShift = kHeadShift + kHeadBits;
// 10 + 8 + 8 + 3 bits put the tag at bit 29, and its two bits end at bit 30. The bit left over is
// for kWide, so widening one field means narrowing another.
static_assert(kTagShift + 2 == 31, "the packed shape leaves the top bit free");

constexpr uint32_t Mask(uint32_t bits) { return (1u << bits) - 1; }

// The bytes a matrix body needs for its shape and, of each element, the
// bytes whose count the shape decides (a string element's length).
uint64_t FixedBytes(uint8_t tag, uint32_t rows, uint32_t cols) {
  // A real element takes 8 bytes, a complex one 16, and a string at least the 4 of its length.
  // Keep calls this only once both sides are known to fit 8 bits, so the product stays small.
  const uint64_t each = tag == TAG_REAL_MATRIX ? 8 : tag == TAG_COMPLEX_MATRIX ? 16 : 4;
  return kMatrixShapeBytes + each * rows * cols;
}

}  // namespace

// Values must be kept in the order of their offsets, because FileJson finds them in entries_ by
// binary search.
void ViewValues::Keep(const ViewEntry& entry) {
  static_assert(sizeof(KeptEntry) == 16 && sizeof(WideShape) == 16, "a value is kept in 16 bytes, a wide shape in 16 more");
  KeptEntry kept;
  kept.offset = entry.offset;
  kept.name_back = entry.name_back;
  const auto tag = std::find(std::begin(kPackedTags), std::end(kPackedTags), entry.tag);
  // The order of the tests matters: the body is checked to be at least FixedBytes before the
  // subtraction, which is unsigned and would wrap. An unknown tag, a side above 255 or more than
  // 1023 extra bytes sends the value to wide_.
  const bool small = tag != std::end(kPackedTags) && entry.head_bytes <= Mask(kHeadBits) &&
                     entry.rows <= Mask(kSideBits) && entry.cols <= Mask(kSideBits) &&
                     entry.body_bytes >= FixedBytes(entry.tag, entry.rows, entry.cols) &&
                     entry.body_bytes - FixedBytes(entry.tag, entry.rows, entry.cols) <= Mask(kExtraBits);
  if (small) {
    const auto extra = static_cast<uint32_t>(entry.body_bytes - FixedBytes(entry.tag, entry.rows, entry.cols));
    // A real 3 x 4 value with 5 head bytes and nothing extra packs to 5 << 26 | 3 << 18 | 4 << 10,
    // or 0x140C1000. For strings the extra bytes are mainly the text itself.
    kept.shape = static_cast<uint32_t>(tag - std::begin(kPackedTags)) << kTagShift |
                 uint32_t{entry.head_bytes} << kHeadShift | entry.rows << kRowsShift | entry.cols << kColsShift | extra;
  } else {
    // The size before push_back is the index the new shape will have.
    kept.shape = kWide | static_cast<uint32_t>(wide_.size());
    wide_.push_back({entry.rows, entry.cols, entry.body_bytes, entry.head_bytes, entry.tag});
  }
  entries_.push_back(kept);
}

// Undoes Keep and returns a fresh ViewEntry. i counts from 0 and is not checked here; ViewAnswers
// holds it below count().
ViewEntry ViewValues::entry(size_t i) const {
  const KeptEntry& kept = entries_[i];
  ViewEntry entry;
  entry.offset = kept.offset;
  entry.name_back = kept.name_back;
  if (kept.shape & kWide) {
    const WideShape& wide = wide_[kept.shape & ~kWide];
    entry.rows = wide.rows;
    entry.cols = wide.cols;
    entry.body_bytes = wide.body_bytes;
    entry.head_bytes = wide.head_bytes;
    entry.tag = wide.tag;
  } else {
    // Shifts bind tighter than &, so each field is moved down first and masked after.
    entry.tag = kPackedTags[kept.shape >> kTagShift & Mask(2)];
    entry.head_bytes = static_cast<uint8_t>(kept.shape >> kHeadShift & Mask(kHeadBits));
    entry.rows = kept.shape >> kRowsShift & Mask(kSideBits);
    entry.cols = kept.shape >> kColsShift & Mask(kSideBits);
    // Only the extra bytes were stored; the rest of the body's size is worked out again from tag
    // and shape, so FixedBytes must give the same answer here as in Keep.
    entry.body_bytes =
        static_cast<uint32_t>(FixedBytes(entry.tag, entry.rows, entry.cols) + (kept.shape & Mask(kExtraBits)));
  }
  return entry;
}

// The reader's reports of a load, kept as ViewEntries and events.
class ViewIndexer final : public ReadObserver {
 public:
  explicit ViewIndexer(ViewValues* into) : into_(into) {}

  void Header(int32_t version) override { into_->version_ = version; }
  void Name(const RecordHead& head, uint64_t /*body_bytes*/, std::string_view /*bytes*/,
            TnStringView /*key*/) override {
    // The name stays in force until the next one, so several matrices after it all point back to
    // the same offset.
    name_offset_ = head.offset;
    named_ = true;
  }
  // Begins the entry; it is stored only in MatrixEnd, where the size of the body is known.
  ElementWish Matrix(const RecordHead& head, uint32_t rows, uint32_t cols) override {
    entry_ = ViewEntry();
    entry_.offset = head.offset;
    entry_.head_bytes = static_cast<uint8_t>(head.body - head.offset);
    entry_.tag = static_cast<uint8_t>(head.tag);
    entry_.rows = rows;
    entry_.cols = cols;
    // kNoName marks a value without a name, so a distance is recorded only when it is below that
    // mark.
    if (named_ && head.offset - name_offset_ < ViewEntry::kNoName)
      entry_.name_back = static_cast<uint32_t>(head.offset - name_offset_);
    return {};
  }
  void MatrixEnd(const RecordHead& /*head*/, uint64_t body_bytes, const ScriptValue* /*value*/) override {
    // A larger body is held at UINT32_MAX rather than wrapped to a small, misleading size.
    entry_.body_bytes = static_cast<uint32_t>(std::min<uint64_t>(body_bytes, UINT32_MAX));
    into_->Keep(entry_);
  }
  void End(const RecordHead& /*head*/, uint64_t bytes_after) override {
    into_->complete_ = true;
    into_->bytes_after_end_ = bytes_after;
  }
  // A read that stops early does not make Index fail: the values kept so far stay listed, and
  // FileJson gives this text as the problem.
  void Stopped(const ReadStop& stop) override { into_->problem_ = StopText(stop); }
  void Event(const ReadEvent& event) override {
    if (event.kind == ReadEvent::kBytesAfterEnd) return;  // bytes_after_end says so
    if (into_->events_.size() < kEventsKept)
      into_->events_.emplace(event.offset, WithoutOffset(EventText(event), event.offset));
    else
      ++into_->events_omitted_;
  }

 private:
  ViewValues* into_;
  ViewEntry entry_;
  uint64_t name_offset_ = 0;
  bool named_ = false;
};

// False only when the file cannot be opened; trouble met while reading ends up in problem_ and
// events_. Entries and events are added without clearing, so this is to be called once, on a fresh
// object.
bool ViewValues::Index(const std::string& path, std::string* problem) {
  ValueFile file;
  if (!file.Open(path, problem)) return false;
  path_ = path;
  compound_ = file.compound();
  size_ = file.size();
  const ReadAs as = ChooseReadAs(file, std::nullopt);
  // Decides whether ValuesJson reopens the file to look up keys.
  map_ = as == ReadAs::kMap;
  ViewIndexer indexer(this);
  file.Read(as, nullptr, &indexer);
  return true;
}

std::string ViewValues::FileJson(const std::string& shown) const {
  std::string json = "{\"name\":" + QuotedText(Utf16FromUtf8Lossy(shown)) + ",\"bytes\":" + Number(size_) +
                     ",\"compound\":" + (compound_ ? "true" : "false") + ",\"version\":" + Number(version_) +
                     ",\"as\":\"" + (map_ ? "Map" : "Container") + "\",\"values\":" + Number(entries_.size()) +
                     ",\"complete\":" + (complete_ ? "true" : "false") +
                     ",\"problem\":" + QuotedText(Utf16FromUtf8Lossy(problem_)) +
                     ",\"bytes_after_end\":" + Number(bytes_after_end_) + ",\"events\":[";
  // The events at records that are no value and no value's name: skipped
  // records, mostly.
  bool first = true;
  for (const auto& [offset, text] : events_) {
    // Finds the first value at or after the event. With a name at 100 and its value at 130
    // (name_back 30), an event at 100 finds that value, and 130 - 30 gives 100 again, so the event
    // is left for ValuesJson to list with the value.
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), offset,
                                     [](const KeptEntry& e, uint64_t o) { return e.offset < o; });
    const bool of_value = at != entries_.end() && at->offset == offset;
    const bool of_name = at != entries_.end() && at->name_back != ViewEntry::kNoName &&
                         at->offset - at->name_back == offset;
    if (of_value || of_name) continue;
    json += std::string(first ? "" : ",") + "{\"offset\":" + Number(offset) +
            ",\"text\":" + QuotedText(Utf16FromUtf8Lossy(text)) + "}";
    first = false;
  }
  return json + "],\"events_omitted\":" + Number(events_omitted_) + "}";
}

bool ViewValues::ValuesJson(uint64_t from, uint64_t count, std::string* json, std::string* problem) const {
  // from counts from 1 and must not be 0, which would wrap. A from past the end gives an empty
  // list: 2001 of 1500 values makes first and last both 1500.
  const uint64_t first = std::min<uint64_t>(from - 1, entries_.size());
  const uint64_t last = std::min<uint64_t>(entries_.size(), first + count);
  StreamAt stream;
  // Only a map's keys need the file; a container's list, or an empty one, comes from the index
  // alone.
  if (map_ && first < last && !stream.Open(path_, problem)) return false;
  *json = "{\"from\":" + Number(first + 1) + ",\"values\":[";
  for (uint64_t i = first; i < last; ++i) {
    const ViewEntry e = entry(i);
    *json += std::string(i == first ? "" : ",") + "{\"index\":" + Number(i + 1);
    const bool named = e.name_back != ViewEntry::kNoName;
    if (map_) {
      // The key as show lists it: version-3 bytes as UTF-8 (what is not,
      // as U+FFFD), older ones through the code page, as the load reads them.
      TnString key;
      if (named) {
        const uint64_t at = e.offset - e.name_back;
        uint16_t tag = 0;
        uint32_t length = 0;
        tn_char* text = nullptr;
        ByteBuffer kept;
        // Each step reads on from where the one before stopped, so their order is fixed. Anything
        // but a readable name record at this place means that the file is no longer the one
        // indexed.
        if (!stream.To(at) || !RecordHeadReadFor(version_, stream.source(), &tag, &length) || tag != TAG_NAME ||
            NameReadChecked(stream.source(), version_, &text, &kept) == NameReadResult::kUnreadable) {
          x_free(text);
          *problem = kChanged;
          return false;
        }
        // The last byte of kept is left out, and the test for an empty buffer keeps the length
        // from wrapping.
        const std::string_view bytes(reinterpret_cast<const char*>(kept.data()), kept.size() ? kept.size() - 1 : 0);
        key = version_ == 3 || !text ? Utf16FromUtf8Lossy(bytes.substr(0, bytes.find('\0'))) : TnString(text);
        x_free(text);
      }
      *json += ",\"key\":" + QuotedText(key);
      if (!named) *json += ",\"unnamed\":true";
    }
    *json += std::string(",\"type\":\"") + TypeName(e.tag) + "\",\"rows\":" + Number(e.rows) +
             ",\"cols\":" + Number(e.cols) + ",\"bytes\":" + Number(e.body_bytes) + ",\"offset\":" + Number(e.offset) +
             ",\"events\":[";
    AppendEvents(*json, events_, e.offset);
    // The events of its name, when this is the first value under it.
    const bool first_of_name = named && (i == 0 || entries_[i - 1].name_back == ViewEntry::kNoName ||
                                         entries_[i - 1].offset - entries_[i - 1].name_back != e.offset - e.name_back);
    // The comparison looks at entries_[i - 1] even when that value is on an earlier page, so a
    // name's events are not repeated at the top of the next one.
    if (first_of_name) AppendEvents(*json, events_, e.offset - e.name_back);
    *json += "]}";
  }
  *json += "]}";
  return true;
}

// The region must lie within the value, and out_rows and out_cols must be from 1 to the region's
// sides, as CellOf requires. Mean gives one double per cell and MinMax two, least then greatest; a
// cell without numbers is NaN. Anything not tagged complex is read as 8-byte reals, so the caller
// has to keep strings out.
bool ViewValues::Cells(size_t i, const Region& region, uint32_t out_rows, uint32_t out_cols, CellStat stat,
                       ComplexPart part, std::vector<double>* cells, std::string* problem) const {
  const ViewEntry e = entry(i);
  const bool complex = e.tag == TAG_COMPLEX_MATRIX;
  const size_t element_size = complex ? 16 : 8;
  StreamAt stream;
  if (!ToElements(stream, path_, e, problem)) return false;
  const std::vector<uint32_t> row_cell = CellOf(region.rows, out_rows);
  const std::vector<uint32_t> col_cell = CellOf(region.cols, out_cols);
  const size_t n_cells = size_t{out_rows} * out_cols;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The infinities give way to the first number met. A cell that meets none keeps its least above
  // its greatest, which is how the last loop recognises it.
  std::vector<double> first(n_cells, stat == CellStat::Mean ? 0.0 : kInf);  // sum, or least
  std::vector<double> second(n_cells, stat == CellStat::Mean ? 0.0 : -kInf);  // count, or greatest
  std::vector<unsigned char> run(std::min<size_t>(region.rows, kRunElements) * element_size);
  for (uint32_t c = 0; c < region.cols; ++c) {
    // Index, in storage order, of the region's top element in this column: with 5 rows, region row
    // 1 and column 2 it is 2 * 5 + 1 = 11, which for reals lies 88 bytes past the first element.
    const uint64_t column = uint64_t{region.col + c} * e.rows + region.row;
    if (!stream.To(ElementsStart(e) + column * element_size)) {
      *problem = kChanged;
      return false;
    }
    // Both pointers already include the cell's column, so below only the cell's row times out_cols
    // is added. Under MinMax they hold the least and greatest despite their names.
    double* sums = first.data() + size_t{col_cell[c]};
    double* counts = second.data() + size_t{col_cell[c]};
    for (uint32_t r = 0; r < region.rows;) {
      const uint32_t n = std::min<uint32_t>(region.rows - r, kRunElements);
      if (!stream.Read(run.data(), size_t{n} * element_size)) {
        *problem = kChanged;
        return false;
      }
      // k restarts with each run while r goes on down the column, so row_cell is looked up by r
      // and the buffer by k.
      for (uint32_t k = 0; k < n; ++k, ++r) {
        double x;
        if (!complex) {
          std::memcpy(&x, run.data() + size_t{k} * 8, 8);
        } else {
          double parts[2];
          std::memcpy(parts, run.data() + size_t{k} * 16, 16);
          // The magnitude of 3 + 4i is 5; hypot gets there without the overflow that squaring
          // large parts could cause.
          x = part == ComplexPart::Real ? parts[0] : part == ComplexPart::Imaginary ? parts[1]
                                                                                  : std::hypot(parts[0], parts[1]);
        }
        // NaN elements are passed over, so one of them does not blank its cell: the mean of 1, NaN
        // and 3 is 2.
        if (std::isnan(x)) continue;
        const size_t at = size_t{row_cell[r]} * out_cols;
        if (stat == CellStat::Mean) {
          sums[at] += x;
          counts[at] += 1;
        } else {
          sums[at] = std::min(sums[at], x);
          counts[at] = std::max(counts[at], x);
        }
      }
    }
  }
  // Starts as NaN throughout, so the loop below writes only the cells that received a number.
  cells->assign(stat == CellStat::Mean ? n_cells : 2 * n_cells, kNaN);
  for (size_t k = 0; k < n_cells; ++k) {
    if (stat == CellStat::Mean) {
      if (second[k] > 0) (*cells)[k] = first[k] / second[k];
    } else if (first[k] <= second[k]) {
      (*cells)[2 * k] = first[k];
      (*cells)[2 * k + 1] = second[k];
    }
  }
  return true;
}

bool ViewValues::ElementsJson(size_t i, const Region& region, size_t text_limit, std::string* json,
                              std::string* problem) const {
  const ViewEntry e = entry(i);
  StreamAt stream;
  if (!ToElements(stream, path_, e, problem)) return false;
  // The region's elements in storage order (column by column), then written
  // row by row.
  std::vector<std::string> texts(size_t{region.rows} * region.cols);
  // One 1 x 1 value is refilled for each element, so that ElementText can write elements one at a
  // time.
  Value one;
  one.rows = one.cols = 1;
  if (e.tag == TAG_REAL_MATRIX || e.tag == TAG_COMPLEX_MATRIX) {
    const bool complex = e.tag == TAG_COMPLEX_MATRIX;
    const size_t element_size = complex ? 16 : 8;
    one.kind = complex ? Kind::Complex : Kind::Real;
    std::vector<unsigned char> column(size_t{region.rows} * element_size);
    for (uint32_t c = 0; c < region.cols; ++c) {
      const uint64_t at = uint64_t{region.col + c} * e.rows + region.row;
      if (!stream.To(ElementsStart(e) + at * element_size) || !stream.Read(column.data(), column.size())) {
        *problem = kChanged;
        return false;
      }
      for (uint32_t r = 0; r < region.rows; ++r) {
        // For a real element only 8 bytes are copied, and the second part stays 0.
        double parts[2] = {0, 0};
        std::memcpy(parts, column.data() + size_t{r} * element_size, element_size);
        one.reals.assign(1, parts[0]);
        one.complexes.assign(1, {parts[0], parts[1]});
        texts[size_t{c} * region.rows + r] = ElementText(one, 0);
      }
    }
  } else {
    // String elements lie one after another, each its byte count and bytes:
    // walked from the first, the ones outside the region passed over.
    one.kind = Kind::String;
    // For a limit of 200 this is 804 bytes. Being a multiple of 4, it never splits a two-byte
    // unit.
    const size_t keep = text_limit * 4 + 4;  // bytes that hold text_limit characters in any encoding, and one more
    // Index of the region's bottom right element, after which nothing needs reading. With 5 rows
    // and a region of rows 1 to 2 and columns 0 to 1 it is 1 * 5 + 1 + 2 - 1 = 7.
    const uint64_t last = uint64_t{region.col + region.cols - 1} * e.rows + region.row + region.rows - 1;
    std::string bytes;
    for (uint64_t k = 0; k <= last; ++k) {
      uint32_t n = 0;
      // The count comes from the file, so it is checked against what the stream still holds before
      // anything is read or skipped by it.
      if (!ReadU32(stream.source(), &n) || !stream.source().Holds(n)) {
        *problem = kChanged;
        return false;
      }
      // Elements are numbered down the columns: with 5 rows, k = 7 is column 1, row 2.
      const uint64_t col = k / e.rows;
      const uint64_t row = k % e.rows;
      const bool wanted = col >= region.col && col < region.col + region.cols && row >= region.row &&
                          row < region.row + region.rows;
      // An unwanted element takes 0 bytes and is skipped whole; a wanted one is read up to keep
      // bytes and the rest skipped, so the stream always ends at the next count.
      const uint32_t taken = wanted ? static_cast<uint32_t>(std::min<size_t>(n, keep)) : 0;
      bytes.resize(taken);
      if (!stream.Read(bytes.data(), taken) || !stream.To(stream.source().position() + (n - taken))) {
        *problem = kChanged;
        return false;
      }
      if (!wanted) continue;
      std::string& text = texts[(col - region.col) * region.rows + (row - region.row)];
      // An element of no bytes is passed on as nullopt, which is distinct from an empty string.
      if (n == 0) {
        one.strings.assign(1, std::nullopt);
        one.odd_length.clear();
        text = ElementText(one, 0);
        continue;
      }
      TnString units;
      if (version_ == 3) {
        // Rounds up, so an odd byte count keeps its last byte: 5 bytes make 3 units, the last one
        // filled up with a zero byte.
        units.assign((bytes.size() + 1) / 2, u'\0');
        std::memcpy(units.data(), bytes.data(), bytes.size());
      } else {
        tn_char* converted = AnsiToUtf16(bytes.c_str(), AnsiCodePage());
        // Text the code page cannot convert is shown as a single U+FFFD instead of failing the
        // whole answer.
        units = converted ? TnString(converted) : TnString(TN_TEXT("\uFFFD"));
        x_free(converted);
      }
      // Cut after text_limit characters (a pair of surrogates is one).
      size_t cut = 0;
      // With a limit of 2, the units a, D83D, DE00, b are cut at 3, after the pair. A high
      // surrogate at the very end counts as one unit, so cut does not pass the end.
      for (size_t characters = 0; cut < units.size() && characters < text_limit; ++characters)
        cut += units[cut] >= 0xD800 && units[cut] < 0xDC00 && cut + 1 < units.size() ? 2 : 1;
      const bool odd = version_ == 3 && n % 2 != 0;
      // Text is missing either because the limit cut it or because not all its bytes were read.
      const bool shortened = cut < units.size() || taken < n;
      if (!odd) units.resize(cut);
      one.strings.assign(1, std::move(units));
      one.odd_length.assign(1, odd);
      text = ElementText(one, 0) + (shortened ? "…" : "");
    }
  }
  *json = "{\"cells\":[";
  for (uint32_t r = 0; r < region.rows; ++r) {
    *json += r ? ",[" : "[";
    // Steps across the columns: in a region of 2 rows and 3 columns, row 0 takes texts 0, 2 and 4.
    for (uint32_t c = 0; c < region.cols; ++c)
      *json += (c ? "," : "") + QuotedText(Utf16FromUtf8Lossy(texts[size_t{c} * region.rows + r]));
    *json += "]";
  }
  *json += "]}";
  return true;
}

}  // namespace tnmap
