"""The xarray backend: xr.open_dataset(FILE, engine="tnmap").

A Map file gives a Dataset with a variable per key, a Container file one per
value, named value_1, value_2, ... (counted from 1, as scripts count them).
A variable NAME has the dimensions NAME_rows and NAME_cols; string values
are object arrays of str. Attributes tell what the file says: the Dataset's
format_version and kind ("container" or "map"), each variable's offset (of
its record in the record stream).

Variables are read when indexed, through tnmap.open's index of the file:
only the elements asked for from a memory map of a local file, only the
columns asked for from other storage (fsspec URLs), since a matrix record
holds its elements column after column. The file is opened through a
CachingFileManager, so a Dataset pickled to a Dask worker reopens its file
there.

The package registers this backend under its `xarray.backends` entry point;
nothing else imports this module, so tnmap itself runs without xarray."""

from __future__ import annotations

import os
from typing import Any, Dict, Iterable, Optional, Tuple

import numpy as np
from xarray.backends.common import AbstractDataStore, BackendArray, BackendEntrypoint, _normalize_path
from xarray.backends.file_manager import CachingFileManager, DummyFileManager
from xarray.backends.locks import SerializableLock
from xarray.backends.store import StoreBackendEntrypoint
from xarray.core import indexing
from xarray.core.utils import FrozenDict, close_on_error, try_read_magic_number_from_file_or_path
from xarray.core.variable import Variable

import tnmap

from ._columns import read_outer
from ._format import COMPOUND_SIGNATURE
from ._sources import is_fsspec_source

_HEADERS = (b"\x31\x23\x02\x00\x01\x00", b"\xff\x31\x23\x02\x02\x00", b"\xff\x31\x23\x02\x03\x00")
_DTYPES = {"real": np.dtype("float64"), "complex": np.dtype("complex128"), "string": np.dtype(object)}


class ValueFileArray(BackendArray):
    """One value of a file, read in part when indexed."""

    def __init__(self, store: "ValueFileStore", name: Any, offset: int, kind: str, shape: Tuple[int, int]) -> None:
        self.store = store
        self.name = name
        self.offset = offset
        self.shape = shape
        self.dtype = _DTYPES[kind]

    def __getitem__(self, key: Any) -> np.ndarray:
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER, self._read)

    def _read(self, key: Tuple[Any, Any]) -> np.ndarray:
        with self.store.lock:
            opened = self.store.acquire()
            return read_outer(opened._index, self.offset, key)


def _open(source: Any, kind: Optional[str], encoding: str, strict: bool, mode: str = "r") -> Any:
    return tnmap.open(source, kind=kind, encoding=encoding, strict=strict)


class ValueFileStore(AbstractDataStore):
    """A value file opened for xarray: its values as lazy variables."""

    def __init__(self, source: Any, kind: Optional[str] = None, encoding: str = "cp1252", strict: bool = False) -> None:
        source = _normalize_path(source)  # a local path made absolute: a worker elsewhere finds it
        if isinstance(source, str) or is_fsspec_source(source):
            # Reopened where it is unpickled (an fsspec OpenFile pickles as its file system and path).
            self._manager: Any = CachingFileManager(_open, source, kind, encoding, strict, mode="r")
        else:  # a file object of the caller's: read here, in this process
            self._manager = DummyFileManager(_open(source, kind, encoding, strict))
        self.source = source
        self.lock = SerializableLock()

    def acquire(self) -> Any:
        return self._manager.acquire()

    def get_variables(self) -> Dict[Any, Variable]:
        opened = self.acquire()
        index = opened._index
        if index.is_map:
            named: Iterable[Tuple[Any, int]] = index.offsets.items()
        else:
            named = ((f"value_{i + 1}", offset) for i, offset in enumerate(index.offsets.tolist()))
        variables = {}
        for name, offset in named:
            kind, shape, _nbytes = index.info(offset)
            data = indexing.LazilyIndexedArray(ValueFileArray(self, name, offset, kind, shape))
            variables[name] = Variable((f"{name}_rows", f"{name}_cols"), data, attrs={"offset": offset})
        return FrozenDict(variables)

    def get_attrs(self) -> Dict[str, Any]:
        index = self.acquire()._index
        return {"format_version": index.reader.version, "kind": "map" if index.is_map else "container"}

    def get_dimensions(self) -> Dict[str, int]:
        return {dim: size for variable in self.get_variables().values() for dim, size in variable.sizes.items()}

    def get_encoding(self) -> Dict[str, Any]:
        return {"source": self.source} if isinstance(self.source, str) else {}

    def close(self, **kwargs: Any) -> None:
        self._manager.close(**kwargs)


class ValueFileBackend(BackendEntrypoint):
    """Value files (Container and Map files) as xarray Datasets.

    open_dataset(FILE, kind=None, encoding="cp1252", strict=False) takes
    what tnmap.load takes: kind "container" or "map" (by default a file with
    name records is a Map), the code page of the text of versions 1 and 2,
    and strict=True to raise FormatError at the first event of the read
    (else a tnmap.ReadWarning each). FILE is a path, an fsspec URL or open
    file, or a binary file object. drop_variables leaves values unread; the
    decode_* options are xarray's CF decoding, which finds nothing to
    decode in a value file's variables and leaves them as they are."""

    description = "Open value files (Container and Map files) as Datasets: a variable per value"
    url = ""
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "kind", "encoding", "strict", "mask_and_scale",
                               "decode_times", "concat_characters", "decode_coords", "use_cftime", "decode_timedelta")

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        if isinstance(filename_or_obj, str) and is_fsspec_source(filename_or_obj):
            return filename_or_obj.endswith(".tnv")  # nothing fetched only to guess
        magic = try_read_magic_number_from_file_or_path(filename_or_obj)
        if magic is not None:
            return magic.startswith(_HEADERS) or magic.startswith(COMPOUND_SIGNATURE) and _named_tnv(filename_or_obj)
        return _named_tnv(filename_or_obj)

    def open_dataset(  # type: ignore[override]
        self,
        filename_or_obj: Any,
        *,
        drop_variables: Any = None,
        kind: Optional[str] = None,
        encoding: str = "cp1252",
        strict: bool = False,
        mask_and_scale: bool = True,
        decode_times: bool = True,
        concat_characters: bool = True,
        decode_coords: bool = True,
        use_cftime: Optional[bool] = None,
        decode_timedelta: Optional[bool] = None,
    ) -> Any:
        store = ValueFileStore(filename_or_obj, kind, encoding, strict)
        with close_on_error(store):
            return StoreBackendEntrypoint().open_dataset(
                store, mask_and_scale=mask_and_scale, decode_times=decode_times,
                concat_characters=concat_characters, decode_coords=decode_coords, drop_variables=drop_variables,
                use_cftime=use_cftime, decode_timedelta=decode_timedelta)


def _named_tnv(filename_or_obj: Any) -> bool:
    try:
        return os.path.splitext(os.fspath(filename_or_obj))[1].lower() == ".tnv"
    except TypeError:
        return False
