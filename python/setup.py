"""The optional C reader of the common records; without a compiler or
Python's headers the package is pure Python and reads the same."""

import numpy
from setuptools import Extension, setup

setup(ext_modules=[
    Extension("tnmap._speedups", ["tnmap/_speedups.c"], include_dirs=[numpy.get_include()], optional=True,
              extra_compile_args=["-O2", "-Wall", "-Wextra"]),
])
