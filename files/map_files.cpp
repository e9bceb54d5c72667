// Map files: the header, then per entry a TAG_NAME record with the key and
// the matrix record of its value, then the end record.
#include "files/map_files.h"

#include "files/matrix_records.h"
#include "files/open_stream.h"
#include "files/record_reader.h"
#include "files/record_stream.h"
#include "objects/arguments.h"
#include "host/tn_xlib.h"
#include "platform/platform.h"
#include "values/value.h"

namespace {

// Writes the Map to file and closes it: 1 when the whole stream was written;
// 0 at the first failed write (the partly written file stays), for a key that
// cannot be converted to UTF-8, or for a value the format cannot hold.
int MapWrite(const ValueMap& map, x_file* handle) {
  FileOwner file(handle);
  StreamSink stream(file.get());
  ByteSink& sink = stream.sink();
  FileHeaderPut(sink);
  bool ok = true;
  map.ForEach([&](TnStringView key, const ScriptValue* value) {
    ok = ok && NamePut(sink, key.data()) && MatrixRecordPut(sink, value);
  });
  if (!ok) {
    (void)sink.Flush();  // the records before it are written, as they would have been one by one
    return 0;
  }
  RecordHeadPut(sink, TAG_END, 0);
  return sink.Flush() ? 1 : 0;
}

// Stores each value read under its key, releasing the value it replaces.
// A key is hashed as soon as it is read, and its slot fetched while its
// value is read.
class MapTaker final : public ValueTaker {
 public:
  explicit MapTaker(ValueMap& map) : map_(map), hash_(ValueMap::Hash(TnStringView())) {}
  void KeyChanged(TnStringView key) override {
    hash_ = ValueMap::Hash(key);
    map_.Prefetch(hash_);
  }
  bool Take(ScriptValue* record, TnStringView key) override { return map_.Set(key, hash_, record); }

 private:
  ValueMap& map_;
  uint32_t hash_;  // the current key's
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
  return ReadRecords(source, ReadAs::kMap, &taker, nullptr);
}

// The file name of MAP_SAVE and MAP_LOAD: one 1x1 string argument. False
// after writing the error code of the failing test.
bool TestFileNameArguments(const ScriptValue* arguments, CallStatus* status) {
  const ScriptValue& name = Argument(arguments, 1);
  return TestArgumentCount(status, 1) && TestArgumentType(status, name, VALUE_STRING_MATRIX) &&
         TestArgumentSingle(status, name);
}

}  // namespace

int64_t MapSaveMember(ValueMap& map, const ScriptValue* arguments, CallStatus* status) {
  if (!TestFileNameArguments(arguments, status)) return 0;
  const tn_char* path = TextOfArgument(Argument(arguments, 1));
  if (!path) return 0;
  x_file* file = x_file_open(path, TN_TEXT("wb"), 0);
  if (!file) {
    x_debug_trace(TN_TEXT("MapSave: Can not open File %s\n"), path);
    return 0;
  }
  return MapWrite(map, file);
}

int64_t MapLoadMember(ValueMap& map, const ScriptValue* arguments, CallStatus* status) {
  if (!TestFileNameArguments(arguments, status)) return 0;
  const tn_char* path = TextOfArgument(Argument(arguments, 1));
  if (!path) return 0;
  OpenedStream stream;
  if (OpenRecordStream(path, false, &stream) != StreamOpened::kOpened) {
    x_debug_trace(TN_TEXT("MapLoad: Cant open File %s\n"), path);
    return 0;
  }
  return MapRead(map, stream.file, stream.size);
}
