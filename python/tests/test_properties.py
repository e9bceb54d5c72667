"""Properties over generated values (hypothesis): a save loads back as the
same values, bit for bit; and any mutation of a saved file loads to values or
raises FormatError, never another exception. The suite runs with both
readers (scripts/test-python.sh), so both are held to these."""

from __future__ import annotations

import io
import warnings

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import tnmap

SETTINGS = settings(max_examples=150, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
SHAPES = hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=4)
# Any code point, lone surrogates too: a string element holds UTF-16 code units as they are.
TEXT = st.text(st.characters(blacklist_categories=()), max_size=6)
KEY = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"), max_size=8)


def strings(shape):
    elements = st.one_of(TEXT, st.binary(max_size=5).filter(lambda b: len(b) % 2 == 1))
    return st.lists(elements, min_size=int(np.prod(shape)), max_size=int(np.prod(shape))).map(
        lambda items: np.array(items + [None], dtype=object)[:-1].reshape(shape))


VALUE = st.one_of(
    hnp.arrays(np.float64, SHAPES, elements=st.floats(width=64)),
    hnp.arrays(np.complex128, SHAPES, elements=st.complex_numbers(allow_nan=True, allow_infinity=True)),
    SHAPES.flatmap(strings),
)
VALUES = st.one_of(st.lists(VALUE, max_size=4), st.dictionaries(KEY, VALUE, min_size=1, max_size=4))


def saved(values) -> bytes:
    out = io.BytesIO()
    tnmap.save(out, values)
    return out.getvalue()


def same(a: np.ndarray, b: np.ndarray) -> bool:
    if a.dtype == object:
        return b.dtype == object and a.shape == b.shape and all(
            type(x) is type(y) and x == y for x, y in zip(a.ravel(), b.ravel()))
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes(order="F") == b.tobytes(order="F")


@SETTINGS
@given(VALUES)
def test_a_save_loads_back_as_the_same_values(values):
    data = saved(values)
    loaded = tnmap.load(io.BytesIO(data), kind="map" if isinstance(values, dict) else "container", strict=True)
    if isinstance(values, dict):
        assert list(loaded) == list(values)
        values, loaded = list(values.values()), list(loaded.values())
    assert len(loaded) == len(values) and all(same(a, b) for a, b in zip(values, loaded))
    assert saved(tnmap.load(io.BytesIO(data))) == data


MUTATION = st.tuples(st.sampled_from(["set", "flip", "insert", "delete", "cut"]), st.integers(0, 1 << 20),
                     st.integers(0, 255))


@SETTINGS
@given(VALUES, st.lists(MUTATION, min_size=1, max_size=4), st.sampled_from([None, "container", "map"]))
def test_a_mutated_file_gives_values_or_a_format_error(values, mutations, kind):
    data = bytearray(saved(values))
    for what, at, byte in mutations:
        at %= len(data) + 1
        if what == "set" and at < len(data):
            data[at] = byte
        elif what == "flip" and at < len(data):
            data[at] ^= 1 << (byte % 8)
        elif what == "insert":
            data[at:at] = bytes((byte,))
        elif what == "delete":
            del data[at:at + 1 + byte % 4]
        elif what == "cut":
            del data[at:]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tnmap.ReadWarning)
        for read in (lambda f: tnmap.load(f, kind=kind), lambda f: tnmap.info(f, kind=kind),
                     lambda f: tnmap.load(f, kind=kind, strict=True, squeeze=True)):
            try:
                read(io.BytesIO(bytes(data)))
            except tnmap.FormatError:
                pass
        try:
            values = tnmap.load(io.BytesIO(bytes(data)), kind=kind)
        except tnmap.FormatError:
            return
    assert isinstance(values, (list, dict))
