#include "files/open_stream.h"

#include <cstring>

#include "files/record_stream.h"
#include "platform/platform.h"

namespace {
constexpr uint32_t kStreamReadExclusive = 0x10;  // STGM_READ | STGM_SHARE_EXCLUSIVE
}  // namespace

namespace {

// Reads the first bytes of file into out->first, as many as it gives; true
// when they are a compound file's signature.
bool SignatureRead(x_file* file, OpenedStream* out) {
  while (out->first_size < sizeof out->first) {
    const size_t got = x_file_read(file, out->first + out->first_size, sizeof out->first - out->first_size);
    if (got == 0) return false;
    out->first_size += got;
  }
  return std::memcmp(out->first, kCompoundSignature, sizeof out->first) == 0;
}

// The compound way: the storage, its size of "Container 1" asked before the
// stream is opened, then the stream.
StreamOpened CompoundStreamOpen(const tn_char* path, OpenedStream* out) {
  *out = OpenedStream{};
  void* storage = CompoundStorageOpen(path, kContainerStreamName);
  if (!storage) return StreamOpened::kNotCompoundFile;
  uint64_t size = 0;
  if (!CompoundStreamSize(storage, kContainerStreamName, &size)) size = kSizeUnknown;
  x_file* stream = x_file_stream_open(storage, kContainerStreamName, kStreamReadExclusive, 0);
  if (!stream) {
    CompoundStorageRelease(storage);
    return StreamOpened::kNoStream;
  }
  out->file = stream;
  out->storage = storage;
  out->size = size;
  return StreamOpened::kOpened;
}

// x_file_open with "rb", and the file's size.
StreamOpened PlainFileOpen(const tn_char* path, OpenedStream* out) {
  *out = OpenedStream{};
  out->file = x_file_open(path, TN_TEXT("rb"), 0);
  if (!out->file) return StreamOpened::kFileNotOpened;
  if (!FileSizeOf(path, &out->size)) out->size = kSizeUnknown;
  return StreamOpened::kOpened;
}

}  // namespace

StreamOpened OpenRecordStream(const tn_char* path, bool compound, OpenedStream* out) {
  return !compound || (path && !IsCompoundFile(path)) ? PlainFileOpen(path, out) : CompoundStreamOpen(path, out);
}

StreamOpened OpenValueFile(const tn_char* path, OpenedStream* out) {
  if (!path) return CompoundStreamOpen(path, out);
  const StreamOpened opened = PlainFileOpen(path, out);
  if (opened != StreamOpened::kOpened || !SignatureRead(out->file, out)) return opened;
  x_file_close(out->file);
  return CompoundStreamOpen(path, out);
}

bool CompoundStreamReopen(OpenedStream* stream) {
  if (stream->file) x_file_close(stream->file);
  stream->first_size = 0;
  stream->file = x_file_stream_open(stream->storage, kContainerStreamName, kStreamReadExclusive, 0);
  return stream->file != nullptr;
}
