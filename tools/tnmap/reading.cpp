/*
 * Opens a value file as a record stream, runs the record reader over it and turns what the reader
 * reports into message text. ValueFile owns the opened stream: Open fills it, Read hands it to
 * ReadRecords, and Close gives it up. A ReadAccount passed as observer collects those reports as
 * text and notes a name record, which is how ChooseReadAs tells a Map from a Container. StopText
 * and EventText pick a template from the words table, and Words fills in its fields.
 */
#include "tools/tnmap/reading.h"

#include <cstdio>

#include "files/tags.h"
#include "files/words.h"
#include "host/tn_xlib.h"
#include "platform/platform.h"
#include "refhost/refhost_control.h"
#include "tools/tnmap/platform.h"
#include "tools/tnmap/text.h"

namespace tnmap {
namespace {

// Bytes of a text shown in a message, and characters of a text.
constexpr size_t kBytesShown = 16;
constexpr size_t kCharactersShown = 40;

std::string Offset(uint64_t at) { return "offset " + std::to_string(at) + ": "; }

const char* MatrixWhat(uint16_t tag) {
  return tag == TAG_REAL_MATRIX ? "real" : tag == TAG_COMPLEX_MATRIX ? "complex" : "string";
}

std::string ByteCount(uint64_t n) { return n == 1 ? "1 byte" : std::to_string(n) + " bytes"; }

// "61 62 …": the first bytes of a text.
std::string HexShown(std::string_view bytes) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < bytes.size() && i < kBytesShown; ++i) {
    // The buffer fits exactly a blank, two digits and the terminator. Without the cast, a byte
    // such as E9 would be sign-extended where char is signed, and print as FFFFFFE9, cut to its
    // first digits.
    std::snprintf(hex, sizeof hex, "%s%02X", i ? " " : "", static_cast<unsigned char>(bytes[i]));
    out += hex;
  }
  return bytes.size() > kBytesShown ? out + " …" : out;
}

// The text quoted, cut after its first characters with "…" after the quote.
std::string QuotedShown(TnStringView text) {
  size_t units = 0;
  for (size_t characters = 0; units < text.size() && characters < kCharactersShown; ++characters) {
    // A high surrogate counts as one character with the unit after it, so the cut can't split a
    // pair. 39 letters, an emoji and "x" are 42 units: 40 characters take 41 of them, and the "x"
    // gives way to "…".
    const bool pair = text[units] >= 0xD800 && text[units] < 0xDC00 && units + 1 < text.size();
    units += pair ? 2 : 1;
  }
  return QuotedText(text.substr(0, units)) + (units < text.size() ? "…" : "");
}

}  // namespace

bool ValueFile::Open(const std::string& path, std::string* problem) {
  Close();
  const TnString name = HostPath(path);
  // Cleared first, so that the error asked for below can't be one left by an earlier file.
  refhost_clear_file_error();
  switch (OpenRecordStream(name.c_str(), true, &stream_)) {
    case StreamOpened::kOpened: break;
    case StreamOpened::kFileNotOpened: {
      std::string reason = WhyNotOpened(path, false);  // Windows' own words
      // WhyNotOpened tries the path anew and answers nothing if that succeeds; the host's own
      // error is then the next best reason, and fixed words the last.
      if (reason.empty()) reason = refhost_last_file_error();
      *problem = reason.empty() ? "cannot open it" : reason;
      return false;
    }
    case StreamOpened::kNotCompoundFile: *problem = words::kNotCompoundFile; return false;
    case StreamOpened::kNoStream: *problem = words::kNoContainerStream; return false;
  }
  size_ = stream_.size != kSizeUnknown ? stream_.size : refhost_file_size(stream_.file);
  return true;
}

int ValueFile::Read(ReadAs as, ValueTaker* taker, ReadObserver* observer) {
  if (!stream_.file) return 0;
  // Gets the stream's own size, which may be kSizeUnknown, not size_, where Open has put the
  // file's size instead.
  ByteSource source(stream_.file, stream_.size);
  return ReadRecords(source, as, taker, observer);
}

// The file goes before the storage that its stream may belong to. The reset makes a second Close,
// as the destructor's after an explicit one, find nothing to release again.
void ValueFile::Close() {
  if (stream_.file) x_file_close(stream_.file);
  CompoundStorageRelease(stream_.storage);
  stream_ = OpenedStream{};
}

// Without keep_ nothing is noted, not even replaces; with it, replaces stays set once any value
// was replaced.
void ReadAccount::Event(const ReadEvent& event) {
  if (!keep_) return;
  events.push_back(EventText(event));
  replaces = replaces || event.kind == ReadEvent::kValueReplaced;
}

void ReadAccount::Stopped(const ReadStop& stop) {
  if (keep_) problem = StopText(stop);
  // Noted whether or not texts are kept, and whatever the reason of the stop, as long as its tag
  // is a name's.
  name_met = name_met || (stop_at_name_ && stop.tag == TAG_NAME);
}

// Only a plain file loaded by its records is opened here. One that can't be opened counts as a
// Container and its problem is dropped, so the caller must meet that failure in its own open.
// container_read is filled only when the look itself ends in a Container; on the other paths it
// stays as it was passed.
ReadAs ChooseReadAs(const std::string& path, LoadAs as, bool compound, std::optional<ReadAccount>* container_read) {
  if (as == LoadAs::Container || compound) return ReadAs::kContainer;
  if (as == LoadAs::Map) return ReadAs::kMap;
  ValueFile file;
  std::string problem;
  if (!file.Open(path, &problem)) return ReadAs::kContainer;
  ReadAccount watch(true, container_read != nullptr);
  file.Read(ReadAs::kContainer, nullptr, &watch);
  if (watch.name_met) return ReadAs::kMap;
  if (container_read) container_read->emplace(std::move(watch));
  return ReadAs::kContainer;
}

