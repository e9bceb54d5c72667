// A fixture for the record stream routines: handles on given bytes, and the
// bytes a routine writes.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "files/record_stream.h"
#include "files/stream_writer.h"
#include "host/tn_xlib.h"
#include "tests/support/host.h"
#include "values/value.h"

namespace stream_files {

using Bytes = std::vector<unsigned char>;

class StreamTest : public test::HostTest {
 protected:
  // A read handle on bytes; the caller closes it (FileOwner).
  x_file* Reading(const Bytes& bytes) {
    test::WriteFileBytes(TempPath("in.bin"), bytes);
    return x_file_open(test::Text(TempPath("in.bin").string()).c_str(), TN_TEXT("rb"), 0);
  }
  // The bytes that write(file) puts into a new file; its result in *result.
  template <typename Write>
  Bytes Written(Write write, int* result = nullptr) {
    x_file* file = x_file_open(test::Text(TempPath("out.bin").string()).c_str(), TN_TEXT("wb"), 0);
    EXPECT_NE(file, nullptr);
    const int rc = write(file);
    if (result) *result = rc;
    x_file_close(file);
    return test::ReadFileBytes(TempPath("out.bin"));
  }
  // The bytes that write(writer) gathers in the saves' StreamWriter on a new
  // file; *result is 1 when it answered true and every byte reached the file.
  template <typename Write>
  Bytes WrittenBy(Write write, int* result = nullptr) {
    return Written(
        [&](x_file* file) {
          StreamWriter writer(file);
          const bool gathered = write(writer);
          return writer.Flush() && gathered ? 1 : 0;
        },
        result);
  }
  // A record head alone, as the writers put it; 1 when every byte was written.
  static int HeadWritten(x_file* file, uint16_t tag, uint32_t length) {
    ByteSink sink(file);
    RecordHeadPut(sink, tag, length);
    return sink.Flush() ? 1 : 0;
  }
  // A name's text as a Map read reads it (x_free), or null.
  static tn_char* NameText(ByteSource& source, int32_t version) {
    tn_char* text = nullptr;
    NameReadChecked(source, version, &text);
    return text;
  }
  // True when nothing is left to read.
  static bool AtEnd(x_file* file) {
    unsigned char byte = 0;
    return x_file_read(file, &byte, 1) == 0;
  }
};

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Releases a value a reader made.
inline void Free(void* result) {
  if (result) ValueFree(RecordFromResult(result));
}

}  // namespace stream_files
