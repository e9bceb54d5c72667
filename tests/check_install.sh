#!/usr/bin/env bash
# cmake --install into an empty PREFIX, then: the installed tnmap runs on an
# example file with the installed module; TNMAP_MODULE, when set, wins; the
# run paths are relative; no installed binary names the build tree; the man
# page is there and groff reads it without a warning.
#
#   check_install.sh CMAKE BUILD PREFIX EXAMPLE [RUNNER...]
#
# RUNNER (the Windows build: wine) starts the installed tnmap.exe, which must
# lie in tools/ beside the reference host's DLLs, with tn_map.dll in the
# folder above. READELF names readelf.
set -uo pipefail

cmake=$1 build=$2 prefix=$3 example=$4
shift 4
runner=("$@")
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install" >&2; exit 1; }
cd "$prefix" || exit 1

if [ ${#runner[@]} -gt 0 ]; then
  tnmap=tools/tnmap.exe
  for file in tn_map.dll tools/tnmap.exe tools/tn_sl.dll tools/tn_obj.dll tools/tn_xlib.dll INSTALL.txt; do
    [ -f "$file" ] || fail "$file is not installed"
  done
  binaries=(tn_map.dll tools/*)
  others=$(find . -type f -name '*.a')
  [ -z "$others" ] || fail "import libraries installed: $others"
else
  tnmap=bin/tnmap
  for file in bin/tnmap lib/libtn_map.so lib/libtn_sl.so lib/libtn_obj.so lib/libtn_xlib.so share/man/man1/tnmap.1; do
    [ -f "$file" ] || fail "$file is not installed"
  done
  binaries=(bin/tnmap lib/*.so)
  # The executable finds the libraries in ../lib, and each library its own
  # in its folder: relative paths only.
  for file in "${binaries[@]}"; do
    expected='$ORIGIN'
    [ "$file" = bin/tnmap ] && expected='$ORIGIN/../lib'
    paths=$("${READELF:-readelf}" -d "$file" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]/\1/p')
    [ "$paths" = "$expected" ] || fail "$file: run path is '$paths', expected '$expected'"
  done
  warnings=$(groff -man -ww -z -Tutf8 share/man/man1/tnmap.1 2>&1) || fail "groff cannot read tnmap.1"
  [ -z "$warnings" ] || fail "groff warns about tnmap.1: $warnings"
fi

for file in "${binaries[@]}"; do
  if strings -a "$file" | grep -qF "$build"; then
    fail "$file names the build tree: $(strings -a "$file" | grep -F "$build" | head -3)"
  fi
done

# The installed tnmap on an example file, with the module beside it.
output=$(env -u TNMAP_MODULE "${runner[@]}" "$tnmap" export "$example" 2>&1) || fail "installed tnmap: $output"
grep -q '"type":' <<<"$output" || fail "installed tnmap exported no values: $output"
# convert loads and saves through the installed module, found beside tnmap.
output=$(env -u TNMAP_MODULE "${runner[@]}" "$tnmap" convert "$example" "$prefix/converted.tnv" 2>&1) ||
  fail "installed tnmap did not convert through the module: $output"
# TNMAP_MODULE is the user's choice and wins over the module beside tnmap.
if TNMAP_MODULE="$prefix/no-such-module" "${runner[@]}" "$tnmap" convert "$example" "$prefix/again.tnv" >/dev/null 2>&1; then
  fail "TNMAP_MODULE naming no module did not fail the convert"
fi

exit $((failures > 0))
