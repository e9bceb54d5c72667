"""Value files to and from the files other tools read: .mat (written here,
read by scipy.io), .npz (numpy) and .h5 (h5py). Every target is replaced
whole: a failure part-way leaves the old one as it was.

- .mat (level 5): a Map is one variable per key; where a key cannot be a
  variable's name, the keys and the values are two cell arrays, "keys" and
  "values". A Container is one cell array, "values". A 1x1 string is a char
  row, a larger string matrix a cell array of char rows; text is UTF-16.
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

import codecs
import io
import os
import re
import struct
import sys
import zipfile
from typing import Any, BinaryIO, Callable, Dict, List, Optional, Tuple, Union

import numpy as np

from ._format import value_name
from ._replace import replace_file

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


def _texts(value: np.ndarray, name: Any) -> np.ndarray:
    """A string matrix's elements as str (bytes elements have no text)."""
    out = np.empty(value.shape, dtype=object)
    for index, element in np.ndenumerate(value):
        if isinstance(element, bytes):
            raise ConvertError(f"{value_name(name)}: a string element of an odd byte count ({element!r}) has no text "
                               "to write")
        out[index] = element
    return out


def _items(values: Values) -> List[Tuple[Any, np.ndarray]]:
    """The values with their names: a Map's keys, a Container's indexes."""
    if isinstance(values, dict):
        return list(values.items())
    return list(enumerate(values))


# ---- .mat ----

# A MAT-file of level 5, little-endian: the header, then one matrix element
# per variable, each element a tag (type, bytes) and its data padded to 8 bytes.
_MAT_HEADER = b"MATLAB 5.0 MAT-file, written by tnmap".ljust(116) + bytes(8) + struct.pack("<H", 0x0100) + b"IM"
_MI_INT8, _MI_UINT16, _MI_INT32, _MI_UINT32, _MI_DOUBLE, _MI_MATRIX = 1, 4, 5, 6, 9, 14
_MX_CELL, _MX_CHAR, _MX_DOUBLE = 1, 4, 6
_MX_COMPLEX = 0x0800
_MAT_PART = 1 << 17  # elements written at a time from an array


class _Cell:
    """A cell array of .mat items (arrays of numbers, str, cells)."""

    def __init__(self, items: np.ndarray) -> None:
        self.items = items


def _mat_item(value: np.ndarray, name: Any) -> Any:
    """A value as a .mat item: numbers as they are, a 1x1 string as a char row
    (str), a string matrix as a cell array of char rows."""
    if value.dtype != object:
        return value
    texts = _texts(value, name)
    if texts.shape == (1, 1):
        return texts[0, 0]
    return _Cell(texts)


def _element(mi_type: int, data: bytes) -> bytes:
    return struct.pack("<II", mi_type, len(data)) + data + bytes(-len(data) % 8)


def _mat_matrix(item: Any, name: str) -> Tuple[List[Any], int]:
    """The matrix element of an item named name: its pieces (bytes, and arrays
    of doubles in column-major order) and their size."""
    if isinstance(item, str):
        units = np.frombuffer(item.encode("utf-16-le", "surrogatepass"), dtype="<u2")
        shape: Tuple[int, ...] = (1, len(units)) if len(units) else (0, 0)
        flags, data = _MX_CHAR, [_element(_MI_UINT16, units.tobytes())]
    elif isinstance(item, _Cell):
        shape = item.items.shape
        flags, data = _MX_CELL, []
        for element in item.items.reshape(-1, order="F"):
            data += _mat_matrix(element, "")[0]
    else:
        shape = item.shape
        complex_values = item.dtype.kind == "c"
        flags = _MX_DOUBLE | (_MX_COMPLEX if complex_values else 0)
        parts = [item.real, item.imag] if complex_values else [item]
        data = []
        for part in parts:
            data.append(struct.pack("<II", _MI_DOUBLE, part.size * 8))
            data.append(part)
    head = (_element(_MI_UINT32, struct.pack("<II", flags, 0)) +
            _element(_MI_INT32, struct.pack(f"<{len(shape)}i", *shape)) + _element(_MI_INT8, name.encode("ascii")))
    pieces: List[Any] = [head, *data]
    size = sum(p.size * 8 if isinstance(p, np.ndarray) else len(p) for p in pieces)
    return [struct.pack("<II", _MI_MATRIX, size), *pieces], size + 8


