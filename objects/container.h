// The Container: an ordered, growable array of owned values with empty slots.
#pragma once

#include <cstdint>

#include "module/host/tn_obj.h"
#include "objects/slot_table.h"
#include "values/script_value.h"

class Container {
 public:
  Container() = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  // Releases every value held with ValueFree.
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
  bool Append(ScriptValue* record) noexcept;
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

// The Container type's ObjectCallback.
int64_t CnCallback(void* instance, int32_t operation, int32_t member, ScriptValue* arguments,
                   CallStatus* status);
