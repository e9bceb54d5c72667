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

#include "host/tn_char.h"

namespace refhost {

// ---- text, in ordinary C++ memory (neither accounted nor fault-injected) ----

// Nullopt when text is not well-formed UTF-16 (an unpaired surrogate).
std::optional<std::string> Utf8FromUtf16(std::u16string_view text);
// Nullopt when bytes are not well-formed UTF-8.
std::optional<std::u16string> Utf16FromUtf8(std::string_view bytes);

// True when the host can convert text of code_page.
bool CodePageSupported(unsigned code_page);

// Converts the n bytes of in from code_page into out, at most room units,
// and answers the number of units written, as Windows reads them
// (host/code_pages.h). A byte sequence the code page does not define becomes
// U+FFFD (one per byte skipped) and conversion goes on; a
// code page the host cannot convert gives 0 units.
size_t CodePageToUtf16(unsigned code_page, const char* in, size_t n, char16_t* out, size_t room);

// ---- plain files, through stdio ----

// Opens path (zero-terminated UTF-16) for reading or writing ("rb" / "wb").
// Off Windows a lone surrogate U+DC80 to U+DCFF stands for the byte 80 to FF
// of a name that is not UTF-8 (as Python's os.fsdecode reads one).
// Null with errno set when path is not well-formed (EILSEQ), cannot be opened
// or names a folder (EISDIR); otherwise *size is the file's size at open. The
// caller fcloses it.
FILE* PlainFileOpen(const tn_char* path, bool writable, uint64_t* size);
// The current position, or -1.
int64_t PlainFileTell(FILE* file);
// Moves offset bytes forward from the current position; true on success.
bool PlainFileSkip(FILE* file, uint32_t offset);

enum class Reservation {
  kDone,         // the space is the file's
  kNoSpace,      // the disk, a quota or a size limit refuses it (errno says which)
  kUnsupported,  // this file cannot reserve (a device, a pipe, a file system without it)
};
// Reserves the space of the file's bytes [from, to), from being the end of
// what is reserved so far, by extending the file to to; the position stays.
// The caller gives back what it did not write with PlainFileTruncate.
Reservation PlainFileReserve(FILE* file, uint64_t from, uint64_t to);
// Sets the file's size to size, giving back any space reserved past it;
// false with errno set.
bool PlainFileTruncate(FILE* file, uint64_t size);

// ---- new files put in place of old ones (refhost_commit_saves) ----

struct Replacement;  // a new file written to take the place of another

// Opens a file to write in place of path (zero-terminated UTF-16). A symbolic
// link at path stays: what it points to is replaced. Usually that is a new
// file in the target's folder (*replacement set), with the old file's mode,
// and its owner and group where the process may set them; after the stdio
// file is closed, ReplacementCommit puts it in place or ReplacementDiscard
// removes it. Off Windows, when unnamed, the new file has no name until it is
// put in place (where the file system allows it), so a process killed before
// that leaves nothing. *replacement null: the file itself is written, as
// PlainFileOpen writes it, because it is not a regular file (a device) or its
// folder takes no new file while the file is writable. Null with errno set,
// before any new file exists, when path cannot be written: a read-only file,
// a folder, and whatever PlainFileOpen refuses.
FILE* ReplacementOpen(const tn_char* path, bool unnamed, Replacement** replacement);
// Puts the new file in place of the old; false with errno set, the new file
// removed and the old one as it was. Releases replacement.
bool ReplacementCommit(Replacement* replacement);
// Removes the new file; releases replacement.
void ReplacementDiscard(Replacement* replacement);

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
