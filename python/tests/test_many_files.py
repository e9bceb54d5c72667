"""Value files past one process: any fsspec storage (read by ranges), the
xarray backend, and Dask on a LocalCluster of worker processes."""

from __future__ import annotations

import io
import os
import pickle
import re
import signal
import socket
import subprocess
import sys
import time
import warnings
import zipfile
from pathlib import Path

import numpy as np
import pytest

import tnmap
import tnmap._xarray
from http_files import FileServer

xr = pytest.importorskip("xarray")
fsspec = pytest.importorskip("fsspec")
distributed = pytest.importorskip("distributed")
import tnmap.dask  # noqa: E402  (needs dask)

from test_events import CASES  # noqa: E402
from test_read import test_damage_names_the_record_and_what_is_wrong as damage_test  # noqa: E402

DAMAGE = damage_test.pytestmark[0].args[1]  # (hex text, kind, offset, reason): the reader's table of damage
SIGNAL = np.asfortranarray(np.arange(512 * 256, dtype=float).reshape(512, 256))
ENTRIES = {"signal": SIGNAL, "label": np.array([["run", "\u00e9t\u00e9"]], dtype=object),
           "z": np.array([[1 + 2j, 3j], [-1j, 4]]), "empty": np.zeros((0, 3))}


@pytest.fixture(scope="module")
def server():
    with FileServer({}) as running:
        yield running


@pytest.fixture(scope="module")
def sample(tmp_path_factory, server):
    folder = tmp_path_factory.mktemp("sample")
    path = folder / "run.tnv"
    tnmap.save(path, ENTRIES)
    data = path.read_bytes()
    with zipfile.ZipFile(folder / "runs.zip", "w") as archive:
        archive.writestr("run.tnv", data)
    fsspec.filesystem("memory").pipe("/sample/run.tnv", data)
    server.files["run.tnv"] = data
    return path


def all_but_the_signal(sample):
    """The bytes of the sample other than the signal's elements, and a first
    fetch's worth over (it may reach into them)."""
    return os.path.getsize(sample) - SIGNAL.nbytes + 32


SOURCES = {  # name: (the source of the sample, whether it is read by ranges)
    "path": (lambda path, server: path, False),
    "file://": (lambda path, server: path.as_uri(), False),
    "memory://": (lambda path, server: "memory://sample/run.tnv", True),
    "http": (lambda path, server: server.url("run.tnv"), True),
    "zip://": (lambda path, server: f"zip://run.tnv::{path.parent / 'runs.zip'}", True),
    "an fsspec OpenFile": (lambda path, server: fsspec.open("memory://sample/run.tnv"), True),
}


@pytest.mark.parametrize("name", sorted(SOURCES))
def test_every_source_reads_the_same_and_only_what_is_asked(name, sample, server):
    make, ranged = SOURCES[name]
    source = make(sample, server)
    assert tnmap.info(source) == tnmap.info(sample)
    with tnmap.open(source) as opened:
        stream = opened._index.stream
        heads = stream.fetched if ranged else 0
        assert heads <= all_but_the_signal(sample)  # heads, names, shapes and small values
        np.testing.assert_array_equal(opened["z"], ENTRIES["z"])
        assert opened["label"].tolist() == [["run", "\u00e9t\u00e9"]]
        assert not ranged or stream.fetched - heads <= 256
    loaded = tnmap.load(source)
    assert list(loaded) == list(ENTRIES) and all(np.array_equal(loaded[k], v) for k, v in ENTRIES.items())
    with xr.open_dataset(source, engine="tnmap") as ds:
        np.testing.assert_array_equal(ds.signal[10:20, 3:5].values, SIGNAL[10:20, 3:5])
        np.testing.assert_array_equal(ds.z.values, ENTRIES["z"])
    if ranged:  # two columns of 512 elements, and not one byte more of the signal
        store = tnmap._xarray.ValueFileStore(make(sample, server))
        with xr.open_dataset(store) as ds:
            before = store.acquire()._index.stream.fetched
            ds.signal[10:20, 3:5].values
            assert store.acquire()._index.stream.fetched - before == 2 * 512 * 8


