#!/usr/bin/env bash
# The patch maker beside the tools users would pick instead, on page-cached
# files, on every core the machine gives and pinned to two:
#
# - pairs of random files of 8 and 64 MiB with 1, 100 and 1000 bytes changed
#   at random places, beside `cmp -l` (which lists every differing byte, as
#   the maker must find them all), `xdelta3 -e -s` and `zstd --patch-from`
#   where they are installed; then each one's peak resident memory on the
#   64 MiB pair with 1000 changes;
# - a 256 MiB pair with one change near the end, beside `cmp -l`.
#
#   bash bench/maker.sh build/mkpatch [folder]
#
# Needs hyperfine, GNU time, taskset and perl (Debian: hyperfine time
# util-linux perl); xdelta3 and zstd are compared where installed. The
# files (about 900 MiB) go to the folder, a new temporary one by default;
# they are removed at the end, and a temporary folder with them.
set -euo pipefail

maker=$(realpath "$1")
for command in hyperfine cmp /usr/bin/time taskset perl; do
  command -v "$command" > /dev/null || { echo "needs $command" >&2; exit 2; }
done
peers=()
for command in xdelta3 zstd; do
  if command -v "$command" > /dev/null; then peers+=("$command"); else echo "no $command: left out" >&2; fi
done
if [ $# -ge 2 ]; then
  mkdir -p "$2"
  folder=$(realpath "$2")
  trap 'cd "$folder" && rm -rf original*.bin modified*.bin out maker.csv' EXIT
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
