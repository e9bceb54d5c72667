// File handles: plain files (stdio with a large buffer) and streams of a
// compound file (libgsf), read, skipped and closed alike.
//
// Compound-file contract: off Windows, the module's platform layer opens a
// compound file with libgsf and hands x_file_stream_open the storage as a
// GsfInfile* (from gsf_infile_msole_new). The handle holds its own reference
// on the child stream; the storage is released by the module after the handle
// is closed.
#include <gsf/gsf.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>

#include "refhost/xlib/internal.h"
#include "refhost/xlib/text.h"

struct x_file {
  FILE* stdio = nullptr;        // a plain file, or
  GsfInput* stream = nullptr;   // a compound-file stream (read only)
  char* buffer = nullptr;       // stdio's buffer, released after fclose
  bool writable = false;
  uint64_t size = 0;            // of a read handle, at open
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
  const std::optional<std::string> utf8_path = refhost::Utf8FromUtf16(refhost::HostText(path));
  if (!utf8_path) return nullptr;

  FILE* stdio = std::fopen(utf8_path->c_str(), writable ? "wb" : "rb");
  if (!stdio) return nullptr;
  struct stat info {};
  if (fstat(fileno(stdio), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(stdio);
    return nullptr;
  }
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
  file->size = static_cast<uint64_t>(info.st_size);
  return Register(file);
}

// storage: a GsfInfile* (see the top of this file); name: the stream's
// zero-terminated UTF-16 name; mode: read access only (write bits give null).
// Null when storage or name is null, no such stream, or the allocation is
// refused. The caller closes the handle with x_file_close, before releasing
// the storage.
x_file* x_file_stream_open(void* storage, const tn_char* name, uint32_t mode, int /*reserved*/) {
  if (!storage || !name || (mode & kStgmWriteAccess) != 0) return nullptr;
  if (!refhost_internal_allocation_allowed()) return nullptr;
  const std::optional<std::string> utf8_name = refhost::Utf8FromUtf16(refhost::HostText(name));
  if (!utf8_name) return nullptr;
  GsfInput* stream = gsf_infile_child_by_name(static_cast<GsfInfile*>(storage), utf8_name->c_str());
  if (!stream) return nullptr;
  auto* file = new (std::nothrow) x_file;
  if (!file) {
    g_object_unref(stream);
    return nullptr;
  }
  file->stream = stream;
  file->size = static_cast<uint64_t>(gsf_input_size(stream));
  return Register(file);
}

// Reads up to n bytes; answers the number read (n unless the end came first
// or a failure was injected).
size_t x_file_read(x_file* file, void* buffer, size_t n) {
  if (!refhost_internal_read_allowed()) return 0;
  if (!file || !buffer || n == 0 || file->writable) return 0;
  if (file->stream) {
    const gsf_off_t remaining = gsf_input_remaining(file->stream);
    const size_t take = remaining < 0 ? 0 : (static_cast<uint64_t>(remaining) < n ? static_cast<size_t>(remaining) : n);
    if (take == 0 || !gsf_input_read(file->stream, take, static_cast<guint8*>(buffer))) return 0;
    return take;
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
    const gsf_off_t remaining = gsf_input_remaining(file->stream);
    if (remaining < 0 || static_cast<uint64_t>(remaining) < offset) return 1;
    return gsf_input_seek(file->stream, offset, G_SEEK_CUR) ? 1 : 0;
  }
  if (!file->writable) {
    const off_t position = ftello(file->stdio);
    if (position < 0 || static_cast<uint64_t>(position) + offset > file->size) return 1;
  }
  return fseeko(file->stdio, static_cast<off_t>(offset), SEEK_CUR) == 0 ? 0 : 1;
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
    g_object_unref(file->stream);
  } else {
    rc = std::fclose(file->stdio) == 0 ? 0 : 1;
    std::free(file->buffer);
  }
  delete file;
  refhost_internal_file_closed();
  return rc;
}

}  // extern "C"
