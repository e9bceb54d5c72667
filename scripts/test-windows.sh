#!/usr/bin/env bash
# The Windows build and its tests: cross-builds tn_map.dll, the reference
# host's DLLs and the test suites with mingw-w64, checks tn_map.dll as a PE
# file (export, imports, version resource, manifest) and runs every test under
# wine, in a wine prefix inside the build folder (build/windows/wine, made on
# the first run). Any failure fails the script (a test fails when it fails
# twice: see below).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh windows linux-tests

. scripts/start-wine.sh
trap 'wineserver -k 2>/dev/null || true' EXIT

cmake --preset windows
cmake --build --preset windows
# Under wine a test process now and then ends at once, saying nothing, with
# exit status 1: a different test each time, in one whole run of the suite
# in three to ten here, with the code of earlier commits too. The same test
# then passes when run again. So a test that fails runs once more, a test
# that fails twice fails the script, and every test that needed a second run
# is named below.
status=0
ctest --preset windows -j "$(nproc)" --repeat until-pass:2 || status=$?
awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
     /^Test Failed\./ { failed[name] = 1 }
     /^Test Passed\./ { passed[name] = 1 }
     END { for (name in failed) if (name in passed) print "windows: failed once, passed when run again: " name }' \
  build/windows/Testing/Temporary/LastTest.log
exit "$status"
