// The Map's table: UTF-16 keys to owned values, growing by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/host/tn_char.h"
#include "module/host/tn_obj.h"
#include "module/platform.h"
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
  // be allocated is brought into range; always succeeds. The range: a power
  // of two from 8 to 2^24, and never fewer than twice the entries.
  void InitHash(uint32_t buckets) noexcept;
  // Visits every entry once, in the table's order: the order of insertion,
  // except that a removal moves the last entry into the removed one's place.
  // key.data() is zero-terminated. visit must not change the map.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const Entry& entry : entries_) visit(KeyOf(entry), entry.value);
  }

 private:
  // A key shorter than this many code units lies in its entry with its zero
  // unit; a longer one in long_keys_.
  static constexpr size_t kInlineUnits = 12;

  struct Entry {
    ScriptValue* value;  // owned, never null
    uint32_t hash;
    uint32_t length;  // of the key, in code units
    union {
      tn_char units[kInlineUnits];
      size_t offset;  // of the key's first unit in long_keys_
    } key;
  };

  TnStringView KeyOf(const Entry& entry) const {
    const tn_char* text = entry.length < kInlineUnits ? entry.key.units : long_keys_.data() + entry.key.offset;
    return TnStringView(text, entry.length);
  }
  size_t Probe(TnStringView key, uint32_t hash) const;
  size_t PositionOfEntry(size_t entry) const;
  void ReserveOneMore(size_t key_length);
  void Rehash(size_t buckets);
  void EraseSlot(size_t position) noexcept;
  void CompactLongKeys() noexcept;

  // Entries, dense, in enumeration order.
  std::vector<Entry, TableAllocator<Entry>> entries_;
  // Open addressing with linear probing, a power of two in size (or empty), at
  // most half full. A slot is 0 when free, else the key's hash in the high 32
  // bits and its entry's position + 1 in the low 32.
  std::vector<uint64_t, TableAllocator<uint64_t>> index_;
  // The long keys, each followed by its zero unit; removed ones stay as
  // garbage until it outweighs the live keys.
  std::vector<tn_char> long_keys_;
  size_t long_key_garbage_ = 0;
};

// The Map type's ObjectCallback.
int64_t MapCallback(void* instance, int32_t operation, int32_t member, ScriptValue* arguments,
                    CallStatus* status);
