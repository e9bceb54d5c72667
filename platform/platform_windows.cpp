// The platform seam on Windows: the system's ANSI code page, and compound
// files through OLE structured storage. A storage is an IStorage*, which the
// host's x_file_stream_open takes.
#include <windows.h>
#include <objbase.h>

#include "platform/platform.h"

#include <cstring>
#include <new>

namespace {

// StgOpenStorage's access mode: STGM_READ | STGM_SHARE_DENY_WRITE.
constexpr DWORD kStorageReadDenyWrite = 0x20;
// OpenStream's: STGM_READ | STGM_SHARE_EXCLUSIVE, the only mode a stream of
// a storage opened directly takes.
constexpr DWORD kStreamReadExclusive = 0x10;

}  // namespace

unsigned AnsiCodePage() { return GetACP(); }

size_t AnsiTextLength(const char* text) { return text ? static_cast<size_t>(lstrlenA(text)) : 0; }

bool AnsiRoundTrips(const char* bytes, const tn_char* text, unsigned code_page) {
  if (!bytes || !text) return false;
  const int expected = lstrlenA(bytes);
  // The code page's own bytes for text, with no best fit: a character the
  // code page lacks is the default character, which is then reported.
  const DWORD flags = code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL used_default = FALSE;
  BOOL* defaulted = code_page == CP_UTF8 ? nullptr : &used_default;
  const int needed = WideCharToMultiByte(code_page, flags, text, -1, nullptr, 0, nullptr, defaulted);
  if (needed <= 0 || used_default || needed - 1 != expected) return false;
  char* out = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(needed)));
  if (!out) return false;
  const bool same = WideCharToMultiByte(code_page, flags, text, -1, out, needed, nullptr, defaulted) == needed &&
                    !used_default && std::memcmp(out, bytes, static_cast<size_t>(expected)) == 0;
  HeapFree(GetProcessHeap(), 0, out);
  return same;
}

bool IsCompoundFile(const tn_char* path) { return path && StgIsStorageFile(path) == S_OK; }

// The system's reader decides which damaged files it reads (docs/format.md).
void* CompoundStorageOpen(const tn_char* path, const tn_char* /*stream_name*/) {
  if (!path) return nullptr;
  IStorage* storage = nullptr;
  if (StgOpenStorage(path, nullptr, kStorageReadDenyWrite, nullptr, 0, &storage) != S_OK) return nullptr;
  return storage;
}

void CompoundStorageRelease(void* storage) {
  if (storage) static_cast<IStorage*>(storage)->Release();
}

bool FileSizeOf(const tn_char* path, uint64_t* size) {
  if (!path) return false;
  // No access asked, only the size: every sharing mode is left to others.
  HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER bytes{};
  const bool known = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &bytes) && bytes.QuadPart >= 0;
  CloseHandle(file);
  if (known) *size = static_cast<uint64_t>(bytes.QuadPart);
  return known;
}

bool CompoundStreamSize(void* storage, const tn_char* name, uint64_t* size) {
  if (!storage || !name) return false;
  // Opened and released again before the host opens it: a stream of a
  // storage opened directly is open once at a time.
  IStream* stream = nullptr;
  if (static_cast<IStorage*>(storage)->OpenStream(name, nullptr, kStreamReadExclusive, 0, &stream) != S_OK) return false;
  STATSTG status{};
  const bool known = stream->Stat(&status, STATFLAG_NONAME) == S_OK;
  stream->Release();
  if (known) *size = status.cbSize.QuadPart;
  return known;
}

void* TableAlloc(size_t n) { return ::operator new(n); }

void TableFree(void* p, size_t /*n*/) noexcept { ::operator delete(p); }

void* ZeroPagesAlloc(size_t n) noexcept {
  // Reserved and committed in one call: a commit beyond the system's limit
  // is refused here, never later on a touch.
  return VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void ZeroPagesFree(void* p, size_t /*n*/) noexcept {
  if (p) VirtualFree(p, 0, MEM_RELEASE);
}

// The pages past keep are decommitted (their commit charge given back); the
// reservation stays whole until ZeroPagesFree releases it.
size_t ZeroPagesTrim(void* p, size_t n, size_t keep) noexcept {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const size_t page = system.dwPageSize;
  const size_t kept = (keep + page - 1) / page * page;
  if (kept >= n || !VirtualFree(static_cast<char*>(p) + kept, n - kept, MEM_DECOMMIT)) return n;
  return kept;
}
