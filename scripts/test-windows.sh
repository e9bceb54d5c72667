#!/usr/bin/env bash
# The Windows build and its tests: cross-builds tn_map.dll, the reference
# host's DLLs and the test suites with mingw-w64, checks tn_map.dll as a PE
# file (export, imports, version resource, manifest) and runs every test under
# wine, in a wine prefix inside the build folder (build/windows/wine, made on
# the first run). Any failure fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh windows linux-tests

# Every test is a wine process, and so is the build's test discovery. One
# wine server kept running for the whole run, started away from ctest's
# pipes, spares each test starting its own, whose system processes would hold
# the test's output open for seconds. The first start makes the prefix; its
# messages (a 64-bit wine has no 32-bit rundll32 for the prefix's set-up) go
# nowhere, before anything else starts wine.
export WINEPREFIX="$PWD/build/windows/wine" WINEDEBUG=-all
mkdir -p build/windows
WINEDLLOVERRIDES="mscoree,mshtml=" wine cmd /c exit </dev/null >/dev/null 2>&1
timeout 60 wineserver -w || true  # the first start's own server, gone after a few seconds
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1  # the persistent server's system processes, away from any pipe
trap 'wineserver -k 2>/dev/null || true' EXIT

cmake --preset windows
cmake --build --preset windows
ctest --preset windows -j "$(nproc)"
