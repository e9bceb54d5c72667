#!/usr/bin/env bash
# The Windows build and its tests: cross-builds tn_map.dll, the reference
# host's DLLs and the test suites with mingw-w64, checks tn_map.dll as a PE
# file (export, imports, version resource, manifest) and runs every test under
# wine, in a wine prefix inside the build folder (build/windows/wine, made on
# the first run). Any failure fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh windows linux-tests

. scripts/start-wine.sh
trap 'wineserver -k 2>/dev/null || true' EXIT

cmake --preset windows
cmake --build --preset windows
ctest --preset windows -j "$(nproc)"
