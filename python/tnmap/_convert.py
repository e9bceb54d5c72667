"""Value files to and from the files other tools read: .mat (scipy.io),
.npz (numpy) and .h5 (h5py).

- .mat: a Map is one variable per key, as savemat writes a dict; where a key
  cannot be a variable's name, the keys and the values are two cell arrays,
  "keys" and "values". A Container is one cell array, "values". String
  matrices are cell arrays of char rows.
- .npz: one array per key; a Container's values are arr_0, arr_1, ... (as
  np.savez names them). String matrices are str arrays.
- .h5: one dataset per value, in order; a key that is no dataset name (empty,
  ".", or with "/") names a dataset "entry N" whose attribute "key" holds it;
  the file's attribute "tnmap kind" is "container" or "map". String
  matrices are UTF-8 strings.

Read back, each gives the values it was written from. Other files of these
kinds are read as a Map of their variables, arrays or datasets (at most two
dimensions each: one-dimensional ones become rows).
"""

from __future__ import annotations

import os
import re
import sys
from typing import Any, Callable, Dict, List, Tuple, Union

import numpy as np

Values = Union[List[Any], Dict[str, Any]]

_MAT_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]{0,62}\Z")
_NPZ_ITEM = re.compile(r"arr_(\d+)\Z")


class ConvertError(Exception):
    """A conversion that cannot be made (a missing library, a value the other
    format cannot hold)."""


def _needs(module: str, package: str) -> Any:
    try:
        return __import__(module)
    except ImportError:
        raise ConvertError(f"this needs {module}, which is not installed (on Debian: apt install {package})") from None


def kind_of_path(path: str) -> str:
    extension = os.path.splitext(path)[1].lower()
    return {".mat": "mat", ".npz": "npz", ".h5": "h5", ".hdf5": "h5"}.get(extension, "tnv")


def _texts(value: np.ndarray, where: str) -> np.ndarray:
    """A string matrix's elements as str (bytes elements have no text)."""
    out = np.empty(value.shape, dtype=object)
    for index, element in np.ndenumerate(value):
        if isinstance(element, bytes):
            raise ConvertError(f"{where}: a string element of an odd byte count ({element!r}) has no text to write")
        out[index] = element
    return out


def _items(values: Values) -> List[Tuple[str, np.ndarray]]:
    if isinstance(values, dict):
        return list(values.items())
    return [(str(i), v) for i, v in enumerate(values)]


# ---- .mat ----


def _to_mat_value(value: np.ndarray, where: str) -> Any:
    if value.dtype == object:
        return _texts(value, where)  # savemat writes an object array as a cell array of char rows
    return value


def write_mat(path: str, values: Values, say: Callable[[str], None]) -> None:
    scipy_io = _needs("scipy.io", "python3-scipy").io
    if isinstance(values, list):
        cells = np.empty((1, len(values)), dtype=object)
        for i, value in enumerate(values):
            cells[0, i] = _to_mat_value(value, f"value {i + 1}")
        scipy_io.savemat(path, {"values": cells})
        return
    bad = [key for key in values if not _MAT_NAME.match(key)]
    if not bad:
        scipy_io.savemat(path, {key: _to_mat_value(value, repr(key)) for key, value in values.items()})
        return
    shown = ", ".join(repr(key) for key in bad[:5]) + (" ..." if len(bad) > 5 else "")
    say(f"{len(bad)} key{'' if len(bad) == 1 else 's'} ({shown}) cannot name a variable in a .mat file: the Map "
        "is written as two cell arrays, keys and values")
    keys = np.empty((1, len(values)), dtype=object)
    cells = np.empty((1, len(values)), dtype=object)
    for i, (key, value) in enumerate(values.items()):
        keys[0, i] = key
        cells[0, i] = _to_mat_value(value, repr(key))
    scipy_io.savemat(path, {"keys": keys, "values": cells})


def _from_mat_value(value: Any, where: str) -> Any:
    """A loadmat value as a value: numbers stay arrays, char arrays and cell
    arrays of char rows become string matrices."""
    if isinstance(value, np.ndarray) and value.dtype.kind == "U":
        # chars_as_strings: one str per row of the char matrix
        rows = [str(row) for row in value.reshape(-1)]
        if len(rows) == 1 or value.size == 0:
            return np.array([[rows[0] if rows else ""]], dtype=object)
        return np.array(rows, dtype=object).reshape(-1, 1)
    if isinstance(value, np.ndarray) and value.dtype == object:
        out = np.empty(value.shape if value.ndim == 2 else (1, value.size), dtype=object)
        for index, element in np.ndenumerate(value.reshape(out.shape)):
            text = _from_mat_value(element, where)
            if not (isinstance(text, np.ndarray) and text.dtype == object and text.shape == (1, 1)):
                raise ConvertError(f"{where}: a cell array whose elements are not all text cannot be a value")
            out[index] = text[0, 0]
        return out
    if isinstance(value, np.ndarray) and value.dtype.kind in "biufc":
        return value
    raise ConvertError(f"{where}: a {type(value).__name__} ({getattr(value, 'dtype', '')}) cannot be a value")


def read_mat(path: str) -> Values:
    scipy_io = _needs("scipy.io", "python3-scipy").io
    variables = {k: v for k, v in scipy_io.loadmat(path, chars_as_strings=True).items() if not k.startswith("__")}
    if set(variables) == {"values"} and variables["values"].dtype == object:
        return [_from_mat_cell(v, f"value {i + 1}") for i, v in enumerate(variables["values"].reshape(-1, order="F"))]
    if set(variables) == {"keys", "values"} and variables["values"].dtype == object:
        keys = [str(_from_mat_value(k, "a key")[0, 0]) for k in variables["keys"].reshape(-1, order="F")]
        cells = variables["values"].reshape(-1, order="F")
        return {key: _from_mat_cell(v, repr(key)) for key, v in zip(keys, cells)}
    return {key: _from_mat_value(value, repr(key)) for key, value in variables.items()}


