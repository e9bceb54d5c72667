// Test controls of the reference host: allocation accounting, fault injection,
// trace capture and registry inspection. Tests, tools and benchmarks use this;
// the module never includes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/tn_obj.h"
#include "host/tn_xlib.h"

enum RefhostKind {
  REFHOST_MEMORY = 0,   // x_malloc blocks, conversion results and _x_A2W_helper buffers
  REFHOST_MATRIX,       // element storage from ek_alloc_*matrix
  REFHOST_STRING,       // x_buf strings
  REFHOST_FILE,         // open file and stream handles
  REFHOST_KIND_COUNT
};

extern "C" {

// ---- accounting (tn_xlib) ----
// Blocks of kind that are live now.
int64_t refhost_live(RefhostKind kind);
// Live blocks of every kind together.
int64_t refhost_live_total(void);
// x_malloc blocks and x_buf strings made from now on are guarded by the set
// of live blocks (on, the default: every bad release is found before memory
// is read) or by the magic word in their header alone (off: no set to keep,
// as fast as malloc; a bad release is still found, by reading the header).
void refhost_guard_blocks(int on);

// ---- fault injection (tn_xlib) ----
// Counting starts at the call: the n-th allocation (x_malloc, matrix storage,
// x_buf, result values, conversions, file handles) from now fails, once.
// 0 switches it off.
void refhost_fail_allocation(int64_t n);
// The n-th x_file_read / x_file_write from now moves fewer bytes than asked
// (none), once. 0 switches it off.
void refhost_fail_read(int64_t n);
void refhost_fail_write(int64_t n);
// Calls counted since the last refhost_reset_counters.
int64_t refhost_allocation_count(void);
int64_t refhost_read_count(void);
int64_t refhost_write_count(void);
// Zeroes the three call counters and switches every injected fault off.
void refhost_reset_counters(void);

// Any single allocation larger than bytes (x_malloc block, x_buf, matrix
// storage) is refused, as every real host refuses some; 0, the default, sets
// no ceiling. Kept until changed: refhost_reset_counters leaves it.
void refhost_allocation_ceiling(size_t bytes);

// The largest single allocation asked for (x_malloc block, x_buf, matrix
// storage; given or refused) since the last refhost_reset_counters, in bytes.
size_t refhost_largest_allocation(void);

// ---- element walks (tn_sl) ----
// String-matrix elements that ek_free_string_matrix visited since the last
// refhost_reset_counters.
int64_t refhost_string_elements_walked(void);

// ---- files (tn_xlib) ----
// Handles opened and closed since the last refhost_reset_counters, and
// x_file_close calls on a handle that was not open (must stay 0).
int64_t refhost_files_opened(void);
int64_t refhost_files_closed(void);
int64_t refhost_bad_closes(void);
// The size of an open read handle: a plain file's at open, a stream's as its
// directory entry states it. 0 for null.
uint64_t refhost_file_size(const x_file* file);
// Moves a plain file's read handle back to the file's first byte, for a tool
// that reads one file more than once through one handle: 1 when done, 0 for
// another handle (a stream's, a write handle) or a failed seek.
int refhost_file_rewind(x_file* file);
// x_file_close calls that failed to write what was gathered, to give back
// reserved space or to close (they answered non-zero), over the process.
int64_t refhost_failed_closes(void);
// The system's reason for the last failed open, write or close of a plain
// file ("No space left on device"), or "" when none failed since the last
// refhost_clear_file_error. Valid until the next file call.
const char* refhost_last_file_error(void);
void refhost_clear_file_error(void);

// ---- saves committed whole (tn_xlib) ----
// While on (off by default: a file opened for writing is the file itself,
// and a save that fails part-way leaves it partly written), x_file_open for
// writing a regular file, or a name not taken yet, writes a new file in the
// target's folder, and x_file_close puts it in place of the target (a rename
// over it) only when every write, the final flush and the close succeeded;
// otherwise it removes the new file, answers non-zero and counts the close in
// refhost_failed_closes, and the old file stays as it was. A symbolic link
// stays and what it points to is replaced; the new file takes the old one's
// mode, and its owner and group where the process may set them. A read-only
// file is refused at the open, before any new file exists. A device is
// written itself, and so is a file whose folder takes no new file while the
// file itself is writable.
void refhost_commit_saves(int on);
// Off Windows, a committed save's new file has no name until it is put in
// place where the file system allows that (on, the default), so a process
// killed part-way leaves nothing behind; off, it has a temporary name beside
// the target from the start (".NAME.RANDOM.tmp", as where the file system
// refuses unnamed files and on Windows), which a killed process leaves.
void refhost_unnamed_files(int on);
// From this call, the closes of committed saves that succeed keep their new
// files aside instead of putting them in place, until refhost_settle_saves:
// for a caller that learns only after the close whether what was written is
// complete (the module answers a save after closing its file).
void refhost_hold_saves(void);
// Ends the holding: puts every new file kept aside in place (commit non-zero)
// or removes them all (0). Answers how many could not be put in place; each
// is also counted in refhost_failed_closes, with its reason in
// refhost_last_file_error.
int64_t refhost_settle_saves(int commit);

// ---- trace (tn_xlib) ----
// While capturing, traces are kept (UTF-8) instead of going to standard error.
void refhost_trace_capture(int on);
size_t refhost_trace_count(void);
const char* refhost_trace_at(size_t i);  // valid until the next clear
void refhost_trace_clear(void);

// ---- code page (tn_xlib) ----
// The code page _x_A2W_helper converts from is the one it is given; this
// names the charset of a code page number (iconv's name, e.g. 1252 -> "CP1252").
// Answers null for a code page the host cannot convert.
const char* refhost_charset_for_code_page(unsigned code_page);

// ---- results (tn_sl) ----
// Releases a value handed to the host through a result pointer (from a
// callback, ek_number or ek_string_empty): its storage by type, then its
// record. Null does nothing.
void refhost_release_result(void* result);

// ---- registry (tn_obj) ----
size_t refhost_registered_count(void);
int refhost_registered_type_id(size_t i);
const tn_char* refhost_registered_name(size_t i);
ObjectCallback refhost_registered_callback(size_t i);
// The callback most recently registered for type_id, or null.
ObjectCallback refhost_callback_for(int type_id);
// The instance registered under handle, or null once it is freed.
void* refhost_instance_for(int handle);
// The display name given with handle.
const tn_char* refhost_display_name_for(int handle);
// The next obj_new_handle answers value (0, -5, ...) instead of a new handle,
// once, registering nothing.
void refhost_next_handle_answer(int value);
// The instance given to the latest obj_new_handle call, whatever it answered
// (so a test can still destroy an object whose handle it was refused).
void* refhost_last_new_handle_instance(void);
// Handles given to obj_free_handle, in order, and handles still live.
size_t refhost_freed_count(void);
int refhost_freed_handle(size_t i);
size_t refhost_live_handles(void);
// Forgets registrations, handles and freed handles.
void refhost_registry_reset(void);

}  // extern "C"
