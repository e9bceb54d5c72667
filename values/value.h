// Values of the module's own: the one table from a value type to its host
// storage, the owner of a record being made, deep copies, their release, and
// result pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/script_value.h"
#include "host/tn_sl.h"
#include "host/tn_xlib.h"

// A result pointer R hands a value to the host: the value lies at R + 56,
// position 1 of an array beginning at R. These two are the only places where
// result pointers are made and undone.
inline void* ResultFromRecord(ScriptValue* record) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(record) - sizeof(ScriptValue));
}
inline ScriptValue* RecordFromResult(void* result) {
  return reinterpret_cast<ScriptValue*>(reinterpret_cast<uintptr_t>(result) + sizeof(ScriptValue));
}

// How the host stores and releases the elements of one value type: the
// size of an element, the host's allocation function (nonzero on success)
// and its release function (which for strings also releases every element
// string).
struct ValueStorage {
  size_t element_size;
  int (*allocate)(MatrixBlock* block, int rows, int cols);
  void (*release)(MatrixBlock* block);
};
// The storage of a value type code: real, string or complex; null for any
// other type code, which the module neither makes nor releases.
// (Inline: every value a load makes asks it.)
inline const ValueStorage* StorageOf(int32_t type) {
  static const ValueStorage kReal{kRealElementSize, ek_alloc_matrix, ek_free_matrix};
  static const ValueStorage kString{kStringElementSize, ek_alloc_string_matrix, ek_free_string_matrix};
  static const ValueStorage kComplex{kComplexElementSize, ek_alloc_complex_matrix, ek_free_complex_matrix};
  switch (type) {
    case VALUE_REAL_MATRIX: return &kReal;
    case VALUE_STRING_MATRIX: return &kString;
    case VALUE_COMPLEX_MATRIX: return &kComplex;
    default: return nullptr;
  }
}

// A value record being made: a zeroed 56-byte record from x_malloc with its
// type code and, once Allocate succeeds, host storage for its elements. The
// owner releases what it made (storage by type, then the record) unless
// Release hands the value over.
// (Inline: every value a load reads is made through it.)
class NewValue {
 public:
  // A record of type (one StorageOf knows); made() tells whether x_malloc
  // gave it.
  explicit NewValue(int32_t type) : record_(static_cast<ScriptValue*>(x_malloc(sizeof(ScriptValue)))) {
    if (!record_) return;
    *record_ = ScriptValue{};
    record_->type = type;
  }
  NewValue(const NewValue&) = delete;
  NewValue& operator=(const NewValue&) = delete;
  ~NewValue() {
    if (!record_) return;
    if (storage_) storage_->release(&record_->matrix);
    x_free(record_);
  }

  bool made() const { return record_ != nullptr; }
  // Host storage for rows x cols (passed on as they are); false when the
  // record was not made or the host refuses.
  bool Allocate(int32_t rows, int32_t cols) {
    const ValueStorage* storage = record_ ? StorageOf(record_->type) : nullptr;
    if (!storage || !storage->allocate(&record_->matrix, rows, cols)) return false;
    storage_ = storage;
    return true;
  }
  // The record's storage (after Allocate).
  MatrixBlock& matrix() const { return record_->matrix; }
  // Hands the value over as a result pointer, which the caller then owns.
  void* Release() {
    ScriptValue* record = record_;
    record_ = nullptr;
    return ResultFromRecord(record);
  }

 private:
  ScriptValue* record_;
  const ValueStorage* storage_ = nullptr;  // once Allocate succeeded
};

// Deep copy of source (only read) into a new record from x_malloc with storage
// from the host's allocation function for its type. Answers the new record's
// result pointer, or null when no copy was made: another type code, memory
// refused, or a string element that could not be duplicated. Nothing is left
// allocated on failure. The caller owns the copy.
void* ValueCopy(const ScriptValue* source);

// Releases a record the module made (ValueCopy or a file reader): its storage
// by type, then the record. A record of another type code is left alone.
// record is never null.
//
// A collection releases its values from the last to the first, the reverse
// of the order a load or the appends made them. An allocator that hands back
// the block released last first (as small-block allocators do) then holds
// its free blocks as before they were made, and the next values made come
// from the same memory in the same rising order, each record beside its
// storage. Released first to last, every release reverses that order, so
// every other load's values walk memory downward; and a block of one size
// that lives across the release (the host's handle argument of OP_DESTROY)
// moves the blocks of that size one place against those of the other each
// time, so load after load a value's record and its storage drift apart.
void ValueFree(ScriptValue* record);
