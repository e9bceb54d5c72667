#!/usr/bin/env bash
# Where tnmap's bytes go: a full disk, a size limit, a full device and a
# closed pipe fail with the system's reason and exit 1; an existing OUT is
# left as it was and no temporary file stays behind; OUT may not be the
# input; "-" reads standard input and writes standard output.
#
#   outputs.sh TNMAP WORK
set -uo pipefail

tnmap=$1 work=$2
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A JSON array of n 1x1 values.
values_json() {
  echo '['
  seq "$1" | sed 's/.*/{"type":"real","rows":1,"cols":1,"elements":[&]}/; $!s/$/,/'
  echo ']'
}
values_json 6000 >big.json
"$tnmap" import big.json big.tnv 2>/dev/null || fail "import big.json"

# expect NAME STATUS TEXT: the last command's status and standard error
# (err.txt) holding TEXT.
expect() {
  local name=$1 status=$2 text=$3 actual=$4
  [ "$actual" -eq "$status" ] || fail "$name: exit status $actual, expected $status: $(cat err.txt)"
  grep -qF -- "$text" err.txt || fail "$name: standard error lacks \"$text\": $(cat err.txt)"
}

# OUT holds "old" again, and nothing else is in its folder but what is listed.
left_alone() {
  local name=$1 out=$2
  [ "$(cat "$out")" = old ] || fail "$name: $out was changed"
  local stray
  stray=$(find "$(dirname "$out")" -name '*.tmp')
  [ -z "$stray" ] || fail "$name: a temporary file was left: $stray"
}

# ---- a size limit (everywhere): the write that passes it fails ----
for command in "convert big.tnv" "import big.json"; do
  echo old >limited.tnv
  (ulimit -f 16 && "$tnmap" $command limited.tnv) 2>err.txt
  expect "$command under ulimit -f" 1 "limited.tnv: cannot save: File too large" $?
  left_alone "$command under ulimit -f" limited.tnv
done

# ---- a full disk: a small file system of its own ----
mkdir -p small
if unshare -m true 2>/dev/null; then
  echo old >small/out.tnv
  unshare -m sh -c 'mount -t tmpfs -o size=96k tmpfs small && echo old >small/out.tnv &&
    head -c 40000 /dev/zero >small/filler && "$0" convert big.tnv small/out.tnv; status=$?;
    cp small/out.tnv small-out.tnv; find small -name "*.tmp" >small-stray.txt; exit $status' "$tnmap" 2>err.txt
  status=$?
  if grep -q "mount" err.txt && ! grep -q tnmap err.txt; then
    echo "SKIP: a full disk: no small file system can be mounted here ($(cat err.txt))"
  else
    expect "convert to a full disk" 1 "small/out.tnv: cannot save: No space left on device" $status
    [ "$(cat small-out.tnv)" = old ] || fail "convert to a full disk: out.tnv was changed"
    [ -s small-stray.txt ] && fail "convert to a full disk: a temporary file was left: $(cat small-stray.txt)"
  fi
else
  echo "SKIP: a full disk: unshare -m is not allowed here, so no file system can be mounted"
fi

# ---- standard output: a full device and a closed pipe ----
if [ -w /dev/full ]; then
  "$tnmap" export big.tnv >/dev/full 2>err.txt
  expect "export > /dev/full" 1 "standard output: No space left on device" $?
  "$tnmap" show big.tnv >/dev/full 2>err.txt
  expect "show > /dev/full" 1 "standard output: No space left on device" $?
  "$tnmap" convert big.tnv - >/dev/full 2>err.txt
  expect "convert to - > /dev/full" 1 "standard output: No space left on device" $?
  # diff's differences that cannot be written are trouble (2), not a difference (1).
  values_json 5 >five.json && "$tnmap" import five.json five.tnv 2>/dev/null || fail "import five.json"
  "$tnmap" diff big.tnv five.tnv >/dev/full 2>err.txt
  expect "diff > /dev/full" 2 "standard output: No space left on device" $?
  # Help and the version are output like any other.
  for command in --help --version "help show" "export --help"; do
    "$tnmap" $command >/dev/full 2>err.txt
    expect "$command > /dev/full" 1 "standard output: No space left on device" $?
  done
