#!/usr/bin/env bash
# Saves put a whole file in place or leave the old one as it was. Each writer
# (convert, import, a script's Save) meets each case: a size limit, a full
# disk, a symbolic link, a file of another mode and owner, a read-only file,
# a folder that takes no new file; a save the module or the JSON refuses
# part-way; a save killed part-way leaves nothing behind. With WINEPREFIX
# (TNMAP then runs tnmap.exe under wine) the cases that apply on Windows, a
# file another program holds (HOLD_FILE runs hold_file_windows.cpp under wine),
# and "the output is the input" by another drive letter.
#
#   saves.sh TNMAP WORK [WINEPREFIX HOLD_FILE]
set -uo pipefail

# The whole test in a mount namespace of its own where that is allowed, for
# a small file system to fill (wine's server would not see it).
if [ $# -lt 3 ] && [ -z "${SAVES_IN_NAMESPACE:-}" ] && unshare -m true 2>/dev/null; then
  SAVES_IN_NAMESPACE=1 exec unshare -m "$0" "$@"
fi

tnmap=$1 work=$2 wine_prefix=${3:-} hold_file=${4:-}
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
work=$PWD
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

seq 6000 | sed 's/.*/{"type":"real","rows":1,"cols":1,"elements":[&]}/; 1s/^/[/; $!s/$/,/; $s/$/]/' >big.json
"$tnmap" import big.json big.tnv 2>/dev/null || fail "import big.json"
# A mistake after some values were written.
sed '$s/]$/, oops]/' big.json >late-mistake.json

# Without the power to write what modes refuse: an ordinary user as it is,
# root as an ordinary user of a user namespace of its own.
if [ "$(id -u)" -ne 0 ]; then
  as_user=()
elif [ -z "$wine_prefix" ] && unshare --map-user=1000 --map-group=1000 true 2>/dev/null; then
  as_user=(unshare --map-user=1000 --map-group=1000)
else
  as_user=(none)
fi
runner=()
# The system's words for a file that may not be written: on Windows its own (wine's here).
denied="Permission denied"
[ -n "$wine_prefix" ] && denied="Access denied"

# save WRITER OUT [SCRIPT]: WRITER saves the values of big.tnv to OUT (a
# script's Save: SCRIPT, by default a Container's), with runner; its standard
# error in err.txt.
save() {
  local script=${3:-'c = Container();\nc.Load("BIG");\nc.Save("OUT")\n'}
  script=${script//BIG/$work/big.tnv}
  case $1 in
    convert) "${runner[@]}" "$tnmap" convert "$work/big.tnv" "$2" ;;
    import) "${runner[@]}" "$tnmap" import "$work/${json:-big.json}" "$2" ;;
    script) printf "${script//OUT/$2}" >"$work/save.tn" && "${runner[@]}" "$tnmap" run "$work/save.tn" >/dev/null ;;
  esac 2>"$work/err.txt"
}

# expect STATUS TEXT ACTUAL: the save's exit status, and TEXT (if any) in its
# standard error.
expect() {
  [ "$3" -eq "$1" ] || fail "$name: exit status $3, expected $1: $(cat "$work/err.txt")"
  [ -z "$2" ] || grep -qF -- "$2" "$work/err.txt" || fail "$name: standard error lacks \"$2\": $(cat "$work/err.txt")"
}

# holds FILE old|new: FILE holds "old" still, or what big.tnv holds.
holds() {
  if [ "$2" = old ]; then
    [ "$(cat "$1" 2>/dev/null)" = old ] || fail "$name: $1 was changed"
  else
    cmp -s "$1" "$work/big.tnv" || fail "$name: $1 does not hold the saved values"
  fi
}

# only NAMES...: the current folder holds these names and no other (no
# temporary file was left).
only() {
  local listed
  listed=$(ls -A | sort | tr '\n' ' ')
  [ "$listed" = "$(printf '%s\n' "$@" | sort | tr '\n' ' ')" ] || fail "$name: the folder holds $listed; expected $*"
}

# ---- the cases: each in a folder of its own, for each writer ----

case_written() {  # a plain save, onto an old file
  echo old >out.tnv
  save "$1" out.tnv
  expect 0 "" $?
  holds out.tnv new
  only out.tnv
}

case_size_limit() {  # the write that passes the limit fails
  echo old >out.tnv
  (ulimit -f 16 && save "$1" out.tnv)
  expect 1 "File too large" $?
  holds out.tnv old
  only out.tnv
}

case_full_disk() {  # a small file system of its own, nearly full
  mount -t tmpfs -o size=96k tmpfs "$PWD" && cd "$PWD" || { fail "$name: no file system can be mounted"; return; }
  head -c 40000 /dev/zero >filler
  echo old >out.tnv
  save "$1" out.tnv
  expect 1 "No space left on device" $?
  holds out.tnv old
  only filler out.tnv
}

case_symbolic_link() {  # the link stays and what it points to is replaced
  mkdir data && echo old >data/target.tnv && ln -s data/target.tnv out.tnv
  save "$1" out.tnv
  expect 0 "" $?
  [ -L out.tnv ] && [ "$(readlink out.tnv)" = data/target.tnv ] || fail "$name: the link was not kept"
  holds data/target.tnv new
  only data out.tnv
  (cd data && only target.tnv)
}

case_mode_and_owner() {  # the new file keeps the old one's mode, and owner where it may
  echo old >out.tnv
  chmod 604 out.tnv
  [ "$(id -u)" -eq 0 ] && chown 1234:5678 out.tnv
  local before
  before=$(stat -c '%a %u:%g' out.tnv)
  save "$1" out.tnv
  expect 0 "" $?
  holds out.tnv new
  [ "$(stat -c '%a %u:%g' out.tnv)" = "$before" ] || fail "$name: mode and owner $(stat -c '%a %u:%g' out.tnv), were $before"
}

