// tn_xlib's platform seam: text conversion and file access, one
// implementation per platform (platform_posix.cpp: iconv, stdio and libgsf;
// platform_windows.cpp: the Win32 conversion calls, _wfopen and structured
// storage). Everything above it is shared. Internal to tn_xlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "module/host/tn_char.h"

namespace refhost {

// ---- text, in ordinary C++ memory (neither accounted nor fault-injected) ----

// Nullopt when text is not well-formed UTF-16 (an unpaired surrogate).
std::optional<std::string> Utf8FromUtf16(std::u16string_view text);
// Nullopt when bytes are not well-formed UTF-8.
std::optional<std::u16string> Utf16FromUtf8(std::string_view bytes);

// True when the host can convert text of code_page.
bool CodePageSupported(unsigned code_page);

// Converts the n bytes of in from code_page into out, at most room units,
// and answers the number of units written. A byte sequence the code page does
// not define becomes U+FFFD (one per byte skipped) and conversion goes on; a
// code page the host cannot convert gives 0 units.
size_t CodePageToUtf16(unsigned code_page, const char* in, size_t n, char16_t* out, size_t room);

// ---- plain files, through stdio ----

// Opens path (zero-terminated UTF-16) for reading or writing ("rb" / "wb").
// Null when path is not well-formed, cannot be opened or names a folder;
// otherwise *size is the file's size at open. The caller fcloses it.
FILE* PlainFileOpen(const tn_char* path, bool writable, uint64_t* size);
// The current position, or -1.
int64_t PlainFileTell(FILE* file);
// Moves offset bytes forward from the current position; true on success.
bool PlainFileSkip(FILE* file, uint32_t offset);
// Advice before a large write: reserves n bytes of space from the current
// position (the file's size is unchanged), where the platform can.
void PlainFileReserve(FILE* file, uint64_t n);

// ---- streams of a compound file (read only) ----

struct CompoundStream;  // the platform's handle on one stream

// Opens the stream name (zero-terminated UTF-16) of storage, which is what
// the module's platform layer gives (a GsfInfile* or an IStorage*), with the
// structured-storage access mode. Null when there is no such stream;
// otherwise *size is its size. The caller closes it with CompoundStreamClose.
CompoundStream* CompoundStreamOpen(void* storage, const tn_char* name, uint32_t mode, uint64_t* size);
// Reads n bytes, which the caller knows the stream still holds; answers the
// number read.
size_t CompoundStreamRead(CompoundStream* stream, void* buffer, size_t n);
// Moves offset bytes forward, which the caller knows the stream still holds;
// true on success.
bool CompoundStreamSkip(CompoundStream* stream, uint32_t offset);
void CompoundStreamClose(CompoundStream* stream);

}  // namespace refhost
