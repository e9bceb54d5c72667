"""The value files of the fuzz corpora (fuzz/corpus/: the load targets' seeds
and the Python reader's) read alike by the C core and by the pure Python
reader, as a Container and as a Map in every way: fuzz/python_reader.py's
check, which scripts/fuzz.sh runs over all that a run of the python_reader
target grew."""

from __future__ import annotations

import importlib.util

import pytest

from conftest import REPOSITORY

CORPORA = ("container_load", "map_load", "python_reader")


@pytest.fixture(scope="module")
def python_reader():
    spec = importlib.util.spec_from_file_location("python_reader", REPOSITORY / "fuzz" / "python_reader.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    try:
        module.setup()
    except ImportError:
        pytest.skip("the package has no C core here")
    return module


@pytest.mark.parametrize("corpus", CORPORA)
def test_the_corpus_reads_alike_with_the_c_core_and_without(python_reader, corpus):
    files = sorted((REPOSITORY / "fuzz" / "corpus" / corpus).iterdir())
    assert files
    for path in files:
        python_reader.counts(memoryview(path.read_bytes()), True)
