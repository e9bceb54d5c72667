#include "objects/value_map.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "values/value.h"

namespace {

// Index sizes: the smallest table, and the most that InitHash asks for (room
// for 8 million entries; beyond that the table still grows as entries need).
constexpr size_t kMinBuckets = 8;
constexpr size_t kMaxRequestedBuckets = size_t{1} << 24;
// A slot keeps an entry's position + 1 in 32 bits, and the count is reported
// as a signed 32-bit number.
constexpr size_t kMaxEntries = INT32_MAX;
// Long-key garbage below this many units is never worth a compaction.
constexpr size_t kCompactMinimum = 1024;

uint64_t Rotate(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

uint64_t Load64(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// A fast hash of the key's bytes, 8 at a time, with a full final mix so that
// the low bits (the index position) depend on every unit.
uint32_t HashKey(TnStringView key) {
  constexpr uint64_t kMultiply1 = 0x9E3779B97F4A7C15ull;
  constexpr uint64_t kMultiply2 = 0xC2B2AE3D27D4EB4Full;
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  size_t n = key.size() * sizeof(tn_char);
  uint64_t h = kMultiply1 ^ (n * kMultiply2);
  for (; n >= 8; p += 8, n -= 8) h = Rotate(h ^ (Load64(p) * kMultiply1), 29) * kMultiply2;
  if (n > 0) {
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = Rotate(h ^ (tail * kMultiply1), 29) * kMultiply2;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

uint64_t MakeSlot(uint32_t hash, size_t entry) {
  return (static_cast<uint64_t>(hash) << 32) | (static_cast<uint64_t>(entry) + 1);
}
uint32_t SlotHash(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
size_t SlotEntry(uint64_t slot) { return static_cast<size_t>(slot & 0xFFFFFFFFu) - 1; }

// The smallest index size that keeps count entries at most half full.
size_t BucketsFor(size_t count) {
  size_t buckets = kMinBuckets;
  while (buckets < count * 2) buckets *= 2;
  return buckets;
}

}  // namespace

ValueMap::ValueMap() = default;

ValueMap::~ValueMap() {
  for (const Entry& entry : entries_) ValueFree(entry.value);
}

int64_t ValueMap::Count() const { return static_cast<int64_t>(entries_.size()); }

// The position of key's slot, or of the free slot where it would go. The
// index is never full, so the probe ends.
size_t ValueMap::Probe(TnStringView key, uint32_t hash) const {
  const size_t mask = index_.size() - 1;
  for (size_t position = hash & mask;; position = (position + 1) & mask) {
    const uint64_t slot = index_[position];
    if (slot == 0) return position;
    if (SlotHash(slot) == hash && KeyOf(entries_[SlotEntry(slot)]) == key) return position;
  }
}

// The position of the slot that names entry, which is in the index.
size_t ValueMap::PositionOfEntry(size_t entry) const {
  const size_t mask = index_.size() - 1;
  size_t position = entries_[entry].hash & mask;
  while (SlotEntry(index_[position]) != entry) position = (position + 1) & mask;
  return position;
}

ScriptValue* ValueMap::Find(TnStringView key) const {
  if (entries_.empty()) return nullptr;
  const uint64_t slot = index_[Probe(key, HashKey(key))];
  return slot ? entries_[SlotEntry(slot)].value : nullptr;
}

// Makes room for one more entry with a key of key_length units, so that
// adding it allocates nothing. May throw; each step leaves the table whole.
void ValueMap::ReserveOneMore(size_t key_length) {
  if ((entries_.size() + 1) * 2 > index_.size()) Rehash(std::max(kMinBuckets, index_.size() * 2));
  if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<size_t>(16, entries_.capacity() * 2));
  if (key_length >= kInlineUnits) {
    const size_t needed = long_keys_.size() + key_length + 1;
    if (needed > long_keys_.capacity()) long_keys_.reserve(std::max(needed, long_keys_.capacity() * 2));
  }
}

bool ValueMap::Set(TnStringView key, ScriptValue* record) noexcept {
  const uint32_t hash = HashKey(key);
  if (!entries_.empty()) {
    const uint64_t slot = index_[Probe(key, hash)];
    if (slot) {
      Entry& entry = entries_[SlotEntry(slot)];
      ScriptValue* previous = entry.value;
      entry.value = record;
      ValueFree(previous);
      return true;
    }
  }
  if (entries_.size() >= kMaxEntries || key.size() > UINT32_MAX) return false;
  try {
    ReserveOneMore(key.size());
  } catch (const std::exception&) {
    return false;
  }

  // Nothing below allocates.
  Entry entry{};
  entry.value = record;
  entry.hash = hash;
  entry.length = static_cast<uint32_t>(key.size());
  if (key.size() < kInlineUnits) {
    std::copy(key.begin(), key.end(), entry.key.units);  // the rest stays zero
  } else {
    entry.key.offset = long_keys_.size();
    long_keys_.insert(long_keys_.end(), key.begin(), key.end());
    long_keys_.push_back(0);
  }
  entries_.push_back(entry);
  index_[Probe(key, hash)] = MakeSlot(hash, entries_.size() - 1);
  return true;
}

// Frees the slot at position and moves later slots of the same run back, so
// that every key stays reachable from its home position (no tombstones).
void ValueMap::EraseSlot(size_t position) noexcept {
  const size_t mask = index_.size() - 1;
  size_t hole = position;
  for (size_t next = (hole + 1) & mask; index_[next] != 0; next = (next + 1) & mask) {
    const size_t home = SlotHash(index_[next]) & mask;
    // The slot may fill the hole unless its home lies after the hole.
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      index_[hole] = index_[next];
      hole = next;
    }
  }
  index_[hole] = 0;
}

bool ValueMap::Remove(TnStringView key) noexcept {
  if (entries_.empty()) return false;
  const size_t position = Probe(key, HashKey(key));
  if (index_[position] == 0) return false;
  const size_t removed = SlotEntry(index_[position]);
  ValueFree(entries_[removed].value);
  if (entries_[removed].length >= kInlineUnits) long_key_garbage_ += entries_[removed].length + 1;
  EraseSlot(position);

  // The last entry fills the gap, and its slot follows it.
  const size_t last = entries_.size() - 1;
  if (removed != last) {
    index_[PositionOfEntry(last)] = MakeSlot(entries_[last].hash, removed);
    entries_[removed] = entries_[last];
  }
  entries_.pop_back();
  if (long_key_garbage_ >= kCompactMinimum && long_key_garbage_ * 2 > long_keys_.size()) CompactLongKeys();
  return true;
}

// Rebuilds the index with buckets slots (a power of two, more than twice the
// entries). May throw, leaving the table as it was.
void ValueMap::Rehash(size_t buckets) {
  std::vector<uint64_t, TableAllocator<uint64_t>> index(buckets, 0);
  const size_t mask = buckets - 1;
  for (const uint64_t slot : index_) {
    if (slot == 0) continue;
    size_t position = SlotHash(slot) & mask;
    while (index[position] != 0) position = (position + 1) & mask;
    index[position] = slot;
  }
  index_.swap(index);
}

void ValueMap::InitHash(uint32_t buckets) noexcept {
  size_t wanted = kMinBuckets;
  while (wanted < buckets && wanted < kMaxRequestedBuckets) wanted *= 2;
  wanted = std::max(wanted, BucketsFor(entries_.size()));
  if (wanted == index_.size()) return;
  try {
    Rehash(wanted);
  } catch (const std::exception&) {
    // the table stays as it was, which holds its entries just as well
  }
}

// Copies the live long keys into a new store without the garbage. A store
// that cannot be allocated leaves the old one (and its garbage) in place.
void ValueMap::CompactLongKeys() noexcept {
  try {
    std::vector<tn_char> compact;
    compact.reserve(long_keys_.size() - long_key_garbage_);
    for (Entry& entry : entries_) {
      if (entry.length < kInlineUnits) continue;
      const tn_char* text = long_keys_.data() + entry.key.offset;
      entry.key.offset = compact.size();
      compact.insert(compact.end(), text, text + entry.length + 1);  // within the reserved room
    }
    long_keys_.swap(compact);
    long_key_garbage_ = 0;
  } catch (const std::exception&) {
  }
}
