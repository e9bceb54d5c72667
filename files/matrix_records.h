// Matrix records: the body of TAG_REAL_MATRIX, TAG_STRING_MATRIX (also read
// under TAG_STRING_MATRIX_ALT) and TAG_COMPLEX_MATRIX.
//
// A body is rows and cols as uint32, then the elements 1 to count in storage
// order: 8 bytes per real, 16 per complex, and per string a uint32 byte count
// n and n bytes (version 3: the UTF-16LE text as the host holds it; versions 1
// and 2: ANSI code-page text, read only). An empty (null) string element is
// n = 0, and n = 0 reads back as a null element.
#pragma once

#include <cstdint>
#include <cstring>

#include "files/record_stream.h"
#include "host/tn_xlib.h"
#include "host/script_value.h"
#include "values/value.h"

// A record head of a one-byte tag and a one-byte length.
constexpr size_t kShortHeadBytes = 2;

// The whole record, head included, of value (only read) gathered into sink;
// false, with nothing gathered, when the body would need 4 GiB or more (its
// length cannot be stated). A value of another type code gives no record
// (true). Whether the bytes reach the file is the sink's Flush to say.
bool MatrixRecordPut(ByteSink& sink, const ScriptValue* value);

// How a matrix body read ended, for a reader that reports it: read; the file
// ends inside it (at string element `element`, counted from 1, or 0 for the
// shape or a run); a shape the host refuses (rows, cols or their product
// beyond a signed 32-bit integer); memory refused. rows and cols are the
// shape once read.
struct MatrixRead {
  enum Result { kRead, kShort, kHostRefuses, kNoMemory };
  Result result = kRead;
  uint32_t rows = 0;
  uint32_t cols = 0;
  uint64_t element = 0;
};

// Told of every string element of a version-1 or -2 matrix as it is read:
// its n stored bytes, followed by a zero byte.
class StringElementListener {
 public:
  virtual void Element(uint64_t index, const char* bytes, uint32_t n) = 0;

 protected:
  ~StringElementListener() = default;
};

// Reads the body of a record of tag (TAG_REAL_MATRIX, TAG_STRING_MATRIX or
// TAG_STRING_MATRIX_ALT, TAG_COMPLEX_MATRIX), right after its head,
// into a new value of the module's own (a record from x_malloc, storage from
// the host) and answers its result pointer, which the caller owns and
// releases with ValueFree. Null on a short read, refused memory, a shape the
// host refuses, or a string the host cannot make, with nothing left
// allocated and *report saying why. A damaged length costs little: a real or
// complex run that the source cannot hold fails before the host is asked for
// storage, and string elements are taken in before the matrix is asked for.
// listener (may be null) hears of version-1/2 string elements.
void* MatrixBodyRead(ByteSource& source, uint16_t tag, int32_t version, MatrixRead* report,
                     StringElementListener* listener);

// A short record of a small real or complex value (a one-byte tag and
// length, then rows, cols and the elements: the record a file of many
// scalars holds), taken when the source has read it ahead whole: its value
// is made straight from memory, with the allocations, answers and contents
// that reading the head and then MatrixBodyRead would give. Version 2 and 3
// heads only.
enum class ShortRecord {
  kNone,      // the next bytes are not such a record, or not all of it is read ahead: nothing taken
  kRead,      // the record taken; *result is its value's result pointer, which the caller owns
  kNoMemory,  // the host refused memory: nothing taken, nothing left allocated
};

namespace matrix_records_detail {

// The value of rows x cols elements of element_size bytes, which lie at
// elements; null when the host refuses memory. The storage and bytes a
// matrix body read gives.
template <size_t element_size>
void* RunMatrixFromMemory(int32_t type, int32_t rows, int32_t cols, const unsigned char* elements) {
  NewValue value(type);
  if (!value.Allocate(rows, cols)) return nullptr;
  const size_t count = ElementCount(value.matrix());
  unsigned char* to = FirstElement(value.matrix(), element_size);
  if (count == 1) std::memcpy(to, elements, element_size);  // a scalar: a copy of known size
  else if (count > 0) std::memcpy(to, elements, count * element_size);
  return value.Release();
}

}  // namespace matrix_records_detail

// (Inline: a load of many small values takes every record here.)
inline ShortRecord ShortRunRecordRead(ByteSource& source, void** result) {
  constexpr size_t kFixedBytes = kShortHeadBytes + kMatrixShapeBytes;
  const unsigned char* record = source.Peek(kFixedBytes);
  if (!record || record[1] >= kByteEscape) return ShortRecord::kNone;
  const bool real = record[0] == TAG_REAL_MATRIX;
  if (!real && record[0] != TAG_COMPLEX_MATRIX) return ShortRecord::kNone;
  const uint32_t rows = LoadU32(record + kShortHeadBytes);
  const uint32_t cols = LoadU32(record + kShortHeadBytes + 4);
  // Sides this small keep the product's bytes far from overflow, and every
  // shape of them is one the host takes.
  if (rows > ByteSource::kReadAhead || cols > ByteSource::kReadAhead) return ShortRecord::kNone;
  const size_t element_size = real ? kRealElementSize : kComplexElementSize;
  const size_t bytes = kFixedBytes + size_t{rows} * cols * element_size;
  if (!source.Peek(bytes)) return ShortRecord::kNone;
  const unsigned char* elements = record + kFixedBytes;
  const auto r = static_cast<int32_t>(rows);
  const auto c = static_cast<int32_t>(cols);
  using matrix_records_detail::RunMatrixFromMemory;
  *result = real ? RunMatrixFromMemory<kRealElementSize>(VALUE_REAL_MATRIX, r, c, elements)
                 : RunMatrixFromMemory<kComplexElementSize>(VALUE_COMPLEX_MATRIX, r, c, elements);
  if (!*result) return ShortRecord::kNoMemory;
  source.Take(bytes);
  return ShortRecord::kRead;
}

// Whether the host takes a matrix of rows x cols at all: neither negative,
// and their product within a signed 32-bit integer.
bool ShapeFitsHost(int32_t rows, int32_t cols);
