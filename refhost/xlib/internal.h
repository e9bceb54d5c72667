// Reference host internals shared by tn_xlib's files and tn_sl: accounting,
// fault injection and the release of a single string. Not part of the host's
// interface; the module never sees these.
#pragma once

#include <cstddef>

#include "host/tn_xlib.h"
#include "refhost/refhost_control.h"

extern "C" {
// Counts one allocation; answers 0 when this one is the injected failure, in
// which case the caller allocates nothing and reports failure.
int refhost_internal_allocation_allowed(void);
// The same for one x_file_read / x_file_write call: 0 means it moves nothing.
int refhost_internal_read_allowed(void);
int refhost_internal_write_allowed(void);
// 0 when an allocation of bytes lies above the ceiling (refhost_allocation_ceiling);
// every size asked for passes here, so it also keeps the largest.
int refhost_internal_size_allowed(size_t bytes);
// Counts string-matrix elements visited by a release.
void refhost_internal_count_walked(int64_t elements);
// Adds delta to the live count of kind.
void refhost_internal_account(RefhostKind kind, int delta);
// A file or stream handle opened / closed (accounted as REFHOST_FILE), a
// close of a handle that was not open, and a close that failed.
void refhost_internal_file_opened(void);
void refhost_internal_file_closed(void);
void refhost_internal_bad_close(void);
void refhost_internal_failed_close(void);
// Releases one x_buf made by x_buf_str, x_buf_str_len or x_buf_copy; null does
// nothing. Anything else is reported and aborts.
void refhost_internal_free_string(x_buf* buf);
// Matrix storage of n bytes from the pools, or null when the pools are not in
// use (the block set is on) or n is beyond them: the caller then mallocs.
// Released with refhost_internal_storage_free and the same n.
void* refhost_internal_storage_alloc(size_t n);
void refhost_internal_storage_free(void* p, size_t n);
// Reports a misuse of the host's interface on standard error and aborts.
[[noreturn]] void refhost_internal_fatal(const char* what, const void* address);
}
