#include "files/record_reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "files/matrix_records.h"
#include "files/tags.h"
#include "host/tn_xlib.h"
#include "platform/platform.h"
#include "values/value.h"

namespace {

// What a walk reads of real and complex elements at a time.
constexpr size_t kRunPiece = 4096;

bool IsValueTag(uint16_t tag, ReadAs as) {
  switch (tag) {
    case TAG_REAL_MATRIX:
    case TAG_STRING_MATRIX:
    case TAG_COMPLEX_MATRIX: return true;
    case TAG_STRING_MATRIX_ALT: return as != ReadAs::kMap;
    default: return false;
  }
}

bool IsKnownTag(uint16_t tag) {
  switch (tag) {
    case TAG_REAL_MATRIX:
    case TAG_STRING_MATRIX:
    case TAG_COMPLEX_MATRIX:
    case TAG_END:
    case TAG_NAME:
    case TAG_STRING_MATRIX_ALT:
    case TAG_HEADER: return true;
    default: return false;
  }
}

std::string_view BytesBeforeZero(const char* bytes, size_t n) {
  const void* zero = std::memchr(bytes, 0, n);
  return std::string_view(bytes, zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : n);
}

// The offset of the latest value read under each key of a Map read, for
// telling when a value replaces another. Each key is one entry in blocks of
// bytes that are never moved: the offset (8 bytes), the length of the key's
// text, and the text with each unit written as UTF-8 writes a code point
// below 0x10000 (one to three bytes; each half of a surrogate pair is a unit
// of its own), so two keys are equal exactly when their bytes are; an ASCII
// key of 10 units costs 19 bytes. The index over them is open addressing, at most half full,
// of 8-byte slots: the top 24 bits of the key's hash and the entry's place
// + 1. A probe looks at an entry only when those bits are the key's. A slot's
// first place is the top bits of the hash, so while the index has at most
// 2^24 slots it doubles without reading the entries. Only reads with an
// observer keep one.
class KeyOffsets {
 public:
  static constexpr uint64_t kNone = UINT64_MAX;
  // Records offset under key and sets *replaced to the offset it replaces,
  // or kNone; false, with nothing changed, when memory is refused.
  bool Put(TnStringView key, uint64_t offset, uint64_t* replaced) {
    try {
      return Store(key, offset, replaced);
    } catch (const std::bad_alloc&) {  // of text_ or blocks_
      return false;
    }
  }

 private:
  bool Store(TnStringView key, uint64_t offset, uint64_t* replaced) {
    text_.clear();
    for (const tn_char c : key) {
      const auto u = static_cast<uint32_t>(static_cast<std::make_unsigned_t<tn_char>>(c));
      if (u < 0x80) {
        text_ += static_cast<char>(u);
      } else if (u < 0x800) {
        text_ += static_cast<char>(0xC0 | u >> 6);
        text_ += static_cast<char>(0x80 | (u & 0x3F));
      } else {
        text_ += static_cast<char>(0xE0 | u >> 12);
        text_ += static_cast<char>(0x80 | (u >> 6 & 0x3F));
        text_ += static_cast<char>(0x80 | (u & 0x3F));
      }
    }
    if ((count_ + 1) * 2 > (size_t{1} << bits_) && !Grow()) return false;
    const uint64_t hash = Hash(text_);
    const uint64_t mask = (uint64_t{1} << bits_) - 1;
    for (uint64_t position = hash >> (64 - bits_);; position = (position + 1) & mask) {
      const uint64_t slot = index_[position];
      if (slot == 0) {
        uint64_t place = 0;
        if (!Append(offset, &place)) return false;
        index_[position] = (hash >> kPlaceBits) << kPlaceBits | (place + 1);
        ++count_;
        *replaced = kNone;
        return true;
      }
      if (slot >> kPlaceBits != hash >> kPlaceBits) continue;
      unsigned char* entry = EntryAt((slot & kPlaceMask) - 1);
      if (TextOf(entry) == std::string_view(text_)) {
        std::memcpy(replaced, entry, sizeof *replaced);
        std::memcpy(entry, &offset, sizeof offset);
        return true;
      }
    }
  }

