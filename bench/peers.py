#!/usr/bin/env python3
"""The Python peers of the module's benchmarks, one measurement per command:
reads commands on stdin, one a line, and answers each with one line, the
seconds the measurement took. Started once by module_bench, so the
interpreter's start-up is never measured. Usage: peers.py WORK_DIR

Commands:
  np_save                 np.save of a 256 MiB float64 array to a new file
  np_load                 np.load of that file
  pickle_dump KIND N      pickle.dump of KIND (list: n floats i + 0.25; dict:
                          n keys "key%08d" to floats, the Map benchmark's) to
                          a new file
  pickle_load KIND N      pickle.load of that file
"""
import os
import pickle
import sys
import time

import numpy as np

MAKERS = {
    "list": lambda n: [i + 0.25 for i in range(n)],
    "dict": lambda n: {"key%08d" % i: i + 0.25 for i in range(n)},
}


class Peers:
    def __init__(self, work):
        self.work = work
        self.array = None
        self.values = {}

    def npy_path(self):
        return os.path.join(self.work, "numpy.npy")

    def pickle_path(self, kind, n):
        return os.path.join(self.work, "pickle-%s-%d.pkl" % (kind, n))

    def np_save(self):
        if self.array is None:
            self.array = np.random.default_rng(1).random(2**25)  # 256 MiB
        path = self.npy_path()
        remove(path)  # a new file each time, as the module's saves write
        start = time.perf_counter()
        np.save(path, self.array)
        return time.perf_counter() - start

    def np_load(self):
        start = time.perf_counter()
        array = np.load(self.npy_path())
        seconds = time.perf_counter() - start
        del array
        return seconds

    def pickle_dump(self, kind, n):
        n = int(n)
        value = self.values.get((kind, n))
        if value is None:
            value = self.values[(kind, n)] = MAKERS[kind](n)
        path = self.pickle_path(kind, n)
        remove(path)
        start = time.perf_counter()
        with open(path, "wb") as f:
            pickle.dump(value, f, protocol=pickle.HIGHEST_PROTOCOL)
        return time.perf_counter() - start

    def pickle_load(self, kind, n):
        path = self.pickle_path(kind, int(n))
        if not os.path.exists(path):
            self.pickle_dump(kind, n)
        start = time.perf_counter()
        with open(path, "rb") as f:
            value = pickle.load(f)
        seconds = time.perf_counter() - start
        del value
        return seconds


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def main():
    peers = Peers(sys.argv[1])
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        seconds = getattr(peers, words[0])(*words[1:])
        sys.stdout.write("%.9f\n" % seconds)
        sys.stdout.flush()
    for path in [peers.npy_path()] + [peers.pickle_path(k, n) for k, n in peers.values]:
        remove(path)


main()
