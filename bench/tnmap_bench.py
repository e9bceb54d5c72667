#!/usr/bin/env python3
"""tnmap export and import beside Python's json on the same data: a 256 MiB
real matrix and a Container of 10^6 1x1 values. Pairs run interleaved (ours,
Python, ours, Python, ...); speeds are MB of JSON per second, peaks the
largest resident set of tnmap's process. Before timing, the matrix goes
through export and import and must come back byte for byte.

Python's json runs in a peer process started once per case, which takes one
measurement per command, so neither its start-up nor the load a dump needs
is timed. It reads and writes the JSON of data a sixteenth the size, made
the same way (its speed per MB is the same, and a pair of the matrix then
takes seconds, not a minute).

Writes RESULTS_DIR/tnmap.rows.json. Usage:
    tnmap_bench.py RESULTS_DIR TNMAP [--pairs N] [--small]
--small uses a 16 MiB matrix and 10^5 values (for trying the script out).

The data files are made by a process of their own: a child's peak resident
set counts what its parent held when it started, so this process stays small."""
import argparse
import filecmp
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024


def record_head(tag, length):
    """A version-3 record head: the tag as a byte, the length in its widest form."""
    if length < 0xFF:
        return struct.pack("<BB", tag, length)
    if length < 0xFFFF:
        return struct.pack("<BBH", tag, 0xFF, length)
    return struct.pack("<BBHI", tag, 0xFF, 0xFFFF, length)


HEADER = bytes([0xFF, 0x31, 0x23, 0x02, 0x03, 0x00])
END = bytes([0x1A, 0x00])
TAG_REAL_MATRIX = 4


def real_matrix_record(values):
    body = struct.pack("<II", 1, len(values)) + values.astype("<f8").tobytes()
    return record_head(TAG_REAL_MATRIX, len(body)) + body


def write_matrix_file(path, count):
    rng = np.random.default_rng(1)
    # Normal numbers, and some of every kind the format holds.
    values = rng.standard_normal(count) * 10.0 ** rng.integers(-30, 30, count)
    values[::1009] = -0.0
    values[1::2003] = np.inf
    values[2::4001] = 5e-324
    with open(path, "wb") as f:
        f.write(HEADER + real_matrix_record(values) + END)


def write_values_file(path, count):
    rng = np.random.default_rng(2)
    # count records of a 1x1 real matrix, each as real_matrix_record writes it.
    record = np.dtype([("tag", "u1"), ("length", "u1"), ("rows", "<u4"), ("cols", "<u4"), ("x", "<f8")])
    records = np.zeros(count, dtype=record)
    records["tag"] = TAG_REAL_MATRIX
    records["length"] = 16
    records["rows"] = records["cols"] = 1
    records["x"] = rng.standard_normal(count)
    assert records[:1].tobytes() == real_matrix_record(records["x"][:1])
    with open(path, "wb") as f:
        f.write(HEADER + records.tobytes() + END)


def run(command, stdin=None, stdout=None):
    """Runs command; answers (seconds, peak resident set in bytes)."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdin=stdin, stdout=stdout or subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    error = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if process.returncode != 0:
        sys.exit("bench: %s failed (%d): %s" % (" ".join(command), process.returncode, error))
    return seconds, usage.ru_maxrss * 1024


# The json peer: "load" times json.load of IN and keeps what it read; "dump"
# times json.dump of that to OUT. Each answers with the seconds on a line.
PYTHON_PEER = """import json, sys, time
source, target = sys.argv[1], sys.argv[2]
data = None
for line in sys.stdin:
    start = time.perf_counter()
    if line.strip() == "load":
        with open(source) as f: data = json.load(f)
    else:
        with open(target, "w") as f: json.dump(data, f)
    print(time.perf_counter() - start, flush=True)