def _from_mat_cell(value: Any, where: str) -> Any:
    if isinstance(value, np.ndarray) and value.dtype == object:
        return _from_mat_value(value, where)  # a string matrix, written as a cell array
    return _from_mat_value(value, where)


# ---- .npz ----


def write_npz(path: str, values: Values) -> None:
    arrays = {}
    for i, (key, value) in enumerate(_items(values)):
        name = f"arr_{i}" if isinstance(values, list) else key
        arrays[name] = np.array(_texts(value, repr(key)).tolist(), dtype=str).reshape(value.shape) \
            if value.dtype == object else value
    with open(path, "wb") as file:
        np.savez(file, **arrays)


def read_npz(path: str) -> Values:
    with np.load(path, allow_pickle=False) as archive:
        names = list(archive.files)
        arrays = {name: archive[name] for name in names}
    if names and all(_NPZ_ITEM.match(n) for n in names) and sorted(int(n[4:]) for n in names) == list(
            range(len(names))):
        return [_from_array(arrays[f"arr_{i}"], f"arr_{i}") for i in range(len(names))]
    return {name: _from_array(array, repr(name)) for name, array in arrays.items()}


def _from_array(array: np.ndarray, where: str) -> Any:
    if array.dtype.kind in "US":
        texts = np.array([str(e, "utf-8") if isinstance(e, bytes) else str(e) for e in array.reshape(-1)],
                         dtype=object)
        return texts.reshape(array.shape if array.ndim == 2 else (1, -1))
    if array.dtype.kind in "biufc" or array.dtype == object:
        return array
    raise ConvertError(f"{where}: an array of dtype {array.dtype} cannot be a value")


# ---- .h5 ----

_KIND_ATTRIBUTE = "tnmap kind"


def write_h5(path: str, values: Values) -> None:
    h5py = _needs("h5py", "python3-h5py")
    with h5py.File(path, "w", track_order=True) as file:
        file.attrs[_KIND_ATTRIBUTE] = "container" if isinstance(values, list) else "map"
        for i, (key, value) in enumerate(_items(values)):
            plain = isinstance(values, dict) and key not in ("", ".") and "/" not in key
            name = key if plain else f"entry {i}"
            if value.dtype == object:
                texts = _texts(value, repr(key))
                try:
                    for element in texts.reshape(-1):
                        element.encode("utf-8")
                except UnicodeEncodeError:
                    raise ConvertError(f"{key!r}: a text with a lone surrogate has no UTF-8 form for .h5") from None
                dataset = file.create_dataset(name, data=texts, dtype=h5py.string_dtype("utf-8"))
            else:
                dataset = file.create_dataset(name, data=value)
            if isinstance(values, dict) and not plain:
                dataset.attrs["key"] = key


def read_h5(path: str) -> Values:
    h5py = _needs("h5py", "python3-h5py")
    out: Dict[str, Any] = {}
    with h5py.File(path, "r") as file:
        kind = file.attrs.get(_KIND_ATTRIBUTE)
        names: List[str] = []

        def walk(group: Any, prefix: str) -> None:
            """In creation order where the file tracks it, else by name."""
            order: List[bytes] = []
            try:
                group.id.links.iterate(order.append, idx_type=h5py.h5.INDEX_CRT_ORDER)
            except Exception:  # no creation order kept
                order = [n.encode() for n in group]
            for name in (n.decode() for n in order):
                item = group[name]
                if isinstance(item, h5py.Dataset):
                    names.append(prefix + name)
                elif isinstance(item, h5py.Group):
                    walk(item, f"{prefix}{name}/")

        walk(file, "")
        for name in names:
            dataset = file[name]
            key = dataset.attrs.get("key", name)
            if h5py.check_string_dtype(dataset.dtype) is not None:
                data = dataset.asstr()[()]
                array = np.array(data, dtype=object).reshape(np.shape(data))
                value: Any = array.reshape(array.shape if array.ndim == 2 else (1, -1))
            else:
                value = _from_array(np.asarray(dataset[()]), repr(name))
            out[str(key)] = value
    if kind == "container":
        return list(out.values())
    return out


def convert(source: str, target: str, kind: Any, say: Callable[[str], None]) -> None:
    """Reads source and writes target, each by its file name's ending."""
    from . import load, save
    reading = kind_of_path(source)
    if reading == "tnv":
        values: Values = load(source, kind=kind)
    else:
        values = {"mat": read_mat, "npz": read_npz, "h5": read_h5}[reading](source)
    writing = kind_of_path(target)
    if writing == "tnv":
        save(target, values)
        return
    values = values if reading == "tnv" else load_saved(values)
    {"mat": lambda: write_mat(target, values, say), "npz": lambda: write_npz(target, values),
     "h5": lambda: write_h5(target, values)}[writing]()


def load_saved(values: Values) -> Values:
    """Values as a value file holds them (2-D arrays of the three kinds): the
    values read from another format, saved and loaded again in memory."""
    import io

    from . import load, save
    buffer = io.BytesIO()
    save(buffer, values)
    buffer.seek(0)
    return load(buffer)


def print_to_stderr(text: str) -> None:
    print(text, file=sys.stderr)
