"""The optional C part (the reader of the common records, the encoder and
writer of saves); without a compiler or Python's headers the package is pure
Python and reads and writes the same. TNMAP_PURE_WHEEL=1 leaves the C part
out, for the pure-Python wheel (py3-none-any) that Windows users install."""

import os
import pathlib
import re

import numpy
from setuptools import Extension, setup


def project_version() -> str:
    """The project's version, kept in one place: project(tn_map VERSION ...)
    in the top CMakeLists.txt, beside this folder."""
    cmake = pathlib.Path(__file__).resolve().parent.parent / "CMakeLists.txt"
    found = re.search(r"^project\(tn_map VERSION ([0-9.]+)", cmake.read_text(), re.M)
    if not found:
        raise SystemExit(f"no project(tn_map VERSION ...) in {cmake}")
    return found.group(1)


extensions = [] if os.environ.get("TNMAP_PURE_WHEEL") else [
    Extension("tnmap._speedups", ["tnmap/_speedups.c"], depends=["tnmap/_format.h"], include_dirs=[numpy.get_include()], optional=True,
              extra_compile_args=["-O2", "-Wall", "-Wextra"]),
]
setup(version=project_version(), ext_modules=extensions)
