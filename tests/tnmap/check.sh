#!/usr/bin/env bash
# Runs tnmap the way a person would and compares what it prints, for CTest.
#
#   check.sh TNMAP WORK golden NAME STATUS COMMAND   stdout and stderr of
#                                   COMMAND against golden/NAME.stdout, .stderr
#   check.sh TNMAP WORK cases TABLE            one command per line (below)
#   check.sh TNMAP WORK roundtrip [--compact] FILE...
#                                              export (--compact), import: the
#                                              same bytes (a .json FILE is
#                                              imported first; HEX(bytes) is a
#                                              file of them)
#   check.sh TNMAP WORK large N KIND           a one-line JSON 1xN real or
#                                              complex matrix through import,
#                                              export, import
#   check.sh TNMAP WORK convert FILE...        convert: a clean version-3 file
#                                              holding the same values
#
# WORK is emptied first and is the current folder while tnmap runs.
# A TABLE line is  STATUS | COMMAND | STDERR  ('#' lines are comments);
# STDERR is tnmap's whole standard error (\n ends a line; empty: not
# compared), and a failed command other than
# show and diff must write nothing to standard output. In a COMMAND, SCRIPT(text) and
# HEX(bytes) stand for a file holding that script text (with \n escapes) or
# those hex bytes (HEX:NAME(bytes) names the file), GEN:NAME(expression) for a
# file NAME holding the text of a Python expression, made for the case and
# removed after it (a large input need not be committed), HERE for this folder (also inside SCRIPT) and
# EXAMPLES for the example files; WINWORK (in COMMAND and STDERR) for WORK as
# Windows writes it under wine, with the drive letter Z: (the root of the
# file system) and backslashes. In STDERR and the goldens, NO_FILE and
# NO_PATH stand for the system's words for a file and a folder that are not
# there: the C library's, or with TNMAP_WINDOWS=1 Windows' (wine's).
# A COMMAND that begins with MEMORY(MiB) fails when the largest process it
# starts takes more memory than that (not measured under a sanitizer or wine,
# whose own memory would be measured).
#
# TNMAP may be a script that runs tnmap.exe under wine; the goldens are the
# same for both: lines end in \n and tnmap prints a path as it was given.
set -uo pipefail

tnmap=$1 work=$2 mode=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
failures=0
winwork="Z:${PWD//\//\\}"
no_file="No such file or directory" no_path="No such file or directory"
[ "${TNMAP_WINDOWS-}" = 1 ] && no_file="File not found" no_path="Path not found"

