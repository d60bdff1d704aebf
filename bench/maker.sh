#!/usr/bin/env bash
# The patch maker on page-cached 256 MiB files with one change near the end,
# beside `cmp -l` on the same two files (which lists every differing byte,
# as the maker must find them all), on every core the machine gives and
# pinned to two; then the maker's peak resident memory. Prints the medians
# and the maker's time over cmp's.
#
#   bash bench/maker.sh build/mkpatch [folder]
#
# Needs hyperfine, GNU time and taskset (Debian: hyperfine time util-linux).
# The files (512 MiB) go to the folder, a new temporary one by default; they
# are removed at the end, and a temporary folder with them.
set -euo pipefail

maker=$(realpath "$1")
for command in hyperfine cmp /usr/bin/time taskset; do
  command -v "$command" > /dev/null || { echo "needs $command" >&2; exit 2; }
done
if [ $# -ge 2 ]; then
  mkdir -p "$2"
  folder=$(realpath "$2")
  trap 'cd "$folder" && rm -f original.bin modified.bin FIX.PAT maker.csv' EXIT
else
  folder=$(mktemp -d)
  trap 'rm -rf "$folder"' EXIT
fi
cd "$folder"

dd if=/dev/urandom of=original.bin bs=16M count=16 iflag=fullblock status=none
cp original.bin modified.bin
# Two bytes changed 4 KiB before the end.
printf '\220\220' | dd of=modified.bin bs=1 seek=$(((256 << 20) - 4096)) conv=notrunc status=none
cat original.bin modified.bin > /dev/null

compare() {
  local name=$1 pin=${2:-}
  hyperfine -N --ignore-failure --warmup 3 --runs 20 --style none --export-csv maker.csv \
    --prepare 'rm -f FIX.PAT' \
    -n cmp "$pin cmp -l original.bin modified.bin" \
    -n mkpatch "$pin $maker original.bin modified.bin FIX.PAT" > /dev/null 2>&1
  awk -F, -v name="$name" '
    NR > 1 { median[$1] = $4 * 1000 }
    END {
      printf "%-26s %8.1f %8.1f %12.2f\n", name, median["mkpatch"], median["cmp"],
             median["mkpatch"] / median["cmp"]
    }' maker.csv
}

printf "%-26s %8s %8s %12s\n" "median ms" mkpatch "cmp -l" "mkpatch/cmp"
compare "every core ($(nproc))"
compare "two cores" "taskset -c 0,1"

rm -f FIX.PAT
printf '%-26s ' "peak resident memory"
{ /usr/bin/time -f '%M KiB' "$maker" original.bin modified.bin FIX.PAT 2>&1 > /dev/null; } | tail -1
