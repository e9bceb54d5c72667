// x_malloc / x_free and x_buf: guarded blocks that know their kind, so a
// foreign, repeated or mismatched release is caught loudly.
//
// Two guards. Always: a magic word in each block's header, checked before a
// release and poisoned by it. By default also the exact one: the set of live
// blocks, looked up before any header is read, so even a foreign or released
// pointer is reported without touching its memory (and sanitizers see no read
// of freed memory). refhost_guard_blocks(0) leaves the set out for blocks made
// from then on, and takes small blocks from pools (below), as a real host's
// allocator would.
//
// Pools (POSIX): blocks of up to 256 bytes in size classes 8 bytes apart,
// carved in turn from 2 MiB slabs on huge pages and never handed back, so a
// release is a push on its class's free list and a released block's header
// stays readable. A pooled block is aligned to 8 bytes, which every value the
// module keeps in host memory needs at most; the 56-byte record with its
// header takes 72. Elsewhere every block comes from malloc.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#define REFHOST_POOLS 1
#endif

#include "refhost/xlib/internal.h"

namespace {

// Every x_malloc block and every x_buf sits behind this header: its size and
// a magic naming its kind.
struct BlockHeader {
  size_t size;
  uint32_t magic;
  uint32_t origin;  // one of the Origin values
};
enum Origin : uint32_t { kMallocOutsideSet = 0, kMallocInSet = 1, kPool = 2 };
static_assert(sizeof(BlockHeader) == 16);

constexpr uint32_t kMemoryMagic = 0x4D454D31;  // x_malloc block
constexpr uint32_t kStringMagic = 0x53545231;  // x_buf
constexpr uint32_t kFreedMagic = 0x46524545;   // released
constexpr size_t kFillLimit = 4096;            // new blocks up to this size are filled
constexpr unsigned char kFillByte = 0xA5;

// The blocks live now that were made while the set was on. A release looks
// here before it reads a header.
std::unordered_set<const void*> g_live_blocks;
bool g_set_on = true;
// Live blocks made while the set was off: only their magic guards them.
int64_t g_blocks_outside_set = 0;

// ---- pools ----

constexpr size_t kPoolGrain = 8;
constexpr size_t kPoolLargest = 256;
constexpr size_t kSlabBytes = size_t{2} << 20;

struct FreeBlock {
  FreeBlock* next;
};
// Released blocks of each class, and the rest of the current slab, which new
// blocks of every class share: blocks made one after the other lie side by
// side (a value's record and its storage), as from a general allocator.
FreeBlock* g_free_blocks[kPoolLargest / kPoolGrain + 1];
#ifdef REFHOST_POOLS
unsigned char* g_slab_next = nullptr;
unsigned char* g_slab_end = nullptr;
constexpr bool kHavePools = true;
#else
constexpr bool kHavePools = false;  // every block from malloc
#endif

size_t PoolClass(size_t n) { return (n + kPoolGrain - 1) / kPoolGrain; }

// n bytes (1 to kPoolLargest): a released block of their class, or the next
// bytes of the slab; null when no slab can be had.
void* PoolAlloc(size_t n) {
#ifdef REFHOST_POOLS
  FreeBlock*& free = g_free_blocks[PoolClass(n)];
  if (FreeBlock* block = free) {
    free = block->next;
    return block;
  }
  const size_t size = PoolClass(n) * kPoolGrain;
  if (static_cast<size_t>(g_slab_end - g_slab_next) < size) {
    auto* slab = static_cast<unsigned char*>(std::aligned_alloc(kSlabBytes, kSlabBytes));
    if (!slab) return nullptr;
    madvise(slab, kSlabBytes, MADV_HUGEPAGE);
    g_slab_next = slab;  // the old slab's last bytes, under one block, stay unused
    g_slab_end = slab + kSlabBytes;
  }
  void* block = g_slab_next;
  g_slab_next += size;
  return block;
#else
  (void)n;
  return nullptr;
#endif
}

void PoolFree(void* p, size_t n) {
  auto* block = static_cast<FreeBlock*>(p);
  FreeBlock*& free = g_free_blocks[PoolClass(n)];
  block->next = free;
  free = block;
}

uint32_t MagicOf(RefhostKind kind) { return kind == REFHOST_STRING ? kStringMagic : kMemoryMagic; }

BlockHeader* HeaderOf(const void* p) {
  return reinterpret_cast<BlockHeader*>(reinterpret_cast<uintptr_t>(p) - sizeof(BlockHeader));
}

// size bytes of kind, counted as one allocation; null when refused.
void* BlockAlloc(RefhostKind kind, size_t size) {
  if (!refhost_internal_allocation_allowed()) return nullptr;
  if (!refhost_internal_size_allowed(size) || size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  const bool pooled = kHavePools && !g_set_on && sizeof(BlockHeader) + size <= kPoolLargest;
  auto* header = static_cast<BlockHeader*>(pooled ? PoolAlloc(sizeof(BlockHeader) + size)
                                                   : std::malloc(sizeof(BlockHeader) + size));
  if (!header) return nullptr;
  void* p = header + 1;
  if (g_set_on) {
    try {
      g_live_blocks.insert(p);
    } catch (...) {
      std::free(header);
      return nullptr;
    }
  } else {
    ++g_blocks_outside_set;
  }
  *header = BlockHeader{size, MagicOf(kind), g_set_on ? kMallocInSet : pooled ? kPool : kMallocOutsideSet};
  // Two calls, not one of a bounded size, which GCC inlines as a string
  // instruction that is slow to start on the small blocks of a load.
  if (size < kFillLimit) std::memset(p, kFillByte, size);
  else std::memset(p, kFillByte, kFillLimit);
  refhost_internal_account(kind, 1);
  return p;
}

// A live block of kind, or fatal. A block outside the set is known by its
// magic alone (a released one's is poisoned, or reused by malloc).
void CheckBlock(RefhostKind kind, const void* p) {
  const uint32_t magic = g_live_blocks.count(p) != 0 || g_blocks_outside_set > 0 ? HeaderOf(p)->magic : 0;
  if (magic != kMemoryMagic && magic != kStringMagic)
    refhost_internal_fatal("not a live block of the host's (released twice, or never the host's)", p);
  if (magic != MagicOf(kind))
    refhost_internal_fatal(kind == REFHOST_STRING ? "not an x_buf" : "an x_buf given to x_free", p);
}

void BlockFree(RefhostKind kind, void* p) {
  if (!p) return;
  CheckBlock(kind, p);
  BlockHeader* header = HeaderOf(p);
  if (header->origin == kMallocInSet) g_live_blocks.erase(p);
  else --g_blocks_outside_set;
  header->magic = kFreedMagic;
  refhost_internal_account(kind, -1);
  if (header->origin == kPool) PoolFree(header, sizeof(BlockHeader) + header->size);
  else std::free(header);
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

void refhost_guard_blocks(int on) { g_set_on = on != 0; }

void* refhost_internal_storage_alloc(size_t n) {
  return !g_set_on && n > 0 && n <= kPoolLargest ? PoolAlloc(n) : nullptr;
}

void refhost_internal_storage_free(void* p, size_t n) { PoolFree(p, n); }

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
