#!/usr/bin/env python3
"""The benchmark report: reads every RESULTS_DIR/*.rows.json, prints one table
of their rows, each classed against its goals, and draws the plots.
Usage: report.py RESULTS_DIR

A rows file: {"rows": [ROW, ...]}, each ROW
  figure, unit          what is measured, in what
  better                "higher" or "lower"
  ours                  the measurements, in pairs with theirs (and floor_values)
  reference, theirs     the peer's name and measurements (optional)
  goal                  a goal on the per-pair ratio ours[i] / theirs[i]
                        (>= when better is "higher", <= when "lower")
  goal_value            a goal on ours itself
  floor, floor_values   a floor's name and measurements, paired as theirs
  floor_goal            a goal on the per-pair ratio ours[i] / floor_values[i]
  either                true: the row is met when the floor's goal is, even
                        where the peer's is not (else every goal must be met)
  scaling               a scaling row's cost per item at each size (plotted)
Each judged figure is the median of its per-pair values with their min-max:
"met" when the whole min-max meets the goal, "NO" when none of it does,
"undecided" when it crosses the goal.
"""
import glob
import json
import os
import statistics
import sys


def median_range(values):
    return statistics.median(values), min(values), max(values)


def judge(values, goal, better):
    """met / NO / undecided for the min-max of values against goal."""
    low, high = min(values), max(values)
    if better == "higher":
        return "met" if low >= goal else "NO" if high < goal else "undecided"
    return "met" if high <= goal else "NO" if low > goal else "undecided"


def combine(classes, either):
    """One class from several goals' classes: all must be met, or (either)
    one is enough."""
    if not classes:
        return "shown"
    if either:
        return "met" if "met" in classes else "NO" if all(c == "NO" for c in classes) else "undecided"
    return "NO" if "NO" in classes else "met" if all(c == "met" for c in classes) else "undecided"


class Judged:
    """A row with its ratios worked out and its class."""

    def __init__(self, row, source):
        self.row = row
        self.source = source
        self.figure = row["figure"]
        self.unit = row.get("unit", "")
        self.better = row.get("better", "lower")
        if self.better not in ("higher", "lower"):
            raise ValueError("better must be \"higher\" or \"lower\"")
        self.ours = [float(v) for v in row["ours"]]
        if not self.ours:
            raise ValueError("no measurement")
        self.reference = row.get("reference")
        self.ratio = self.paired(row.get("theirs"), "theirs")
        self.floor = row.get("floor")
        self.floor_ratio = self.paired(row.get("floor_values"), "floor_values")
        classes = []
        self.goal_text = []
        if "goal" in row and self.ratio:
            classes.append(judge(self.ratio, row["goal"], self.better))
            self.goal_text.append(self.bound(row["goal"]) + "x")
        if "goal_value" in row:
            classes.append(judge(self.ours, row["goal_value"], self.better))
            self.goal_text.append("%s %g %s" % (self.bound(None), row["goal_value"], self.unit))
        if "floor_goal" in row and self.floor_ratio:
            classes.append(judge(self.floor_ratio, row["floor_goal"], self.better))
            self.goal_text.append("floor " + self.bound(row["floor_goal"]) + "x")
        self.klass = combine(classes, row.get("either", False))
        if row.get("either") and len(self.goal_text) > 1:
            self.goal_text = [" or ".join(self.goal_text)]

    def paired(self, values, name):
        if values is None:
            return None
        values = [float(v) for v in values]
        if len(values) != len(self.ours):
            raise ValueError("%s has %d measurements, ours %d" % (name, len(values), len(self.ours)))
        return [o / t for o, t in zip(self.ours, values)]

    def bound(self, goal):
        sign = ">=" if self.better == "higher" else "<="
        return sign if goal is None else "%s %g" % (sign, goal)


def spread(values, digits=2):
    m, low, high = median_range(values)
    return "%.*f (%.*f-%.*f)" % (digits, m, digits, low, digits, high)


def read_rows(results):
    judged, problems = [], []
    for path in sorted(glob.glob(os.path.join(results, "*.rows.json"))):
        source = os.path.basename(path)[: -len(".rows.json")]
        try:
            with open(path) as f:
                rows = json.load(f)["rows"]
        except (OSError, ValueError, KeyError, TypeError) as error:
            problems.append("%s: cannot be read (%s)" % (os.path.basename(path), error))
            continue
        for i, row in enumerate(rows):
            try:
                judged.append(Judged(row, source))
            except (KeyError, ValueError, TypeError, ZeroDivisionError) as error:
                name = row.get("figure", "row %d" % (i + 1)) if isinstance(row, dict) else "row %d" % (i + 1)
                problems.append("%s: %s: left out (%s)" % (os.path.basename(path), name, error))
    return judged, problems


