// The one reader of value files. CnRead and MapRead load through it; tnmap
// lists, checks and exports through it. It reads a record stream from its
// header to its end record as a Container load, a Map load or a listing
// reads it and, when given an observer, tells it where each record starts
// and ends, what it held, every value the read drops or changes, and where
// and why the reading stopped. Without an observer it does exactly what the
// module's loads do, and nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/record_stream.h"
#include "host/script_value.h"
#include "host/tn_char.h"

// How the records are read. The value tags are TAG_REAL_MATRIX,
// TAG_STRING_MATRIX and TAG_COMPLEX_MATRIX, and TAG_STRING_MATRIX_ALT (the
// alternative string tag) where a reader takes it.
enum class ReadAs {
  // Values of the value tags and the alternative string tag (read as
  // TAG_STRING_MATRIX); every other record skipped by its length, TAG_NAME
  // among them.
  kContainer,
  // A TAG_NAME record sets the current key (a name the file holds wrongly
  // sets the empty key); values of the value tags are stored under it;
  // every other record skipped by its length, the alternative string tag
  // among them.
  kMap,
  // Every record as the file holds it, for showing a file: values of the
  // value tags and the alternative string tag, and names read whole; a
  // name's length prefix FF FE FF, after which a Map reader loses its place,
  // stops the listing. Values are never made.
  kListing,
};

// A record's head: where it starts, where its body starts, and what the
// head states.
struct RecordHead {
  uint64_t offset = 0;
  uint64_t body = 0;
  uint16_t tag = 0;
  uint32_t length = 0;
};

// Why a read stopped before the end record. offset is where the trouble was
// found: the byte that does not fit (header), the head that cannot be read,
// or the record that cannot (all others).
struct ReadStop {
  enum Reason {
    kEmpty,           // the file holds no byte at all
    kHeaderShort,     // the file ends inside the header (offset 0)
    kNotValueFile,    // a byte or word of the header is not one of the three headers'
    kUnknownVersion,  // value: the version read; form: the header's form (1, or 2 for FF ...)
    kNoEndRecord,     // the file ends where a record head should begin
    kHeadShort,       // the file ends inside a record head
    kSkipPastEnd,     // a skipped record's length runs past the end of the file
    kNamePrefixInvalid,  // the prefix FF FE FF (listing only)
    kNameShort,       // the file ends inside a name record
    kMatrixShort,     // the file ends inside a matrix record; element: counted from 1, or 0
    kHostRefuses,     // rows, cols or their product do not fit a signed 32-bit integer
    kNoMemory,        // the host refused storage (a value, a name, a string), or a value could not be stored
  };
  Reason reason = kEmpty;
  uint64_t offset = 0;
  uint16_t tag = 0;     // the record's tag, for the record reasons
  uint32_t length = 0;  // the record's length, for kSkipPastEnd
  uint32_t value = 0;   // kUnknownVersion: the version read
  int form = 0;         // kUnknownVersion: 1 or 2
  uint32_t rows = 0;    // kHostRefuses, kNoMemory of a matrix
  uint32_t cols = 0;
  uint64_t element = 0;  // kMatrixShort of a string matrix: the element (from 1), else 0
};

// A value the read drops or changes: the file holds it, and the Container
// or Map the read fills will not give it back as it is in the file.
struct ReadEvent {
  enum Kind {
    // A record no reader of this kind takes, skipped by its length: the
    // alternative string tag in a Map read (key: the current key; keyed
    // false before any name), or a tag no reader knows (any read).
    kSkippedAltString,
    kSkippedUnknownTag,
    // A value stored under a key that already holds one read from this
    // file: other_offset is the replaced value's record.
    kValueReplaced,
    // A Map read's name: version-3 bytes that are not UTF-8 (the empty key
    // is taken), or bytes holding a zero byte (count: the bytes before it).
    kNameNotUtf8,
    kNameZeroByte,
    // A Map read's name whose prefix states no length (FF FE FF, or the
    // length 0xFFFFFFFF): the empty key is taken, and the read goes on right
    // after the prefix, inside the name record.
    kNameNoLength,
    // Text of versions 1 and 2 that does not come back as the same bytes
    // through the code page: a name (Map reads) or a string element (index
    // from 1; any read). text is what the read makes of it.
    kNameCodePage,
    kElementCodePage,
    // A string element of version 1 or 2 holding a zero byte: only the count
    // bytes before it are read.
    kElementZeroByte,
    // Bytes after the end record, which no reader takes: count of them.
    kBytesAfterEnd,
  };
  Kind kind = kSkippedUnknownTag;
  uint64_t offset = 0;        // the record concerned (kBytesAfterEnd: the first byte after the end record)
  uint64_t other_offset = 0;  // kValueReplaced
  uint16_t tag = 0;
  uint32_t length = 0;
  bool keyed = false;         // a key is current (kSkippedAltString)
  TnStringView key;           // kSkippedAltString, kValueReplaced
  std::string_view bytes;     // the text's bytes as the file holds them (up to the first zero)
  TnStringView text;          // what the read makes of them
  uint64_t index = 0;         // string element, from 1
  uint64_t count = 0;         // kNameZeroByte, kElementZeroByte, kBytesAfterEnd
  unsigned code_page = 0;     // kNameCodePage, kElementCodePage
};