def test_a_value_over_http_fetches_its_bytes_and_the_heads(sample, server):
    server.counted()
    tnmap.info(server.url("run.tnv"))
    info_bytes = server.counted()
    assert 0 < info_bytes <= all_but_the_signal(sample)
    with tnmap.open(server.url("run.tnv")) as opened:
        server.counted()
        np.testing.assert_array_equal(opened["signal"], SIGNAL)
        assert server.counted() == SIGNAL.nbytes  # straight into its array, no read ahead
        assert opened._index.stream.requests < 10


@pytest.mark.parametrize("name", sorted(CASES))
def test_read_by_ranges_the_events_are_those_of_the_whole_file(name):
    text, kind, expected = CASES[name]
    data = bytes.fromhex(text.replace(" ", ""))
    fsspec.filesystem("memory").pipe("/events/case.tnv", data)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        values = tnmap.load("memory://events/case.tnv", kind=kind)
    assert [(w.message.offset, w.message.reason) for w in caught] == expected
    assert all(w.message.path == "memory://events/case.tnv" for w in caught)
    whole = tnmap.load(io.BytesIO(data), kind=kind)
    assert repr(values) == repr(whole)


@pytest.mark.parametrize("text, kind, offset, reason", DAMAGE)
def test_read_by_ranges_damage_is_found_where_it_is(text, kind, offset, reason):
    fsspec.filesystem("memory").pipe("/damage/case.tnv", bytes.fromhex(text.replace(" ", "")))
    for read in (tnmap.load, tnmap.info):
        with pytest.raises(tnmap.FormatError) as caught:
            read("memory://damage/case.tnv", kind=kind)
        assert (caught.value.offset, caught.value.reason, caught.value.path) == (
            offset, reason, "memory://damage/case.tnv")


class HugeFiles(fsspec.AbstractFileSystem):
    """One file of 64 GiB, more than this machine's memory: a 1 x 1 real
    value, then 16 records of an unknown tag of almost 4 GiB each, then the
    end record. Its bytes are made when fetched."""

    protocol = "hugetest"
    value = bytes.fromhex("FF 31 23 02 03 00 04 10 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F")
    body = 0xFFFFFFF0
    records = 16
    total = len(value) + records * (10 + body) + 2

    def size(self, path):
        return self.total

    def cat_file(self, path, start=None, end=None, **kwargs):
        start, end = start or 0, self.total if end is None else end
        out = bytearray(end - start)
        pieces = [(0, self.value), (self.total - 2, b"\x1a\x00")]
        pieces += [(len(self.value) + k * (10 + self.body), bytes.fromhex("FF 2C 01 FF FF FF") +
                    self.body.to_bytes(4, "little")) for k in range(self.records)]
        for at, piece in pieces:
            a, b = max(at, start), min(at + len(piece), end)
            if a < b:
                out[a - start:b - start] = piece[a - at:b - at]
        return bytes(out)


