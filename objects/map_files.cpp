// The Map's MAP_SAVE and MAP_LOAD: Map files are the header, then per entry
// a TAG_NAME record with the key and the matrix record of its value, then
// the end record.
#include <algorithm>

#include "files/matrix_records.h"
#include "files/open_stream.h"
#include "files/record_reader.h"
#include "files/record_stream.h"
#include "files/stream_writer.h"
#include "host/tn_xlib.h"
#include "objects/arguments.h"
#include "objects/map.h"
#include "objects/value_map.h"
#include "platform/platform.h"
#include "values/value.h"

namespace {

// Writes the Map to file and closes it: 1 when the whole stream was written;
// 0 at the first failed write (the partly written file stays), for a key that
// cannot be converted to UTF-8, or for a value the format cannot hold.
int MapWrite(const ValueMap& map, x_file* handle) {
  FileOwner file(handle);
  StreamWriter writer(file.get());
  writer.Header();
  bool ok = true;
  map.ForEach([&](TnStringView key, const ScriptValue* value) { ok = ok && writer.Name(key.data()) && writer.Value(value); });
  return writer.Finish(ok) ? 1 : 0;
}

// Stores each value read under its key, in the order read, releasing the
// value it replaces. A key is hashed as soon as it is read and its index slot
// fetched. A small value under a short key then waits in a queue of
// kWaiting until its slot has come in, so that the cache misses of several
// stores overlap instead of each waiting for its own. Any other value first
// stores those waiting, then itself.
class MapTaker final : public ValueTaker {
 public:
  explicit MapTaker(ValueMap& map) : map_(map), hash_(ValueMap::Hash(TnStringView())) {}
  MapTaker(const MapTaker&) = delete;
  MapTaker& operator=(const MapTaker&) = delete;
  ~MapTaker() { Drop(); }

  void KeyChanged(TnStringView key) override {
    hash_ = ValueMap::Hash(key);
    map_.Prefetch(hash_);
  }
  bool Take(ScriptValue* record, TnStringView key) override {
    if (key.size() > kWaitingUnits || ElementCount(record->matrix) > kWaitingElements)
      return StoreWaiting() && map_.Set(key, hash_, record);
    if (waiting_ == kWaiting && !StoreOldest()) return false;
    Waiting& slot = queue_[(first_ + waiting_++) % kWaiting];
    std::copy(key.begin(), key.end(), slot.units);
    slot.length = key.size();
    slot.hash = hash_;
    slot.record = record;
    return true;
  }
  // Stores every value waiting, oldest first; false when one cannot be
  // stored (memory refused), with it and the ones after it released.
  bool StoreWaiting() {
    while (waiting_ > 0)
      if (!StoreOldest()) return false;
    return true;
  }

 private:
  static constexpr size_t kWaiting = 8;
  static constexpr size_t kWaitingUnits = 64;
  static constexpr size_t kWaitingElements = 16;
  struct Waiting {
    tn_char units[kWaitingUnits];
    size_t length;
    uint32_t hash;
    ScriptValue* record;
  };

  bool StoreOldest() {
    Waiting& oldest = queue_[first_];
    first_ = (first_ + 1) % kWaiting;
    --waiting_;
    if (map_.Set(TnStringView(oldest.units, oldest.length), oldest.hash, oldest.record)) return true;
    ValueFree(oldest.record);
    Drop();
    return false;
  }
  // Releases the values still waiting.
  void Drop() {
    for (; waiting_ > 0; --waiting_, first_ = (first_ + 1) % kWaiting) ValueFree(queue_[first_].record);
  }

  ValueMap& map_;
  uint32_t hash_;  // the current key's
  Waiting queue_[kWaiting];
  size_t first_ = 0;    // the oldest waiting value's place in queue_
  size_t waiting_ = 0;  // values waiting
};

// Merges the entries of the stream on file, of size bytes (kSizeUnknown when
// that cannot be had), into the Map and closes it: 1 when read up to the end
// record. Each value goes under the latest key read (the empty key before
// any, and after a name the file holds wrongly); the value it replaces is
// released. A name that cannot be read for a short read or refused memory
// fails the load, since the key of the values after it is not known. On 0
// the entries stored before the failure stay.
int MapRead(ValueMap& map, x_file* handle, uint64_t size) {
  FileOwner file(handle);
  ByteSource source(file.get(), size);
  MapTaker taker(map);
  const int read = ReadRecords(source, ReadAs::kMap, &taker, nullptr);
  return taker.StoreWaiting() ? read : 0;
}

}  // namespace

int64_t MapSave(const ValueMap& map, const ScriptValue* arguments, CallStatus* status) {
  if (!TestTextArguments(arguments, status, 1)) return 0;
  const tn_char* path = TextOfArgument(Argument(arguments, 1));
  if (!path) return 0;
  x_file* file = x_file_open(path, TN_TEXT("wb"), 0);
  if (!file) {
    x_debug_trace(TN_TEXT("MapSave: Can not open File %s\n"), path);
    return 0;
  }
  return MapWrite(map, file);
}

int64_t MapLoad(ValueMap& map, const ScriptValue* arguments, CallStatus* status) {
  if (!TestTextArguments(arguments, status, 1)) return 0;
  const tn_char* path = TextOfArgument(Argument(arguments, 1));
  if (!path) return 0;
  OpenedStream stream;
  if (OpenRecordStream(path, false, &stream) != StreamOpened::kOpened) {
    x_debug_trace(TN_TEXT("MapLoad: Cant open File %s\n"), path);
    return 0;
  }
  return MapRead(map, stream.file, stream.size);
}