def _write_mat_pieces(file: BinaryIO, pieces: List[Any]) -> None:
    for piece in pieces:
        if not isinstance(piece, np.ndarray):
            file.write(piece)
            continue
        flat = piece.reshape(-1, order="F") if piece.flags.f_contiguous else piece.ravel(order="F")
        for start in range(0, flat.size, _MAT_PART):
            file.write(np.ascontiguousarray(flat[start:start + _MAT_PART], dtype="<f8").data)


def write_mat(file: BinaryIO, values: Values, say: Callable[[str], None]) -> None:
    """Writes values as a .mat file (level 5): a Map one variable per key, or,
    where a key cannot name a variable, the cell arrays keys and values; a
    Container the cell array values. Text is UTF-16, as the format keeps it."""
    if isinstance(values, list):
        cells = np.empty((1, len(values)), dtype=object)
        for i, value in enumerate(values):
            cells[0, i] = _mat_item(value, i)
        variables: List[Tuple[str, Any]] = [("values", _Cell(cells))]
    elif all(_MAT_NAME.match(key) for key in values):
        variables = [(key, _mat_item(value, key)) for key, value in values.items()]
    else:
        bad = [key for key in values if not _MAT_NAME.match(key)]
        shown = ", ".join(repr(key) for key in bad[:5]) + (" ..." if len(bad) > 5 else "")
        say(f"{len(bad)} key{'' if len(bad) == 1 else 's'} ({shown}) cannot name a variable in a .mat file: the Map "
            "is written as two cell arrays, keys and values")
        keys = np.empty((1, len(values)), dtype=object)
        cells = np.empty((1, len(values)), dtype=object)
        for i, (key, value) in enumerate(values.items()):
            keys[0, i] = key
            cells[0, i] = _mat_item(value, key)
        variables = [("keys", _Cell(keys)), ("values", _Cell(cells))]
    matrices = [_mat_matrix(item, name)[0] for name, item in variables]  # every value taken before a byte is written
    file.write(_MAT_HEADER)
    for pieces in matrices:
        _write_mat_pieces(file, pieces)


def _from_mat_value(value: Any, name: Any) -> Any:
    """A loadmat value as a value: numbers stay arrays, char arrays and cell
    arrays of char rows become string matrices."""
    if isinstance(value, np.ndarray) and value.dtype.kind == "U":
        # chars_as_strings: one str per row of the char matrix
        rows = [_text_of_units(str(row)) for row in value.reshape(-1)]
        if len(rows) == 1 or value.size == 0:
            return np.array([[rows[0] if rows else ""]], dtype=object)
        return np.array(rows, dtype=object).reshape(-1, 1)
    if isinstance(value, np.ndarray) and value.dtype == object:
        out = np.empty(value.shape if value.ndim == 2 else (1, value.size), dtype=object)
        for index, element in np.ndenumerate(value.reshape(out.shape)):
            text = _from_mat_value(element, name)
            if not (isinstance(text, np.ndarray) and text.dtype == object and text.shape == (1, 1)):
                raise ConvertError(f"{value_name(name)}: a cell array whose elements are not all text cannot be a "
                                   "value")
            out[index] = text[0, 0]
        return out
    if isinstance(value, np.ndarray) and value.dtype.kind in "biufc":
        return value
    raise ConvertError(f"{value_name(name)}: a {type(value).__name__} ({getattr(value, 'dtype', '')}) cannot be a "
                       "value")


