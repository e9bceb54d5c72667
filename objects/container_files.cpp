// The Container's CN_SAVE and CN_LOAD: Container files are the header, one
// matrix record per held value in slot order, the end record, loaded from a
// plain file or from the stream "Container 1" of a compound file.
#include <algorithm>

#include "files/matrix_records.h"
#include "files/open_stream.h"
#include "files/record_reader.h"
#include "files/record_stream.h"
#include "files/stream_writer.h"
#include "host/tn_xlib.h"
#include "objects/arguments.h"
#include "objects/container.h"
#include "platform/platform.h"
#include "values/value.h"

namespace {

// The path in element 1 of a string argument; null when that element is
// empty or, where the count is not tested, there is no element 1.
const tn_char* PathOfArgument(const ScriptValue& argument) {
  return argument.matrix.count >= 1 ? TextOfArgument(argument) : nullptr;
}

// Writes the Container to file and closes it: 1 when the whole stream was
// written; 0 at the first failed write (the partly written file stays) or for
// a value the format cannot hold (4 GiB or more; the records before it are
// written). The records go through one sink, so small ones reach the host
// many to a write; nothing is written after a failed write.
int CnWrite(const Container& container, x_file* handle) {
  FileOwner file(handle);
  StreamWriter writer(file.get());
  writer.Header();
  bool ok = true;
  container.ForEachValue([&](const ScriptValue* value) { ok = ok && writer.Value(value); });
  return writer.Finish(ok) ? 1 : 0;
}

// Appends each value read to the Container.
class ContainerTaker final : public ValueTaker {
 public:
  explicit ContainerTaker(Container& container) : container_(container) {}
  // Growth refused: the Container stays as it was.
  bool Take(ScriptValue* record, TnStringView /*key*/) override { return container_.Append(record); }

 private:
  Container& container_;
};

// No value record is shorter than a one-byte tag and length, rows and cols.
constexpr uint64_t kShortestValueRecord = kShortHeadBytes + kMatrixShapeBytes;
// The most slots a load reserves ahead (256 MiB of them, room for 3 x 10^7
// values): a file of large values holds far fewer than its size allows, and
// on Windows, or under strict overcommit, reserved slots hold commit until
// the load ends.
constexpr uint64_t kMostSlotsAhead = uint64_t{1} << 25;

// Appends the values of the opened stream, of stream.size bytes (kSizeUnknown
// when that cannot be had), to the Container and closes its handle: 1 when
// read up to the end record. On 0 the values appended before the failure stay. A known size
// bounds the values the stream holds, and their slots are reserved before
// the first is read (up to kMostSlotsAhead; past them the table grows as
// appends need).
int CnRead(Container& container, const OpenedStream& stream) {
  FileOwner file(stream.file);
  const uint64_t size = stream.size;
  ByteSource source(file.get(), size);
  ContainerTaker taker(container);
  if (size != kSizeUnknown)
    container.ReserveAhead(static_cast<int64_t>(std::min(size / kShortestValueRecord, kMostSlotsAhead)));
  const int result = ReadRecords(source, ReadAs::kContainer, &taker, nullptr);
  container.ReleaseUnused();
  return result;
}

// Saves to path (null: no path, which cannot be opened, with the module's
// trace of a failed open).
int SaveToPath(const Container& container, const tn_char* path) {
  x_file* file = x_file_open(path, TN_TEXT("wb"), 0);
  if (!file) {
    x_debug_trace(TN_TEXT("CnSave2: Can not open File %s\n"), path);
    return 0;
  }
  return CnWrite(container, file);
}

// Loads from path: a plain file, or the stream "Container 1" of a compound
// file. No path goes the compound way and fails there. The storage is held
// until the stream's handle is closed, then released once.
int LoadFromPath(Container& container, const tn_char* path) {
  OpenedStream stream;
  switch (OpenRecordStream(path, true, &stream)) {
    case StreamOpened::kOpened: break;
    case StreamOpened::kFileNotOpened:
      x_debug_trace(TN_TEXT("CnLoad: Cant open File %s\n"), path);
      return 0;
    case StreamOpened::kNotCompoundFile: return 0;
    case StreamOpened::kNoStream:  // the storage is released already
      x_debug_trace(TN_TEXT("can not open stream Container 1"));
      return 0;
  }
  const int result = CnRead(container, stream);  // closes the handle
  CompoundStorageRelease(stream.storage);
  return result;
}

}  // namespace

// CN_SAVE: argument 1 a path (string; its element 1) or a number; optionally
// argument 2, a 1x1 string, tested first and otherwise not used.
//
// The number form saves to no path: the open of "no path" fails, the save
// traces "CnSave2: Can not open File %s\n" with a null path and answers 0.
// The size of the number is not tested; what it is to select is not settled.
int64_t CnSave(const Container& container, const ScriptValue* arguments, CallStatus* status) {
  if (!TestArgumentCountIn(status, 1, 2)) return 0;
  const ScriptValue& target = Argument(arguments, 1);
  const bool is_number = target.type == VALUE_REAL_MATRIX;
  if (status->argument_count == 1) {
    if (!is_number && (!TestArgumentType(status, target, VALUE_STRING_MATRIX) || !TestArgumentSingle(status, target)))
      return 0;
  } else {
    const ScriptValue& second = Argument(arguments, 2);
    if (!TestArgumentType(status, second, VALUE_STRING_MATRIX) || !TestArgumentSingle(status, second)) return 0;
    if (!is_number && !TestArgumentType(status, target, VALUE_STRING_MATRIX)) return 0;
  }
  return SaveToPath(container, is_number ? nullptr : PathOfArgument(target));
}

// CN_LOAD: argument 1 a path (a 1x1 string) or a number; optionally argument
// 2, a 1x1 string, tested after argument 1 and otherwise not used.
//
// The number form loads from no path, which fails at the compound-file open
// and answers 0 without a trace. What the number is to select is not
// settled.
int64_t CnLoad(Container& container, const ScriptValue* arguments, CallStatus* status) {
  if (!TestArgumentCountIn(status, 1, 2)) return 0;
  const ScriptValue& source = Argument(arguments, 1);
  const bool is_number = source.type == VALUE_REAL_MATRIX;
  if (!is_number && (!TestArgumentType(status, source, VALUE_STRING_MATRIX) || !TestArgumentSingle(status, source)))
    return 0;
  if (status->argument_count == 2) {
    const ScriptValue& second = Argument(arguments, 2);
    if (!TestArgumentType(status, second, VALUE_STRING_MATRIX) || !TestArgumentSingle(status, second)) return 0;
  }
  return LoadFromPath(container, is_number ? nullptr : PathOfArgument(source));
}