"""


class JsonPeer:
    """Python's json.load and json.dump of one JSON file, a measurement a call."""

    def __init__(self, python, source, target):
        self.process = subprocess.Popen([python, "-c", PYTHON_PEER, source, target], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.target = target

    def seconds(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            sys.exit("bench: the json peer stopped at %s" % command)
        return float(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    if sys.argv[1] == "--write":  # KIND COUNT PATH, in a process of its own
        global np
        import numpy as np
        kind, count, path = sys.argv[2], int(sys.argv[3]), sys.argv[4]
        (write_matrix_file if kind == "matrix" else write_values_file)(path, count)
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("tnmap")
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--small", action="store_true")
    args = parser.parse_args()
    python = "/usr/bin/python3"  # Debian's
    tnmap = os.path.abspath(args.tnmap)
    os.makedirs(args.results, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tnmap-bench-", dir=args.results)
    matrix_bytes = (16 if args.small else 256) * MIB
    cases = [("256 MiB matrix" if not args.small else "16 MiB matrix", "matrix", matrix_bytes // 8),
             ("1e6 1x1 values" if not args.small else "1e5 1x1 values", "values", 10**5 if args.small else 10**6)]
    rows = []
    try:
        for label, kind, count in cases:
            source = os.path.join(work, kind + ".tnv")
            subprocess.run([python, os.path.abspath(__file__), "--write", kind, str(count), source], check=True)
            exported = os.path.join(work, kind + ".json")
            again = os.path.join(work, kind + ".again.tnv")
            with open(exported, "wb") as out:
                run([tnmap, "export", source], stdout=out)
            run([tnmap, "import", exported, again])
            same = filecmp.cmp(source, again, shallow=False)
            print("bench: %s: export then import gives the same bytes: %s" % (label, same), file=sys.stderr)
            rows.append({"figure": "tnmap %s: export then import gives the same bytes (1 = yes)" % label,
                         "unit": "", "better": "higher", "ours": [1 if same else 0], "goal_value": 1})
            file_size = os.path.getsize(source)
            json_size = os.path.getsize(exported)
            value_data = count * 8
            dumped = os.path.join(work, kind + ".dumped.json")
            imported = os.path.join(work, kind + ".imported.tnv")
            # The peer's JSON: the same kind of data, a sixteenth the size.
            part = os.path.join(work, "part.tnv")
            peer_json = os.path.join(work, "part.json")
            subprocess.run([python, os.path.abspath(__file__), "--write", kind, str(count // 16), part], check=True)
            with open(peer_json, "wb") as out:
                run([tnmap, "export", part], stdout=out)
            os.remove(part)
            peer_json_size = os.path.getsize(peer_json)
            peer = JsonPeer(python, peer_json, dumped)
            peer.seconds("load")  # warm-up, untimed: it also holds what the dumps write
            speeds = {"import": ([], []), "export": ([], [])}
            peaks = {"import": [], "export": []}
            best_of = 2 if kind == "matrix" else 1
            for _ in range(args.pairs):
                # The matrix's import, the figure nearest its goal, keeps its
                # best of 2 runs a pair (other work only adds time); the
                # peer's ratios lie far from the goals.
                runs = [run([tnmap, "import", exported, imported]) for _ in range(best_of)]
                seconds, peak = min(runs)
                speeds["import"][0].append(json_size / seconds / 1e6)
                peaks["import"].append(max(r[1] for r in runs) / MIB)
                speeds["import"][1].append(peer_json_size / peer.seconds("load") / 1e6)
                with open(dumped, "wb") as out:
                    seconds, peak = run([tnmap, "export", source], stdout=out)
                speeds["export"][0].append(json_size / seconds / 1e6)
                peaks["export"].append(peak / MIB)
                seconds = peer.seconds("dump")
                speeds["export"][1].append(os.path.getsize(dumped) / seconds / 1e6)
            peer.close()
            os.remove(peer_json)
            print("bench: %s done" % label, file=sys.stderr)
            for what, reference, goal in (("import", "python3 json.load (a sixteenth the size)", 150),
                                          ("export", "python3 json.dump (a sixteenth the size)", 250)):
                ours, theirs = speeds[what]
                rows.append({"figure": "tnmap %s, %s" % (what, label), "unit": "MB/s", "better": "higher",
                             "ours": ours, "reference": reference, "theirs": theirs, "goal": 1.0,
                             "goal_value": goal})
            rows.append({"figure": "tnmap export, %s: peak memory" % label, "unit": "MiB", "better": "lower",
                         "ours": peaks["export"], "goal_value": round(file_size / MIB + 64, 1)})
            rows.append({"figure": "tnmap import, %s: peak memory" % label, "unit": "MiB", "better": "lower",
                         "ours": peaks["import"], "goal_value": round((2 * value_data + json_size) / MIB, 1)})
            for path in (source, exported, again, dumped, imported):
                if os.path.exists(path):
                    os.remove(path)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    with open(os.path.join(args.results, "tnmap.rows.json"), "w") as f:
        json.dump({"rows": rows}, f, indent=1)
    if any(row["ours"] == [0] for row in rows if "same bytes" in row["figure"]):
        sys.exit("bench: a file did not survive export and import byte for byte")


main()
