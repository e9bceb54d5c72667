#!/usr/bin/env bash
# Checks the release packages as users get them, each unpacked in a folder
# of its own:
#
#   scripts/check-release.sh TARBALL [ZIP [WHEEL]]
#
# TARBALL: unpacked elsewhere, its tnmap runs the tour from there; no binary
#   names a path of the build tree (readelf -d, strings); the run path is
#   relative; the module is stripped and linked to its debug file.
# ZIP: the packed tn_map.dll passes the PE check of the build's DLL (exports
#   ek_autoload alone, imports exactly the declared host functions) and is
#   linked to tn_map.dll.debug; tools/tnmap.exe shows an example file under wine.
# WHEEL: installs offline into a fresh virtual environment and loads an
#   example file.
set -euo pipefail
tarball=$(realpath "$1") zip=${2:+$(realpath "$2")} wheel=${3:+$(realpath "$3")}
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
check() { echo "check-release: $*"; }
fail() {
  echo "check-release: FAILED: $*" >&2
  status=1
}

# ---- the Linux tarball ----
mkdir "$work/linux"
tar -xzf "$tarball" -C "$work/linux"
top=$(echo "$work"/linux/*)
check "$(basename "$tarball"): $(cd "$top" && find . -type f | sort | tr '\n' ' ')"
for f in bin/tnmap lib/libtn_map.so lib/libtn_map.so.debug lib/libtn_sl.so lib/libtn_obj.so lib/libtn_xlib.so \
  share/man/man1/tnmap.1; do
  [ -f "$top/$f" ] || fail "the tarball has no $f"
done
for f in "$top"/bin/* "$top"/lib/*.so; do
  runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p')
  case $runpath in "" | '$ORIGIN'*) ;; *) fail "$f: run path $runpath is not relative" ;; esac
  if strings -a "$f" | grep -qF "$root"; then fail "$f names a path of the build tree"; fi
done
readelf -S "$top/lib/libtn_map.so" | grep -q '\.gnu_debuglink' || fail "libtn_map.so has no .gnu_debuglink"
readelf -S "$top/lib/libtn_map.so" | grep -q '\.debug_info' && fail "libtn_map.so is not stripped"
(
  cd "$work" && mkdir tour && cd tour && cp -r "$top/share/doc/tn_map/examples" . &&
    env -u TNMAP_MODULE "$top/bin/tnmap" run --echo examples/tour.tn >tour.out 2>tour.err
) || fail "the unpacked tnmap did not run the tour: $(tail -5 "$work/tour/tour.err" 2>/dev/null)"
[ $status -eq 0 ] && check "the unpacked tarball ran the tour ($(wc -l <"$work/tour/tour.out") lines)"

# ---- the Windows zip ----
if [ -n "$zip" ]; then
  mkdir "$work/windows"
  (cd "$work/windows" && unzip -q "$zip")
  top=$(echo "$work"/windows/*)
  check "$(basename "$zip"): $(cd "$top" && find . -type f | sort | tr '\n' ' ')"
  for f in tn_map.dll tn_map.dll.debug tools/tnmap.exe tools/tn_sl.dll tools/tn_obj.dll tools/tn_xlib.dll \
    README.md docs/format.md docs/host.md INSTALL.txt; do
    [ -f "$top/$f" ] || fail "the zip has no $f"
  done
  bash tests/check_windows_dll.sh "$top/tn_map.dll" host || fail "the packed tn_map.dll fails the PE check"
  x86_64-w64-mingw32-objdump -h "$top/tn_map.dll" | grep -q '\.gnu_debuglink' || fail "tn_map.dll has no .gnu_debuglink"
  x86_64-w64-mingw32-objdump -h "$top/tn_map.dll" | grep -q '\.debug_info' && fail "tn_map.dll is not stripped"
  export WINEPREFIX="$root/build/windows/wine" WINEDEBUG=-all
  cp examples/files/map-v3.tnv "$work/example.tnv"
  if (cd "$work" && env -u TNMAP_MODULE wine "$top/tools/tnmap.exe" show example.tnv >show.out 2>show.err) &&
    grep -q "version 3" "$work/show.out"; then
    check "the zip's tnmap.exe showed an example file under wine"
  else
    fail "the zip's tnmap.exe did not show an example file: $(tail -3 "$work/show.err")"
  fi
fi

# ---- the wheel ----
if [ -n "$wheel" ]; then
  /usr/bin/python3 -m venv --system-site-packages "$work/venv"
  "$work/venv/bin/pip" install -q --no-index --no-deps "$wheel" >"$work/pip.log" 2>&1 || fail "the wheel did not install: $(tail -3 "$work/pip.log")"
  (cd "$work" && "$work/venv/bin/python" -c "
import sys, tnmap
values = tnmap.load(sys.argv[1])
assert isinstance(values, dict) and values, values
print(len(values), 'entries')" "$root/examples/files/map-v3.tnv" >wheel.out 2>&1) &&
    check "the wheel installed offline and loaded an example file ($(cat "$work/wheel.out"))" ||
    fail "the installed wheel did not load an example file: $(tail -3 "$work/wheel.out")"
fi
exit $status
