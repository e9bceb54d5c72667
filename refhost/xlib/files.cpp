// File handles: plain files (stdio with a large buffer) and streams of a
// compound file, read, skipped and closed alike. What differs by platform
// (opening, 64-bit positions, the compound-file library) is the platform
// seam's (platform.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unordered_set>

#include "refhost/xlib/internal.h"
#include "refhost/xlib/platform.h"
#include "refhost/xlib/text.h"

struct x_file {
  FILE* stdio = nullptr;                     // a plain file, or
  refhost::CompoundStream* stream = nullptr;  // a compound-file stream (read only)
  char* buffer = nullptr;                    // stdio's buffer, released after fclose
  bool writable = false;
  uint64_t size = 0;      // of a read handle, at open
  uint64_t position = 0;  // of a stream
};

namespace {

constexpr size_t kBufferSize = 256 * 1024;
constexpr int kOriginCurrent = 1;
constexpr uint32_t kStgmWriteAccess = 0x3;  // STGM_WRITE | STGM_READWRITE

std::unordered_set<x_file*> g_open;  // handles open now

x_file* Register(x_file* file) {
  g_open.insert(file);
  refhost_internal_file_opened();
  return file;
}

}  // namespace

extern "C" {

// path and mode are zero-terminated UTF-16; mode "rb" or "wb". Null when path
// or mode is null or another mode, the allocation is refused, or the file
// cannot be opened. The caller closes the handle with x_file_close.
x_file* x_file_open(const tn_char* path, const tn_char* mode, int /*reserved*/) {
  if (!path || !mode) return nullptr;
  const std::u16string_view mode_text = refhost::HostText(mode);
  if (mode_text != u"rb" && mode_text != u"wb") return nullptr;
  const bool writable = mode_text == u"wb";
  if (!refhost_internal_allocation_allowed()) return nullptr;

  uint64_t size = 0;
  FILE* stdio = refhost::PlainFileOpen(path, writable, &size);
  if (!stdio) return nullptr;
  auto* file = new (std::nothrow) x_file;
  char* buffer = static_cast<char*>(std::malloc(kBufferSize));
  if (!file || !buffer) {
    delete file;
    std::free(buffer);
    std::fclose(stdio);
    return nullptr;
  }
  std::setvbuf(stdio, buffer, _IOFBF, kBufferSize);
  file->stdio = stdio;
  file->buffer = buffer;
  file->writable = writable;
  file->size = size;
  return Register(file);
}

// storage: what the module's platform layer opened (see platform.h); name:
// the stream's zero-terminated UTF-16 name; mode: read access only (write
// bits give null). Null when storage or name is null, no such stream, or the
// allocation is refused. The caller closes the handle with x_file_close,
// before releasing the storage.
x_file* x_file_stream_open(void* storage, const tn_char* name, uint32_t mode, int /*reserved*/) {
  if (!storage || !name || (mode & kStgmWriteAccess) != 0) return nullptr;
  if (!refhost_internal_allocation_allowed()) return nullptr;
  auto* file = new (std::nothrow) x_file;
  if (!file) return nullptr;
  file->stream = refhost::CompoundStreamOpen(storage, name, mode, &file->size);
  if (!file->stream) {
    delete file;
    return nullptr;
  }
  return Register(file);
}

// Reads up to n bytes; answers the number read (n unless the end came first
// or a failure was injected).
size_t x_file_read(x_file* file, void* buffer, size_t n) {
  if (!refhost_internal_read_allowed()) return 0;
  if (!file || !buffer || n == 0 || file->writable) return 0;
  if (file->stream) {
    const uint64_t remaining = file->size - file->position;
    const size_t take = remaining < n ? static_cast<size_t>(remaining) : n;
    if (take == 0) return 0;
    const size_t got = refhost::CompoundStreamRead(file->stream, buffer, take);
    file->position += got;
    return got;
  }
  size_t moved = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  while (moved < n) {
    const size_t got = std::fread(out + moved, 1, n - moved, file->stdio);
    if (got == 0) break;
    moved += got;
  }
  return moved;
}

// Writes n bytes; answers the number written. A stream handle cannot write.
size_t x_file_write(x_file* file, const void* buffer, size_t n) {
  if (!refhost_internal_write_allowed()) return 0;
  if (!file || !buffer || n == 0 || !file->writable) return 0;
  return std::fwrite(buffer, 1, n, file->stdio);
}

// Moves offset bytes forward (origin 1 only). Non-zero for another origin and,
// on a read handle, when the new position would lie past the end.
int x_file_seek(x_file* file, uint32_t offset, int origin) {
  if (!file || origin != kOriginCurrent) return 1;
  if (file->stream) {
    if (file->size - file->position < offset) return 1;
    if (!refhost::CompoundStreamSkip(file->stream, offset)) return 1;
    file->position += offset;
    return 0;
  }
  if (!file->writable) {
    const int64_t position = refhost::PlainFileTell(file->stdio);
    if (position < 0 || static_cast<uint64_t>(position) + offset > file->size) return 1;
  }
  return refhost::PlainFileSkip(file->stdio, offset) ? 0 : 1;
}

// Closes an open handle (answers 0 on success, as fclose). A handle that is not
// open is counted in refhost_bad_closes and left alone (answers non-zero).
int x_file_close(x_file* file) {
  if (!file || g_open.erase(file) == 0) {
    refhost_internal_bad_close();
    return 1;
  }
  int rc = 0;
  if (file->stream) {
    refhost::CompoundStreamClose(file->stream);
  } else {
    rc = std::fclose(file->stdio) == 0 ? 0 : 1;
    std::free(file->buffer);
  }
  delete file;
  refhost_internal_file_closed();
  return rc;
}

}  // extern "C"