  static constexpr int kPlaceBits = 40;  // of a slot; the rest are the hash's top bits
  static constexpr uint64_t kPlaceMask = (uint64_t{1} << kPlaceBits) - 1;
  static constexpr int kBlockBits = 20;  // a block of entries is 1 MiB; a longer entry has one of its own
  static constexpr size_t kBlockBytes = size_t{1} << kBlockBits;

  static uint64_t Hash(std::string_view text) {
    // Mixed, so that the top bits are good where size_t or its hash is narrow.
    return (uint64_t{std::hash<std::string_view>{}(text)} + 1) * 0x9E3779B97F4A7C15u;
  }

  unsigned char* EntryAt(uint64_t place) const {
    return blocks_[place >> kBlockBits].get() + (place & (kBlockBytes - 1));
  }

  // An entry's text: after its offset, a length of 7 bits a byte (low bits
  // first), then the bytes.
  static std::string_view TextOf(const unsigned char* entry) {
    const unsigned char* at = entry + sizeof(uint64_t);
    size_t length = 0;
    for (int shift = 0;; shift += 7) {
      length |= size_t{*at & 0x7Fu} << shift;
      if (*at++ < 0x80) break;
    }
    return std::string_view(reinterpret_cast<const char*>(at), length);
  }

  // Writes the entry of text_ with offset; false when memory is refused or
  // the places are used up.
  bool Append(uint64_t offset, uint64_t* place) {
    unsigned char length[10];
    size_t length_bytes = 0;
    for (size_t n = text_.size();; n >>= 7) {
      length[length_bytes++] = static_cast<unsigned char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
      if (n < 0x80) break;
    }
    const size_t need = sizeof offset + length_bytes + text_.size();
    if (blocks_.empty() || kBlockBytes - used_ < need) {
      if (blocks_.size() >= size_t{1} << (kPlaceBits - kBlockBits)) return false;
      std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[std::max(need, kBlockBytes)]);
      if (!block) return false;
      blocks_.push_back(std::move(block));
      used_ = 0;
    }
    *place = uint64_t{blocks_.size() - 1} << kBlockBits | used_;
    unsigned char* entry = blocks_.back().get() + used_;
    std::memcpy(entry, &offset, sizeof offset);
    std::memcpy(entry + sizeof offset, length, length_bytes);
    std::memcpy(entry + sizeof offset + length_bytes, text_.data(), text_.size());
    used_ = need > kBlockBytes ? kBlockBytes : used_ + need;
    return true;
  }

  // Doubles the index; false, with the index as it was, when memory is refused.
  bool Grow() {
    const int bits = bits_ == 0 ? 10 : bits_ + 1;
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    std::unique_ptr<uint64_t[]> index(new (std::nothrow) uint64_t[size_t{1} << bits]());
    if (!index) return false;
    for (size_t i = 0; index_ && i < (size_t{1} << bits_); ++i) {
      const uint64_t slot = index_[i];
      if (slot == 0) continue;
      // A slot holds the hash's top 64 - kPlaceBits bits.
      const uint64_t hash = bits <= 64 - kPlaceBits ? slot : Hash(TextOf(EntryAt((slot & kPlaceMask) - 1)));
      uint64_t position = hash >> (64 - bits);
      while (index[position] != 0) position = (position + 1) & mask;
      index[position] = slot;
    }
    index_ = std::move(index);
    bits_ = bits;
    return true;
  }

  std::string text_;  // the key being put, as entries keep it
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  size_t used_ = 0;  // bytes of the last block
  std::unique_ptr<uint64_t[]> index_;
  int bits_ = 0;  // the index has 2^bits_ slots (none before the first key)
  size_t count_ = 0;
};

// The read of one stream. Without an observer it does what the module's
// loads do and nothing else; with one, every report is made on the way.
class Reader final : public StringElementListener {
 public:
  Reader(ByteSource& source, ReadAs as, ValueTaker* taker, ReadObserver* observer)
      : source_(source), as_(as), taker_(taker), observer_(observer) {}

