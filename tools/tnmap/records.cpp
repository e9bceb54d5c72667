#include "tools/tnmap/records.h"

#include <gsf/gsf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include "files/record_stream.h"
#include "files/tags.h"
#include "module/host/tn_xlib.h"
#include "module/platform.h"
#include "tools/tnmap/read_file.h"
#include "tools/tnmap/text.h"
#include "tools/tnmap/value.h"

namespace tnmap {
namespace {

constexpr const char* kStreamName = "Container 1";

bool ReadCompoundStream(const std::string& path, std::vector<unsigned char>* bytes, std::string* problem) {
  GError* error = nullptr;
  GsfInput* input = gsf_input_stdio_new(path.c_str(), &error);
  GsfInfile* storage = input ? gsf_infile_msole_new(input, &error) : nullptr;
  if (input) g_object_unref(input);
  if (!storage) {
    *problem = std::string("not a readable compound file") + (error ? std::string(": ") + error->message : "");
    if (error) g_error_free(error);
    return false;
  }
  GsfInput* stream = gsf_infile_child_by_name(storage, kStreamName);
  bool ok = stream != nullptr;
  if (!ok) *problem = "the compound file has no stream \"Container 1\"";
  if (stream) {
    bytes->resize(static_cast<size_t>(gsf_input_size(stream)));
    ok = bytes->empty() || gsf_input_read(stream, bytes->size(), bytes->data()) != nullptr;
    if (!ok) *problem = "the stream \"Container 1\" cannot be read";
    g_object_unref(stream);
  }
  g_object_unref(storage);
  return ok;
}

// Reads little-endian fields from the bytes, never past their end.
class Cursor {
 public:
  explicit Cursor(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  uint64_t pos() const { return pos_; }
  uint64_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  bool Byte(uint8_t* out) { return Take(out, 1); }
  bool U16(uint16_t* out) { return Take(out, 2); }
  bool U32(uint32_t* out) { return Take(out, 4); }
  bool Double(double* out) { return Take(out, 8); }
  bool Bytes(size_t n, std::string* out) {
    if (remaining() < n) return false;
    out->assign(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  bool Skip(uint64_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  bool Take(void* out, size_t n) {  // the format and this machine are little-endian
    if (remaining() < n) return false;
    std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  const std::vector<unsigned char>& bytes_;
  uint64_t pos_ = 0;
};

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

constexpr const char* kHeaderShort = "the file ends inside the header";
constexpr const char* kNotValueFile =
    "not a value file: it must begin with 31 23 02 00 01 00 (version 1), FF 31 23 02 02 00 (version 2) "
    "or FF 31 23 02 03 00 (version 3)";

std::string Offset(uint64_t at) { return "offset " + std::to_string(at) + ": "; }

// Text of versions 1 and 2: the bytes before the first zero byte, in the ANSI
// code page, converted as the module converts them.
TnString CodePageText(const std::string& bytes) {
  tn_char* converted = AnsiToUtf16(bytes.c_str(), AnsiCodePage());
  if (!converted) return u"\uFFFD";
  TnString text(converted);
  x_free(converted);
  return text;
}

std::string HexBytes(const std::string& bytes) {
  std::string out;
  char hex[4];
  for (const char byte : bytes) {
    std::snprintf(hex, sizeof hex, "%s%02X", out.empty() ? "" : " ", static_cast<unsigned char>(byte));
    out += hex;
  }
  return out;
}

// Texts the module reads other than the file holds them (TextChanges).
class TextChecks {
 public:
  // A name's bytes, all of them.
  void Name(int version, uint64_t at, const std::string& bytes) {
    const size_t zero = bytes.find('\0');
    const std::string text = bytes.substr(0, zero);
    if (zero != std::string::npos)
      Found(at, true, "the name holds a zero byte; the module reads only the " + std::to_string(zero) + " bytes before it");
    TnString key;
    if (version == 3) {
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
    const auto [first, fresh] = keys_.emplace(key, at);
    if (!fresh)
      Found(at, true, "the name reads as the key " + QuotedText(key) + ", as the name at offset " +
                    std::to_string(first->second) + " does; the Map keeps one value for both");
  }

  // A string element of a version-1 or -2 file; index from 0.
  void Element(uint64_t at, uint64_t index, const std::string& bytes) {
    if (CodePageText(bytes).find(tn_char(0xFFFD)) == TnString::npos) return;
    Found(at, false, "string element " + std::to_string(index + 1) + " holds a byte that code page " +
                  std::to_string(AnsiCodePage()) + " leaves undefined; the module reads it as U+FFFD");
  }

  std::vector<TextChange> findings;

 private:
  void Found(uint64_t at, bool of_name, const std::string& what) { findings.push_back({of_name, Offset(at) + what}); }

  std::map<TnString, uint64_t> keys_;  // each key read, and the first name's offset
};

// Walks the records; each Read* sets problem_ on damage and answers false.
// With checks, every name and version-1/2 string is also handed to them.
class Walker {
 public:
  Walker(const std::vector<unsigned char>& bytes, size_t element_limit, TextChecks* checks = nullptr)
      : cursor_(bytes), limit_(element_limit), checks_(checks) {}

  Listing Walk() {
    if (!ReadHeader()) return Finish();
    while (true) {
      const uint64_t at = cursor_.pos();
      uint16_t tag = 0;
      uint32_t length = 0;
      if (!ReadHead(&tag, &length)) return Finish();
      RecordLine line{at, TagName(tag), length, ""};
      const uint64_t body = cursor_.pos();
      bool ok = true;
      switch (tag) {
        case TAG_END:
          if (!checks_) listing_.records.push_back(line);
          listing_.complete = true;
          listing_.bytes_after_end = cursor_.remaining();
          return Finish();
        case TAG_REAL_MATRIX:
        case TAG_STRING_MATRIX:
        case TAG_STRING_MATRIX_ALT:
        case TAG_COMPLEX_MATRIX:
          ok = ReadMatrix(tag, at, &line.detail);
          break;
        case TAG_NAME:
          listing_.has_names = true;
          ok = ReadName(at, &line.detail);
          break;
        default:
          line.detail = "skipped";
          if (!cursor_.Skip(length)) {
            problem_ = Offset(at) + "the record says it is " + std::to_string(length) +
                       " bytes long, which runs past the end of the file";
            ok = false;
          }
          break;
      }
      if (!ok) return Finish();
      const uint64_t taken = cursor_.pos() - body;
      if (taken != length)
        line.detail += "  [the head says length " + std::to_string(length) + ", the body is " +
                       std::to_string(taken) + " bytes: a reader that skips this record loses its place]";
      if (!checks_) listing_.records.push_back(line);
    }
  }

 private:
  Listing Finish() {
    listing_.problem = problem_;
    return listing_;
  }

  bool Fail(uint64_t at, const std::string& what) {
    problem_ = Offset(at) + what;
    return false;
  }

  // Exactly the three header sequences of versions 1, 2 and 3, failing at the
  // first byte that does not fit.
  bool ReadHeader() {
    uint8_t first = 0;
    if (!cursor_.Byte(&first)) return Fail(0, kHeaderShort);
    uint16_t version = 0;
    if (first == 0x31) {
      if (!HeaderByte(0x23) || !HeaderWord(kHeaderBodyLength, &version) || !HeaderWord(1, &version)) return false;
    } else if (first == kByteEscape) {
      if (!HeaderWord(TAG_HEADER, &version) || !HeaderByte(kHeaderBodyLength) || !HeaderWord(2, &version, 3))
        return false;
    } else {
      return Fail(0, kNotValueFile);
    }
    listing_.version = version;
    if (!checks_) listing_.records.push_back({0, "TAG_HEADER", kHeaderBodyLength, "version " + std::to_string(version)});
    return true;
  }

  bool HeaderByte(uint8_t expected) {
    const uint64_t at = cursor_.pos();
    uint8_t byte = 0;
    if (!cursor_.Byte(&byte)) return Fail(0, kHeaderShort);
    return byte == expected ? true : Fail(at, kNotValueFile);
  }

  // A uint16 that must be expected (or up to highest); *out is what was read.
  bool HeaderWord(uint16_t expected, uint16_t* out, uint16_t highest = 0) {
    const uint64_t at = cursor_.pos();
    if (!cursor_.U16(out)) return Fail(0, kHeaderShort);
    return *out == expected || (*out > expected && *out <= highest) ? true : Fail(at, kNotValueFile);
  }

  bool ReadHead(uint16_t* tag, uint32_t* length) {
    const uint64_t at = cursor_.pos();
    if (cursor_.at_end()) return Fail(at, "the file ends before the end record (TAG_END)");
    bool ok = false;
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
      if (ok && byte == kByteEscape) ok = cursor_.U16(tag);
      if (ok) ok = cursor_.Byte(&byte);
      *length = byte;
      if (ok && byte == kByteEscape) {
        ok = cursor_.U16(&word);
        *length = word;
        if (ok && word == kWordEscape) ok = cursor_.U32(length);
      }
    }
    return ok ? true : Fail(at, "the file ends inside a record head");
  }

  bool ReadName(uint64_t at, std::string* detail) {
    uint8_t byte = 0;
    uint16_t word = 0;
    uint32_t n = 0;
    bool ok = cursor_.Byte(&byte);
    n = byte;
    if (ok && byte == kByteEscape) {
      ok = cursor_.U16(&word);
      n = word;
      if (ok && word == kNamePrefixInvalid)
        return Fail(at, "the name's length prefix FF FE FF is no length; a Map reader loses its place here");
      if (ok && word == kWordEscape) ok = cursor_.U32(&n);
    }
    std::string text;
    if (!ok || !cursor_.Bytes(n, &text)) return Fail(at, "the file ends inside a name record");
    if (checks_) {
      checks_->Name(listing_.version, at, text);
      return true;
    }
    const std::string name = text.substr(0, text.find('\0'));
    *detail = QuotedText(listing_.version == 3 ? Utf16FromUtf8Lossy(name) : CodePageText(name));
    return true;
  }

  // The body of a matrix record: rows, cols, then the elements; the first
  // limit_ of them decoded, the rest only walked.
  bool ReadMatrix(uint16_t tag, uint64_t at, std::string* detail) {
    const bool strings = tag == TAG_STRING_MATRIX || tag == TAG_STRING_MATRIX_ALT;
    const char* what = tag == TAG_REAL_MATRIX ? "real" : tag == TAG_COMPLEX_MATRIX ? "complex" : "string";
    const std::string inside = std::string("the file ends inside a ") + what + " matrix record";
    uint32_t rows = 0, cols = 0;
    if (!cursor_.U32(&rows) || !cursor_.U32(&cols)) return Fail(at, inside);
    const uint64_t count = uint64_t{rows} * cols;
    constexpr uint64_t kHostLimit = std::numeric_limits<int32_t>::max();
    if (rows > kHostLimit || cols > kHostLimit || count > kHostLimit)
      return Fail(at, "a " + std::string(what) + " matrix of " + std::to_string(rows) + " x " + std::to_string(cols) +
                          ": the host refuses it (rows, cols and their product must fit a signed 32-bit integer)");
    Value value;
    value.kind = tag == TAG_REAL_MATRIX ? Kind::Real : tag == TAG_COMPLEX_MATRIX ? Kind::Complex : Kind::String;
    value.rows = static_cast<int32_t>(rows);
    value.cols = static_cast<int32_t>(cols);
    const uint64_t shown = checks_ ? 0 : std::min<uint64_t>(count, limit_);
    if (strings) {
      const bool check = checks_ && listing_.version != 3;
      for (uint64_t i = 0; i < count; ++i) {
        uint32_t n = 0;
        std::string bytes;
        const bool whole = cursor_.U32(&n) && (i < shown || check ? cursor_.Bytes(n, &bytes) : cursor_.Skip(n));
        if (!whole) return Fail(at, inside + " (element " + std::to_string(i + 1) + ")");
        if (check) checks_->Element(at, i, bytes);
        if (i >= shown) continue;
        if (n == 0) {
          value.strings.emplace_back(std::nullopt);
        } else if (listing_.version == 3) {
          TnString text((bytes.size() + 1) / sizeof(tn_char), u'\0');
          std::memcpy(text.data(), bytes.data(), bytes.size());
          if (bytes.size() % 2) {  // kept by the module as it is: shown as bytes
            if (value.odd_length.empty()) value.odd_length.resize(shown);
            value.odd_length[i] = true;
          }
          value.strings.emplace_back(std::move(text));
        } else {
          value.strings.emplace_back(CodePageText(bytes));
        }
      }
    } else {
      const uint64_t size = tag == TAG_REAL_MATRIX ? 8 : 16;
      if (cursor_.remaining() < count * size) return Fail(at, inside);
      for (uint64_t i = 0; i < shown; ++i) {
        double re = 0, im = 0;
        cursor_.Double(&re);
        if (size == 16) cursor_.Double(&im);
        if (size == 8) value.reals.push_back(re);
        else value.complexes.emplace_back(re, im);
      }
      cursor_.Skip((count - shown) * size);
    }
    if (!checks_) *detail = ValueSummary(value, count, limit_);
    return true;
  }

  Cursor cursor_;
  size_t limit_;
  TextChecks* checks_;
  Listing listing_;
  std::string problem_;
};

}  // namespace

bool ReadStreamBytes(const std::string& path, StreamBytes* out, std::string* problem) {
  std::string contents;
  if (!ReadWholeFile(path, &contents)) {
    *problem = "cannot read the file (does it exist?)";
    return false;
  }
  out->bytes.assign(contents.begin(), contents.end());
  out->compound = IsCompoundFile(Utf16FromUtf8Lossy(path).c_str());
  if (!out->compound) return true;
  out->bytes.clear();
  return ReadCompoundStream(path, &out->bytes, problem);
}

Listing ListRecords(const std::vector<unsigned char>& bytes, size_t element_limit) {
  return Walker(bytes, element_limit).Walk();
}

RecordCheck CheckRecords(const std::vector<unsigned char>& bytes) {
  TextChecks checks;
  RecordCheck out;
  out.listing = Walker(bytes, 0, &checks).Walk();
  out.text_changes = std::move(checks.findings);
  return out;
}

std::string ListingText(const std::string& path, const StreamBytes& stream, const Listing& listing) {
  std::string out = path + ": ";
  if (stream.compound) out += "compound file, stream \"Container 1\": ";
  out += listing.version ? "version " + std::to_string(listing.version) : std::string("no value file");
  out += ", " + std::to_string(stream.bytes.size()) + " bytes\n";
  size_t tag_width = 6;
  for (const RecordLine& line : listing.records) tag_width = std::max(tag_width, line.tag.size());
  const int offset_width = static_cast<int>(std::max<size_t>(6, std::to_string(stream.bytes.size()).size()));
  char row[160];
  std::snprintf(row, sizeof row, "%*s  %-*s  %6s  %s\n", offset_width, "offset", static_cast<int>(tag_width), "record",
                "length", "value");
  if (!listing.records.empty()) out += row;
  for (const RecordLine& line : listing.records) {
    std::snprintf(row, sizeof row, "%*llu  %-*s  %6u", offset_width, static_cast<unsigned long long>(line.offset),
                  static_cast<int>(tag_width), line.tag.c_str(), line.length);
    out += row;
    if (!line.detail.empty()) out += "  " + line.detail;
    out += "\n";
  }
  if (listing.bytes_after_end)
    out += std::to_string(listing.bytes_after_end) + (listing.bytes_after_end == 1 ? " byte" : " bytes") +
           " after the end record, which no reader takes\n";
  return out;
}

}  // namespace tnmap
