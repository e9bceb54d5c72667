#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing,
# and any further packages named as arguments: scripts/setup.sh [PACKAGE...]
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libgtest-dev googletest libgsf-1-dev libgsf-bin)
# tnmap's prompt: line editing and history (BSD-licensed); python3 types at
# it through a pseudo-terminal in its test.
packages+=(libedit-dev python3)
# The Windows build (scripts/test-windows.sh): mingw-w64 with posix threads,
# and wine to run its tests. GoogleTest builds there from googletest's sources.
packages+=(g++-mingw-w64-x86-64-posix wine wine64)
# The fuzz targets (scripts/fuzz.sh): clang with its sanitizer and libFuzzer runtimes.
packages+=(clang-14 libclang-rt-14-dev)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
