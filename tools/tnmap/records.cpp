/*
 * Decodes the records of a value file one after another and either prints them as a table, a
 * summary or JSON, or checks their names and strings for texts that read differently from what the
 * file holds. RecordSource opens the bytes, Cursor buffers them, and Walker turns them into one
 * RecordLine at a time, which goes to a callback while the totals gather in a Listing. The three
 * print functions are such callbacks, differing just in layout; the check runs the same walk with
 * TextChecks in place of a callback. Damage is not thrown: it ends the walk, and its text travels
 * in Listing::problem up to the caller. A walk moves the source forward and nothing rewinds it, so
 * a second walk needs a newly opened source.
 */
#include "tools/tnmap/records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include "files/record_stream.h"
#include "files/tags.h"
#include "host/tn_xlib.h"
#include "platform/platform.h"
#include "refhost/refhost_control.h"
#include "tools/tnmap/json.h"
#include "tools/tnmap/output.h"
#include "tools/tnmap/text.h"

namespace tnmap {
namespace {

constexpr const tn_char* kStreamName = TN_TEXT("Container 1");
constexpr uint32_t kStreamReadExclusive = 0x10;  // STGM_READ | STGM_SHARE_EXCLUSIVE, as the module opens it
constexpr size_t kPiece = 1 << 20;  // the stream is read, and the listing written, in pieces this large
// Most bytes one x_file_seek call is given; RecordSource::Skip splits longer distances.
constexpr uint32_t kLargestSeek = std::numeric_limits<uint32_t>::max();

// ---- reading the stream piece by piece ----

// Reads little-endian fields from a record source through a buffer, never
// past the end. A read the source cannot do whole (a damaged compound file)
// is tried again for just the bytes asked, as the module asks for them.
class Cursor {
 public:
  // The source is held by reference and must outlive the cursor.
  explicit Cursor(RecordSource& source) : source_(source), buffer_(kPiece) {}
  // Counts bytes handed out or skipped. The source itself stands further on, by whatever is
  // buffered and not yet taken.
  uint64_t pos() const { return pos_; }
  // Rests on the stated size of the source; the comparison keeps the unsigned subtraction from
  // wrapping to a huge count once pos_ is at or past that size.
  uint64_t remaining() const { return source_.size() > pos_ ? source_.size() - pos_ : 0; }
  // Tries to buffer a byte instead of comparing sizes, so it answers by what the source really
  // delivers.
  bool at_end() { return !Ensure(1); }

  // These four take a whole field or nothing: on false, *out and the position are unchanged.
  bool Byte(uint8_t* out) { return Take(out, 1); }
  bool U16(uint16_t* out) { return Take(out, 2); }
  bool U32(uint32_t* out) { return Take(out, 4); }
  bool Double(double* out) { return Take(out, 8); }
  // n bytes of which the first keep go to *out, the rest are skipped.
  bool Bytes(uint64_t n, uint64_t keep, std::string* out) {
    // Clamping first means memory is set aside for the kept part only, and n - keep below cannot
    // wrap.
    keep = std::min(n, keep);
    out->resize(static_cast<size_t>(keep));
    return Take(out->data(), static_cast<size_t>(keep)) && Skip(n - keep);
  }
  // Moves within the buffer when it can. With 100 bytes buffered, skipping 150 seeks the source by
  // 50 and empties the buffer, since the source already stands behind the buffered bytes.
  bool Skip(uint64_t n) {
    const size_t buffered = end_ - begin_;
    if (n <= buffered) {
      begin_ += static_cast<size_t>(n);
      pos_ += n;
      return true;
    }
    // Seeks before the buffer is dropped, so a failed seek leaves the cursor's own state as it
    // was.
    if (!source_.Skip(n - buffered)) return false;
    begin_ = end_ = 0;
    pos_ += n;
    return true;
  }

 private:
  bool Take(void* out, size_t n) {  // the format and this machine are little-endian
    if (n == 0) return true;
    if (!Ensure(n)) return false;
    std::memcpy(out, buffer_.data() + begin_, n);
    begin_ += n;
    pos_ += n;
    return true;
  }
  // True when n bytes are buffered (n at most the buffer's size).
  bool Ensure(size_t n) {
    // Happens just for a text kept whole that is longer than kPiece; the buffer then keeps its
    // larger size.
    if (n > buffer_.size()) buffer_.resize(n);
    while (end_ - begin_ < n) {
      // Unread bytes move to the front so that n contiguous bytes fit behind begin_. From here on
      // begin_ is 0 and end_ alone is the number of unread bytes.
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      const size_t missing = n - end_;
      size_t got = source_.Read(buffer_.data() + end_, buffer_.size() - end_);
      // The retry for the exact need: with 8 bytes wanted and 3 buffered, the first call asks for
      // all the free room and this one for 5. It is left out when the first call already asked for
      // no more than that.
      if (got == 0 && buffer_.size() - end_ > missing) got = source_.Read(buffer_.data() + end_, missing);
      // Bytes gathered so far stay buffered and pos_ has not moved, so the caller can still report
      // where it stood.
      if (got == 0) return false;
      end_ += got;
    }
    return true;
  }

