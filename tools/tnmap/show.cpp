/*
 * Prints the records of a value file as a table, as a summary with a line per value, or as JSON.
 * ShowRecords reads the file twice: first as a load, with EventMarks gathering what the load
 * reports by record offset, then as a listing through Lister. Lister builds a RecordLine from the
 * reader's calls, attaches the marks at its offset and hands it to a callback that prints it
 * through Printer. The version and the number of values so far are kept in Lister between calls,
 * and decide how text is decoded and which lines fall in the asked range. ListRecords offers the
 * same lines to other code, without marks.
 */
#include "tools/tnmap/show.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "files/record_stream.h"
#include "files/tags.h"
#include "host/tn_xlib.h"
#include "platform/platform.h"
#include "tools/tnmap/json.h"
#include "tools/tnmap/output.h"
#include "tools/tnmap/text.h"

namespace tnmap {
namespace {

constexpr size_t kPiece = 1 << 20;  // the listing is written in pieces this large
// Events kept for marking the records of one file; past them, a count.
constexpr size_t kEventsKept = 10000;

std::string TagName(uint16_t tag) {
  switch (tag) {
    case TAG_HEADER: return "TAG_HEADER";
    case TAG_REAL_MATRIX: return "TAG_REAL_MATRIX";
    case TAG_STRING_MATRIX: return "TAG_STRING_MATRIX";
    case TAG_COMPLEX_MATRIX: return "TAG_COMPLEX_MATRIX";
    case TAG_STRING_MATRIX_ALT: return "TAG_STRING_MATRIX_ALT";
    case TAG_NAME: return "TAG_NAME";
    case TAG_END: return "TAG_END";
    default: return "unknown tag " + std::to_string(tag);
  }
}
// The width pads a name but does not cut it, so a longer tag name would push the later columns out
// of line. An unknown tag fits too: "unknown tag 65535" has 17 characters.
constexpr int kTagWidth = 21;  // the longest tag name, TAG_STRING_MATRIX_ALT

// Text of versions 1 and 2: the bytes before the first zero byte, in the ANSI
// code page, converted as the module converts them.
TnString CodePageText(const std::string& bytes) {
  tn_char* converted = AnsiToUtf16(bytes.c_str(), AnsiCodePage());
  // Text that can't be converted shows as one replacement character, so the element still has its
  // place in the listing.
  if (!converted) return TN_TEXT("\uFFFD");
  TnString text(converted);
  x_free(converted);
  return text;
}

// Cuts text after limit characters (code points); true when it did.
bool Shorten(TnString* text, size_t limit) {
  // Cuts only when a character follows the limit: with a limit of 2, "abc" becomes "ab" and gives
  // true, while "ab" stays whole and gives false.
  size_t units = 0;
  for (size_t characters = 0; units < text->size(); ++characters) {
    if (characters == limit) {
      text->resize(units);
      return true;
    }
    // A high surrogate takes the next unit along, so in well-formed text a cut doesn't part a
    // pair. One at the very end counts by itself.
    const bool pair = (*text)[units] >= 0xD800 && (*text)[units] < 0xDC00 && units + 1 < text->size();
    units += pair ? 2 : 1;
  }
  return false;
}

// The reader's reports turned into RecordLines, one record at a time: only
// the shown elements of a value are ever held.
class Lister final : public ReadObserver {
 public:
  // The options are held by reference: they must outlive the Lister and have their final values
  // before the read starts.
  Lister(const WalkOptions& options, std::function<void(const RecordLine&)> report)
      : options_(options), report_(std::move(report)) {}

  Listing Finish() { return listing_; }

  void Header(int32_t version) override {
    // Kept before any other record comes, since Name and StringElement choose their decoding by
    // it.
    listing_.version = version;
    RecordLine line;
    line.body = RecordLine::Body::Header;
    line.tag = TAG_HEADER;
    line.tag_name = TagName(TAG_HEADER);
    line.length = line.body_length = kHeaderBodyLength;
    line.version = version;
    Report(line);
  }

