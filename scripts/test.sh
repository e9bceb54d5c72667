#!/usr/bin/env bash
# Set-up, build and the whole test suite, from a fresh Debian machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default
cmake --build --preset default
ctest --preset default -j "$(nproc)"

# The same suites for the 64-bit Windows DLL, cross-built and run under wine.
scripts/test-windows.sh
