#!/usr/bin/env bash
# Benchmarks, in one go: sets up what they need, builds the "bench" preset,
# runs the module's benchmarks (each row measured in pairs with its peer and
# its floor: bench/module_bench.cpp), then every other producer of rows that
# this checkout has, and prints the report (bench/report.py): each row's
# median and min-max of the per-pair ratios, classed met / NO / undecided,
# and the plots.
# Outputs: build/bench/results/*.rows.json, report.txt, ratios.png, scaling.png.
# TN_MAP_BENCH_MAX_N=1000000 leaves out 10^7; TN_MAP_BENCH_PAIRS sets the
# pairs per row (7).
#
# The module's and the Python package's benchmarks run on one CPU (the last
# this script may use, or TN_MAP_BENCH_CPU): ours and the peer processes they
# are paired with (python3, msgpack_peer) take turns there, so a pair's sides
# share that CPU's state of the moment (the Python loads on 4 threads run on
# the last 4). On a virtual machine a CPU's speed can
# change by half from second to second with what else runs on its core; sides
# on two CPUs would each see their own. tnmap formats a large matrix on up to 4
# threads, so its benchmarks run on the last 4 CPUs.
set -euo pipefail
cd "$(dirname "$0")/.."

# Other producers of rows: each is run as `python3 SCRIPT RESULTS_DIR ARGS`
# and writes RESULTS_DIR/<name>.rows.json (see bench/report.py for the form).
# TN_MAP_BENCH_TNMAP_PAIRS (7) sets the pairs of tnmap's rows;
# TN_MAP_BENCH_MANY_FILES the groups of bench/many_files_bench.py's rows.
producers=(
  "bench/python_bench.py"
  "bench/python_bench.py --threads"
  "bench/map_memory.py build/bench/bin/map_memory"
  "bench/tnmap_bench.py build/bench/bin/tnmap --pairs ${TN_MAP_BENCH_TNMAP_PAIRS:-7}"
  "bench/tnmap_run_bench.py build/bench/bin/tnmap"
  "bench/many_files_bench.py --groups ${TN_MAP_BENCH_MANY_FILES:-mfdataset,map,http}"
)

scripts/setup-bench.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
out=build/bench/results
rm -rf "$out"
mkdir -p "$out/tmp"
python=/usr/bin/python3  # Debian's, with its numpy and matplotlib
read -r last_cpu last_four < <("$python" -c 'import os; c = sorted(os.sched_getaffinity(0)); print(c[-1], ",".join(map(str, c[-4:])))')
cpu=${TN_MAP_BENCH_CPU:-$last_cpu}
echo "bench: measuring on CPU $cpu (tnmap on CPUs $last_four)"

# A virtual machine whose kernel reports free pages to the hypervisor hands
# back memory that stays free for page_reporting_delay_ms (2 s here), and
# memory handed back costs about 3 ns a byte to touch again, 75 times what
# backed memory costs. A side of a pair that allocates after a pause would
# then pay for the pause, not for its work: the reports wait an hour while
# the benchmarks run, and the delay is set back on exit.
reporting=/sys/module/page_reporting/parameters/page_reporting_delay_ms
if [ -w "$reporting" ]; then
  reporting_was=$(cat "$reporting")
  trap 'echo "$reporting_was" >"$reporting"' EXIT
  echo 3600000 >"$reporting"
  echo "bench: free page reporting held back for the run (delay $reporting_was ms, 1 h while measuring)"
fi
pin=(taskset -c "$cpu")
pin_tnmap=(taskset -c "$last_four")
start=$SECONDS

# Each group of the module's rows runs in a process of its own, so that no
# row inherits the host's memory from the rows before it: the host's free
# lists, once a million values have come and gone, hand a value's record and
# its storage out from places far apart, and a lookup then waits for one
# more miss than the same lookup in a process of its own. The groups keep
# their order in the report (module.1-matrix, module.2-peak, ...).
IFS=, read -r -a groups <<<"${TN_MAP_BENCH_GROUPS:-matrix,peak,container,map,scaling}"
for i in "${!groups[@]}"; do
  began=$SECONDS
  TN_MAP_BENCH_GROUPS=${groups[$i]} "${pin[@]}" build/bench/bin/module_bench \
    "$out/module.$((i + 1))-${groups[$i]}.rows.json" "$PWD/$out/tmp" "$python" bench/peers.py build/bench/bin/msgpack_peer
  echo "bench: module group ${groups[$i]} took $((SECONDS - began)) s"
done
for producer in "${producers[@]}"; do
  read -r script arguments <<<"$producer"
  echo "bench: $script"
  began=$SECONDS
  cpus=("${pin[@]}")
  [[ $script == bench/tnmap_* || $arguments == --threads ]] && cpus=("${pin_tnmap[@]}")
  [[ $script == bench/many_files_* ]] && cpus=()  # it pins its Dask workers, one to a CPU
  # shellcheck disable=SC2086  # the arguments are words
  "${cpus[@]}" "$python" "$script" "$out" $arguments || echo "bench: $script failed (exit $?); its rows are missing"
  echo "bench: $script took $((SECONDS - began)) s"
done
# Figures of their own, beside the table: tnmap show's speed and peak memory,
# how soon tnmap view answers for a file's first value and with how much,
# and the script parser's time per number as a line grows.
began=$SECONDS
echo "bench: bench/tnmap_show.py"
"${pin_tnmap[@]}" "$python" bench/tnmap_show.py build/bench/bin/tnmap >"$out/tnmap_show.json" || echo "bench: tnmap show missed a goal"
echo "bench: bench/tnmap_view.py"
"${pin_tnmap[@]}" "$python" bench/tnmap_view.py build/bench/bin/tnmap >"$out/tnmap_view.json" || echo "bench: tnmap view missed a goal"
echo "bench: bench/tnmap_script_bench.py"
"${pin_tnmap[@]}" "$python" bench/tnmap_script_bench.py build/bench/bin/tnmap >"$out/tnmap_script.txt"
echo "bench: tnmap show, view and the script line took $((SECONDS - began)) s"
rm -rf "$out/tmp"
echo "bench: measured in $((SECONDS - start)) s"
echo
"$python" bench/report.py "$out" | tee "$out/report.txt"
echo
echo "tnmap show (bench/tnmap_show.py): $(cat "$out/tnmap_show.json")"
echo "tnmap view, the first value (bench/tnmap_view.py): $(cat "$out/tnmap_view.json")"
echo "tnmap run, one line of N numbers (bench/tnmap_script_bench.py):"
cat "$out/tnmap_script.txt"