  bool Continue() override {
    const uint64_t before = options_.from - 1;  // values before the range
    // Stops the read once the last value of the range has been counted: from 3 with limit 2 stops
    // at 4 values. Subtracting, rather than adding before and limit, keeps a huge limit from
    // overflowing.
    if (listing_.values >= before && listing_.values - before >= options_.limit) {
      listing_.stopped = true;
      return false;
    }
    return true;
  }

  void Name(const RecordHead& head, uint64_t body_bytes, std::string_view bytes, TnStringView key) override {
    RecordLine line = Begin(head, RecordLine::Body::Name);
    line.body_length = body_bytes;
    // The name shown ends at the first zero byte; without one, find gives npos and the whole of
    // bytes is taken.
    const std::string_view before_zero = bytes.substr(0, bytes.find('\0'));
    line.name = listing_.version == 3 ? Utf16FromUtf8Lossy(before_zero) : TnString(key);
    line.name_shortened = Shorten(&line.name, options_.text_limit);
    Report(line);
  }

  ElementWish Matrix(const RecordHead& head, uint32_t rows, uint32_t cols) override {
    // Begin must run before the count goes up, because it numbers the line as values + 1. A value
    // outside the range is counted as well, but none of its elements are asked for.
    line_ = Begin(head, RecordLine::Body::Matrix);
    ++listing_.values;
    const uint16_t tag = head.tag;
    Value& value = line_.value;
    value.kind = tag == TAG_REAL_MATRIX ? Kind::Real : tag == TAG_COMPLEX_MATRIX ? Kind::Complex : Kind::String;
    value.rows = static_cast<int32_t>(rows);
    value.cols = static_cast<int32_t>(cols);
    // Widened before multiplying, as two 32-bit factors can pass 32 bits: 70000 x 70000 is
    // 4900000000.
    line_.count = uint64_t{rows} * cols;
    // Bytes of a text kept to show text_limit characters of it (at most four
    // bytes each in any of the encodings) and tell whether there are more.
    return {InRange(line_.value_index) ? options_.element_limit : 0, options_.text_limit * 4 + 4};
  }

  // The elements are appended as they come, so the pieces must arrive in order from the first
  // element. A real takes 8 bytes and a complex 16; memcpy is used because bytes need not be
  // aligned for a double.
  void NumberElements(uint64_t /*first*/, const unsigned char* bytes, size_t n) override {
    Value& value = line_.value;
    for (size_t i = 0; i < n; ++i) {
      double parts[2] = {0, 0};
      std::memcpy(parts, bytes + i * (value.kind == Kind::Real ? 8 : 16), value.kind == Kind::Real ? 8 : 16);
      if (value.kind == Kind::Real) value.reals.push_back(parts[0]);
      else value.complexes.emplace_back(parts[0], parts[1]);
    }
  }

  void StringElement(uint64_t /*index*/, uint32_t stored, std::string_view kept) override {
    Value& value = line_.value;
    // Each element adds one entry to element_bytes, odd_bytes, shortened and value.strings, on the
    // early return too. ElementShown and ElementJsonShown read all four with the same index.
    line_.element_bytes.push_back(stored);
    line_.odd_bytes.emplace_back();
    // No stored bytes means an element with no string at all, kept apart from a string without
    // characters.
    if (stored == 0) {
      value.strings.emplace_back(std::nullopt);
      line_.shortened.push_back(false);
      return;
    }
    TnString text;
    if (listing_.version == 3) {
      // Version 3 text is made of two-byte units, so an odd length can't be whole text. The raw
      // bytes are kept to be shown as hex; the text made below drops the last byte, 7 bytes giving
      // 3 units.
      if (stored % 2 != 0) line_.odd_bytes.back() = std::string(kept);
      text.assign(kept.size() / sizeof(tn_char), u'\0');
      std::memcpy(text.data(), kept.data(), text.size() * sizeof(tn_char));
    } else {
      text = CodePageText(std::string(kept));
    }
    // Shorten stands first so that it runs in each case. The other way round, a text the reader
    // had already cut would skip it and be shown with more than text_limit characters.
    line_.shortened.push_back(Shorten(&text, options_.text_limit) || stored > kept.size());
    value.strings.emplace_back(std::move(text));
  }

