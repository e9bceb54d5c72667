// File handles: plain files (stdio, unbuffered, behind a large buffer of the
// handle's own, so small reads and writes are a copy) and streams of a
// compound file, read, skipped and closed alike. What differs by platform
// (opening, 64-bit positions, reserving space, the compound-file library) is
// the platform seam's (platform.h).
//
// A write is accepted only into space the file already holds: before bytes
// are gathered, the space they will take is reserved, so a full disk (or a
// quota, or a size limit) makes x_file_write answer short rather than only
// x_file_close, whose answer the module does not read. What was reserved and
// not written is given back at the close. A file that cannot reserve (a
// device, a file system without it) is written through at once, so a failure
// there still surfaces at x_file_write.
//
// Saves committed whole (refhost_commit_saves): a write handle on a regular
// file writes a new file beside it (the platform's Replacement), which its
// close puts in place only when every write, the final flush and the close
// succeeded, and removes otherwise; so a failed or cut-short save leaves the
// old file as it was. While saves are held, the close keeps the new file
// aside for refhost_settle_saves to put in place or remove.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "refhost/xlib/internal.h"
#include "refhost/xlib/platform.h"
#include "refhost/xlib/text.h"

struct x_file {
  FILE* stdio = nullptr;                     // a plain file, or
  refhost::CompoundStream* stream = nullptr;  // a compound-file stream (read only)
  unsigned char* buffer = nullptr;           // a plain file's buffer
  size_t begin = 0;  // reading: buffer[begin, end) is read ahead, not yet handed out
  size_t end = 0;    // writing: buffer[0, end) is gathered, not yet written
  bool writable = false;
  uint64_t size = 0;      // of a read handle, at open
  uint64_t position = 0;  // of a stream; of a write handle, where its next byte goes
  // Of a write handle: the file's size once what is gathered is written, how
  // far space is reserved, and whether it writes through (cannot reserve).
  uint64_t written_end = 0;
  uint64_t reserved_end = 0;
  bool write_through = false;
  bool space_short = false;  // reserving ahead was refused: reserve only what each write needs
  bool failed = false;       // a write or a seek of this write handle failed
  refhost::Replacement* replacement = nullptr;  // the new file to put in place at the close, or null
};

