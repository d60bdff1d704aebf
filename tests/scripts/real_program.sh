#!/usr/bin/env bash
# A program compiled here, patched.exe as a user would: built with ANSWER 41
# and 42, mkpatch makes the patch from the two, --check says what it will
# do, patch applies it to a copy of the first, and the copy then runs and
# prints 42. A Linux program (no DOS header) must come out byte for byte
# the second build; a Windows one (MZ) the same but for its checksum word,
# with its word sum kept.
#
#   real_program.sh <compiler> <runner> <patch> <mkpatch> [compiler flags...]
#
# <runner> runs the programs of the build's system (wine, qemu-aarch64), or
# is - for this machine's.
set -euo pipefail
compiler=$1 runner=$2 patch=$3 mkpatch=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
word_sum() {
  od -An -v -tu2 -w2 --endian=little "$1" | awk '{ s += $1 } END { print s % 65536 }'
}
run() { if [ "$runner" != - ]; then "$runner" "$@"; else "$@"; fi; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

for answer in 41 42; do
  "$compiler" -x c -O1 -DANSWER=$answer "$@" -o "answer$answer.exe" "$here/program/answer.c"
done
# The first bytes say which kind of file it is.
signature=$(head -c 2 answer41.exe)
executable=no
case $signature in MZ|ZM) executable=yes ;; esac

run "$mkpatch" answer41.exe answer42.exe FIX.PAT
# Each patch file is checked against the file as the earlier ones leave it,
# then applied to it.
cp answer41.exe patched.exe
chmod +x patched.exe
for file in $(ls FIX*.PAT | sort -V); do
  run "$mkpatch" --check "$file" patched.exe | tr -d '\r' | tee -a check.txt
  run "$patch" patched.exe "$file" | tr -d '\r'
done
if [ $executable = yes ]; then
  grep -q '^  checksum word ' check.txt
else
  grep -q '^  no DOS executable header: bytes 18 and 19 are left as they are$' check.txt
fi
printed=$(run ./patched.exe | tr -d '\r')
[ "$printed" = "the answer is 42" ] || { echo "the patched program printed: $printed"; exit 1; }

if [ $executable = yes ]; then
  cmp <(head -c 18 patched.exe) <(head -c 18 answer42.exe)
  cmp <(tail -c +21 patched.exe) <(tail -c +21 answer42.exe)
  [ "$(word_sum patched.exe)" = "$(word_sum answer41.exe)" ] || { echo "the word sum changed"; exit 1; }
else
  cmp patched.exe answer42.exe
fi
echo "the patched program runs and prints 42 (signature: $executable)"
