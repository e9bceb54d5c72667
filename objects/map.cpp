// The Map's members on the callback protocol.
#include "objects/map.h"

#include <cmath>
#include <cstring>
#include <new>

#include "objects/arguments.h"
#include "host/tn_sl.h"
#include "host/tn_xlib.h"
#include "host/protocol.h"
#include "values/value.h"

namespace {

int64_t ResultOf(void* result) { return reinterpret_cast<intptr_t>(result); }
int64_t Number(double x) { return ResultOf(ek_number(x)); }

// Truncates toward zero to int64; NaN and values out of range give 0.
int64_t TruncateToInt64(double x) {
  if (std::isnan(x)) return 0;
  const double t = std::trunc(x);
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return 0;
  return static_cast<int64_t>(t);
}

}  // namespace

// OP_CREATE: a new, empty, registered Map. Answers its handle, or 0 with
// nothing left of it.
int64_t MapCreate() {
  auto* map = new (std::nothrow) ValueMap();
  if (!map) return 0;
  const int handle = obj_new_handle(OBJ_MAP, map, TN_TEXT("Map"));
  if (handle == 0) {
    delete map;
    return 0;
  }
  return static_cast<int64_t>(handle);
}

// OP_DESTROY: releases every value, deletes the Map, frees its handle.
int64_t MapDestroy(ValueMap* map, const ScriptValue* arguments) {
  delete map;
  obj_free_handle(HandleOfDestroyArguments(arguments));
  return 1;
}

// MAP_LOOKUP: a copy of the value under the key, which the host then owns;
// the number 0 when there is none or the copy fails.
int64_t MapLookup(const ValueMap& map, const ScriptValue* arguments, CallStatus* status) {
  if (!TestTextArguments(arguments, status, 1)) return 0;
  const tn_char* key = TextOfArgument(Argument(arguments, 1));
  if (map.Count() == 0 || !key) return Number(0);
  const ScriptValue* value = map.Find(key);
  void* copy = value ? ValueCopy(value) : nullptr;
  return copy ? ResultOf(copy) : Number(0);
}

// MAP_COUNT: the number of entries (as a signed 32-bit number).
int64_t MapCount(const ValueMap& map, CallStatus* status) {
  if (!TestArgumentCount(status, 0)) return 0;
  return Number(static_cast<int32_t>(map.Count()));
}

// MAP_KEYS: a new 1 x n string matrix of the keys in the table's order, which
// the host then owns; the empty text when there are none. 0 when memory is
// refused: with ERR_NO_MEMORY for the record, without a code for the matrix or
// a key's string; nothing is left allocated then.
int64_t MapKeys(const ValueMap& map, CallStatus* status) {
  if (!TestArgumentCount(status, 0)) return 0;
  if (map.Count() == 0) return ResultOf(ek_string_empty());

  NewValue keys(VALUE_STRING_MATRIX);
  if (!keys.made()) {
    status->error_code = ERR_NO_MEMORY;
    return 0;
  }
  if (!keys.Allocate(1, static_cast<int>(map.Count()))) return 0;
  auto* element = reinterpret_cast<x_buf**>(FirstElement(keys.matrix(), kStringElementSize));
  bool complete = true;
  map.ForEach([&](TnStringView key, ScriptValue*) {
    if (complete && !(*element++ = x_buf_str(key.data()))) complete = false;
  });
  if (!complete) return 0;  // keys releases the strings made so far
  return ResultOf(keys.Release());
}

// MAP_HAS: the number 1 when the key is present, else 0.
int64_t MapHas(const ValueMap& map, const ScriptValue* arguments, CallStatus* status) {
  if (!TestTextArguments(arguments, status, 1)) return 0;
  const tn_char* key = TextOfArgument(Argument(arguments, 1));
  if (map.Count() == 0 || !key) return Number(0);
  return Number(map.Find(key) ? 1 : 0);
}

// MAP_SET: stores a copy of argument 2 under the key, releasing the value it
// replaces. On 0 the Map is as it was.
int64_t MapSet(ValueMap& map, const ScriptValue* arguments, CallStatus* status) {
  if (!TestTextArguments(arguments, status, 2) || !TestArgumentIsMatrix(status, Argument(arguments, 2)))
    return 0;
  const tn_char* key = TextOfArgument(Argument(arguments, 1));
  if (!key) return 0;
  // The key's slot is fetched while the value is copied.
  const TnStringView key_view(key);
  const uint32_t hash = ValueMap::Hash(key_view);
  map.Prefetch(hash);
  void* copy = ValueCopy(&Argument(arguments, 2));
  if (!copy) return 0;
  if (!map.Set(key_view, hash, RecordFromResult(copy))) {
    ValueFree(RecordFromResult(copy));
    return 0;
  }
  return 1;
}

// MAP_REMOVE: releases the value under the key and removes the entry; 0 when
// there is none.
int64_t MapRemove(ValueMap& map, const ScriptValue* arguments, CallStatus* status) {
  if (!TestTextArguments(arguments, status, 1)) return 0;
  const tn_char* key = TextOfArgument(Argument(arguments, 1));
  if (map.Count() == 0 || !key) return 0;
  return map.Remove(key) ? 1 : 0;
}

// MAP_INIT_HASH: sizes the table (ValueMap::InitHash says how the size is
// brought into range); keeps every entry. 1 once the tests pass.
int64_t MapInitHash(ValueMap& map, const ScriptValue* arguments, CallStatus* status) {
  const ScriptValue& size = Argument(arguments, 1);
  if (!TestArgumentCount(status, 1) || !TestArgumentType(status, size, VALUE_REAL_MATRIX) ||
      !TestArgumentSingle(status, size))
    return 0;
  map.InitHash(static_cast<uint32_t>(static_cast<uint64_t>(TruncateToInt64(RealElement1(size)))));
  return 1;
}