def table(judged):
    header = ("figure", "ours (median, min-max)", "reference", "ratio", "floor", "to floor", "goal", "class")
    lines = []
    for j in judged:
        digits = 2 if statistics.median(j.ours) < 1000 else 0
        lines.append((j.figure, spread(j.ours, digits) + " " + j.unit, j.reference or "",
                      spread(j.ratio) if j.ratio else "", j.floor or "",
                      spread(j.floor_ratio) if j.floor_ratio else "", "; ".join(j.goal_text), j.klass))
    widths = [max(len(line[c]) for line in lines + [header]) for c in range(len(header))]
    out = []
    for line in [header] + lines:
        out.append("  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip())
    return out


def scaling_lines(judged):
    out = []
    for j in judged:
        s = j.row.get("scaling")
        if not s:
            continue
        costs = " ".join("%.0f" % statistics.median(v) for v in s["ns_per_item"])
        line = "  %-18s ns/item at %s: %s" % (s["op"], " ".join("%.0e" % n for n in s["sizes"]), costs)
        if s.get("misses"):
            line += "; expected %s; load latency %s ns" % (
                " ".join("%.0f" % statistics.median(v) for v in s["expected_ns"]),
                " ".join("%.1f" % statistics.median(v) for v in s["load_latency_ns"]))
        out.append(line)
    return out


def plots(judged, results):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return ["(matplotlib missing: no plots)"]
    colours = {"met": "tab:green", "NO": "tab:red", "undecided": "tab:orange", "shown": "tab:gray"}
    out = []

    ratio_rows = [j for j in judged if j.ratio]
    if ratio_rows:
        fig, ax = plt.subplots(figsize=(10, 0.42 * len(ratio_rows) + 1.5))
        for y, j in enumerate(ratio_rows):
            m, low, high = median_range(j.ratio)
            ax.errorbar([m], [y], xerr=[[m - low], [high - m]], fmt="o", capsize=4, color=colours[j.klass])
            if "goal" in j.row:
                ax.plot([j.row["goal"]] * 2, [y - 0.4, y + 0.4], color="black", linewidth=1)
            if j.floor_ratio:
                m, low, high = median_range(j.floor_ratio)
                ax.errorbar([m], [y + 0.25], xerr=[[m - low], [high - m]], fmt="s", markersize=4, capsize=3,
                            color="tab:blue", alpha=0.6)
                if "floor_goal" in j.row:
                    ax.plot([j.row["floor_goal"]] * 2, [y + 0.1, y + 0.4], color="tab:blue", linewidth=1)
        ax.set_yticks(range(len(ratio_rows)))
        ax.set_yticklabels(["%s vs %s" % (j.figure, j.reference) for j in ratio_rows], fontsize=8)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.set_xlabel("ours / reference, per pair: median and min-max (blue squares: ours / floor)")
        ax.set_title("each row against its goal (bar): green met, red NO, orange undecided", fontsize=10)
        ax.grid(True, which="both", axis="x", alpha=0.3)
        fig.tight_layout()
        png = os.path.join(results, "ratios.png")
        fig.savefig(png, dpi=110)
        out.append("plot: " + png)

    scaling = [j for j in judged if j.row.get("scaling")]
    if scaling:
        fig, ax = plt.subplots(figsize=(9, 5.5))
        for j in scaling:
            s = j.row["scaling"]
            sizes = s["sizes"]
            med = [statistics.median(v) for v in s["ns_per_item"]]
            line, = ax.plot(sizes, med, marker="o", label="%s (%s)" % (s["op"], j.klass))
            ax.fill_between(sizes, [min(v) for v in s["ns_per_item"]], [max(v) for v in s["ns_per_item"]],
                            color=line.get_color(), alpha=0.25)
            if s.get("misses"):
                ax.plot(sizes, [statistics.median(v) for v in s["expected_ns"]], linestyle="--",
                        color=line.get_color(), linewidth=1)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("items (values or keys)")
        ax.set_ylabel("ns per item (band: min-max over rounds)")
        ax.set_title("cost per item against size; dashed: constant work + misses x load latency")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(ncol=2, fontsize=8)
        fig.tight_layout()
        png = os.path.join(results, "scaling.png")
        fig.savefig(png, dpi=110)
        out.append("plot: " + png)
    return out


def main():
    results = sys.argv[1]
    judged, problems = read_rows(results)
    if not judged and not problems:
        print("no rows in %s" % results)
        return 1
    for line in table(judged):
        print(line)
    scaling = scaling_lines(judged)
    if scaling:
        print()
        print("scaling, median per size:")
        for line in scaling:
            print(line)
    counts = {}
    for j in judged:
        counts[j.klass] = counts.get(j.klass, 0) + 1
    print()
    print("rows: " + ", ".join("%d %s" % (counts[k], k) for k in ("met", "NO", "undecided", "shown") if k in counts))
    for klass in ("undecided", "NO"):
        for j in judged:
            if j.klass == klass:
                print("  %s: %s%s" % (klass, j.figure, " vs " + j.reference if j.reference else ""))
    for problem in problems:
        print("problem: " + problem)
    for line in plots(judged, results):
        print(line)
    return 1 if problems else 0


sys.exit(main())
