// Matrix storage: contiguous, column-major, element 1 one element size past
// data. Real and complex storage is plain malloc (untouched, so a huge matrix
// costs nothing until used); string storage is calloc (every element null).
// Large real and complex storage lies on huge pages where the system has them:
// far fewer page faults and TLB misses when it is filled.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include "host/tn_sl.h"
#include "refhost/xlib/internal.h"

namespace {

// Kept in the block's host_reserved bytes: who made the storage and for which
// element size, so a release can refuse a block it did not make; and, for
// storage from tn_xlib's pools, its size (0: malloc's).
struct BlockMark {
  uint32_t magic;
  uint32_t element_size;
  uint32_t pooled_bytes;
};
static_assert(sizeof(BlockMark) <= sizeof(MatrixBlock::host_reserved));
constexpr uint32_t kMatrixMagic = 0x4D545831;

// Uninitialised storage of bytes: from 4 MiB on, 2 MiB aligned and advised
// onto huge pages (where madvise has MADV_HUGEPAGE). Released with free.
void* StorageAlloc(size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr size_t kHugePage = size_t{2} << 20;
  if (bytes >= 2 * kHugePage) {
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* storage = std::aligned_alloc(kHugePage, rounded);
    if (storage) madvise(storage, rounded, MADV_HUGEPAGE);  // only advice: a refusal changes nothing
    return storage;
  }
#endif
  return std::malloc(bytes);
}

void Clear(MatrixBlock* block) {
  block->data = nullptr;
  block->rows = block->cols = block->count = 0;
  std::memset(block->host_reserved, 0, sizeof block->host_reserved);
}

int Allocate(MatrixBlock* block, int rows, int cols, size_t element_size, bool zeroed) {
  if (!block) return 0;
  Clear(block);
  if (rows < 0 || cols < 0) return 0;
  const int64_t count = static_cast<int64_t>(rows) * cols;
  if (count > INT32_MAX) return 0;
  if (!refhost_internal_allocation_allowed()) return 0;
  // At least one byte, so storage of count 0 is still a unique block.
  const size_t elements = count > 0 ? static_cast<size_t>(count) : 1;
  if (!refhost_internal_size_allowed(elements * element_size)) return 0;
  const size_t bytes = elements * element_size;
  void* storage = refhost_internal_storage_alloc(bytes);
  const auto pooled_bytes = static_cast<uint32_t>(storage ? bytes : 0);
  if (storage && zeroed) std::memset(storage, 0, bytes);
  if (!storage) storage = zeroed ? std::calloc(elements, element_size) : StorageAlloc(bytes);
  if (!storage) return 0;
  block->data = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(storage) - element_size);
  block->rows = rows;
  block->cols = cols;
  block->count = static_cast<int32_t>(count);
  const BlockMark mark{kMatrixMagic, static_cast<uint32_t>(element_size), pooled_bytes};
  std::memcpy(block->host_reserved, &mark, sizeof mark);
  refhost_internal_account(REFHOST_MATRIX, 1);
  return 1;
}

// The storage of a block made by Allocate with element_size, or null for a
// block without storage (data null). Anything else is fatal.
void* StorageOf(const MatrixBlock* block, size_t element_size) {
  if (!block || !block->data) return nullptr;
  BlockMark mark;
  std::memcpy(&mark, block->host_reserved, sizeof mark);
  if (mark.magic != kMatrixMagic) refhost_internal_fatal("release of matrix storage the host did not make", block->data);
  if (mark.element_size != element_size) refhost_internal_fatal("matrix released by the function of another type", block->data);
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(block->data) + element_size);
}

void Release(MatrixBlock* block, size_t element_size) {
  void* storage = StorageOf(block, element_size);
  if (!storage) return;
  BlockMark mark;
  std::memcpy(&mark, block->host_reserved, sizeof mark);
  if (mark.pooled_bytes != 0) refhost_internal_storage_free(storage, mark.pooled_bytes);
  else std::free(storage);
  refhost_internal_account(REFHOST_MATRIX, -1);
  Clear(block);
}

}  // namespace

extern "C" {

int ek_alloc_matrix(MatrixBlock* block, int rows, int cols) {
  return Allocate(block, rows, cols, kRealElementSize, false);
}

int ek_alloc_string_matrix(MatrixBlock* block, int rows, int cols) {
  return Allocate(block, rows, cols, kStringElementSize, true);
}

int ek_alloc_complex_matrix(MatrixBlock* block, int rows, int cols) {
  return Allocate(block, rows, cols, kComplexElementSize, false);
}

void ek_free_matrix(MatrixBlock* block) { Release(block, kRealElementSize); }

void ek_free_string_matrix(MatrixBlock* block) {
  auto* elements = static_cast<x_buf**>(StorageOf(block, kStringElementSize));
  if (!elements) return;
  refhost_internal_count_walked(static_cast<int64_t>(ElementCount(*block)));
  for (size_t i = 0; i < ElementCount(*block); ++i) refhost_internal_free_string(elements[i]);
  Release(block, kStringElementSize);
}

void ek_free_complex_matrix(MatrixBlock* block) { Release(block, kComplexElementSize); }

}  // extern "C"
