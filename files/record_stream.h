// The record stream of value files: the byte funnel each way, owners of host
// resources, and the header, record head and name routines.
//
// Every multi-byte integer is little-endian and unsigned; nothing is padded.
// The routines work at the handle's current position and never open or close
// it; every result is 1 (or a pointer) for success and 0 (or null) for failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "files/tags.h"
#include "host/tn_char.h"
#include "host/tn_xlib.h"

// Little-endian uint32 into and out of 4 bytes: the one place that knows the
// byte order of 32-bit fields.
inline void StoreU32(unsigned char* out, uint32_t value) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}

inline uint32_t LoadU32(const unsigned char* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// ---- bytes out ----

// Every byte of a save goes through a ByteSink. Fields are gathered in a
// buffer (one of kCapacity bytes inside the sink, or a larger one the caller
// gives) and reach the host in as few x_file_write calls as possible; a run
// larger than the buffer goes to the host in one call of its own. The first
// failed write is kept, and nothing is written after it.
class ByteSink {
 public:
  explicit ByteSink(x_file* file) : file_(file), buffer_(inline_), capacity_(kCapacity) {}
  // Gathering in buffer (capacity bytes, at least kCapacity; the caller's,
  // outliving the sink) instead; a null buffer means the sink's own.
  ByteSink(x_file* file, unsigned char* buffer, size_t capacity)
      : file_(file), buffer_(buffer ? buffer : inline_), capacity_(buffer ? capacity : kCapacity) {}
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;

  // Fields, inline: what fits is copied straight into the buffer.
  void U8(uint8_t value) { Bytes(&value, 1); }
  void U16(uint16_t value) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
    Bytes(bytes, sizeof bytes);
  }
  void U32(uint32_t value) {
    unsigned char bytes[4];
    StoreU32(bytes, value);
    Bytes(bytes, sizeof bytes);
  }
  // n bytes as they lie in memory. What fits is copied here, inline.
  void Bytes(const void* bytes, size_t n) {
    if (ok_ && n <= capacity_ - used_) {
      std::memcpy(buffer_ + used_, bytes, n);
      used_ += n;
      return;
    }
    BytesBeyondBuffer(bytes, n);
  }
  // Room for n more bytes (n <= kCapacity) in the buffer, for the caller to
  // fill at once; what is gathered is handed on first when they do not fit.
  // Null once a write has failed: nothing is gathered after it.
  unsigned char* Room(size_t n) {
    if (!ok_ || (n > capacity_ - used_ && !Flush())) return nullptr;
    unsigned char* room = buffer_ + used_;
    used_ += n;
    return room;
  }
  // Hands what is gathered to the host; true when every write moved all its
  // bytes. What is not flushed is never written.
  [[nodiscard]] bool Flush();
  static constexpr size_t kCapacity = 1024;

 private:
  void Write(const void* bytes, size_t n);
  void BytesBeyondBuffer(const void* bytes, size_t n);

  x_file* file_;
  bool ok_ = true;
  size_t used_ = 0;
  unsigned char* const buffer_;
  const size_t capacity_;
  unsigned char inline_[kCapacity];
};


// ---- bytes in ----

// The size of a stream that cannot be had: nothing read from it is bounded.
constexpr uint64_t kSizeUnknown = UINT64_MAX;

// Every byte of a load comes through a ByteSource: the handle and, where the
// stream's size is known (a plain file's or a compound stream's), the bytes
// it still holds, less every byte read and skipped. A reader asks Holds
// before it asks the host for storage for a claimed count, and fails at
// once, as the short read would, when the stream cannot hold it.
//
// Where the size is known, the source reads ahead into a buffer of its own,
// in pieces of up to kReadAhead bytes and never past the size, and fields
// are taken from memory; a run larger than the buffer goes from the host
// straight to its place. Every read of the host asks only for bytes the
// stream holds; a read ahead that moves nothing (a damaged compound stream
// may hold less than its size says) is asked again for just the bytes the
// field needs, and when that moves nothing either the field fails. Where the
// size is not known, every field is one read of its own, and the handle's
// position stays exact.
class ByteSource {
 public:
  explicit ByteSource(x_file* file, uint64_t size = kSizeUnknown) : file_(file), size_(size) {}
  // The same, where the first n (at most kReadAhead) bytes of the stream are
  // read from the handle already: they lie at first, and are taken first.
  ByteSource(x_file* file, uint64_t size, const unsigned char* first, size_t n) : file_(file), size_(size), end_(n) {
    std::memcpy(buffer_, first, n);
  }
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // True when all n bytes came. A read past the size known shows the size
  // wrong (the file grew): from then on nothing is bounded.
  bool Read(void* out, size_t n) {
    if (n <= end_ - begin_) {
      std::memcpy(out, buffer_ + begin_, n);
      Take(n);
      return true;
    }
    return ReadBeyondBuffer(static_cast<unsigned char*>(out), n);
  }
  // The next n bytes where they lie, when all of them are read ahead
  // already; else null (Read then takes them). Take consumes them.
  const unsigned char* Peek(size_t n) const { return n <= end_ - begin_ ? buffer_ + begin_ : nullptr; }
  void Take(size_t n) {
    begin_ += n;
    position_ += n;
  }
  // Passes over n bytes: seeks forward from the current position. True when
  // the host's seek answers 0; a seek past the end leaves nothing to read.
  bool Skip(uint32_t n);
  // False only when the stream is known to hold fewer than n more bytes.
  bool Holds(uint64_t n) const { return n <= left(); }
  // The bytes read and skipped since the start: the offset of the next one.
  uint64_t position() const { return position_; }
  // The bytes the stream is known to hold still; kSizeUnknown when not known.
  uint64_t left() const {
    return size_ == kSizeUnknown ? kSizeUnknown : position_ < size_ ? size_ - position_ : 0;
  }