  RecordSource& source_;
  std::vector<unsigned char> buffer_;
  // Unread bytes lie from begin_ up to end_, with begin_ <= end_ <= buffer_.size().
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t pos_ = 0;
};

// ---- the walk ----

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
// Unlisted tags fit too: "unknown tag 65535" takes 17 characters.
constexpr int kTagWidth = 21;  // the longest tag name, TAG_STRING_MATRIX_ALT

constexpr const char* kHeaderShort = "the file ends inside the header";
constexpr const char* kKnownHeaders =
    "a value file begins with 31 23 02 00 01 00 (version 1), FF 31 23 02 02 00 (version 2) "
    "or FF 31 23 02 03 00 (version 3)";

std::string Offset(uint64_t at) { return "offset " + std::to_string(at) + ": "; }

// Text of versions 1 and 2: the bytes before the first zero byte, in the ANSI
// code page, converted as the module converts them.
TnString CodePageText(const std::string& bytes) {
  // c_str() is what cuts at the first zero byte: the converter sees a terminated string, whatever
  // length bytes has.
  tn_char* converted = AnsiToUtf16(bytes.c_str(), AnsiCodePage());
  // A failed conversion becomes a single U+FFFD, which TextChecks then finds like any other
  // undefined byte.
  if (!converted) return TN_TEXT("\uFFFD");
  TnString text(converted);
  // The converted text is ours to release, with x_free, once it has been copied.
  x_free(converted);
  return text;
}

// Cuts text after limit characters (code points); true when it did.
bool Shorten(TnString* text, size_t limit) {
  // Counts characters but cuts at UTF-16 units, so a surrogate pair is not split. With limit 2,
  // "A", a pair and "B" are 4 units and are cut to 3. A text of exactly limit characters is left
  // whole and answers false.
  size_t units = 0;
  for (size_t characters = 0; units < text->size(); ++characters) {
    if (characters == limit) {
      text->resize(units);
      return true;
    }
    // Any unit after a high surrogate counts as its partner; a high surrogate at the very end
    // counts alone, which keeps units within the text.
    const bool pair = (*text)[units] >= 0xD800 && (*text)[units] < 0xDC00 && units + 1 < text->size();
    units += pair ? 2 : 1;
  }
  return false;
}

std::string HexBytes(const std::string& bytes) {
  std::string out;
  char hex[4];
  for (const char byte : bytes) {
    // Four chars hold a space, two digits and the terminator. The cast keeps bytes from 80 up from
    // being widened as negative numbers.
    std::snprintf(hex, sizeof hex, "%s%02X", out.empty() ? "" : " ", static_cast<unsigned char>(byte));
    out += hex;
  }
  return out;
}

// Texts the module reads other than the file holds them (TextChange).
class TextChecks {
 public:
  // A name's bytes, all of them.
  void Name(int version, uint64_t at, const std::string& bytes) {
    // Three checks in turn: a zero byte, the encoding, and a key already seen. One name can give
    // several findings. Without a zero byte, substr with npos takes the whole name.
    const size_t zero = bytes.find('\0');
    const std::string text = bytes.substr(0, zero);
    if (zero != std::string::npos)
      Found(at, true, "the name holds a zero byte; the module reads only the " + std::to_string(zero) + " bytes before it");
    TnString key;
    if (version == 3) {
      // A strict conversion, unlike the lossy one used for display. When it fails, key stays
      // empty, so a second unreadable name is also reported as a repeat of the empty key.
      if (std::optional<TnString> utf16 = Utf16FromUtf8(text)) {
        key = std::move(*utf16);
      } else {
        Found(at, true, "the name (bytes " + HexBytes(text) + ") is not UTF-8; the module reads it as the empty key");
      }
    } else {
      key = CodePageText(text);
      if (key.find(tn_char(0xFFFD)) != TnString::npos)
        Found(at, true, "the name (bytes " + HexBytes(text) + ") holds a byte that code page " +
                      std::to_string(AnsiCodePage()) + " leaves undefined; the module reads it as U+FFFD");
    }
    // emplace leaves an existing entry alone, so the first offset is kept: of equal names at 6, 40
    // and 90, both later ones refer to offset 6.
    const auto [first, fresh] = keys_.emplace(key, at);
    if (!fresh)
      Found(at, true, "the name reads as the key " + QuotedText(key) + ", as the name at offset " +
                    std::to_string(first->second) + " does; the Map keeps one value for both");
  }

