// The Container: an ordered, growable array of owned values with empty slots.
#pragma once

#include <cstdint>
#include <vector>

#include "module/host/tn_obj.h"
#include "module/platform.h"
#include "values/script_value.h"

class Container {
 public:
  Container() = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  // Releases every value held with ValueFree.
  ~Container();

  int64_t Size() const { return static_cast<int64_t>(slots_.size()); }
  // The record in slot (0-based, < Size()), or null for an empty slot.
  ScriptValue* Slot(int64_t slot) const { return slots_[static_cast<size_t>(slot)]; }

  // Each answers true when done; on success the container owns record. On
  // false (memory refused for growth) the container is unchanged and the
  // caller still owns record. No exception leaves them.
  bool Append(ScriptValue* record) noexcept;
  // slot >= Size() grows to slot + 1, the new slots before it empty.
  bool Insert(int64_t slot, ScriptValue* record) noexcept;
  // Replaces slot's pointer (slot < Size()) and answers the previous one,
  // which the caller then owns.
  ScriptValue* Exchange(int64_t slot, ScriptValue* record) noexcept;
  // Releases slot's value (if any) and removes the slot (slot < Size()).
  void Remove(int64_t slot) noexcept;

 private:
  std::vector<ScriptValue*, TableAllocator<ScriptValue*>> slots_;
};

// The Container type's ObjectCallback.
int64_t CnCallback(void* instance, int32_t operation, int32_t member, ScriptValue* arguments,
                   CallStatus* status);
