// tn_xlib's platform seam on Windows: text through MultiByteToWideChar and
// WideCharToMultiByte (invalid input fails cleanly), plain files through
// _wfopen, compound-file streams through structured storage.
//
// Compound-file contract: the module's platform layer opens a compound file
// with StgOpenStorage and hands x_file_stream_open the IStorage*. A stream
// holds its own IStream; the storage is released by the module after the
// handle is closed.
#include <windows.h>
#include <objbase.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <new>
#include <random>
#include <string>

#include "refhost/xlib/platform.h"

namespace refhost {
namespace {

constexpr wchar_t kReplacement = 0xFFFD;
constexpr int kLongestCharacter = 4;  // bytes of one character in any code page

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
wchar_t* Wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }

// Converts a whole run with MB_ERR_INVALID_CHARS into out (room units);
// answers the units written, or 0 when the run holds an undefined sequence
// or does not fit. Code pages that take no flags convert without it.
int ConvertRun(unsigned code_page, const char* in, int n, wchar_t* out, int room) {
  const int got = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, in, n, out, room);
  if (got == 0 && GetLastError() == ERROR_INVALID_FLAGS) return MultiByteToWideChar(code_page, 0, in, n, out, room);
  return got;
}

}  // namespace

// ---- text ----

std::optional<std::string> Utf8FromUtf16(std::u16string_view text) {
  if (text.empty()) return std::string();
  if (text.size() > INT_MAX) return std::nullopt;
  const int units = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, Wide(text.data()), units, nullptr, 0,
                                       nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, Wide(text.data()), units, out.data(), size, nullptr,
                          nullptr) != size)
    return std::nullopt;
  return out;
}

std::optional<std::u16string> Utf16FromUtf8(std::string_view bytes) {
  if (bytes.empty()) return std::u16string();
  if (bytes.size() > INT_MAX) return std::nullopt;
  const int n = static_cast<int>(bytes.size());
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), n, nullptr, 0);
  if (units <= 0) return std::nullopt;
  std::u16string out(static_cast<size_t>(units), u'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), n, Wide(out.data()), units) != units)
    return std::nullopt;
  return out;
}

bool CodePageSupported(unsigned code_page) { return IsValidCodePage(code_page); }

size_t CodePageToUtf16(unsigned code_page, const char* in, size_t n, char16_t* out, size_t room) {
  if (!IsValidCodePage(code_page) || n > INT_MAX || room > INT_MAX) return 0;
  // All at once when every sequence is defined and the result fits.
  const int whole = ConvertRun(code_page, in, static_cast<int>(n), Wide(out), static_cast<int>(room));
  if (whole > 0) return static_cast<size_t>(whole);
  // Otherwise one character at a time: the shortest run of bytes that
  // converts, or U+FFFD for one byte that begins none.
  size_t units = 0;
  while (n > 0 && units < room) {
    wchar_t character[2];
    int got = 0;
    int used = 1;
    for (; used <= kLongestCharacter && static_cast<size_t>(used) <= n; ++used) {
      got = ConvertRun(code_page, in, used, character, 2);
      if (got > 0) break;
    }
    if (got <= 0) {
      character[0] = kReplacement;
      got = 1;
      used = 1;
    }
    if (units + static_cast<size_t>(got) > room) break;
    for (int i = 0; i < got; ++i) out[units++] = static_cast<char16_t>(character[i]);
    in += used;
    n -= static_cast<size_t>(used);
  }
  return units;
}

// ---- plain files ----

FILE* PlainFileOpen(const tn_char* path, bool writable, uint64_t* size) {
  if (!Utf8FromUtf16(reinterpret_cast<const char16_t*>(path))) {  // names no file
    errno = EILSEQ;
    return nullptr;
  }
  FILE* file = _wfopen(path, writable ? L"wb" : L"rb");
  if (!file) return nullptr;
  struct _stat64 info {};
  if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFDIR) != 0) {
    const int reason = (info.st_mode & _S_IFDIR) != 0 ? EISDIR : errno;
    std::fclose(file);
    errno = reason;
    return nullptr;
  }
  *size = static_cast<uint64_t>(info.st_size);
  return file;
}