def test_a_file_larger_than_memory_is_read_in_part():
    fsspec.register_implementation("hugetest", HugeFiles, clobber=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with tnmap.open("hugetest://big.tnv") as opened:
            assert opened[0].tolist() == [[1.0]]
            assert opened._index.stream.fetched < 64 * 20
    assert len(caught) == 16 and all("unknown tag 300" in str(w.message) for w in caught)


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("url, error, why", [
    (lambda server: f"http://127.0.0.1:{closed_port()}/run.tnv", OSError, "Cannot connect to host"),
    (lambda server: server.url("no-such.tnv"), FileNotFoundError, "404"),
    (lambda server: server.url("run.tnv", token="wrong"), OSError, "403"),
    (lambda server: "memory://no/such.tnv", FileNotFoundError, "not found"),
])
def test_an_unreachable_url_says_which_and_why(url, error, why, sample, server):
    url = url(server)
    for read in (tnmap.info, tnmap.load, tnmap.open, lambda u: xr.open_dataset(u, engine="tnmap")):
        with pytest.raises(error) as caught:
            read(url)
        assert url in str(caught.value) and why in str(caught.value)


def test_the_file_server_answers_only_its_owner_for_its_files(sample, server):
    import http.client

    def status(path, host=server.host):
        connection = http.client.HTTPConnection(server.host)
        connection.request("GET", path, headers={"Host": host})
        return connection.getresponse().status

    token = server.token
    assert status(f"/{token}/run.tnv") == 200
    assert status("/run.tnv") == 403 and status(f"/x{token}/run.tnv") == 403
    assert status(f"/{token}/run.tnv", host="localhost") == 421
    assert status(f"/{token}/../run.tnv") == 404 and status(f"/{token}/other.tnv") == 404
    assert server.server.server_address[0] == "127.0.0.1"


# ---- the xarray backend ----


def test_a_dataset_has_a_variable_per_value_with_what_the_file_says(sample, tmp_path):
    with xr.open_dataset(sample, engine="tnmap") as ds:
        assert list(ds.data_vars) == list(ENTRIES)
        assert ds.signal.dims == ("signal_rows", "signal_cols") and ds.signal.shape == (512, 256)
        assert ds.label.dtype == object and ds.z.dtype == complex and ds.empty.shape == (0, 3)
        assert ds.attrs == {"format_version": 3, "kind": "map"}
        assert {k: ds[k].attrs["offset"] for k in ENTRIES} == {v.name: v.offset for v in tnmap.info(sample)}
        assert ds.label.values.tolist() == [["run", "\u00e9t\u00e9"]]
    container = tmp_path / "values.tnv"
    tnmap.save(container, [1.0, "text", np.ones((2, 3))])
    with xr.open_dataset(container) as ds:  # found by its header, no engine named
        assert list(ds.data_vars) == ["value_1", "value_2", "value_3"] and ds.attrs["kind"] == "container"
        assert ds.value_3.dims == ("value_3_rows", "value_3_cols") and float(ds.value_3.sum()) == 6
    with xr.open_dataset(sample, engine="tnmap", drop_variables=["signal", "z"], decode_times=False) as ds:
        assert list(ds.data_vars) == ["label", "empty"]


@pytest.mark.parametrize("key", [
    (slice(None), slice(None)), (5, slice(None)), (slice(None), 7), (slice(3, 9, 2), slice(250, None)),
    ([0, 511, 4], slice(None)), (slice(None), [255, 0, 0, 10, 11, 12]), ([1, 2], [3, 1]), (slice(0, 0), [1]),
])
@pytest.mark.parametrize("source", ["path", "memory://"])
def test_indexing_gives_what_numpy_gives(key, source, sample, server):
    dims = ("signal_rows", "signal_cols")
    selection = {d: k for d, k in zip(dims, key)}
    with xr.open_dataset(SOURCES[source][0](sample, server), engine="tnmap") as ds:
        got = ds.signal.isel(selection).values
    want = SIGNAL[np.ix_(*[np.arange(n)[k] if not isinstance(k, int) else [k] for n, k in zip(SIGNAL.shape, key)])]
    np.testing.assert_array_equal(got, want.reshape(got.shape))


def test_the_options_of_load_and_the_events_of_the_read(tmp_path):
    version2 = tmp_path / "v2.tnv"  # "\u0416" in code page 1251, stored twice under one key
    version2.write_bytes(bytes.fromhex("FF31230202 00" "72 02 01 61" "05 0D 01 00 00 00 01 00 00 00 01 00 00 00 C6"
                                       "05 0D 01 00 00 00 01 00 00 00 01 00 00 00 C6" "1A 00"))
    with pytest.warns(tnmap.ReadWarning, match="replaces the one at offset 10"):
        ds = xr.open_dataset(version2, engine="tnmap", encoding="cp1251")
    assert ds.a.values.tolist() == [["\u0416"]]
    with pytest.raises(tnmap.FormatError, match="offset 25: this value replaces"):
        xr.open_dataset(version2, engine="tnmap", strict=True)
    with xr.open_dataset(version2, engine="tnmap", kind="container") as ds:
        assert list(ds.data_vars) == ["value_1", "value_2"]
    cut = tmp_path / "cut.tnv"
    cut.write_bytes(version2.read_bytes()[:20])
    with pytest.raises(tnmap.FormatError) as caught:
        xr.open_dataset(cut, engine="tnmap")
    assert caught.value.path == str(cut) and caught.value.offset == 10


def test_a_pickled_dataset_reopens_its_file(sample):
    with xr.open_dataset(sample, engine="tnmap") as ds:
        again = pickle.loads(pickle.dumps(ds))
        np.testing.assert_array_equal(again.signal[:, 100].values, SIGNAL[:, 100])
    error = pickle.loads(pickle.dumps(tnmap.FormatError(6, "why", "p.tnv")))
    warning = pickle.loads(pickle.dumps(tnmap.ReadWarning(6, "why", "p.tnv")))
    assert (error.offset, error.reason, error.path, str(error)) == (6, "why", "p.tnv", "p.tnv: offset 6: why")
    assert (warning.offset, warning.reason, warning.path) == (6, "why", "p.tnv")


# ---- Dask, on worker processes ----


@pytest.fixture(scope="module")
def client():
    # Worker processes, spawned: values, lazy arrays and the backend's stores
    # travel between processes as pickles.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as connected:
        yield connected


@pytest.fixture(scope="module")
def runs(tmp_path_factory, server):
    """64 Map files alike: signal (6 x 4, run i's elements i + 0 ...) and a name."""
    folder = tmp_path_factory.mktemp("runs")
    paths = []
    for i in range(64):
        path = folder / f"run{i:02d}.tnv"
        tnmap.save(path, {"signal": np.arange(24.0).reshape(6, 4) + i, "name": f"run {i}"})
        server.files[path.name] = path.read_bytes()
        paths.append(path)
    return paths


def expected_signal(count=64):
    return np.stack([np.arange(24.0).reshape(6, 4) + i for i in range(count)])


def test_open_mfdataset_on_worker_processes(client, runs, server):
    for files in (runs[:8], [server.url(path.name) for path in runs[:8]]):
        with xr.open_mfdataset(files, engine="tnmap", combine="nested", concat_dim="run", parallel=True) as ds:
            assert ds.signal.dims == ("run", "signal_rows", "signal_cols") and ds.signal.chunks[0] == (1,) * 8
            np.testing.assert_array_equal(ds.signal.mean("run").values, expected_signal(8).mean(0))
            assert ds.name.values[:, 0, 0].tolist() == [f"run {i}" for i in range(8)]


def test_from_files_and_read_on_worker_processes(client, runs, server):
    for files in (runs, [server.url(path.name) for path in runs[:8]]):
        stacked = tnmap.dask.from_files(files, "signal", columns=3)
        assert stacked.shape == (len(files), 6, 4) and stacked.chunks[2] == (3, 1)
        np.testing.assert_array_equal(stacked.compute(), expected_signal(len(files)))
    assert tnmap.dask.from_files(runs[:3], "name").compute()[:, 0, 0].tolist() == ["run 0", "run 1", "run 2"]
    bag = tnmap.dask.read(runs[:5], squeeze=True)
    assert [entry["name"] for entry in bag.compute()] == [f"run {i}" for i in range(5)]
    assert tnmap.dask.read(runs[:2], keys=["name"]).pluck("name").compute() == ["run 0", "run 1"]


def test_files_that_differ_name_the_first_that_does(client, runs, tmp_path):
    wide = tmp_path / "wide.tnv"
    tnmap.save(wide, {"signal": np.ones((6, 5)), "name": 1.0})
    with pytest.raises(ValueError, match=f"^{wide}: the value 'signal' is a real 6 x 5 matrix, where {runs[0]} holds"):
        tnmap.dask.from_files(runs[:3] + [wide] + runs[3:4], "signal")
    with pytest.raises(ValueError, match=f"^{wide}: the value 'name' is a real 1 x 1 matrix, where .* a string"):
        tnmap.dask.from_files([runs[0], wide], "name")
    with pytest.raises(KeyError, match="holds no value 'other'"):
        tnmap.dask.from_files(runs[:2], "other")


def test_a_damaged_file_among_64(client, runs, tmp_path):
    damaged = tmp_path / "run37.tnv"
    damaged.write_bytes(runs[37].read_bytes()[:-10])
    with pytest.raises(tnmap.FormatError) as local:
        tnmap.info(damaged)
    assert local.value.reason == "the file ends inside a string matrix record (element 1)"
    files = runs[:37] + [damaged] + runs[38:]
    with pytest.raises(tnmap.FormatError) as caught:
        tnmap.dask.from_files(files, "signal").sum().compute()
    assert (caught.value.path, caught.value.offset, caught.value.reason) == (
        str(damaged), local.value.offset, local.value.reason)
    with pytest.raises(tnmap.FormatError, match=f"^{damaged}: offset {local.value.offset}: "):
        xr.open_mfdataset(files, engine="tnmap", combine="nested", concat_dim="run", parallel=True)
    keep = [i for i in range(64) if i != 37]
    for make in (lambda: tnmap.dask.from_files(files, "signal", errors="warn"),
                 lambda: tnmap.dask.read(files, errors="warn")):
        with pytest.warns(tnmap.ReadWarning) as warned:
            collection = make()
        assert [(w.message.path, w.message.offset) for w in warned] == [(str(damaged), local.value.offset)]
        assert "the file is left out" in str(warned[0].message)
        if hasattr(collection, "shape"):
            np.testing.assert_array_equal(collection.compute(), expected_signal()[keep])
        else:
            assert [entry["signal"][0, 0] for entry in collection.compute()] == [float(i) for i in keep]


def test_an_unreachable_url_fails_the_computation_naming_it(client, runs, server):
    url = f"http://127.0.0.1:{closed_port()}/run.tnv"
    with pytest.raises(OSError, match="Cannot connect to host") as caught:
        tnmap.dask.from_files([server.url(runs[0].name), url], "signal")
    assert url in str(caught.value)


def test_a_killed_worker_is_retried_and_the_result_is_right(client, runs, server):
    urls = [server.url(path.name) for path in runs[:16]]
    stacked = tnmap.dask.from_files(urls, "signal")
    server.delay = 0.05  # each request: the blocks of a worker take a second or more
    try:
        future = client.compute(stacked.sum(axis=0))
        deadline = time.monotonic() + 30
        while not any(client.processing().values()):
            assert time.monotonic() < deadline
            time.sleep(0.01)
        victim = next(address for address, tasks in client.processing().items() if tasks)
        os.kill(client.run(os.getpid)[victim], signal.SIGKILL)
        assert not future.done()
        np.testing.assert_array_equal(future.result(timeout=60), expected_signal(16).sum(0))
        assert victim not in client.scheduler_info()["workers"]
    finally:
        server.delay = 0.0
    client.wait_for_workers(2, timeout=60)


# ---- the package's README ----


def test_the_readme_examples_run_as_written(tmp_path):
    """Each Python example of the README's "Many files", in a process of its
    own (one starts a cluster of its own), in a folder with the files they
    name."""
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Many files\n", 1)[1].split("\n## ", 1)[0]
    examples = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(examples) == 3
    (tmp_path / "runs").mkdir()
    for i in range(3):
        tnmap.save(tmp_path / "runs" / f"day{i}.tnv", {"signal": np.full((4, 12), float(i)), "name": f"day {i}"})
    tnmap.save(tmp_path / "run.tnv", {"signal": np.arange(48.0).reshape(4, 12), "name": "one"})
    with zipfile.ZipFile(tmp_path / "runs.zip", "w") as archive:
        archive.write(tmp_path / "run.tnv", "run.tnv")
    for number, example in enumerate(examples, 1):
        script = tmp_path / f"example{number}.py"
        script.write_text(example, encoding="utf-8")
        done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, f"example {number}:\n{done.stderr}"
        assert "Traceback" not in done.stderr and done.stdout
        if number == 2:
            assert "['day 0', 'day 1', 'day 2']" in done.stdout


def test_the_package_imports_none_of_them(tmp_path):
    code = ("import sys\n"
            "for name in ('xarray', 'dask', 'distributed', 'fsspec'):\n"
            "    sys.modules[name] = None  # an import of it fails\n"
            "import tnmap\n"
            f"tnmap.save({str(tmp_path / 'a.tnv')!r}, [1.0])\n"
            f"print(tnmap.load({str(tmp_path / 'a.tnv')!r}, squeeze=True))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "[1.0]\n"), done.stderr
