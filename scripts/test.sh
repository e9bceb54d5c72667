#!/usr/bin/env bash
# Set-up, build and the whole test suite, from a fresh Debian machine:
#
#   Linux        the default build and its CTest suite
#   sanitizers   the suite under ASan, LSan and UBSan, and a short run of each fuzz target
#   Windows      the DLL and the tools cross-built with mingw-w64, their tests under wine
#   Python       the Python package installed in a virtual environment, its pytest suite
#
# Each suite's output goes to build/logs/SUITE.log; the screen gets one line
# per suite and a last line "N passed, M failed" over all of them. Every
# suite runs even when an earlier one failed; the exit status is non-zero
# when any test or step failed.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh tests || exit 1
mkdir -p build/logs

total_passed=0
total_failed=0
status=0

# Counts a finished suite's tests from its log: CTest's "N tests failed out
# of T", pytest's "N passed, M failed", the fuzz script's targets.
count_log() {
  local log=$1 passed=0 failed=0 line p f t
  while IFS= read -r line; do
    if [[ $line =~ tests\ passed,\ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
      f=${BASH_REMATCH[1]} t=${BASH_REMATCH[2]}
      passed=$((passed + t - f)) failed=$((failed + f))
    elif [[ $line =~ ^fuzz:\ [a-z_]+:\ FINDING ]]; then
      failed=$((failed + 1)) passed=$((passed - 1))
    elif [[ $line =~ ^fuzz:\ [a-z_]+:\ [0-9]+\ executions ]]; then
      passed=$((passed + 1))
    elif [[ $line =~ ^(=+\ )?([0-9]+\ (passed|failed).*)\ in\ [0-9.]+s ]]; then
      p=0 f=0
      local summary=${BASH_REMATCH[2]}
      [[ $summary =~ ([0-9]+)\ passed ]] && p=${BASH_REMATCH[1]}
      [[ $summary =~ ([0-9]+)\ (failed|error) ]] && f=${BASH_REMATCH[1]}
      passed=$((passed + p)) failed=$((failed + f))
    fi
  done <"$log"
  echo "$passed $failed"
}

# suite NAME COMMAND...: runs a suite, prints its line, adds up its counts.
suite() {
  local name=$1 log start rc passed failed
  log=build/logs/$(echo "$1" | tr 'A-Z' 'a-z').log
  shift
  start=$SECONDS
  "$@" >"$log" 2>&1
  rc=$?
  read -r passed failed <<<"$(count_log "$log")"
  if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi  # a step failed outside the tests
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  if [ "$rc" -eq 0 ]; then
    printf '%-11s ok      %5d passed in %d s\n' "$name:" "$passed" $((SECONDS - start))
    grep "failed once, passed when run again" "$log" | sed 's/^/    /'  # (scripts/test-windows.sh)
  else
    status=1
    printf '%-11s FAILED  %5d passed, %d failed in %d s (%s):\n' "$name:" "$passed" "$failed" \
      $((SECONDS - start)) "$log"
    grep -E "FAIL|Failed|failed|Error|error:|FINDING" "$log" | grep -v "tests failed out of" | tail -25 | sed 's/^/    /'
  fi
}

linux() {
  cmake --preset default && cmake --build --preset default && ctest --preset default -j "$(nproc)"
}

suite Linux linux
suite Sanitizers scripts/test-sanitizers.sh
suite Windows scripts/test-windows.sh
if [ -x scripts/test-python.sh ]; then suite Python scripts/test-python.sh; fi

echo "$total_passed passed, $total_failed failed"
exit $status
