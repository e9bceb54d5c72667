// Result values made by the host (ek_number, ek_string_empty) and the release
// of any value handed back through a result pointer.
#include <cstdint>
#include <cstring>

#include "host/tn_sl.h"
#include "host/tn_xlib.h"
#include "refhost/refhost_control.h"

namespace {

void* ResultOf(ScriptValue* record) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(record) - sizeof(ScriptValue));
}

ScriptValue* RecordOf(void* result) {
  return reinterpret_cast<ScriptValue*>(reinterpret_cast<uintptr_t>(result) + sizeof(ScriptValue));
}

// A cleared 56-byte record from x_malloc of type, or null.
ScriptValue* NewRecord(int32_t type) {
  auto* record = static_cast<ScriptValue*>(x_malloc(sizeof(ScriptValue)));
  if (!record) return nullptr;
  std::memset(record, 0, sizeof *record);
  record->type = type;
  return record;
}

}  // namespace

extern "C" {

// A new real 1x1 value holding x; null (nothing left) when memory is refused.
// The caller owns it: refhost_release_result, or hand it to the host.
void* ek_number(double x) {
  ScriptValue* record = NewRecord(VALUE_REAL_MATRIX);
  if (!record) return nullptr;
  if (!ek_alloc_matrix(&record->matrix, 1, 1)) {
    x_free(record);
    return nullptr;
  }
  std::memcpy(FirstElement(record->matrix, kRealElementSize), &x, sizeof x);
  return ResultOf(record);
}

// A new 1x1 string value whose element is an empty x_buf; null as above.
void* ek_string_empty(void) {
  ScriptValue* record = NewRecord(VALUE_STRING_MATRIX);
  if (!record) return nullptr;
  if (!ek_alloc_string_matrix(&record->matrix, 1, 1)) {
    x_free(record);
    return nullptr;
  }
  x_buf* empty = x_buf_str(TN_TEXT(""));
  if (!empty) {
    ek_free_string_matrix(&record->matrix);
    x_free(record);
    return nullptr;
  }
  std::memcpy(FirstElement(record->matrix, kStringElementSize), &empty, sizeof empty);
  return ResultOf(record);
}

void refhost_release_result(void* result) {
  if (!result) return;
  ScriptValue* record = RecordOf(result);
  switch (record->type) {
    case VALUE_REAL_MATRIX: ek_free_matrix(&record->matrix); break;
    case VALUE_STRING_MATRIX: ek_free_string_matrix(&record->matrix); break;
    case VALUE_COMPLEX_MATRIX: ek_free_complex_matrix(&record->matrix); break;
    default: break;  // no storage of the host's to release
  }
  x_free(record);
}

}  // extern "C"