  void MatrixEnd(const RecordHead& /*head*/, uint64_t body_bytes, const ScriptValue* /*value*/) override {
    line_.body_length = body_bytes;
    // The line waits until now because its elements and body length come after Matrix. Resetting
    // line_ drops the elements before the next value.
    Report(line_);
    line_ = RecordLine();
  }

  void Skipped(const RecordHead& head) override {
    RecordLine line = Begin(head, RecordLine::Body::Skipped);
    // There is no body length of its own to compare, so the one in the head stands for both and no
    // mismatch is shown.
    line.body_length = head.length;
    Report(line);
  }

  void End(const RecordHead& head, uint64_t bytes_after) override {
    RecordLine line = Begin(head, RecordLine::Body::End);
    // Index 0 gets the line past the range test in Report, whatever range was asked for.
    line.value_index = 0;
    Report(line);
    listing_.complete = true;
    listing_.bytes_after_end = bytes_after;
  }

  void Stopped(const ReadStop& stop) override { listing_.problem = StopText(stop); }

  // The events a load of the file meets, by the offset of their record:
  // they are attached to the record lines at those offsets.
  void Mark(std::multimap<uint64_t, std::string> events) { events_ = std::move(events); }

 private:
  RecordLine Begin(const RecordHead& head, RecordLine::Body body) const {
    RecordLine line;
    line.body = body;
    line.offset = head.offset;
    line.tag = head.tag;
    line.tag_name = TagName(head.tag);
    line.length = head.length;
    // A name or a skipped record gets the index of the value that follows it, so a name is shown
    // or left out together with its value.
    line.value_index = listing_.values + 1;
    return line;
  }

  bool InRange(uint64_t value_index) const {
    // The first test guards the unsigned subtraction, which would wrap for an earlier value. From
    // 3 with limit 2 covers values 3 and 4.
    return value_index >= options_.from && value_index - options_.from < options_.limit;
  }

  void Report(RecordLine& line) {
    // One record can have several events; the multimap returns those of equal offset in the order
    // they were added.
    for (auto [first, last] = events_.equal_range(line.offset); first != last; ++first)
      line.events.push_back(first->second);
    // An empty report_ is allowed: the records are then only counted into the Listing. Marks on
    // lines outside the range are not shown, as they go out only with their line.
    if (report_ && (line.value_index == 0 || InRange(line.value_index))) report_(line);
  }

  const WalkOptions& options_;
  const std::function<void(const RecordLine&)> report_;
  Listing listing_;
  RecordLine line_;  // the value record being read
  std::multimap<uint64_t, std::string> events_;
};

// The events a load of file meets, by offset (at most kEventsKept of them;
// *more counts the rest).
class EventMarks final : public ReadObserver {
 public:
  void Event(const ReadEvent& event) override {
    if (event.kind == ReadEvent::kBytesAfterEnd) return;  // a listing says so itself
    if (marks.size() < kEventsKept) {
      const std::string text = EventText(event);
      const std::string prefix = "offset " + std::to_string(event.offset) + ": ";
      // The offset is already the key here, so a text that begins with it loses that part. rfind
      // from position 0 tests the start of the text only.
      marks.emplace(event.offset, text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text);
    } else {
      ++more;
    }
  }
  std::multimap<uint64_t, std::string> marks;
  uint64_t more = 0;
};

// ---- printing ----

// Output gathered and written in large pieces.
class Printer {
 public:
  // Writes what is left below kPiece, so the end of a listing appears only when the Printer goes
  // out of scope.
  ~Printer() { Flush(); }
  Printer& operator<<(std::string_view text) {
    out_ += text;
    // Tested after the text is added, so a piece can be longer than kPiece but a text is never
    // split.
    if (out_.size() >= kPiece) Flush();
    return *this;
  }
  void Flush() {
    WriteOut(out_);
    out_.clear();
  }

