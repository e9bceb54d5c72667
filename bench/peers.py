#!/usr/bin/env python3
"""The Python peers on the benchmarks' data: np.save / np.load of a 256 MiB
float64 array, and pickle of a list of n floats and of a dict of n string keys
to floats (the Map benchmark's keys). Prints one JSON object; each figure is
the median of a few runs. Usage: peers.py WORK_DIR N..."""
import json
import os
import pickle
import statistics
import sys
import time

import numpy as np


def median_seconds(run, repeats, before=None):
    times = []
    for _ in range(repeats):
        if before:
            before()
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    work = sys.argv[1]
    sizes = [int(n) for n in sys.argv[2:]]
    out = {}

    array = np.random.default_rng(1).random(2**25)  # 256 MiB
    path = os.path.join(work, "numpy.npy")
    out["np_save_gbps"] = array.nbytes / median_seconds(lambda: np.save(path, array), 5) / 1e9
    out["np_load_gbps"] = array.nbytes / median_seconds(lambda: np.load(path), 5) / 1e9
    del array

    def dump(value, file):
        with open(file, "wb") as f:
            pickle.dump(value, f, protocol=pickle.HIGHEST_PROTOCOL)

    def load(file):
        with open(file, "rb") as f:
            return pickle.load(f)

    for name, make in (("list", lambda n: [i + 0.25 for i in range(n)]),
                       ("dict", lambda n: {"key%08d" % i: i + 0.25 for i in range(n)})):
        for n in sizes:
            value = make(n)
            file = os.path.join(work, "pickle-%s-%d.pkl" % (name, n))
            out.setdefault("pickle_%s_dump_ns" % name, {})[str(n)] = median_seconds(lambda: dump(value, file), 3,
                                                                            lambda: os.path.exists(file) and os.remove(file)) * 1e9 / n
            del value
            out.setdefault("pickle_%s_load_ns" % name, {})[str(n)] = median_seconds(lambda: load(file), 3) * 1e9 / n
    print(json.dumps(out))


main()
