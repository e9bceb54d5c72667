#!/usr/bin/env python3
"""The Python package's speed and memory beside numpy, pickle, h5py and
scipy on the same data: a 256 MiB real matrix (save in Fortran and in C
order, load, load with mmap=True, info, and the peak memory of the C-order
save and of the load); a 2000x2000 complex matrix (save in both orders); the
peak memory of a load and of info of 10^4 100x100 matrices; 10^6 1x1 values
and a Map of 10^6 entries (save of the floats pickle dumps and of the 1x1
arrays a load gives, load, load with squeeze=True, open() with two values
read beside a full load or h5py's open of as many datasets); 10^5 strings
(save). Each measured in pairs, ours then theirs, interleaved. Writes
RESULTS_DIR/python.rows.json in the benchmark rows form.

Usage: python_bench.py RESULTS_DIR [PAIRS] [--threads]

With --threads, only the rows of loads on 4 threads (to be run on 4 CPUs),
into RESULTS_DIR/python-threads.rows.json.

The package is taken from build/python-venv (made and installed here, without
the network, when missing), so that its C reader is the one measured; the
rows marked "pure Python" measure the same loads without it.
"""
import json
import mmap
import os
import pickle
import random
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_venv import ensure_package  # noqa: E402

ensure_package(__file__)

import numpy as np  # noqa: E402

import tnmap  # noqa: E402
import tnmap._read as reading  # noqa: E402


def settle():
    """Waits, untimed, for an old file that a save releases in a thread of
    its own, so that its release is not timed within the next measurement."""
    for thread in threading.enumerate():
        if thread.name.startswith("tnmap: "):
            thread.join()


def seconds(run, before=None):
    if before:
        before()
    start = time.perf_counter()
    result = run()
    elapsed = time.perf_counter() - start
    del result
    settle()
    return elapsed


def paired(ours, theirs, pairs, before=(None, None), best_of=1):
    """Interleaved timings, ours then theirs (see in_turn)."""
    return in_turn((ours, theirs), pairs, before, best_of)


def in_turn(sides, pairs, before, best_of=1):
    """Interleaved timings of the sides in turn (ours, then a peer, then a
    floor), after one untimed warm-up each; before[i] runs untimed ahead of
    each run of sides[i]. With best_of, a pair runs its sides in turn that
    many times and keeps each side's best: other work (write-back above all)
    only adds time, and a burst of it that hits one run does not decide the
    pair's ratio. Answers each side's list of pairs' times."""
    for side in sides:
        side()
    figures = [[] for _ in sides]
    for _ in range(pairs):
        runs = [[seconds(side, first) for side, first in zip(sides, before)] for _ in range(best_of)]
        for figure, times in zip(figures, zip(*runs)):
            figure.append(min(times))
    return figures


def fresh(*paths):
    """Before each save, untimed: its file removed and every dirty page
    written back. So each save writes a new file from a clean
    start: the system slows a writer down once many pages are dirty, and
    freeing an overwritten file's blocks would be timed within the save.
    One such step for each side, whose file is paths[i]."""
    def before(path):
        settle()
        if os.path.exists(path):
            os.remove(path)
        os.sync()
    return tuple((lambda path=path: before(path)) for path in paths)


def reordering_floor(path, matrix, saved):
    """What a save that must reorder a matrix's elements cannot avoid: one
    sequential read of the matrix, and one write() of the file's bytes
    (those of saved, read once) from a buffer already made, into a new file
    whose space is reserved first, as np.save's and ours are."""
    data = np.fromfile(saved, np.uint8)
    elements = matrix.reshape(-1).view(np.uint64)  # any element's bytes, read as they lie

    def run():
        np.bitwise_or.reduce(elements)
        with open(path, "wb") as file:
            os.posix_fallocate(file.fileno(), 0, data.size)
            file.write(data)
    return run


def alone(run, pairs):
    run()
    return [seconds(run) for _ in range(pairs)]


def pickle_dump(value, path):
    with open(path, "wb") as file:
        pickle.dump(value, file, protocol=pickle.HIGHEST_PROTOCOL)


def pickle_load(path):
    with open(path, "rb") as file:
        return pickle.load(file)