  int Read() {
    if (!ReadHeader()) return 0;
    // A load's short records of small values lie in what the source has read
    // ahead and are taken from there; one that reports reads every record
    // the one way.
    const bool short_records = taker_ && !observer_ && version_ != 1;
    for (;;) {
      if (observer_ && !observer_->Continue()) return 0;
      if (short_records) {
        void* result = nullptr;
        ShortRecord taken;
        do {
          while ((taken = ShortRunRecordRead(source_, &result)) == ShortRecord::kRead)
            if (!Take(RecordFromResult(result))) return 0;
          if (taken == ShortRecord::kNoMemory) return 0;
        } while (as_ == ReadAs::kMap && ShortNameTaken());
      }
      RecordHead head;
      head.offset = source_.position();
      if (!RecordHeadReadFor(version_, source_, &head.tag, &head.length)) {
        return Stop({source_.position() == head.offset ? ReadStop::kNoEndRecord : ReadStop::kHeadShort,
                     head.offset});
      }
      head.body = source_.position();
      if (head.tag == TAG_END) {
        if (observer_) ReportEnd(head);
        return 1;
      }
      bool ok = true;
      if (IsValueTag(head.tag, as_)) ok = ReadValue(head);
      else if (head.tag == TAG_NAME && as_ != ReadAs::kContainer) ok = ReadName(head);
      else ok = SkipRecord(head);
      if (!ok) return 0;
    }
  }

  // Version-1/2 string elements as a value is made of them.
  void Element(uint64_t index, const char* bytes, uint32_t n) override { CheckElement(index, bytes, n); }

 private:
  int Stop(ReadStop stop) {
    if (observer_) observer_->Stopped(stop);
    return 0;
  }
  bool StopRecord(ReadStop::Reason reason, const RecordHead& head) {
    ReadStop stop;
    stop.reason = reason;
    stop.offset = head.offset;
    stop.tag = head.tag;
    stop.length = head.length;
    return Stop(stop);
  }

  bool ReadHeader() {
    HeaderProblem problem;
    if (FileHeaderRead(source_, &version_, observer_ ? &problem : nullptr)) {
      if (observer_) observer_->Header(version_);
      return true;
    }
    if (!observer_) return false;
    ReadStop stop;
    stop.offset = problem.offset;
    switch (problem.kind) {
      case HeaderProblem::kShort:
        stop.reason = source_.position() == 0 && source_.left() == 0 ? ReadStop::kEmpty : ReadStop::kHeaderShort;
        break;
      case HeaderProblem::kUnknownVersion:
        stop.reason = ReadStop::kUnknownVersion;
        stop.value = problem.value;
        stop.form = problem.form;
        break;
      default: stop.reason = ReadStop::kNotValueFile; break;
    }
    return Stop(stop);
  }

  // ---- records passed over ----

  bool SkipRecord(const RecordHead& head) {
    if (!RecordSkip(source_, head.length)) return StopRecord(ReadStop::kSkipPastEnd, head);
    if (!observer_) return true;
    observer_->Skipped(head);
    const bool alt_in_map = head.tag == TAG_STRING_MATRIX_ALT && as_ == ReadAs::kMap;
    if (alt_in_map || !IsKnownTag(head.tag)) {
      ReadEvent event;
      event.kind = alt_in_map ? ReadEvent::kSkippedAltString : ReadEvent::kSkippedUnknownTag;
      event.offset = head.offset;
      event.tag = head.tag;
      event.length = head.length;
      event.keyed = keyed_;
      event.key = key_view();
      observer_->Event(event);
    }
    return true;
  }

  void ReportEnd(const RecordHead& head) {
    const uint64_t after = source_.left() == kSizeUnknown ? 0 : source_.left();
    observer_->End(head, after);
    if (after == 0) return;
    ReadEvent event;
    event.kind = ReadEvent::kBytesAfterEnd;
    event.offset = source_.position();
    event.count = after;
    observer_->Event(event);
  }

