#!/usr/bin/python3
"""tnmap show's speed and memory: `show --summary` of a file of 10^6 records
(goal: at most 1 s) and `show` of a 256 MiB matrix, plain and on standard
input (goal: at most 64 MiB at peak, whatever the size).

    bench/tnmap_show.py TNMAP [FOLDER]

Writes its files to FOLDER (default: a new temporary folder, removed after),
prints one JSON object of the figures and exits 1 when a goal is missed."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

HEADER = bytes.fromhex("FF3123020300")
END = bytes.fromhex("1A00")
GNU_TIME = "/usr/bin/time"  # Debian package time (scripts/setup-bench.sh)


def write_scalars(path, n):
    record = bytes.fromhex("0410") + struct.pack("<II", 1, 1)
    with open(path, "wb") as out:
        out.write(HEADER)
        for start in range(0, n, 65536):
            out.write(b"".join(record + struct.pack("<d", i) for i in range(start, min(n, start + 65536))))
        out.write(END)


def write_matrix(path, count):
    body = 8 + 8 * count
    with open(path, "wb") as out:
        out.write(HEADER + bytes.fromhex("04FFFFFF") + struct.pack("<III", body, 1, count))
        zeros = bytes(8 << 20)
        for _ in range(8 * count // len(zeros)):
            out.write(zeros)
        out.write(END)


def run(arguments, stdin_path=None):
    """Best wall time of three runs (seconds) and the largest peak resident
    size (MiB), as GNU time measures it: the child's own, from its exec on."""
    best = None
    peak = 0
    for _ in range(3):
        with tempfile.NamedTemporaryFile("r") as report:
            stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
            start = time.perf_counter()
            subprocess.run([GNU_TIME, "-f", "%M", "-o", report.name] + arguments, stdin=stdin,
                           stdout=subprocess.DEVNULL, check=True)
            elapsed = time.perf_counter() - start
            if stdin_path:
                stdin.close()
            peak = max(peak, int(report.read().split()[-1]) / 1024)
        best = elapsed if best is None else min(best, elapsed)
    return best, peak


def main():
    tnmap = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="tnmap-show-bench.")
    scalars = os.path.join(folder, "scalars.tnv")
    matrix = os.path.join(folder, "matrix.tnv")
    write_scalars(scalars, 10**6)
    write_matrix(matrix, 1 << 25)  # 256 MiB of elements
    figures = {}
    figures["summary_1e6_records_s"], figures["summary_1e6_records_peak_mib"] = run([tnmap, "show", "--summary", scalars])
    figures["show_1e6_records_s"], figures["show_1e6_records_peak_mib"] = run([tnmap, "show", scalars])
    figures["show_256mib_s"], figures["show_256mib_peak_mib"] = run([tnmap, "show", matrix])
    figures["show_256mib_stdin_s"], figures["show_256mib_stdin_peak_mib"] = run([tnmap, "show", "-"], matrix)
    for path in (scalars, matrix):
        os.remove(path)
    if len(sys.argv) <= 2:
        os.rmdir(folder)
    met = figures["summary_1e6_records_s"] <= 1 and all(
        figures[key] <= 64 for key in figures if key.endswith("_peak_mib"))
    figures["goals_met"] = met
    print(json.dumps(figures, indent=1))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