# The system's words in place of NO_FILE and NO_PATH.
system_words() { sed "s/NO_FILE/$no_file/g; s/NO_PATH/$no_path/g"; }

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Writes hex bytes (spaces ignored) to a file.
hex_file() {
  local hex escaped="" i
  hex=$(echo "$2" | tr -d ' ')
  for ((i = 0; i < ${#hex}; i += 2)); do escaped+="\\x${hex:i:2}"; done
  printf "$escaped" >"$1"
}

# The command with its SCRIPT(...), HEX(...), HERE and EXAMPLES made real;
# the files are case.tn and case.tnv.
expand() {
  local command=$1
  if [[ $command =~ GEN:([^\(]+)\((.*)\) ]]; then
    python3 -c "import sys; sys.stdout.write($(printf '%s' "${BASH_REMATCH[2]}"))" >"${BASH_REMATCH[1]}"
    generated+=("${BASH_REMATCH[1]}")
    command=${command/"${BASH_REMATCH[0]}"/${BASH_REMATCH[1]}}
  elif [[ $command =~ SCRIPT\((.*)\) ]]; then
    printf '%b' "${BASH_REMATCH[1]//HERE/$here}" >case.tn
    command=${command/"${BASH_REMATCH[0]}"/case.tn}
  elif [[ $command =~ HEX(:([^\(]+))?\(([0-9A-Fa-f ]*)\) ]]; then
    local name=${BASH_REMATCH[2]:-case.tnv}
    hex_file "$name" "${BASH_REMATCH[3]}"
    command=${command/"${BASH_REMATCH[0]}"/$name}
  fi
  command=${command//EXAMPLES/$here/../../examples/files}
  command=${command//WINWORK/$winwork}
  echo "${command//HERE/$here}"
}

case $mode in
golden)
  name=$1 status=$2
  shift 2
  command=$(expand "$*")
  eval "\"$tnmap\" $command" >out.txt 2>err.txt
  actual=$?
  [ "$actual" -eq "$status" ] || fail "$name: exit status $actual, expected $status"
  diff -u <(system_words <"$here/golden/$name.stdout") out.txt || fail "$name: standard output differs"
  diff -u <(system_words <"$here/golden/$name.stderr") err.txt || fail "$name: standard error differs"
  ;;
cases)
  n=0
  while IFS= read -r line; do
    [[ -z $line || $line == \#* ]] && continue
    n=$((n + 1))
    status=$(echo "${line%%|*}" | xargs)
    rest=${line#*|}
    generated=()
    command=$(echo "${rest%%|*}" | sed 's/^ *//;s/ *$//')
    memory=
    if [[ $command =~ ^MEMORY\(([0-9]+)\)\ (.*) ]]; then
      memory=${BASH_REMATCH[1]} command=${BASH_REMATCH[2]}
      [ -n "${ASAN_OPTIONS-}" ] || [ "${TNMAP_WINDOWS-}" = 1 ] && memory=
    fi
    expand "$command" >command.txt  # (not in a subshell: expand names the files it made)
    command=$(cat command.txt)
    expected=$(printf '%b' "$(echo "${rest#*|}" | sed 's/^ *//;s/ *$//')")
    expected=${expected//HERE/$here}
    expected=${expected//WINWORK/$winwork}
    expected=${expected//NO_FILE/$no_file}
    expected=${expected//NO_PATH/$no_path}
    if [ -n "$memory" ]; then
      # The peak resident memory of the command's processes, in KiB.
      tnmap=$tnmap python3 -c 'import resource, subprocess, sys
status = subprocess.run(["bash", "-c", sys.argv[1]]).returncode
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=open("peak.txt", "w"))
sys.exit(status)' "\"\$tnmap\" $command" >out.txt 2>err.txt
      actual=$?
      [ "$(cat peak.txt)" -le $((memory * 1024)) ] || fail "case $n ($command): it took $(($(cat peak.txt) / 1024)) MiB, more than $memory"
    else
      eval "\"$tnmap\" $command" >out.txt 2>err.txt
      actual=$?
    fi
    [ ${#generated[@]} -eq 0 ] || rm -f "${generated[@]}"
    [ "$actual" -eq "$status" ] || fail "case $n ($command): exit status $actual, expected $status; standard error:"$'\n'"$(cat err.txt)"
    if [ -n "$expected" ] && [ "$(cat err.txt)" != "$expected" ]; then
      fail "case $n ($command): standard error is"$'\n'"$(cat err.txt)"$'\n'"expected"$'\n'"$expected"
    fi
    if [ "$status" -ne 0 ] && [[ $command != show* && $command != diff* ]] && [ -s out.txt ]; then
      fail "case $n ($command): a failed command wrote to standard output: $(head -3 out.txt)"
    fi
  done <"$here/$1"
  ;;
roundtrip)
  n=0 form=()
  [ "${1-}" = --compact ] && { form=(--compact); shift; }
  for file in "$@"; do
    if [[ $file =~ ^HEX\(([0-9A-Fa-f ]*)\)$ ]]; then
      n=$((n + 1))
      hex_file "hex$n.tnv" "${BASH_REMATCH[1]}"
      file=hex$n.tnv
    fi
    name=$(basename "$file")
    if [[ $file == *.json ]]; then  # JSON first: import, and export gives the same text
      "$tnmap" import "$file" "$name.tnv" 2>/dev/null || { fail "import $name"; continue; }
      "$tnmap" export "${form[@]}" "$name.tnv" >"$name.out" 2>/dev/null || { fail "export $name.tnv"; continue; }
      diff -u "$file" "$name.out" || fail "$name: import then export gave other JSON"
      file=$name.tnv name=$name.tnv
    fi
    "$tnmap" export "${form[@]}" "$file" >"$name.json" 2>/dev/null || { fail "export $name"; continue; }
    "$tnmap" import "$name.json" "$name.again" 2>/dev/null || { fail "import $name.json"; continue; }
    cmp "$file" "$name.again" || fail "$name: export then import gave other bytes"
  done
  ;;
large)
  # Numbers of every size and sign, some of them -0.0 and subnormal; KIND
  # real or complex (two such numbers an element).
  kind=$2
  awk -v n="$1" -v kind="$kind" 'function number(i,  x) {
      x = (rand() - 0.5) * 10 ^ int(rand() * 600 - 300)
      if (i % 97 == 0) return "-0.0"
      if (i % 89 == 0) return sprintf("%de-320", int(rand() * 10000))
      return sprintf("%.17g", x)
    }
    BEGIN {
      srand(7); printf "[{\"type\":\"%s\",\"rows\":1,\"cols\":%d,\"elements\":[", kind, n
      for (i = 0; i < n; i++) {
        printf "%s", (i ? "," : "")
        if (kind == "complex") printf "[%s,%s]", number(i), number(i + 1); else printf "%s", number(i)
      }
      printf "]}]\n" }' >large.json
  "$tnmap" import large.json a.tnv 2>/dev/null || fail "import large.json"
  "$tnmap" export a.tnv >a.json 2>/dev/null || fail "export a.tnv"
  "$tnmap" import a.json b.tnv 2>/dev/null || fail "import a.json"
  "$tnmap" export b.tnv >b.json 2>/dev/null || fail "export b.tnv"
  cmp a.tnv b.tnv || fail "a 1x$1 $kind matrix: export then import gave other bytes"
  cmp a.json b.json || fail "a 1x$1 $kind matrix: import then export gave other JSON"
  ;;
convert)
  for file in "$@"; do
    name=$(basename "$file")
    "$tnmap" convert "$file" "$name.v3" 2>err.txt || { fail "convert $name: $(cat err.txt)"; continue; }
    "$tnmap" show "$name.v3" >listing.txt 2>err.txt || fail "show $name.v3: $(cat err.txt)"
    head -1 listing.txt | grep -q ": version 3, " || fail "$name.v3 is not version 3: $(head -1 listing.txt)"
    "$tnmap" export "$file" >before.json 2>/dev/null
    "$tnmap" export "$name.v3" >after.json 2>/dev/null
    diff -u before.json after.json || fail "$name: the converted file holds other values"
  done
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
exit $((failures > 0))