def main():
    arguments = [argument for argument in sys.argv[1:] if argument != "--threads"]
    threads = len(arguments) < len(sys.argv) - 1
    results = arguments[0]
    pairs = int(arguments[1]) if len(arguments) > 1 else 7
    work = os.path.join(results, "tmp-python-threads" if threads else "tmp-python")
    os.makedirs(work, exist_ok=True)
    rows = []
    started = time.perf_counter()
    fast = reading._fast_records
    print("python bench: C reader", "built" if fast else "NOT built (pure Python only)")

    def row(figure, unit, better, ours, reference=None, theirs=None, **goal):
        entry = {"figure": figure, "unit": unit, "better": better, "ours": ours}
        if reference is not None:
            entry.update({"reference": reference, "theirs": theirs})
        entry.update(goal)
        rows.append(entry)
        print(f"python bench: {time.perf_counter() - started:5.0f} s  {figure}", flush=True)

    if threads:
        threads_rows(row, work, pairs)
        write_rows(rows, results, "python-threads.rows.json")
        shutil.rmtree(work, ignore_errors=True)
        return

    # ---- a 256 MiB real matrix, column-major as a matrix language holds it ----
    matrix = np.asfortranarray(np.random.default_rng(1).random((4096, 8192)))
    ours_path = os.path.join(work, "matrix.tnv")
    npy_path = os.path.join(work, "matrix.npy")
    gb = matrix.nbytes / 1e9
    # The matrix's runs take a fraction of a second: each side keeps its best
    # of 3 runs a pair for the saves (write-back weighs on them most), of 2 for
    # the loads.
    a, b = paired(lambda: tnmap.save(ours_path, [matrix]), lambda: np.save(npy_path, matrix), pairs,
                  fresh(ours_path, npy_path), best_of=3)
    row("Python save, 256 MiB real matrix", "GB/s", "higher", [gb / t for t in a], "np.save", [gb / t for t in b],
        goal=0.8)
    # The C-order saves must reorder the elements as they write them (the file
    # holds them by columns): each is measured beside np.save and beside the
    # floor of that (reordering_floor), ours, np.save and the floor in turn.
    floor_name = "one write() of the file's bytes + one read of the matrix"
    floor_path = os.path.join(work, "floor.bin")

    def c_order_save(label, value, path, npy, size_gb):
        tnmap.save(path, [value])
        floor = reordering_floor(floor_path, value, path)
        a, b, f = in_turn((lambda: tnmap.save(path, [value]), lambda: np.save(npy, value), floor), pairs,
                          fresh(path, npy, floor_path), best_of=3)
        row(f"Python save, {label} in C order", "GB/s", "higher", [size_gb / t for t in a], "np.save",
            [size_gb / t for t in b], goal=0.85)
        row(f"Python save, {label} in C order: time over its floor", "ms", "lower", [t * 1e3 for t in a],
            floor=floor_name, floor_values=[t * 1e3 for t in f], floor_goal=1.3)
        os.remove(floor_path)

    c_order_save("256 MiB real matrix", np.ascontiguousarray(matrix), ours_path, npy_path, gb)
    rng = np.random.default_rng(2)
    complex_c = rng.random((2000, 2000)) + 1j * rng.random((2000, 2000))
    complex_gb = complex_c.nbytes / 1e9
    complex_path = os.path.join(work, "complex.tnv")
    complex_npy = os.path.join(work, "complex.npy")  # the real matrix's files stay for the loads below
    value = np.asfortranarray(complex_c)
    a, b = paired(lambda: tnmap.save(complex_path, [value]), lambda: np.save(complex_npy, value), pairs,
                  fresh(complex_path, complex_npy), best_of=3)
    row("Python save, 2000x2000 complex matrix", "GB/s", "higher", [complex_gb / t for t in a], "np.save",
        [complex_gb / t for t in b], goal=0.85)
    c_order_save("2000x2000 complex matrix", complex_c, complex_path, complex_npy, complex_gb)
    complex_c = value = None
    os.remove(complex_path)
    os.remove(complex_npy)
    a, b = paired(lambda: tnmap.load(ours_path), lambda: np.load(npy_path), pairs, best_of=2)
    row("Python load, 256 MiB real matrix", "GB/s", "higher", [gb / t for t in a], "np.load", [gb / t for t in b],
        goal=0.9)
    a, b = paired(lambda: tnmap.load(ours_path, mmap=True), lambda: np.load(npy_path, mmap_mode="r"), pairs,
                  best_of=2)
    row("Python load(mmap=True), 256 MiB real matrix", "ms", "lower", [t * 1e3 for t in a],
        "np.load(mmap_mode='r')", [t * 1e3 for t in b], goal_value=1.0)
    a = alone(lambda: tnmap.info(ours_path), pairs)
    row("Python info, 256 MiB real matrix", "ms", "lower", [t * 1e3 for t in a], goal_value=50)
    matrix = None  # its memory back before the next data

    # Peak memory, each run in a fresh process, ours and the peer's in turn:
    # the growth of the peak resident memory over what the process held before.
    # (np.save writes a C-order array as it lies, adding nothing: no ratio to take.)
    a = [peak_growth("save", ours_path) / 2**20 for _ in range(3)]
    row("Python save, 256 MiB real matrix in C order: peak memory", "MiB", "lower", a, goal_value=16)
    a, b = [], []
    for _ in range(3):
        a.append(peak_growth("load", ours_path) / 2**28)
        b.append(peak_growth("np.load", npy_path) / 2**28)
    row("Python load, 256 MiB real matrix: peak memory", "x the data", "lower", a, "np.load", b, goal_value=1.1)

    many_matrices_rows(row, work)

    # ---- 10^6 1x1 values, and a Map of 10^6 entries ----
    n = 10**6
    values = tnmap.load(_saved(work, "values.tnv", [np.full((1, 1), i + 0.25) for i in range(n)]))
    floats = [i + 0.25 for i in range(n)]
    entries = {"key%08d" % i: value for i, value in enumerate(values)}
    float_entries = {"key%08d" % i: i + 0.25 for i in range(n)}
    for label, data, plain, per in (("10^6 1x1 values", values, floats, "value"),
                                    ("a Map of 10^6 entries", entries, float_entries, "entry")):
        path = os.path.join(work, "many.tnv")
        pickled = os.path.join(work, "many.pkl")
        save_goal, load_goal = (1000, 1500) if per == "value" else (1500, 2000)
        # The save of what pickle dumps (floats, a list or a dict of them) is
        # judged against it; the save of what a load gives (1 x 1 arrays) is
        # shown beside it, against its own goal.
        plain_label = "10^6 floats (a list)" if per == "value" else "a dict of 10^6 floats (a Map)"
        a, b = paired(lambda: tnmap.save(path, plain), lambda: pickle_dump(plain, pickled), pairs,
                      fresh(path, pickled))
        row(f"Python save, {plain_label}", f"ns/{per}", "lower", [t * 1e9 / n for t in a], "pickle.dump",
            [t * 1e9 / n for t in b], goal=1.0)
        a, b = paired(lambda: tnmap.save(path, data), lambda: pickle_dump(plain, pickled), pairs,
                      fresh(path, pickled))
        row(f"Python save, {label}", f"ns/{per}", "lower", [t * 1e9 / n for t in a], "pickle.dump of floats",
            [t * 1e9 / n for t in b], goal_value=save_goal)
        a, b = paired(lambda: tnmap.load(path), lambda: pickle_load(pickled), pairs)
        row(f"Python load, {label}", f"ns/{per}", "lower", [t * 1e9 / n for t in a], "pickle.load of floats",
            [t * 1e9 / n for t in b], goal_value=load_goal)
        a, b = paired(lambda: tnmap.load(path, squeeze=True), lambda: pickle_load(pickled), pairs)
        row(f"Python load, {label} (squeeze=True)", f"ns/{per}", "lower", [t * 1e9 / n for t in a],
            "pickle.load of floats", [t * 1e9 / n for t in b], goal=1.0)
        if per == "value":
            def two_items():
                with tnmap.open(path) as opened:
                    return opened[n // 2], opened[-1]
            a, b = paired(two_items, lambda: tnmap.load(path), pairs)
            row("Python open, 10^6 1x1 values, and two items", "ms", "lower", [t * 1e3 for t in a],
                "tnmap.load of the file", [t * 1e3 for t in b], goal=0.25, goal_value=3)
        else:
            lazy_map_rows(row, path, work, pairs)
        if fast:
            reading._fast_records = None
            # Shown beside the C reader's, without a goal: a few runs are enough.
            row(f"Python load, {label} (pure Python)", f"ns/{per}", "lower",
                [t * 1e9 / n for t in alone(lambda: tnmap.load(path), 3)])
            reading._fast_records = fast

    # ---- 10^5 strings of 1 to 40 characters ----
    rng = random.Random(1)
    texts = ["".join(chr(97 + rng.randrange(26)) for _ in range(rng.randint(1, 40))) for _ in range(10**5)]
    path = os.path.join(work, "texts.tnv")
    pickled = os.path.join(work, "texts.pkl")
    a, b = paired(lambda: tnmap.save(path, texts), lambda: pickle_dump(texts, pickled), pairs, fresh(path, pickled))
    row("Python save, 10^5 strings of 1-40 characters", "ns/string", "lower", [t * 1e9 / 10**5 for t in a],
        "pickle.dump", [t * 1e9 / 10**5 for t in b], goal=1.0)

    shutil.rmtree(work, ignore_errors=True)
    write_rows(rows, results, "python.rows.json")


def write_rows(rows, results, name):
    out = os.path.join(results, name)
    with open(out, "w") as file:
        json.dump({"rows": rows}, file, indent=1)
    for entry in rows:
        ours = sorted(entry["ours"])
        print(f"  {entry['figure']:58s} {ours[len(ours) // 2]:10.3f} {entry['unit']}")
    print(f"python bench: {out}")


def threads_rows(row, work, pairs):
    """Loads of 4 files on 4 threads against the same loads one after the
    other on one thread (the speed-up, run on 4 CPUs), beside np.load's and
    pickle's of the same data: files of 500 100x100 matrices (38 MiB), whose
    elements are copied without the GIL, and files of 10^6 1x1 values, whose
    objects are made with it. Each side of a pair keeps its best of 7 runs
    (of 3 for the 1x1 values, whose runs are 10 times longer), the two sides
    in turn; a run's values are kept until its time is taken
    and freed untimed, on both sides (else the one-thread side would time
    the freeing of each file's values and the four-thread side not).

    The 1x1 row's floor is the speed-up the GIL leaves (Amdahl's bound for 4
    threads): all of a load but a scan of its record heads, which runs
    without the GIL, makes Python objects and holds it."""
    from concurrent.futures import ThreadPoolExecutor
    from tnmap._speedups import RecordIndex
    rng = np.random.default_rng(2)
    ours, npys, pickles, values = [], [], [], []
    for i in range(4):
        matrices = [rng.random((100, 100)) for _ in range(500)]
        ours.append(_saved(work, f"matrices{i}.tnv", matrices))
        npys.append(os.path.join(work, f"matrices{i}.npy"))
        np.save(npys[-1], np.stack(matrices))
        floats = [j + 0.25 + i for j in range(10**6)]
        values.append(_saved(work, f"values{i}.tnv", floats))
        pickles.append(os.path.join(work, f"values{i}.pkl"))
        pickle_dump(floats, pickles[-1])
    matrices = floats = None

    def best(run, times=3):
        return min(seconds(run) for _ in range(times))

    def scan_heads(path):
        """A scan of the file's record heads alone, as open() makes it."""
        with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as data:
            view = memoryview(data)
            index = RecordIndex(view, 6, 2)
            index.scan(len(view))
            del index
            view.release()

    with ThreadPoolExecutor(4) as pool:
        def speedup(load, paths, times):
            """One pair's speed-up, and the one-thread side's seconds."""
            one = best(lambda: [load(path) for path in paths], times)
            four = best(lambda: list(pool.map(load, paths)), times)
            return one / four, one

        for label, our_paths, peer, peer_paths, loader, times, goal in (
                ("500 100x100 matrices", ours, "np.load", npys, np.load, 7, {"goal": 1.0}),
                ("10^6 1x1 values", values, "pickle.load", pickles, pickle_load, 3, {"goal_value": 1.5})):
            for run in (lambda: [tnmap.load(path) for path in our_paths], lambda: list(pool.map(loader, peer_paths))):
                seconds(run)  # warm: the files' pages, the threads, the allocator
            a, b, floor = [], [], []
            for _ in range(pairs):
                ratio, one = speedup(tnmap.load, our_paths, times)
                a.append(ratio)
                b.append(speedup(loader, peer_paths, times)[0])
                if "goal_value" in goal:
                    share = 1 - best(lambda: [scan_heads(path) for path in our_paths]) / one
                    floor.append(1 / (share + (1 - share) / 4))
            if floor:
                goal.update({"floor": "Amdahl's bound: all but the scan of the heads holds the GIL",
                             "floor_values": floor, "floor_goal": 0.9, "either": True})
            row(f"Python load of 4 files of {label} on 4 threads: speed-up", "x one thread", "higher", a, peer, b,
                **goal)


def many_matrices_rows(row, work):
    """A dict of 10^4 100x100 matrices (763 MiB): the peak memory of its load
    beside pickle's, and of info beside scipy.io.whosmat's of the same in a
    .mat file, each in a fresh process."""
    rng = np.random.default_rng(1)
    data = {"m%05d" % i: rng.random((100, 100)) for i in range(10**4)}
    nbytes = sum(value.nbytes for value in data.values())
    path = _saved(work, "matrices.tnv", data)
    pickled = os.path.join(work, "matrices.pkl")
    pickle_dump(data, pickled)
    try:
        import scipy.io
        mat = os.path.join(work, "matrices.mat")
        scipy.io.savemat(mat, data)
    except ImportError:
        mat = None
    data = None
    a, b = [], []
    for _ in range(3):
        a.append(peak_growth("load", path) / nbytes)
        b.append(peak_growth("pickle", pickled) / nbytes)
    row("Python load, a dict of 10^4 100x100 matrices: peak memory", "x the data", "lower", a, "pickle.load", b,
        goal_value=1.1)
    a = [peak_growth("info", path) / 2**20 for _ in range(3)]
    if mat is not None:
        b = [peak_growth("whosmat", mat) / 2**20 for _ in range(3)]
        row("Python info, a dict of 10^4 100x100 matrices: peak memory", "MiB", "lower", a, "scipy.io.whosmat", b,
            goal_value=16)
    else:
        row("Python info, a dict of 10^4 100x100 matrices: peak memory", "MiB", "lower", a, goal_value=16)
    for name in (path, pickled, mat):
        if name is not None:
            os.remove(name)


def lazy_map_rows(row, path, work, pairs):
    """open() of the Map of 10^6 entries and two of its values, and
    load(keys=) of the two, beside h5py's open of a file of as many datasets
    and a read of two; and the memory the open and the reads add in a fresh
    process, beyond the pages of the file they touch."""
    try:
        import h5py
    except ImportError:
        print("python bench: no h5py, the lazy Map rows are left out")
        return
    n = 10**6
    wanted = ["key%08d" % (n // 2), "key%08d" % (n - 1)]
    h5_path = os.path.join(work, "many.h5")
    # The same file as file[key] = np.full((1, 1), ...) makes (the same
    # layout, fill time and size), through h5py's low-level calls, which
    # make the 10^6 datasets in a third of the time.
    with h5py.File(h5_path, "w") as file:
        space = h5py.h5s.create_simple((1, 1))
        for i in range(n):
            dataset = h5py.h5d.create(file.id, b"key%08d" % i, h5py.h5t.IEEE_F64LE, space)
            dataset.write(h5py.h5s.ALL, h5py.h5s.ALL, np.full((1, 1), i + 0.25))

    def ours():
        with tnmap.open(path) as opened:
            return [opened[key] for key in wanted]

    def theirs():
        with h5py.File(h5_path, "r") as file:
            return [file[key][()] for key in wanted]

    a, b = paired(ours, theirs, pairs)
    row("Python open, a Map of 10^6 entries, and two values", "ms", "lower", [t * 1e3 for t in a],
        "h5py open + 2 datasets", [t * 1e3 for t in b], goal=8, goal_value=30)
    a, b = paired(lambda: tnmap.load(path, keys=wanted), theirs, pairs)
    row("Python load(keys=[2 keys]), a Map of 10^6 entries", "ms", "lower", [t * 1e3 for t in a],
        "h5py open + 2 datasets", [t * 1e3 for t in b], goal=8, goal_value=30)
    a, b = [], []
    for _ in range(3):
        a.append((peak_growth("open", path) - os.path.getsize(path)) / 2**20)
        b.append(peak_growth("h5py", h5_path) / 2**20)
    row("Python open + two values, a Map of 10^6 entries: peak memory beyond the file", "MiB", "lower", a,
        "h5py open + 2 datasets", b, goal_value=32)
    os.remove(h5_path)


PEAK_CHILD = r"""
import sys
import numpy as np
import tnmap


def peak():  # this process's own high-water mark (ru_maxrss starts at the parent's)
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))


what, path = sys.argv[1], sys.argv[2]
if what == "save":
    matrix = np.ascontiguousarray(np.random.default_rng(1).random((4096, 8192)))
if what == "h5py":
    import h5py
if what == "whosmat":
    import scipy.io
if what == "pickle":
    import pickle
before = peak()
if what == "save":
    tnmap.save(path, [matrix])
elif what == "load":
    values = tnmap.load(path)
elif what == "info":
    values = tnmap.info(path)
elif what == "whosmat":
    values = scipy.io.whosmat(path)
elif what == "pickle":
    with open(path, "rb") as file:
        values = pickle.load(file)
elif what == "open":
    with tnmap.open(path) as opened:
        values = [opened["key00500000"], opened["key00999999"]]
elif what == "h5py":
    with h5py.File(path, "r") as file:
        values = [file["key00500000"][()], file["key00999999"][()]]
else:
    values = np.load(path)
print(peak() - before)
"""


def peak_growth(what, path):
    """The peak resident memory a save of the C-order matrix, or a load or
    an open of path (and two values), adds in a fresh process."""
    settle()
    result = subprocess.run([sys.executable, "-c", PEAK_CHILD, what, path], capture_output=True, text=True,
                            check=True)
    return int(result.stdout)


def _saved(work, name, values):
    path = os.path.join(work, name)
    tnmap.save(path, values)
    return path


main()