  static constexpr size_t kReadAhead = 8192;

 private:
  bool ReadBeyondBuffer(unsigned char* out, size_t n);
  bool ReadDirect(unsigned char* out, size_t n);

  x_file* file_;
  uint64_t size_;  // kSizeUnknown when not known, or once a read went past it
  uint64_t position_ = 0;
  size_t begin_ = 0;  // what was read ahead: buffer_[begin_, end_)
  size_t end_ = 0;
  unsigned char buffer_[kReadAhead];
};

bool ReadU8(ByteSource& source, uint8_t* value);
bool ReadU16(ByteSource& source, uint16_t* value);
bool ReadU32(ByteSource& source, uint32_t* value);

// ---- owners of host resources ----

// An open file handle, closed exactly once when the owner ends.
class FileOwner {
 public:
  explicit FileOwner(x_file* file) : file_(file) {}
  FileOwner(const FileOwner&) = delete;
  FileOwner& operator=(const FileOwner&) = delete;
  ~FileOwner() {
    if (file_) x_file_close(file_);
  }
  x_file* get() const { return file_; }

 private:
  x_file* file_;
};

// A block from x_malloc (or a host conversion), released with x_free unless
// handed over.
template <typename T>
class HostMemory {
 public:
  explicit HostMemory(T* p = nullptr) : p_(p) {}
  HostMemory(const HostMemory&) = delete;
  HostMemory& operator=(const HostMemory&) = delete;
  ~HostMemory() { x_free(p_); }
  T* get() const { return p_; }
  void Reset(T* p) {
    x_free(p_);
    p_ = p;
  }
  T* Release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T* p_;
};

// A sink for a whole stream (a Container's or a Map's save): it gathers in
// kStreamGather bytes from x_malloc, so a small file reaches the host in one
// write and a large one in large pieces; when that memory is refused, in the
// sink's own buffer, with the same bytes.
class StreamSink {
 public:
  explicit StreamSink(x_file* file)
      : memory_(static_cast<unsigned char*>(x_malloc(kStreamGather))), sink_(file, memory_.get(), kStreamGather) {}
  ByteSink& sink() { return sink_; }
  static constexpr size_t kStreamGather = size_t{256} << 10;

 private:
  HostMemory<unsigned char> memory_;  // released after the sink is gone
  ByteSink sink_;
};

// A growable byte buffer from x_malloc, for what a reader takes in before it
// knows the whole is there. It grows with what the file has delivered (at most
// doubling), never with what a length field claims, so a length the file does
// not hold costs little.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { x_free(data_); }

  // Each answers false on a short read or refused memory.
  bool AppendU32(uint32_t value);
  // n bytes read from source, then a zero byte.
  bool AppendText(ByteSource& source, uint32_t n);

  const unsigned char* data() const { return data_; }
  // Whether the last failure was refused memory (else a short read).
  bool memory_refused() const { return memory_refused_; }
  // The uint32 that AppendU32 put at offset.
  uint32_t U32At(size_t offset) const;
  size_t size() const { return size_; }

 private:
  static constexpr size_t kMinCapacity = 64;
  // Room for needed more bytes: the capacity doubles, but not beyond
  // size + coming (bytes known to follow) unless needed asks for it.
  bool Reserve(size_t needed, uint64_t coming);

  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool memory_refused_ = false;
};

// ---- text of versions 1 and 2 ----

// Zero-terminated code-page bytes, up to their first zero byte, converted to a
// new zero-terminated UTF-16 text (x_free), or null when memory is refused.
tn_char* AnsiToUtf16(const char* bytes, unsigned code_page);

// ---- header and record heads ----

