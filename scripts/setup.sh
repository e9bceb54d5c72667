#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, when missing:
#
#   scripts/setup.sh PURPOSE... [PACKAGE...]
#
#   build     the Linux build: the module, the reference host, tnmap (the tour),
#             and the drawing library of tnmap view's page (npm, below)
#   tests     everything the test suites need (scripts/test.sh): build, linux-tests,
#             windows, fuzz and python
#   linux-tests  GoogleTest, the compound-file tool, binutils and groff (the install
#             check), python3 (the prompt test), chromium with its driver and
#             python3-selenium (tnmap view's page)
#   windows   mingw-w64 with posix threads, wine to run the Windows tests, and groff
#             (the manual as text for the zip)
#   fuzz      clang with its sanitizer and libFuzzer runtimes; Python's headers and numpy (python_reader)
#   python    Debian's Python with numpy, pytest, hypothesis, scipy, h5py, setuptools and venv;
#             xarray, dask, distributed, fsspec (aiohttp and requests for http) and
#             h5netcdf for many files; octave to read the .mat files convert writes
#   release   what scripts/release.sh needs beyond tests (zip)
#
# Any other argument is a package name. The package manager's output goes to
# build/setup.log; the screen gets one line per step.
set -euo pipefail
cd "$(dirname "$0")/.."

packages_for() {
  case $1 in
  build) echo cmake ninja-build g++ pkg-config libgsf-1-dev libedit-dev libboost-dev ;;
  linux-tests) echo libgtest-dev googletest libgsf-bin binutils groff-base python3 chromium chromium-driver python3-selenium ;;
  windows) echo g++-mingw-w64-x86-64-posix wine wine64 groff-base ;;
  fuzz) echo clang-14 libclang-rt-14-dev python3-dev python3-numpy ;;  # python_reader embeds Python
  python) echo python3 python3-numpy python3-pytest python3-setuptools python3-venv python3-wheel python3-dev python3-scipy python3-h5py python3-hypothesis python3-xarray python3-dask python3-distributed python3-fsspec python3-aiohttp python3-requests python3-h5netcdf octave ;;
  release) echo zip unzip ;;
  tests) for p in build linux-tests windows fuzz python; do packages_for "$p"; done ;;
  *) return 1 ;;
  esac
}

[ $# -gt 0 ] || set -- build
packages=()
for arg in "$@"; do
  if list=$(packages_for "$arg"); then
    read -r -a more <<<"$(echo $list)"
    packages+=("${more[@]}")
  else
    packages+=("$arg")
  fi
done

# Every build embeds tnmap view's page, which draws with d3 from the npm
# registry, at the version its lock file names: npm (Debian's, when the
# machine has none) installs it beside the page, once.
page=tools/tnmap/view
npm_needed=
for arg in "$@"; do case $arg in build | tests | release | windows) npm_needed=1 ;; esac; done
if [ -n "$npm_needed" ] && ! command -v npm >/dev/null; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
install_page() {
  [ -n "$npm_needed" ] || return 0
  [ "$page/node_modules/.package-lock.json" -nt "$page/package-lock.json" ] && return 0
  mkdir -p build
  echo "setup: installing the page's npm packages in $page (log: build/setup.log)"
  (cd "$page" && npm ci --no-audit --no-fund) >>build/setup.log 2>&1 || { tail -20 build/setup.log >&2; exit 1; }
}
[ ${#missing[@]} -eq 0 ] && { install_page; exit 0; }

mkdir -p build
log=$PWD/build/setup.log
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
echo "setup: updating the package lists (log: build/setup.log)"
"${sudo_cmd[@]}" apt-get update >>"$log" 2>&1 || { tail -20 "$log" >&2; exit 1; }
echo "setup: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >>"$log" 2>&1 ||
  { tail -20 "$log" >&2; exit 1; }
install_page