  // ---- names ----

  TnStringView key_view() const { return key_view_; }

  bool ReadName(const RecordHead& head) {
    tn_char* text = nullptr;
    ByteBuffer kept;
    bool own = false;  // a short ASCII name, read into own_key_ (a load's, not a report's)
    const NameReadResult result = observer_ ? NameReadChecked(source_, version_, &text, &kept)
                                            : NameReadOwn(source_, version_, &own_key_, &own, &text);
    if (as_ == ReadAs::kListing) {
      HostMemory<tn_char> owned(text);
      if (result == NameReadResult::kUnreadable)
        return StopRecord(kept.memory_refused() ? ReadStop::kNoMemory : ReadStop::kNameShort, head);
      if (kept.size() == 0)  // no length: the prefix FF FE FF (or 0xFFFFFFFF, which no file holds)
        return StopRecord(source_.position() - head.body == 3 ? ReadStop::kNamePrefixInvalid : ReadStop::kNameShort,
                          head);
      const std::string_view bytes(reinterpret_cast<const char*>(kept.data()), kept.size() - 1);
      observer_->Name(head, source_.position() - head.body, bytes,
                      owned.get() ? TnStringView(owned.get()) : TnStringView());
      return true;
    }
    // A Map read: a name that cannot be read for a short read or refused
    // memory fails the load, since the key of the values after it is not
    // known; one the file holds wrongly gives the empty key.
    if (result == NameReadResult::kUnreadable)
      return StopRecord(observer_ && kept.memory_refused() ? ReadStop::kNoMemory : ReadStop::kNameShort, head);
    KeyRead(text, own);
    if (observer_) ReportName(head, kept);
    return true;
  }

  // The name just read is the current key: the host's text (null: the empty
  // key), or with own the text in own_key_.
  void KeyRead(tn_char* host_text, bool own) {
    key_.Reset(host_text);
    key_view_ = own ? TnStringView(own_key_.units, own_key_.length)
                    : key_.get() ? TnStringView(key_.get()) : TnStringView();
    keyed_ = true;
    if (taker_) taker_->KeyChanged(key_view_);
  }

  // A Map load's short name record read ahead whole (a one-byte tag and
  // length, a one-byte prefix, ASCII text of a version-3 file), taken from
  // memory as ReadName takes it; false, with nothing taken, for any other.
  bool ShortNameTaken() {
    constexpr size_t kFixedBytes = kShortHeadBytes + 1;  // head and prefix
    const unsigned char* record = source_.Peek(kFixedBytes);
    if (!record || record[0] != TAG_NAME || record[1] >= kByteEscape || version_ != 3) return false;
    const size_t n = record[2];
    if (n > NameUnits::kCapacity || !source_.Peek(kFixedBytes + NameUnits::ReadFor(n)) ||
        !own_key_.WidenAscii(record + kFixedBytes, n))
      return false;
    source_.Take(kFixedBytes + n);
    KeyRead(nullptr, true);
    return true;
  }

  void ReportName(const RecordHead& head, const ByteBuffer& kept) {
    const std::string_view all(reinterpret_cast<const char*>(kept.data()), kept.size() ? kept.size() - 1 : 0);
    observer_->Name(head, source_.position() - head.body, all, key_view());
    ReadEvent event;
    event.offset = head.offset;
    if (kept.size() == 0) {  // no length: nothing of the name was read, and the read goes on from its prefix
      event.kind = ReadEvent::kNameNoLength;
      observer_->Event(event);
      return;
    }
    const std::string_view bytes = BytesBeforeZero(all.data(), all.size());
    event.bytes = bytes;
    event.text = key_view();
    if (bytes.size() < all.size()) {
      event.kind = ReadEvent::kNameZeroByte;
      event.count = bytes.size();
      observer_->Event(event);
    }
    if (version_ == 3) {
      if (!key_.get()) {
        event.kind = ReadEvent::kNameNotUtf8;
        observer_->Event(event);
      }
    } else if (key_.get() && !AnsiRoundTrips(std::string(bytes).c_str(), key_.get(), AnsiCodePage())) {
      event.kind = ReadEvent::kNameCodePage;
      event.code_page = AnsiCodePage();
      observer_->Event(event);
    }
  }

