#!/usr/bin/env bash
# Ctrl-C inside DOS, raised by BREAKAT.COM (tests/hosts/breakat.asm) at chosen file
# calls of PATCH.EXE, each run on its own copy of the shipped example:
# - at the first file read (the patch file, during the search) the run ends
#   at once with DOS's Ctrl-C status and the target is untouched;
# - at the first and at the second file write (the patch, then the checksum
#   word) the Ctrl-C is held back: the run completes with status 0, the patch
#   in place and the header checksum holding;
# - in those runs' logs of file calls, the target is committed after its
#   last write, and only then is "Patch completed." written out;
# - MKPATCH.EXE, beside it, making the patch from the example and the
#   patched copy: Ctrl-C at its first file read (before any file of its
#   own) or at its first write (the first temporary file) ends it with
#   status 1 and no file of its left.
#   dos_break.sh <PATCH.EXE> <examples folder>
set -euo pipefail
exe=$(realpath "$1")
examples=$2
here=$(dirname "$0")
source "$here/dosbox.sh"
require_command nasm

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nasm -f bin "$here/breakat.asm" -o "$work/BREAKAT.COM"
cp "$exe" "$work/PATCH.EXE"
cp "$(dirname "$exe")/MKPATCH.EXE" "$work/MKPATCH.EXE"
cp "$examples/register.pat" "$work/FIX.PAT"
calls=(R1 W1 W2)
{
  printf '@ECHO OFF\r\n'
  for call in "${calls[@]}"; do
    cp "$examples/hello.exe" "$work/T$call.EXE"
    printf 'BREAKAT %s PATCH.EXE T%s.EXE FIX.PAT > %s.TXT\r\n' "$call" "$call" "$call"
    status_lines "$call.ST"
    printf 'REN CALLS.BIN %s.BIN\r\n' "$call"
  done
  for call in R1 W1; do
    printf 'BREAKAT %s MKPATCH.EXE HELLO.EXE TW1.EXE NEW.PAT > MK%s.TXT\r\n' "$call" "$call"
    status_lines "MK$call.ST"
  done
} > "$work/RUN.BAT"
cp "$examples/hello.exe" "$work/HELLO.EXE"
run_dosbox "$work" "$work/dosbox.log" "mount c $work" "c:" "call run.bat"

failed=0
expect() {  # <call> <status> <last line of output>
  local status out
  status=$(read_status "$work/$1.ST")
  out=$(tr -d '\r' < "$work/$1.TXT" 2>/dev/null | tail -n 1 || true)
  if [ "$status" != "$2" ] || [ "$out" != "$3" ]; then
    echo "Ctrl-C at $1: expected status $2 and '$3', got status '$status' and '$out'"
    failed=1
  else
    echo "Ctrl-C at $1: status $status, '$out'"
  fi
}
# The log as function:handle words. The target, the first file the tool
# opens, is handle 5; standard output is 1.
committed_before_completion() {
  local calls before after
  calls=$(od -An -tx1 -w4 -v "$work/$1.BIN" | awk '{ printf "%s:%s ", $1, $3 }')
  before=${calls%%68:05 *}
  after=${calls##*68:05 }
  if [ "$before" = "$calls" ] || [[ $before != *"40:05 " ]] ||
     [[ $after == *40:05* ]] || [[ $after != *40:01* ]]; then
    echo "$1: the target was not committed between its last write and the end: $calls"
    return 1
  fi
  echo "$1: the target was committed after its last write, before the last line"
}

expect R1 35 ""
cmp "$examples/hello.exe" "$work/TR1.EXE" || failed=1
for call in W1 W2; do
  expect "$call" 0 "Patch completed."
  # Only the patch's two bytes (90 90 at 2B and 2C, counted from 1) and the
  # checksum word may differ.
  changed=$(cmp -l "$examples/hello.exe" "$work/T$call.EXE" | awk '$1 != 19 && $1 != 20' || true)
  if [ "$changed" != "$(printf ' 43 %3o 220\n 44 %3o 220' 0x75 0x03)" ]; then
    echo "T$call.EXE: unexpected bytes changed:"
    echo "$changed"
    failed=1
  fi
  bash "$here/checksum_holds.sh" "$work/T$call.EXE" || failed=1
  committed_before_completion "$call" || failed=1
done
for call in R1 W1; do
  status=$(read_status "$work/MK$call.ST")
  left=$(cd "$work" && ls | grep -E '^(MKP|MKQ)[0-9]+\.TMP$|^NEW' || true)
  if [ "$status" != 1 ] || [ -n "$left" ]; then
    echo "MKPATCH, Ctrl-C at $call: expected status 1 and no file left, got '$status' and: $left"
    failed=1
  else
    echo "MKPATCH, Ctrl-C at $call: status 1, no file left"
  fi
done
if [ $failed -ne 0 ]; then
  cat "$work/dosbox.log"
  exit 1
fi
