#!/usr/bin/env python3
"""tnmap run on the scripts that are large in the two ways a script can be:
one 54 MB statement (a 5200x5200 matrix literal, one digit an element: 216 MB
of data) and 10^6 short ones (c.Append(i.5); and m.Set("k...", i.5);). Times
are of the whole run, peaks the largest resident set of tnmap's process; the
literal is also parsed alone (the same script with a mistake at its end,
which the check finds before anything runs) for the parser's speed. The
values a script keeps are measured as what a script that loads them from a
file holds at its peak, so that the goals on memory say what the run takes
beyond its values.

Writes RESULTS_DIR/tnmap_run.rows.json. Usage:
    tnmap_run_bench.py RESULTS_DIR TNMAP [--runs N] [--small]
--small uses a 520x520 literal and 10^5 statements."""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024


def run(command, cwd):
    """Runs command in cwd; answers (seconds, peak resident set in bytes)."""
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    error = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    return os.waitstatus_to_exitcode(status), seconds, usage.ru_maxrss * 1024, error


def checked(command, cwd, status=0):
    got, seconds, peak, error = run(command, cwd)
    if got != status:
        sys.exit("bench: %s gave %d, not %d: %s" % (" ".join(command), got, status, error))
    return seconds, peak


def write_literal(path, n, broken=False):
    """x = [...] of n x n digits, a row a line; broken: an '@' before the ']'."""
    digits = random.Random(1)
    with open(path, "w") as f:
        for r in range(n):
            row = " ".join(digits.choice("0123456789") for _ in range(n))
            f.write(("x = [" if r == 0 else "") + row + ((" @];\n" if broken else "];\n") if r == n - 1 else ";\n"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("tnmap")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--small", action="store_true")
    args = parser.parse_args()
    tnmap = os.path.abspath(args.tnmap)
    results = os.path.abspath(args.results)  # the scripts run in a folder of their own
    os.makedirs(results, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tnmap-run-bench-", dir=results)
    side = 520 if args.small else 5200
    statements = 10**5 if args.small else 10**6
    rows = []
    try:
        literal, broken = os.path.join(work, "literal.tn"), os.path.join(work, "broken.tn")
        write_literal(literal, side)
        write_literal(broken, side, broken=True)
        script_mb = os.path.getsize(literal) / 1e6
        data_mib = side * side * 8 / MIB
        empty = os.path.join(work, "empty.tn")
        open(empty, "w").close()
        base = min(checked([tnmap, "run", empty], work)[1] for _ in range(3))  # tnmap and the module
        runs = [checked([tnmap, "run", literal], work) for _ in range(args.runs)]
        parses = [checked([tnmap, "run", broken], work, status=1) for _ in range(args.runs)]
        label = "tnmap run: a %.0f MB script of one %dx%d literal" % (script_mb, side, side)
        rows.append({"figure": label + ": time", "unit": "s", "better": "lower",
                     "ours": [s for s, _ in runs], "goal_value": 3.0 * (side / 5200) ** 2})
        rows.append({"figure": label + ": peak (goal: 2x the statement + its values + an empty run's)",
                     "unit": "MiB", "better": "lower", "ours": [p / MIB for _, p in runs],
                     "goal_value": round((2 * os.path.getsize(literal) + base) / MIB + data_mib, 1)})
        rows.append({"figure": label + ": parsed alone, script MB/s", "unit": "MB/s", "better": "higher",
                     "ours": [script_mb / s for s, _ in parses], "goal_value": 100})
        for kind, make, line, load in (
                ("Container", "c = Container();", 'c.Append({i}.5);', 'c = Container();\nc.Load("kept.tnv");'),
                ("Map", "m = Map();", 'm.Set("k{i}", {i}.5);', 'm = Map();\nm.Load("kept.tnv");')):
            script = os.path.join(work, kind + ".tn")
            with open(script, "w") as f:
                f.write(make + "\n")
                for i in range(statements):
                    f.write(line.format(i=i) + "\n")
                f.write("%s.Save(\"kept.tnv\");\n" % make[0])
            loader = os.path.join(work, kind + "-load.tn")
            with open(loader, "w") as f:
                f.write(load + "\n")
            many = [checked([tnmap, "run", script], work) for _ in range(args.runs)]
            kept = [checked([tnmap, "run", loader], work)[1] for _ in range(args.runs)]
            label = "tnmap run: %d statements %s" % (statements, line.format(i="i"))
            rows.append({"figure": label + ": time", "unit": "s", "better": "lower",
                         "ours": [s for s, _ in many], "goal_value": 2.0 * statements / 10**6})
            rows.append({"figure": label + ": peak beyond its values (a load of them)", "unit": "MiB",
                         "better": "lower", "ours": [(p - k) / MIB for (_, p), k in zip(many, kept)],
                         "goal_value": 100})
    finally:
        shutil.rmtree(work, ignore_errors=True)
    with open(os.path.join(results, "tnmap_run.rows.json"), "w") as f:
        json.dump({"rows": rows}, f, indent=1)
    for row in rows:
        print("bench: %s: %s %s" % (row["figure"], " ".join("%.3g" % v for v in row["ours"]), row["unit"]),
              file=sys.stderr)


if __name__ == "__main__":
    main()