  // ---- values ----

  bool ReadValue(const RecordHead& head) {
    head_ = &head;
    if (!taker_) return WalkValue(head);
    MatrixRead report;
    void* result = MatrixBodyRead(source_, head.tag, version_, &report, observer_ ? this : nullptr);
    if (!result) return StopMatrix(head, report);
    ScriptValue* record = RecordFromResult(result);
    if (observer_) {
      observer_->Matrix(head, static_cast<uint32_t>(record->matrix.rows), static_cast<uint32_t>(record->matrix.cols));
      observer_->MatrixEnd(head, source_.position() - head.body, record);
      if (as_ == ReadAs::kMap && !NoteStored(head)) {
        ValueFree(record);
        return StopRecord(ReadStop::kNoMemory, head);
      }
    }
    if (!Take(record)) return StopRecord(ReadStop::kNoMemory, head);
    return true;
  }

  // Hands record to the taker; false, with the record released, when the
  // taker refuses it (memory refused).
  bool Take(ScriptValue* record) {
    if (taker_->Take(record, key_view())) return true;
    ValueFree(record);
    return false;
  }

  bool StopMatrix(const RecordHead& head, const MatrixRead& report) {
    if (!observer_) return false;
    ReadStop stop;
    stop.offset = head.offset;
    stop.tag = head.tag;
    stop.length = head.length;
    stop.rows = report.rows;
    stop.cols = report.cols;
    switch (report.result) {
      case MatrixRead::kHostRefuses: stop.reason = ReadStop::kHostRefuses; break;
      case MatrixRead::kNoMemory: stop.reason = ReadStop::kNoMemory; break;
      default:
        stop.reason = ReadStop::kMatrixShort;
        stop.element = report.element;
        break;
    }
    return Stop(stop);
  }

  // A value stored under the current key of a Map read: one that replaces a
  // value read from this file is reported. False when memory is refused.
  bool NoteStored(const RecordHead& head) {
    const TnStringView key = key_view();
    uint64_t replaced = KeyOffsets::kNone;
    if (!stored_.Put(key, head.offset, &replaced)) return false;
    if (replaced == KeyOffsets::kNone) return true;
    ReadEvent event;
    event.kind = ReadEvent::kValueReplaced;
    event.offset = head.offset;
    event.other_offset = replaced;
    event.key = key;
    event.keyed = keyed_;
    observer_->Event(event);
    return true;
  }

  void CheckElement(uint64_t index, const char* bytes, uint32_t n) {
    const std::string_view before_zero = BytesBeforeZero(bytes, n);
    ReadEvent event;
    event.offset = head_->offset;
    event.index = index;
    event.bytes = before_zero;
    if (before_zero.size() < n) {
      event.kind = ReadEvent::kElementZeroByte;
      event.count = before_zero.size();
      observer_->Event(event);
    }
    // bytes is zero-terminated after its n bytes, so before_zero is too.
    HostMemory<tn_char> text(AnsiToUtf16(bytes, AnsiCodePage()));
    if (text.get() && !AnsiRoundTrips(bytes, text.get(), AnsiCodePage())) {
      event.kind = ReadEvent::kElementCodePage;
      event.text = TnStringView(text.get());
      event.code_page = AnsiCodePage();
      observer_->Event(event);
    }
  }

