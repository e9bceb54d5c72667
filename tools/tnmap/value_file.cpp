/*
 * Opens a value file's record stream, reads it from its start as often as asked, and puts what the
 * reader reports into sentences. ValueFile owns the handle and the storage; a successful Open has
 * to come before Read, which passes the bytes to ReadRecords and the caller's observer.
 * ReadAccount is such an observer: it turns events and the stop into text through EventText and
 * StopText, whose wording comes from the words tables, filled in by Words. ChooseReadAs makes a
 * trial read with a ReadAccount to settle how the file is read for real.
 */
#include "tools/tnmap/value_file.h"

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

std::string Offset(uint64_t at) { return "offset " + std::to_string(at) + ": "; }

// A tag that is neither real nor complex gives "string", so StopText can call this for every stop
// and use the result only where a matrix is concerned.
const char* MatrixWhat(uint16_t tag) {
  return tag == TAG_REAL_MATRIX ? "real" : tag == TAG_COMPLEX_MATRIX ? "complex" : "string";
}

std::string ByteCount(uint64_t n) { return n == 1 ? "1 byte" : std::to_string(n) + " bytes"; }

}  // namespace

// Closing first lets one ValueFile open several paths in turn without leaking the earlier handle.
// The host's file error is cleared before the attempt, so that a reason fetched below belongs to
// this open and not to an earlier one.
bool ValueFile::Open(const std::string& path, std::string* problem) {
  Close();
  const TnString name = HostPath(path);
  refhost_clear_file_error();
  switch (OpenValueFile(name.c_str(), &stream_)) {
    case StreamOpened::kOpened: break;
    case StreamOpened::kFileNotOpened: {
      // The reason is sought in three steps: the system's, then the host's last file error, then a
      // fixed phrase, so *problem is never left empty here.
      std::string reason = WhyNotOpened(path, false);  // Windows' own words
      if (reason.empty()) reason = refhost_last_file_error();
      *problem = reason.empty() ? "cannot open it" : reason;
      return false;
    }
    case StreamOpened::kNotCompoundFile: *problem = words::kNotCompoundFile; return false;
    case StreamOpened::kNoStream: *problem = words::kNoContainerStream; return false;
  }
  // When opening learned no size, it is asked of the file handle instead.
  size_ = stream_.size != kSizeUnknown ? stream_.size : refhost_file_size(stream_.file);
  return true;
}

int ValueFile::Read(ReadAs as, ValueTaker* taker, ReadObserver* observer) {
  // Only a second or later read has to go back to the start; the first takes the handle as Open
  // left it. When going back fails, 0 is returned before ReadRecords runs, so the observer hears
  // neither End nor Stopped.
  if (read_ && !(compound() ? CompoundStreamReopen(&stream_) : refhost_file_rewind(stream_.file) == 1)) {
    stream_.first_size = 0;
    return 0;
  }
  if (!stream_.file) return 0;
  read_ = true;
  const size_t first = stream_.first_size;
  // The size is cleared once taken: after a rewind a plain file delivers its opening bytes again,
  // and handing over stream_.first as well would give them twice.
  stream_.first_size = 0;  // taken by this read
  ByteSource source(stream_.file, stream_.size, stream_.first, first);
  return ReadRecords(source, as, taker, observer);
}

void ValueFile::Close() {
  if (stream_.file) x_file_close(stream_.file);
  CompoundStorageRelease(stream_.storage);
  // The reset forgets the closed handle, so the destructor does not close it again after an
  // explicit Close.
  stream_ = OpenedStream{};
  read_ = false;
}

void ReadAccount::Event(const ReadEvent& event) {
  if (!keep_) return;
  // Noted ahead of the limit below, so that a replacement sets the flag even when its own line is
  // no longer kept.
  replaces = replaces || event.kind == ReadEvent::kValueReplaced;
  if (events.size() < kEventsReported) {
    events.push_back(EventText(event));
    return;
  }
  // The old count is tested, so only the first event past the limit stores its offset. Three
  // events beyond the limit end up as one line with that offset and the count 3.
  if (unreported_++ == 0) first_unreported_ = event.offset;
}

void ReadAccount::Stopped(const ReadStop& stop) {
  if (keep_) problem = StopText(stop);
  // A stop at a name record counts as meeting a name too, so a file damaged inside its first name
  // is still taken for a Map.
  name_met = name_met || (stop_at_name_ && stop.tag == TAG_NAME);
  CountUnreported();
}

void ReadAccount::CountUnreported() {
  if (unreported_ > 0) events.push_back(UnreportedText(first_unreported_, unreported_));
  // Back to zero, so a further call adds no second line.
  unreported_ = 0;
}

ReadAs ChooseReadAs(ValueFile& file, std::optional<ReadAs> as, std::optional<ReadAccount>* container_read) {
  // The compound test comes before the one for kMap: a compound file is read as a Container even
  // when a Map was asked for.
  if (as == ReadAs::kContainer || file.compound()) return ReadAs::kContainer;
  if (as == ReadAs::kMap) return ReadAs::kMap;
  // The account keeps text only if the caller wants it; otherwise the trial read just looks for a
  // name.
  ReadAccount watch(true, container_read != nullptr);
  file.Read(ReadAs::kContainer, nullptr, &watch);
  // The trial ended early here, so its account covers part of the file at most and container_read
  // stays unset.
  if (watch.name_met) return ReadAs::kMap;
  if (container_read) container_read->emplace(std::move(watch));
  return ReadAs::kContainer;
}

std::string StopText(const ReadStop& stop) {
  const auto number = [](uint64_t n) { return std::to_string(n); };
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
      // Element 0 means that the stop names no element, and the wording without one is used.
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
      // This line carries two places: other_offset within the sentence, and the event's own offset
      // in front of it.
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

// Fills the fields in one pass from left to right. A value put in is not scanned again, so a key
// that itself contains "{tag}" comes out as it is. With tag given as 7, "a {tag} in {x}" becomes
// "a 7 in {x}".
std::string Words(std::string_view words, std::initializer_list<WordField> fields) {
  std::string out;
  for (size_t i = 0; i < words.size();) {
    const size_t open = words.find('{', i);
    // With no opening brace, close becomes npos as well, so the one test below covers both a text
    // without further fields and a brace left open; the rest is then copied unchanged.
    const size_t close = open == std::string_view::npos ? open : words.find('}', open);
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
    i = close + 1;
  }
  return out;
}

}  // namespace tnmap
