#!/usr/bin/env bash
# The patch maker beside the tools users would pick instead, on page-cached
# files, on every core the machine gives and pinned to two:
#
# - pairs of random files of 8 and 64 MiB with 1, 100 and 1000 bytes changed
#   at random places, beside `cmp -l` (which lists every differing byte, as
#   the maker must find them all), `xdelta3 -e -s` and `zstd --patch-from`
#   where they are installed; then each one's peak resident memory on the
#   64 MiB pair with 1000 changes;
# - a 256 MiB pair with one change near the end, beside `cmp -l`;
# - real pairs made from the system's own files by bench/real_pairs.sh (the
#   libraries joined into 64 MiB with 1000 one-byte edits; an ext2 image
#   with files edited in place, and with files rewritten at new sizes and
#   one added; the libraries with 1 MiB inserted, which the maker refuses),
#   beside `xdelta3 -e -s`, `xdelta3 -e -9 -s`, `zstd --patch-from` and,
#   where it finishes within two minutes, `bsdiff`; then each one's peak
#   resident memory on them.
#
#   bash bench/maker.sh build/mkpatch [folder]
#
# Needs hyperfine, GNU time, taskset, perl, mke2fs and debugfs (Debian:
# hyperfine time util-linux perl e2fsprogs); xdelta3, zstd and bsdiff are
# compared where installed. The files (about 1.7 GiB) go to the folder, a
# new temporary one by default; they are removed at the end, and a
# temporary folder with them.
set -euo pipefail

maker=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
for command in hyperfine cmp /usr/bin/time taskset perl; do
  command -v "$command" > /dev/null || { echo "needs $command" >&2; exit 2; }
done
peers=()
for command in xdelta3 zstd bsdiff; do
  if command -v "$command" > /dev/null; then peers+=("$command"); else echo "no $command: left out" >&2; fi
done
if [ $# -ge 2 ]; then
  mkdir -p "$2"
  folder=$(realpath "$2")
  trap 'cd "$folder" && rm -rf original*.bin modified*.bin out maker.csv real' EXIT
else
  folder=$(mktemp -d)
  trap 'rm -rf "$folder"' EXIT
fi
cd "$folder"

# pair MIB CHANGES: original$MIB.bin and modified$MIB-$CHANGES.bin, the
# latter with CHANGES bytes changed at distinct random places (seeded).
pair() {
  local mib=$1 changes=$2
  [ -f "original$mib.bin" ] ||
    dd if=/dev/urandom of="original$mib.bin" bs=1M count="$mib" iflag=fullblock status=none
  cp "original$mib.bin" "modified$mib-$changes.bin"
  perl -e '
    my ($file, $count) = @ARGV;
    srand(1);
    my $size = -s $file;
    my %taken;
    open(my $f, "+<:raw", $file) or die "$file: $!";
    while (keys %taken < $count) {
      my $at = int(rand($size));
      next if $taken{$at}++;
      seek($f, $at, 0); read($f, my $byte, 1);
      seek($f, $at, 0); print $f chr((ord($byte) + 1 + int(rand(255))) % 256);
    }
    close($f);' "modified$mib-$changes.bin" "$changes"
}

# row NAME ORIGINAL MODIFIED [PIN]: one hyperfine run of the maker and its
# peers on one pair, then the medians in ms and the maker's over each peer's.
row() {
  local name=$1 original=$2 modified=$3 pin=${4:-}
  local commands=(-n mkpatch "$pin $maker $original $modified out/FIX.PAT"
                  -n cmp "$pin sh -c 'cmp -l $original $modified | wc -l'")
  for peer in "${peers[@]}"; do
    case $peer in
      xdelta3) commands+=(-n xdelta3 "$pin xdelta3 -e -f -s $original $modified out/patch.vcdiff") ;;
      zstd) commands+=(-n zstd "$pin zstd -q -f --patch-from=$original $modified -o out/patch.zst") ;;
    esac
  done
  hyperfine -N --warmup 2 --runs 10 --style none --export-csv maker.csv \
    --prepare "sh -c 'rm -rf out; mkdir out'" "${commands[@]}" > /dev/null 2>&1
  awk -F, -v name="$name" '
    NR > 1 { median[$1] = $4 * 1000 }
    function shown(tool) { return (tool in median) ? sprintf("%9.1f", median[tool]) : "        -" }
    function ratio(tool) {
      return (tool in median) ? sprintf("%9.2f", median["mkpatch"] / median[tool]) : "        -"
    }
    END {
      printf "%-22s %s %s %s %s %s %s %s\n", name, shown("mkpatch"), shown("cmp"),
             shown("xdelta3"), shown("zstd"), ratio("cmp"), ratio("xdelta3"), ratio("zstd")
    }' maker.csv
}

for mib in 8 64; do
  for changes in 1 100 1000; do pair "$mib" "$changes"; done
