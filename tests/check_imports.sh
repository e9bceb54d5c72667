#!/usr/bin/env bash
# Checks the shared module's dynamic symbols: from the host libraries it
# imports only functions that host/*.h declares, and it exports
# ek_autoload. The C and C++ runtime (versioned symbols), libgsf and glib are
# left out of the check.
# Usage: check_imports.sh MODULE_SO HOST_HEADER_DIR   (NM names the nm to use)
set -euo pipefail
module=$1
headers=$2
nm=${NM:-nm}

# Names of the functions the host headers declare: the identifier before the
# first '(' of a declaration line.
declared=$(sed -nE 's/^[A-Za-z_][A-Za-z0-9_ *&:<>,]*[ *&]([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/p' "$headers"/*.h | sort -u)
undefined=$("$nm" -D --undefined-only "$module" | awk '{ print $NF }')
exported=$("$nm" -D --defined-only "$module" | awk '$2 == "T" { print $3 }')

status=0
for symbol in $undefined; do
  case $symbol in
    *@*) continue ;;                   # C and C++ runtime: GLIBC, GLIBCXX, CXXABI, GCC versions
    gsf_* | g_*) continue ;;           # libgsf and glib
    __gmon_start__ | _ITM_*) continue ;;  # weak hooks of the toolchain
  esac
  if ! grep -qxF -- "$symbol" <<<"$declared"; then
    echo "imports $symbol, which no header in $headers declares"
    status=1
  fi
done
if ! grep -qx ek_autoload <<<"$exported"; then
  echo "ek_autoload is not exported"
  status=1
fi
exit $status