int64_t PlainFileTell(FILE* file) { return _ftelli64(file); }

bool PlainFileSkip(FILE* file, uint32_t offset) { return _fseeki64(file, offset, SEEK_CUR) == 0; }

namespace {

// Sets the size of the file behind stdio (unbuffered, so the system's
// position is stdio's) to size and puts the position back.
bool SetFileSize(FILE* file, uint64_t size) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  LARGE_INTEGER here{};
  LARGE_INTEGER target{};
  target.QuadPart = static_cast<LONGLONG>(size);
  if (handle == INVALID_HANDLE_VALUE || !SetFilePointerEx(handle, LARGE_INTEGER{}, &here, FILE_CURRENT)) return false;
  const bool sized = SetFilePointerEx(handle, target, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
  const DWORD reason = GetLastError();
  SetFilePointerEx(handle, here, nullptr, FILE_BEGIN);
  SetLastError(reason);
  return sized;
}

bool DiskFull(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

}  // namespace

// The file is extended: the system allocates its clusters then, or refuses.
Reservation PlainFileReserve(FILE* file, uint64_t /*from*/, uint64_t to) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) return Reservation::kUnsupported;
  if (SetFileSize(file, to)) return Reservation::kDone;
  if (!DiskFull(GetLastError())) return Reservation::kUnsupported;
  errno = ENOSPC;
  return Reservation::kNoSpace;
}

bool PlainFileTruncate(FILE* file, uint64_t size) {
  if (SetFileSize(file, size)) return true;
  errno = DiskFull(GetLastError()) ? ENOSPC : EIO;
  return false;
}

// ---- new files put in place of old ones ----
//
// The new file is ".NAME.RANDOM.tmp" beside the target, put in place with
// MoveFileExW; a failure removes it. A process killed while writing leaves
// it (Windows has no file without a name).

struct Replacement {
  std::wstring target;
  std::wstring temporary;
};

namespace {

constexpr size_t kLongestStem = 200;  // units of the target's name in a temporary name

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY: return EINVAL;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    default: return EIO;
  }
}

// What the existing file at path is, links followed; false when path names
// nothing (or cannot be opened: error says why).
struct Existing {
  DWORD attributes = 0;
  bool disk_file = false;
  std::wstring final_path;  // the file a link at path points to
};
bool FindExisting(const std::wstring& path, Existing* existing, DWORD* error) {
  const HANDLE handle =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  existing->disk_file = GetFileType(handle) == FILE_TYPE_DISK;
  if (existing->disk_file && GetFileInformationByHandle(handle, &info)) existing->attributes = info.dwFileAttributes;
  std::wstring final_path(MAX_PATH, L'\0');
  for (int attempt = 0; existing->disk_file && attempt < 2; ++attempt) {
    const DWORD n = GetFinalPathNameByHandleW(handle, final_path.data(), static_cast<DWORD>(final_path.size()), 0);
    if (n == 0) break;
    if (n < final_path.size()) {
      final_path.resize(n);
      existing->final_path = final_path;
      break;
    }
    final_path.resize(n);
  }
  CloseHandle(handle);
  if (existing->final_path.empty()) existing->final_path = path;
  *error = 0;
  return true;
}

std::wstring TemporaryName(const std::wstring& target) {
  const size_t slash = target.find_last_of(L"\\/:");
  const std::wstring folder = slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
  std::wstring stem = slash == std::wstring::npos ? target : target.substr(slash + 1);
  if (stem.size() > kLongestStem) stem.resize(kLongestStem);
  static std::mt19937_64 random{std::random_device{}()};
  wchar_t suffix[32];
  swprintf(suffix, sizeof suffix / sizeof suffix[0], L".%012llx.tmp",
           static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFF));
  return folder + L"." + stem + suffix;
}

FILE* Stdio(HANDLE handle) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
    return nullptr;
  }
  FILE* file = _fdopen(fd, "wb");
  if (!file) {
    const int reason = errno;
    _close(fd);
    errno = reason;
  }
  return file;
}

}  // namespace

