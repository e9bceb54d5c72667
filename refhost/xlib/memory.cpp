// x_malloc / x_free and x_buf: guarded blocks that know their kind, so a
// foreign, repeated or mismatched release is caught loudly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "refhost/xlib/internal.h"

namespace {

// Every x_malloc block and every x_buf sits behind this header: its size and
// a magic naming its kind.
struct alignas(16) BlockHeader {
  size_t size;
  uint32_t magic;
  uint32_t unused;
};
static_assert(sizeof(BlockHeader) == 16);

constexpr uint32_t kMemoryMagic = 0x4D454D31;  // x_malloc block
constexpr uint32_t kStringMagic = 0x53545231;  // x_buf
constexpr size_t kFillLimit = 4096;            // new blocks up to this size are filled
constexpr unsigned char kFillByte = 0xA5;

// The blocks live now. A release looks here before it reads a header, so a
// foreign or already released pointer is reported without touching it.
std::unordered_set<const void*> g_live_blocks;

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
  void* p = header + 1;
  try {
    g_live_blocks.insert(p);
  } catch (...) {
    std::free(header);
    return nullptr;
  }
  *header = BlockHeader{size, MagicOf(kind), 0};
  std::memset(p, kFillByte, size < kFillLimit ? size : kFillLimit);
  refhost_internal_account(kind, 1);
  return p;
}

// A live block of kind, or fatal.
void CheckBlock(RefhostKind kind, const void* p) {
  if (g_live_blocks.count(p) == 0)
    refhost_internal_fatal("not a live block of the host's (released twice, or never the host's)", p);
  if (HeaderOf(p)->magic != MagicOf(kind))
    refhost_internal_fatal(kind == REFHOST_STRING ? "not an x_buf" : "an x_buf given to x_free", p);
}

void BlockFree(RefhostKind kind, void* p) {
  if (!p) return;
  CheckBlock(kind, p);
  g_live_blocks.erase(p);
  refhost_internal_account(kind, -1);
  std::free(HeaderOf(p));
}

// The 4 host bytes of an x_buf hold its text length in bytes.
uint32_t StoredLength(const x_buf* buf) {
  uint32_t length;
  std::memcpy(&length, buf, sizeof length);
  return length;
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
  CheckBlock(REFHOST_STRING, buf);
  return StringMake(XBufText(buf), StoredLength(buf));
}

size_t x_buf_get_len(const x_buf* buf) {
  if (!buf) return 0;
  CheckBlock(REFHOST_STRING, buf);
  return StoredLength(buf);
}

}  // extern "C"
