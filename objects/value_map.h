// The Map's table: UTF-16 keys to owned values, growing by itself.
#pragma once

#include <cstdint>
#include <functional>

#include "module/host/tn_char.h"
#include "module/host/tn_obj.h"
#include "values/script_value.h"

class ValueMap {
 public:
  ValueMap();
  ValueMap(const ValueMap&) = delete;
  ValueMap& operator=(const ValueMap&) = delete;
  // Releases every value held with ValueFree.
  ~ValueMap();

  int64_t Count() const;
  // The value stored under key, or null when the key is absent.
  ScriptValue* Find(TnStringView key) const;
  // Stores record under key, releasing the value it replaces with ValueFree.
  // On true the map owns record; on false (memory refused) nothing changed and
  // the caller still owns record. No exception leaves it.
  bool Set(TnStringView key, ScriptValue* record) noexcept;
  // Releases the value under key and removes the entry; false when absent.
  bool Remove(TnStringView key) noexcept;
  // Sets the number of buckets, keeping every entry. 0 or a size that cannot
  // be allocated is brought into range; always succeeds.
  void InitHash(uint32_t buckets) noexcept;
  // Visits every entry once, in the table's order.
  void ForEach(const std::function<void(TnStringView key, ScriptValue* value)>& visit) const;

 private:
  // (the table's representation)
};

// The Map type's ObjectCallback.
int64_t MapCallback(void* instance, int32_t operation, int32_t member, ScriptValue* arguments,
                    CallStatus* status);
