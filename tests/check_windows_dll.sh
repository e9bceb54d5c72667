#!/usr/bin/env bash
# Checks the Windows module as a PE file: it exports ek_autoload by name and
# nothing else; it imports tn_obj.dll by ordinal only (2, 3 and 6), from
# tn_sl.dll and tn_xlib.dll by name only functions that host/*.h
# declares, and no DLL of the toolchain's runtime; it carries a version
# resource naming tn_map and the manifest (asInvoker, common controls 6).
# Usage: check_windows_dll.sh MODULE_DLL HOST_HEADER_DIR   (OBJDUMP and WINDRES name the tools)
set -euo pipefail
module=$1
headers=$2
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
windres=${WINDRES:-x86_64-w64-mingw32-windres}

headers_out=$("$objdump" -p "$module")
resources=$("$windres" -i "$module" -O rc 2>/dev/null || true)  # none: no resource section
declared=$(sed -nE 's/^[A-Za-z_][A-Za-z0-9_ *&:<>,]*[ *&]([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/p' "$headers"/*.h | sort -u)

status=0
fail() {
  echo "$module: $*"
  status=1
}

# The import entries of one DLL, one per line: "ordinal N" or the name.
imports_of() {
  awk -v dll="$1" '
    /^\tDLL Name: / { current = $3; next }
    /^\tvma:/ { next }
    /^ [0-9a-f]+\t/ || /^$/ { current = "" }
    current == dll && /^\t/ {
      if ($NF == "<none>") print "ordinal " ($2 + 0); else print $NF
    }' <<<"$headers_out"
}

# Exports: exactly ek_autoload.
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers_out" | awk '/^\t\[/ { print $NF }')
[ "$exports" = ek_autoload ] || fail "exports '$(tr '\n' ' ' <<<"$exports")', not ek_autoload alone"

# DLLs imported from: the host's three and the system's, nothing else.
dlls=$(awk '/^\tDLL Name: / { print $3 }' <<<"$headers_out")
for dll in $dlls; do
  case ${dll,,} in
    tn_sl.dll | tn_obj.dll | tn_xlib.dll | kernel32.dll | msvcrt.dll | ole32.dll) ;;
    *) fail "imports from $dll" ;;
  esac
done
for dll in tn_sl.dll tn_obj.dll tn_xlib.dll; do
  grep -qx "$dll" <<<"$dlls" || fail "imports nothing from $dll"
done

# tn_obj.dll: ordinals 2, 3 and 6, no names.
obj_imports=$(imports_of tn_obj.dll | sort)
[ "$obj_imports" = "$(printf 'ordinal %s\n' 2 3 6)" ] ||
  fail "imports from tn_obj.dll '$(tr '\n' ' ' <<<"$obj_imports")', not the ordinals 2 3 6 alone"

# tn_sl.dll and tn_xlib.dll: by name, only declared functions.
for dll in tn_sl.dll tn_xlib.dll; do
  for entry in $(imports_of "$dll" | tr ' ' '_'); do
    case $entry in
      ordinal_*) fail "imports $entry from $dll, not by name" ;;
      *) grep -qxF -- "$entry" <<<"$declared" || fail "imports $entry from $dll, which no header in $headers declares" ;;
    esac
  done
done

# Resources: the version (type 16) and the manifest (type 24, id 2).
grep -q '^1 VERSIONINFO' <<<"$resources" || fail "has no version resource"
grep -q 'VALUE "ProductName", "tn_map"' <<<"$resources" || fail "its version resource does not name tn_map"
grep -q 'VALUE "OriginalFilename", "tn_map.dll"' <<<"$resources" || fail "its version resource does not name tn_map.dll"
grep -Eq '^ FILEVERSION [0-9]+, [0-9]+, [0-9]+, [0-9]+$' <<<"$resources" || fail "has no file version"
grep -Eq '^ PRODUCTVERSION [0-9]+, [0-9]+, [0-9]+, [0-9]+$' <<<"$resources" || fail "has no product version"
grep -q '^2 24 ' <<<"$resources" || fail "has no manifest (type 24, id 2)"
grep -q 'requestedExecutionLevel level=""asInvoker""' <<<"$resources" || fail "its manifest does not ask for asInvoker"
grep -q 'name=""Microsoft.Windows.Common-Controls"" version=""6.0.0.0""' <<<"$resources" ||
  fail "its manifest does not depend on the common controls, version 6.0.0.0"
grep -q 'processorArchitecture=""amd64"" publicKeyToken=""6595b64144ccf1df"" language=""\*""' <<<"$resources" ||
  fail "its manifest's common controls are not amd64, 6595b64144ccf1df, language *"

exit $status
