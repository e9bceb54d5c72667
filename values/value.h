// Values of the module's own: deep copies, their release, and result pointers.
#pragma once

#include <cstdint>

#include "host/script_value.h"

// A result pointer R hands a value to the host: the value lies at R + 56,
// position 1 of an array beginning at R. These two are the only places where
// result pointers are made and undone.
inline void* ResultFromRecord(ScriptValue* record) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(record) - sizeof(ScriptValue));
}
inline ScriptValue* RecordFromResult(void* result) {
  return reinterpret_cast<ScriptValue*>(reinterpret_cast<uintptr_t>(result) + sizeof(ScriptValue));
}

// Deep copy of source (only read) into a new record from x_malloc with storage
// from the host's allocation function for its type. Answers the new record's
// result pointer, or null when no copy was made: another type code, memory
// refused, or a string element that could not be duplicated. Nothing is left
// allocated on failure. The caller owns the copy.
void* ValueCopy(const ScriptValue* source);

// Releases a record the module made (ValueCopy or a file reader): its storage
// by type, then the record. A record of another type code is left alone.
// record is never null.
void ValueFree(ScriptValue* record);
