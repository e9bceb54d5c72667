#!/usr/bin/env python3
"""Resident memory per entry of a loaded Map beside a Python dict of the same
keys (k0000000, k0000001, ...) to floats, loaded by pickle.

Usage: map_memory.py RESULTS_DIR [MAP_MEMORY_BINARY]

Writes RESULTS_DIR/map_memory.rows.json. Each measurement is a fresh process
that loads the file and reports its resident growth; the Map's and the dict's
runs alternate (A B A B ...). The files go to RESULTS_DIR/tmp and are removed
at the end. TN_MAP_BENCH_MAX_N=1000000 leaves out 10^7; TN_MAP_MEMORY_PAIRS
sets the pairs per size (3 at 10^6; 2 at 10^7, where a pair takes seconds):
fewer than the timed rows' 7, since these figures repeat to the page from
run to run (their min-max spans under 0.1%)."""
import json
import os
import pickle
import subprocess
import sys

GOAL_BYTES_PER_ENTRY = 150
SIZES = (1_000_000, 10_000_000)


def status_bytes(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field + " not in /proc/self/status")


def dict_load(path):
    """One measurement of the peer: prints what map_memory load prints."""
    before = status_bytes("VmRSS:")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    with open(path, "rb") as f:
        value = pickle.load(f)
    after = status_bytes("VmRSS:")
    peak = status_bytes("VmHWM:")
    print(json.dumps({"entries": len(value), "rss_bytes": after - before, "peak_bytes": peak - before}))


def dict_save(n, path):
    value = {"k%07d" % i: i + 0.25 for i in range(n)}
    with open(path, "wb") as f:
        pickle.dump(value, f, protocol=pickle.HIGHEST_PROTOCOL)


def measure(command, n):
    result = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    if result["entries"] != n:
        raise RuntimeError("%s loaded %d entries, not %d" % (command, result["entries"], n))
    return result


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--dict-load":
        return dict_load(sys.argv[2])
    if len(sys.argv) == 4 and sys.argv[1] == "--dict-save":
        return dict_save(int(sys.argv[2]), sys.argv[3])

    results = sys.argv[1]
    here = os.path.dirname(os.path.abspath(__file__))
    binary = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "build", "bench", "bin", "map_memory")
    work = os.path.join(results, "tmp")
    os.makedirs(work, exist_ok=True)
    max_n = int(os.environ.get("TN_MAP_BENCH_MAX_N", SIZES[-1]))
    pairs_set = os.environ.get("TN_MAP_MEMORY_PAIRS")
    python = sys.executable

    rows = []
    for n in (n for n in SIZES if n <= max_n):
        map_file = os.path.join(work, "map_memory-%d.tnv" % n)
        dict_file = os.path.join(work, "map_memory-%d.pkl" % n)
        subprocess.run([binary, "save", str(n), map_file], check=True)
        subprocess.run([python, __file__, "--dict-save", str(n), dict_file], check=True)
        ours, theirs, ours_peak, theirs_peak = [], [], [], []
        for _ in range(int(pairs_set) if pairs_set else 3 if n < 10_000_000 else 2):
            a = measure([binary, "load", map_file], n)
            b = measure([python, __file__, "--dict-load", dict_file], n)
            ours.append(a["rss_bytes"] / n)
            theirs.append(b["rss_bytes"] / n)
            ours_peak.append(a["peak_bytes"] / n)
            theirs_peak.append(b["peak_bytes"] / n)
        os.remove(map_file)
        os.remove(dict_file)
        size = "1e%d" % (len(str(n)) - 1)
        rows.append({"figure": "Map %s loaded: RSS per entry" % size, "unit": "bytes", "better": "lower",
                     "ours": ours, "reference": "Python dict (pickle.load)", "theirs": theirs,
                     "goal_value": GOAL_BYTES_PER_ENTRY})
        rows.append({"figure": "Map %s load: peak RSS per entry" % size, "unit": "bytes", "better": "lower",
                     "ours": ours_peak, "reference": "Python dict (pickle.load)", "theirs": theirs_peak})
    with open(os.path.join(results, "map_memory.rows.json"), "w") as out:
        json.dump({"rows": rows}, out, indent=1)
        out.write("\n")


main()
