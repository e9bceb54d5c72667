// The header, head and name readers on their own. The input is a file: its
// header is read as a value file's; then, from the start again, byte 0 picks
// the version (1 to 3) and the rest is a run of records whose bodies are read
// as names (odd tags and TAG_NAME) or skipped.
#include "files/record_stream.h"
#include "fuzz/fuzz_host.h"

namespace {

x_file* Open(const std::string& path) {
  tn_char* wide = x_utf8_to_utf16(path.c_str());
  fuzz::Check(wide != nullptr, "no path");
  x_file* file = x_file_open(wide, TN_TEXT("rb"), 0);
  x_free(wide);
  fuzz::Check(file != nullptr, "cannot open the input");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string in = fuzz::TempPath("stream.bin");
  fuzz::Begin();
  fuzz::WriteFile(in, data, size);
  {
    FileOwner file(Open(in));
    ByteSource source(file.get());
    int32_t version = 0;
    const int ok = FileHeaderRead(source, &version);
    fuzz::Check(ok ? version >= 1 && version <= 3 : version == 0, "FileHeaderRead gave another version");
  }
  {
    FileOwner file(Open(in));
    ByteSource source(file.get(), size);  // the input's size, as a load knows it
    uint8_t selector = 0;
    if (ReadU8(source, &selector)) {
      const int32_t version = 1 + selector % 3;
      for (int records = 0; records < 4096; ++records) {
        uint16_t tag = 0;
        uint32_t length = 0;
        if (!RecordHeadReadFor(version, source, &tag, &length)) {
          fuzz::Check(tag == 0 && length == 0, "a failed head left a tag or length");
          break;
        }
        if (tag == TAG_NAME || tag % 2 == 1) {
          tn_char* text = nullptr;
          NameReadChecked(source, version, &text);
          x_free(text);
        } else if (!RecordSkip(source, length)) {
          break;
        }
      }
    }
  }
  fuzz::End();
  return 0;
}
