#!/usr/bin/env bash
# Makes the release packages and checks what they ship:
#
#   scripts/release.sh        both packages, into build/packages/
#
#   tn_map-VERSION-linux-x86_64.tar.gz  lib/libtn_map.so (stripped, debug file
#       beside it), bin/tnmap, the reference host's libraries, the man page,
#       the docs and examples, and the Python package as a wheel
#   tn_map-VERSION-win64.zip  tn_map.dll (stripped, tn_map.dll.debug beside
#       it), tools/ with tnmap.exe and the reference host's DLLs, the README,
#       docs/format.md, docs/host.md, INSTALL.txt
#
# Then the checks, each on the packed files, unpacked in a folder of their
# own: the DLL still exports only ek_autoload and imports exactly what the
# build's does; the tarball runs the tour from where it was unpacked and holds
# no path of the build tree; the zip's tnmap.exe shows an example file under
# wine; the wheel installs offline into a fresh virtual environment and loads
# an example file. Any failure fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh tests release
python=/usr/bin/python3  # Debian's, with numpy and olefile
out=$root/build/packages
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"; wineserver -k 2>/dev/null || true' EXIT

step() { echo "release: $*"; }

version=$(sed -nE 's/^project\(tn_map VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no version in CMakeLists.txt" >&2; exit 1; }

step "the Linux build"
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null

step "the Python wheel (offline)"
rm -rf build/default/wheel
"$python" -m pip wheel --no-build-isolation --no-deps --no-index -q -w build/default/wheel ./python \
  >"$work/wheel.log" 2>&1 || { cat "$work/wheel.log" >&2; exit 1; }
wheel=$(ls build/default/wheel/*.whl)
cp "$wheel" "$out/"

step "the Linux package"
(cd build/default && cpack -G TGZ >"$work/cpack-linux.log" 2>&1) || { cat "$work/cpack-linux.log" >&2; exit 1; }
tarball=build/default/packages/tn_map-$version-linux-x86_64.tar.gz
cp "$tarball" "$out/"

step "the Windows build and its package"
. scripts/start-wine.sh
cmake --preset windows >/dev/null
cmake --build --preset windows >/dev/null
(cd build/windows && cpack -G ZIP >"$work/cpack-windows.log" 2>&1) || { cat "$work/cpack-windows.log" >&2; exit 1; }
zip=build/windows/packages/tn_map-$version-win64.zip
cp "$zip" "$out/"

scripts/check-release.sh "$out/tn_map-$version-linux-x86_64.tar.gz" "$out/tn_map-$version-win64.zip" "$wheel"
step "packages in build/packages:"
(cd "$out" && ls -l)
