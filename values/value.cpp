#include "values/value.h"

#include <algorithm>
#include <cstring>

#include "host/tn_sl.h"
#include "host/tn_xlib.h"

namespace {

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
  const ValueStorage* storage = StorageOf(source->type);
  if (!storage) return nullptr;
  NewValue copy(source->type);
  if (!copy.Allocate(source->matrix.rows, source->matrix.cols)) return nullptr;

  // The host gives the copy the source's shape, so both counts agree; taking
  // the smaller keeps a source with an inconsistent count from overrunning.
  const size_t n = std::min(ElementCount(source->matrix), ElementCount(copy.matrix()));
  if (source->type == VALUE_STRING_MATRIX) {
    if (!CopyStrings(source->matrix, copy.matrix(), n)) return nullptr;  // with the duplicates made so far
  } else if (n > 0) {
    std::memcpy(FirstElement(copy.matrix(), storage->element_size),
                FirstElement(source->matrix, storage->element_size), n * storage->element_size);
  }
  return copy.Release();
}

void ValueFree(ScriptValue* record) {
  const ValueStorage* storage = StorageOf(record->type);
  if (!storage) return;  // not a record of the module's: leave it alone
  storage->release(&record->matrix);
  x_free(record);
}
