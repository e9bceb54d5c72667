#!/usr/bin/env bash
# Makes the release packages, twice from clean, and checks what they ship:
#
#   scripts/release.sh        into build/packages/
#
#   tn_map-VERSION-linux-x86_64.tar.gz  README; bin/tnmap; lib/ with
#       libtn_map.so (stripped, libtn_map.so.debug beside it) and the
#       reference host's libraries; the man page; share/doc/tn_map/ with the
#       docs (format.md, host.md, script-language.md) and the examples (the
#       tour, tour.sh to run it from any folder, the value files); the
#       Python wheels in share/tn_map/python/
#   tn_map-VERSION-win64.zip  README.txt, INSTALL.txt; tn_map.dll (stripped,
#       tn_map.dll.debug beside it); tools/ with tnmap.exe and the reference
#       host's DLLs; docs/ (tnmap.txt: the manual as text); examples/;
#       python/ with the pure-Python wheel
#   the two wheels beside them: tnmap-VERSION-cp3XX-...-linux_x86_64.whl
#       (with the C part) and tnmap-VERSION-py3-none-any.whl (pure Python,
#       TNMAP_PURE_WHEEL=1 in python/setup.py)
#
# It builds from a copy of the working tree (the files git tracks or would
# track), made once in build/release/src, so that edits made while it runs
# reach neither build, in build folders of its own (build/release/a-linux,
# a-windows, b-linux, b-windows: never the test builds' build/default and
# build/windows), and runs Windows programs in a wine prefix of its own
# (build/release/wine). Every time in the packages is SOURCE_DATE_EPOCH,
# the last commit's time unless it is set. Everything is built twice, in
# the a- and the b- folders, each from clean: the two DLLs, tarballs and zips
# must be the same bytes. Then scripts/check-release.sh checks the packages
# of the first build. Any failure fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh tests release
python=/usr/bin/python3  # Debian's, with numpy
release=$root/build/release
src=$release/src
out=$root/build/packages
export TN_WINEPREFIX=$release/wine
work=$(mktemp -d)
trap 'rm -rf "$work"; WINEPREFIX="$TN_WINEPREFIX" wineserver -k 2>/dev/null || true' EXIT

step() { echo "release: $*"; }
quietly() {  # quietly LOG COMMAND...: the command's output goes to LOG, shown when it fails
  local log=$work/$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "release: failed: $*" >&2; exit 1; }
}

version=$(sed -nE 's/^project\(tn_map VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no version in CMakeLists.txt" >&2; exit 1; }
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
tarball_name=tn_map-$version-linux-x86_64.tar.gz
zip_name=tn_map-$version-win64.zip

step "a copy of the working tree in build/release/src; times: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
rm -rf "$src" "$release"/a-* "$release"/b-* "$out"
mkdir -p "$src" "$out"
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$src"  # a file deleted in the tree is left out
# The npm packages of tnmap view's page, which scripts/setup.sh installed and git ignores, go along.
cp -r tools/tnmap/view/node_modules "$src/tools/tnmap/view/"

# build NAME: the wheels, both builds and both packages, from clean, in
# build/release/NAME-linux and NAME-windows.
build() {
  local linux=$release/$1-linux windows=$release/$1-windows wheels=$release/$1-wheels
  rm -rf "$linux" "$windows" "$wheels" "$src/python/build" "$src"/python/*.egg-info
  mkdir -p "$linux/wheel" "$windows/wheel"
  step "$1: the Python wheels (offline)"
  # Built in the copy's python/; the C part's debug information names it '.'.
  (cd "$src/python" && CFLAGS="-ffile-prefix-map=$src/python=." quietly wheel-$1.log \
    "$python" -m pip wheel --no-build-isolation --no-deps --no-index -w "$wheels/c" .)
  rm -rf "$src/python/build" "$src"/python/*.egg-info
  (cd "$src/python" && TNMAP_PURE_WHEEL=1 quietly pure-wheel-$1.log \
    "$python" -m pip wheel --no-build-isolation --no-deps --no-index -w "$wheels/pure" .)
  rm -rf "$src/python/build" "$src"/python/*.egg-info
  local c_wheel pure_wheel
  c_wheel=$(ls "$wheels"/c/tnmap-"$version"-cp*-linux_x86_64.whl 2>/dev/null || true)
  pure_wheel=$(ls "$wheels"/pure/tnmap-"$version"-py3-none-any.whl 2>/dev/null || true)
  [ -n "$c_wheel" ] || { echo "release: no wheel with the C part: $(ls "$wheels"/c)" >&2; exit 1; }
  [ -n "$pure_wheel" ] ||
    { echo "release: TNMAP_PURE_WHEEL=1 gave no pure-Python wheel (python/setup.py): $(ls "$wheels"/pure)" >&2; exit 1; }
  cp "$c_wheel" "$pure_wheel" "$linux/wheel/"
  cp "$pure_wheel" "$windows/wheel/"

  # Linked with the run paths they are installed with: the build folder's
  # path would otherwise go into the ELF build ids.
  step "$1: the Linux build and its package"
  quietly linux-$1.log cmake -S "$src" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTN_MAP_WERROR=ON \
    -DTN_MAP_BUILD_TESTS=OFF -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON
  quietly linux-build-$1.log cmake --build "$linux"
  (cd "$linux" && quietly cpack-linux-$1.log cpack -G TGZ)
  step "$1: the Windows build and its package"
  quietly windows-$1.log cmake -S "$src" -B "$windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTN_MAP_WERROR=ON -DTN_MAP_BUILD_TESTS=OFF
  quietly windows-build-$1.log cmake --build "$windows"
  (cd "$windows" && quietly cpack-windows-$1.log cpack -G ZIP)
}
build a
build b

# same A B WHAT: the same bytes, or which packed files differ.
same() {
  cmp -s "$1" "$2" && return 0
  echo "release: FAILED: two builds from clean gave different $3" >&2
  case $1 in
  *.zip | *.tar.gz)
    mkdir -p "$work/a" "$work/b"
    case $1 in *.zip) unzip -q "$1" -d "$work/a" && unzip -q "$2" -d "$work/b" ;;
    *) tar -xzf "$1" -C "$work/a" && tar -xzf "$2" -C "$work/b" ;; esac
    diff -r "$work/a" "$work/b" >&2 || true
    rm -rf "$work/a" "$work/b"
    ;;
  esac
  exit 1
}
same "$release/a-windows/bin/tn_map.dll" "$release/b-windows/bin/tn_map.dll" "tn_map.dll files"
same "$release/a-linux/packages/$tarball_name" "$release/b-linux/packages/$tarball_name" "tarballs"
same "$release/a-windows/packages/$zip_name" "$release/b-windows/packages/$zip_name" "zips"
step "two builds from clean gave the same DLL, tarball and zip"

cp "$release/a-linux/packages/$tarball_name" "$release/a-windows/packages/$zip_name" "$release"/a-linux/wheel/*.whl "$out/"

step "the Windows checks' wine prefix"
. scripts/start-wine.sh
export WINEPREFIX=$TN_WINEPREFIX
scripts/check-release.sh "$out/$tarball_name" "$out/$zip_name"
step "packages in build/packages:"
(cd "$out" && ls -l)