 private:
  std::string out_;
};

std::string Hex(const std::string& bytes, size_t limit, const char* separator) {
  std::string out;
  char digits[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    // Without the cast a byte from 0x80 up could be a negative char and widen to eight digits,
    // which the buffer would cut to three.
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(bytes[i]));
    if (i) out += separator;
    out += digits;
  }
  return out;
}

int Digits(uint64_t n) { return static_cast<int>(std::to_string(n).size()); }

// A name as shown: quoted, "…" after it when cut.
std::string ShownName(const RecordLine& line) { return QuotedText(line.name) + (line.name_shortened ? "…" : ""); }

constexpr size_t kHexShown = 16;  // bytes of an odd-length element shown

std::string ElementShown(const RecordLine& line, size_t i) {
  const Value& value = line.value;
  // The kind is tested first because odd_bytes has entries for string elements only; for numbers
  // the index would be out of bounds.
  if (value.kind == Kind::String && !line.odd_bytes[i].empty()) {
    const std::string& bytes = line.odd_bytes[i];
    // Marked as cut when over 16 bytes were kept or when the file holds more than was kept. An
    // element of 21 bytes shows 16 of them and " …".
    const bool cut = bytes.size() > kHexShown || line.element_bytes[i] > bytes.size();
    return "<" + Hex(bytes, kHexShown, " ") + (cut ? " …" : "") + ">";
  }
  const std::string text = ElementText(value, i);
  return value.kind == Kind::String && line.shortened[i] ? text + "…" : text;
}

std::string MatrixText(const RecordLine& line) {
  const Value& value = line.value;
  std::string out = std::string(KindName(value.kind)) + " " + std::to_string(value.rows) + "x" +
                    std::to_string(value.cols);
  // Only the vector of the value's kind is filled, so the largest size is the number of elements
  // held. It can be far below count, which is that of the file.
  const size_t shown = std::max({value.reals.size(), value.strings.size(), value.complexes.size()});
  if (line.count == 0) return out;
  out += ":";
  for (size_t i = 0; i < shown; ++i) out += " " + ElementShown(line, i);
  if (line.count > shown) out += " …";
  return out;
}

std::string Title(const std::string& shown, const ValueFile& file, int version) {
  std::string out = shown + ": ";
  if (file.compound()) out += "compound file, stream \"Container 1\": ";
  // Version 0 stands for a file in which no header was read.
  out += version ? "version " + std::to_string(version) : std::string("no value file");
  return out + ", " + std::to_string(file.size()) + " bytes\n";
}

std::string AfterEnd(uint64_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + " after the end record, which no reader takes\n";
}

std::string MoreEvents(uint64_t more) {
  return more ? "… and " + std::to_string(more) + " more places where a load drops or changes a value\n"
              : std::string();
}

// What a load of the file drops or changes at a record: "  ! what", a line
// each, under the record's line.
void PrintMarks(Printer& out, const RecordLine& line, int indent) {
  for (const std::string& event : line.events) out << std::string(static_cast<size_t>(indent), ' ') << "! " << event << "\n";
}

// Lists file's lines through report, with what a load meets marked, then
// what follows the records: the title when no header was read (titled
// tells), the bytes after the end record, and how many marks were not kept.
void ListLines(Printer& out, const std::string& shown, ValueFile& file, const WalkOptions& options,
               const EventMarks& marks, const bool& titled, std::string* problem,
               std::function<void(const RecordLine&)> report) {
  Lister lister(options, std::move(report));
  // The marks must be in place before Read, since each line picks up its own as it is reported.
  lister.Mark(marks.marks);
  file.Read(ReadAs::kListing, nullptr, &lister);
  const Listing listing = lister.Finish();
  // Here titled is a reference to the caller's flag, which the callback sets while Read runs. A
  // copy would still be false and print a second title.
  if (!titled) out << Title(shown, file, 0);
  if (listing.bytes_after_end) out << AfterEnd(listing.bytes_after_end);
  out << MoreEvents(marks.more);
  *problem = listing.problem;
}

// `tnmap show`: offset, tag, length and value of each record.
void PrintRecords(Printer& out, const std::string& shown, ValueFile& file, const WalkOptions& options,
                  const EventMarks& marks, std::string* problem) {
  // The word "offset" needs 6 columns, and no offset has more digits than the file size: a file of
  // 12345678 bytes gets 8.
  const int offset_width = std::max(6, Digits(file.size()));
  constexpr int kLengthWidth = 10;  // any uint32
  // Holds only the columns of bounded width. Names and values can be of any length, so they go
  // through detail instead of being cut by snprintf.
  char row[256];
  bool titled = false;
  ListLines(out, shown, file, options, marks, titled, problem, [&](const RecordLine& line) {
    // The title and column heads wait for the header record, because the title gives its version.
    // The header's own row then follows like any other.
    if (line.body == RecordLine::Body::Header) {
      out << Title(shown, file, line.version);
      std::snprintf(row, sizeof row, "%*s  %-*s  %*s  %s\n", offset_width, "offset", kTagWidth, "record",
                    kLengthWidth, "length", "value");
      out << row;
      titled = true;
    }
    std::snprintf(row, sizeof row, "%*llu  %-*s  %*u", offset_width, static_cast<unsigned long long>(line.offset),
                  kTagWidth, line.tag_name.c_str(), kLengthWidth, line.length);
    out << row;
    std::string detail;
    switch (line.body) {
      case RecordLine::Body::Header: detail = "version " + std::to_string(line.version); break;
      case RecordLine::Body::Name: detail = ShownName(line); break;
      case RecordLine::Body::Matrix: detail = MatrixText(line); break;
      case RecordLine::Body::Skipped: detail = "skipped"; break;
      case RecordLine::Body::End: break;
    }
    // End is left out because Lister sets no body length for it. A mismatch is, for example, a
    // head that says 24 over a body of 32 bytes.
    if (line.body != RecordLine::Body::Header && line.body != RecordLine::Body::End && line.body_length != line.length)
      detail += "  [the head says length " + std::to_string(line.length) + ", the body is " +
                std::to_string(line.body_length) + " bytes: a reader that skips this record loses its place]";
    if (!detail.empty()) out << "  " << detail;
    out << "\n";
    PrintMarks(out, line, offset_width + 2);
  });
}

// `tnmap show --summary`: one line per value or entry.
void PrintSummary(Printer& out, const std::string& shown, ValueFile& file, const WalkOptions& options,
                  const EventMarks& marks, std::string* problem) {
  const int index_width = std::max(5, Digits(file.size() / 10 + 1));  // a value record takes 10 bytes at least
  // The widest case is one like 1x2147483647, which has 12 characters.
  constexpr int kSizeWidth = 12;  // any rows x cols the host takes: rows * cols < 2^31
  constexpr int kBytesWidth = 10;  // any uint32
  char row[256];
  bool keyed = false;
  bool headed = false;
  std::string key;
  // The heads wait for the first name or value, because only then is it known whether the table
  // needs a key column. A name first gives one, a value first does not, and that choice holds for
  // the whole table.
  const auto head = [&](bool with_keys) {
    keyed = with_keys;
    headed = true;
    std::snprintf(row, sizeof row, "%*s  %-7s  %*s  %*s%s\n", index_width, "index", "type", kSizeWidth, "size",
                  kBytesWidth, "bytes", keyed ? "  key" : "");
    out << row;
  };
  bool titled = false;
  ListLines(out, shown, file, options, marks, titled, problem, [&](const RecordLine& line) {
    switch (line.body) {
      case RecordLine::Body::Header:
        out << Title(shown, file, line.version);
        titled = true;
        return;
      case RecordLine::Body::Name:
        if (!headed) head(true);
        // Kept for the row of the value that follows. The marks of the name are printed at once,
        // so they stand above that row.
        key = ShownName(line);
        PrintMarks(out, line, index_width + 2);
        return;
      case RecordLine::Body::Matrix: {
        if (!headed) head(false);
        const std::string size = std::to_string(line.value.rows) + "x" + std::to_string(line.value.cols);
        // The bytes column gives the body length as read, not the length in the record's head.
        std::snprintf(row, sizeof row, "%*llu  %-7s  %*s  %*llu", index_width,
                      static_cast<unsigned long long>(line.value_index), KindName(line.value.kind), kSizeWidth,
                      size.c_str(), kBytesWidth, static_cast<unsigned long long>(line.body_length));
        out << row;
        if (keyed) out << "  " << key;
        out << "\n";
        PrintMarks(out, line, index_width + 2);
        // A later value without a name of its own then shows an empty key instead of repeating
        // this one.
        key.clear();
        return;
      }
      // A skipped record has no row in the summary, but what a load does at it is still told.
      case RecordLine::Body::Skipped: PrintMarks(out, line, index_width + 2); return;
      case RecordLine::Body::End: return;
    }
  });
}

std::string ElementJsonShown(const RecordLine& line, size_t i) {
  const Value& value = line.value;
  if (value.kind != Kind::String) return ElementJson(value, i);
  // Comes before the text cases, because the string made from an odd length lacks its last byte.
  // The five bytes 41 00 42 00 43 give {"utf16le_hex":"4100420043"}; when only part was kept, the
  // key is utf16le_hex_head and bytes gives the stored length.
  if (!line.odd_bytes[i].empty()) {
    const std::string& bytes = line.odd_bytes[i];
    if (line.element_bytes[i] == bytes.size()) return "{\"utf16le_hex\":\"" + Hex(bytes, bytes.size(), "") + "\"}";
    return "{\"utf16le_hex_head\":\"" + Hex(bytes, bytes.size(), "") +
           "\",\"bytes\":" + std::to_string(line.element_bytes[i]) + "}";
  }
  if (!line.shortened[i]) return ElementJson(value, i);
  // Here bytes is the length stored in the file, not that of the head shown, so a reader of the
  // JSON can tell how much there is.
  return "{\"head\":" + ElementJson(value, i) + ",\"bytes\":" + std::to_string(line.element_bytes[i]) + "}";
}

// `tnmap show --json`: the file and its records as one JSON object.
void PrintJson(Printer& out, const std::string& shown, ValueFile& file, const WalkOptions& options,
               const EventMarks& marks, std::string* problem) {
  // The records array is opened before the read and filled while it runs, so no list of records is
  // held. What is known only afterwards, such as version and complete, follows the array.
  out << "{\"file\":" << QuotedText(Utf16FromUtf8Lossy(shown)) << ",\"compound\":"
      << (file.compound() ? "true" : "false") << ",\"bytes\":" << std::to_string(file.size()) << ",\"records\":[";
  // Puts a comma before each record but the first. After the read it still tells whether any
  // record was written, which decides how the array is closed.
  bool first = true;
  Lister lister(options, [&](const RecordLine& line) {
    // The tag name goes out without escaping, which holds as long as TagName gives only letters,
    // digits, spaces and underscores.
    out << (first ? "\n" : ",\n") << "{\"offset\":" << std::to_string(line.offset) << ",\"tag\":\"" << line.tag_name
        << "\",\"tag_number\":" << std::to_string(line.tag) << ",\"length\":" << std::to_string(line.length);
    first = false;
    if (line.body != RecordLine::Body::Header && line.body != RecordLine::Body::End && line.body_length != line.length)
      out << ",\"body_length\":" << std::to_string(line.body_length);
    switch (line.body) {
      case RecordLine::Body::Header: out << ",\"version\":" << std::to_string(line.version); break;
      case RecordLine::Body::Name:
        out << ",\"name\":" << QuotedText(line.name);
        if (line.name_shortened) out << ",\"name_shortened\":true";
        break;
      case RecordLine::Body::Matrix: {
        const Value& value = line.value;
        out << ",\"value\":{\"type\":\"" << KindName(value.kind) << "\",\"rows\":" << std::to_string(value.rows)
            << ",\"cols\":" << std::to_string(value.cols) << ",\"elements\":[";
        const size_t shown_count = std::max({value.reals.size(), value.strings.size(), value.complexes.size()});
        for (size_t i = 0; i < shown_count; ++i) out << (i ? "," : "") << ElementJsonShown(line, i);
        out << "]}";
        // With 100 elements in the file and 10 shown, elements_omitted is 90.
        if (line.count > shown_count) out << ",\"elements_omitted\":" << std::to_string(line.count - shown_count);
        break;
      }
      case RecordLine::Body::Skipped: out << ",\"skipped\":true"; break;
      case RecordLine::Body::End: break;
    }
    if (!line.events.empty()) {
      out << ",\"load_changes\":[";
      for (size_t i = 0; i < line.events.size(); ++i)
        out << (i ? "," : "") << QuotedText(Utf16FromUtf8Lossy(line.events[i]));
      out << "]";
    }
    out << "}";
  });
  lister.Mark(marks.marks);
  file.Read(ReadAs::kListing, nullptr, &lister);
  const Listing listing = lister.Finish();
  out << (first ? "]" : "\n]") << ",\"version\":" << std::to_string(listing.version)
      << ",\"complete\":" << (listing.complete ? "true" : "false");
  // Present only when the range ended the read; complete then tells whether the end record was
  // reached.
  if (listing.stopped) out << ",\"stopped\":true";
  if (!listing.problem.empty()) out << ",\"problem\":" << QuotedText(Utf16FromUtf8Lossy(listing.problem));
  out << ",\"bytes_after_end\":" << std::to_string(listing.bytes_after_end);
  if (marks.more) out << ",\"load_changes_omitted\":" << std::to_string(marks.more);
  out << "}\n";
  *problem = listing.problem;
}

}  // namespace

