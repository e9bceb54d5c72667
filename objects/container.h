// The Container: an ordered, growable array of owned values with empty slots.
#pragma once

#include <algorithm>
#include <cstdint>

#include "host/tn_obj.h"
#include "objects/slot_table.h"
#include "host/script_value.h"

class Container {
 public:
  // The most slots a Container holds: the slots that script indexes (1 to
  // 2147483647) can reach. Growth beyond it is refused like memory refused.
  static constexpr int64_t kMaxSlots = INT32_MAX;

  Container() = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  // Releases every value held with ValueFree, from the last to the first
  // (values/value.h says why).
  ~Container();

  int64_t Size() const { return slots_.size(); }
  // The record in slot (0-based, < Size()), or null for an empty slot.
  ScriptValue* Slot(int64_t slot) const { return slots_.Get(slot); }
  // f(record) for every value held, in slot order; empty slots are passed
  // over without being walked one by one.
  template <typename F>
  void ForEachValue(F f) const {
    slots_.ForEachValue(f);
  }

  // Each answers true when done; on success the container owns record. On
  // false (memory refused for growth) the container is unchanged and the
  // caller still owns record.
  // (Inline: a load appends every value it reads.)
  bool Append(ScriptValue* record) noexcept { return Size() < kMaxSlots && slots_.Append(record); }
  // Around a load's appends of at most n values: their slots reserved at
  // once where that costs no memory until they are written, and what the
  // load did not use given back after it (see SlotTable).
  void ReserveAhead(int64_t n) noexcept { slots_.ReserveAhead(Size() + std::min(n, kMaxSlots - Size())); }
  void ReleaseUnused() noexcept { slots_.ReleaseUnused(); }
  // slot >= Size() grows to slot + 1, the new slots before it empty.
  bool Insert(int64_t slot, ScriptValue* record) noexcept;
  // Replaces slot's pointer (slot < Size()) and answers the previous one,
  // which the caller then owns.
  ScriptValue* Exchange(int64_t slot, ScriptValue* record) noexcept;
  // Releases slot's value (if any) and removes the slot (slot < Size()).
  void Remove(int64_t slot) noexcept;

 private:
  SlotTable slots_;
};

// The Container's members on the callback protocol (saving and loading are
// objects/container_files.cpp). Each tests its arguments in the order count,
// type, size and, at the first test that fails, writes its error code into
// status and answers 0. A member that acts answers 1 when done, 0 when not;
// CN_ITEM a result pointer the host then owns, or 0.
//
// OP_CREATE: a new Container holding copies of the arguments, registered;
// its handle, or 0 with nothing left of it.
int64_t CnCreate(const ScriptValue* arguments, CallStatus* status);
// OP_DESTROY: releases every value, deletes the Container and hands back the
// handle in argument 1; always 1.
int64_t CnDestroy(Container* container, const ScriptValue* arguments);
int64_t CnItem(const Container& container, const ScriptValue* arguments, CallStatus* status);
int64_t CnCount(const Container& container);
int64_t CnAppend(Container& container, const ScriptValue* arguments, CallStatus* status);
int64_t CnSet(Container& container, const ScriptValue* arguments, CallStatus* status);
int64_t CnInsert(Container& container, const ScriptValue* arguments, CallStatus* status);
int64_t CnRemove(Container& container, const ScriptValue* arguments, CallStatus* status);
// CN_SAVE and CN_LOAD: 1 when the whole file was written or read up to its
// end record.
int64_t CnSave(const Container& container, const ScriptValue* arguments, CallStatus* status);
int64_t CnLoad(Container& container, const ScriptValue* arguments, CallStatus* status);
