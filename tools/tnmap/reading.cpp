/*
 * Opens a value file, runs the record reader over it and puts what the reader reports into words
 * for the user. ValueFile owns the open stream, and its Read hands the records to a taker and the
 * reports to an observer. ReadAccount is such an observer: it turns events and the stop into text
 * through EventText and StopText, and notes whether a name was met. ChooseReadAs joins the two in
 * a trial read that settles whether a file is read as a Map or as a container.
 */
#include "tools/tnmap/reading.h"

#include <cstdio>

#include "files/tags.h"
#include "host/tn_xlib.h"
#include "platform/platform.h"
#include "refhost/refhost_control.h"
#include "tools/tnmap/platform.h"
#include "tools/tnmap/text.h"

namespace tnmap {
namespace {

constexpr const char* kKnownHeaders =
    "a value file begins with 31 23 02 00 01 00 (version 1), FF 31 23 02 02 00 (version 2) "
    "or FF 31 23 02 03 00 (version 3)";

// Bytes of a text shown in a message, and characters of a text.
constexpr size_t kBytesShown = 16;
// Counted in characters, not UTF-16 units: 40 characters outside the basic plane take 80 units.
constexpr size_t kCharactersShown = 40;

std::string Offset(uint64_t at) { return "offset " + std::to_string(at) + ": "; }

// Any tag other than the real and complex ones is worded as "string", so callers pass matrix tags
// only.
const char* MatrixWhat(uint16_t tag) {
  return tag == TAG_REAL_MATRIX ? "real" : tag == TAG_COMPLEX_MATRIX ? "complex" : "string";
}

std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "61 62 …": the first bytes of a text.
std::string HexShown(std::string_view bytes) {
  std::string out;
  // Room for a space, two hex digits and the closing zero.
  char hex[4];
  for (size_t i = 0; i < bytes.size() && i < kBytesShown; ++i) {
    std::snprintf(hex, sizeof hex, "%s%02X", i ? " " : "", static_cast<unsigned char>(bytes[i]));
    out += hex;
  }
  return bytes.size() > kBytesShown ? out + " …" : out;
}

// The text quoted, cut after its first characters with "…" after the quote.
std::string QuotedShown(TnStringView text) {
  size_t units = 0;
  for (size_t characters = 0; units < text.size() && characters < kCharactersShown; ++characters) {
    // A high surrogate counts as one character together with the unit after it, so the cut does
    // not split a pair. As the last unit of the text it counts alone.
    const bool pair = text[units] >= 0xD800 && text[units] < 0xDC00 && units + 1 < text.size();
    units += pair ? 2 : 1;
  }
  // The mark stands outside the quotes, so it cannot be taken for part of the text.
  return QuotedText(text.substr(0, units)) + (units < text.size() ? "…" : "");
}

}  // namespace

bool ValueFile::Open(const std::string& path, std::string* problem) {
  // Whatever an earlier Open left is released first, so one object can serve several files in
  // turn.
  Close();
  const TnString name = Utf16FromUtf8Lossy(path);
  // Cleared before the attempt, so that the error asked for below belongs to this open and not to
  // an earlier one.
  refhost_clear_file_error();
  switch (OpenRecordStream(name.c_str(), true, &stream_)) {
    case StreamOpened::kOpened: break;
    case StreamOpened::kFileNotOpened: {
      // The reason is sought in order: the system's words, which are empty off Windows, then the
      // host's last file error, then a fixed text.
      std::string reason = WhyNotOpened(path, false);  // Windows' own words
      if (reason.empty()) reason = refhost_last_file_error();
      *problem = reason.empty() ? "cannot open it" : reason;
      return false;
    }
    case StreamOpened::kNotCompoundFile: *problem = "not a readable compound file"; return false;
    case StreamOpened::kNoStream: *problem = "the compound file has no stream \"Container 1\""; return false;
  }
  // A stream that does not state its size gets the size of the file as the host gives it.
  size_ = stream_.size != kSizeUnknown ? stream_.size : refhost_file_size(stream_.file);
  return true;
}

// Without an open file this returns 0 and calls neither taker nor observer. The taker may be null,
// as in ChooseReadAs, when only the observer's reports matter.
int ValueFile::Read(ReadAs as, ValueTaker* taker, ReadObserver* observer) {
  if (!stream_.file) return 0;
  ByteSource source(stream_.file, stream_.size);
  return ReadRecords(source, as, taker, observer);
}

void ValueFile::Close() {
  // The file is closed before the storage is released. The fresh OpenedStream then drops both
  // handles, so that a second Close does not release them again.
  if (stream_.file) x_file_close(stream_.file);
  CompoundStorageRelease(stream_.storage);
  stream_ = OpenedStream{};
}

// When texts are not kept, replaces is not updated either, so it means something only in an
// account that keeps them.
void ReadAccount::Event(const ReadEvent& event) {
  if (!keep_) return;
  events.push_back(EventText(event));
  replaces = replaces || event.kind == ReadEvent::kValueReplaced;
}

// Unlike the text, name_met is set whether or not texts are kept, since ChooseReadAs relies on it
// even when its caller wants no account. Once true it stays true.
void ReadAccount::Stopped(const ReadStop& stop) {
  if (keep_) problem = StopText(stop);
  name_met = name_met || (stop_at_name_ && stop.tag == TAG_NAME);
}

// A compound file is read as a container even when a Map was asked for, because that test comes
// first. When neither argument decides, the file is read once as a container with no taker:
// stopping at a name record means a Map. A file that does not open gives kContainer, and the
// reason is dropped here.
ReadAs ChooseReadAs(const std::string& path, LoadAs as, bool compound, std::optional<ReadAccount>* container_read) {
  if (as == LoadAs::Container || compound) return ReadAs::kContainer;
  if (as == LoadAs::Map) return ReadAs::kMap;
  ValueFile file;
  std::string problem;
  if (!file.Open(path, &problem)) return ReadAs::kContainer;
  ReadAccount watch(true, container_read != nullptr);
  file.Read(ReadAs::kContainer, nullptr, &watch);
  if (watch.name_met) return ReadAs::kMap;
  // The account is handed over only when the trial read met no name; on every other path
  // container_read is left as it was.
  if (container_read) container_read->emplace(std::move(watch));
  return ReadAs::kContainer;
}

// An empty file is the one case worded without an offset. The return after the switch covers a
// reason that no case names.
std::string StopText(const ReadStop& stop) {
  const std::string at = Offset(stop.offset);
  switch (stop.reason) {
    case ReadStop::kEmpty: return "the file is empty";
    case ReadStop::kHeaderShort: return at + "the file ends inside the header";
    case ReadStop::kNotValueFile: return at + "not a value file: " + kKnownHeaders;
    case ReadStop::kUnknownVersion:
      return at + "unknown version " + std::to_string(stop.value) + " in a header of the form of version " +
             std::to_string(stop.form) + ": " + kKnownHeaders;
    case ReadStop::kNoEndRecord: return at + "the file ends before the end record (TAG_END)";
    case ReadStop::kHeadShort: return at + "the file ends inside a record head";
    case ReadStop::kSkipPastEnd:
      return at + "the record says it is " + std::to_string(stop.length) +
             " bytes long, which runs past the end of the file";
    case ReadStop::kNamePrefixInvalid:
      return at + "the name's length prefix FF FE FF is no length; a Map reader loses its place here";
    case ReadStop::kNameShort: return at + "the file ends inside a name record";
    // Element 0 means that no element is to be named. With offset 40, a real matrix and element 3
    // the text is "offset 40: the file ends inside a real matrix record (element 3)".
    case ReadStop::kMatrixShort:
      return at + "the file ends inside a " + MatrixWhat(stop.tag) + " matrix record" +
             (stop.element ? " (element " + std::to_string(stop.element) + ")" : "");
    // Each dimension may fit while the product does not: 65536 x 65536 is 4294967296, above the
    // signed 32-bit limit of 2147483647.
    case ReadStop::kHostRefuses:
      return at + "a " + MatrixWhat(stop.tag) + " matrix of " + std::to_string(stop.rows) + " x " +
             std::to_string(stop.cols) +
             ": the host refuses it (rows, cols and their product must fit a signed 32-bit integer)";
    case ReadStop::kNoMemory: return at + "the reference host refused the memory to read this record";
  }
  return at + "the reading stopped";
}

std::string EventText(const ReadEvent& event) {
  const std::string at = Offset(event.offset);
  // Built for every event, though only the two code page cases use it.
  const std::string code_page = "code page " + std::to_string(event.code_page);
  switch (event.kind) {
    // keyed, not an empty key, tells that no name came before, since a name can itself be read as
    // the empty key.
    case ReadEvent::kSkippedAltString:
      return at + "a string record (tag 161) " +
             (event.keyed ? "after the name " + QuotedText(event.key) : std::string("before any name")) +
             " was skipped: a Map takes tags 4, 5 and 6 only";
    case ReadEvent::kSkippedUnknownTag:
      return at + "a record of unknown tag " + std::to_string(event.tag) + " (" +
             Count(event.length, "byte", "bytes") + ") was skipped: no reader takes it";
    // The offset in front is that of the new value; other_offset is that of the value it
    // displaces.
    case ReadEvent::kValueReplaced:
      return at + "this value replaces the one at offset " + std::to_string(event.other_offset) + " under the key " +
             QuotedText(event.key) + ": a Map keeps one value per key";
    case ReadEvent::kNameNotUtf8:
      return at + "the name (bytes " + HexShown(event.bytes) + ") is not UTF-8; the module reads it as the empty key";
    case ReadEvent::kNameZeroByte:
      return at + "the name holds a zero byte; the module reads only the " + Count(event.count, "byte", "bytes") +
             " before it";
    case ReadEvent::kNameNoLength:
      return at + "the name's length prefix states no length; the module reads on from right after it, under the "
                  "empty key";
    // The bytes are shown beside the text read from them, so the user can see what the conversion
    // changed.
    case ReadEvent::kNameCodePage:
      return at + "the name (bytes " + HexShown(event.bytes) + ") does not come back through " + code_page +
             " as the same bytes; the module reads it as " + QuotedShown(event.text);
    case ReadEvent::kElementCodePage:
      return at + "string element " + std::to_string(event.index) + " (bytes " + HexShown(event.bytes) +
             ") does not come back through " + code_page + " as the same bytes; the module reads it as " +
             QuotedShown(event.text);
    case ReadEvent::kElementZeroByte:
      return at + "string element " + std::to_string(event.index) + " holds a zero byte; the module reads only the " +
             Count(event.count, "byte", "bytes") + " before it";
    case ReadEvent::kBytesAfterEnd:
      return at + Count(event.count, "byte", "bytes") + " after the end record, which no reader takes";
  }
  return at + "the read changed a value";
}

}  // namespace tnmap