# Char data of UTF-16 code units (miUINT16) is read one character per code
# unit, as the format counts them (a pair of surrogates is two characters);
# _text_of_units joins the pairs again.
_UTF16_UNITS = "tnmap-utf-16-units"


def _utf16_units(name: str) -> Optional[codecs.CodecInfo]:
    if name.replace("_", "-") != _UTF16_UNITS:
        return None

    def decode(data: Any, errors: str = "strict") -> Tuple[str, int]:
        units = np.frombuffer(bytes(data), dtype="<u2")
        return units.astype("<u4").tobytes().decode("utf-32-le", "surrogatepass"), len(data)

    def encode(text: str, errors: str = "strict") -> Tuple[bytes, int]:
        return text.encode("utf-16-le", "surrogatepass"), len(text)

    return codecs.CodecInfo(encode, decode, name=_UTF16_UNITS)


codecs.register(_utf16_units)


def _text_of_units(text: str) -> str:
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "surrogatepass")


def read_mat(path: str) -> Values:
    """Reads a .mat file: the values write_mat writes, or any other file's
    variables as a Map."""
    scipy_io = _needs("scipy.io", "python3-scipy").io
    variables = {k: v for k, v in scipy_io.loadmat(path, chars_as_strings=True, uint16_codec=_UTF16_UNITS).items()
                 if not k.startswith("__")}
    if set(variables) == {"values"} and variables["values"].dtype == object:
        return [_from_mat_value(v, i) for i, v in enumerate(variables["values"].reshape(-1, order="F"))]
    if set(variables) == {"keys", "values"} and variables["values"].dtype == object:
        keys = [str(_from_mat_value(k, "keys")[0, 0]) for k in variables["keys"].reshape(-1, order="F")]
        cells = variables["values"].reshape(-1, order="F")
        return {key: _from_mat_value(v, key) for key, v in zip(keys, cells)}
    return {key: _from_mat_value(value, key) for key, value in variables.items()}


# ---- .npz ----


