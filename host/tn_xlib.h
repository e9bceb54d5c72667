// tn_xlib: the host's files, memory, strings, trace and text conversion, as
// the module uses them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/tn_char.h"

struct x_file;  // a buffered file handle of the host
struct x_buf;   // a counted string: 4 bytes of the host's, then UTF-16 text and a zero unit

extern "C" {
// Opens path with mode "rb" or "wb"; null if it cannot be opened or path is null.
x_file* x_file_open(const tn_char* path, const tn_char* mode, int reserved);
// A handle on the stream name of an open compound-file storage, or null. The
// storage must outlive the handle.
x_file* x_file_stream_open(void* storage, const tn_char* name, uint32_t mode, int reserved);
// Each answers the number of bytes moved; anything but n is a failure.
size_t x_file_read(x_file* file, void* buffer, size_t n);
size_t x_file_write(x_file* file, const void* buffer, size_t n);
// Moves offset bytes forward from the current position (origin 1); 0 is success.
int x_file_seek(x_file* file, uint32_t offset, int origin);
// Closes the handle, which is not used again.
int x_file_close(x_file* file);

// n bytes, or null. x_free releases memory from x_malloc, x_utf8_from_locale,
// x_utf8_to_utf16 and _x_A2W_helper's buffer; null does nothing.
void* x_malloc(size_t n);
void x_free(void* p);

// New strings, or null: from zero-terminated text; from n bytes of UTF-16LE
// text; an independent duplicate.
x_buf* x_buf_str(const tn_char* text);
x_buf* x_buf_str_len(const void* bytes, size_t n);
x_buf* x_buf_copy(const x_buf* buf);
// The text's length in bytes.
size_t x_buf_get_len(const x_buf* buf);

// printf-style trace with a UTF-16 format; "%s" takes a UTF-16 string.
void x_debug_trace(const tn_char* format, ...);

// Zero-terminated UTF-16 to new zero-terminated UTF-8, and back; released
// with x_free. Null on failure.
char* x_utf8_from_locale(const tn_char* text);
tn_char* x_utf8_to_utf16(const char* bytes);

// Converts n bytes of code-page text (its zero byte included) into out, which
// holds 2 * n bytes, and answers out.
tn_char* _x_A2W_helper(tn_char* out, const char* in, int n, unsigned code_page);

// Called before each code-page conversion; nothing is expected of it.
void x_check_stack(void);
}

// The text of a string element: it begins at byte 4 of the buffer.
inline const tn_char* XBufText(const x_buf* buf) {
  return reinterpret_cast<const tn_char*>(reinterpret_cast<const unsigned char*>(buf) + 4);
}
