#include "files/record_stream.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/platform.h"

static_assert(std::endian::native == std::endian::little,
              "element runs move as their memory image, which must be little-endian");

// ---- bytes out ----

void ByteSink::Write(const void* bytes, size_t n) {
  if (ok_ && x_file_write(file_, bytes, n) != n) ok_ = false;
}

void ByteSink::BytesBeyondBuffer(const void* bytes, size_t n) {
  if (!ok_ || n == 0) return;
  if (n > capacity_ - used_) {
    if (!Flush()) return;
    if (n > capacity_) {
      Write(bytes, n);
      return;
    }
  }
  std::memcpy(buffer_ + used_, bytes, n);
  used_ += n;
}

bool ByteSink::Flush() {
  if (used_ > 0) Write(buffer_, used_);
  used_ = 0;
  return ok_;
}

// ---- bytes in ----

// One read of the host for exactly n bytes, as without a buffer.
bool ByteSource::ReadDirect(unsigned char* out, size_t n) {
  if (x_file_read(file_, out, n) != n) return false;
  position_ += n;
  if (size_ != kSizeUnknown && position_ > size_) size_ = kSizeUnknown;  // the size was wrong: the file grew
  return true;
}

bool ByteSource::ReadBeyondBuffer(unsigned char* out, size_t n) {
  const size_t buffered = end_ - begin_;
  std::memcpy(out, buffer_ + begin_, buffered);
  position_ += buffered;
  begin_ = end_ = 0;
  out += buffered;
  n -= buffered;
  const uint64_t left = this->left();
  // Unbuffered (the size not known), more than the stream is known to hold
  // (the read shows whether the size was wrong), or a run as large as the
  // buffer: one read, straight to its place.
  if (left == kSizeUnknown || n > left || n >= kReadAhead) return ReadDirect(out, n);
  while (n > 0) {
    // Exactly the bytes the stream holds, up to the buffer's size; none of
    // the bytes left() counts is buffered now.
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(kReadAhead, this->left()));
    const size_t got = x_file_read(file_, buffer_, ask);
    if (got == 0 || got > ask) return ask > n && ReadDirect(out, n);
    end_ = got;
    const size_t take = std::min(got, n);
    std::memcpy(out, buffer_, take);
    position_ += take;
    begin_ = take;
    out += take;
    n -= take;
  }
  return true;
}

bool ByteSource::Skip(uint32_t n) {
  const size_t buffered = end_ - begin_;
  if (n <= buffered) {
    Take(n);
    return true;
  }
  // The handle stands past the buffered bytes: the seek covers the rest.
  if (x_file_seek(file_, n - static_cast<uint32_t>(buffered), 1) != 0) return false;
  begin_ = end_ = 0;
  position_ += n;  // past a known size, nothing is left
  return true;
}

bool ReadU8(ByteSource& source, uint8_t* value) { return source.Read(value, 1); }

bool ReadU16(ByteSource& source, uint16_t* value) {
  unsigned char bytes[2];
  if (!source.Read(bytes, sizeof bytes)) return false;
  *value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  return true;
}

bool ReadU32(ByteSource& source, uint32_t* value) {
  unsigned char bytes[4];
  if (!source.Read(bytes, sizeof bytes)) return false;
  *value = LoadU32(bytes);
  return true;
}

// ---- growable buffer ----

bool ByteBuffer::Reserve(size_t needed, uint64_t coming) {
  if (capacity_ - size_ >= needed) return true;
  uint64_t capacity = std::max<uint64_t>(uint64_t{capacity_} * 2, kMinCapacity);
  // size + coming, saturating: "coming" may be unbounded (UINT64_MAX).
  capacity = std::min<uint64_t>(capacity, coming > UINT64_MAX - size_ ? UINT64_MAX : size_ + coming);
  capacity = std::max<uint64_t>(capacity, size_ + needed);
  memory_refused_ = true;
  if (capacity > SIZE_MAX) return false;
  auto* grown = static_cast<unsigned char*>(x_malloc(static_cast<size_t>(capacity)));
  if (!grown) return false;
  memory_refused_ = false;
  if (size_ > 0) std::memcpy(grown, data_, size_);
  x_free(data_);
  data_ = grown;
  capacity_ = static_cast<size_t>(capacity);
  return true;
}

