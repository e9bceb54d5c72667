#!/usr/bin/env python3
"""Many value files beside their peers, on a Dask LocalCluster of worker
processes, each worker pinned to a CPU of its own:

- mfdataset: 32 Map files of 16 MiB (a 1024 x 2048 real matrix and two small
  values each): xr.open_mfdataset + the mean over the files, at 1, 2 and 4
  workers, against the same data as netCDF-4 (HDF5) files through
  engine="h5netcdf" and as .npy files through dask.array.from_npy_stack,
  measured in turn (ours, h5netcdf, npy) pair by pair; and ours at 4
  workers against 4 times ours at 1 (the scaling); and the same mean of
  tnmap.dask.from_files, a Dask array as from_npy_stack's, beside it.
- map: xr.open_dataset of a Map of 10^4 matrices (16 x 16) and two columns
  of one of them, against h5netcdf's open of 10^3 of those variables taken
  10 times (its open slows per variable as the variables grow: see
  map_rows): the time (local files), and the bytes read (ours over http
  from a local server, what it sent; h5netcdf's through a file object that
  counts what HDF5 reads).
- http: the bytes fetched over http://127.0.0.1 (a local server) for info of
  a Map of 8 values of 1 MiB and for one of its values, against what the
  file's heads, names and shapes (and that value) hold.

Usage: many_files_bench.py RESULTS_DIR [--groups mfdataset,map,http] [--pairs N]
Writes RESULTS_DIR/many_files.rows.json, with the rows of the groups run
(all three by default), so that one group can be run on its own:
    python3 bench/many_files_bench.py build/bench/results --groups mfdataset

The workers take the last CPUs this process may use (the client the one
before them); on a machine others use at the same time the figures move
with what they run.
"""
import argparse
import io
import json
import os
import pickle
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_venv import TOP, ensure_package  # noqa: E402

ensure_package(__file__)

import numpy as np  # noqa: E402
import xarray as xr  # noqa: E402
import dask.array as da  # noqa: E402
from dask.distributed import Client, LocalCluster  # noqa: E402

import tnmap  # noqa: E402
import tnmap.dask  # noqa: E402, F401

sys.path.insert(0, os.path.join(TOP, "python", "tests"))
from http_files import FileServer  # noqa: E402

FILES = 32  # 64 took twice the time; at 32 the ratios came out up to 0.1 higher, in the same classes
ROWS, COLS = 1024, 2048  # 16 MiB
WORKERS = (1, 2, 4)


