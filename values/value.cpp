#include "values/value.h"

#include <algorithm>
#include <cstring>

#include "host/tn_sl.h"
#include "host/tn_xlib.h"

namespace {

// How the host stores and releases the elements of one value type.
struct StorageKind {
  size_t element_size;
  int (*allocate)(MatrixBlock*, int, int);
  void (*release)(MatrixBlock*);
};

// The storage of type, or null for a type code the module does not handle.
const StorageKind* StorageOf(int32_t type) {
  static const StorageKind kReal{kRealElementSize, ek_alloc_matrix, ek_free_matrix};
  static const StorageKind kString{kStringElementSize, ek_alloc_string_matrix, ek_free_string_matrix};
  static const StorageKind kComplex{kComplexElementSize, ek_alloc_complex_matrix, ek_free_complex_matrix};
  switch (type) {
    case VALUE_REAL_MATRIX: return &kReal;
    case VALUE_STRING_MATRIX: return &kString;
    case VALUE_COMPLEX_MATRIX: return &kComplex;
    default: return nullptr;
  }
}

// Duplicates every non-null string of source into copy's (all null) elements.
// False when a duplicate cannot be made; the ones made so far stay in copy.
bool CopyStrings(const MatrixBlock& source, MatrixBlock& copy, size_t n) {
  const auto* from = reinterpret_cast<x_buf* const*>(FirstElement(source, kStringElementSize));
  auto* to = reinterpret_cast<x_buf**>(FirstElement(copy, kStringElementSize));
  for (size_t i = 0; i < n; ++i) {
    if (!from[i]) continue;
    to[i] = x_buf_copy(from[i]);
    if (!to[i]) return false;
  }
  return true;
}

}  // namespace

void* ValueCopy(const ScriptValue* source) {
  const StorageKind* kind = StorageOf(source->type);
  if (!kind) return nullptr;

  auto* record = static_cast<ScriptValue*>(x_malloc(sizeof(ScriptValue)));
  if (!record) return nullptr;
  std::memset(record, 0, sizeof *record);
  record->type = source->type;
  if (!kind->allocate(&record->matrix, source->matrix.rows, source->matrix.cols)) {
    x_free(record);
    return nullptr;
  }

  // The host gives the copy the source's shape, so both counts agree; taking
  // the smaller keeps a source with an inconsistent count from overrunning.
  const size_t n = std::min(ElementCount(source->matrix), ElementCount(record->matrix));
  if (source->type == VALUE_STRING_MATRIX) {
    if (!CopyStrings(source->matrix, record->matrix, n)) {
      kind->release(&record->matrix);  // also releases the duplicates made so far
      x_free(record);
      return nullptr;
    }
  } else if (n > 0) {
    std::memcpy(FirstElement(record->matrix, kind->element_size),
                FirstElement(source->matrix, kind->element_size), n * kind->element_size);
  }
  return ResultFromRecord(record);
}

void ValueFree(ScriptValue* record) {
  const StorageKind* kind = StorageOf(record->type);
  if (!kind) return;  // not a record of the module's: leave it alone
  kind->release(&record->matrix);
  x_free(record);
}