bool ByteBuffer::AppendU32(uint32_t value) {
  if (!Reserve(sizeof value, UINT64_MAX)) return false;
  StoreU32(data_ + size_, value);
  size_ += sizeof value;
  return true;
}

uint32_t ByteBuffer::U32At(size_t offset) const { return LoadU32(data_ + offset); }

bool ByteBuffer::AppendText(ByteSource& source, uint32_t n) {
  // Read in pieces no larger than the room that doubling gives, so storage
  // follows what actually arrives.
  uint64_t left = n;
  while (left > 0) {
    if (!Reserve(1, left + 1)) return false;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, capacity_ - size_));
    if (!source.Read(data_ + size_, piece)) return false;
    size_ += piece;
    left -= piece;
  }
  if (!Reserve(1, 1)) return false;
  data_[size_++] = 0;
  return true;
}

// ---- text of versions 1 and 2 ----

tn_char* AnsiToUtf16(const char* bytes, unsigned code_page) {
  const size_t length = AnsiTextLength(bytes);
  if (length >= INT32_MAX) return nullptr;  // _x_A2W_helper counts in int
  x_check_stack();
  auto* text = static_cast<tn_char*>(x_malloc(2 * (length + 1)));
  if (!text) return nullptr;
  _x_A2W_helper(text, bytes, static_cast<int>(length + 1), code_page);
  return text;
}

// ---- header and record heads ----

namespace {

// A header field that does not fit: false, with where and why in *problem.
bool HeaderMisfit(HeaderProblem* problem, HeaderProblem::Kind kind, uint64_t offset, uint16_t value = 0,
                  int form = 0) {
  if (problem) *problem = {kind, kind == HeaderProblem::kShort ? 0 : offset, value, form};
  return false;
}

// One field of the header: a byte or a word that must be expected; false,
// with where and why in *problem, when it is not or the stream ends.
bool HeaderByteIs(ByteSource& source, uint8_t expected, HeaderProblem* problem) {
  const uint64_t at = source.position();
  uint8_t byte = 0;
  if (!ReadU8(source, &byte)) return HeaderMisfit(problem, HeaderProblem::kShort, at);
  return byte == expected || HeaderMisfit(problem, HeaderProblem::kNotValueFile, at);
}

bool HeaderWordIs(ByteSource& source, uint16_t expected, HeaderProblem* problem) {
  const uint64_t at = source.position();
  uint16_t word = 0;
  if (!ReadU16(source, &word)) return HeaderMisfit(problem, HeaderProblem::kShort, at);
  return word == expected || HeaderMisfit(problem, HeaderProblem::kNotValueFile, at);
}

// The version word: *out is what was read, which must lie within
// lowest..highest for a header of the form of version form.
bool HeaderVersion(ByteSource& source, uint16_t lowest, uint16_t highest, int form, uint16_t* out,
                   HeaderProblem* problem) {
  const uint64_t at = source.position();
  if (!ReadU16(source, out)) return HeaderMisfit(problem, HeaderProblem::kShort, at);
  return (*out >= lowest && *out <= highest) || HeaderMisfit(problem, HeaderProblem::kUnknownVersion, at, *out, form);
}

}  // namespace

int FileHeaderRead(ByteSource& source, int32_t* version, HeaderProblem* problem) {
  *version = 0;
  if (problem) *problem = HeaderProblem{};
  const uint64_t at = source.position();
  uint8_t first = 0;
  if (!ReadU8(source, &first)) return HeaderMisfit(problem, HeaderProblem::kShort, at);
  uint16_t word = 0;
  if (first == (TAG_HEADER & 0xFF)) {  // version-1 head: uint16 TAG_HEADER, uint16 length 2
    if (!HeaderByteIs(source, TAG_HEADER >> 8, problem) || !HeaderWordIs(source, kHeaderBodyLength, problem) ||
        !HeaderVersion(source, 1, 1, 1, &word, problem))
      return 0;
  } else if (first == kByteEscape) {
    if (!HeaderWordIs(source, TAG_HEADER, problem) || !HeaderByteIs(source, kHeaderBodyLength, problem) ||
        !HeaderVersion(source, 2, 3, 2, &word, problem))
      return 0;
  } else {
    return HeaderMisfit(problem, HeaderProblem::kNotValueFile, at);
  }
  *version = word;
  return 1;
}