def seconds(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def make_runs(work):
    """The files in each of the three forms."""
    ours, theirs, stack = os.path.join(work, "ours"), os.path.join(work, "h5"), os.path.join(work, "npy")
    for folder in (ours, theirs, stack):
        os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(1)
    for i in range(FILES):
        signal = np.asfortranarray(rng.random((ROWS, COLS)))
        tnmap.save(os.path.join(ours, f"run{i:02d}.tnv"), {"signal": signal, "number": float(i), "name": f"run {i}"})
        xr.Dataset({"signal": (("signal_rows", "signal_cols"), signal), "number": ((), float(i))}).to_netcdf(
            os.path.join(theirs, f"run{i:02d}.nc"), engine="h5netcdf")
        np.save(os.path.join(stack, f"{i}.npy"), signal[np.newaxis])
    with open(os.path.join(stack, "info"), "wb") as file:  # as dask.array.to_npy_stack writes it
        pickle.dump({"chunks": ((1,) * FILES, (ROWS,), (COLS,)), "dtype": np.dtype(float), "axis": 0}, file)
    return ([os.path.join(ours, f"run{i:02d}.tnv") for i in range(FILES)],
            [os.path.join(theirs, f"run{i:02d}.nc") for i in range(FILES)], stack)


def mfdataset_rows(row, work, pairs):
    began = time.perf_counter()
    ours_paths, h5_paths, stack = make_runs(work)
    print(f"  the files made in {time.perf_counter() - began:.0f} s", flush=True)
    gib = FILES * ROWS * COLS * 8 / 2**30
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < max(WORKERS) + 1:
        print(f"many files bench: {len(cpus)} CPUs, fewer than {max(WORKERS) + 1}: mfdataset left out")
        return
    os.sched_setaffinity(0, {cpus[-max(WORKERS) - 1]})

    def ours():
        with xr.open_mfdataset(ours_paths, engine="tnmap", combine="nested", concat_dim="run", parallel=True) as ds:
            ds["signal"].mean("run", skipna=False).compute()  # the arithmetic of the npy side

    def h5netcdf():
        with xr.open_mfdataset(h5_paths, engine="h5netcdf", combine="nested", concat_dim="run", parallel=True) as ds:
            ds["signal"].mean("run", skipna=False).compute()  # the arithmetic of the npy side

    def npy():
        da.from_npy_stack(stack).mean(axis=0).compute()

    def from_files():
        tnmap.dask.from_files(ours_paths, "signal").mean(axis=0).compute()

    speeds = {}
    for workers in WORKERS:
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                          silence_logs=40) as cluster, Client(cluster) as client:
            for cpu, address in zip(cpus[-workers:], sorted(client.scheduler_info()["workers"])):
                client.run(os.sched_setaffinity, 0, {cpu}, workers=[address])
            runs = (("ours", ours), ("h5netcdf", h5netcdf), ("npy", npy), ("from_files", from_files))
            for _, run in runs:  # warm-up: the workers' imports, the files' pages
                run()
            times = {name: [] for name, _ in runs}
            for _ in range(pairs):
                for name, run in runs:
                    times[name].append(seconds(run))
        print(f"  {workers} workers measured in {time.perf_counter() - began:.0f} s", flush=True)
        speeds[workers] = [gib / t for t in times["ours"]]
        label = f"open_mfdataset + mean, {FILES} x 16 MiB, {workers} worker{'s' if workers > 1 else ''}"
        row(f"{label}", "GiB/s", "higher", speeds[workers], 'engine="h5netcdf"', [gib / t for t in times["h5netcdf"]],
            goal=1.0)
        row(f"{label}, against .npy", "GiB/s", "higher", speeds[workers], "da.from_npy_stack",
            [gib / t for t in times["npy"]], goal=1.0)
        row(f"tnmap.dask.from_files + mean, {FILES} x 16 MiB, {workers} worker{'s' if workers > 1 else ''}", "GiB/s",
            "higher", [gib / t for t in times["from_files"]], "da.from_npy_stack", [gib / t for t in times["npy"]],
            goal=1.0)
        print(f"  {workers} workers: ours {statistics.median(speeds[workers]):.2f} GiB/s, h5netcdf "
              f"{statistics.median([gib / t for t in times['h5netcdf']]):.2f}, npy "
              f"{statistics.median([gib / t for t in times['npy']]):.2f}, from_files "
              f"{statistics.median([gib / t for t in times['from_files']]):.2f}")
    top = max(WORKERS)
    row(f"open_mfdataset + mean, scaling at {top} workers", "x linear", "higher",
        [fast / (top * slow) for fast, slow in zip(speeds[top], speeds[1])], goal_value=0.8)


class CountingFile(io.RawIOBase):
    """A local file that counts the bytes read from it."""

    def __init__(self, path):
        self.file = open(path, "rb")
        self.read_bytes = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        return self.file.seek(offset, whence)

    def tell(self):
        return self.file.tell()

    def readinto(self, target):
        n = self.file.readinto(target)
        self.read_bytes += n or 0
        return n

    def close(self):
        self.file.close()
        super().close()