def write_npz(file: BinaryIO, values: Values) -> None:
    """Writes values as a .npz file, as np.savez does: one array per key, a
    Container's values as arr_0, arr_1, ...; string matrices as str arrays.
    Every array is made before the archive is begun, and the archive is closed
    on every path (np.savez leaves it to the collector after a failed write)."""
    arrays = {}
    for name, value in _items(values):
        arrays[f"arr_{name}" if isinstance(values, list) else name] = np.array(
            _texts(value, name).tolist(), dtype=str).reshape(value.shape) if value.dtype == object else value
    with zipfile.ZipFile(file, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
        for name, array in arrays.items():
            with archive.open(f"{name}.npy", "w", force_zip64=True) as member:
                np.lib.format.write_array(member, np.asanyarray(array), allow_pickle=False)


def read_npz(path: str) -> Values:
    with np.load(path, allow_pickle=False) as archive:
        names = list(archive.files)
        arrays = {name: archive[name] for name in names}
    if names and all(_NPZ_ITEM.match(n) for n in names) and sorted(int(n[4:]) for n in names) == list(
            range(len(names))):
        return [_from_array(arrays[f"arr_{i}"], i) for i in range(len(names))]
    return {name: _from_array(array, name) for name, array in arrays.items()}


def _from_array(array: np.ndarray, name: Any) -> Any:
    if array.dtype.kind in "US":
        texts = np.array([str(e, "utf-8") if isinstance(e, bytes) else str(e) for e in array.reshape(-1)],
                         dtype=object)
        return texts.reshape(array.shape if array.ndim == 2 else (1, -1))
    if array.dtype.kind in "biufc" or array.dtype == object:
        return array
    raise ConvertError(f"{value_name(name)}: an array of dtype {array.dtype} cannot be a value")


# ---- .h5 ----

_KIND_ATTRIBUTE = "tnmap kind"


def write_h5(file: BinaryIO, values: Values) -> None:
    """Writes values as an .h5 file: one dataset per value, in order. The file
    is made in memory and written here: HDF5 does not meet a failed write (on
    a full disk it ended in a segmentation fault)."""
    h5py = _needs("h5py", "python3-h5py")
    with h5py.File("in memory", "w", driver="core", backing_store=False, track_order=True) as out:
        _write_h5_datasets(h5py, out, values)
        out.flush()
        image = out.id.get_file_image()
    file.write(image)


def _write_h5_datasets(h5py: Any, out: Any, values: Values) -> None:
    out.attrs[_KIND_ATTRIBUTE] = "container" if isinstance(values, list) else "map"
    for i, (name, value) in enumerate(_items(values)):
        plain = isinstance(name, str) and name not in ("", ".") and "/" not in name
        dataset_name = name if plain else f"entry {i}"
        if value.dtype == object:
            texts = _texts(value, name)
            try:
                for element in texts.reshape(-1):
                    element.encode("utf-8")
            except UnicodeEncodeError:
                raise ConvertError(f"{value_name(name)}: a text with a lone surrogate has no UTF-8 form for "
                                   ".h5") from None
            dataset = out.create_dataset(dataset_name, data=texts, dtype=h5py.string_dtype("utf-8"))
        else:
            dataset = out.create_dataset(dataset_name, data=value)
        if isinstance(values, dict) and not plain:
            dataset.attrs["key"] = name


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
                value = _from_array(np.asarray(dataset[()]), name)
            out[str(key)] = value
    if kind == "container":
        return list(out.values())
    return out


STANDARD_STREAM = "-"

_WRITERS: Dict[str, Callable[[BinaryIO, Values, Callable[[str], None]], None]] = {
    "mat": write_mat,
    "npz": lambda file, values, say: write_npz(file, values),
    "h5": lambda file, values, say: write_h5(file, values),
}


def convert(source: str, target: str, kind: Any, encoding: str, say: Callable[[str], None]) -> None:
    """Reads source and writes target, each by its file name's ending ("-": a
    value file on standard input or output). The target is replaced whole:
    a failure part-way leaves the old target as it was."""
    from . import load, save
    reading = "tnv" if source == STANDARD_STREAM else kind_of_path(source)
    if reading == "tnv":
        values: Values = load(sys.stdin.buffer if source == STANDARD_STREAM else source, kind=kind, encoding=encoding)
    else:
        values = {"mat": read_mat, "npz": read_npz, "h5": read_h5}[reading](source)
    writing = "tnv" if target == STANDARD_STREAM else kind_of_path(target)
    if writing == "tnv":
        if target == STANDARD_STREAM:
            save(sys.stdout.buffer, values)
            sys.stdout.buffer.flush()
        else:
            save(target, values)
        return
    values = values if reading == "tnv" else load_saved(values)
    write = _WRITERS[writing]
    replace_file(target, lambda descriptor: _write_file(descriptor, lambda file: write(file, values, say)),
                 lambda: _made_whole(lambda file: write(file, values, say)))


def _write_file(descriptor: int, write: Callable[[BinaryIO], None]) -> None:
    """Writes a file through a file object on descriptor (which it leaves open)."""
    with open(descriptor, "r+b", closefd=False) as file:
        write(file)


def _made_whole(write: Callable[[BinaryIO], None]) -> Tuple[int, Callable[[int], None]]:
    """The file made in memory, for a write in place: its size and what writes it."""
    buffer = io.BytesIO()
    write(buffer)
    data = buffer.getbuffer()
    return len(data), lambda descriptor: _write_file(descriptor, lambda file: file.write(data))


def load_saved(values: Values) -> Values:
    """Values as a value file holds them (2-D arrays of the three kinds): the
    values read from another format, saved and loaded again in memory."""
    from . import load, save
    buffer = io.BytesIO()
    save(buffer, values)
    buffer.seek(0)
    return load(buffer)
