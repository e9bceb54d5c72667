#!/usr/bin/env bash
# Benchmarks, in one go: sets up what they need, builds the "bench" preset,
# runs the module's benchmarks (each row measured in pairs with its peer and
# its floor: bench/module_bench.cpp), then every other producer of rows that
# this checkout has, and prints the report (bench/report.py): each row's
# median and min-max of the per-pair ratios, classed met / NO / undecided,
# and the plots.
# Outputs: build/bench/results/*.rows.json, report.txt, ratios.png, scaling.png.
# TN_MAP_BENCH_MAX_N=1000000 leaves out 10^7; TN_MAP_BENCH_PAIRS sets the
# pairs per row (9).
set -euo pipefail
cd "$(dirname "$0")/.."

# Other producers of rows: each is run as `python3 SCRIPT RESULTS_DIR` and
# writes RESULTS_DIR/<name>.rows.json (see bench/report.py for the form).
# One that this checkout does not have is skipped.
producers=(bench/tnmap_bench.py bench/python_bench.py bench/map_memory.py)

scripts/setup-bench.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
out=build/bench/results
rm -rf "$out"
mkdir -p "$out/tmp"
python=/usr/bin/python3  # Debian's, with its numpy and matplotlib
start=$SECONDS

build/bench/bin/module_bench "$out/module.rows.json" "$PWD/$out/tmp" "$python" bench/peers.py \
  build/bench/bin/msgpack_peer
for producer in "${producers[@]}"; do
  if [ -f "$producer" ]; then
    echo "bench: $producer"
    "$python" "$producer" "$out" || echo "bench: $producer failed (exit $?); its rows are missing"
  fi
done
rm -rf "$out/tmp"
echo "bench: measured in $((SECONDS - start)) s"
echo
"$python" bench/report.py "$out" | tee "$out/report.txt"
