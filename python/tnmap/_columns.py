"""Part of a value read from a file opened by tnmap.open: the columns asked
for, and only their bytes, since a matrix record holds its elements column
after column (the xarray backend and tnmap.dask read through this)."""

from __future__ import annotations

import struct
from typing import Any, Tuple

import numpy as np

from ._format import TAG_COMPLEX_MATRIX, TAG_REAL_MATRIX
from ._lazy import _Indexed

_SHAPE = struct.Struct("<II")
_DTYPES = {TAG_REAL_MATRIX: np.dtype("<f8"), TAG_COMPLEX_MATRIX: np.dtype("<c16")}


def _matrix_at(index: _Indexed, offset: int) -> Any:
    """The dtype, rows, cols and the offset of the elements of the real or
    complex value whose record is at offset; None for a string value."""
    reader = index.reader
    tag, _length, pos = reader.read_head(offset)
    dtype = _DTYPES.get(tag)
    if dtype is None:
        return None
    if reader.need is not None:
        reader.need(pos, pos + 8)
    rows, cols = _SHAPE.unpack_from(reader.view, pos)
    return dtype, rows, cols, pos + 8


def read_columns(index: _Indexed, offset: int, start: int, stop: int, views: bool = False) -> np.ndarray:
    """Columns start to stop (not included) of the value whose record is at
    offset, in storage of their own: a (rows, stop - start) array. A real or
    complex value's other columns are not read; a string value is read whole
    (its elements have no fixed size) and cut. With views, from a file
    opened on a memory map: a read-only view on the map instead (its pages
    are read as the array is used)."""
    matrix = _matrix_at(index, offset)
    if matrix is None:
        return np.array(index.value(offset)[:, start:stop])
    dtype, rows, cols, first = matrix
    stop = min(stop, cols)
    start = min(start, stop)
    mapped = index.reader.need is None and index.stream.views and index.reader.view.readonly
    if views and mapped and rows * (stop - start):
        return np.ndarray((rows, stop - start), dtype, index.reader.view, first + start * rows * dtype.itemsize,
                          order="F")
    flat = np.empty(rows * (stop - start), dtype=dtype)
    first += start * rows * dtype.itemsize
    target = memoryview(flat).cast("B")
    # The index found the whole record inside the file, so these bytes are there.
    if index.reader.need is not None:
        index.stream.read_into(target, first)
    else:
        target[:] = index.reader.view[first:first + len(target)]
    return flat.reshape((stop - start, rows)).T


def pick(array: Any, key: Tuple[Any, Any]) -> Any:
    """array[key] with outer indexing: rows and cols each an int, a slice or
    an array of ints, each picking along its own axis."""
    rows, cols = key
    if isinstance(rows, np.ndarray) and isinstance(cols, np.ndarray):
        return array[np.ix_(rows, cols)]
    return array[rows, cols]  # at most one array: numpy's indexing is outer then


def read_outer(index: _Indexed, offset: int, key: Tuple[Any, Any]) -> np.ndarray:
    """value[key] (outer indexing, as pick) of the value at offset, in
    storage of its own. From a memory map only the pages of the elements
    picked are read; by ranges, the runs of columns that key picks and no
    other."""
    rows_key, cols_key = key
    matrix = _matrix_at(index, offset)
    if matrix is None:
        return np.array(pick(index.value(offset), key))
    dtype, rows, cols, first = matrix
    if rows * cols == 0:
        return np.array(pick(np.empty((rows, cols), dtype), key))
    if index.reader.need is None:  # all of the file at hand (a memory map): only the elements picked are touched
        whole = np.ndarray((rows, cols), dtype, index.reader.view, first, order="F")
        return np.array(pick(whole, key))
    if isinstance(cols_key, slice) and cols_key.step in (None, 1):
        start, stop, _ = cols_key.indices(cols)
        return pick(read_columns(index, offset, start, max(start, stop)), (rows_key, slice(None)))
    wanted = np.arange(cols)[cols_key]
    single = np.ndim(wanted) == 0
    wanted = np.atleast_1d(wanted)
    unique = np.unique(wanted)
    if not len(unique):
        return pick(read_columns(index, offset, 0, 0), (rows_key, slice(None)))
    runs = np.split(unique, np.flatnonzero(np.diff(unique) != 1) + 1)
    block = np.concatenate([read_columns(index, offset, int(run[0]), int(run[-1]) + 1) for run in runs], axis=1)
    where = np.searchsorted(unique, wanted)
    return pick(block, (rows_key, int(where[0]) if single else where))
