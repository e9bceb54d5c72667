// The host's 56-byte value record, as the module reads and writes it.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
  VALUE_REAL_MATRIX = 257,
  VALUE_STRING_MATRIX = 258,
  VALUE_COMPLEX_MATRIX = 259,
};

// Element storage of a value. The host's allocation functions fill it in; the
// module treats it as one unit and never touches host_reserved.
struct MatrixBlock {
  void* data;      // element i (counted from 1) lies at data + i * element size
  int32_t rows;
  int32_t cols;
  int32_t count;   // rows * cols; loops over elements do nothing when <= 0
  unsigned char host_reserved[28];
};

struct ScriptValue {
  int32_t type;
  unsigned char host_reserved[4];
  MatrixBlock matrix;
};

static_assert(sizeof(MatrixBlock) == 48);
static_assert(offsetof(MatrixBlock, data) == 0);
static_assert(offsetof(MatrixBlock, rows) == 8);
static_assert(offsetof(MatrixBlock, cols) == 12);
static_assert(offsetof(MatrixBlock, count) == 16);
static_assert(sizeof(ScriptValue) == 56);
static_assert(offsetof(ScriptValue, type) == 0);
static_assert(offsetof(ScriptValue, matrix) == 8);
static_assert(offsetof(ScriptValue, matrix) + offsetof(MatrixBlock, data) == 8);
static_assert(offsetof(ScriptValue, matrix) + offsetof(MatrixBlock, rows) == 16);
static_assert(offsetof(ScriptValue, matrix) + offsetof(MatrixBlock, cols) == 20);
static_assert(offsetof(ScriptValue, matrix) + offsetof(MatrixBlock, count) == 24);

constexpr size_t kRealElementSize = 8;
constexpr size_t kStringElementSize = 8;   // one x_buf pointer
constexpr size_t kComplexElementSize = 16;

// Address of element 1: one element size past data. Integer arithmetic, since
// data itself need not point into the storage.
inline unsigned char* FirstElement(const MatrixBlock& block, size_t element_size) {
  return reinterpret_cast<unsigned char*>(reinterpret_cast<uintptr_t>(block.data) + element_size);
}

// Number of elements to visit: count, or none when count is 0 or below.
inline size_t ElementCount(const MatrixBlock& block) {
  return block.count > 0 ? static_cast<size_t>(block.count) : 0;
}
