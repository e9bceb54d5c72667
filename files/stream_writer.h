// The one writer of a record stream: what the Container's save, the Map's
// save and tnmap import write, the same way.
#pragma once

#include "files/matrix_records.h"
#include "files/record_stream.h"
#include "files/tags.h"
#include "host/script_value.h"
#include "host/tn_char.h"
#include "host/tn_xlib.h"

// The version-3 header, name and matrix records in the order given, and the
// end record, gathered in a StreamSink: a small stream reaches the host in
// one write, a large one in large pieces. The file stays open. The first
// failed write is kept, and nothing is written after it; what is gathered
// reaches the file only through Flush.
class StreamWriter {
 public:
  explicit StreamWriter(x_file* file) : stream_(file) {}
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // FF 31 23 02 03 00.
  void Header() { FileHeaderPut(stream_.sink()); }
  // The TAG_NAME record of key (zero-terminated, only read) as UTF-8; false,
  // with nothing gathered, when key cannot be converted or its record length
  // could not be stated.
  bool Name(const tn_char* key) { return NamePut(stream_.sink(), key); }
  // The matrix record of value (only read); false, with nothing gathered,
  // when its body would need 4 GiB or more. A value of another type gives
  // no record.
  bool Value(const ScriptValue* value) { return MatrixRecordPut(stream_.sink(), value); }
  // The end record.
  void End() { RecordHeadPut(stream_.sink(), TAG_END, 0); }
  // Hands what is gathered to the host; true when every write moved all its
  // bytes.
  [[nodiscard]] bool Flush() { return stream_.sink().Flush(); }
  // Ends a save: with every value taken, the end record, then Flush; true
  // when all of it reached the file. A save that stopped at a value it could
  // not take hands on the records before it (as they would have been written
  // one by one) and answers false.
  [[nodiscard]] bool Finish(bool every_value_taken) {
    if (!every_value_taken) {
      (void)Flush();
      return false;
    }
    End();
    return Flush();
  }

 private:
  StreamSink stream_;
};