case_read_only_file() {  # refused before any new file exists, by root too
  echo old >out.tnv
  chmod 444 out.tnv
  save "$1" out.tnv
  expect 1 "$denied" $?
  holds out.tnv old
  only out.tnv
  if [ -z "$wine_prefix" ] && [ "${as_user[*]}" != none ] && [ ${#as_user[@]} -gt 0 ]; then
    runner=("${as_user[@]}")
    save "$1" out.tnv
    expect 1 "$denied" $?
    runner=()
    holds out.tnv old
  fi
}

case_read_only_folder() {  # no new file there, the file itself writable: written in place
  mkdir folder && echo old >folder/out.tnv && chmod 555 folder
  runner=("${as_user[@]}")
  save "$1" folder/out.tnv
  expect 0 "" $?
  runner=()
  holds folder/out.tnv new
  (cd folder && only out.tnv)
  chmod 755 folder
}

case_refused_part_way() {  # the module stops at a key UTF-8 cannot hold; the JSON at a mistake
  echo old >out.tnv
  case $1 in
    convert) return ;;  # what it loaded, the module saves
    import) json=late-mistake.json save import out.tnv ;;
    script) save script out.tnv 'm = Map();\nm.Set("a", 1);\nm.Set("\\uD800", 2);\nm.Save("OUT")\n' ;;
  esac
  expect 1 "" $?
  holds out.tnv old
  only out.tnv
}

# Holds FILE open, shared with no one, until release_file (Windows only).
hold() {
  coproc HOLDER { "$hold_file" "$1"; }
  holder_pid=$HOLDER_PID holder_in=${HOLDER[1]}
  local said=""
  read -r said <&"${HOLDER[0]}"
  [ "${said%$'\r'}" = held ] || fail "$name: $1 could not be held: $said"
}
release_file() {
  exec {holder_in}>&-
  wait "$holder_pid"
}

case_held() {  # another program holds the file: Windows' words for it (wine's here)
  echo old >out.tnv
  hold out.tnv
  save "$1" out.tnv
  expect 1 "Sharing violation" $?
  release_file
  holds out.tnv old
  only out.tnv
}

case_killed() {  # SIGKILL while the new file is written
  [ "$1" = import ] || return  # import writes as it parses: long enough to be caught
  echo old >out.tnv
  "$tnmap" import "$work/large.json" out.tnv 2>/dev/null &
  local pid=$! seen="" named=""
  # Until the unnamed new file is open in this folder (or tnmap has ended).
  while [ -z "$seen" ] && [ -z "$named" ] && kill -0 "$pid" 2>/dev/null; do
    seen=$(find "/proc/$pid/fd" -lname "$(pwd -P)/#*" 2>/dev/null | head -1)
    named=$(find . -name '.out.tnv.*.tmp')
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  holds out.tnv old
  if [ -n "$named" ]; then  # as documented: the file system takes no unnamed file
    echo "SKIP: $name: this file system refuses files without a name; a killed save leaves its .tmp file"
    return
  fi
  [ -n "$seen" ] || fail "$name: tnmap ended before its new file was seen"
  only out.tnv
}

# The cases that apply here.
cases=(written symbolic_link)
if [ -z "$wine_prefix" ]; then
  cases+=(size_limit mode_and_owner read_only_file refused_part_way killed)
  [ -n "${SAVES_IN_NAMESPACE:-}" ] && cases+=(full_disk) ||
    echo "SKIP: a full disk: unshare -m is not allowed here, so no file system can be mounted"
  if [ "${as_user[*]}" != none ]; then
    cases+=(read_only_folder)
  else
    echo "SKIP: a folder that takes no new file: root here cannot run as an ordinary user"
  fi
  # A one-line matrix of 3 x 10^6 numbers: parsed for long enough to be seen.
  { printf '[{"type":"real","rows":1,"cols":3000000,"elements":['; seq -s, 3000000; printf ']}]\n'; } | tr -d '\n' >large.json
else
  # A read-only file has the read-only attribute there, which the host refuses
  # even where wine runs as root.
  cases+=(read_only_file refused_part_way held)
fi

for case in "${cases[@]}"; do
  for writer in convert import script; do
    name="$case ($writer)"
    mkdir -p "$work/$case-$writer" && cd "$work/$case-$writer" || exit 1
    "case_$case" "$writer"
    cd "$work" || exit 1
  done
done

# ---- Windows: "the output is the input" by what the file is ----
if [ -n "$wine_prefix" ]; then
  name="the output is the input"
  cp big.tnv same.tnv && ln same.tnv linked.tnv
  # Another drive letter: C: is the prefix's drive_c, also reached from Z:.
  other=$wine_prefix/drive_c/tnmap-saves-test
  rm -rf "$other" && mkdir -p "$other" && cp big.tnv "$other/same.tnv"
  for pair in "same.tnv linked.tnv" "C:\\tnmap-saves-test\\same.tnv Z:${other//\//\\}\\same.tnv"; do
    read -r in out <<<"$pair"
    "$tnmap" convert "$in" "$out" 2>err.txt
    expect 1 "$out: this is the input file" $?
  done
  cmp -s same.tnv big.tnv && cmp -s "$other/same.tnv" big.tnv || fail "$name: the input was changed"
  rm -rf "$other"
  # Reading a file another program holds: Windows' words too.
  name="a file another program holds, read"
  hold same.tnv
  "$tnmap" show same.tnv >/dev/null 2>err.txt
  expect 1 "same.tnv: Sharing violation" $?
  "$tnmap" diff same.tnv big.tnv >/dev/null 2>err.txt
  expect 2 "same.tnv: Sharing violation" $?
  release_file
fi

exit $((failures > 0))
