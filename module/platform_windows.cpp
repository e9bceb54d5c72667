// The platform seam on Windows: the system's ANSI code page, and compound
// files through OLE structured storage. A storage is an IStorage*, which the
// host's x_file_stream_open takes.
#include <windows.h>
#include <objbase.h>

#include "module/platform.h"

#include <new>

namespace {

// StgOpenStorage's access mode: STGM_READ | STGM_SHARE_DENY_WRITE.
constexpr DWORD kStorageReadDenyWrite = 0x20;

}  // namespace

unsigned AnsiCodePage() { return GetACP(); }

size_t AnsiTextLength(const char* text) { return text ? static_cast<size_t>(lstrlenA(text)) : 0; }

bool IsCompoundFile(const tn_char* path) { return path && StgIsStorageFile(path) == S_OK; }

void* CompoundStorageOpen(const tn_char* path) {
  if (!path) return nullptr;
  IStorage* storage = nullptr;
  if (StgOpenStorage(path, nullptr, kStorageReadDenyWrite, nullptr, 0, &storage) != S_OK) return nullptr;
  return storage;
}

void CompoundStorageRelease(void* storage) {
  if (storage) static_cast<IStorage*>(storage)->Release();
}

void* TableAlloc(size_t n) { return ::operator new(n); }

void TableFree(void* p, size_t /*n*/) noexcept { ::operator delete(p); }
