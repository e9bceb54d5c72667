#!/usr/bin/env python3
"""The Python package's speed beside numpy and pickle on the same data:
a 256 MiB real matrix (load, save, load with mmap=True), 10^6 1x1 values and a
Map of 10^6 entries (load and save), each measured in pairs, ours then theirs,
interleaved. Writes RESULTS_DIR/python.rows.json in the benchmark rows form.

Usage: python_bench.py RESULTS_DIR [PAIRS]

The package is taken from build/python-venv (made and installed here, without
the network, when missing), so that its C reader is the one measured; the
rows marked "pure Python" measure the same loads without it.
"""
import json
import os
import pickle
import shutil
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENV = os.path.join(TOP, "build", "python-venv")
VENV_PYTHON = os.path.join(VENV, "bin", "python")


def ensure_package():
    """Re-runs this script in the package's virtual environment unless it
    already runs there."""
    if os.path.realpath(sys.prefix) == os.path.realpath(VENV):
        return
    if not os.path.exists(VENV_PYTHON):
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", VENV], check=True)
    subprocess.run([VENV_PYTHON, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-index", "--no-deps",
                    "--force-reinstall", os.path.join(TOP, "python")], check=True)
    shutil.rmtree(os.path.join(TOP, "python", "build"), ignore_errors=True)
    os.execv(VENV_PYTHON, [VENV_PYTHON, os.path.abspath(__file__), *sys.argv[1:]])


ensure_package()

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
    """Interleaved timings, ours then theirs, after one untimed warm-up each;
    before[0] and before[1] run untimed ahead of each of ours and theirs.
    With best_of, a pair runs its sides in turn that many times and keeps
    each side's best: other work (write-back above all) only adds time, and
    a burst of it that hits one run does not decide the pair's ratio."""
    ours()
    theirs()
    a, b = [], []
    for _ in range(pairs):
        runs = [(seconds(ours, before[0]), seconds(theirs, before[1])) for _ in range(best_of)]
        a.append(min(run[0] for run in runs))
        b.append(min(run[1] for run in runs))
    return a, b


def fresh(ours, theirs):
    """Before each save, untimed: its file removed and every dirty page
    written back. So each save writes a new file from a clean
    start: the system slows a writer down once many pages are dirty, and
    freeing an overwritten file's blocks would be timed within the save."""
    def before(path):
        settle()
        if os.path.exists(path):
            os.remove(path)
        os.sync()
    return (lambda: before(ours)), (lambda: before(theirs))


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
    results = sys.argv[1]
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    work = os.path.join(results, "tmp-python")
    os.makedirs(work, exist_ok=True)
    rows = []
    fast = reading._fast_records
    print("python bench: C reader", "built" if fast else "NOT built (pure Python only)")

    def row(figure, unit, better, ours, reference=None, theirs=None, **goal):
        entry = {"figure": figure, "unit": unit, "better": better, "ours": ours}
        if reference is not None:
            entry.update({"reference": reference, "theirs": theirs})
        entry.update(goal)
        rows.append(entry)

    # ---- a 256 MiB real matrix, column-major as a matrix language holds it ----
    matrix = np.asfortranarray(np.random.default_rng(1).random((4096, 8192)))
    ours_path = os.path.join(work, "matrix.tnv")
    npy_path = os.path.join(work, "matrix.npy")
    gb = matrix.nbytes / 1e9
    # The matrix's runs take a fraction of a second: each side keeps its best
    # of 3 runs a pair for the save (write-back weighs on it most), of 2 for
    # the loads.
    a, b = paired(lambda: tnmap.save(ours_path, [matrix]), lambda: np.save(npy_path, matrix), pairs,
                  fresh(ours_path, npy_path), best_of=3)
    row("Python save, 256 MiB real matrix", "GB/s", "higher", [gb / t for t in a], "np.save", [gb / t for t in b],
        goal=0.9)
    a, b = paired(lambda: tnmap.load(ours_path), lambda: np.load(npy_path), pairs, best_of=2)
    row("Python load, 256 MiB real matrix", "GB/s", "higher", [gb / t for t in a], "np.load", [gb / t for t in b],
        goal=0.9)
    a, b = paired(lambda: tnmap.load(ours_path, mmap=True), lambda: np.load(npy_path, mmap_mode="r"), pairs,
                  best_of=2)
    row("Python load(mmap=True), 256 MiB real matrix", "ms", "lower", [t * 1e3 for t in a],
        "np.load(mmap_mode='r')", [t * 1e3 for t in b], goal_value=1.0)
    matrix = None  # its memory back before the next data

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
        a, b = paired(lambda: tnmap.save(path, data), lambda: pickle_dump(plain, pickled), pairs,
                      fresh(path, pickled))
        row(f"Python save, {label}", f"ns/{per}", "lower", [t * 1e9 / n for t in a], "pickle.dump of floats",
            [t * 1e9 / n for t in b], goal_value=save_goal)
        a, b = paired(lambda: tnmap.load(path), lambda: pickle_load(pickled), pairs)
        row(f"Python load, {label}", f"ns/{per}", "lower", [t * 1e9 / n for t in a], "pickle.load of floats",
            [t * 1e9 / n for t in b], goal_value=load_goal)
        if fast:
            reading._fast_records = None
            # Shown beside the C reader's, without a goal: a few runs are enough.
            row(f"Python load, {label} (pure Python)", f"ns/{per}", "lower",
                [t * 1e9 / n for t in alone(lambda: tnmap.load(path), 3)])
            reading._fast_records = fast

    shutil.rmtree(work, ignore_errors=True)
    out = os.path.join(results, "python.rows.json")
    with open(out, "w") as file:
        json.dump({"rows": rows}, file, indent=1)
    for entry in rows:
        ours = sorted(entry["ours"])
        print(f"  {entry['figure']:58s} {ours[len(ours) // 2]:10.3f} {entry['unit']}")
    print(f"python bench: {out}")


def _saved(work, name, values):
    path = os.path.join(work, name)
    tnmap.save(path, values)
    return path


main()