  // A string element of a version-1 or -2 file; index from 0.
  void Element(uint64_t at, uint64_t index, const std::string& bytes) {
    // Runs on every element of older files, so it returns early and builds a message for bad ones
    // only.
    if (CodePageText(bytes).find(tn_char(0xFFFD)) == TnString::npos) return;
    Found(at, false, "string element " + std::to_string(index + 1) + " holds a byte that code page " +
                  std::to_string(AnsiCodePage()) + " leaves undefined; the module reads it as U+FFFD");
  }

  // In the order the walk meets them. The offset in each text is that of the record, not of the
  // byte at fault.
  std::vector<TextChange> findings;

 private:
  void Found(uint64_t at, bool of_name, const std::string& what) { findings.push_back({of_name, Offset(at) + what}); }

  std::map<TnString, uint64_t> keys_;  // each key read, and the first name's offset
};

// Walks the records; each Read* sets problem_ on damage and answers false.
// With checks, every name and version-1/2 string element is also handed to
// them, whole.
class Walker {
 public:
  // Source, options and report are all kept by reference. The callers run Walk() in the expression
  // that builds the Walker; kept in a variable after being given nullptr for report, it would
  // refer to a std::function that is gone.
  Walker(RecordSource& source, const WalkOptions& options, const std::function<void(const RecordLine&)>& report,
         TextChecks* checks = nullptr)
      : cursor_(source), options_(options), report_(report), checks_(checks), empty_(source.size() == 0) {}

  // Meant to run once per Walker, as the cursor and the totals carry on from where they stand.
  // Each round reads a head, then a body according to its tag, then reports.
  Listing Walk() {
    if (!ReadHeader()) return Finish();
    while (true) {
      // options_.from counts from 1, so it must not be 0 here. With from 3 and limit 2, before is
      // 2 and the walk stops once 4 values have been read. The first comparison below keeps the
      // subtraction from wrapping.
      const uint64_t before = options_.from - 1;  // values before the range
      if (listing_.values >= before && listing_.values - before >= options_.limit) {
        // Stopping at the limit is not damage: problem_ stays empty, though the end record has not
        // been reached.
        listing_.stopped = true;
        return Finish();
      }
      RecordLine line;
      line.offset = cursor_.pos();
      uint32_t length = 0;
      if (!ReadHead(&line.tag, &length)) return Finish();
      line.length = length;
      line.tag_name = TagName(line.tag);
      // The number of the value this record is or comes before. A name read after value 4 gets 5,
      // so it is reported or left out together with its value.
      line.value_index = listing_.values + 1;
      const uint64_t body = cursor_.pos();
      bool ok = true;
      switch (line.tag) {
        case TAG_END:
          line.body = RecordLine::Body::End;
          // Index 0 gets the end record past the range test in Report.
          line.value_index = 0;
          Report(line);
          listing_.complete = true;
          listing_.bytes_after_end = cursor_.remaining();
          return Finish();
        case TAG_REAL_MATRIX:
        case TAG_STRING_MATRIX:
        case TAG_STRING_MATRIX_ALT:
        case TAG_COMPLEX_MATRIX:
          line.body = RecordLine::Body::Matrix;
          ok = ReadMatrix(&line);
          // Counted before ok is looked at, so a matrix that breaks off is in the total although
          // it is not reported.
          ++listing_.values;
          break;
        case TAG_NAME:
          line.body = RecordLine::Body::Name;
          // Set for names outside the range too, and before the name is known to be readable.
          listing_.has_names = true;
          ok = ReadName(&line);
          break;
        default:
          line.body = RecordLine::Body::Skipped;
          // The one case that trusts the length in the head. Names and matrices are walked by
          // their own counts, which is how a wrong length comes to light.
          if (!cursor_.Skip(length)) ok = Fail(line.offset, "the record says it is " + std::to_string(length) +
                                                                " bytes long, which runs past the end of the file");
          break;
      }
      if (!ok) return Finish();
      // What the body really took, head excluded; the printers compare it with the length the head
      // states.
      line.body_length = cursor_.pos() - body;
      Report(line);
    }
  }

 private:
  Listing Finish() {
    listing_.problem = problem_;
    return listing_;
  }

  // Subtracting instead of adding from and limit avoids overflow with a very large limit. With
  // from 3 and limit 2, values 3 and 4 are in range and 5 is not.
  bool InRange(uint64_t value_index) const {
    return value_index >= options_.from && value_index - options_.from < options_.limit;
  }

  // Without a callback, as in CheckRecords, the walk still decodes and counts but reports nothing.
  void Report(const RecordLine& line) {
    if (report_ && (line.value_index == 0 || InRange(line.value_index))) report_(line);
  }