namespace {

constexpr size_t kBufferSize = 64 * 1024;  // below malloc's mmap threshold, so a new handle reuses heap memory
constexpr int kOriginCurrent = 1;
constexpr uint32_t kStgmWriteAccess = 0x3;  // STGM_WRITE | STGM_READWRITE

// Space is reserved exactly as the writes need it while the file is small
// (a small save, written at once, then has nothing to give back at the
// close, and its close no truncation to make), then ahead of the writes, as
// much as is reserved already, up to 64 MiB at a time; once reserving ahead
// is refused (the disk is nearly full), exactly what each write needs.
// (Giving back whole blocks at the close costs about 0.1 ms.)
constexpr uint64_t kReserveAheadFrom = 64 << 10;
constexpr uint64_t kReserveAheadMost = 64 << 20;

// The system copies memory into a file at about half its speed when the
// file position lies just past the memory address within a page (by 1 to 31
// bytes on the machines measured: the copy's loads wait on its own stores),
// as element 1 of a matrix record at file offset 22 does from page-aligned
// storage. A write at least kLargeWriteFrom long that lies so goes to stdio
// in pieces copied to a buffer at the file position's offset within a page;
// any other goes straight (the copy costs more than it saves elsewhere).
constexpr size_t kLargeWriteFrom = 4 << 20;
constexpr size_t kPieceSize = 4 << 20;
constexpr size_t kPage = 4096;
constexpr uint64_t kSlowLeadBelow = 64;

bool CopiedSlowly(uint64_t position, const unsigned char* in) {
  const uint64_t lead = (position - reinterpret_cast<uintptr_t>(in)) % kPage;
  return lead != 0 && lead < kSlowLeadBelow;
}

// The pieces' buffer, made at the first large write that needs it, and kept.
unsigned char* PieceBuffer() {
  static unsigned char* buffer = static_cast<unsigned char*>(std::malloc(kPieceSize + 2 * kPage));
  return buffer;
}

std::string g_file_error;  // the system's reason for the last failure, or empty

void NoteFileError(int error) { g_file_error = std::strerror(error != 0 ? error : EIO); }

size_t NotedWrite(const void* in, size_t n, FILE* stdio) {
  const size_t moved = std::fwrite(in, 1, n, stdio);
  if (moved != n) NoteFileError(errno);
  return moved;
}

size_t LargeWrite(x_file* file, const unsigned char* in, size_t n) {
  const int64_t position = refhost::PlainFileTell(file->stdio);
  if (position < 0 || !CopiedSlowly(static_cast<uint64_t>(position), in)) return NotedWrite(in, n, file->stdio);
  unsigned char* buffer = PieceBuffer();
  if (!buffer) return NotedWrite(in, n, file->stdio);
  const uintptr_t page_start = (reinterpret_cast<uintptr_t>(buffer) + kPage - 1) / kPage * kPage;
  auto* piece = reinterpret_cast<unsigned char*>(page_start + static_cast<uintptr_t>(position) % kPage);
  size_t written = 0;
  while (written < n) {
    const size_t size = n - written < kPieceSize ? n - written : kPieceSize;
    std::memcpy(piece, in + written, size);
    const size_t moved = NotedWrite(piece, size, file->stdio);
    written += moved;
    if (moved != size) break;
  }
  return written;
}

std::unordered_set<x_file*> g_open;  // handles open now

bool g_commit_saves = false;
bool g_unnamed_files = true;
bool g_holding = false;

// New files closed whole while saves are held, waiting to be put in place;
// what is still held when the process ends is removed.
struct HeldReplacements {
  std::vector<refhost::Replacement*> files;
  ~HeldReplacements() {
    for (refhost::Replacement* file : files) refhost::ReplacementDiscard(file);
  }
};
HeldReplacements g_held;

// Writes what is gathered; false when stdio took less.
bool FlushGathered(x_file* file) {
  const size_t n = file->end;
  file->end = 0;
  return n == 0 || NotedWrite(file->buffer, n, file->stdio) == n;
}

// True when the file's bytes up to end lie in reserved space, or the file
// writes through; false, noting why, when the space is refused.
bool ReserveUpTo(x_file* file, uint64_t end) {
  if (file->write_through || end <= file->reserved_end) return true;
  const uint64_t ahead =
      file->reserved_end < kReserveAheadFrom ? end : file->reserved_end + std::min(file->reserved_end, kReserveAheadMost);
  uint64_t to = file->space_short ? end : std::max(end, ahead);
  refhost::Reservation reservation = refhost::PlainFileReserve(file->stdio, file->reserved_end, to);
  if (reservation == refhost::Reservation::kNoSpace && to > end) {
    file->space_short = true;
    to = end;
    reservation = refhost::PlainFileReserve(file->stdio, file->reserved_end, to);
  }
  switch (reservation) {
    case refhost::Reservation::kDone:
      file->reserved_end = to;
      return true;
    case refhost::Reservation::kUnsupported:
      file->write_through = true;
      return FlushGathered(file);
    case refhost::Reservation::kNoSpace:
      break;
  }
  NoteFileError(errno);
  return false;
}

size_t GatheredWrite(x_file* file, const unsigned char* in, size_t n) {
  if (n <= kBufferSize - file->end) {
    std::memcpy(file->buffer + file->end, in, n);
    file->end += n;
    return n;
  }
  if (!FlushGathered(file)) return 0;
  if (n < kBufferSize) {
    std::memcpy(file->buffer, in, n);
    file->end = n;
    return n;
  }
  if (n >= kLargeWriteFrom) return LargeWrite(file, in, n);
  return NotedWrite(in, n, file->stdio);
}

size_t PlainWrite(x_file* file, const unsigned char* in, size_t n) {
  if (!ReserveUpTo(file, file->position + n)) {
    file->failed = true;
    return 0;
  }
  const size_t accepted = file->write_through ? NotedWrite(in, n, file->stdio) : GatheredWrite(file, in, n);
  if (accepted != n) file->failed = true;
  file->position += accepted;
  file->written_end = std::max(file->written_end, file->position);
  return accepted;
}

// Writes what is gathered, gives back the reservation past the written size
// and closes; false, noting why, when any step fails.
bool ClosePlainFile(x_file* file) {
  bool ok = !file->writable || FlushGathered(file);
  // After a failed write the file ends where the system stopped taking it.
  const int64_t reached = ok ? -1 : refhost::PlainFileTell(file->stdio);
  const uint64_t size = reached < 0 ? file->written_end : std::min(file->written_end, static_cast<uint64_t>(reached));
  if (file->reserved_end > size) {
    if (!refhost::PlainFileTruncate(file->stdio, size) && ok) {
      NoteFileError(errno);
      ok = false;
    }
  }
  if (std::fclose(file->stdio) != 0) {
    if (ok) NoteFileError(errno);
    ok = false;
  }
  return ok;
}

size_t PlainRead(x_file* file, unsigned char* out, size_t n) {
  const size_t buffered = file->end - file->begin;
  if (n <= buffered) {
    std::memcpy(out, file->buffer + file->begin, n);
    file->begin += n;
    return n;
  }
  std::memcpy(out, file->buffer + file->begin, buffered);
  file->begin = file->end = 0;
  size_t moved = buffered;
  while (moved < n) {
    const size_t want = n - moved;
    if (want >= kBufferSize) {  // a large run goes straight to its place
      const size_t got = std::fread(out + moved, 1, want, file->stdio);
      if (got == 0) break;
      moved += got;
      continue;
    }
    const size_t got = std::fread(file->buffer, 1, kBufferSize, file->stdio);
    if (got == 0) break;
    const size_t take = got < want ? got : want;
    std::memcpy(out + moved, file->buffer, take);
    file->begin = take;
    file->end = got;
    moved += take;
  }
  return moved;
}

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
  refhost::Replacement* replacement = nullptr;
  FILE* stdio = writable && g_commit_saves ? refhost::ReplacementOpen(path, g_unnamed_files, &replacement)
                                           : refhost::PlainFileOpen(path, writable, &size);
  if (!stdio) {
    NoteFileError(errno);
    return nullptr;
  }
  auto* file = new (std::nothrow) x_file;
  auto* buffer = static_cast<unsigned char*>(std::malloc(kBufferSize));
  if (!file || !buffer) {
    delete file;
    std::free(buffer);
    std::fclose(stdio);
    if (replacement) refhost::ReplacementDiscard(replacement);
    return nullptr;
  }
  file->replacement = replacement;
  std::setvbuf(stdio, nullptr, _IONBF, 0);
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
  return PlainRead(file, static_cast<unsigned char*>(buffer), n);
}

