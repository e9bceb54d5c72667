#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing,
# and any further packages named as arguments: scripts/setup.sh [PACKAGE...]
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libgtest-dev googletest libgsf-1-dev libgsf-bin)
# The Windows build (scripts/test-windows.sh): mingw-w64 with posix threads,
# and wine to run its tests. GoogleTest builds there from googletest's sources.
packages+=(g++-mingw-w64-x86-64-posix wine wine64)
# The fuzz targets (scripts/fuzz.sh): clang with its sanitizer and libFuzzer runtimes.
packages+=(clang-14 libclang-rt-14-dev)
# The Python package (python/, scripts/test-python.sh): numpy and olefile from Debian,
# pytest, and what pip needs to build (with the C reader) and install it offline in a
# virtual environment.
packages+=(python3 python3-numpy python3-olefile python3-pytest python3-setuptools python3-wheel python3-venv python3-dev)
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
