"""Many value files as Dask collections: from_files stacks one value of
each file into a Dask array, read gives a Dask bag of the loaded files.

Both describe reads for Dask to schedule, on whichever scheduler is active
(a dask.distributed Client's cluster among them); nothing here starts
processes of its own. The files are looked at when the collection is made,
as a computation of its own (the heads and names of their records only): a
damaged file raises its FormatError there, with its path, offset and
reason, or with errors="warn" is left out with a ReadWarning naming it.

Needs dask (dask.array, dask.bag); the paths are what tnmap.open takes that
pickles: paths, fsspec URLs, fsspec OpenFiles."""

from __future__ import annotations

import os
import warnings
from typing import Any, Iterable, List, NamedTuple, Optional, Tuple, Union

import dask
import dask.array as da
import dask.bag as db
import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

import tnmap

from ._columns import read_columns
from ._format import FormatError, ReadWarning
from ._sources import is_fsspec_source

__all__ = ["from_files", "read"]

_DTYPES = {"real": np.dtype("float64"), "complex": np.dtype("complex128"), "string": np.dtype(object)}


class _Look(NamedTuple):
    """What a look at one file found: the value's type and shape, or the
    damage."""

    kind: Optional[str]
    shape: Tuple[int, int]
    damage: Optional[FormatError]


def _source(path: Any) -> Any:
    return os.path.abspath(os.fspath(path)) if isinstance(path, (bytes, os.PathLike)) or (
        isinstance(path, str) and not is_fsspec_source(path)) else path


def _look(path: Any, key: Any, kind: Optional[str], encoding: str, strict: bool) -> _Look:
    try:
        with tnmap.open(path, kind=kind, encoding=encoding, strict=strict) as opened:
            if key is None:
                return _Look(None, (0, 0), None)
            kind_of, shape, _nbytes = opened._index.info(_offset(opened, key, path))
            return _Look(kind_of, shape, None)
    except FormatError as error:
        return _Look(None, (0, 0), error)


def _offset(opened: Any, key: Any, path: Any) -> int:
    try:
        return opened.offset(key)
    except (KeyError, IndexError):
        what = "Map" if isinstance(opened, tnmap.MapFile) else "Container"
        raise KeyError(f"{path}: the {what} file holds no value {key!r}") from None


def _looked(paths: List[Any], key: Any, kind: Optional[str], encoding: str, strict: bool,
            errors: str) -> List[Tuple[Any, _Look]]:
    """The files that are sound, each with what the look found; a damaged
    one raises, or (errors="warn") is left out with a ReadWarning."""
    if errors not in ("raise", "warn"):
        raise ValueError(f'errors must be "raise" or "warn", not {errors!r}')
    looks = dask.compute(*[dask.delayed(_look, pure=True)(path, key, kind, encoding, strict) for path in paths])
    sound = []
    for path, look in zip(paths, looks):
        if look.damage is None:
            sound.append((path, look))
            continue
        if errors == "raise":
            raise look.damage
        warnings.warn(ReadWarning(look.damage.offset or 0, f"{look.damage.reason}: the file is left out",
                                  look.damage.path or str(path)), stacklevel=3)
    return sound


def _block(path: Any, key: Any, kind: Optional[str], encoding: str, strict: bool, expected: Tuple[str, Tuple[int, int]],
           start: int, stop: int) -> np.ndarray:
    with tnmap.open(path, kind=kind, encoding=encoding, strict=strict) as opened:
        offset = _offset(opened, key, path)
        kind_of, shape, _nbytes = opened._index.info(offset)
        if (kind_of, shape) != expected:
            raise ValueError(f"{path}: the value {key!r} is now a {kind_of} {shape[0]} x {shape[1]} matrix, where "
                             f"from_files found a {expected[0]} {expected[1][0]} x {expected[1][1]} one")
        return read_columns(opened._index, offset, start, stop, views=True)[np.newaxis]


def from_files(paths: Iterable[Any], key: Union[str, int], *, kind: Optional[str] = None, encoding: str = "cp1252",
               strict: bool = False, errors: str = "raise", columns: Optional[int] = None) -> da.Array:
    """The value under key of each file, stacked: a Dask array of shape
    (files, rows, cols), a chunk per file (or per `columns` columns of it).

    key is a Map file's key, or a Container file's index (from 0, as
    tnmap.open counts). kind, encoding and strict are tnmap.load's. Each
    chunk reads only its columns (a string value is read whole); from a
    local file a chunk is a read-only view on its memory map, as
    np.load(mmap_mode="r") gives.

    Raises ValueError naming the first file whose value differs in type or
    shape from the first file's; KeyError naming a file without the key;
    FormatError for a damaged file (errors="raise"), which errors="warn"
    leaves out with a ReadWarning.
    """
    if columns is not None and columns < 1:
        raise ValueError(f"columns must be 1 or more, not {columns}")
    sound = _looked([_source(path) for path in paths], key, kind, encoding, strict, errors)
    if not sound:
        raise ValueError("from_files: no files to stack")
    first_path, first = sound[0]
    for path, look in sound[1:]:
        if (look.kind, look.shape) != (first.kind, first.shape):
            raise ValueError(f"{path}: the value {key!r} is a {look.kind} {look.shape[0]} x {look.shape[1]} matrix, "
                             f"where {first_path} holds a {first.kind} {first.shape[0]} x {first.shape[1]} one: "
                             "from_files stacks values of one type and shape")
    rows, cols = first.shape
    assert first.kind is not None
    dtype = _DTYPES[first.kind]
    step = cols if columns is None or first.kind == "string" else columns
    starts = list(range(0, cols, step)) if cols else [0]
    name = "tnmap-from-files-" + tokenize([path for path, _ in sound], key, kind, encoding, strict, step,
                                           [_mtime(path) for path, _ in sound])
    expected = (first.kind, first.shape)
    layer = {(name, i, 0, j): (_block, path, key, kind, encoding, strict, expected, start, min(start + step, cols))
             for i, (path, _) in enumerate(sound) for j, start in enumerate(starts)}
    chunks = ((1,) * len(sound), (rows,), tuple(min(step, cols - start) for start in starts) if cols else (0,))
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[])
    return da.Array(graph, name, chunks, meta=np.empty((0, 0, 0), dtype=dtype))


def _mtime(path: Any) -> Optional[float]:
    try:
        return os.path.getmtime(path) if isinstance(path, str) and not is_fsspec_source(path) else None
    except OSError:
        return None


def _load(path: Any, options: dict) -> Any:
    return tnmap.load(path, **options)


def read(paths: Iterable[Any], *, kind: Optional[str] = None, keys: Optional[Iterable[str]] = None,
         encoding: str = "cp1252", squeeze: bool = False, strict: bool = False, errors: str = "raise") -> db.Bag:
    """A Dask bag of the files loaded, one element per file in their order:
    a list for a Container file, a dict for a Map file, as tnmap.load gives
    them (with its kind, keys, encoding, squeeze and strict), in storage of
    their own (not memory maps), a partition per file.

    Raises FormatError for a damaged file (errors="raise"), which
    errors="warn" leaves out with a ReadWarning.
    """
    sound = _looked([_source(path) for path in paths], None, kind, encoding, strict, errors)
    options = {"kind": kind, "encoding": encoding, "squeeze": squeeze, "strict": strict}
    if keys is not None:
        options["keys"] = list(keys) if not isinstance(keys, str) else keys
    bag = db.from_sequence([path for path, _ in sound], partition_size=1)
    return bag.map(_load, options)
