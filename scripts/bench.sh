#!/usr/bin/env bash
# Benchmarks, in one go: sets up what they need, builds the "bench" preset,
# runs the module's benchmarks beside their references and the peers (numpy,
# pickle, msgpack-c) on the same data, then prints the table of figures,
# references and ratios, and draws the cost per item against size.
# Outputs: build/bench/results/ (module_bench.json, peers.json,
# msgpack_peer.json, map_memory.rows.json, scaling.png, tnmap_script.txt).
# TN_MAP_BENCH_MAX_N=1000000 skips 10^7.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-bench.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
out=build/bench/results
mkdir -p "$out/tmp"
export TN_MAP_BENCH_DIR="$PWD/$out/tmp"
python=/usr/bin/python3  # Debian's, with its numpy and matplotlib

echo "bench: module and references"
build/bench/bin/module_bench --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/module_bench.json" --benchmark_out_format=json >"$out/module_bench.txt"
echo "bench: numpy and pickle"
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$python" bench/peers.py "$out/tmp" 1000000 >"$out/peers.json"
echo "bench: msgpack-c"
build/bench/bin/msgpack_peer 1000000 >"$out/msgpack_peer.json"
echo "bench: Map memory beside a Python dict"
"$python" bench/map_memory.py "$out"
rm -rf "$out/tmp"
echo
"$python" bench/report.py "$out"
echo
echo "bench: tnmap run of one line of N numbers (the time per number stays flat as N grows)"
"$python" bench/tnmap_script_bench.py build/bench/bin/tnmap | tee "$out/tnmap_script.txt"
