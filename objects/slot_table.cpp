#include "objects/slot_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace {

// From here a table is zero pages of its own (ZeroPagesAlloc): untouched
// pages cost nothing. Below, zeroed memory from operator new.
constexpr size_t kZeroPagesFrom = size_t{1} << 20;

// n bytes of zeros, or null when refused; released with ZeroedTableFree and
// the same n.
void* ZeroedTableAlloc(size_t n) noexcept {
  if (n >= kZeroPagesFrom) return ZeroPagesAlloc(n);
  void* p = ::operator new(n, std::nothrow);
  if (p) std::memset(p, 0, n);
  return p;
}

void ZeroedTableFree(void* p, size_t n) noexcept {
  if (n >= kZeroPagesFrom) ZeroPagesFree(p, n);
  else ::operator delete(p);
}

size_t SlotBytes(int64_t slots) { return static_cast<size_t>(slots) * sizeof(ScriptValue*); }
size_t MarkBytes(int64_t words) { return static_cast<size_t>(words) * sizeof(uint64_t); }

}  // namespace

SlotTable::~SlotTable() {
  ZeroedTableFree(slots_, SlotBytes(capacity_));
  ZeroedTableFree(marks_, MarkBytes(MarkWords(capacity_)));
}

void SlotTable::Put(int64_t slot, ScriptValue* value) {
  slots_[slot] = value;
  if (value) Mark(slot / kBlockSlots);
}

bool SlotTable::Reserve(int64_t needed) {
  if (needed <= capacity_) return true;
  const int64_t doubled = capacity_ > 0 ? 2 * capacity_ : 1;
  const int64_t capacity = doubled > needed ? doubled : needed;
  if (static_cast<uint64_t>(capacity) > SIZE_MAX / sizeof(ScriptValue*)) return false;
  auto* slots = static_cast<ScriptValue**>(ZeroedTableAlloc(SlotBytes(capacity)));
  if (!slots) return false;
  auto* marks = static_cast<uint64_t*>(ZeroedTableAlloc(MarkBytes(MarkWords(capacity))));
  if (!marks) {
    ZeroedTableFree(slots, SlotBytes(capacity));
    return false;
  }
  // Only marked blocks can hold a value; the rest of the new table is zeros.
  for (int64_t block = 0; block < Blocks(size_); ++block) {
    if (!IsMarked(block)) continue;
    const int64_t first = block * kBlockSlots;
    std::memcpy(slots + first, slots_ + first, SlotBytes(BlockEnd(block) - first));
  }
  if (marks_) std::memcpy(marks, marks_, MarkBytes(MarkWords(capacity_)));
  ZeroedTableFree(slots_, SlotBytes(capacity_));
  ZeroedTableFree(marks_, MarkBytes(MarkWords(capacity_)));
  slots_ = slots;
  marks_ = marks;
  capacity_ = capacity;
  return true;
}

void SlotTable::ReserveAhead(int64_t needed) {
  if (needed <= capacity_ || SlotBytes(needed) < kZeroPagesFrom) return;
  Reserve(needed);  // refused: the table grows append by append as before
}

// A zero-page table keeps room for twice its slots, as growth by doubling
// leaves it (so a load that reserves ahead again, or appends after it, grows
// it no more often than doubling would), and never shrinks below a zero-page
// table's size (ZeroedTableFree tells the two kinds apart by size).
void SlotTable::ReleaseUnused() {
  if (SlotBytes(capacity_) < kZeroPagesFrom) return;
  const size_t keep = std::max(2 * SlotBytes(size_), kZeroPagesFrom);
  if (keep >= SlotBytes(capacity_)) return;
  capacity_ = static_cast<int64_t>(ZeroPagesTrim(slots_, SlotBytes(capacity_), keep) / sizeof(ScriptValue*));
}

bool SlotTable::Grow(int64_t new_size) {
  if (!Reserve(new_size)) return false;
  size_ = new_size;  // the slots past the old size are null already
  return true;
}

// The slots [slot, size) move to [slot + 1, size + 1), block by block from
// the last. An unmarked block holds only nulls, which move onto nulls: its
// first slot takes the last of the block before it, and that block's move
// writes it.
bool SlotTable::InsertAt(int64_t slot, ScriptValue* value) {
  if (!Reserve(size_ + 1)) return false;
  for (int64_t block = Blocks(size_) - 1; block >= slot / kBlockSlots; --block) {
    if (!IsMarked(block)) continue;
    const int64_t first = block * kBlockSlots > slot ? block * kBlockSlots : slot;
    const int64_t end = BlockEnd(block);
    std::memmove(slots_ + first + 1, slots_ + first, SlotBytes(end - first));
    slots_[first] = nullptr;
    if (slots_[end]) Mark(end / kBlockSlots);  // the block's last value may cross into the next
  }
  ++size_;
  Put(slot, value);
  return true;
}

// The slots [slot + 1, size) move to [slot, size - 1), block by block from
// the first; the slot vacated at the end of each moved run becomes null, so
// every slot past the new size is null.
void SlotTable::EraseAt(int64_t slot) {
  slots_[slot] = nullptr;
  for (int64_t block = slot / kBlockSlots; block < Blocks(size_); ++block) {
    if (!IsMarked(block)) continue;
    const int64_t first = block * kBlockSlots > slot + 1 ? block * kBlockSlots : slot + 1;
    const int64_t end = BlockEnd(block);
    if (first >= end) continue;
    std::memmove(slots_ + first - 1, slots_ + first, SlotBytes(end - first));
    slots_[end - 1] = nullptr;
    if (slots_[first - 1]) Mark((first - 1) / kBlockSlots);  // the first value may cross into the block before
  }
  --size_;
}
