#!/usr/bin/python3
"""tnmap view's first value: the time from starting `tnmap view --no-browser`
to the answers that the page needs to show a file's first value (api/file,
the first page of the list, then the value: a heat map of 1024 x 768 cells of
a 4096 x 8192 real matrix, 256 MiB; the one element of the first value of a
Map of 10^6 keys), and the server's peak resident memory then. Goals: at
most 1 s, at most 64 MiB.

    bench/tnmap_view.py TNMAP [FOLDER]

Writes its files to FOLDER (default: a new temporary folder, removed after),
prints one JSON object of the figures and exits 1 when a goal is missed."""
import http.client
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

HEADER = bytes.fromhex("FF3123020300")
END = bytes.fromhex("1A00")


def write_matrix(path, rows, cols):
    body = 8 + 8 * rows * cols
    with open(path, "wb") as out:
        out.write(HEADER + bytes.fromhex("04FFFFFF") + struct.pack("<III", body, rows, cols))
        column = struct.pack(f"<{rows}d", *range(rows))
        for _ in range(cols):
            out.write(column)
        out.write(END)


def write_map(path, n):
    value = bytes.fromhex("0410") + struct.pack("<II", 1, 1)
    with open(path, "wb") as out:
        out.write(HEADER)
        for start in range(0, n, 65536):
            records = []
            for i in range(start, min(n, start + 65536)):
                key = b"key%07d" % i
                records.append(bytes([0x72, len(key) + 1, len(key)]) + key + value + struct.pack("<d", i))
            out.write(b"".join(records))
        out.write(END)


def first_value(tnmap, path, question):
    """Seconds to the first value's answer, and the peak resident MiB."""
    start = time.perf_counter()
    process = subprocess.Popen([tnmap, "view", "--no-browser", path], stdout=subprocess.PIPE, text=True)
    try:
        address = process.stdout.readline().strip()
        port = int(address.split(":")[2].split("/")[0])
        base = "/" + address.split("/")[3] + "/"
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for target in ["api/file", "api/values?from=1&count=200", question]:
            connection.request("GET", base + target, headers={"Host": f"127.0.0.1:{port}"})
            response = connection.getresponse()
            response.read()
            assert response.status == 200, (target, response.status)
        elapsed = time.perf_counter() - start
        with open(f"/proc/{process.pid}/status") as status:
            peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024
        connection.close()
        return elapsed, peak
    finally:
        process.kill()
        process.wait()


def main():
    tnmap = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="tnmap-view-bench.")
    matrix = os.path.join(folder, "matrix.tnv")
    keys = os.path.join(folder, "keys.tnv")
    write_matrix(matrix, 4096, 8192)  # 256 MiB of elements
    write_map(keys, 10**6)
    figures = {}
    for name, path, question in [("matrix_256mib", matrix, "api/cells?value=1&w=1024&h=768&stat=mean"),
                                 ("map_1e6_keys", keys, "api/elements?value=1&rows=1&cols=1")]:
        runs = [first_value(tnmap, path, question) for _ in range(3)]
        figures[f"{name}_first_value_s"] = min(run[0] for run in runs)
        figures[f"{name}_first_value_max_s"] = max(run[0] for run in runs)
        figures[f"{name}_peak_mib"] = max(run[1] for run in runs)
    for path in (matrix, keys):
        os.remove(path)
    if len(sys.argv) <= 2:
        os.rmdir(folder)
    figures["goals_met"] = all(figures[key] <= 1 for key in figures if key.endswith("_max_s")) and all(
        figures[key] <= 64 for key in figures if key.endswith("_peak_mib"))
    print(json.dumps(figures, indent=1))
    return 0 if figures["goals_met"] else 1


if __name__ == "__main__":
    sys.exit(main())
