#include "files/matrix_records.h"

#include <cstring>

#include "files/record_stream.h"
#include "host/tn_sl.h"
#include "platform/platform.h"
#include "values/value.h"

// A run of real or complex elements moves between the file and the host's
// storage as its memory image.
static_assert(kRealElementBytes == kRealElementSize && kComplexElementBytes == kComplexElementSize,
              "a file's elements are the host's, byte for byte");

namespace {

// ---- shape: rows and cols ----

void ShapePut(ByteSink& sink, const MatrixBlock& matrix) {
  sink.U32(static_cast<uint32_t>(matrix.rows));
  sink.U32(static_cast<uint32_t>(matrix.cols));
}

inline bool ShapeRead(ByteSource& source, int32_t* rows, int32_t* cols) {
  if (const unsigned char* shape = source.Peek(kMatrixShapeBytes)) {
    *rows = static_cast<int32_t>(LoadU32(shape));  // passed on to the host as the 32-bit integers read
    *cols = static_cast<int32_t>(LoadU32(shape + 4));
    source.Take(kMatrixShapeBytes);
    return true;
  }
  uint32_t r = 0;
  uint32_t c = 0;
  if (!ReadU32(source, &r) || !ReadU32(source, &c)) return false;
  *rows = static_cast<int32_t>(r);  // passed on to the host as the 32-bit integers read
  *cols = static_cast<int32_t>(c);
  return true;
}

// ---- real and complex: one run of fixed-size elements ----

bool RunMatrixPut(ByteSink& sink, const ScriptValue* value, uint16_t tag, size_t element_size) {
  const size_t count = ElementCount(value->matrix);
  const uint64_t body = kMatrixShapeBytes + uint64_t{element_size} * count;
  if (body >= kRecordBodyLimit) return false;
  const unsigned char* elements = FirstElement(value->matrix, element_size);
  // A short record (a scalar's, a small matrix's: one-byte tag and length) is
  // built straight into the sink's buffer, the same bytes RecordHeadPut and
  // ShapePut give.
  if (tag < kByteEscape && body < kByteEscape) {
    unsigned char* out = sink.Room(kShortHeadBytes + static_cast<size_t>(body));
    if (!out) return true;  // a write failed: the sink reports it at its flush
    out[0] = static_cast<unsigned char>(tag);
    out[1] = static_cast<unsigned char>(body);
    unsigned char* shape = out + kShortHeadBytes;
    StoreU32(shape, static_cast<uint32_t>(value->matrix.rows));
    StoreU32(shape + 4, static_cast<uint32_t>(value->matrix.cols));
    std::memcpy(shape + kMatrixShapeBytes, elements, element_size * count);
    return true;
  }
  RecordHeadPut(sink, tag, static_cast<uint32_t>(body));
  ShapePut(sink, value->matrix);
  sink.Bytes(elements, element_size * count);
  return true;
}

bool StringMatrixPut(ByteSink& sink, const ScriptValue* value) {
  const size_t count = ElementCount(value->matrix);
  const auto* elements = reinterpret_cast<x_buf* const*>(FirstElement(value->matrix, kStringElementSize));
  uint64_t body = kMatrixShapeBytes;
  for (size_t i = 0; i < count && body < kRecordBodyLimit; ++i)
    body += kStringCountBytes + (elements[i] ? x_buf_get_len(elements[i]) : 0);
  if (body >= kRecordBodyLimit) return false;

  RecordHeadPut(sink, TAG_STRING_MATRIX, static_cast<uint32_t>(body));
  ShapePut(sink, value->matrix);
  for (size_t i = 0; i < count; ++i) {
    const size_t n = elements[i] ? x_buf_get_len(elements[i]) : 0;
    sink.U32(static_cast<uint32_t>(n));
    if (n > 0) sink.Bytes(XBufText(elements[i]), n);
  }
  return true;
}

// One record in a sink of its own: 1 when every byte was written.
// The bytes of a run of rows x cols elements; UINT64_MAX when that would
// not fit in 64 bits. Shapes with a negative side are the host's to refuse.
uint64_t RunBytes(int32_t rows, int32_t cols, size_t element_size) {
  if (rows < 0 || cols < 0) return 0;
  const uint64_t count = uint64_t{static_cast<uint32_t>(rows)} * static_cast<uint32_t>(cols);
  return count > UINT64_MAX / element_size ? UINT64_MAX : count * element_size;
}

// Null, with why in *report.
void* Failed(MatrixRead* report, MatrixRead::Result result) {
  report->result = result;
  return nullptr;
}

// Why the host refused storage for the shape read: beyond what it takes at
// all, or memory.
MatrixRead::Result RefusedShape(int32_t rows, int32_t cols) {
  return ShapeFitsHost(rows, cols) ? MatrixRead::kNoMemory : MatrixRead::kHostRefuses;
}

// A claimed count the source cannot hold fails before the host is asked for
// storage, with the answer its short read would give; where the size is not
// known, the host's storage is still not touched before the run is read into
// it, so the claim costs only what the file delivers.
void* RunMatrixRead(ByteSource& source, int32_t type, size_t element_size, MatrixRead* report) {
  int32_t rows = 0;
  int32_t cols = 0;
  if (!ShapeRead(source, &rows, &cols)) return Failed(report, MatrixRead::kShort);
  report->rows = static_cast<uint32_t>(rows);
  report->cols = static_cast<uint32_t>(cols);
  if (!source.Holds(RunBytes(rows, cols, element_size)))
    return Failed(report, ShapeFitsHost(rows, cols) ? MatrixRead::kShort : MatrixRead::kHostRefuses);
  NewValue value(type);
  if (!value.made()) return Failed(report, MatrixRead::kNoMemory);
  if (!value.Allocate(rows, cols)) return Failed(report, RefusedShape(rows, cols));
  const size_t bytes = ElementCount(value.matrix()) * element_size;
  if (!source.Read(FirstElement(value.matrix(), element_size), bytes)) return Failed(report, MatrixRead::kShort);
  return value.Release();
}

// ---- strings ----

// A string element of version 1 or 2 from its zero-terminated code-page bytes;
// null when the host cannot make it.
x_buf* AnsiString(const char* bytes, unsigned code_page) {
  HostMemory<tn_char> text(AnsiToUtf16(bytes, code_page));
  return text.get() ? x_buf_str(text.get()) : nullptr;
}

// The elements are taken into a temporary buffer first (each as its uint32 n,
// then, for n > 0, its n bytes and a zero byte), and only then is the host
// asked for the matrix: a count the file does not hold is never allocated or
// walked.
void* StringMatrixRead(ByteSource& source, int32_t version, MatrixRead* report, StringElementListener* listener) {
  const unsigned code_page = AnsiCodePage();
  int32_t rows = 0;
  int32_t cols = 0;
  if (!ShapeRead(source, &rows, &cols)) return Failed(report, MatrixRead::kShort);
  report->rows = static_cast<uint32_t>(rows);
  report->cols = static_cast<uint32_t>(cols);
  // Shapes the host refuses (host/tn_sl.h), refused before any element is read.
  if (!ShapeFitsHost(rows, cols)) return Failed(report, MatrixRead::kHostRefuses);
  const int64_t count = int64_t{rows} * cols;

  ByteBuffer taken;
  for (int64_t i = 0; i < count; ++i) {
    uint32_t n = 0;
    report->element = static_cast<uint64_t>(i) + 1;
    if (!ReadU32(source, &n) || n == kTextLengthInvalid) return Failed(report, MatrixRead::kShort);
    if (!taken.AppendU32(n)) return Failed(report, MatrixRead::kNoMemory);
    if (n > 0 && !taken.AppendText(source, n)) return Failed(report, taken.memory_refused() ? MatrixRead::kNoMemory : MatrixRead::kShort);
  }
  report->element = 0;

  NewValue value(VALUE_STRING_MATRIX);
  if (!value.Allocate(rows, cols) || ElementCount(value.matrix()) != static_cast<size_t>(count))
    return Failed(report, MatrixRead::kNoMemory);
  auto* elements = reinterpret_cast<x_buf**>(FirstElement(value.matrix(), kStringElementSize));
  size_t offset = 0;
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t n = taken.U32At(offset);
    offset += kStringCountBytes;
    if (n == 0) continue;  // stays empty (null)
    const auto* bytes = reinterpret_cast<const char*>(taken.data() + offset);
    offset += size_t{n} + 1;
    if (version != 3 && listener) listener->Element(static_cast<uint64_t>(i) + 1, bytes, n);
    // A string the host cannot make fails the read; ValueFree then also
    // releases the strings made so far.
    x_buf* string = version == 3 ? x_buf_str_len(bytes, n) : AnsiString(bytes, code_page);
    if (!string) return Failed(report, MatrixRead::kNoMemory);
    elements[i] = string;
  }
  return value.Release();
}

}  // namespace

bool MatrixRecordPut(ByteSink& sink, const ScriptValue* value) {
  switch (value->type) {
    case VALUE_REAL_MATRIX: return RunMatrixPut(sink, value, TAG_REAL_MATRIX, kRealElementSize);
    case VALUE_STRING_MATRIX: return StringMatrixPut(sink, value);
    case VALUE_COMPLEX_MATRIX: return RunMatrixPut(sink, value, TAG_COMPLEX_MATRIX, kComplexElementSize);
    default: return true;
  }
}

void* MatrixBodyRead(ByteSource& source, uint16_t tag, int32_t version, MatrixRead* report,
                     StringElementListener* listener) {
  switch (tag) {
    case TAG_REAL_MATRIX: return RunMatrixRead(source, VALUE_REAL_MATRIX, kRealElementSize, report);
    case TAG_COMPLEX_MATRIX: return RunMatrixRead(source, VALUE_COMPLEX_MATRIX, kComplexElementSize, report);
    default: return StringMatrixRead(source, version, report, listener);
  }
}

bool ShapeFitsHost(int32_t rows, int32_t cols) {
  return rows >= 0 && cols >= 0 && int64_t{rows} * cols <= INT32_MAX;
}