void FileHeaderPut(ByteSink& sink) {
  RecordHeadPut(sink, TAG_HEADER, kHeaderBodyLength);
  sink.U16(kVersionWritten);
}

namespace {

// A head field by field, in every form.
[[gnu::noinline]] int RecordHeadReadFields(ByteSource& source, uint16_t* tag, uint32_t* length) {
  *tag = 0;
  *length = 0;
  uint8_t byte = 0;
  uint16_t word = 0;
  uint32_t dword = 0;
  if (!ReadU8(source, &byte)) return 0;
  if (byte == kByteEscape && !ReadU16(source, &word)) return 0;
  const uint16_t tag_read = byte == kByteEscape ? word : byte;

  if (!ReadU8(source, &byte)) return 0;
  if (byte < kByteEscape) {
    dword = byte;
  } else {
    if (!ReadU16(source, &word)) return 0;
    if (word != kWordEscape) dword = word;
    else if (!ReadU32(source, &dword)) return 0;
  }
  *tag = tag_read;
  *length = dword;
  return 1;
}

}  // namespace

int RecordHeadRead(ByteSource& source, uint16_t* tag, uint32_t* length) {
  // The short head (a one-byte tag and length), read ahead already: most
  // heads of a file of small values.
  if (const unsigned char* head = source.Peek(2); head && head[0] < kByteEscape && head[1] < kByteEscape) {
    *tag = head[0];
    *length = head[1];
    source.Take(2);
    return 1;
  }
  return RecordHeadReadFields(source, tag, length);
}

int RecordHeadReadV1(ByteSource& source, uint16_t* tag, uint32_t* length) {
  *tag = 0;
  *length = 0;
  uint16_t tag_read = 0;
  uint16_t word = 0;
  uint32_t dword = 0;
  if (!ReadU16(source, &tag_read) || !ReadU16(source, &word)) return 0;
  if (word != kWordEscape) dword = word;
  else if (!ReadU32(source, &dword)) return 0;
  *tag = tag_read;
  *length = dword;
  return 1;
}

int RecordHeadReadFor(int32_t version, ByteSource& source, uint16_t* tag, uint32_t* length) {
  return version == 1 ? RecordHeadReadV1(source, tag, length) : RecordHeadRead(source, tag, length);
}

void RecordHeadPut(ByteSink& sink, uint16_t tag, uint32_t length) {
  if (tag < kByteEscape) {
    sink.U8(static_cast<uint8_t>(tag));
  } else {
    sink.U8(kByteEscape);
    sink.U16(tag);
  }
  if (length < kByteEscape) {
    sink.U8(static_cast<uint8_t>(length));
  } else if (length < kWordEscape) {
    sink.U8(kByteEscape);
    sink.U16(static_cast<uint16_t>(length));
  } else {
    sink.U8(kByteEscape);
    sink.U16(kWordEscape);
    sink.U32(length);
  }
}

int RecordSkip(ByteSource& source, uint32_t length) { return source.Skip(length) ? 1 : 0; }

// ---- TAG_NAME records ----

namespace {

// Names shorter than this are read onto the stack; ByteBuffer reads them in
// one piece too, so the reads are the same.
constexpr size_t kShortNameBytes = 64;

// The text length of a counted text: false on a short read; *n is
// kTextLengthInvalid for the prefix FF FE FF.
bool NameLengthReadChecked(ByteSource& source, uint32_t* n) {
  uint8_t byte = 0;
  if (!ReadU8(source, &byte)) return false;
  if (byte < kByteEscape) {
    *n = byte;
    return true;
  }
  uint16_t word = 0;
  if (!ReadU16(source, &word)) return false;
  if (word != kWordEscape) {
    *n = word == kNamePrefixInvalid ? kTextLengthInvalid : word;
    return true;
  }
  return ReadU32(source, n);
}

// True when the zero-terminated bytes are well-formed UTF-8: no stray or
// missing continuation bytes, overlong forms, surrogates or code points past
// U+10FFFF.
bool IsUtf8(const unsigned char* p) {
  while (*p) {
    const unsigned char lead = *p++;
    if (lead < 0x80) continue;
    int more = 0;
    unsigned char low = 0x80;  // the range of the first continuation byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (int i = 0; i < more; ++i, ++p) {
      if (*p < low || *p > high) return false;  // also the terminating zero
      low = 0x80;
      high = 0xBF;
    }
  }
  return true;
}

