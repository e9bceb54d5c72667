// Container files: the header, one matrix record per held value in slot
// order, the end record. Loaded from a plain file or from the stream
// "Container 1" of a compound file.
#include "files/container_files.h"

#include <algorithm>
#include <cmath>

#include "files/matrix_records.h"
#include "files/open_stream.h"
#include "files/record_reader.h"
#include "files/record_stream.h"
#include "files/stream_writer.h"
#include "objects/arguments.h"
#include "host/tn_xlib.h"
#include "platform/platform.h"
#include "values/value.h"

namespace {

// The number form of argument 1: element 1 truncated to an unsigned 64-bit
// integer (0 for none, NaN, or outside the range). What it is to select is
// not settled: it reaches CnSave2 and CnLoad, which do not use it.
uint64_t SelectorOfArgument(const ScriptValue& argument) {
  if (argument.matrix.count < 1) return 0;
  const double x = std::trunc(RealElement1(argument));
  if (!(x >= 0.0) || x >= 18446744073709551616.0) return 0;
  return static_cast<uint64_t>(x);
}

// The name that goes with a save or load: the text of argument 2 when there
// is one, else "Container". Not used beyond the call either.
const tn_char* NameOfArguments(const ScriptValue* arguments, const CallStatus* status) {
  return status->argument_count == 2 ? TextOfArgument(Argument(arguments, 2)) : TN_TEXT("Container");
}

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
  if (!ok) {
    (void)writer.Flush();  // the records before it are written, as they would have been one by one
    return 0;
  }
  writer.End();
  return writer.Flush() ? 1 : 0;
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

// Appends the values of the stream on file, of size bytes (kSizeUnknown when
// that cannot be had), to the Container and closes it: 1 when read up to the
// end record. On 0 the values appended before the failure stay. A known size
// bounds the values the stream holds, and their slots are reserved before
// the first is read (up to kMostSlotsAhead; past them the table grows as
// appends need).
int CnRead(Container& container, x_file* handle, uint64_t size) {
  FileOwner file(handle);
  ByteSource source(file.get(), size);
  ContainerTaker taker(container);
  if (size != kSizeUnknown)
    container.ReserveAhead(static_cast<int64_t>(std::min(size / kShortestValueRecord, kMostSlotsAhead)));
  const int result = ReadRecords(source, ReadAs::kContainer, &taker, nullptr);
  container.ReleaseUnused();
  return result;
}

// Saves to path (null: no path, which cannot be opened). selector and name are
// not used.
int CnSave2(const Container& container, const tn_char* path, uint64_t /*selector*/, const tn_char* /*name*/) {
  x_file* file = x_file_open(path, TN_TEXT("wb"), 0);
  if (!file) {
    x_debug_trace(TN_TEXT("CnSave2: Can not open File %s\n"), path);
    return 0;
  }
  return CnWrite(container, file);
}

// Loads from path: a plain file, or the stream "Container 1" of a compound
// file. No path goes the compound way and fails there. The storage is held
// until the stream's handle is closed, then released once. selector and name
// are not used.
int CnLoad(Container& container, const tn_char* path, uint64_t /*selector*/, const tn_char* /*name*/) {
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
  const int result = CnRead(container, stream.file, stream.size);  // closes the handle
  CompoundStorageRelease(stream.storage);
  return result;
}

}  // namespace

// CN_SAVE: argument 1 a path (string; its element 1) or a number; optionally
// argument 2, a 1x1 string, tested first and otherwise not used.
//
// The number form: the number (truncated, unsigned 64-bit) and a name go to
// CnSave2 with no path (with one argument the name is "Container"), so the
// open of "no path" fails, the save traces "CnSave2: Can not open File %s\n"
// with a null path and answers 0. The size of the number is not tested. What
// the number is to select is not settled.
int64_t CnSaveMember(Container& container, const ScriptValue* arguments, CallStatus* status) {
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
  if (is_number) return CnSave2(container, nullptr, SelectorOfArgument(target), NameOfArguments(arguments, status));
  return CnSave2(container, PathOfArgument(target), 0, NameOfArguments(arguments, status));
}

// CN_LOAD: argument 1 a path (a 1x1 string) or a number; optionally argument
// 2, a 1x1 string, tested after argument 1 and otherwise not used.
//
// The number form: the number (truncated, unsigned 64-bit) and a name (the
// text of argument 2, or "Container") go to CnLoad with no path, which fails
// at the compound-file open and answers 0 without a trace. What they are to
// select is not settled.
int64_t CnLoadMember(Container& container, const ScriptValue* arguments, CallStatus* status) {
  if (!TestArgumentCountIn(status, 1, 2)) return 0;
  const ScriptValue& source = Argument(arguments, 1);
  const bool is_number = source.type == VALUE_REAL_MATRIX;
  if (!is_number && (!TestArgumentType(status, source, VALUE_STRING_MATRIX) || !TestArgumentSingle(status, source)))
    return 0;
  if (status->argument_count == 2) {
    const ScriptValue& second = Argument(arguments, 2);
    if (!TestArgumentType(status, second, VALUE_STRING_MATRIX) || !TestArgumentSingle(status, second)) return 0;
  }
  if (is_number) return CnLoad(container, nullptr, SelectorOfArgument(source), NameOfArguments(arguments, status));
  return CnLoad(container, PathOfArgument(source), 0, NameOfArguments(arguments, status));
}
