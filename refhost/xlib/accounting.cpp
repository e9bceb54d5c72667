// Accounting and fault injection for every kind of host allocation, and the
// counters of file calls. All state is plain globals: the host is used from
// one thread.
#include <cstdio>
#include <cstdlib>

#include "refhost/xlib/internal.h"

namespace {

int64_t g_live[REFHOST_KIND_COUNT];

// Calls since the last reset, and the call number that is to fail (0: none).
int64_t g_allocations;
int64_t g_reads;
int64_t g_writes;
int64_t g_fail_allocation_at;
int64_t g_fail_read_at;
int64_t g_fail_write_at;

int64_t g_files_opened;
int64_t g_files_closed;
int64_t g_bad_closes;
int64_t g_failed_closes;
size_t g_allocation_ceiling;  // 0: none
size_t g_largest_allocation;
int64_t g_string_elements_walked;  // since the last reset, like the call counters

// Counts one call; answers false when it is the one to fail, and then
// switches that fault off.
bool CountCall(int64_t& calls, int64_t& fail_at) {
  ++calls;
  if (fail_at != 0 && calls == fail_at) {
    fail_at = 0;
    return false;
  }
  return true;
}

int64_t FailAt(int64_t calls, int64_t n) { return n > 0 ? calls + n : 0; }

}  // namespace

extern "C" {

int refhost_internal_allocation_allowed(void) { return CountCall(g_allocations, g_fail_allocation_at); }
int refhost_internal_read_allowed(void) { return CountCall(g_reads, g_fail_read_at); }
int refhost_internal_write_allowed(void) { return CountCall(g_writes, g_fail_write_at); }

int refhost_internal_size_allowed(size_t bytes) {
  if (bytes > g_largest_allocation) g_largest_allocation = bytes;
  return g_allocation_ceiling == 0 || bytes <= g_allocation_ceiling;
}
void refhost_internal_count_walked(int64_t elements) { g_string_elements_walked += elements; }

void refhost_internal_account(RefhostKind kind, int delta) { g_live[kind] += delta; }

void refhost_internal_file_opened(void) {
  ++g_files_opened;
  g_live[REFHOST_FILE] += 1;
}

void refhost_internal_file_closed(void) {
  ++g_files_closed;
  g_live[REFHOST_FILE] -= 1;
}

void refhost_internal_bad_close(void) { ++g_bad_closes; }
void refhost_internal_failed_close(void) { ++g_failed_closes; }

void refhost_internal_fatal(const char* what, const void* address) {
  std::fprintf(stderr, "refhost: %s (%p)\n", what, address);
  std::fflush(stderr);
  std::abort();
}

int64_t refhost_live(RefhostKind kind) {
  return kind >= 0 && kind < REFHOST_KIND_COUNT ? g_live[kind] : 0;
}

int64_t refhost_live_total(void) {
  int64_t total = 0;
  for (int64_t live : g_live) total += live;
  return total;
}

void refhost_fail_allocation(int64_t n) { g_fail_allocation_at = FailAt(g_allocations, n); }
void refhost_fail_read(int64_t n) { g_fail_read_at = FailAt(g_reads, n); }
void refhost_fail_write(int64_t n) { g_fail_write_at = FailAt(g_writes, n); }

int64_t refhost_allocation_count(void) { return g_allocations; }
int64_t refhost_read_count(void) { return g_reads; }
int64_t refhost_write_count(void) { return g_writes; }

void refhost_reset_counters(void) {
  g_allocations = g_reads = g_writes = 0;
  g_fail_allocation_at = g_fail_read_at = g_fail_write_at = 0;
  g_files_opened = g_files_closed = 0;
  g_string_elements_walked = 0;
  g_largest_allocation = 0;
}

void refhost_allocation_ceiling(size_t bytes) { g_allocation_ceiling = bytes; }
size_t refhost_largest_allocation(void) { return g_largest_allocation; }
int64_t refhost_string_elements_walked(void) { return g_string_elements_walked; }

int64_t refhost_files_opened(void) { return g_files_opened; }
int64_t refhost_files_closed(void) { return g_files_closed; }
int64_t refhost_bad_closes(void) { return g_bad_closes; }
int64_t refhost_failed_closes(void) { return g_failed_closes; }

}  // extern "C"
