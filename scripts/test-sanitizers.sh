#!/usr/bin/env bash
# The whole suite under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer (preset sanitize: build/sanitize), halting at the
# first report; then a short run of every fuzz target (scripts/fuzz.sh).
#
#   scripts/test-sanitizers.sh [FUZZ_SECONDS]     (default 20 per target)
#
# ASAN_OPTIONS (the preset's test environment) has allocator_may_return_null=1:
# the hostile tests ask for matrices of 16 and 32 GiB, which the host must see
# refused or given, not abort on. module_imports is left out: it reads the
# default build's import list, and a sanitized module also imports the
# sanitizer runtime; so is release_tarball: nobody ships a sanitized build,
# whose instrumentation names the source files by their full paths.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset sanitize
cmake --build --preset sanitize
ctest --preset sanitize -j "$(nproc)" -E '^(module_imports|release_tarball)$'

scripts/fuzz.sh "${1:-20}"
