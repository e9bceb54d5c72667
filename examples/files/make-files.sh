#!/usr/bin/env bash
# Writes the example value files in this folder from the bytes listed below.
# The compound file needs `gsf createole` (Debian package libgsf-bin).
# The files are committed; run this only to remake them.
set -euo pipefail
cd "$(dirname "$0")"

# bytes FILE HEX...: writes the hex bytes (spaces ignored) to FILE.
bytes() {
  local file=$1
  shift
  local hex escaped=""
  hex=$(echo "$*" | tr -d ' \n')
  for ((i = 0; i < ${#hex}; i += 2)); do escaped+="\\x${hex:i:2}"; done
  printf "$escaped" >"$file"
}

# Version 1, a Container: [1 2] and "Grüße" (Windows-1252).
bytes container-v1.tnv \
  31 23 02 00 01 00 \
  04 00 18 00  01 00 00 00 02 00 00 00  00 00 00 00 00 00 F0 3F  00 00 00 00 00 00 00 40 \
  05 00 11 00  01 00 00 00 01 00 00 00  05 00 00 00 47 72 FC DF 65 \
  1A 00 00 00

# Version 2, a Map: "Größe" -> 1.75, "Stadt" -> "Köln" (Windows-1252).
bytes map-v2.tnv \
  FF 31 23 02 02 00 \
  72 06 05 47 72 F6 DF 65 \
  04 10  01 00 00 00 01 00 00 00  00 00 00 00 00 00 FC 3F \
  72 06 05 53 74 61 64 74 \
  05 10  01 00 00 00 01 00 00 00  04 00 00 00 4B F6 6C 6E \
  1A 00

# Version 3, a Container of one real 1.0 (26 bytes).
bytes container-v3.tnv \
  FF 31 23 02 03 00 \
  04 10  01 00 00 00 01 00 00 00  00 00 00 00 00 00 F0 3F \
  1A 00

# Version 3, a Map {"a": 2.5} (30 bytes).
bytes map-v3.tnv \
  FF 31 23 02 03 00 \
  72 02 01 61 \
  04 10  01 00 00 00 01 00 00 00  00 00 00 00 00 00 04 40 \
  1A 00

# A compound file whose stream "Container 1" holds a version-2 Container:
# ["Zürich" "Genève"] (Windows-1252) and 1+2i.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bytes "$work/Container 1" \
  FF 31 23 02 02 00 \
  05 1C  01 00 00 00 02 00 00 00  06 00 00 00 5A FC 72 69 63 68  06 00 00 00 47 65 6E E8 76 65 \
  06 18  01 00 00 00 01 00 00 00  00 00 00 00 00 00 F0 3F  00 00 00 00 00 00 00 40 \
  1A 00
(cd "$work" && gsf createole container.cfb "Container 1" >/dev/null)
cp "$work/container.cfb" container.cfb
