#include "files/open_stream.h"

#include "files/record_stream.h"
#include "platform/platform.h"

namespace {
constexpr uint32_t kStreamReadExclusive = 0x10;  // STGM_READ | STGM_SHARE_EXCLUSIVE
}  // namespace

StreamOpened OpenRecordStream(const tn_char* path, bool compound, OpenedStream* out) {
  *out = OpenedStream{};
  if (!compound || (path && !IsCompoundFile(path))) {
    out->file = x_file_open(path, TN_TEXT("rb"), 0);
    if (!out->file) return StreamOpened::kFileNotOpened;
    if (!FileSizeOf(path, &out->size)) out->size = kSizeUnknown;
    return StreamOpened::kOpened;
  }
  void* storage = CompoundStorageOpen(path, kContainerStreamName);
  if (!storage) return StreamOpened::kNotCompoundFile;
  uint64_t size = 0;
  if (!CompoundStreamSize(storage, kContainerStreamName, &size)) size = kSizeUnknown;
  x_file* stream = x_file_stream_open(storage, kContainerStreamName, kStreamReadExclusive, 0);
  if (!stream) {
    CompoundStorageRelease(storage);
    return StreamOpened::kNoStream;
  }
  *out = OpenedStream{stream, storage, size};
  return StreamOpened::kOpened;
}
