#!/usr/bin/env python3
"""Reads the results of one run (module_bench's JSON, peers.py's and
msgpack_peer's) and prints the table of figures, references and ratios
against the goals; draws the cost per item against size. Usage:
report.py RESULTS_DIR"""
import json
import os
import sys

results = sys.argv[1]
MiB = 1 << 20


def load_json(name):
    with open(os.path.join(results, name)) as f:
        return json.load(f)


bench = {}
for b in load_json("module_bench.json")["benchmarks"]:
    if b.get("aggregate_name", "median") != "median":
        continue
    name = b["run_name"].split("/iterations")[0].split("/min_time")[0]
    bench[name] = b
peers = load_json("peers.json")
peers.update(load_json("msgpack_peer.json"))


def ns_per_item(name):
    return 1e9 / bench[name]["items_per_second"]


def gbps(name):
    return bench[name]["bytes_per_second"] / 1e9


N = "1000000"
rows = []  # (figure, value, reference, reference value, unit, ratio, goal text, met)


skipped = []


def add(kind, figure, value, reference, ref_value, unit, bound=None):
    """kind: "faster" (a throughput: ratio >= bound), "cheaper" (a cost:
    ratio <= bound) or "info" (shown, no goal). value and ref_value are
    functions, so a figure whose benchmark did not run (TN_MAP_BENCH_MAX_N)
    is left out."""
    try:
        v, r = value(), ref_value()
    except KeyError:
        skipped.append(figure)
        return
    ratio = v / r
    if kind == "faster":
        rows.append((figure, v, reference, r, unit, ratio, ">= %.1f" % bound, ratio >= bound))
    elif kind == "cheaper":
        rows.append((figure, v, reference, r, unit, ratio, "<= %.1f" % bound, ratio <= bound))
    else:
        rows.append((figure, v, reference, r, unit, ratio, "(shown)", None))


def module(name, per=ns_per_item):
    return lambda: per(name)


def peer(key, n=None):
    return lambda: peers[key] if n is None else peers[key][n]


def peak(op, field):
    return lambda: bench["peak/" + op][field] / MiB


cn_save, cn_load = module("matrix/cn_save", gbps), module("matrix/cn_load", gbps)
add("faster", "CN_SAVE 256 MiB matrix", cn_save, "np.save", peer("np_save_gbps"), "GB/s", 1.0)
add("faster", "CN_SAVE 256 MiB matrix", cn_save, "fopen+fwrite+fclose", module("matrix/raw_fwrite", gbps), "GB/s", 0.9)
add("faster", "CN_LOAD 256 MiB matrix", cn_load, "np.load", peer("np_load_gbps"), "GB/s", 1.0)
add("info", "CN_LOAD 256 MiB matrix", cn_load, "fread, warm buffer", module("matrix/raw_fread_warm", gbps), "GB/s")
add("info", "CN_LOAD 256 MiB matrix", cn_load, "fread, fresh buffer", module("matrix/raw_fread_fresh", gbps), "GB/s")
add("cheaper", "Container 1e6 x 1x1: CN_SAVE", module("container/save/" + N), "pickle.dump list",
    peer("pickle_list_dump_ns", N), "ns/value", 1.0)
add("cheaper", "Container 1e6 x 1x1: CN_LOAD", module("container/load/" + N), "pickle.load list",
    peer("pickle_list_load_ns", N), "ns/value", 1.0)
add("info", "Container 1e6 x 1x1: CN_LOAD", module("container/load/" + N), "C++ malloc 56+16, push_back",
    module("ref/records_vector/" + N), "ns/value")
add("cheaper", "Map 1e6: MAP_SET new keys", module("map/set/" + N), "unordered_map<u16string> insert",
    module("ref/unordered_map_insert/" + N), "ns/key", 1.0)
add("cheaper", "Map 1e6: MAP_LOOKUP shuffled", module("map/lookup/" + N), "unordered_map<u16string> find",
    module("ref/unordered_map_find/" + N), "ns/key", 1.0)
add("cheaper", "Map 1e6: MAP_SAVE", module("map/save/" + N), "pickle.dump dict", peer("pickle_dict_dump_ns", N),
    "ns/entry", 1.0)
add("cheaper", "Map 1e6: MAP_LOAD", module("map/load/" + N), "pickle.load dict", peer("pickle_dict_load_ns", N),
    "ns/entry", 1.0)
add("cheaper", "Map 1e6: MAP_LOAD", module("map/load/" + N), "msgpack-c unpack+convert",
    peer("msgpack_unpack_convert_ns", N), "ns/entry", 1.0)
for op in ("cn_save", "cn_load"):
    # the limit: 1.1 x the matrix + 16 MiB
    add("cheaper", "peak memory, %s 256 MiB" % op.upper(), peak(op, "peak_bytes"), "1.1 x matrix + 16 MiB",
        lambda op=op: 1.1 * peak(op, "matrix_bytes")() + 16, "MiB", 1.0)

# Scaling: each size's cost per item against the median over the sizes.
series = {}
for name in bench:
    parts = name.split("/")
    if parts[0] in ("container", "map") and len(parts) == 3:
        series.setdefault(parts[0] + "/" + parts[1], {})[int(parts[2])] = ns_per_item(name)
for op, points in sorted(series.items()):
    costs = sorted(points.values())
    mid = costs[len(costs) // 2]
    worst = max(costs[-1] / mid, mid / costs[0])
    spread = " ".join("%.0f" % points[n] for n in sorted(points))
    rows.append(("scaling %s, 1e3..1e7 (ns/item: %s)" % (op, spread), worst, "median over sizes", 1.0, "x",
                 worst, "<= 1.3", worst <= 1.3))

width = max(len(r[0]) for r in rows)
refw = max(len(r[2]) for r in rows)
print("%-*s  %12s  %-*s  %12s  %-9s %7s  %-7s %s" % (width, "figure", "value", refw, "reference", "ref value",
                                                       "unit", "ratio", "goal", "met"))
for figure, value, reference, ref_value, unit, ratio, goal, met in rows:
    mark = "" if met is None else ("yes" if met else "NO")
    print("%-*s  %12.2f  %-*s  %12.2f  %-9s %7.2f  %-7s %s" % (width, figure, value, refw, reference, ref_value,
                                                              unit, ratio, goal, mark))

if skipped:
    print("not measured in this run: " + "; ".join(sorted(set(skipped))))

try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("(matplotlib missing: no plot)")
    sys.exit(0)
fig, ax = plt.subplots(figsize=(9, 5.5))
for op, points in sorted(series.items()):
    sizes = sorted(points)
    ax.plot(sizes, [points[n] for n in sizes], marker="o", label=op)
ax.set_xscale("log")
ax.set_yscale("log")
ax.set_xlabel("items (values or keys)")
ax.set_ylabel("ns per item")
ax.set_title("tn_map: cost per item against size (flat = scales with the work)")
ax.grid(True, which="both", alpha=0.3)
ax.legend(ncol=2)
fig.tight_layout()
png = os.path.join(results, "scaling.png")
fig.savefig(png, dpi=110)
print("plot: " + png)
