// x_malloc / x_free and x_buf: guarded blocks that know their kind, so a
// foreign or repeated release is caught loudly.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "refhost/xlib/internal.h"

namespace {

// Every x_malloc block and every x_buf sits behind this header, so a release
// can tell a live block of its kind from a foreign or already released one.
struct alignas(16) BlockHeader {
  size_t size;
  uint32_t magic;
  uint32_t reserved;
};
static_assert(sizeof(BlockHeader) == 16);

constexpr uint32_t kMemoryMagic = 0x4D454D31;  // live x_malloc block
constexpr uint32_t kStringMagic = 0x53545231;  // live x_buf
constexpr uint32_t kFreedMagic = 0xDEADF4EE;   // released block (until reused)
constexpr size_t kFillLimit = 4096;            // new blocks up to this size are filled
constexpr unsigned char kFillByte = 0xA5;

uint32_t MagicOf(RefhostKind kind) { return kind == REFHOST_STRING ? kStringMagic : kMemoryMagic; }

BlockHeader* HeaderOf(const void* p) {
  return reinterpret_cast<BlockHeader*>(reinterpret_cast<uintptr_t>(p) - sizeof(BlockHeader));
}

// size bytes of kind, counted as one allocation; null when refused.
void* BlockAlloc(RefhostKind kind, size_t size) {
  if (!refhost_internal_allocation_allowed()) return nullptr;
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (!header) return nullptr;
  header->size = size;
  header->magic = MagicOf(kind);
  header->reserved = 0;
  void* p = header + 1;
  std::memset(p, kFillByte, size < kFillLimit ? size : kFillLimit);
  refhost_internal_account(kind, 1);
  return p;
}

void BlockFree(RefhostKind kind, void* p) {
  if (!p) return;
  BlockHeader* header = HeaderOf(p);
  if (header->magic != MagicOf(kind)) {
    refhost_internal_fatal(header->magic == kFreedMagic ? "block released twice"
                                                        : "release of a block the host did not make",
                           p);
  }
  header->magic = kFreedMagic;
  refhost_internal_account(kind, -1);
  std::free(header);
}

// The 4 host bytes of an x_buf hold its text length in bytes.
uint32_t StoredLength(const x_buf* buf) {
  uint32_t length;
  std::memcpy(&length, buf, sizeof length);
  return length;
}

void CheckString(const x_buf* buf) {
  if (HeaderOf(buf)->magic != kStringMagic) refhost_internal_fatal("not a live x_buf", buf);
}

// A string of n text bytes: length, text, then three zero bytes, so the text
// ends with a whole zero code unit even when n is odd.
x_buf* StringMake(const void* bytes, size_t n) {
  if (n > UINT32_MAX) return nullptr;
  auto* buf = static_cast<x_buf*>(BlockAlloc(REFHOST_STRING, 4 + n + 3));
  if (!buf) return nullptr;
  auto* raw = reinterpret_cast<unsigned char*>(buf);
  const auto length = static_cast<uint32_t>(n);
  std::memcpy(raw, &length, sizeof length);
  if (n) std::memcpy(raw + 4, bytes, n);
  std::memset(raw + 4 + n, 0, 3);
  return buf;
}

}  // namespace

extern "C" {

void refhost_internal_free_string(x_buf* buf) { BlockFree(REFHOST_STRING, buf); }

// ---- memory ----

void* x_malloc(size_t n) { return BlockAlloc(REFHOST_MEMORY, n); }

void x_free(void* p) { BlockFree(REFHOST_MEMORY, p); }

// ---- strings ----

x_buf* x_buf_str(const tn_char* text) {
  if (!text) return nullptr;
  size_t units = 0;
  while (text[units] != 0) ++units;
  return StringMake(text, units * sizeof(tn_char));
}

x_buf* x_buf_str_len(const void* bytes, size_t n) {
  if (!bytes && n != 0) return nullptr;
  return StringMake(bytes, n);
}

x_buf* x_buf_copy(const x_buf* buf) {
  if (!buf) return nullptr;
  CheckString(buf);
  return StringMake(XBufText(buf), StoredLength(buf));
}

size_t x_buf_get_len(const x_buf* buf) {
  if (!buf) return 0;
  CheckString(buf);
  return StoredLength(buf);
}

}  // extern "C"
