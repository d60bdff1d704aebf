#!/usr/bin/env bash
# Applying a set of patch files: patchset beside what a user would do
# instead, on page-cached files, on every core the machine gives and pinned
# to two:
#
# - the shell loop that runs patch once per file, in order;
# - `xdelta3 -d -s` of a delta of the same pair, where xdelta3 is installed;
# - for a set of one file, patch itself.
#
# Each run starts from a fresh copy of the original, made in the run's
# preparation and not timed; the result is compared with the modified file.
# The pairs: random data of 64 MiB with 1000 one-byte changes (random data
# is the easy case for a search), the system's libraries joined into 64 MiB
# with 1000 one-byte edits, and an ext2 image with three files edited in
# place (bench/real_pairs.sh), and a set of one on 64 MiB. Then each tool's
# peak resident memory on the 1000-file sets.
#
#   bash bench/sets.sh build/patchset build/patch build/mkpatch [folder]
#
# Needs hyperfine, GNU time, taskset, perl, mke2fs and debugfs (Debian:
# hyperfine time util-linux perl e2fsprogs). The files (about 0.8 GiB) go to
# the folder, a new temporary one by default, and are removed at the end.
set -euo pipefail

patchset=$(realpath "$1")
patch=$(realpath "$2")
mkpatch=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
for command in hyperfine /usr/bin/time taskset perl; do
  command -v "$command" > /dev/null || { echo "needs $command" >&2; exit 2; }
done
xdelta=$(command -v xdelta3 || true)
[ -n "$xdelta" ] || echo "no xdelta3: left out" >&2
if [ $# -ge 4 ]; then
  mkdir -p "$4"
  folder=$(realpath "$4")
else
  folder=$(mktemp -d)
fi
trap 'rm -rf "$folder/sets"' EXIT
mkdir -p "$folder/sets"
cd "$folder/sets"

# The real pairs, made once.
bash "$here/real_pairs.sh" "$folder/real" 64 1000 128 > /dev/null

# A random pair: random.bin and random-mod.bin with 1000 bytes changed.
head -c $((64 << 20)) /dev/urandom > random.bin
cp random.bin random-mod.bin
perl -e '
  my ($file) = @ARGV; srand(1); my $size = -s $file; my %taken;
  open(my $f, "+<:raw", $file) or die;
  while (keys %taken < 1000) {
    my $at = int(rand($size)); next if $taken{$at}++;
    seek($f, $at, 0); read($f, my $b, 1); seek($f, $at, 0); print $f chr(ord($b) ^ 0x5A);
  }' random-mod.bin
# A set of one: one byte changed near the end.
cp random.bin one-mod.bin
printf '\x00' | dd of=one-mod.bin bs=1 seek=$(((64 << 20) - 4096)) conv=notrunc status=none

# set NAME ORIGINAL MODIFIED: the set NAME/FIX*.PAT, and NAME/delta.xd.
set_of() {
  mkdir -p "$1"
  (cd "$1" && "$mkpatch" "$2" "$3" FIX.PAT > /dev/null)
  [ -z "$xdelta" ] || "$xdelta" -e -f -s "$2" "$3" "$1/delta.xd"
}
set_of random "$PWD/random.bin" "$PWD/random-mod.bin"
set_of libs "$folder/real/libs.bin" "$folder/real/libs-mod.bin"
set_of disk "$folder/real/disk.img" "$folder/real/disk-inplace.img"
set_of one "$PWD/random.bin" "$PWD/one-mod.bin"

# The loop a user would write, in the set's own order.
cat > loop.sh <<'EOF'
patch=$1; target=$2; set=$3
n=1
while [ -f "$set/FIX$n.PAT" ]; do "$patch" "$target" "$set/FIX$n.PAT" > /dev/null || exit 1; n=$((n + 1)); done
EOF

# table NAME ORIGINAL MODIFIED [PIN]: the tools on one set.
table() {
  local name=$1 original=$2 modified=$3 pin=${4:-}
  local prepare="cp $original target"
  local runs=(-n "patchset" "$pin $patchset target $name/FIX.PAT")
  if [ -f "$name/FIX.PAT" ]; then
    runs+=(-n "patch" "$pin $patch target $name/FIX.PAT")
  else
    runs+=(-n "patch, file by file" "$pin bash loop.sh $patch target $name")
  fi
  [ -z "$xdelta" ] || runs+=(-n "xdelta3 -d" "$pin $xdelta -d -f -s $original $name/delta.xd target")
  hyperfine -N --warmup 1 --runs 5 --prepare "$prepare" --export-markdown "$name$pin.md" \
    "${runs[@]}" > /dev/null
  echo "### $name ($(ls "$name" | grep -c PAT) patch files)${pin:+, pinned to two cores}"
  cat "$name$pin.md"
  echo
  cp "$original" target
  "$patchset" target "$name/FIX.PAT" > /dev/null
  cmp -s target "$modified" || { echo "patchset gave another file on $name" >&2; exit 1; }
}

for pin in "" "taskset -c 0,1"; do
  table random "$PWD/random.bin" "$PWD/random-mod.bin" "$pin"
  table libs "$folder/real/libs.bin" "$folder/real/libs-mod.bin" "$pin"
  table disk "$folder/real/disk.img" "$folder/real/disk-inplace.img" "$pin"
  table one "$PWD/random.bin" "$PWD/one-mod.bin" "$pin"
done

# Peak resident memory on the 1000-file sets.
echo "### Peak resident memory (KiB)"
echo "| set | patchset | xdelta3 -d |"
echo "|---|---|---|"
for name in random libs; do
  original=$PWD/random.bin
  [ "$name" = libs ] && original=$folder/real/libs.bin
  cp "$original" target
  ours=$(/usr/bin/time -f %M "$patchset" target "$name/FIX.PAT" 2>&1 > /dev/null | tail -1)
  theirs=-
  [ -z "$xdelta" ] || theirs=$(/usr/bin/time -f %M "$xdelta" -d -f -s "$original" "$name/delta.xd" target 2>&1 | tail -1)
  echo "| $name | $ours | $theirs |"
done