// What a reader tells. Every member has a default that does nothing, so an
// observer says only what it needs. Views handed over are valid during the
// call only.
class ReadObserver {
 public:
  virtual ~ReadObserver() = default;

  // The header was read: the version (1, 2 or 3).
  virtual void Header(int32_t /*version*/) {}
  // Called before each record head is read; false stops the read there
  // (as asked: no stop is reported, and the read answers 0).
  virtual bool Continue() { return true; }
  // A name record read whole: the bytes its body took, its text's bytes (all
  // n), and the key the read takes from them (the empty text for a name the
  // file holds wrongly).
  virtual void Name(const RecordHead& /*head*/, uint64_t /*body_bytes*/, std::string_view /*bytes*/,
                    TnStringView /*key*/) {}

  // What an observer wants of a value record's elements when no value is
  // made: the first `elements` of them handed over; of each string element
  // at most text_bytes bytes. The rest is passed over.
  struct ElementWish {
    uint64_t elements = 0;
    size_t text_bytes = 0;
  };
  // A value record's rows and cols, read.
  virtual ElementWish Matrix(const RecordHead& /*head*/, uint32_t /*rows*/, uint32_t /*cols*/) { return {}; }
  // When no value is made: real or complex elements as the file holds them
  // (8 or 16 bytes each, n of them, from element first counted from 0), and
  // string elements one by one: the stored byte count and the bytes kept.
  virtual void NumberElements(uint64_t /*first*/, const unsigned char* /*bytes*/, size_t /*n*/) {}
  virtual void StringElement(uint64_t /*index*/, uint32_t /*stored*/, std::string_view /*kept*/) {}
  // A value record read whole: the bytes its body took in the file and, when
  // values are made, the value (the taker receives it next).
  virtual void MatrixEnd(const RecordHead& /*head*/, uint64_t /*body_bytes*/, const ScriptValue* /*value*/) {}

  // A record skipped by its length.
  virtual void Skipped(const RecordHead& /*head*/) {}
  // The end record; bytes_after: the bytes that follow it (0 when the size
  // is not known).
  virtual void End(const RecordHead& /*head*/, uint64_t /*bytes_after*/) {}
  // The read stopped before the end record.
  virtual void Stopped(const ReadStop& /*stop*/) {}
  // A value dropped or changed.
  virtual void Event(const ReadEvent& /*event*/) {}
};

// Where the values a read makes go: a Container's append, a Map's store.
class ValueTaker {
 public:
  // Takes record, a value of the module's own; key: the current key of a
  // Map read (empty for a Container read). True when taken: the taker owns
  // it from then on. False when it cannot be stored (memory refused): the
  // reader releases it and the read fails.
  virtual bool Take(ScriptValue* record, TnStringView key) = 0;
  // A Map read's current key has changed to key (the values that follow go
  // under it): a taker may get ready for them while they are read.
  virtual void KeyChanged(TnStringView /*key*/) {}

 protected:
  ~ValueTaker() = default;
};

// Reads the stream of source from its header to its end record, as `as`
// says. With a taker, every value is made (host storage, as a load makes
// it) and handed to it; without one, none is made. observer may be null.
// 1 when the end record was read; 0 otherwise, with what the taker took
// before the failure kept.
int ReadRecords(ByteSource& source, ReadAs as, ValueTaker* taker, ReadObserver* observer);