  // Answers false so that a reader can set the problem and leave in one statement.
  bool Fail(uint64_t at, const std::string& what) {
    problem_ = Offset(at) + what;
    return false;
  }

  // Exactly the three header sequences of versions 1, 2 and 3, failing at the
  // first byte that does not fit.
  bool ReadHeader() {
    // The first byte picks the form. 31 23 02 00 01 00 is read as two single bytes, a length word
    // of 2 and version word 1; FF 31 23 02 03 00 as the escape byte, a tag word, a single length
    // byte and version word 3.
    uint8_t first = 0;
    if (!cursor_.Byte(&first)) {
      // A source that states a size but yields no first byte is reported as cut short, not as
      // empty.
      if (!empty_) return Fail(0, kHeaderShort);
      problem_ = "the file is empty";
      return false;
    }
    uint16_t version = 0;
    if (first == 0x31) {
      // version is also where the length word lands, so Version() has to come last to leave the
      // right number in it.
      if (!HeaderByte(0x23) || !HeaderWord(kHeaderBodyLength, &version) || !Version(1, 1, 1, &version)) return false;
    } else if (first == kByteEscape) {
      if (!HeaderWord(TAG_HEADER, &version) || !HeaderByte(kHeaderBodyLength) || !Version(2, 3, 2, &version))
        return false;
    } else {
      return Fail(0, std::string("not a value file: ") + kKnownHeaders);
    }
    // Set only when the whole header fits. Record heads and texts are decoded by this number from
    // here on.
    listing_.version = version;
    RecordLine line;
    line.body = RecordLine::Body::Header;
    line.tag = TAG_HEADER;
    line.tag_name = TagName(TAG_HEADER);
    line.length = line.body_length = kHeaderBodyLength;
    line.version = version;
    Report(line);
    return true;
  }

  bool HeaderByte(uint8_t expected) {
    // Taken before the read, so a mismatch names the byte at fault, whereas a file that ends too
    // early is reported at offset 0.
    const uint64_t at = cursor_.pos();
    uint8_t byte = 0;
    if (!cursor_.Byte(&byte)) return Fail(0, kHeaderShort);
    return byte == expected ? true : Fail(at, std::string("not a value file: ") + kKnownHeaders);
  }

  // A uint16 that must be expected; *out is what was read.
  bool HeaderWord(uint16_t expected, uint16_t* out) {
    const uint64_t at = cursor_.pos();
    if (!cursor_.U16(out)) return Fail(0, kHeaderShort);
    return *out == expected ? true : Fail(at, std::string("not a value file: ") + kKnownHeaders);
  }

  // The version word of a header of the form of version form: lowest to highest.
  bool Version(uint16_t lowest, uint16_t highest, int form, uint16_t* out) {
    // The second form covers versions 2 and 3, so the message gives the number found as well as
    // the form it was found in.
    const uint64_t at = cursor_.pos();
    if (!cursor_.U16(out)) return Fail(0, kHeaderShort);
    if (*out >= lowest && *out <= highest) return true;
    return Fail(at, "unknown version " + std::to_string(*out) + " in a header of the form of version " +
                        std::to_string(form) + ": " + kKnownHeaders);
  }

  bool ReadHead(uint16_t* tag, uint32_t* length) {
    const uint64_t at = cursor_.pos();
    // Tested first to tell a file that merely lacks its end record from one cut inside a head.
    if (cursor_.at_end()) return Fail(at, "the file ends before the end record (TAG_END)");
    bool ok = false;
    // Version 1 starts with two words, so a head takes 4 bytes, or 8 when the length is escaped.
    // The later versions start with single bytes: 2 at least, and 10 with a wide tag (3 bytes) and
    // a 32-bit length (7 bytes).
    if (listing_.version == 1) {
      uint16_t word = 0;
      ok = cursor_.U16(tag) && cursor_.U16(&word);
      *length = word;
      if (ok && word == kWordEscape) ok = cursor_.U32(length);
    } else {
      uint8_t byte = 0;
      uint16_t word = 0;
      ok = cursor_.Byte(&byte);
      *tag = byte;
      // Replaces the escape value just stored in *tag by the real tag.
      if (ok && byte == kByteEscape) ok = cursor_.U16(tag);
      if (ok) ok = cursor_.Byte(&byte);
      *length = byte;
      if (ok && byte == kByteEscape) {
        ok = cursor_.U16(&word);
        *length = word;
        if (ok && word == kWordEscape) ok = cursor_.U32(length);
      }
    }
    // Reports where the head began, not where the bytes ran out.
    return ok ? true : Fail(at, "the file ends inside a record head");
  }

