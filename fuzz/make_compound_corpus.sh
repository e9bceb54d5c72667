#!/usr/bin/env bash
# Writes the seeds of the compound_file target (fuzz/corpus/compound_file/,
# and the one large seed in fuzz/long-corpus/compound_file/, which only
# scripts/fuzz.sh --long uses): whole compound files from two independent
# writers, each holding a value file as its stream "Container 1".
#
#   gsf-*.cfb     `gsf createole`: a small stream (in the mini-stream), streams
#                 of 4095 and 4096 bytes (either side of the mini-stream
#                 cutoff), a sub-storage, and that file with its directory
#                 made a cycle (the root's left sibling is the sub-storage)
#   ole32-*.cfb   ole32 under wine (the Windows build's write_compound): 4096-byte
#                 sectors (major version 4), a sub-storage, a stream of 4096
#                 bytes, and, for the long run, a stream of 7.6 MB whose 117
#                 FAT sectors need a DIFAT sector
#
# Needs the Windows build (cmake --build --preset windows) and wine. Run from
# anywhere; the files are committed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/fuzz/corpus/compound_file
long_out=$root/fuzz/long-corpus/compound_file
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$long_out"

# The streams: the fixture Container, the same padded to 4095 and 4096 bytes
# with a record the reader skips, and one real 1 x 950000 matrix of zeros.
/usr/bin/python3 - "$root/tests/fixtures/container_values.tnv" "$work" <<'EOF'
import struct
import sys

small = open(sys.argv[1], "rb").read()
body = small[:-2]  # without its end record
for size in (4095, 4096):
    pad = size - len(body) - 4 - 2  # a skipped record: tag 7, FF, uint16 length
    open(f"{sys.argv[2]}/stream-{size}.tnv", "wb").write(body + bytes([7, 0xFF]) + struct.pack("<H", pad) +
                                                        b"\xaa" * pad + b"\x1a\x00")
open(f"{sys.argv[2]}/stream-small.tnv", "wb").write(small)
n = 950000
large = bytes.fromhex("FF3123020300") + bytes([4, 0xFF, 0xFF, 0xFF]) + struct.pack("<III", 8 + 8 * n, 1, n)
open(f"{sys.argv[2]}/stream-large.tnv", "wb").write(large + b"\x00" * (8 * n) + b"\x1a\x00")
EOF

# gsf createole takes the files of a folder by their names; a folder becomes a
# sub-storage.
gsf_seed() {  # OUT STREAM [with-sub-storage]
  local folder=$work/gsf
  rm -rf "$folder" && mkdir -p "$folder"
  cp "$work/$2" "$folder/Container 1"
  local names=("Container 1")
  if [ "${3:-}" = with-sub-storage ]; then
    mkdir "$folder/Sub" && cp "$work/stream-small.tnv" "$folder/Sub/Inner"
    names+=(Sub)
  fi
  (cd "$folder" && gsf createole "$out/$1" "${names[@]}" >/dev/null 2>&1)
}
gsf_seed gsf-small.cfb stream-small.tnv
gsf_seed gsf-cutoff-4095.cfb stream-4095.tnv
gsf_seed gsf-cutoff-4096.cfb stream-4096.tnv
gsf_seed gsf-sub-storage.cfb stream-small.tnv with-sub-storage
/usr/bin/python3 - "$out/gsf-sub-storage.cfb" "$out/gsf-directory-cycle.cfb" <<'EOF'
import struct
import sys

data = bytearray(open(sys.argv[1], "rb").read())
sector = 1 << struct.unpack("<H", data[0x1E:0x20])[0]
directory = sector + struct.unpack("<I", data[0x30:0x34])[0] * sector  # entry 0, the root
sub = next(i for i in range(4) if data[directory + 128 * i:directory + 128 * i + 6] == "Sub".encode("utf-16-le"))
data[directory + 0x44:directory + 0x48] = struct.pack("<I", sub)  # the root's left sibling
open(sys.argv[2], "wb").write(data)
EOF

export WINEPREFIX=$root/build/windows/wine WINEDEBUG=-all
ole32() { (cd "$work" && wine "$root/build/windows/bin/write_compound.exe" "$@"); }
ole32 --sectors 4096 "$out/ole32-sectors-4096.cfb" "Container 1" stream-small.tnv
ole32 "$out/ole32-sub-storage.cfb" "Container 1" stream-small.tnv "Sub/Inner" stream-small.tnv
ole32 "$out/ole32-cutoff-4096.cfb" "Container 1" stream-4096.tnv
ole32 "$long_out/ole32-difat.cfb" "Container 1" stream-large.tnv