// The name's zero-terminated bytes as the host's text (see NameReadChecked).
NameReadResult NameConverted(const unsigned char* bytes, int32_t version, tn_char** text) {
  const char* chars = reinterpret_cast<const char*>(bytes);
  *text = version == 3 ? x_utf8_to_utf16(chars) : AnsiToUtf16(chars, AnsiCodePage());
  if (*text) return NameReadResult::kRead;
  // The host gives null for text it cannot convert and for memory refused.
  return version == 3 && !IsUtf8(bytes) ? NameReadResult::kInvalid : NameReadResult::kUnreadable;
}

// NameReadChecked (kept) and NameReadOwn (own, used) in one: the prefix read
// once, then the name's bytes the way the caller takes them.
NameReadResult NameBodyRead(ByteSource& source, int32_t version, ByteBuffer* kept, NameUnits* own, bool* used,
                            tn_char** text) {
  static_assert(NameUnits::kCapacity < kShortNameBytes);
  *text = nullptr;
  *used = false;
  uint32_t n = 0;
  if (!NameLengthReadChecked(source, &n)) return NameReadResult::kUnreadable;
  if (n == kTextLengthInvalid) return NameReadResult::kInvalid;  // also a stated length that can never be read
  // A short ASCII name, read ahead already, is widened where it lies.
  const unsigned char* ahead =
      own && version == 3 && n <= NameUnits::kCapacity ? source.Peek(NameUnits::ReadFor(n)) : nullptr;
  if (ahead && own->WidenAscii(ahead, n)) {
    source.Take(n);
    *used = true;
    return NameReadResult::kRead;
  }
  // A short name is read in one piece, as ByteBuffer would, but onto the stack.
  unsigned char small[kShortNameBytes];
  if (n < sizeof small && !kept) {
    if (!source.Read(small, n)) return NameReadResult::kUnreadable;
    small[n] = 0;
    return NameConverted(small, version, text);
  }
  ByteBuffer bytes;
  ByteBuffer& into = kept ? *kept : bytes;
  if (!into.AppendText(source, n)) return NameReadResult::kUnreadable;
  return NameConverted(into.data(), version, text);
}

}  // namespace

NameReadResult NameReadChecked(ByteSource& source, int32_t version, tn_char** text, ByteBuffer* kept) {
  bool used = false;
  return NameBodyRead(source, version, kept, nullptr, &used, text);
}

NameReadResult NameReadOwn(ByteSource& source, int32_t version, NameUnits* own, bool* used, tn_char** text) {
  return NameBodyRead(source, version, nullptr, own, used, text);
}

namespace {

// The prefix of a counted text of n bytes and its size in bytes.
void NamePrefixPut(ByteSink& sink, uint32_t n) {
  if (n < kByteEscape) {
    sink.U8(static_cast<uint8_t>(n));
  } else if (n < kNameLongFrom) {
    sink.U8(kByteEscape);
    sink.U16(static_cast<uint16_t>(n));
  } else {
    sink.U8(kByteEscape);
    sink.U16(kWordEscape);
    sink.U32(n);
  }
}

uint32_t NamePrefixSize(uint64_t n) { return n < kByteEscape ? 1 : n < kNameLongFrom ? 3 : 7; }

}  // namespace

bool NamePut(ByteSink& sink, const tn_char* key) {
  HostMemory<char> utf8(x_utf8_from_locale(key));
  if (!utf8.get()) return false;
  const uint64_t n = std::strlen(utf8.get());
  const uint64_t length = NamePrefixSize(n) + n;
  if (length >= kRecordBodyLimit) return false;
  RecordHeadPut(sink, TAG_NAME, static_cast<uint32_t>(length));
  NamePrefixPut(sink, static_cast<uint32_t>(n));
  sink.Bytes(utf8.get(), static_cast<size_t>(n));
  return true;
}