  // Bytes of a text kept to show text_limit characters of it (at most four
  // bytes each in any of the encodings) and tell whether there are more.
  uint64_t TextBytesKept() const { return uint64_t{options_.text_limit} * 4 + 4; }
  // All n bytes of a text, when the file still holds them (none otherwise:
  // reading them fails anyway, and nothing is set aside for a claim).
  uint64_t WholeIfHeld(uint64_t n) const { return n <= cursor_.remaining() ? n : 0; }

  // The name carries its own length in one byte, a word or 32 bits, each wider form announced by
  // the escape value of the one before. The length in the record head plays no part.
  bool ReadName(RecordLine* line) {
    uint8_t byte = 0;
    uint16_t word = 0;
    uint32_t n = 0;
    bool ok = cursor_.Byte(&byte);
    n = byte;
    if (ok && byte == kByteEscape) {
      ok = cursor_.U16(&word);
      n = word;
      if (ok && word == kNamePrefixInvalid)
        return Fail(line->offset, "the name's length prefix FF FE FF is no length; a Map reader loses its place here");
      if (ok && word == kWordEscape) ok = cursor_.U32(&n);
    }
    std::string text;
    // The checks need the whole name, because a zero byte or a difference between two names may
    // lie behind what is shown. Otherwise a piece will do: for 10 characters, 44 bytes are kept,
    // enough for an 11th of four bytes, so Shorten can tell that there are more.
    if (!ok || !cursor_.Bytes(n, checks_ ? WholeIfHeld(n) : TextBytesKept(), &text))
      return Fail(line->offset, "the file ends inside a name record");
    // Handed over before the cut at the zero byte, which the check has to see.
    if (checks_) checks_->Name(listing_.version, line->offset, text);
    const std::string name = text.substr(0, text.find('\0'));
    // Lossy, so a name that is not valid UTF-8 can still be shown.
    line->name = listing_.version == 3 ? Utf16FromUtf8Lossy(name) : CodePageText(name);
    line->name_shortened = Shorten(&line->name, options_.text_limit);
    return true;
  }

  // The body of a matrix record: rows, cols, then the elements; the first
  // element_limit of them decoded (none for a value out of range), the rest
  // only walked.
  bool ReadMatrix(RecordLine* line) {
    const uint16_t tag = line->tag;
    const bool strings = tag == TAG_STRING_MATRIX || tag == TAG_STRING_MATRIX_ALT;
    const char* what = tag == TAG_REAL_MATRIX ? "real" : tag == TAG_COMPLEX_MATRIX ? "complex" : "string";
    const std::string inside = std::string("the file ends inside a ") + what + " matrix record";
    uint32_t rows = 0, cols = 0;
    if (!cursor_.U32(&rows) || !cursor_.U32(&cols)) return Fail(line->offset, inside);
    // Widened before multiplying: in 32 bits, 65536 x 65536 would come out as 0.
    const uint64_t count = uint64_t{rows} * cols;
    constexpr uint64_t kHostLimit = std::numeric_limits<int32_t>::max();
    // Rows and cols are tested on their own because a product of 0 hides a large partner, as in
    // 3000000000 x 0. The casts to int32_t below depend on this.
    if (rows > kHostLimit || cols > kHostLimit || count > kHostLimit)
      return Fail(line->offset, "a " + std::string(what) + " matrix of " + std::to_string(rows) + " x " +
                                    std::to_string(cols) +
                                    ": the host refuses it (rows, cols and their product must fit a signed 32-bit "
                                    "integer)");
    Value& value = line->value;
    value.kind = tag == TAG_REAL_MATRIX ? Kind::Real : tag == TAG_COMPLEX_MATRIX ? Kind::Complex : Kind::String;
    value.rows = static_cast<int32_t>(rows);
    value.cols = static_cast<int32_t>(cols);
    line->count = count;
    // A 3 x 4 matrix with element_limit 5 has 5 elements decoded, and none when the value is out
    // of range.
    const uint64_t shown = InRange(line->value_index) ? std::min<uint64_t>(count, options_.element_limit) : 0;
    if (strings) {
      // Version 3 strings are stored as UTF-16, so the code page check does not apply to them.
      const bool check = checks_ && listing_.version != 3;
      // Strings differ in length and each states its own, so they are walked one by one even when
      // none is shown.
      for (uint64_t i = 0; i < count; ++i) {
        uint32_t n = 0;
        std::string bytes;
        // Three ways through an element: whole for the checks, the first piece for display, or
        // skipped without copying.
        const bool whole = cursor_.U32(&n) && (check ? cursor_.Bytes(n, WholeIfHeld(n), &bytes)
                                               : i < shown ? cursor_.Bytes(n, TextBytesKept(), &bytes)
                                                           : cursor_.Skip(n));
        if (!whole) return Fail(line->offset, inside + " (element " + std::to_string(i + 1) + ")");
        if (check) checks_->Element(line->offset, i, bytes);
        if (check && i < shown && bytes.size() > TextBytesKept()) bytes.resize(TextBytesKept());
        if (i >= shown) continue;
        // element_bytes, odd_bytes, shortened and value.strings each gain one entry per shown
        // element. The printers use one index for all four, so every path below must keep them in
        // step.
        line->element_bytes.push_back(n);
        line->odd_bytes.emplace_back();
        // A length of 0 is stored as no text at all, which keeps it apart from an element that has
        // bytes but reads as empty text.
        if (n == 0) {
          value.strings.emplace_back(std::nullopt);
          line->shortened.push_back(false);
          continue;
        }
        TnString text;
        if (listing_.version == 3) {
          // An odd count cannot be whole UTF-16 units, so the raw bytes are kept and shown as hex
          // instead. The text below drops the last byte: 5 bytes give 2 units.
          if (n % 2 != 0) line->odd_bytes.back() = bytes;
          text.assign(bytes.size() / sizeof(tn_char), u'\0');
          std::memcpy(text.data(), bytes.data(), text.size() * sizeof(tn_char));
        } else {
          text = CodePageText(bytes);
        }
        // Shorten has to stand first: it also does the cutting, and || would pass over it if the
        // byte comparison came before and were true. That comparison catches elements of which
        // only a piece was read.
        line->shortened.push_back(Shorten(&text, options_.text_limit) || n > bytes.size());
        value.strings.emplace_back(std::move(text));
      }
    } else {
      const uint64_t size = tag == TAG_REAL_MATRIX ? 8 : 16;
      // Compared before anything is stored, so a count the file cannot hold fails at once. The
      // product cannot overflow, as count is below 2^31 and size at most 16.
      if (cursor_.remaining() < count * size) return Fail(line->offset, inside);
      for (uint64_t i = 0; i < shown; ++i) {
        double re = 0, im = 0;
        if (!cursor_.Double(&re) || (size == 16 && !cursor_.Double(&im))) return Fail(line->offset, inside);
        if (size == 8) value.reals.push_back(re);
        else value.complexes.emplace_back(re, im);
      }
      // Fixed-size elements allow one jump: with 5 of 12 reals shown, it skips 7 * 8 = 56 bytes.
      if (!cursor_.Skip((count - shown) * size)) return Fail(line->offset, inside);
    }
    return true;
  }