std::string StopText(const ReadStop& stop) {
  const auto number = [](uint64_t n) { return std::to_string(n); };
  // Any tag but the real and complex ones gives "string", so this has meaning only in the matrix
  // and host refusal cases below.
  const char* kind = MatrixWhat(stop.tag);
  std::string text;
  switch (stop.reason) {
    case ReadStop::kEmpty: return words::kEmpty;  // of no offset
    case ReadStop::kHeaderShort: text = words::kHeaderShort; break;
    case ReadStop::kNotValueFile: text = words::kNotValueFile; break;
    case ReadStop::kUnknownVersion:
      text = Words(words::kUnknownVersion, {{"version", number(stop.value)}, {"form", number(stop.form)}});
      break;
    case ReadStop::kNoEndRecord: text = words::kNoEndRecord; break;
    case ReadStop::kHeadShort: text = words::kHeadShort; break;
    case ReadStop::kSkipPastEnd: text = Words(words::kSkipPastEnd, {{"length", number(stop.length)}}); break;
    case ReadStop::kNamePrefixInvalid: text = words::kNamePrefixInvalid; break;
    case ReadStop::kNameShort: text = words::kNameShort; break;
    case ReadStop::kMatrixShort:
      // Element 0 stands for no particular element and takes the wording without a number.
      text = stop.element ? Words(words::kMatrixShortElement, {{"kind", kind}, {"element", number(stop.element)}})
                          : Words(words::kMatrixShort, {{"kind", kind}});
      break;
    case ReadStop::kHostRefuses:
      text = Words(words::kHostRefuses, {{"kind", kind}, {"rows", number(stop.rows)}, {"cols", number(stop.cols)}});
      break;
    case ReadStop::kNoMemory: text = words::kNoMemory; break;
  }
  return Offset(stop.offset) + text;
}

std::string EventText(const ReadEvent& event) {
  const auto number = [](uint64_t n) { return std::to_string(n); };
  const std::string code_page = number(event.code_page);
  std::string text;
  switch (event.kind) {
    case ReadEvent::kSkippedAltString:
      text = event.keyed ? Words(words::kSkippedAltStringAfterName, {{"key", QuotedText(event.key)}})
                         : words::kSkippedAltStringBeforeName;
      break;
    case ReadEvent::kSkippedUnknownTag:
      text = Words(words::kSkippedUnknownTag, {{"tag", number(event.tag)}, {"byte_count", ByteCount(event.length)}});
      break;
    case ReadEvent::kValueReplaced:
      // Two offsets appear in this message: other_offset inside the text, and the event's own in
      // front of it.
      text = Words(words::kValueReplaced, {{"other_offset", number(event.other_offset)}, {"key", QuotedText(event.key)}});
      break;
    case ReadEvent::kNameNotUtf8: text = Words(words::kNameNotUtf8, {{"bytes", HexShown(event.bytes)}}); break;
    case ReadEvent::kNameZeroByte: text = Words(words::kNameZeroByte, {{"byte_count", ByteCount(event.count)}}); break;
    case ReadEvent::kNameNoLength: text = words::kNameNoLength; break;
    case ReadEvent::kNameCodePage:
      text = Words(words::kNameCodePage,
                   {{"bytes", HexShown(event.bytes)}, {"code_page", code_page}, {"text", QuotedShown(event.text)}});
      break;
    case ReadEvent::kElementCodePage:
      text = Words(words::kElementCodePage, {{"index", number(event.index)},
                                             {"bytes", HexShown(event.bytes)},
                                             {"code_page", code_page},
                                             {"text", QuotedShown(event.text)}});
      break;
    case ReadEvent::kElementZeroByte:
      text = Words(words::kElementZeroByte, {{"index", number(event.index)}, {"byte_count", ByteCount(event.count)}});
      break;
    case ReadEvent::kBytesAfterEnd: text = Words(words::kBytesAfterEnd, {{"byte_count", ByteCount(event.count)}}); break;
  }
  return Offset(event.offset) + text;
}

std::string UnreportedText(uint64_t offset, uint64_t count) {
  const std::string more = count == 1 ? "1 more event" : std::to_string(count) + " more events";
  return Offset(offset) + Words(words::kEventsNotReported, {{"event_count", more}});
}

// Copies the template and replaces each {name} by the first field of that name. With only tag
// given as 300, "tag {tag}, {n}" becomes "tag 300, {n}".
std::string Words(std::string_view words, std::initializer_list<WordField> fields) {
  std::string out;
  for (size_t i = 0; i < words.size();) {
    const size_t open = words.find('{', i);
    const size_t close = open == std::string_view::npos ? open : words.find('}', open);
    // With no complete {name} left, the rest is copied as it stands, a lone '{' included.
    if (close == std::string_view::npos) {
      out += words.substr(i);
      break;
    }
    out += words.substr(i, open - i);
    const std::string_view name = words.substr(open + 1, close - open - 1);
    bool filled = false;
    for (const WordField& field : fields) {
      if (field.name == name) {
        out += field.value;
        filled = true;
        break;
      }
    }
    if (!filled) out += words.substr(open, close - open + 1);  // a field not given stays as the table has it
    // The scan goes on in the template, not in the output, so a key that itself contains "{tag}"
    // is never expanded.
    i = close + 1;
  }
  return out;
}

}  // namespace tnmap