// No marks are set, so the events of each line stay empty. An empty report gives just the Listing.
Listing ListRecords(ValueFile& file, const WalkOptions& options, const std::function<void(const RecordLine&)>& report) {
  Lister lister(options, report);
  file.Read(ReadAs::kListing, nullptr, &lister);
  return lister.Finish();
}

bool ShowRecords(const std::string& path, const std::string& shown, const ShowOptions& options,
                 std::string* problem) {
  // First what a load of the file meets, then the listing, each reading the
  // file from its start.
  ValueFile file;
  // Nothing has been printed at this point, so a file that can't be opened leaves no half-written
  // table or JSON.
  if (!file.Open(path, problem)) return false;
  EventMarks marks;
  file.Read(ChooseReadAs(file, std::nullopt), nullptr, &marks);
  WalkOptions walk;
  walk.from = options.from;
  walk.limit = options.limit;
  // Divided by 8 because Matrix asks for text_limit * 4 + 4 bytes. The full maximum would wrap
  // there, with 64 bits to exactly 0, and no text would be kept.
  if (options.all) walk.element_limit = walk.text_limit = std::numeric_limits<size_t>::max() / 8;
  Printer out;
  switch (options.form) {
    case ShowForm::Records: PrintRecords(out, shown, file, walk, marks, problem); break;
    case ShowForm::Summary:
      // The summary prints sizes but no elements, so none are kept, even when all is set.
      walk.element_limit = 0;
      PrintSummary(out, shown, file, walk, marks, problem);
      break;
    case ShowForm::Json:
      if (!options.all) walk.text_limit = 4096;
      PrintJson(out, shown, file, walk, marks, problem);
      break;
  }
  // The chosen form has set *problem from its listing, so records read before a problem are still
  // printed and the result is false. The Printer writes its last piece after this value is worked
  // out.
  return problem->empty();
}

}  // namespace tnmap