// Writes n bytes; answers the number written. A stream handle cannot write.
size_t x_file_write(x_file* file, const void* buffer, size_t n) {
  const bool allowed = refhost_internal_write_allowed();
  if (!file || !buffer || n == 0 || !file->writable) return 0;
  if (!allowed) {
    file->failed = true;
    return 0;
  }
  return PlainWrite(file, static_cast<const unsigned char*>(buffer), n);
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
  if (file->writable) {
    if (!FlushGathered(file) || !refhost::PlainFileSkip(file->stdio, offset)) {
      file->failed = true;
      return 1;
    }
    file->position += offset;
    return 0;
  }
  const size_t buffered = file->end - file->begin;
  const int64_t position = refhost::PlainFileTell(file->stdio);
  if (position < 0 || static_cast<uint64_t>(position) - buffered + offset > file->size) return 1;
  if (offset <= buffered) {
    file->begin += offset;
    return 0;
  }
  file->begin = file->end = 0;
  return refhost::PlainFileSkip(file->stdio, offset - static_cast<uint32_t>(buffered)) ? 0 : 1;
}

// Closes an open handle (answers 0 on success, as fclose; a failure to write
// what was gathered or to close is counted in refhost_failed_closes, and so
// is a new file of a committed save that is not put in place). A handle that
// is not open is counted in refhost_bad_closes and left alone (answers
// non-zero).
int x_file_close(x_file* file) {
  if (!file || g_open.erase(file) == 0) {
    refhost_internal_bad_close();
    return 1;
  }
  int rc = 0;
  if (file->stream) {
    refhost::CompoundStreamClose(file->stream);
  } else {
    bool ok = ClosePlainFile(file);
    if (file->replacement) {
      if (!ok || file->failed) {
        refhost::ReplacementDiscard(file->replacement);  // the reason is the failed write's
        ok = false;
      } else if (g_holding) {
        g_held.files.push_back(file->replacement);
      } else if (!refhost::ReplacementCommit(file->replacement)) {
        NoteFileError(errno);
        ok = false;
      }
    }
    if (!ok) {
      refhost_internal_failed_close();
      rc = 1;
    }
    std::free(file->buffer);
  }
  delete file;
  refhost_internal_file_closed();
  return rc;
}

uint64_t refhost_file_size(const x_file* file) { return file ? file->size : 0; }

int refhost_file_rewind(x_file* file) {
  if (!file || file->writable || file->stream || !file->stdio || std::fseek(file->stdio, 0, SEEK_SET) != 0) return 0;
  file->begin = file->end = 0;
  return 1;
}

const char* refhost_last_file_error(void) { return g_file_error.c_str(); }

void refhost_commit_saves(int on) { g_commit_saves = on != 0; }

void refhost_unnamed_files(int on) { g_unnamed_files = on != 0; }

void refhost_hold_saves(void) { g_holding = true; }

int64_t refhost_settle_saves(int commit) {
  g_holding = false;
  int64_t failed = 0;
  for (refhost::Replacement* held : g_held.files) {
    if (!commit) {
      refhost::ReplacementDiscard(held);
    } else if (!refhost::ReplacementCommit(held)) {
      NoteFileError(errno);
      refhost_internal_failed_close();
      ++failed;
    }
  }
  g_held.files.clear();
  return failed;
}

void refhost_clear_file_error(void) { g_file_error.clear(); }

}  // extern "C"
