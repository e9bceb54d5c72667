#include "objects/value_map.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "values/value.h"

namespace {

// Index sizes: the smallest table, and the most that InitHash asks for (48
// MiB, room for 3 million entries; beyond that the table still grows as
// entries need).
constexpr size_t kMinBuckets = 8;
constexpr size_t kMaxRequestedBuckets = size_t{1} << 22;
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

uint64_t Load32(const unsigned char* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// A fast hash of the key's bytes, 8 at a time (the last 8 overlapping the
// word before when the length is not a multiple of 8, so no byte is copied
// alone), with a full final mix so that the low bits (the index position)
// depend on every unit.
uint32_t HashKey(TnStringView key) {
  constexpr uint64_t kMultiply1 = 0x9E3779B97F4A7C15ull;
  constexpr uint64_t kMultiply2 = 0xC2B2AE3D27D4EB4Full;
  auto mix = [](uint64_t h, uint64_t word) { return Rotate(h ^ (word * kMultiply1), 29) * kMultiply2; };
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  size_t n = key.size() * sizeof(tn_char);
  uint64_t h = kMultiply1 ^ (n * kMultiply2);
  if (n >= 8) {
    for (; n > 8; p += 8, n -= 8) h = mix(h, Load64(p));
    h = mix(h, Load64(p + n - 8));
  } else if (n >= 4) {
    h = mix(h, Load32(p) | (Load32(p + n - 4) << 32));
  } else if (n > 0) {
    h = mix(h, (uint64_t{p[0]} << 8) | p[n - 1]);  // n is 2: one code unit
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

// A slot's tag in the index whose mask is mask: entry's position + 1 below
// it, the hash's bits above it.
uint32_t MakeTag(uint32_t hash, size_t entry, size_t mask) {
  return static_cast<uint32_t>((hash & ~mask) | (entry + 1));
}
size_t TagEntry(uint32_t tag, size_t mask) { return (tag & mask) - 1; }
// Whether tag may be that of the key of hash: their bits above mask agree.
bool TagMatches(uint32_t tag, uint32_t hash, size_t mask) { return ((tag ^ hash) & ~mask) == 0; }

// Whether an index of buckets slots holds count entries at most three
// quarters full: probes stay short, and an index of 12-byte slots costs at
// most 32 bytes an entry.
bool Holds(size_t buckets, size_t count) { return count * 4 <= buckets * 3; }

// The smallest index size that holds count entries.
size_t BucketsFor(size_t count) {
  size_t buckets = kMinBuckets;
  while (!Holds(buckets, count)) buckets *= 2;
  return buckets;
}

}  // namespace

ValueMap::ValueMap() = default;

ValueMap::~ValueMap() {
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) ValueFree(entry->value);
}

int64_t ValueMap::Count() const { return static_cast<int64_t>(entries_.size()); }

size_t ValueMap::LongKeyOffset(const Entry& entry) {
  uint64_t offset;
  std::memcpy(&offset, entry.units, sizeof offset);
  return static_cast<size_t>(offset);
}

size_t ValueMap::LongKeyLength(const Entry& entry) {
  uint32_t length;
  std::memcpy(&length, entry.units + 4, sizeof length);
  return length;
}

ScriptValue* ValueMap::ValueOf(const Slot& slot) {
  ScriptValue* value;
  std::memcpy(&value, slot.value_words, sizeof value);
  return value;
}

void ValueMap::SetValue(Slot& slot, ScriptValue* value) { std::memcpy(slot.value_words, &value, sizeof value); }

TnStringView ValueMap::KeyOf(const Entry& entry) const {
  if (IsLong(entry)) return TnStringView(long_keys_.data() + LongKeyOffset(entry), LongKeyLength(entry));
  size_t length = 0;
  while (entry.units[length] != 0) ++length;  // the last unit is 0
  return TnStringView(entry.units, length);
}

bool ValueMap::KeyEquals(const Entry& entry, TnStringView key) const {
  if (key.size() < kInlineUnits)
    return !IsLong(entry) && entry.units[key.size()] == 0 && std::equal(key.begin(), key.end(), entry.units);
  return IsLong(entry) && LongKeyLength(entry) == key.size() &&
         std::equal(key.begin(), key.end(), long_keys_.data() + LongKeyOffset(entry));
}

// The position of key's slot, or of the free slot where it would go. The
// index is never full, so the probe ends. The value of a slot whose tag
// matches is fetched while its entry's key is compared: a lookup then waits
// for two loads one after the other (the slot, the value), not three.
size_t ValueMap::Probe(TnStringView key, uint32_t hash) const {
  for (size_t position = hash & mask_;; position = (position + 1) & mask_) {
    const Slot& slot = index_[position];
    if (slot.tag == 0) return position;
    if (TagMatches(slot.tag, hash, mask_)) {
      __builtin_prefetch(ValueOf(slot));
      if (KeyEquals(entries_[TagEntry(slot.tag, mask_)], key)) return position;
    }
  }
}

// The position of the slot that names entry, which is in the index.
size_t ValueMap::PositionOfEntry(size_t entry) const {
  size_t position = HashKey(KeyOf(entries_[entry])) & mask_;
  while (TagEntry(index_[position].tag, mask_) != entry) position = (position + 1) & mask_;
  return position;
}

ScriptValue* ValueMap::Find(TnStringView key) const {
  if (entries_.empty()) return nullptr;
  const Slot& slot = index_[Probe(key, HashKey(key))];
  return slot.tag ? ValueOf(slot) : nullptr;
}

// Makes room for one more entry with a key of key_length units, so that
// adding it allocates nothing. May throw; each step leaves the table whole.
void ValueMap::ReserveOneMore(size_t key_length) {
  if (!Holds(index_.size(), entries_.size() + 1)) Rehash(std::max(kMinBuckets, index_.size() * 2));
  if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<size_t>(16, entries_.capacity() * 2));
  if (key_length >= kInlineUnits) {
    const size_t needed = long_keys_.size() + key_length + 1;
    if (needed > long_keys_.capacity()) long_keys_.reserve(std::max(needed, long_keys_.capacity() * 2));
  }
}

uint32_t ValueMap::Hash(TnStringView key) { return HashKey(key); }

bool ValueMap::Set(TnStringView key, uint32_t hash, ScriptValue* record) noexcept {
  size_t position = 0;
  const bool probed = !index_.empty();
  if (probed) {
    position = Probe(key, hash);
    if (Slot& slot = index_[position]; slot.tag != 0) {
      Entry& entry = entries_[TagEntry(slot.tag, mask_)];
      ScriptValue* previous = entry.value;
      entry.value = record;
      SetValue(slot, record);
      ValueFree(previous);
      return true;
    }
  }
  if (entries_.size() >= kMaxEntries || key.size() > UINT32_MAX) return false;
  const size_t buckets = index_.size();
  try {
    ReserveOneMore(key.size());
  } catch (const std::exception&) {
    return false;
  }
  // The free slot found above, unless the index was rebuilt.
  if (!probed || index_.size() != buckets) position = Probe(key, hash);

  // Nothing below allocates.
  Entry entry{};
  entry.value = record;
  if (key.size() < kInlineUnits) {
    std::copy(key.begin(), key.end(), entry.units);  // the rest stays zero
  } else {
    const uint64_t offset = long_keys_.size();
    const auto length = static_cast<uint32_t>(key.size());
    std::memcpy(entry.units, &offset, sizeof offset);
    std::memcpy(entry.units + 4, &length, sizeof length);
    entry.units[kInlineUnits - 1] = kLongKeyMark;
    long_keys_.insert(long_keys_.end(), key.begin(), key.end());
    long_keys_.push_back(0);
  }
  entries_.push_back(entry);
  index_[position].tag = MakeTag(hash, entries_.size() - 1, mask_);
  SetValue(index_[position], record);
  return true;
}

// Frees the slot at position and moves later slots of the same run back, so
// that every key stays reachable from its home position (no tombstones).
void ValueMap::EraseSlot(size_t position) noexcept {
  size_t hole = position;
  for (size_t next = (hole + 1) & mask_; index_[next].tag != 0; next = (next + 1) & mask_) {
    const size_t home = HashKey(KeyOf(entries_[TagEntry(index_[next].tag, mask_)])) & mask_;
    // The slot may fill the hole unless its home lies after the hole.
    if (((next - home) & mask_) >= ((next - hole) & mask_)) {
      index_[hole] = index_[next];
      hole = next;
    }
  }
  index_[hole] = Slot{};
}

bool ValueMap::Remove(TnStringView key) noexcept {
  if (entries_.empty()) return false;
  const size_t position = Probe(key, HashKey(key));
  if (index_[position].tag == 0) return false;
  const size_t removed = TagEntry(index_[position].tag, mask_);
  ValueFree(entries_[removed].value);
  if (IsLong(entries_[removed])) long_key_garbage_ += LongKeyLength(entries_[removed]) + 1;
  EraseSlot(position);

  // The last entry fills the gap, and its slot follows it.
  const size_t last = entries_.size() - 1;
  if (removed != last) {
    const size_t moved = PositionOfEntry(last);
    index_[moved].tag = static_cast<uint32_t>((index_[moved].tag & ~mask_) | (removed + 1));
    entries_[removed] = entries_[last];
  }
  entries_.pop_back();
  if (long_key_garbage_ >= kCompactMinimum && long_key_garbage_ * 2 > long_keys_.size()) CompactLongKeys();
  return true;
}

// Rebuilds the index with buckets slots (a power of two that holds the
// entries), in the entries' order. The keys' hashes are taken kAhead entries
// ahead and their home slots fetched, so the misses on the new index overlap.
// May throw, leaving the table as it was.
void ValueMap::Rehash(size_t buckets) {
  constexpr size_t kAhead = 16;
  std::vector<Slot, TableAllocator<Slot>> index(buckets, Slot{});
  const size_t mask = buckets - 1;
  const size_t count = entries_.size();
  uint32_t ahead[kAhead];
  auto fetch = [&](size_t entry) {
    ahead[entry % kAhead] = HashKey(KeyOf(entries_[entry]));
    __builtin_prefetch(&index[ahead[entry % kAhead] & mask], 1);
  };
  for (size_t entry = 0; entry < std::min(count, kAhead); ++entry) fetch(entry);
  for (size_t entry = 0; entry < count; ++entry) {
    const uint32_t hash = ahead[entry % kAhead];
    if (entry + kAhead < count) fetch(entry + kAhead);
    size_t position = hash & mask;
    while (index[position].tag != 0) position = (position + 1) & mask;
    index[position].tag = MakeTag(hash, entry, mask);
    SetValue(index[position], entries_[entry].value);
  }
  index_.swap(index);
  mask_ = mask;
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
      if (!IsLong(entry)) continue;
      const tn_char* text = long_keys_.data() + LongKeyOffset(entry);
      const uint64_t offset = compact.size();
      compact.insert(compact.end(), text, text + LongKeyLength(entry) + 1);  // within the reserved room
      std::memcpy(entry.units, &offset, sizeof offset);
    }
    long_keys_.swap(compact);
    long_key_garbage_ = 0;
  } catch (const std::exception&) {
  }
}