  Cursor cursor_;
  const WalkOptions& options_;
  const std::function<void(const RecordLine&)>& report_;
  // Null for a plain listing; not owned.
  TextChecks* checks_;
  bool empty_;
  Listing listing_;
  std::string problem_;
};

// ---- printing ----

// Output gathered and written in large pieces.
class Printer {
 public:
  // The last piece is written here, so the listing is out by the time ShowRecords has returned to
  // its caller.
  ~Printer() { Flush(); }
  // The text is copied at once, so callers may reuse their row buffer straight away.
  Printer& operator<<(std::string_view text) {
    out_ += text;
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
  // odd_bytes is filled for strings alone; the kind is tested first because indexing it for
  // numbers would run past its end.
  if (value.kind == Kind::String && !line.odd_bytes[i].empty()) {
    const std::string& bytes = line.odd_bytes[i];
    // Cut either here, above kHexShown bytes, or already when the element was read.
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
  // Only the vector of the value's own kind is filled, so the largest size is the number of
  // elements decoded.
  const size_t shown = std::max({value.reals.size(), value.strings.size(), value.complexes.size()});
  // An empty matrix shows its type and size without a colon.
  if (line.count == 0) return out;
  out += ":";
  for (size_t i = 0; i < shown; ++i) out += " " + ElementShown(line, i);
  if (line.count > shown) out += " …";
  return out;
}

std::string Title(const std::string& shown, const RecordSource& source, int version) {
  std::string out = shown + ": ";
  if (source.compound()) out += "compound file, stream \"Container 1\": ";
  // Version 0 stands for a walk that reported no header.
  out += version ? "version " + std::to_string(version) : std::string("no value file");
  return out + ", " + std::to_string(source.size()) + " bytes\n";
}

std::string AfterEnd(uint64_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + " after the end record, which no reader takes\n";
}

// `tnmap show`: offset, tag, length and value of each record.
void PrintRecords(Printer& out, const std::string& shown, RecordSource& source, const WalkOptions& options,
                  std::string* problem) {
  // At least as wide as the heading "offset", and otherwise as wide as the largest offset the
  // source size allows.
  const int offset_width = std::max(6, Digits(source.size()));
  constexpr int kLengthWidth = 10;  // any uint32
  // Holds just the columns of bounded width; names and values can be long and go to out directly.
  char row[256];
  bool titled = false;
  const Listing listing = WalkRecords(source, options, [&](const RecordLine& line) {
    // The title needs the version, so it waits for the header line, which then also gets a row of
    // its own below.
    if (line.body == RecordLine::Body::Header) {
      out << Title(shown, source, line.version);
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
    // The end record is left out because its body_length is not filled in. For example, a 2 x 2
    // real matrix has a body of 8 + 4 * 8 = 40 bytes, so a head that says 44 gets the note.
    if (line.body != RecordLine::Body::Header && line.body != RecordLine::Body::End && line.body_length != line.length)
      detail += "  [the head says length " + std::to_string(line.length) + ", the body is " +
                std::to_string(line.body_length) + " bytes: a reader that skips this record loses its place]";
    if (!detail.empty()) out << "  " << detail;
    out << "\n";
  });
  // Without a header line the file is still named, before the caller gets the problem.
  if (!titled) out << Title(shown, source, 0);
  if (listing.bytes_after_end) out << AfterEnd(listing.bytes_after_end);
  *problem = listing.problem;
}

// `tnmap show --summary`: one line per value or entry.
void PrintSummary(Printer& out, const std::string& shown, RecordSource& source, const WalkOptions& options,
                  std::string* problem) {
  // A source of 1000000 bytes allows for 100001 values, hence 6 digits; 5 is the width of the
  // heading.
  const int index_width = std::max(5, Digits(source.size() / 10 + 1));  // a value record takes 10 bytes at least
  constexpr int kSizeWidth = 12;  // any rows x cols the host takes: rows * cols < 2^31
  constexpr int kBytesWidth = 10;  // any uint32
  char row[256];
  // Settled once, by whichever is reported first: a name brings a key column, a matrix leaves it
  // out for the whole listing.
  bool keyed = false;
  bool headed = false;
  std::string key;
  const auto head = [&](bool with_keys) {
    keyed = with_keys;
    headed = true;
    std::snprintf(row, sizeof row, "%*s  %-7s  %*s  %*s%s\n", index_width, "index", "type", kSizeWidth, "size",
                  kBytesWidth, "bytes", keyed ? "  key" : "");
    out << row;
  };
  bool titled = false;
  const Listing listing = WalkRecords(source, options, [&](const RecordLine& line) {
    switch (line.body) {
      case RecordLine::Body::Header:
        out << Title(shown, source, line.version);
        titled = true;
        return;
      case RecordLine::Body::Name:
        if (!headed) head(true);
        // Held until the next matrix row. A second name before that row replaces the first.
        key = ShownName(line);
        return;
      case RecordLine::Body::Matrix: {
        if (!headed) head(false);
        const std::string size = std::to_string(line.value.rows) + "x" + std::to_string(line.value.cols);
        std::snprintf(row, sizeof row, "%*llu  %-7s  %*s  %*llu", index_width,
                      static_cast<unsigned long long>(line.value_index), KindName(line.value.kind), kSizeWidth,
                      size.c_str(), kBytesWidth, static_cast<unsigned long long>(line.body_length));
        out << row;
        if (keyed) out << "  " << key;
        out << "\n";
        // Keeps a value without a name of its own from being shown under the previous key.
        key.clear();
        return;
      }
      case RecordLine::Body::Skipped:
      case RecordLine::Body::End: return;
    }
  });
  if (!titled) out << Title(shown, source, 0);
  if (listing.bytes_after_end) out << AfterEnd(listing.bytes_after_end);
  *problem = listing.problem;
}

// A string that cannot be given as it is becomes an object: hex for odd byte counts, or the
// beginning together with the full byte count when it was cut. Numbers and whole strings stay
// plain JSON values.
std::string ElementJsonShown(const RecordLine& line, size_t i) {
  const Value& value = line.value;
  if (value.kind != Kind::String) return ElementJson(value, i);
  if (!line.odd_bytes[i].empty()) {
    const std::string& bytes = line.odd_bytes[i];
    // Equal sizes mean that all of the element's bytes were kept, so the hex is complete.
    if (line.element_bytes[i] == bytes.size()) return "{\"utf16le_hex\":\"" + Hex(bytes, bytes.size(), "") + "\"}";
    return "{\"utf16le_hex_head\":\"" + Hex(bytes, bytes.size(), "") +
           "\",\"bytes\":" + std::to_string(line.element_bytes[i]) + "}";
  }
  if (!line.shortened[i]) return ElementJson(value, i);
  return "{\"head\":" + ElementJson(value, i) + ",\"bytes\":" + std::to_string(line.element_bytes[i]) + "}";
}

// `tnmap show --json`: the file and its records as one JSON object.
void PrintJson(Printer& out, const std::string& shown, RecordSource& source, const WalkOptions& options,
               std::string* problem) {
  out << "{\"file\":" << QuotedText(Utf16FromUtf8Lossy(shown)) << ",\"compound\":"
      << (source.compound() ? "true" : "false") << ",\"bytes\":" << std::to_string(source.size())
      << ",\"records\":[";
  // Puts the commas between records, and closes an array without records as [] on the same line.
  bool first = true;
  const Listing listing = WalkRecords(source, options, [&](const RecordLine& line) {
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
        // States how many elements are missing, so a reader can tell a cut list from a full one.
        if (line.count > shown_count) out << ",\"elements_omitted\":" << std::to_string(line.count - shown_count);
        break;
      }
      case RecordLine::Body::Skipped: out << ",\"skipped\":true"; break;
      case RecordLine::Body::End: break;
    }
    out << "}";
  });
  // These totals are known only after the walk, so they follow the records. They are written after
  // damage too, which keeps the output one complete object.
  out << (first ? "]" : "\n]") << ",\"version\":" << std::to_string(listing.version)
      << ",\"complete\":" << (listing.complete ? "true" : "false");
  if (listing.stopped) out << ",\"stopped\":true";
  if (!listing.problem.empty()) out << ",\"problem\":" << QuotedText(Utf16FromUtf8Lossy(listing.problem));
  out << ",\"bytes_after_end\":" << std::to_string(listing.bytes_after_end) << "}\n";
  *problem = listing.problem;
}

}  // namespace

// ---- the record source ----

RecordSource::~RecordSource() {
  // The stream was opened from the storage, so it is closed first.
  if (file_) x_file_close(file_);
  CompoundStorageRelease(storage_);
}

bool RecordSource::Open(const std::string& path, std::string* problem) {
  const TnString name = Utf16FromUtf8Lossy(path);
  // Clears an earlier failure, so the reason fetched below belongs to this open.
  refhost_clear_file_error();
  if (!IsCompoundFile(name.c_str())) {
    file_ = x_file_open(name.c_str(), TN_TEXT("rb"), 0);
    if (!file_) {
      const std::string reason = refhost_last_file_error();
      *problem = reason.empty() ? "cannot open it" : reason;
      return false;
    }
    size_ = refhost_file_size(file_);
    return true;
  }
  // A failure from here on leaves what was already opened in the members, for the destructor to
  // release.
  storage_ = CompoundStorageOpen(name.c_str());
  if (!storage_) {
    *problem = "not a readable compound file";
    return false;
  }
  file_ = x_file_stream_open(storage_, kStreamName, kStreamReadExclusive, 0);
  if (!file_) {
    *problem = "the compound file has no stream \"Container 1\"";
    return false;
  }
  size_ = refhost_file_size(file_);
  return true;
}

// May return fewer bytes than asked; Cursor reads on until it has enough and takes 0 as nothing
// more to be had.
size_t RecordSource::Read(void* out, size_t n) { return x_file_read(file_, out, n); }

bool RecordSource::Skip(uint64_t n) {
  // A seek takes a 32-bit distance, so long ones go in steps, each from where the last ended:
  // 5368709120 bytes are 4294967295 and then 1073741825.
  for (; n > 0;) {
    const uint32_t step = n > kLargestSeek ? kLargestSeek : static_cast<uint32_t>(n);
    if (x_file_seek(file_, step, 1) != 0) return false;
    n -= step;
  }
  return true;
}

Listing WalkRecords(RecordSource& source, const WalkOptions& options,
                    const std::function<void(const RecordLine&)>& report) {
  return Walker(source, options, report).Walk();
}

// No element is decoded for display and nothing is reported, but the checks still receive each
// name and each string of versions 1 and 2 that the walk reaches. After damage, text_changes holds
// what was found up to there.
RecordCheck CheckRecords(RecordSource& source) {
  TextChecks checks;
  WalkOptions options;
  options.element_limit = 0;
  RecordCheck out;
  out.listing = Walker(source, options, nullptr, &checks).Walk();
  out.text_changes = std::move(checks.findings);
  return out;
}

// False when the file cannot be opened or is damaged; in the second case the records before the
// damage are printed all the same.
bool ShowRecords(const std::string& path, const std::string& shown, const ShowOptions& options,
                 std::string* problem) {
  RecordSource source;
  if (!source.Open(path, problem)) return false;
  WalkOptions walk;
  walk.from = options.from;
  walk.limit = options.limit;
  Printer out;
  switch (options.form) {
    case ShowForm::Records: PrintRecords(out, shown, source, walk, problem); break;
    case ShowForm::Summary:
      // The summary shows sizes only, so elements are walked but not decoded.
      walk.element_limit = 0;
      PrintSummary(out, shown, source, walk, problem);
      break;
    case ShowForm::Json:
      // JSON texts are cut at 4096 characters, for which up to 16388 bytes of each are read into
      // memory.
      walk.text_limit = 4096;
      PrintJson(out, shown, source, walk, problem);
      break;
  }
  return problem->empty();
}

}  // namespace tnmap
