#!/usr/bin/env bash
# Patch files made from real files, applied to another version of them:
# each patch must land at its own place there or report its pattern
# missing, never complete somewhere else.
#
# - The system's shared libraries joined to 8 MiB, with 200 one-byte edits;
#   the set applied to the same libraries in reverse order.
# - An ext2 image with three files edited in place; the set applied to an
#   image of the same files laid out otherwise (more inodes, so every file
#   lies elsewhere), which must come out as that image with the same edits.
#
#   real_versions.sh <patch> <mkpatch>
#
# Status 77 (skipped) where the machine has no libraries to join or no
# mke2fs and debugfs.
set -euo pipefail
patch=$(realpath "$1") mkpatch=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
command -v mke2fs > /dev/null && command -v debugfs > /dev/null || {
  echo "needs mke2fs and debugfs (e2fsprogs)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$here/../../bench/real_pairs.sh" "$work" 8 200 16 > /dev/null
cd "$work"
if [ "$(stat -c %s libs.bin)" -lt $((4 << 20)) ]; then
  echo "too few shared libraries on this machine"; exit 77
fi
failed=0

# apply SET TARGET: every file of the set in order, by number; counts
# completions and missing patterns, and fails on any other outcome.
apply() {
  local set=$1 target=$2 completed=0 missing=0 out
  local count
  count=$(find "$set" -name 'FIX*.PAT' | wc -l)
  for ((i = 1; i <= count; i++)); do
    local file=$set/FIX$i.PAT
    [ "$count" -eq 1 ] && file=$set/FIX.PAT
    if out=$("$patch" "$target" "$file"); then
      completed=$((completed + 1))
    elif [[ $out == *"Missing pattern"* ]]; then
      missing=$((missing + 1))
    else
      echo "$file: $out"; failed=1
    fi
  done
  echo "$target: $completed completed, $missing missing"
}

# landed ORIGINAL RESULT EXPECTED: every byte the set changed is the
# expected one.
landed() {
  local wrong
  wrong=$(cmp -l "$1" "$2" | awk '{ print $1 }' | sort > changed.txt
          cmp -l "$3" "$2" | awk '{ print $1 }' | sort > differs.txt
          comm -12 changed.txt differs.txt | wc -l)
  if [ "$wrong" -ne 0 ]; then
    echo "$2: $wrong bytes written where the set does not belong"; failed=1
  fi
}

mkdir libs-set
"$mkpatch" libs.bin libs-mod.bin libs-set/FIX.PAT > libs-report.txt
cp librev.bin t.bin
apply libs-set t.bin
landed librev.bin t.bin librev-mod.bin

mkdir disk-set
"$mkpatch" disk.img disk-inplace.img disk-set/FIX.PAT > disk-report.txt
cp disk2.img t.img
apply disk-set t.img
if ! cmp -s t.img disk2-inplace.img; then
  echo "t.img: not the other image with the same edits"; failed=1
fi
exit "$failed"
