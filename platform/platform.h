// The platform seam: what the module needs of the operating system besides
// the host's libraries. One implementation per platform (platform_posix.cpp,
// platform_windows.cpp); nothing here names a platform type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/tn_char.h"

// The ANSI code page that texts of versions 1 and 2 of the value file format
// are in. On Windows the system's (GetACP); elsewhere fixed at 1252
// (Windows-1252, Western European).
unsigned AnsiCodePage();

// The number of bytes before the first zero byte of text (lstrlenA); 0 for
// null.
size_t AnsiTextLength(const char* text);

// True when text, what the zero-terminated code-page bytes were converted to
// (AnsiToUtf16), converts back to code_page as exactly those bytes: false
// where the code page leaves a byte undefined (but for those of
// host/code_pages.h, which come back), or takes two byte sequences to one
// text. Only readers that report what a read changes ask it.
bool AnsiRoundTrips(const char* bytes, const tn_char* text, unsigned code_page);

// True when path names a compound (structured-storage) file; false when it is
// another file, cannot be read, or path is null.
bool IsCompoundFile(const tn_char* path);

// Opens the compound file at path for reading (others may read, not write)
// the stream stream_name of its root. Answers the storage, for
// x_file_stream_open, or null (path null, no such file, not a compound file,
// or, off Windows, one that the rules of docs/format.md do not read: among
// them a root holding stream_name twice). The caller releases it with
// CompoundStorageRelease, after closing every handle on its streams.
void* CompoundStorageOpen(const tn_char* path, const tn_char* stream_name);

// Releases a storage from CompoundStorageOpen; null does nothing.
void CompoundStorageRelease(void* storage);

// The size in bytes of the plain file at path, which a load has just opened;
// false when it cannot be had (path null, not a regular file, the system
// refuses). A load bounds what the file may claim by it.
bool FileSizeOf(const tn_char* path, uint64_t* size);

// The size in bytes of the stream name in a storage from CompoundStorageOpen,
// asked before the stream itself is opened; false when it cannot be had.
bool CompoundStreamSize(void* storage, const tn_char* name, uint64_t* size);

// Memory for the Map's own arrays (entries, index): n bytes as
// operator new gives them, except that large arrays lie on huge pages where
// the system has them, so random access misses the TLB far less. Throws
// std::bad_alloc when refused. Released with TableFree and the same n.
void* TableAlloc(size_t n);
void TableFree(void* p, size_t n) noexcept;

// The allocator of those arrays, for std::vector.
template <typename T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <typename U>
  TableAllocator(const TableAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(TableAlloc(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { TableFree(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const TableAllocator<U>&) const noexcept { return true; }
};

// n bytes of zero pages that the system maps on first touch (an anonymous
// mapping; on Windows reserved and committed at once, a refused commit
// answering null), so the parts never written cost no memory; for the
// Container's large slot tables. Null when refused; never throws. Released
// with ZeroPagesFree and the same n; null does nothing.
void* ZeroPagesAlloc(size_t n) noexcept;
void ZeroPagesFree(void* p, size_t n) noexcept;
// Gives back the pages of such a block of n bytes that lie wholly past its
// first keep bytes (keep < n); answers the bytes the block has from then on
// (keep rounded up to whole pages, or n when nothing was given back), the n
// that ZeroPagesFree and ZeroPagesTrim are given after it.
size_t ZeroPagesTrim(void* p, size_t n, size_t keep) noexcept;
