#!/usr/bin/env bash
# The libFuzzer targets (fuzz/), built with clang in build/fuzz under
# AddressSanitizer and UndefinedBehaviorSanitizer, each run for a while:
#
#   scripts/fuzz.sh [--long] [SECONDS [JOBS [TARGET...]]]
#                         (default: 20 seconds, 1 job, every target)
#
# Seeds come from fuzz/corpus/<target> (committed; fuzz/make_corpus.py and
# fuzz/make_compound_corpus.sh write them), tokens from fuzz/<target>.dict or
# else fuzz/value_files.dict; what a run adds goes to
# build/fuzz/corpus/<target>. --long adds the large seeds of
# fuzz/long-corpus/<target> (the compound file that needs a DIFAT sector,
# 7.6 MB, at tens of executions a second), takes inputs as long as they are,
# and keeps what it adds apart, in build/fuzz/long-corpus/<target>, so that
# the default runs stay fast. A crash, leak, timeout or out-of-memory leaves
# its input in build/fuzz/findings/<target>/ and fails the script. Leaks that
# libgsf itself makes are suppressed (fuzz/lsan.supp). Prints the executions
# per target and in total.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
long=0
if [ "${1:-}" = --long ]; then
  long=1
  shift
fi
seconds=${1:-20}
jobs=${2:-1}
shift $(($# < 2 ? $# : 2))
cxx=${TN_MAP_FUZZ_CXX:-clang++-14}
cc=${TN_MAP_FUZZ_CC:-clang-14}  # python_reader's C (the Python package's decoding core)
targets=(container_load map_load compound_load compound_file record_stream json_import script python_reader view_request)
[ $# -gt 0 ] && targets=("$@")

flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTN_MAP_FUZZ=ON -DTN_MAP_BUILD_TESTS=OFF "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
cmake --build build/fuzz --target "${targets[@]/#/fuzz_}"

# Input files are written per execution: memory-backed when there is such a folder.
tmp=$(mktemp -d "$([ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/tn_map_fuzz.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export TMPDIR=$tmp
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=0
total=0
for t in "${targets[@]}"; do
  work=$root/build/fuzz/corpus/$t
  seeds=("$root/fuzz/corpus/$t")
  # The Python reader reads the value files the module's loads are fuzzed with.
  [ "$t" = python_reader ] && seeds+=("$root/fuzz/corpus/container_load" "$root/fuzz/corpus/map_load")
  # Whole compound files are as long as their seeds: 4096-byte sectors take
  # 20 KB; the long run's DIFAT seed, 7.6 MB.
  max_len=16384
  [ "$t" = compound_file ] && max_len=32768
  # A script's 64 statements (all that run) fit in 2048 bytes at 32 each;
  # the time of an execution grows with its length (about a third less an
  # execution than at 4096), and the long run takes longer scripts.
  [ "$t" = script ] && max_len=2048
  [ "$t" = python_reader ] && max_len=4096  # longer inputs are more records for the Python reader, no new C paths
  # Requests in a row cost by their count: 6 KiB holds every limit of the
  # answers (65 pages open, 5.8 KB) and the body's (4 KiB); a head over its
  # 16 KiB is the long run's.
  [ "$t" = view_request ] && max_len=6144
  if [ "$long" = 1 ]; then
    work=$root/build/fuzz/long-corpus/$t
    seeds+=("$root/build/fuzz/corpus/$t")
    [ -d "$root/fuzz/long-corpus/$t" ] && seeds+=("$root/fuzz/long-corpus/$t")
    [ "$t" = compound_file ] && max_len=$((8 << 20))
    [ "$t" = script ] && max_len=16384
    [ "$t" = view_request ] && max_len=32768
  fi
  findings=$root/build/fuzz/findings/$t
  rm -rf "$findings"
  mkdir -p "$work" "$findings" "$root/build/fuzz/corpus/$t"
  dict=$root/fuzz/$t.dict
  [ -f "$dict" ] || dict=$root/fuzz/value_files.dict
  # libgsf and glib keep no frame pointers: the targets that read compound
  # files unwind each allocation the slow way, so a leak's stack reaches the
  # libgsf frame that fuzz/lsan.supp names (at no cost to their speed that
  # shows next to their file writes).
  asan=$ASAN_OPTIONS
  [[ $t == compound_* ]] && asan+=:fast_unwind_on_malloc=0
  # Python embedded holds memory to the end (its interned strings, caches)
  # that LeakSanitizer takes for leaks: they are not looked for. Python's own
  # allocator serves its small objects in the run (twice the executions of
  # plain malloc); the pass over the corpus after it has plain malloc, for
  # AddressSanitizer to see each of them.
  pymalloc=
  [ "$t" = python_reader ] && asan+=:detect_leaks=0 pymalloc=pymalloc
  # The script target's statements print what they give: its standard output
  # and error are closed (libFuzzer and the sanitizers report on their own).
  # Its jobs look for each other's new inputs every 10 s, not every second:
  # each look lists the whole corpus folder, some 10^4 files.
  quiet=()
  [ "$t" = script ] && quiet=(-close_fd_mask=3 -reload=10)
  (cd "$findings" && ASAN_OPTIONS=$asan PYTHONMALLOC=${pymalloc:-${PYTHONMALLOC-}} \
    "$root/build/fuzz/bin/fuzz_$t" -dict="$dict" -max_len="$max_len" -timeout=10 \
      -rss_limit_mb=2048 -max_total_time="$seconds" -print_final_stats=1 -jobs="$jobs" -workers="$jobs" \
      -artifact_prefix="$findings/" "${quiet[@]}" "$work" "${seeds[@]}" >fuzz.log 2>&1) || true
  # Each job writes its own log (fuzz-N.log), which libFuzzer also copies into
  # fuzz.log as the job ends: count the jobs' logs alone.
  logs=("$findings"/fuzz-*.log)
  [ -e "${logs[0]}" ] || logs=("$findings"/fuzz.log)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${logs[@]}" | awk '{s += $1} END {print s + 0}')
  if [ "$t" = python_reader ]; then
    # Each input of the corpus (what the run grew, and the seeds) read as a
    # Container and as a Map in every way, with the C core and with the pure
    # Python reader, which must read it alike (fuzz/python_reader.py).
    (cd "$findings" && ASAN_OPTIONS=$asan PYTHONMALLOC=malloc TN_MAP_FUZZ_EVERY_WAY=1 \
      "$root/build/fuzz/bin/fuzz_$t" -runs=0 -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$findings/" "$work" "${seeds[@]}" >every-way.log 2>&1) || true
    if grep -q "^Done [0-9]* runs" "$findings/every-way.log"; then
      every=$(sed -n 's/^INFO: seed corpus: files: \([0-9]*\).*/\1/p' "$findings/every-way.log")
      echo "fuzz: $t: the $every inputs of its corpus read every way by both readers alike"
    fi
  fi
  total=$((total + runs))
  if compgen -G "$findings/crash-*" >/dev/null || compgen -G "$findings/leak-*" >/dev/null ||
    compgen -G "$findings/timeout-*" >/dev/null || compgen -G "$findings/oom-*" >/dev/null ||
    grep -q "ERROR: libFuzzer\|ERROR: AddressSanitizer\|ERROR: LeakSanitizer\|runtime error:\|^fuzz: " "$findings"/*.log; then
    echo "fuzz: $t: FINDING, see $findings"
    failed=1
  fi
  echo "fuzz: $t: $runs executions in ${seconds} s x $jobs job(s)"
done
echo "fuzz: $total executions in total"
exit $failed
