#!/usr/bin/env bash
# The behaviour suite under Valgrind's memcheck, on the default build: any
# invalid access, use of uninitialised memory or definite leak fails it.
# About a minute; not part of scripts/test.sh (the sanitizer run covers the
# same ground faster).
#
#   scripts/valgrind.sh [GTEST_FILTER]
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
TN_MAP_TEST_TMP=$tmp valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect -q \
  build/default/bin/behaviour_tests --gtest_brief=1 --gtest_filter="${1:-*}"
echo "valgrind: behaviour suite clean"