fi
"$tnmap" export big.tnv 2>err.txt | head -c 10 >/dev/null
status=${PIPESTATUS[0]}
[ "$status" -eq 1 ] || fail "export into a closed pipe: exit status $status, expected 1"
grep -q "standard output" err.txt && fail "export into a closed pipe is reported: $(cat err.txt)"

# ---- OUT that is the input, by any name ----
cp big.tnv same.tnv
ln same.tnv linked.tnv
for out in same.tnv ./same.tnv linked.tnv; do
  "$tnmap" convert same.tnv "$out" 2>err.txt
  expect "convert same.tnv $out" 1 "$out: this is the input file" $?
done
cmp -s same.tnv big.tnv || fail "convert onto its input changed it"
"$tnmap" import big.json big.json 2>err.txt
expect "import onto its input" 1 "big.json: this is the input file" $?

# ---- "-": standard input and output give what files give ----
"$tnmap" convert big.tnv converted.tnv 2>/dev/null || fail "convert big.tnv"
"$tnmap" convert - - <big.tnv >piped.tnv 2>/dev/null || fail "convert - -"
cmp -s converted.tnv piped.tnv || fail "convert - - gave other bytes than convert to a file"
"$tnmap" import - - <big.json >imported.tnv 2>/dev/null || fail "import - -"
cmp -s big.tnv imported.tnv || fail "import - - gave other bytes than import to a file"
# Through a pipe, of several times the pieces a pipe is read in.
values_json 60000 >large.json
"$tnmap" import large.json large.tnv 2>/dev/null || fail "import large.json"
cat large.json | "$tnmap" import - piped-large.tnv 2>err.txt || fail "import - from a pipe: $(cat err.txt)"
cmp -s large.tnv piped-large.tnv || fail "import - from a pipe gave other bytes than import of the file"
"$tnmap" export big.tnv >file.json 2>/dev/null
"$tnmap" export - <big.tnv >stdin.json 2>/dev/null || fail "export -"
cmp -s file.json stdin.json || fail "export - gave other JSON than export of the file"
cat big.tnv | "$tnmap" show --summary - >summary.txt 2>err.txt || fail "show --summary -: $(cat err.txt)"
[ "$(wc -l <summary.txt)" -eq 6002 ] || fail "show --summary - gave $(wc -l <summary.txt) lines, expected 6002"
[ -z "$(find "${TMPDIR:-/tmp}" -maxdepth 1 -name 'tnmap-input.*.tmp' -newer big.json 2>/dev/null)" ] ||
  fail "a copy of standard input was left in the temporary folder"

# ---- a script's Save that fails at the disk says why ----
printf 'c = Container(1);\nc.Save("/dev/full")\n' >full.tn
"$tnmap" run full.tn >/dev/null 2>err.txt
expect "a script's Save to /dev/full" 1 "tnmap: line 2: c.Save: the module could not save /dev/full: No space left on device" $?

# ---- a device that holds nothing reads as an empty file ----
"$tnmap" show /dev/null >/dev/null 2>err.txt
expect "show /dev/null" 1 "tnmap: /dev/null: the file is empty" $?

# ---- a name that is not UTF-8: show reads it, export's hint can be pasted ----
bad=$'bad\xff.tnv'
printf '\xff\x31\x23\x02\x03\x00\x04\x10\x01\x00' >"$bad"
"$tnmap" show "$bad" >/dev/null 2>err.txt
expect "show of a name that is not UTF-8" 1 "the file ends inside a real matrix record" $?
"$tnmap" export "$bad" 2>err.txt
expect "export's hint for a name that is not UTF-8" 1 "tnmap show \$'bad\\xFF.tnv' lists what it holds" $?
"$tnmap" export 'it'\''s.tnv' 2>err.txt
expect "a name with a quote" 1 "it's.tnv: No such file or directory" $?

exit $((failures > 0))
