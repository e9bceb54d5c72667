#!/usr/bin/env python3
"""Times `tnmap run` on scripts whose one line is `x = [...]` of N numbers,
for N doubling, and prints the time per number: a parser in linear time keeps
it flat as N grows. A second script of each size ends its line with a syntax
error, which tnmap must place at the right column; a third is one line of N
statements `x = 1;`, run with --echo. Usage:
tnmap_script_bench.py TNMAP [N...]   (default N: 10000 20000 40000 80000 160000)"""
import os
import subprocess
import sys
import tempfile
import time

tnmap = sys.argv[1]
sizes = [int(n) for n in sys.argv[2:]] or [10000, 20000, 40000, 80000, 160000]


def timed_run(path):
    start = time.perf_counter()
    done = subprocess.run([tnmap, "run", path], capture_output=True, text=True)
    return time.perf_counter() - start, done


with tempfile.TemporaryDirectory() as folder:
    print(f"{'numbers':>10} {'line bytes':>12} {'run s':>8} {'ns/number':>10} {'error s':>8} {'N statements s':>15}")
    for n in sizes:
        line = "x = [" + " ".join(str(1 + i % 997 * 0.5) for i in range(n)) + "];\n"
        path = os.path.join(folder, "long.tn")
        with open(path, "w") as f:
            f.write(line)
        seconds, done = timed_run(path)
        if done.returncode != 0:
            sys.exit(f"tnmap run failed on {n} numbers: {done.stderr}")
        # The same line with an '@' before its closing bracket.
        broken = line[:-3] + " @];\n"
        with open(path, "w") as f:
            f.write(broken)
        error_seconds, done = timed_run(path)
        expected = f"line 1, column {len(broken) - 3}:"
        if expected not in done.stderr:
            sys.exit(f"expected {expected!r} in the error, got {done.stderr!r}")
        with open(path, "w") as f:
            f.write("x = 1;" * n + "\n")
        start = time.perf_counter()
        done = subprocess.run([tnmap, "run", "--echo", path], capture_output=True)
        statements_seconds = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"tnmap run --echo failed on {n} statements: {done.stderr}")
        print(f"{n:>10} {len(line):>12} {seconds:>8.3f} {seconds / n * 1e9:>10.0f} {error_seconds:>8.3f}"
              f" {statements_seconds:>15.3f}")
