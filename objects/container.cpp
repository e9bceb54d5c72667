#include "objects/container.h"

#include <new>

#include "objects/arguments.h"
#include "host/tn_sl.h"
#include "host/protocol.h"
#include "values/value.h"

namespace {

ScriptValue* CopyOf(const ScriptValue& value) {
  void* copy = ValueCopy(&value);
  return copy ? RecordFromResult(copy) : nullptr;
}

// Appends a copy of each argument; false (nothing of the failing one kept)
// when a copy cannot be made or stored. The copies before it stay appended.
bool AppendCopies(Container& container, const ScriptValue* arguments, int32_t count) {
  for (int32_t i = 1; i <= count; ++i) {
    ScriptValue* copy = CopyOf(Argument(arguments, i));
    if (!copy) return false;
    if (!container.Append(copy)) {
      ValueFree(copy);
      return false;
    }
  }
  return true;
}

}  // namespace

// OP_CREATE: a new Container holding copies of the arguments, registered.
// Answers its handle, or 0 with nothing left of it.
int64_t CnCreate(const ScriptValue* arguments, CallStatus* status) {
  auto* container = new (std::nothrow) Container();
  if (!container) return 0;
  if (!AppendCopies(*container, arguments, status->argument_count)) {
    delete container;
    return 0;
  }
  const int handle = obj_new_handle(OBJ_CONTAINER, container, TN_TEXT("Container"));
  if (handle == 0) {
    delete container;
    return 0;
  }
  return static_cast<int64_t>(handle);
}

// OP_DESTROY: releases everything held, deletes the Container, frees its handle.
int64_t CnDestroy(Container* container, const ScriptValue* arguments) {
  delete container;
  obj_free_handle(HandleOfDestroyArguments(arguments));
  return 1;
}

namespace {

// The tests shared by CN_ITEM, CN_SET, CN_INSERT and CN_REMOVE: the argument
// count, a single real index in argument 1 and, with a value (count 2), a
// matrix in argument 2. On true *slot is the index's slot number (below 0:
// out of range); on false the error code is written.
bool TestIndexArguments(const ScriptValue* arguments, CallStatus* status, int32_t count,
                        int64_t* slot) {
  const ScriptValue& index = Argument(arguments, 1);
  if (!TestArgumentCount(status, count) || !TestArgumentType(status, index, VALUE_REAL_MATRIX) ||
      !TestArgumentSingle(status, index))
    return false;
  if (count == 2 && !TestArgumentIsMatrix(status, Argument(arguments, 2))) return false;
  *slot = SlotFromIndexArgument(index);
  return true;
}

}  // namespace

// CN_ITEM: a copy of the value at the index; 0 out of range, for an empty
// slot or when the copy fails. The caller (the host) owns the copy.
int64_t CnItem(const Container& container, const ScriptValue* arguments, CallStatus* status) {
  int64_t slot = 0;
  if (!TestIndexArguments(arguments, status, 1, &slot)) return 0;
  if (slot < 0 || slot >= container.Size()) return 0;
  const ScriptValue* value = container.Slot(slot);
  if (!value) return 0;
  return reinterpret_cast<intptr_t>(ValueCopy(value));
}

// CN_COUNT: the size as a number (its low 32 bits, signed). Tests nothing.
int64_t CnCount(const Container& container) {
  return reinterpret_cast<intptr_t>(ek_number(static_cast<double>(static_cast<int32_t>(container.Size()))));
}

// CN_SET: replaces the value at the index with a copy of argument 2. The copy
// is made first, so a failed copy leaves the slot as it was.
int64_t CnSet(Container& container, const ScriptValue* arguments, CallStatus* status) {
  int64_t slot = 0;
  if (!TestIndexArguments(arguments, status, 2, &slot)) return 0;
  if (slot < 0 || slot >= container.Size()) return 0;
  ScriptValue* copy = CopyOf(Argument(arguments, 2));
  if (!copy) return 0;
  if (ScriptValue* previous = container.Exchange(slot, copy)) ValueFree(previous);
  return 1;
}

// CN_INSERT: a copy of argument 2 at the index, which may lie past the end.
// On 0 the Container is as it was and the copy is released.
int64_t CnInsert(Container& container, const ScriptValue* arguments, CallStatus* status) {
  int64_t slot = 0;
  if (!TestIndexArguments(arguments, status, 2, &slot)) return 0;
  if (slot < 0) return 0;
  ScriptValue* copy = CopyOf(Argument(arguments, 2));
  if (!copy) return 0;
  if (!container.Insert(slot, copy)) {
    ValueFree(copy);
    return 0;
  }
  return 1;
}

// CN_REMOVE: releases the value at the index (if any) and removes its slot.
int64_t CnRemove(Container& container, const ScriptValue* arguments, CallStatus* status) {
  int64_t slot = 0;
  if (!TestIndexArguments(arguments, status, 1, &slot)) return 0;
  if (slot < 0 || slot >= container.Size()) return 0;
  container.Remove(slot);
  return 1;
}

int64_t CnAppend(Container& container, const ScriptValue* arguments, CallStatus* status) {
  return AppendCopies(container, arguments, status->argument_count) ? 1 : 0;
}

Container::~Container() {
  slots_.ForEachValueFromLast([](ScriptValue* value) { ValueFree(value); });
}

bool Container::Insert(int64_t slot, ScriptValue* record) noexcept {
  if (slot >= kMaxSlots || Size() >= kMaxSlots) return false;  // the new size stays within kMaxSlots
  if (slot < Size()) return slots_.InsertAt(slot, record);
  if (!slots_.Grow(slot + 1)) return false;  // the new slots before it are empty
  slots_.Put(slot, record);
  return true;
}

ScriptValue* Container::Exchange(int64_t slot, ScriptValue* record) noexcept {
  ScriptValue* previous = slots_.Get(slot);
  slots_.Put(slot, record);
  return previous;
}

void Container::Remove(int64_t slot) noexcept {
  if (ScriptValue* value = slots_.Get(slot)) ValueFree(value);
  slots_.EraseAt(slot);
}
