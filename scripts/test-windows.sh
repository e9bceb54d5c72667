#!/usr/bin/env bash
# The Windows build and its tests: cross-builds tn_map.dll, the reference
# host's DLLs and the test suites with mingw-w64, checks tn_map.dll as a PE
# file (export, imports, version resource, manifest) and runs every test under
# wine, in a wine prefix inside the build folder (build/windows/wine, made on
# the first run). Any failure fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset windows
cmake --build --preset windows

# Every test is a wine process. One wine server kept running for the whole
# run, started away from ctest's pipes, spares each test starting its own,
# whose system processes would hold the test's output open for seconds.
export WINEPREFIX="$PWD/build/windows/wine" WINEDEBUG=-all
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1
ctest --preset windows -j "$(nproc)"
