// The Map's table: UTF-16 keys to owned values, growing by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/tn_char.h"
#include "host/tn_obj.h"
#include "platform/platform.h"
#include "host/script_value.h"

class ValueMap {
 public:
  ValueMap();
  ValueMap(const ValueMap&) = delete;
  ValueMap& operator=(const ValueMap&) = delete;
  // Releases every value held with ValueFree, from the last to the first
  // (values/value.h says why).
  ~ValueMap();

  int64_t Count() const;
  // The value stored under key, or null when the key is absent.
  ScriptValue* Find(TnStringView key) const;
  // Stores record under key, releasing the value it replaces with ValueFree.
  // A key holds no zero unit (it comes from a zero-terminated text).
  // On true the map owns record; on false (memory refused) nothing changed and
  // the caller still owns record. No exception leaves it.
  bool Set(TnStringView key, ScriptValue* record) noexcept { return Set(key, Hash(key), record); }
  // The same with the key's Hash, taken ahead (a load hashes each key as it
  // reads it, and Prefetches its slot while it reads the value).
  bool Set(TnStringView key, uint32_t hash, ScriptValue* record) noexcept;
  static uint32_t Hash(TnStringView key);
  // Starts fetching the index slot where a key of hash begins its probe.
  void Prefetch(uint32_t hash) const {
    if (!index_.empty()) __builtin_prefetch(&index_[hash & mask_]);
  }
  // Releases the value under key and removes the entry; false when absent.
  bool Remove(TnStringView key) noexcept;
  // Sets the number of buckets, keeping every entry. 0 or a size that cannot
  // be allocated is brought into range; always succeeds. The range: a power
  // of two from 8 to 2^22, and never so few that the entries fill more than
  // three quarters of them.
  void InitHash(uint32_t buckets) noexcept;
  // Visits every entry once, in the table's order: the order of insertion,
  // except that a removal moves the last entry into the removed one's place.
  // key.data() is zero-terminated. visit must not change the map.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const Entry& entry : entries_) visit(KeyOf(entry), entry.value);
  }

 private:
  // A key shorter than this many code units lies in its entry, followed by
  // zero units up to the entry's end; a longer one in long_keys_.
  static constexpr size_t kInlineUnits = 12;
  // The last unit of an entry with a long key, which an inline key leaves 0.
  static constexpr tn_char kLongKeyMark = 0xFFFF;

  // 32 bytes: the value (its slot in the index holds a copy) and the key. An
  // inline key's length is its units up to the first zero; a long key's
  // offset in long_keys_ (8 bytes) and length (4 bytes) lie at the start of
  // units, and its last unit is kLongKeyMark.
  struct Entry {
    ScriptValue* value;  // owned, never null
    tn_char units[kInlineUnits];
  };
  static_assert(sizeof(Entry) == 32);

  // 12 bytes: the entry's tag, then a copy of its value pointer, so that a
  // lookup reaches the value from the slot without waiting for the entry
  // (whose key it compares meanwhile). The tag is 0 when the slot is free;
  // else its bits below the index's size (mask_) hold the entry's position
  // + 1, and the bits above are those of the key's hash, which the position
  // within the index does not tell. The pointer lies in two 4-byte words, so
  // that slots pack at 12 bytes, not 16.
  struct Slot {
    uint32_t tag;
    uint32_t value_words[2];
  };
  static_assert(sizeof(Slot) == 12);

  static bool IsLong(const Entry& entry) { return entry.units[kInlineUnits - 1] == kLongKeyMark; }
  static ScriptValue* ValueOf(const Slot& slot);
  static void SetValue(Slot& slot, ScriptValue* value);
  static size_t LongKeyOffset(const Entry& entry);
  static size_t LongKeyLength(const Entry& entry);
  TnStringView KeyOf(const Entry& entry) const;
  bool KeyEquals(const Entry& entry, TnStringView key) const;
  size_t Probe(TnStringView key, uint32_t hash) const;
  size_t PositionOfEntry(size_t entry) const;
  void ReserveOneMore(size_t key_length);
  void Rehash(size_t buckets);
  void EraseSlot(size_t position) noexcept;
  void CompactLongKeys() noexcept;

  // Entries, dense, in enumeration order.
  std::vector<Entry, TableAllocator<Entry>> entries_;
  // Open addressing with linear probing, a power of two in size (or empty), at
  // most three quarters full.
  std::vector<Slot, TableAllocator<Slot>> index_;
  size_t mask_ = 0;  // index_.size() - 1
  // The long keys, each followed by its zero unit; removed ones stay as
  // garbage until it outweighs the live keys.
  std::vector<tn_char> long_keys_;
  size_t long_key_garbage_ = 0;
};
