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

#include "files/record_stream.h"
#include "host/tn_xlib.h"
#include "host/script_value.h"

// Each writes the whole record, head included, for value (of its type, only
// read). 1 when every byte was written; 0 at the first failed write, leaving
// the bytes before it in the file, or, with nothing written, when the body
// would need 4 GiB or more (its length cannot be stated). The file stays open.
int RealMatrixWrite(x_file* file, const ScriptValue* value);
int StringMatrixWrite(x_file* file, const ScriptValue* value);

// The writer for value's type code; another type code writes nothing and
// answers 1.
int MatrixRecordWrite(x_file* file, const ScriptValue* value);
// The same record gathered into sink, for a writer that builds a whole
// stream; false, with nothing gathered, when the body would need 4 GiB or
// more. Whether the bytes reach the file is the sink's Flush to say.
bool MatrixRecordPut(ByteSink& sink, const ScriptValue* value);

// Each reads a body, right after its head, into a new value of the module's
// own (a record from x_malloc, storage from the host) and answers its result
// pointer, which the caller owns and releases with ValueFree. Null on a short
// read, refused memory, a shape the host refuses, or a string the host cannot
// make; nothing is left allocated then. A damaged length costs little: a
// real or complex run that the source cannot hold fails before the host is
// asked for storage, and string elements are taken in before the matrix is
// asked for.
void* RealMatrixRead(ByteSource& source);
void* StringMatrixRead(ByteSource& source, int32_t version);
void* ComplexMatrixRead(ByteSource& source);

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

// The reader of the body of a record of tag (4; 5 or 161; 6), as
// RealMatrixRead, StringMatrixRead and ComplexMatrixRead read it; *report
// says why it failed. listener (may be null) hears of version-1/2 string
// elements.
void* MatrixBodyRead(ByteSource& source, uint16_t tag, int32_t version, MatrixRead* report,
                     StringElementListener* listener);

// Whether the host takes a matrix of rows x cols at all: neither negative,
// and their product within a signed 32-bit integer.
bool ShapeFitsHost(int32_t rows, int32_t cols);
