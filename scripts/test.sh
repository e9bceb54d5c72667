#!/usr/bin/env bash
# Set-up, build and the whole test suite, from a fresh Debian machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default
cmake --build --preset default
ctest --preset default -j "$(nproc)"
scripts/test-python.sh      # the Python package, cross-checked with the module through build/default/bin/tnmap
scripts/test-sanitizers.sh  # the suite under ASan, LSan and UBSan, and a short run of each fuzz target

# The same suites for the 64-bit Windows DLL, cross-built and run under wine.
scripts/test-windows.sh