def map_rows(row, work, pairs):
    """Ours with 10^4 variables; h5netcdf with 250, its time and bytes taken
    40 times: its open takes longer per variable the more variables a file
    holds (here 5 s for 10^3, 25 s for 2 x 10^3, 85 s for 4 x 10^3), so this
    is less than its own time for 10^4, which would take many minutes."""
    count, peer_count, side = 10**4, 250, 16
    rng = np.random.default_rng(2)
    values = {f"m{i:05d}": rng.random((side, side)) for i in range(count)}
    ours_path, h5_path = os.path.join(work, "map.tnv"), os.path.join(work, "map.nc")
    tnmap.save(ours_path, values)
    xr.Dataset({key: (("rows", "cols"), values[key]) for key in list(values)[:peer_count]}).to_netcdf(
        h5_path, engine="h5netcdf")
    key, peer_key = f"m{count // 2:05d}", f"m{peer_count // 2:05d}"
    scale = count / peer_count

    def ours(source=ours_path):
        with xr.open_dataset(source, engine="tnmap") as ds:
            assert np.array_equal(ds[key][:, :2].values, values[key][:, :2])

    def h5netcdf(source=h5_path):
        with xr.open_dataset(source, engine="h5netcdf") as ds:
            assert np.array_equal(ds[peer_key][:, :2].values, values[peer_key][:, :2])

    ours()
    h5netcdf()
    a, b = [], []
    for _ in range(pairs):
        a.append(seconds(ours))
        b.append(seconds(h5netcdf))
    figure = "open_dataset of a Map of 10^4 16 x 16 matrices, one sliced"
    peer = f'engine="h5netcdf", {peer_count} variables x {count // peer_count}'
    row(figure, "ms", "lower", [t * 1e3 for t in a], peer, [t * 1e3 * scale for t in b], goal=1.0)
    with FileServer({"map.tnv": ours_path}) as server:
        server.counted()
        ours(server.url("map.tnv"))
        sent = server.counted()
    counting = CountingFile(h5_path)
    h5netcdf(counting)
    row(f"{figure}: bytes read (ours over http)", "MiB", "lower", [sent / 2**20], peer + " (HDF5's reads)",
        [counting.read_bytes * scale / 2**20], goal=1.0)
    print(f"  map: ours {statistics.median(a) * 1e3:.0f} ms, {sent} bytes; h5netcdf {statistics.median(b) * 1e3:.0f} "
          f"ms, {counting.read_bytes} bytes for {peer_count} variables")


def http_rows(row, work):
    rng = np.random.default_rng(3)
    entries = {f"v{i}": rng.random((512, 256)) for i in range(8)}
    entries.update({"name": "eight values", "count": 8.0})
    path = os.path.join(work, "values.tnv")
    tnmap.save(path, entries)
    contents = tnmap.info(path)
    heads = os.path.getsize(path) - sum(entry.nbytes for entry in contents)  # heads, names, shapes, counts
    value = entries["v5"].nbytes
    info_ratio, value_ratio = [], []
    with FileServer({"values.tnv": path}) as server:
        for _ in range(3):
            server.counted()
            tnmap.info(server.url("values.tnv"))
            info_ratio.append(server.counted() / heads)
            with tnmap.open(server.url("values.tnv")) as opened:
                opened["v5"]
            value_ratio.append(server.counted() / (heads + value))
    row("http: bytes fetched for info, over what the heads hold", "x", "lower", info_ratio, goal_value=2.0)
    row("http: bytes fetched for one value, over the heads and the value", "x", "lower", value_ratio, goal_value=2.0)
    print(f"  http: info {info_ratio[0]:.2f} x the {heads} bytes of the heads; one value {value_ratio[0]:.3f} x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--groups", default="mfdataset,map,http")
    parser.add_argument("--pairs", type=int, default=5)
    options = parser.parse_args()
    groups = options.groups.split(",")
    work = os.path.join(options.results, "tmp-many-files")
    os.makedirs(work, exist_ok=True)
    rows = []

    def row(figure, unit, better, ours, reference=None, theirs=None, **goal):
        entry = {"figure": "many files: " + figure, "unit": unit, "better": better, "ours": ours}
        if reference is not None:
            entry.update({"reference": reference, "theirs": theirs})
        entry.update(goal)
        rows.append(entry)

    try:
        for group, run in (("http", lambda: http_rows(row, work)), ("map", lambda: map_rows(row, work, options.pairs)),
                           ("mfdataset", lambda: mfdataset_rows(row, work, options.pairs))):
            if group in groups:
                began = time.perf_counter()
                run()
                print(f"many files bench: {group} took {time.perf_counter() - began:.0f} s", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    out = os.path.join(options.results, "many_files.rows.json")
    with open(out, "w") as file:
        json.dump({"rows": rows}, file, indent=1)
    print(f"many files bench: {out}")


if __name__ == "__main__":  # the workers are spawned: they import this file, and must not run it
    main()