// Where and why a stream does not begin with one of the three headers: it
// ends inside the header (offset 0); a byte or word at offset that is not
// the header's; or, at offset, a version (value) that a header of the form
// of version form (1, or 2 for the form beginning FF) does not take.
struct HeaderProblem {
  enum Kind { kNone, kShort, kNotValueFile, kUnknownVersion };
  Kind kind = kNone;
  uint64_t offset = 0;
  uint16_t value = 0;
  int form = 0;
};
// 1 when the stream begins with one of the three headers; version is then 1,
// 2 or 3. Reading stops at the first byte that does not fit; on 0, problem
// (when given) says where and why.
int FileHeaderRead(ByteSource& source, int32_t* version, HeaderProblem* problem = nullptr);
// The version-3 header, FF 31 23 02 03 00, gathered into sink.
void FileHeaderPut(ByteSink& sink);

// A head in the version-2/3 encoding; 1 when read whole. On 0, tag and length
// are 0.
int RecordHeadRead(ByteSource& source, uint16_t* tag, uint32_t* length);
// A head in the version-1 encoding (uint16 tag, uint16 length, 0xFFFF then a
// uint32 length); 1 when read whole. On 0, tag and length are 0.
int RecordHeadReadV1(ByteSource& source, uint16_t* tag, uint32_t* length);
// The head reader of version.
int RecordHeadReadFor(int32_t version, ByteSource& source, uint16_t* tag, uint32_t* length);
// The head in its shortest version-2/3 form, gathered into sink.
void RecordHeadPut(ByteSink& sink, uint16_t tag, uint32_t length);
// Passes over a record's body: seeks length bytes forward. 1 on success.
int RecordSkip(ByteSource& source, uint32_t length);

// ---- TAG_NAME records ----

// How NameReadChecked ended: a name read; a name the file holds wrongly (the
// prefix FF FE FF, the length 0xFFFFFFFF, version-3 text that is not UTF-8);
// or one that could not be read (a short read, memory refused), after which
// the stream cannot be trusted.
enum class NameReadResult { kRead, kInvalid, kUnreadable };
// The body of a TAG_NAME record as a new zero-terminated UTF-16 text in
// *text (kRead), which the caller releases with x_free; null otherwise, with
// nothing left allocated and the position somewhere inside the record. The
// text ends at its first zero byte; version 3 is UTF-8, versions 1 and 2 the
// ANSI code page. A text of length 0 gives an empty text, not null. With
// kept, the name's n bytes and a zero byte after them are left there
// (nothing when the prefix states no length: FF FE FF, or 0xFFFFFFFF).
NameReadResult NameReadChecked(ByteSource& source, int32_t version, tn_char** text, ByteBuffer* kept = nullptr);

// A name's text in a buffer of the reader's own, for a short ASCII name of a
// version-3 file: its units up to the first zero byte, not zero-terminated.
struct NameUnits {
  static constexpr size_t kCapacity = 63;  // bytes of the names it takes
  static constexpr size_t kBlock = 16;     // bytes widened at a time
  // The bytes WidenAscii reads of a name of n bytes: whole blocks.
  static constexpr size_t ReadFor(size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }
  tn_char units[(kCapacity + kBlock - 1) / kBlock * kBlock];  // ReadFor(kCapacity)
  size_t length = 0;
  // Takes the name of n bytes (at most kCapacity) when they are all ASCII:
  // its text ends at its first zero byte, as the host's would. ReadFor(n)
  // bytes must be there to read, of which those past n are not taken. False,
  // with the units left as they may be, when a byte is not ASCII.
  bool WidenAscii(const unsigned char* bytes, size_t n) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (size_t i = 0;; i += kBlock) {
      if (i >= n) {
        length = n;
        return true;
      }
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(units + i), _mm_unpacklo_epi8(block, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(units + i + 8), _mm_unpackhi_epi8(block, zero));
      // A bit for each zero byte and for the byte after the name, if in this block.
      unsigned ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, zero)));
      if (n - i < kBlock) ends |= 1u << (n - i);
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(block));  // bytes not ASCII
      if (ends != 0) {
        const auto end = static_cast<unsigned>(__builtin_ctz(ends));
        length = i + end;
        return (high & ((1u << end) - 1)) == 0;
      }
      if (high != 0) return false;
    }
#else
    unsigned char any = 0;
    size_t i = 0;
    for (; i < n && bytes[i] != 0; ++i) {
      any |= bytes[i];
      units[i] = bytes[i];
    }
    length = i;
    return any < 0x80;
#endif
  }
};
// NameReadChecked for a load that keeps no bytes: a version-3 name of at most
// NameUnits::kCapacity bytes, all of them ASCII and read ahead by source, is
// widened into *own (the host's conversion would give it unit for unit) and
// answers kRead with *text null and *used true; any other name is read as
// NameReadChecked reads it, with *used false.
NameReadResult NameReadOwn(ByteSource& source, int32_t version, NameUnits* own, bool* used, tn_char** text);
// The whole TAG_NAME record of key (zero-terminated, only read) as UTF-8,
// gathered into sink; false, with nothing gathered, when the key cannot be
// converted or its record length could not be stated.
bool NamePut(ByteSink& sink, const tn_char* key);
