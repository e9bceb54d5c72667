#!/usr/bin/env bash
# Checks the release packages as users get them, each unpacked in a folder
# of its own:
#
#   scripts/check-release.sh TARBALL [ZIP]
#
# TARBALL: its README's commands run as written, from the unpacked folder,
#   with the folder read-only; the tour runs from another folder as tnmap
#   --help says, and the manual it names is the package's; the
#   developers' README is not shipped; no binary (debug files included)
#   names a path of the build tree, plainly, as UTF-16 or mangled into a
#   symbol ('/' and '.' as '_'); run paths are relative; the module is
#   stripped and linked to its debug file; the man page carries the
#   project's version. When it holds the Python wheels: the README's pip
#   command installs the one with the C part into a fresh virtual
#   environment, the pure-Python one installs into another, and each loads
#   an example file.
# ZIP: the files README.txt and INSTALL.txt name are there, in CRLF lines; the
#   packed tn_map.dll passes the PE check of the build's DLL (exports
#   ek_autoload alone, imports exactly the declared host functions) and is
#   linked to tn_map.dll.debug; no PE file keeps a symbol table or a time
#   stamp, or names the build tree; tn_map.dll and tnmap.exe carry the
#   project's version and their manifests. Under wine (WINEPREFIX, else
#   build/release/wine), on the zip's own files: the commands of README.txt
#   and INSTALL.txt as written, from the unpacked folder through cmd; tools\ on
#   PATH as INSTALL.txt says; tnmap.exe --help shows the tour as README.txt
#   runs it and names the manual, docs\tnmap.txt (CRLF), and no Linux path;
#   tnmap.exe without each reference host's DLL names it. Its wheel is the tarball's pure-Python one.
set -euo pipefail
tarball=$(realpath "$1") zip=${2:+$(realpath "$2")}
cd "$(dirname "$0")/.."
root=$PWD
version=$(sed -nE 's/^project\(tn_map VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
failures=0
check() { echo "check-release: $*"; }
fail() {
  echo "check-release: FAILED: $*" >&2
  failures=$((failures + 1))
}
# passed SINCE MESSAGE: the message, when nothing failed since the count SINCE.
passed() { [ "$failures" -ne "$1" ] || check "$2"; }

# no_build_paths FILE...: no file names the source or build tree: as bytes,
# as UTF-16, or as a symbol name made from a path (dlltool's _head_... names:
# every character but letters and digits as '_').
mangled_root=$(sed 's/[^A-Za-z0-9]/_/g' <<<"$root")
no_build_paths() {
  local f found
  for f in "$@"; do
    found=$({ strings -a "$f"; strings -a -el "$f"; } | grep -F -e "$root" -e "$mangled_root" || true)
    [ -z "$found" ] || fail "$f names a path of the build tree: $(head -3 <<<"$found" | tr '\n' ' ')"
  done
}

# not_the_developers_readme TOP: the source tree's README.md is shipped under no name.
not_the_developers_readme() {
  local f
  while IFS= read -r f; do
    cmp -s "$f" README.md && fail "${f#"$1"/} is the developers' README"
  done < <(find "$1" -type f -name 'README*')
  return 0
}

# commands_of FILE PATTERN: the indented lines of FILE that start with PATTERN, without CR.
commands_of() { sed -nE "s/\r$//; s#^ +(${2})#\1#p" "$1"; }

# ---- the Linux tarball ----
mkdir "$work/linux" "$work/tmp" "$work/elsewhere"
tar -xzf "$tarball" -C "$work/linux"
top=$(echo "$work"/linux/*)
check "$(basename "$tarball"): $(cd "$top" && find . -type f | sort | tr '\n' ' ')"
for f in README bin/tnmap lib/libtn_map.so lib/libtn_map.so.debug lib/libtn_sl.so lib/libtn_obj.so lib/libtn_xlib.so \
  share/man/man1/tnmap.1 share/doc/tn_map/format.md share/doc/tn_map/host.md share/doc/tn_map/script-language.md \
  share/doc/tn_map/examples/tour.tn share/doc/tn_map/examples/tour.sh share/doc/tn_map/examples/files/map-v2.tnv; do
  [ -f "$top/$f" ] || fail "the tarball has no $f"
done
not_the_developers_readme "$top"
for f in "$top"/bin/* "$top"/lib/*.so; do
  runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p')
  case $runpath in "" | '$ORIGIN'*) ;; *) fail "$f: run path $runpath is not relative" ;; esac
done
no_build_paths "$top"/bin/* "$top"/lib/*
sections=$(readelf -S "$top/lib/libtn_map.so")
grep -q '\.gnu_debuglink' <<<"$sections" || fail "libtn_map.so has no .gnu_debuglink"
grep -q '\.debug_info' <<<"$sections" && fail "libtn_map.so is not stripped"
grep -q "^\.TH TNMAP 1 .*\"tn_map $version\"" "$top/share/man/man1/tnmap.1" ||
  fail "the man page does not carry the version $version: $(grep '^\.TH' "$top/share/man/man1/tnmap.1")"

# The README's commands as written, in the unpacked folder, which they must
# not write to; the tour makes its folder under TMPDIR.
chmod -R a-w "$top"
before=$failures n=0
while IFS= read -r line; do
  n=$((n + 1))
  if ! (cd "$top" && env -u TNMAP_MODULE -u TNMAP TMPDIR="$work/tmp" sh -c "$line" </dev/null >"$work/readme-$n.out" 2>&1); then
    fail "README: '$line' failed: $(tail -3 "$work/readme-$n.out")"
  elif grep -q "tnmap: " "$work/readme-$n.out"; then
    fail "README: '$line' reported: $(grep "tnmap: " "$work/readme-$n.out" | head -3)"
  fi
done < <(commands_of "$top/README" 'bin/tnmap (show|export|run|--version) .*|share/doc/tn_map/examples/tour\.sh$')
[ "$n" -ge 3 ] || fail "the README shows $n commands of bin/tnmap and the tour, not 3"
passed "$before" "the README's $n commands ran in the unpacked folder"
# The tour as tnmap --help says to run it, from another folder, which it
# leaves as it was; the manual it names is there.
help=$(cd "$work/elsewhere" && env -u TNMAP_MODULE "$top/bin/tnmap" --help)
try=$(sed -n 's/^Try: \(.*\)   (the tour, in a folder of its own)$/\1/p' <<<"$help")
[ -n "$try" ] || fail "tnmap --help names no tour: $(grep '^Try' <<<"$help")"
if [ -n "$try" ] && (cd "$work/elsewhere" && env -u TNMAP_MODULE -u TNMAP TMPDIR="$work/tmp" sh -c "$try" \
  >"$work/tour.out" 2>&1) && [ -z "$(ls -A "$work/elsewhere")" ] && ! grep -q "tnmap: " "$work/tour.out"; then
  check "the tour ran from another folder as tnmap --help says ($(wc -l <"$work/tour.out") lines)"
else
  fail "the tour did not run from another folder as tnmap --help says ('$try'): $(tail -3 "$work/tour.out")"
fi
manual=$(sed -n 's/^The manual: man tnmap (or man -l \(.*\))$/\1/p' <<<"$help")
[ -n "$manual" ] && [ "$manual" -ef "$top/share/man/man1/tnmap.1" ] ||
  fail "tnmap --help does not name the package's manual: $(grep '^The manual' <<<"$help")"

# The wheels, when the package has them (scripts/release.sh builds them).
wheels=("$top"/share/tn_map/python/*.whl)
pure_wheel=
if [ -e "${wheels[0]}" ]; then
  before=$failures
  pure_wheel=$(ls "$top"/share/tn_map/python/tnmap-"$version"-py3-none-any.whl 2>/dev/null || true)
  c_wheel=$(ls "$top"/share/tn_map/python/tnmap-"$version"-cp*-linux_x86_64.whl 2>/dev/null || true)
  [ -n "$pure_wheel" ] || fail "the tarball has no pure-Python wheel tnmap-$version-py3-none-any.whl"
  [ -n "$c_wheel" ] || fail "the tarball has no wheel with the C part (tnmap-$version-cp*-linux_x86_64.whl)"
  if [ -n "$c_wheel" ]; then
    mkdir "$work/c-wheel" && (cd "$work/c-wheel" && unzip -q "$c_wheel")
    no_build_paths $(find "$work/c-wheel" -name '*.so')
  fi
  if [ -n "$pure_wheel" ]; then
    others=$(unzip -Z1 "$pure_wheel" | grep -vE '\.(py|typed)$|\.dist-info/' || true)
    [ -z "$others" ] || fail "the pure-Python wheel holds more than Python: $others"
  fi
  # The README's Python commands, python3 being a fresh virtual environment's.
  /usr/bin/python3 -m venv --system-site-packages "$work/venv-c"
  n=0
  while IFS= read -r line; do
    n=$((n + 1))
    (cd "$top" && PATH="$work/venv-c/bin:$PATH" sh -c "$line" </dev/null >"$work/python-$n.out" 2>&1) ||
      fail "README: '$line' failed: $(tail -3 "$work/python-$n.out")"
  done < <(commands_of "$top/README" 'python3 ')
  [ "$n" -ge 2 ] || fail "the README shows $n Python commands, not 2"
  "$work/venv-c/bin/python" -c "import tnmap._speedups" 2>/dev/null ||
    fail "the README's pip command did not install the wheel with the C part"
  # The pure-Python wheel, as Windows users install it.
  if [ -n "$pure_wheel" ]; then
    /usr/bin/python3 -m venv --system-site-packages "$work/venv-pure"
    "$work/venv-pure/bin/pip" install -q --no-index --no-deps "$pure_wheel" >"$work/pip.log" 2>&1 ||
      fail "the pure-Python wheel did not install: $(tail -3 "$work/pip.log")"
    (cd "$work" && "$work/venv-pure/bin/python" -c "
import importlib.util, sys, tnmap
assert importlib.util.find_spec('tnmap._speedups') is None, 'a C part in the pure wheel'
values = tnmap.load(sys.argv[1])
assert values['Stadt'][0, 0] == 'Köln', values
print(len(values), 'entries')" "$top/share/doc/tn_map/examples/files/map-v2.tnv" >"$work/pure.out" 2>&1) ||
      fail "the pure-Python wheel did not load an example file: $(tail -3 "$work/pure.out")"
  fi
  passed "$before" "the wheels installed offline and loaded an example file"
fi

# ---- the Windows zip ----
if [ -n "$zip" ]; then
  objdump=x86_64-w64-mingw32-objdump
  mkdir "$work/windows"
  (cd "$work/windows" && unzip -q "$zip")
  top=$(echo "$work"/windows/*)
  check "$(basename "$zip"): $(cd "$top" && find . -type f | sort | tr '\n' ' ')"
  for f in tn_map.dll tn_map.dll.debug tools/tnmap.exe tools/tn_sl.dll tools/tn_obj.dll tools/tn_xlib.dll \
    README.txt INSTALL.txt docs/format.md docs/host.md docs/script-language.md docs/tnmap.txt examples/tour.tn \
    examples/files/map-v2.tnv python/tnmap-"$version"-py3-none-any.whl; do
    [ -f "$top/$f" ] || fail "the zip has no $f"
  done
  not_the_developers_readme "$top"
  for text in README.txt INSTALL.txt docs/tnmap.txt; do
    [ -f "$top/$text" ] || continue
    grep -q $'[^\r]$' "$top/$text" && fail "$text has lines that do not end in CRLF"
    # Every file or folder of the package it names, as tools\x, examples\y...
    for named in $(grep -oE '\b(tools|examples|docs|python)\\[A-Za-z0-9_.\\-]*[A-Za-z0-9_]' "$top/$text" | sort -u); do
      [ -e "$top/${named//\\//}" ] || fail "$text names $named, which the zip does not have"
    done
  done
  if [ -n "$pure_wheel" ] && [ -f "$top/python/$(basename "$pure_wheel")" ]; then
    cmp -s "$pure_wheel" "$top/python/$(basename "$pure_wheel")" || fail "the zip's wheel is not the tarball's"
  fi

  bash tests/check_windows_dll.sh "$top/tn_map.dll" host || fail "the packed tn_map.dll fails the PE check"
  sections=$("$objdump" -h "$top/tn_map.dll")
  grep -q '\.gnu_debuglink' <<<"$sections" || fail "tn_map.dll has no .gnu_debuglink"
  grep -q '\.debug_info' <<<"$sections" && fail "tn_map.dll is not stripped"
  for f in "$top"/tn_map.dll "$top"/tools/*; do
    symbols=$(x86_64-w64-mingw32-nm "$f" 2>&1 | grep -vc 'no symbols' || true)
    [ "$symbols" -eq 0 ] || fail "${f#"$top"/} keeps $symbols symbols"
    stamp=$(TZ=UTC "$objdump" -p "$f" | grep -m1 '^Time/Date' || true)
    [[ $stamp =~ ^Time/Date[[:space:]]+Thu\ Jan\ \ 1\ 00:00:00\ 1970$ ]] || fail "${f#"$top"/} has a time stamp: $stamp"
  done
  no_build_paths "$top"/tn_map.dll "$top"/tn_map.dll.debug "$top"/tools/*
  # The version resources and manifests: the project's version, asInvoker,
  # the common controls (tn_map.dll's are checked by the PE check).
  for f in tn_map.dll tools/tnmap.exe; do
    resources=$(x86_64-w64-mingw32-windres -i "$top/$f" -O rc 2>/dev/null || true)
    numbers=${version//./, }
    grep -q "^ FILEVERSION $numbers, 0$" <<<"$resources" || fail "$f's file version is not $version"
    grep -q "^ PRODUCTVERSION $numbers, 0$" <<<"$resources" || fail "$f's product version is not $version"
    grep -q "VALUE \"ProductVersion\", \"$version.0\"" <<<"$resources" || fail "$f's ProductVersion text is not $version.0"
    grep -q "VALUE \"OriginalFilename\", \"${f#tools/}\"" <<<"$resources" || fail "$f's version resource names another file"
  done
  resources=$(x86_64-w64-mingw32-windres -i "$top/tools/tnmap.exe" -O rc 2>/dev/null || true)
  grep -q '^1 24 ' <<<"$resources" || fail "tnmap.exe has no application manifest (type 24, id 1)"
  grep -q 'requestedExecutionLevel level=""asInvoker""' <<<"$resources" || fail "tnmap.exe's manifest does not ask for asInvoker"
  grep -q 'name=""Microsoft.Windows.Common-Controls"" version=""6.0.0.0""' <<<"$resources" &&
    grep -q 'processorArchitecture=""amd64"" publicKeyToken=""6595b64144ccf1df"" language=""\*""' <<<"$resources" ||
    fail "tnmap.exe's manifest does not depend on the common controls 6.0.0.0, amd64, 6595b64144ccf1df"

  # Under wine, on the zip's own files.
  WINEPREFIX=$(realpath -m "${WINEPREFIX:-$root/build/release/wine}")
  export WINEPREFIX WINEDEBUG=-all
  export LC_ALL=C.UTF-8  # the system's ANSI code page under wine: 1252
  # README.txt's and INSTALL.txt's commands as written, in the unpacked folder, through cmd.
  before=$failures n=0
  while IFS= read -r line; do
    n=$((n + 1))
    if ! (cd "$top" && env -u TNMAP_MODULE wine cmd /c "$line" </dev/null >"$work/win-$n.out" 2>&1); then
      fail "'$line' failed under wine: $(tail -3 "$work/win-$n.out")"
    elif grep -q "tnmap: " "$work/win-$n.out"; then
      fail "'$line' reported: $(grep "tnmap: " "$work/win-$n.out" | head -3)"
    fi
  done < <(commands_of "$top/README.txt" 'tools\\tnmap\.exe (show|export|run|--version)'
           commands_of "$top/INSTALL.txt" 'tools\\tnmap\.exe (show|export|run|--version)')
  [ "$n" -ge 6 ] || fail "README.txt and INSTALL.txt show $n commands of tools\\tnmap.exe, not 6"
  # A version-2 file's text reads through the system's code page, as in the
  # host's process (an activeCodePage of UTF-8 in tnmap.exe's manifest would
  # make it U+FFFD).
  grep -q '"Köln"' "$work"/win-*.out || fail "tnmap.exe did not read map-v2.tnv's text as code page 1252"
  passed "$before" "the $n commands of README.txt and INSTALL.txt ran under wine"
  # tnmap.exe --help: Windows' words, the tour as README.txt runs it, the manual in the zip.
  before=$failures
  help=$(cd "$top" && env -u TNMAP_MODULE wine tools/tnmap.exe --help 2>&1 | tr -d '\r')
  grep -qF -e '$TNMAP_MODULE' -e 'libtn_map.so' <<<"$help" && fail "tnmap.exe --help names Linux's module: $help"
  grep -qF 'tools\tnmap.exe run --echo examples\tour.tn' <<<"$help" ||
    fail "tnmap.exe --help does not show the tour as README.txt runs it: $(grep '^Try' <<<"$help")"
  grep -qxF 'The manual: docs\tnmap.txt' <<<"$help" ||
    fail "tnmap.exe --help does not name docs\\tnmap.txt: $(grep '^The manual' <<<"$help")"
  passed "$before" "tnmap.exe --help names the zip's tour and manual"

  # tools\ on PATH as INSTALL.txt says, from another folder.
  unpacked=$(winepath -w "$top")
  set_path=$(commands_of "$top/INSTALL.txt" 'set PATH=' | head -1)
  set_path=${set_path//"C:\\tn_map-$version-win64"/$unpacked}
  if [ -n "$set_path" ] && (cd "$work/elsewhere" && env -u TNMAP_MODULE wine cmd /c "$set_path&& tnmap --version" \
    </dev/null >"$work/path.out" 2>&1) && grep -q "^tnmap $version" "$work/path.out"; then
    check "tnmap.exe ran from PATH as INSTALL.txt says"
  else
    fail "tnmap.exe did not run from PATH set as INSTALL.txt says ('$set_path'): $(tail -3 "$work/path.out")"
  fi

  # Without a reference host's DLL, tnmap.exe names it and exits 1.
  before=$failures
  for dll in tn_sl.dll tn_obj.dll tn_xlib.dll alone; do
    rm -rf "$work/missing" && mkdir "$work/missing"
    if [ $dll = alone ]; then
      cp "$top/tools/tnmap.exe" "$work/missing/"
      expected=tn_xlib.dll
    else
      cp "$top"/tools/* "$work/missing/" && rm "$work/missing/$dll"
      expected=$dll
    fi
    code=0
    (cd "$work/missing" && env -u TNMAP_MODULE wine tnmap.exe --version </dev/null >"$work/missing.out" 2>&1) || code=$?
    if [ $code -ne 1 ] || ! grep -q "^tnmap: cannot load $expected from " "$work/missing.out"; then
      fail "tnmap.exe without $dll: status $code, '$(head -2 "$work/missing.out" | tr '\n' ' ')'"
    fi
  done
  passed "$before" "tnmap.exe named each missing DLL"
fi
[ "$failures" -eq 0 ] || { echo "check-release: $failures failed" >&2; exit 1; }