  // A value record walked without making the value: the first elements the
  // observer wants are handed to it, the rest passed over.
  bool WalkValue(const RecordHead& head) {
    MatrixRead report;
    uint32_t rows = 0;
    uint32_t cols = 0;
    if (!ReadU32(source_, &rows) || !ReadU32(source_, &cols)) {
      report.result = MatrixRead::kShort;
      return StopMatrix(head, report);
    }
    report.rows = rows;
    report.cols = cols;
    const int32_t r = static_cast<int32_t>(rows);
    const int32_t c = static_cast<int32_t>(cols);
    if (!ShapeFitsHost(r, c)) {
      report.result = MatrixRead::kHostRefuses;
      return StopMatrix(head, report);
    }
    const uint64_t count = uint64_t{rows} * cols;
    const ReadObserver::ElementWish wish = observer_ ? observer_->Matrix(head, rows, cols) : ReadObserver::ElementWish{};
    const uint64_t handed = std::min(count, wish.elements);
    const bool ok = head.tag == TAG_STRING_MATRIX || head.tag == TAG_STRING_MATRIX_ALT
                        ? WalkStrings(count, handed, wish.text_bytes, &report)
                        : WalkRun(count, handed, head.tag == TAG_REAL_MATRIX ? kRealElementSize : kComplexElementSize, &report);
    if (!ok) return StopMatrix(head, report);
    if (observer_) {
      observer_->MatrixEnd(head, source_.position() - head.body, nullptr);
      if (as_ == ReadAs::kMap && !NoteStored(head)) return StopRecord(ReadStop::kNoMemory, head);
    }
    return true;
  }

  bool SkipBytes(uint64_t n) {
    while (n > 0) {
      const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
      if (!source_.Skip(step)) return false;
      n -= step;
    }
    return true;
  }

  bool WalkRun(uint64_t count, uint64_t handed, size_t element_size, MatrixRead* report) {
    report->result = MatrixRead::kShort;
    if (!source_.Holds(count * element_size)) return false;
    unsigned char piece[kRunPiece];
    const uint64_t per_piece = kRunPiece / element_size;
    for (uint64_t first = 0; first < handed;) {
      const size_t n = static_cast<size_t>(std::min(handed - first, per_piece));
      if (!source_.Read(piece, n * element_size)) return false;
      observer_->NumberElements(first, piece, n);
      first += n;
    }
    if (!SkipBytes((count - handed) * element_size)) return false;
    report->result = MatrixRead::kRead;
    return true;
  }

  // String elements: of version 3 the kept bytes of those handed over, the
  // rest passed over; of versions 1 and 2 each element whole, when the file
  // holds it, for what the code page makes of it.
  bool WalkStrings(uint64_t count, uint64_t handed, size_t text_bytes, MatrixRead* report) {
    report->result = MatrixRead::kShort;
    const bool whole = observer_ && version_ != 3;
    std::string bytes;
    for (uint64_t i = 0; i < count; ++i) {
      report->element = i + 1;
      uint32_t n = 0;
      if (!ReadU32(source_, &n)) return false;
      const uint64_t keep = whole ? (source_.Holds(n) ? n : 0) : i < handed ? std::min<uint64_t>(n, text_bytes) : 0;
      bytes.resize(static_cast<size_t>(keep));
      if (!source_.Read(bytes.data(), bytes.size()) || !SkipBytes(n - keep)) return false;
      if (whole && n > 0) {
        bytes.push_back('\0');
        CheckElement(i + 1, bytes.data(), n);
        bytes.pop_back();
      }
      if (i < handed) observer_->StringElement(i, n, std::string_view(bytes).substr(0, std::min(bytes.size(), text_bytes)));
    }
    report->element = 0;
    report->result = MatrixRead::kRead;
    return true;
  }

  ByteSource& source_;
  const ReadAs as_;
  ValueTaker* const taker_;
  ReadObserver* const observer_;
  int32_t version_ = 0;
  HostMemory<tn_char> key_;  // the current key of a Map read, when the host made it
  NameUnits own_key_;        // the current key of a Map load, when short and ASCII
  TnStringView key_view_;    // the current key's text (either; empty before any name)
  bool keyed_ = false;       // a name was read
  const RecordHead* head_ = nullptr;  // the value record being read
  // Map reads with an observer: the latest value's record for each key.
  KeyOffsets stored_;
};

}  // namespace

int ReadRecords(ByteSource& source, ReadAs as, ValueTaker* taker, ReadObserver* observer) {
  return Reader(source, as, taker, observer).Read();
}