FILE* ReplacementOpen(const tn_char* path, bool /*unnamed*/, Replacement** replacement) {
  *replacement = nullptr;
  if (!Utf8FromUtf16(reinterpret_cast<const char16_t*>(path))) {  // names no file
    errno = EILSEQ;
    return nullptr;
  }
  std::unique_ptr<Replacement> made(new (std::nothrow) Replacement);
  if (!made) {
    errno = ENOMEM;
    return nullptr;
  }
  Existing existing;
  DWORD error = 0;
  const std::wstring given(path);
  const bool existed = FindExisting(given, &existing, &error);
  if (!existed && error != ERROR_FILE_NOT_FOUND) {
    errno = ErrnoOf(error);
    return nullptr;
  }
  uint64_t size = 0;
  if (existed && !existing.disk_file) return PlainFileOpen(path, true, &size);  // a device
  if (existed && (existing.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    errno = EISDIR;
    return nullptr;
  }
  made->target = existed ? existing.final_path : given;
  // An existing file must be writable itself: a read-only file is refused,
  // not replaced, and so is one that cannot be opened for writing now.
  if (existed) {
    if ((existing.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      errno = EACCES;
      return nullptr;
    }
    const HANDLE probe = CreateFileW(made->target.c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
      errno = ErrnoOf(GetLastError());
      return nullptr;
    }
    CloseHandle(probe);
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    made->temporary = TemporaryName(made->target);
    handle = CreateFileW(made->temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  if (handle == INVALID_HANDLE_VALUE) {
    if (error == ERROR_ACCESS_DENIED && existed) {
      // The folder takes no new file, the file itself is writable: written
      // in place, as a plain save writes it.
      return _wfopen(made->target.c_str(), L"wb");
    }
    errno = ErrnoOf(error);
    return nullptr;
  }
  FILE* file = Stdio(handle);
  if (!file) {
    const int reason = errno;
    DeleteFileW(made->temporary.c_str());
    errno = reason;
    return nullptr;
  }
  *replacement = made.release();
  return file;
}

bool ReplacementCommit(Replacement* replacement) {
  const std::unique_ptr<Replacement> r(replacement);
  if (MoveFileExW(r->temporary.c_str(), r->target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  const int reason = ErrnoOf(GetLastError());
  DeleteFileW(r->temporary.c_str());
  errno = reason;
  return false;
}

void ReplacementDiscard(Replacement* replacement) {
  const std::unique_ptr<Replacement> r(replacement);
  DeleteFileW(r->temporary.c_str());
}

// ---- compound-file streams ----

struct CompoundStream {
  IStream* stream;
};

CompoundStream* CompoundStreamOpen(void* storage, const tn_char* name, uint32_t mode, uint64_t* size) {
  IStream* stream = nullptr;
  if (static_cast<IStorage*>(storage)->OpenStream(name, nullptr, mode, 0, &stream) != S_OK) return nullptr;
  STATSTG info{};
  auto* handle = new (std::nothrow) CompoundStream{stream};
  if (!handle || stream->Stat(&info, STATFLAG_NONAME) != S_OK) {
    delete handle;
    stream->Release();
    return nullptr;
  }
  *size = info.cbSize.QuadPart;
  return handle;
}

size_t CompoundStreamRead(CompoundStream* stream, void* buffer, size_t n) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t moved = 0;
  while (moved < n) {  // IStream::Read takes at most a ULONG
    const size_t left = n - moved;
    const ULONG ask = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
    ULONG got = 0;
    if (FAILED(stream->stream->Read(out + moved, ask, &got)) || got == 0) break;
    moved += got;
  }
  return moved;
}

bool CompoundStreamSkip(CompoundStream* stream, uint32_t offset) {
  LARGE_INTEGER move{};
  move.QuadPart = offset;
  return stream->stream->Seek(move, STREAM_SEEK_CUR, nullptr) == S_OK;
}

void CompoundStreamClose(CompoundStream* stream) {
  stream->stream->Release();
  delete stream;
}

}  // namespace refhost
