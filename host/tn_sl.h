// tn_sl: the host's matrix storage and result values, as the module uses them.
#pragma once

#include "host/script_value.h"

extern "C" {
// Allocate element storage for rows x cols; nonzero on success, with data,
// rows, cols and count set. A new string matrix has every element null.
// Zero on failure (negative rows or cols, a count beyond int32, no memory),
// with nothing to release.
int ek_alloc_matrix(MatrixBlock* block, int rows, int cols);
int ek_alloc_string_matrix(MatrixBlock* block, int rows, int cols);
int ek_alloc_complex_matrix(MatrixBlock* block, int rows, int cols);

// Release the block's storage; the string form also releases every non-null
// element string. The record holding the block is not released.
void ek_free_matrix(MatrixBlock* block);
void ek_free_string_matrix(MatrixBlock* block);
void ek_free_complex_matrix(MatrixBlock* block);

// Result pointers (the value lies 56 bytes past them) of new host values:
// a real 1x1 holding x, and the empty text.
void* ek_number(double x);
void* ek_string_empty(void);
}