done
dd if=/dev/urandom of=original256.bin bs=16M count=16 iflag=fullblock status=none
cp original256.bin modified256-1.bin
# Two bytes changed 4 KiB before the end.
printf '\220\220' | dd of=modified256-1.bin bs=1 seek=$(((256 << 20) - 4096)) conv=notrunc status=none
cat ./*.bin > /dev/null

table() {
  local pin=${1:-}
  printf "%-22s %9s %9s %9s %9s %9s %9s %9s\n" "median ms" mkpatch "cmp -l" xdelta3 zstd \
    "/cmp" "/xdelta3" "/zstd"
  for mib in 8 64; do
    for changes in 1 100 1000; do
      row "$mib MiB, $changes changes" "original$mib.bin" "modified$mib-$changes.bin" "$pin"
    done
  done
  peers_before=("${peers[@]}")
  peers=()
  row "256 MiB, 1 change" original256.bin modified256-1.bin "$pin"
  peers=("${peers_before[@]}")
}

echo "== every core ($(nproc))"
table
echo "== two cores (taskset -c 0,1)"
table "taskset -c 0,1"

# The real pairs: each row a pair of real/, the maker's median and each
# peer's, in ms, and the maker's over xdelta3's. bsdiff runs once, and is
# left out where it takes more than two minutes.
bash "$here/real_pairs.sh" real > /dev/null
realrow() {
  local name=$1 original=real/$2 modified=real/$3 pin=${4:-}
  local commands=(-n mkpatch "$pin $maker $original $modified out/FIX.PAT")
  for peer in "${peers[@]}"; do
    case $peer in
      xdelta3) commands+=(-n xdelta3 "$pin xdelta3 -e -f -s $original $modified out/patch.vcdiff"
                          -n xdelta3-9 "$pin xdelta3 -e -9 -f -s $original $modified out/patch.vcdiff") ;;
      zstd) commands+=(-n zstd "$pin zstd -q -f --patch-from=$original $modified -o out/patch.zst") ;;
    esac
  done
  hyperfine -N -i --warmup 1 --runs 5 --style none --export-csv maker.csv \
    --prepare "sh -c 'rm -rf out; mkdir out'" "${commands[@]}" > /dev/null 2>&1
  local bsdiffMs=-
  if [[ " ${peers[*]} " == *" bsdiff "* ]]; then
    local start end
    start=$(date +%s%N)
    if $pin timeout 120 bsdiff "$original" "$modified" out/patch.bsdiff 2> /dev/null; then
      end=$(date +%s%N)
      bsdiffMs=$(((end - start) / 1000000))
    fi
  fi
  awk -F, -v name="$name" -v bsdiff="$bsdiffMs" '
    NR > 1 { median[$1] = $4 * 1000 }
    function shown(tool) { return (tool in median) ? sprintf("%9.1f", median[tool]) : "        -" }
    END {
      ratio = ("xdelta3" in median) ? sprintf("%9.2f", median["mkpatch"] / median["xdelta3"]) : "        -"
      printf "%-26s %s %s %s %s %9s %s\n", name, shown("mkpatch"), shown("xdelta3"),
             shown("xdelta3-9"), shown("zstd"), bsdiff, ratio
    }' maker.csv
}
realtable() {
  local pin=${1:-}
  printf "%-26s %9s %9s %9s %9s %9s %9s\n" "median ms" mkpatch xdelta3 "xdelta3-9" zstd bsdiff \
    "/xdelta3"
  realrow "libraries, 1000 edits" libs.bin libs-mod.bin "$pin"
  realrow "ext2, 3 files in place" disk.img disk-inplace.img "$pin"
  realrow "ext2, rewritten, added" disk.img disk-rewritten.img "$pin"
  realrow "1 MiB inserted (refused)" libs.bin libs-ins.bin "$pin"
}
cat real/*.bin real/*.img > /dev/null
echo "== real pairs, every core ($(nproc))"
realtable
echo "== real pairs, two cores (taskset -c 0,1)"
realtable "taskset -c 0,1"

echo "== peak resident memory, 64 MiB with 1000 changes"
mkdir -p out
memory() {
  printf '%-10s ' "$1"
  shift
  { /usr/bin/time -f '%M KiB' "$@" 2>&1 > /dev/null; } | tail -1
}
memory mkpatch "$maker" original64.bin modified64-1000.bin out/FIX.PAT
memory "cmp -l" cmp -l original64.bin modified64-1000.bin || true
for peer in "${peers[@]}"; do
  case $peer in
    xdelta3) memory xdelta3 xdelta3 -e -f -s original64.bin modified64-1000.bin out/patch.vcdiff ;;
    zstd) memory zstd zstd -q -f --patch-from=original64.bin modified64-1000.bin -o out/patch.zst ;;
  esac
done

echo "== peak resident memory, real pairs"
for pair in "libs.bin libs-mod.bin" "disk.img disk-inplace.img" "disk.img disk-rewritten.img"; do
  set -- $pair
  echo "-- $2"
  memory mkpatch "$maker" "real/$1" "real/$2" out/FIX.PAT
  for peer in "${peers[@]}"; do
    case $peer in
      xdelta3) memory xdelta3 xdelta3 -e -f -s "real/$1" "real/$2" out/patch.vcdiff ;;
      zstd) memory zstd zstd -q -f --patch-from="real/$1" "real/$2" -o out/patch.zst ;;
      bsdiff) memory bsdiff timeout 120 bsdiff "real/$1" "real/$2" out/patch.bsdiff || true ;;
    esac
  done
done
