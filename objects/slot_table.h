// The Container's slots: one contiguous array of value pointers, null for an
// empty slot, with a mark per block of kBlockSlots slots.
//
// The array comes from the platform as zero pages (ZeroPagesAlloc), so
// slots never written cost no memory: growing past the end writes nothing.
// A block's mark is set once a value is stored in it and is never cleared, so
// an unmarked block holds only nulls. Walks, growth and the moves of an
// insert or removal before the end pass over unmarked blocks without reading
// them: a table of 2^31 slots of which two are used is walked, grown and
// shifted in time proportional to its blocks, not its slots.
//
// Every slot from size() to the capacity is null.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/script_value.h"

class SlotTable {
 public:
  // 512 slots: one 4 KiB page of pointers.
  static constexpr int64_t kBlockSlots = 512;

  SlotTable() = default;
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;
  // Releases the storage; the values are the owner's to release first.
  ~SlotTable();

  int64_t size() const { return size_; }
  // slot < size().
  ScriptValue* Get(int64_t slot) const { return slots_[slot]; }
  void Put(int64_t slot, ScriptValue* value);

  // Appends value after the last slot (as Grow by one, then Put). False when
  // memory is refused, with the table unchanged.
  bool Append(ScriptValue* value) {
    if (size_ == capacity_ && !Reserve(size_ + 1)) return false;
    slots_[size_] = value;
    if (value) Mark(size_ / kBlockSlots);
    ++size_;
    return true;
  }
  // Ahead of appends that may reach needed slots: room for them at once,
  // where a table that large is zero pages (its slots cost no memory until
  // written), so the appends never grow it; a smaller table, or one refused,
  // stays as it is. ReleaseUnused then gives back what they did not use,
  // down to room for twice the slots used.
  void ReserveAhead(int64_t needed);
  void ReleaseUnused();
  // Each answers false when memory is refused, with the table unchanged.
  // Grows to new_size (> size()) slots, the new ones empty.
  bool Grow(int64_t new_size);
  // Inserts value at slot (< size()), moving the later slots up by one.
  bool InsertAt(int64_t slot, ScriptValue* value);
  // Removes slot (< size()), whose value the caller has taken; the later
  // slots move down by one.
  void EraseAt(int64_t slot);

  // f(value) for every non-empty slot, in slot order.
  template <typename F>
  void ForEachValue(F f) const {
    for (int64_t block = 0; block < Blocks(size_); ++block) {
      if (!IsMarked(block)) continue;
      const int64_t end = BlockEnd(block);
      for (int64_t slot = block * kBlockSlots; slot < end; ++slot)
        if (slots_[slot]) f(slots_[slot]);
    }
  }
  // f(value) for every non-empty slot, from the last slot to the first.
  template <typename F>
  void ForEachValueFromLast(F f) const {
    for (int64_t block = Blocks(size_) - 1; block >= 0; --block) {
      if (!IsMarked(block)) continue;
      for (int64_t slot = BlockEnd(block) - 1; slot >= block * kBlockSlots; --slot)
        if (slots_[slot]) f(slots_[slot]);
    }
  }

 private:
  static int64_t Blocks(int64_t slots) { return (slots + kBlockSlots - 1) / kBlockSlots; }
  static int64_t MarkWords(int64_t slots) { return (Blocks(slots) + 63) / 64; }
  // The end of block's slots within size().
  int64_t BlockEnd(int64_t block) const {
    const int64_t end = (block + 1) * kBlockSlots;
    return end < size_ ? end : size_;
  }
  bool IsMarked(int64_t block) const { return (marks_[block / 64] >> (block % 64) & 1) != 0; }
  void Mark(int64_t block) { marks_[block / 64] |= uint64_t{1} << (block % 64); }
  // Room for at least needed slots: the capacity doubles, or becomes needed.
  bool Reserve(int64_t needed);

  ScriptValue** slots_ = nullptr;
  uint64_t* marks_ = nullptr;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
};
